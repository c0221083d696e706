#!/usr/bin/env bash
# Prints 32 when this machine runs 32-bit x86 programs, else 64: it builds a tiny -m32 program
# (no C library needed) and runs it. TAZU_PROBE_RUNNER, when set, is the command that runs it
# (tests point it at a runner that fails).
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '.globl _start\n_start:\n  movl $1, %%eax\n  xorl %%ebx, %%ebx\n  int $0x80\n' > "$dir/probe.S"
if gcc -m32 -nostdlib -static -o "$dir/probe32" "$dir/probe.S" 2>/dev/null &&
   ${TAZU_PROBE_RUNNER:-} "$dir/probe32" 2>/dev/null; then
  echo 32
else
  echo 64
fi
