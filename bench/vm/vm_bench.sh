#!/usr/bin/env bash
# Real guests on our KVM platform against QEMU's microvm (-accel kvm), inside
# the nested VM (tests/nested/run-in-vm.sh), same run: boot to a console
# marker (a static init that prints it at once) over the same kernel and
# archive, a one-shot `true` from run request to exit code, and 200 `true`
# round trips in one session (median and p99) after its first command, which
# is timed apart. Prints each figure and ours divided by QEMU's where both
# exist, the one-shot against our boot, the phases of the fastest, median and
# slowest one-shot run on the host's clock (host stages and the arrival of
# the guest's console and control lines) with the output rate and longest
# gap within the phase that differs most, and the slowest round trips stage
# by stage. Not part of CI.
#
#   bench/vm/vm_bench.sh [BUILD_DIR] [RUNS] [ROUNDS]
#
# BUILD_DIR defaults to build/release (-DCMAKE_BUILD_TYPE=Release
# -DQZVM_BENCH=ON, made when missing); RUNS boots of each and one-shot runs.
# With VM_BENCH_PERF=1 the table is followed by both monitors' exit counts on
# the way to the marker and a perf profile of our boots (Debian's linux-perf).
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" = "--inner" ]; then
  shift
  bench=$1 init=$2 runs=$3 rounds=$4
  [ -e /dev/kvm ] || { echo "vm_bench: no /dev/kvm" >&2; exit 1; }
  # A run that makes no progress for longer than any of its deadlines is
  # stuck: its threads' stacks are printed before it is killed.
  progress=/tmp/vm_bench.progress
  [ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd  # the VM's own /dev, for the tee below
  : > "$progress"
  "$bench" "$init" "$runs" "$rounds" 2> >(tee "$progress" >&2) &
  pid=$!
  # Looked at once a minute: the processes each look starts take the VM's one
  # processor from the guests being timed, long enough to show in the round
  # trips (looked at every 5 s, every 70th trip took five times the median).
  (while sleep 60; do
    if [ $(($(date +%s) - $(stat -c %Y "$progress"))) -gt 420 ] && kill -0 "$pid" 2>/dev/null; then
      echo "vm_bench: no progress for 420 s; stacks:" >&2
      # The kill below must come whatever gdb could show.
      { command -v gdb >/dev/null && timeout 120 gdb -p "$pid" -batch -ex "thread apply all bt 20" 2>&1 |
        grep '^#\|^Thread' >&2; } || true
      kill -9 "$pid"
    fi
  done) &
  watchdog=$!
  status=0
  wait "$pid" || status=$?
  kill "$watchdog" 2>/dev/null || true
  if [ "${VM_BENCH_PERF:-}" = 1 ]; then
    # The exits each monitor takes on its way to the marker, then where our
    # process spends its time (our boots alone, so that QEMU is not in it).
    # Two boots each after the one not counted: enough for a profile.
    mountpoint -q /sys/kernel/tracing || mount -t tracefs tracefs /sys/kernel/tracing
    events=kvm:kvm_exit,kvm:kvm_userspace_exit,kvm:kvm_pio,kvm:kvm_mmio,kvm:kvm_msr,kvm:kvm_inj_virq
    for side in ours qemu; do
      echo "== $side: exits per boot"
      perf stat -x, -e "$events" -- "$bench" --boot-only=$side "$init" 2 2>&1 >/dev/null |
        awk -F, '$3 ~ /kvm:/ { printf "%-24s %10d\n", $3, $1 / 3 }'
    done
    perf record -q -F 999 -g -o /tmp/vm_bench.perf -- "$bench" --boot-only=ours "$init" 2 >/dev/null
    echo "== ours: time by object ([unknown] is the guest running)"
    perf kvm --host --guest report -i /tmp/vm_bench.perf --stdio --no-children --sort dso -g none 2>/dev/null |
      grep -v '^#' | grep -v '^$' | head -12
    echo "== ours: top symbols on the host"
    perf report -i /tmp/vm_bench.perf --stdio --no-children --sort dso,sym -g none --percent-limit 0.4 2>/dev/null |
      grep -v '^#' | grep -v '^$' | head -50
  fi
  exit $status
fi

build=${1:-build/release}
runs=${2:-5}
rounds=${3:-200}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQZVM_BENCH=ON >/dev/null
fi
ninja -C "$build" -j3 vm_bench qzvm_kvmwhp
build=$(cd "$build" && pwd)
fixture=$(tests/nested/guest_fixture.sh "$build")

# Under /tmp, which the nested VM sees.
work=$(mktemp -d /tmp/qzvm-vmbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
gcc -static -O2 -o "$work/marker_init" bench/vm/marker_init.c

# Nested guests boot in tens of seconds, not the daemon's default of 5.
# VELK_VIRTIOFS_CACHE passes on the file-system cache policy, so that its
# share in the round trips can be told.
tests/nested/run-in-vm.sh -t 3600 -- env QZVM_GUEST_FIXTURE="$fixture" VM_BENCH_PERF="${VM_BENCH_PERF:-}" \
  VELK_VIRTIOFS_CACHE="${VELK_VIRTIOFS_CACHE:-}" \
  VELK_VM_BOOT_TIMEOUT="${VELK_VM_BOOT_TIMEOUT:-120}" \
  bench/vm/vm_bench.sh --inner "$build/bench/vm/vm_bench" "$work/marker_init" "$runs" "$rounds"
