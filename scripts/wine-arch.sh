#!/usr/bin/env bash
# Prints the Windows build that Wine can run on this machine: win32 when the kernel runs
# 32-bit x86 programs, else win64 (a kernel without 32-bit emulation, where wine32 cannot
# start). The probe is a 32-bit program of one system call, made with binutils; a machine
# that cannot make it is an error, not a kernel without 32-bit emulation.
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf '.globl _start\n_start:\n movl $1, %%eax\n xorl %%ebx, %%ebx\n int $0x80\n' >"$dir/p.s"
if ! as --32 -o "$dir/p.o" "$dir/p.s" || ! ld -m elf_i386 -o "$dir/p" "$dir/p.o"; then
  echo "wine-arch.sh: cannot make the 32-bit probe (binutils)" >&2
  exit 1
fi
if "$dir/p" 2>/dev/null; then
  echo win32
else
  echo win64
fi
