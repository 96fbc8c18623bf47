#!/usr/bin/env bash
# Real guests on our KVM platform against QEMU's microvm (-accel kvm), inside
# the nested VM (tests/nested/run-in-vm.sh), same run: boot to a console
# marker (a static init that prints it at once) over the same kernel and
# archive, a one-shot `true` from run request to exit code, and 200 `true`
# round trips in one session (median and p99). Prints each figure and ours
# divided by QEMU's where both exist. Not part of CI.
#
#   bench/vm/vm_bench.sh [BUILD_DIR] [BOOTS] [ROUNDS]
#
# BUILD_DIR defaults to build/release (-DCMAKE_BUILD_TYPE=Release
# -DQZVM_BENCH=ON, made when missing). With VM_BENCH_PERF=1 the run is
# recorded with perf inside the VM and the top of its report printed.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" = "--inner" ]; then
  shift
  bench=$1 init=$2 boots=$3 rounds=$4
  [ -e /dev/kvm ] || { echo "vm_bench: no /dev/kvm" >&2; exit 1; }
  if [ "${VM_BENCH_PERF:-}" = 1 ]; then
    perf record -F 999 -g -o /tmp/vm_bench.perf -- "$bench" "$init" "$boots" "$rounds"
    perf report -i /tmp/vm_bench.perf --stdio --no-children --percent-limit 2 2>/dev/null | head -120
  else
    "$bench" "$init" "$boots" "$rounds"
  fi
  exit
fi

build=${1:-build/release}
boots=${2:-5}
rounds=${3:-200}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZVM_BENCH=ON >/dev/null
fi
ninja -C "$build" vm_bench qzvm_kvmwhp
build=$(cd "$build" && pwd)
fixture=$(tests/nested/guest_fixture.sh "$build")

# Under /tmp, which the nested VM sees.
work=$(mktemp -d /tmp/qzvm-vmbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
gcc -static -O2 -o "$work/marker_init" bench/vm/marker_init.c

# Nested guests boot in tens of seconds, not the daemon's default of 5.
tests/nested/run-in-vm.sh -t 1800 -- env QZVM_GUEST_FIXTURE="$fixture" VM_BENCH_PERF="${VM_BENCH_PERF:-}" \
  VELK_VM_BOOT_TIMEOUT="${VELK_VM_BOOT_TIMEOUT:-120}" \
  bench/vm/vm_bench.sh --inner "$build/bench/vm/vm_bench" "$work/marker_init" "$boots" "$rounds"
