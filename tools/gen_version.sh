#!/usr/bin/env bash
# Writes the build's version header: commit, branch, date, dirty flag. Rewrites it only when a
# value changed, so an unchanged tree does not rebuild.
set -euo pipefail
src=$1 template=$2 out=$3 name=$4 target=$5
cd "$src"
hash=$(git rev-parse --short=8 HEAD 2>/dev/null || echo 00000000)
branch=$(git rev-parse --abbrev-ref HEAD 2>/dev/null || echo unknown)
origin=$(git config --get remote.origin.url 2>/dev/null || echo local)
dirty=false
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then dirty=true; fi
date=$(date -u +%Y-%m-%d)
tmp=$(mktemp)
sed -e "s|@GIT_HASH@|$hash|" -e "s|@GIT_BRANCH@|$branch|" -e "s|@BUILD_DATE@|$date|" \
    -e "s|@VERSION_NAME@|$name|" -e "s|@TARGET@|$target|" -e "s|@DIRTY@|$dirty|" \
    -e "s|@GIT_ORIGIN@|$origin|" "$template" > "$tmp"
if cmp -s "$tmp" "$out"; then rm -f "$tmp"; else mv "$tmp" "$out"; fi
