#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine. Idempotent; run as root.
# Sources are derived from the machine's own apt configuration: no package host is named here.
set -euo pipefail

[ "$(id -u)" -eq 0 ] || { echo "setup: must run as root (try: sudo $0)" >&2; exit 1; }

PKGS_AMD64=(
  build-essential g++-multilib cmake ninja-build pkg-config python3 python3-pytest valgrind
  libgtest-dev libgmock-dev libbenchmark-dev dosfstools exfatprogs mtools sleuthkit fdisk clang libclang-rt-14-dev
  tzdata openssl gzip tar python3-cryptography
  libslirp-dev busybox iperf iproute2 iputils-ping dnsutils curl
  dpkg-dev patch xz-utils bzip2 util-linux
)
PKGS_I386=(
  libc6-dev:i386 libc6-dbg:i386 libstdc++-12-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libspng-dev:i386 libqrencode-dev:i386 xfonts-base xfonts-terminus
  libcjson-dev:i386 zlib1g-dev:i386
)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need_update=1
fi
for p in "${PKGS_AMD64[@]}" "${PKGS_I386[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
elif [ -n "${need_update:-}" ]; then
  apt-get update -qq
fi
echo "setup: done"
