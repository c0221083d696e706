#!/usr/bin/env bash
# Builds the image-decoder fuzz target with clang's libFuzzer (at the firmware's size, FUZZ_ARCH 32 or 64; AddressSanitizer) and runs
# it for a while on a corpus seeded with small valid images.
#   platform/gfx/fuzz/run.sh [seconds] [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${1:-60}"
out="${2:-$root/build/fuzz-gfx}"
mkdir -p "$out/corpus"
python3 "$root/tools/gen_gfx_fonts.py" /usr/share/fonts/X11/misc "$out/gfx_fonts.cpp"
srcs=("$root"/platform/gfx/src/*.cpp)
clang++ $([ "${FUZZ_ARCH:-32}" = 32 ] && echo -m32) -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
  -I"$root/platform/gfx/include" -I"$root/platform/gfx/src" \
  "${srcs[@]}" "$out/gfx_fonts.cpp" "$here/fuzz_image.cpp" -lspng -lqrencode -o "$out/fuzz_image"
# Seeds: a 2x2 RGB888 `.bin`, a 9x9 I1 `.bin` and a 1x1 PNG.
printf '\x19\x0f\x00\x00\x02\x00\x02\x00\x06\x00\x00\x00%s' "$(head -c 12 /dev/zero | tr '\0' 'A')" > "$out/corpus/rgb888.bin"
printf '\x19\x07\x00\x00\x09\x00\x09\x00\x02\x00\x00\x00\x00\x00\x00\x00\xff\x00\xff\xff%s' "$(head -c 18 /dev/zero | tr '\0' 'U')" > "$out/corpus/i1.bin"
printf '\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\rIDATx\x9cc\xf8\xcf\xc0\xf0\x1f\x00\x05\x00\x01\xff\xa5\xf5\x8e\xf2\x00\x00\x00\x00IEND\xaeB`\x82' > "$out/corpus/one.png"
"$out/fuzz_image" -max_total_time="$seconds" -max_len=65536 "$out/corpus"
