#!/usr/bin/env bash
# Runs every libFuzzer target of tests/*/fuzz.sh for SECONDS each, going on
# after a crash, JOBS targets at a time (default 3) under nice, and prints per
# target the executions, the coverage reached and the crashes found (their
# inputs stay in DIR/NAME/artifacts/TARGET). The corpora grow in DIR
# (default build/fuzz-bench) from one run to the next.
#
#   bench/fuzz/fuzz_bench.sh SECONDS [JOBS] [DIR] [TARGET_REGEX]
set -euo pipefail

seconds=${1:?usage: fuzz_bench.sh SECONDS [JOBS] [DIR] [TARGET_REGEX]}
jobs=${2:-3}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=${3:-$root/build/fuzz-bench}
only=${4:-.}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

for script in "$root"/tests/*/fuzz.sh; do
  name=$(basename "$(dirname "$script")")
  echo "building $name" >&2
  if ! QZVM_FUZZ_BUILD_ONLY=1 nice -n 19 bash "$script" "$dir/$name" >"$dir/$name.build.log" 2>&1; then
    tail -n 20 "$dir/$name.build.log" >&2
    echo "fuzz_bench: building $name failed" >&2
    exit 1
  fi
done

runs=$(find "$dir" -mindepth 2 -maxdepth 2 -name '*.run' | sort | grep -E "/($only)\.run\$" || true)
[ -n "$runs" ] || { echo "fuzz_bench: no target matches $only" >&2; exit 1; }
echo "running $(wc -l <<<"$runs") targets for ${seconds}s each, $jobs at a time" >&2
results=$(QZVM_FUZZ_KEEP_GOING=1 xargs -P "$jobs" -I{} nice -n 19 {} "$seconds" <<<"$runs" || true)

printf '%-22s %12s %8s %8s\n' target executions coverage crashes
sed -nE 's/^fuzz ([^:]+): execs=([0-9]+) cov=([0-9]+) crashes=([0-9]+)$/\1 \2 \3 \4/p' <<<"$results" |
  sort | while read -r t e c k; do printf '%-22s %12s %8s %8s\n' "$t" "$e" "$c" "$k"; done
