#!/usr/bin/env bash
# Builds netkit's parser fuzz target with clang's libFuzzer (at the firmware's size, FUZZ_ARCH 32 or 64; AddressSanitizer) and runs
# it for a while on a small seed corpus.
#   platform/netkit/fuzz/run.sh [seconds] [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
seconds="${1:-60}"
out="${2:-$root/build/fuzz-netkit}"
mkdir -p "$out/corpus"
clang++ $([ "${FUZZ_ARCH:-32}" = 32 ] && echo -m32) -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
  -I"$root/platform/netkit/include" \
  "$root"/platform/netkit/src/nk_text.cpp "$root"/platform/netkit/src/nk_http_parse.cpp \
  "$root"/platform/netkit/src/nk_json.cpp "$root"/platform/netkit/src/nk_codec.cpp \
  "$root"/platform/netkit/src/nk_print.cpp "$here/fuzz_netkit.cpp" -o "$out/fuzz_netkit"
printf '\x00GET /api/x?key=1%%202&x-api-token=99 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab' > "$out/corpus/http"
printf '\x01a=%%41%%zz&b=+' > "$out/corpus/query"
printf '\x02\x81\x82\x01\x02\x03\x04ij\x88\x80\x00\x00\x00\x00' > "$out/corpus/ws"
printf '\x03/a/%%2e%%2e/b//c' > "$out/corpus/path"
printf '\x04{"a":{"b":[1,"x\\u00e9"]},"display":1}' > "$out/corpus/json"
"$out/fuzz_netkit" -max_total_time="$seconds" -max_len=4096 "$out/corpus"
# The SNTP answer checks, a target of their own.
mkdir -p "$out/corpus-sntp"
clang++ $([ "${FUZZ_ARCH:-32}" = 32 ] && echo -m32) -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
  -I"$root/platform/netkit/include" "$root"/platform/netkit/src/nk_sntp_packet.cpp "$here/fuzz_sntp.cpp" -o "$out/fuzz_sntp"
printf '\x24\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LOCL\x00\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\xee\x9c\xa1\x00\x80\x00\x00\x00\xee\x9c\xa1\x00\x80\x00\x00\x00' > "$out/corpus-sntp/answer"
"$out/fuzz_sntp" -max_total_time="$seconds" -max_len=128 "$out/corpus-sntp"
# The MQTT packet parser, on its own corpus.
mkdir -p "$out/corpus-mqtt"
clang++ $([ "${FUZZ_ARCH:-32}" = 32 ] && echo -m32) -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-exceptions -fno-rtti \
  -I"$root/platform/netkit/include" "$root"/platform/netkit/src/nk_text.cpp "$root"/platform/netkit/src/nk_mqtt_codec.cpp \
  "$here/fuzz_mqtt.cpp" -o "$out/fuzz_mqtt"
printf '\x20\x08\x00\x00\x05\x27\x00\x00\x04\x00\x3c\x0d\x00\x03a/b\x00\x05\x05\x09\x00\x02x\x00\x62\x02\x00\x01' > "$out/corpus-mqtt/stream"
"$out/fuzz_mqtt" -max_total_time="$seconds" -max_len=4096 "$out/corpus-mqtt"
