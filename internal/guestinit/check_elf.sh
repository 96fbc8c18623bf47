#!/usr/bin/env bash
# Both guest programs are static executables for their machine: no
# interpreter, no dynamic section.
#   check_elf.sh AMD64_INIT ARM64_INIT
set -euo pipefail
check() {
  local file=$1 machine=$2
  readelf -h "$file" | grep -q "Type: *EXEC" || { echo "$file: not an executable"; exit 1; }
  readelf -h "$file" | grep -q "Machine: *$machine" || { echo "$file: machine is not $machine"; exit 1; }
  if readelf -l "$file" | grep -qi interp; then echo "$file: has a program interpreter"; exit 1; fi
  if readelf -d "$file" | grep -q NEEDED; then echo "$file: needs shared libraries"; exit 1; fi
  echo "$file: $machine, static, $(stat -c %s "$file") bytes"
}
check "$1" "Advanced Micro Devices X86-64"
check "$2" "AArch64"
