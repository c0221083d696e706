#!/bin/sh
# Checks that the tracked C and C++ sources are formatted as .clang-format says, and shows the
# difference of each one that is not. With --fix, formats them in place instead.
#   tools/check_format.sh [--fix]
set -eu
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check_format: clang-format is missing (tools/setup.sh installs it)" >&2; exit 2; }
files=$(git ls-files '*.c' '*.h' '*.cpp' '*.hpp' '*.cc')
if [ "${1:-}" = "--fix" ]; then
  echo "$files" | xargs -P "$(nproc)" -n 16 clang-format -i
  exit 0
fi
# A dry run names the files that differ; only those are formatted again to show the difference.
bad=$(echo "$files" | xargs -P "$(nproc)" -n 16 clang-format --dry-run 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  for f in $bad; do clang-format "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true; done
  echo "check_format: $(echo "$bad" | wc -l) files differ from .clang-format (tools/check_format.sh --fix formats them)" >&2
  exit 1
fi
echo "check_format: $(echo "$files" | wc -l) files formatted as .clang-format says"
