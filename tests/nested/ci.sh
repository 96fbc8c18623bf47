#!/usr/bin/env bash
# Runs the KVM platform's real-guest tests inside the nested VM (run-in-vm.sh)
# and fails when any of them fails or is skipped there.
#
#   tests/nested/ci.sh [BUILD_DIR]
#
# BUILD_DIR defaults to the sanitizer build of scripts/test; only the test
# program and the platform library are built in it.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-${QZVM_BUILD_DIR:-build}/asan}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZVM_SANITIZE=ON -DQZVM_WERROR=ON >/dev/null
fi
ninja -C "$build" kvmwhp_test qzvm_kvmwhp
build=$(cd "$build" && pwd)

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
tests/nested/run-in-vm.sh -t 240 -- "$build/internal/hv/kvmwhp/kvmwhp_test" 2>&1 | tee "$log" ||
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
grep -q '^\[  PASSED  \]' "$log" || { echo "nested KVM tests reported no result" >&2; exit 1; }
