#!/usr/bin/env bash
# Runs the set-up script when something it installs is missing (cheap check first).
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=build/.setup-$(sha1sum tools/setup.sh | cut -c1-12)
[ -f "$stamp" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  tools/setup.sh
elif command -v sudo >/dev/null; then
  sudo tools/setup.sh
else
  echo "setup: run tools/setup.sh as root first" >&2
  exit 1
fi
mkdir -p build && touch "$stamp"
