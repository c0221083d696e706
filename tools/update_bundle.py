#!/usr/bin/env python3
"""Builds update bundles for the simulated device: the manifest ("update.json"), the update stage
image, the main firmware image and optional extras, packed as a tar archive (gzip-compressed by
default, the "update_tgz" of the update directory) and signed with sign_manifest.py's key.

The stage image is the device's vector table (stack pointer, reset address with its Thumb bit)
followed, at the reset address, by the stage program (sim/launcher/stage).

usage: update_bundle.py OUT.tar.gz --stage PROGRAM [--firmware IMAGE [--version OLD:NEW]] [--unsigned]
       [--target N] [--key KEY.pem]

--version gives the firmware image another version: its version text OLD (the "Firmware version"
of its boot banner) is replaced by NEW of the same length, so the new image reports NEW.
"""
import argparse
import gzip
import hashlib
import io
import json
import os
import struct
import sys
import tarfile
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sign_manifest  # noqa: E402

SRAM = 0x20000000
STAGE_OFFSET = 0x100
STACK_TOP = SRAM + 0x40000


def stage_image(program):
    vectors = struct.pack("<II", STACK_TOP, SRAM + STAGE_OFFSET + 1)
    return vectors + b"\0" * (STAGE_OFFSET - len(vectors)) + program


def patch_version(image, old, new):
    """The image with its version text `old` (NUL-terminated, once in the image) replaced by
    `new` of the same length."""
    if len(new) != len(old):
        raise ValueError("the new version text must be as long as the old one")
    needle = b"\0" + old.encode() + b"\0"
    if image.count(needle) != 1:
        raise ValueError(f"{old} is not once in the image")
    return image.replace(needle, b"\0" + new.encode() + b"\0")


def manifest_for(files, target=21, stage="stage.bin", dfu="firmware.bin", **extra):
    m = {"version": 1, "target": target, "update_name": "test", "updater_stage": stage,
         "updater_stage_crc32": zlib.crc32(files[stage]) if stage in files else 0}
    if dfu:
        m["updater_dfu"] = dfu
    m.update(extra)
    return m


def sign(files, manifest, key=sign_manifest.DEFAULT_KEY):
    """The manifest with image digests and signature, computed over `files`."""
    with tempfile.TemporaryDirectory() as tmp:
        for name, data in files.items():
            path = os.path.join(tmp, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        path = os.path.join(tmp, "update.json")
        with open(path, "w") as f:
            json.dump(manifest, f)
        argv = sys.argv
        sys.argv = ["sign_manifest.py", path, key]
        try:
            sign_manifest.main()
        finally:
            sys.argv = argv
        with open(path) as f:
            return json.load(f)


def pack(entries, compress="gz", fmt=tarfile.PAX_FORMAT):
    """A tar archive of (name, bytes) pairs (bytes None: a directory), as bytes."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.size = len(data)
                info.mode = 0o644
                tar.addfile(info, io.BytesIO(data))
    raw = out.getvalue()
    return gzip.compress(raw, mtime=0) if compress == "gz" else raw


def build(stage_program, firmware=None, signed=True, target=21, key=sign_manifest.DEFAULT_KEY, compress="gz"):
    files = {"stage.bin": stage_image(stage_program)}
    if firmware is not None:
        files["firmware.bin"] = firmware
    manifest = manifest_for(files, target=target, dfu="firmware.bin" if firmware is not None else "")
    if signed:
        manifest = sign(files, manifest, key)
    entries = [("update.json", json.dumps(manifest).encode())] + sorted(files.items())
    return pack(entries, compress)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out")
    p.add_argument("--stage", required=True)
    p.add_argument("--firmware")
    p.add_argument("--version", help="OLD:NEW, of the same length")
    p.add_argument("--unsigned", action="store_true")
    p.add_argument("--target", type=int, default=21)
    p.add_argument("--key", default=sign_manifest.DEFAULT_KEY)
    a = p.parse_args()
    with open(a.stage, "rb") as f:
        stage = f.read()
    firmware = None
    if a.firmware:
        with open(a.firmware, "rb") as f:
            firmware = f.read()
        if a.version:
            old, _, new = a.version.partition(":")
            firmware = patch_version(firmware, old, new)
    data = build(stage, firmware, signed=not a.unsigned, target=a.target, key=a.key)
    with open(a.out, "wb") as f:
        f.write(data)
    print(f"{a.out}: {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()}")


if __name__ == "__main__":
    main()
