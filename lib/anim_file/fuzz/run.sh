#!/usr/bin/env bash
# Builds the animation reader's fuzz target with clang's libFuzzer (at the firmware's size,
# FUZZ_ARCH 32 or 64; AddressSanitizer) and runs it for a while on the reader's test files, made
# by the independent encoder.
#   lib/anim_file/fuzz/run.sh [seconds] [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${1:-60}"
out="${2:-$root/build/fuzz-anim_file}"
mkdir -p "$out/corpus" "$out/fixtures"
python3 "$root/lib/anim_file/tests/make_fixtures.py" "$out/fixtures"
cp "$out"/fixtures/*.anim "$out/corpus/"
clang++ $([ "${FUZZ_ARCH:-32}" = 32 ] && echo -m32) -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
  -I"$root/lib" -I"$root/core_libs/lib" -I"$root/applications/services/storage/include" \
  "$root/lib/anim_file/anim_file.cpp" "$root/lib/toolbox/rle.cpp" "$here/fuzz_anim_file.cpp" -o "$out/fuzz_anim_file"
"$out/fuzz_anim_file" -max_total_time="$seconds" -max_len=20000 "$out/corpus"
