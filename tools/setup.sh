#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine. Idempotent; run as root.
# Usage: setup.sh [32|64]: the firmware's pointer size; without one, 32 where this machine runs
# 32-bit programs (a probe builds and runs one) and 64 where it cannot. Only the chosen size's
# libraries are installed (the simulated world's programs are always 64-bit).
# Sources are derived from the machine's own apt configuration: no package host is named here.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || { echo "setup: must run as root (try: sudo $0)" >&2; exit 1; }
want=${1:-}

# The host's own packages: the simulated world, the tools and tests, and the 64-bit firmware.
PKGS_HOST=(
  build-essential cmake ninja-build ccache pkg-config python3 python3-pytest valgrind
  libgtest-dev libgmock-dev libbenchmark-dev dosfstools exfatprogs mtools sleuthkit fdisk clang libclang-rt-14-dev
  tzdata openssl gzip tar python3-cryptography
  libslirp-dev zbar-tools busybox iperf iproute2 iputils-ping dnsutils curl python3-requests chromium
  clang-format dpkg-dev patch xz-utils bzip2 util-linux xfonts-base xfonts-terminus
  mosquitto
  mosquitto-clients
  python3-paho-mqtt
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  mosquitto
  mosquitto-clients
  python3-paho-mqtt
  libssl-dev
  python3-websocket
  netcat-openbsd
)
PKGS_64=(libspng-dev libqrencode-dev libcjson-dev zlib1g-dev librlottie-dev)
PKGS_32=(
  g++-multilib libc6-dev:i386 libc6-dbg:i386 libstdc++-12-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libspng-dev:i386 libqrencode-dev:i386
  libcjson-dev:i386 zlib1g-dev:i386 librlottie-dev:i386
)

updated=
install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ -z "$updated" ]; then
    apt-get update -qq
    updated=1
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install "${PKGS_HOST[@]}"
if [ -z "$want" ]; then
  want=$(tools/probe_arch.sh)
  echo "setup: this machine $([ "$want" = 32 ] && echo runs || echo does not run) 32-bit programs: the firmware is built at $want bits"
fi
# The 64-bit libraries serve the ThreadSanitizer suite at either size.
install "${PKGS_64[@]}"
case "$want" in
  64) ;;
  32)
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
      dpkg --add-architecture i386
      updated=
    fi
    install "${PKGS_32[@]}"
    ;;
  *) echo "setup: unknown size '$want' (32 or 64)" >&2; exit 2 ;;
esac
# The browser test drives Debian's Chromium with playwright-core, from npm as this machine's npm
# configuration has it.
command -v npm > /dev/null || install nodejs npm
if ! npm ls -g --depth=0 playwright-core > /dev/null 2>&1; then
  echo "setup: installing playwright-core (npm, global)"
  npm install -g --no-audit --no-fund playwright-core
fi
echo "setup: done"
