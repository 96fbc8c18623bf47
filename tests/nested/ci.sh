#!/usr/bin/env bash
# Every real-guest test in one nested VM (run-in-vm.sh), since each boot of it
# under software emulation costs minutes: the KVM platform's and the board's
# programs, the guest end-to-end program, the instances' real-guest program,
# the daemon's guest checks, the guest init program under QEMU inside the VM,
# and the newcomer's path (scripts/hello). Fails when any of them fails or
# skips there (the VM has /dev/kvm, so a skip means a guest was not reached).
#
#   tests/nested/ci.sh [BUILD_DIR]
#
# When the emulator wedges (run-in-vm.sh exits 124; it prints the processor's
# state), the steps that had not finished run once more in a fresh VM.
#
# BUILD_DIR defaults to the sanitizer build of scripts/test; only what the
# programs need is built in it. The fixtures are made here first (the VM has
# no network): guest_fixture.sh's kernel and root (cached), the root as a SIF,
# a busybox OCI layout, and the guest init program's QEMU boot files.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" = "--inner" ]; then
  build=$2 fixture=$3 work=$4 kernels=$5
  shift 5
  # Only these steps, when any are named.
  only=" $* "
  # The VM starts with its loopback down; the registry and daemons listen there.
  ip link set lo up
  export QZVM_GUEST_FIXTURE=$fixture
  export QZVM_NESTED_BUSYBOX_LAYOUT=$work/busybox-layout
  steps=(
    "kvmwhp_test|$build/internal/hv/kvmwhp/kvmwhp_test"
    "board_kvm_test|$build/internal/hv/board/board_kvm_test"
    "guest_e2e_test|$build/tests/nested/guest_e2e_test"
    "vm_nested_test|$build/internal/vm/vm_nested_test"
    "daemon_guest_test|/usr/bin/python3 tests/nested/daemon_guest_test.py $build/cmd/qzvm/qzvm $fixture $work/root.sif GuestDaemonTest"
    "daemon_guest_output|/usr/bin/python3 tests/nested/daemon_guest_test.py $build/cmd/qzvm/qzvm $fixture $work/root.sif GuestOutputTest"
    "guestinit|tests/nested/guestinit.sh --inner $work/guestinit $kernels"
    "hello|tests/nested/hello_ci.sh --inner $build $fixture $work/busybox-layout"
  )
  # Tells a wedged VM (no more lines) from a hung step (lines go on); the
  # console copy goes out over the serial port, apart from the output's 9p.
  (while sleep 60; do
    echo "== nested: alive at $(date +%T)"
    echo "== nested: alive at $(date +%T)" > /dev/console 2>/dev/null || true
  done) &
  heartbeat=$!
  status=0
  for step in "${steps[@]}"; do
    name=${step%%|*}
    [ "$only" = "  " ] || [[ $only == *" $name "* ]] || continue
    began=$(date +%s)
    echo "== nested: $name"
    # Each step runs even when one before it failed; the first failure is the status.
    rc=0
    # shellcheck disable=SC2086  # the command line splits on blanks by design
    timeout -k 10 900 ${step#*|} || rc=$?
    echo "== nested: $name status $rc after $(($(date +%s) - began))s"
    [ $rc -eq 0 ] || [ $status -ne 0 ] || status=$rc
  done
  kill $heartbeat
  # 124 is how run-in-vm.sh says the emulator wedged; a step's own time-out is
  # a plain failure, not a reason to run the steps again.
  [ $status -ne 124 ] || status=1
  exit $status
fi

build=${1:-${QZVM_BUILD_DIR:-build}/asan}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZVM_SANITIZE=ON -DQZVM_WERROR=ON >/dev/null
fi
ninja -C "$build" qzvm_kvmwhp kvmwhp_test board_kvm_test guest_e2e_test vm_nested_test qzvm prepare_guest_kernel \
  guestinit_amd64
build=$(cd "$build" && pwd)
fixture=$(tests/nested/guest_fixture.sh "$build")

# Under /tmp, which the VM sees (and writes over in memory).
work=$(mktemp -d /tmp/qzvm-nested-ci.XXXXXX)
log=$work/log
trap 'rm -rf "$work"' EXIT
siftool new "$work/root.sif" >/dev/null
siftool add "$work/root.sif" "$fixture/root.sqfs" --datatype 4 --parttype 2 --partfs 1 --partarch 2 >/dev/null
tests/nested/busybox_layout.sh "$work/busybox-layout" v1
kernels=$(tests/nested/guestinit.sh --prepare "$build" "$work/guestinit")

began=$(date +%s)
status=0
# The VM's commands start with an empty environment. It may share its core
# with the builds of scripts/test: its bound only catches a hang.
tests/nested/run-in-vm.sh -t 3600 -m 4G -- env VELK_VM_BOOT_TIMEOUT="${VELK_VM_BOOT_TIMEOUT:-180}" \
  tests/nested/ci.sh --inner "$build" "$fixture" "$work" "$kernels" 2>&1 |
  tee "$log" || status=${PIPESTATUS[0]}
if [ "$status" -eq 124 ]; then
  # Every step, less those that reported a status before the wedge.
  rest=()
  for name in $(sed -n 's/^== nested: \([a-z0-9_]*\)$/\1/p' "$log"); do
    grep -q "^== nested: $name status " "$log" || rest+=("$name")
  done
  all=$(sed -n 's/^    "\([a-z0-9_]*\)|.*/\1/p' "$0")
  for name in $all; do
    grep -q "^== nested: $name\$" "$log" || rest+=("$name")
  done
  status=0
  # When every step reported before the wedge, none is run again (with no
  # step named, the inner run would run them all).
  if [ ${#rest[@]} -gt 0 ]; then
    echo "== nested: the emulator wedged; once more in a fresh VM: ${rest[*]}"
    tests/nested/run-in-vm.sh -t 3600 -m 4G -- env VELK_VM_BOOT_TIMEOUT="${VELK_VM_BOOT_TIMEOUT:-180}" \
      tests/nested/ci.sh --inner "$build" "$fixture" "$work" "$kernels" "${rest[@]}" 2>&1 |
      tee -a "$log" || status=${PIPESTATUS[0]}
  fi
fi
# A step that failed before a wedge is not run again, and its failure stands.
[ "$status" -ne 0 ] || ! grep -Eq '^== nested: [a-z0-9_]+ status [1-9]' "$log" || status=1
echo "nested VM step took $(($(date +%s) - began))s"
grep '^== nested: .* status ' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "nested tests failed (status $status)" >&2
  exit 1
fi
# A skip inside the VM means a guest or the platform was not reached.
if grep -Eq '^\[  SKIPPED \]|\.\.\. skipped|OK \(skipped=' "$log"; then
  echo "nested tests were skipped inside the VM" >&2
  exit 1
fi
