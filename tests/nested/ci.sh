#!/usr/bin/env bash
# Runs the real-guest tests (the KVM platform's and the board's) inside one
# nested VM (run-in-vm.sh) and fails when any of them fails or is skipped there.
#
#   tests/nested/ci.sh [BUILD_DIR]
#
# BUILD_DIR defaults to the sanitizer build of scripts/test; only the test
# programs and the platform library are built in it.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-${QZVM_BUILD_DIR:-build}/asan}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZVM_SANITIZE=ON -DQZVM_WERROR=ON >/dev/null
fi
programs=(internal/hv/kvmwhp/kvmwhp_test internal/hv/whp/board_kvm_test)
ninja -C "$build" qzvm_kvmwhp "${programs[@]##*/}"
build=$(cd "$build" && pwd)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
# Each program runs even when one before it failed; the first failure is the status.
script='s=0; for p in "$@"; do "$p" || { r=$?; [ $s -ne 0 ] || s=$r; }; done; exit $s'
tests/nested/run-in-vm.sh -t 300 -- sh -c "$script" sh "${programs[@]/#/$build/}" 2>&1 | tee "$log" ||
  status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ]; then
  echo "nested KVM tests failed (status $status)" >&2
  exit 1
fi
# The VM has /dev/kvm: a skipped test there means the platform was not reached.
if grep -q '^\[  SKIPPED \]' "$log"; then
  echo "nested KVM tests were skipped inside the VM" >&2
  exit 1
fi
passed=$(grep -c '^\[  PASSED  \]' "$log" || true)
[ "$passed" -eq ${#programs[@]} ] || { echo "nested KVM tests: $passed of ${#programs[@]} programs passed" >&2; exit 1; }
