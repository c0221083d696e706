#!/usr/bin/env bash
# Runs the set-up script when something it installs is missing (cheap check first), then writes
# what make needs to know of this machine. Usage: ensure_setup.sh [32|64] OUT.mk
# (no size: the one this machine runs best, 32 where it runs 32-bit programs).
set -euo pipefail
cd "$(dirname "$0")/.."
want=${1:-}
out=${2:-build/setup.mk}
stamp=build/.setup-$(cat tools/setup.sh tools/probe_arch.sh | sha1sum | cut -c1-12)-${want:-auto}
if [ ! -f "$stamp" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    tools/setup.sh "$want"
  elif command -v sudo >/dev/null; then
    sudo tools/setup.sh "$want"
  else
    echo "setup: run tools/setup.sh as root first" >&2
    exit 1
  fi
  mkdir -p build && touch "$stamp"
fi
runs32=$(tools/probe_arch.sh)
[ "$runs32" = 32 ] && runs32=yes || runs32=no
arch=${want:-$([ "$runs32" = yes ] && echo 32 || echo 64)}
mkdir -p "$(dirname "$out")"
printf 'TAZU_RUNS_32 := %s\nTAZU_ARCH_DEFAULT := %s\n' "$runs32" "$arch" > "$out.tmp"
mv "$out.tmp" "$out"
