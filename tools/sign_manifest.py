#!/usr/bin/env python3
"""Adds image digests and an ECDSA P-256 signature to an update manifest.

usage: sign_manifest.py MANIFEST.json [KEY.pem]

Each image the manifest names (paths relative to the manifest's folder) gets "<key>_sha256"; the
signature ("signature", DER in hex) covers the signed text: one "key=value" line per member below,
in this order, values as stored. The key defaults to the simulated build's test key.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

PATH_KEYS = ["updater_stage", "updater_resources", "updater_sil_fw", "updater_sil_radio_fw", "updater_dfu"]
DEFAULT_KEY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "keys", "update_test_key.pem")


def number(v):
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        return 0
    return int(v) if float(v).is_integer() else "invalid"


def text(v):
    return v if isinstance(v, str) else ""


def signed_text(m):
    lines = [f"version={number(m.get('version'))}", f"target={number(m.get('target'))}",
             f"updater_stage_crc32={number(m.get('updater_stage_crc32'))}"]
    for k in PATH_KEYS:
        lines.append(f"{k}={text(m.get(k))}")
        lines.append(f"{k}_sha256={text(m.get(k + '_sha256'))}")
    lines.append(f"update_name={text(m.get('update_name'))}")
    return ("\n".join(lines) + "\n").encode()


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    path = sys.argv[1]
    key = sys.argv[2] if len(sys.argv) == 3 else DEFAULT_KEY
    with open(path) as f:
        m = json.load(f)
    base = os.path.dirname(os.path.abspath(path))
    for k in PATH_KEYS:
        if text(m.get(k)):
            with open(os.path.join(base, m[k]), "rb") as img:
                m[k + "_sha256"] = hashlib.sha256(img.read()).hexdigest()
    m.pop("signature", None)
    with tempfile.NamedTemporaryFile() as t:
        t.write(signed_text(m))
        t.flush()
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, t.name], check=True,
                             capture_output=True).stdout
    m["signature"] = sig.hex()
    with open(path, "w") as f:
        json.dump(m, f, indent=1)


if __name__ == "__main__":
    main()
