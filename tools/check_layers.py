#!/usr/bin/env python3
"""Checks the include graph against the layering: the compiler lists each source's headers
(every compile command of a build, run again with -MM), and no header may come from a layer the
source's layer must not know.

  platform/  (libraries of their own)  knows nothing of core_libs/, applications/, targets/, lib/
  targets/   (the hardware layer)      reaches the virtual board only through platform/chip: no sim/

Test, benchmark and fuzz programs drive the layers from outside and are not checked.

usage: check_layers.py BUILD_DIR [BUILD_DIR ...]   (exit 1 and a list of edges when one is found)
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FORBIDDEN = {
    "platform": ("core_libs", "applications", "targets", "lib"),
    "targets": ("sim",),
}
OUTSIDE = {"tests", "bench", "fuzz"}


def layer(path):
    rel = os.path.relpath(path, ROOT)
    if rel.startswith(".."):
        return None, rel
    return rel.split(os.sep)[0], rel


def headers(entry):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.startswith("-fdiagnostics"):
            continue
        kept.append(a)
    run = subprocess.run(kept + ["-MM", "-MG"], cwd=entry["directory"], capture_output=True, text=True)
    if run.returncode != 0:
        return entry["file"], None, run.stderr.strip()
    text = run.stdout.replace("\\\n", " ")
    deps = text.split(":", 1)[1].split() if ":" in text else []
    return entry["file"], [os.path.normpath(os.path.join(entry["directory"], d)) for d in deps], ""


def main(build_dirs):
    entries, seen = [], set()
    for d in build_dirs:
        with open(os.path.join(d, "compile_commands.json")) as f:
            for e in json.load(f):
                src = os.path.normpath(os.path.join(e["directory"], e["file"]))
                top, rel = layer(src)
                if top not in FORBIDDEN or OUTSIDE & set(rel.split(os.sep)[1:-1]) or (src, d) in seen:
                    continue
                seen.add((src, d))
                e["file"] = src
                entries.append(e)
    edges, failures = set(), []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for src, deps, error in pool.map(headers, entries):
            if deps is None:
                failures.append(f"{os.path.relpath(src, ROOT)}: {error}")
                continue
            top, rel = layer(src)
            for dep in deps:
                dtop, drel = layer(dep)
                if dtop in FORBIDDEN[top]:
                    edges.add((rel, drel))
    for f in failures:
        print(f"check_layers: cannot list the headers of {f}", file=sys.stderr)
    for rel, drel in sorted(edges):
        print(f"{rel} -> {drel}")
    print(f"check_layers: {len(entries)} sources checked, {len(edges)} edges across layers", file=sys.stderr)
    return 1 if edges or failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
