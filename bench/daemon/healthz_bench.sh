#!/usr/bin/env bash
# GET /healthz of a running qzvm under wrk on loopback, with 1 and with 64
# connections: prints requests per second and the 99th-percentile latency.
#
#   bench/daemon/healthz_bench.sh BUILD_DIR [SECONDS]
# BUILD_DIR is a build with -DCMAKE_BUILD_TYPE=Release (for cmd/qzvm/qzvm).
set -euo pipefail

build=${1:?usage: healthz_bench.sh BUILD_DIR [SECONDS]}
secs=${2:-10}
work=$(mktemp -d)
out=$work/banner
VELK_RUNTIME_SHARED_CACHE_DIR=$work/runtime VELK_OCI_SHARED_CACHE_DIR=$work/oci \
  "$build/cmd/qzvm/qzvm" -addr 127.0.0.1:0 -cache-dir "$work/cache" >"$out" 2>"$work/stderr" &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
addr=$(sed -n 's/.*"addr":"\([^"]*\)".*/\1/p' "$out")
[ -n "$addr" ] || { cat "$out" "$work/stderr"; exit 1; }

run() {
  local conns=$1 threads=$2 report
  report=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "http://$addr/healthz")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$report")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$report")
  printf 'GET /healthz, %2d connection(s): %10s requests/s, p99 latency %s\n' "$conns" "$rps" "$p99"
}
run 1 1
run 64 4
