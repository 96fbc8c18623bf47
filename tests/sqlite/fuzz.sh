#!/usr/bin/env bash
# Builds the SQLite reader's fuzzer with clang into BUILD_DIR and runs it for a
# fixed budget over a copy of the seed corpus. Exits non-zero when the fuzzer
# finds a crash, a leak, a timeout or an out-of-memory input; the input that
# caused it is left in BUILD_DIR/artifacts.
#
#   tests/sqlite/fuzz.sh BUILD_DIR
set -euo pipefail

out=${1:?usage: fuzz.sh BUILD_DIR}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
mkdir -p "$out/corpus" "$out/artifacts"
out=$(cd "$out" && pwd)

clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" \
  "$root"/internal/sqlite/reader_fuzzer.cc \
  "$root"/internal/sqlite/database.cc \
  "$root"/internal/sqlite/btree.cc \
  "$root"/internal/sqlite/record.cc \
  "$root"/internal/base/error.cc \
  "$root"/internal/base/format.cc \
  "$root"/internal/base/utf8.cc \
  -o "$out/sqlite_fuzzer"

cp "$root"/internal/sqlite/testdata/*.db "$out/corpus/"
"$out/sqlite_fuzzer" \
  -max_total_time=30 -rss_limit_mb=2048 -timeout=10 -max_len=16384 \
  -artifact_prefix="$out/artifacts/" \
  "$out/corpus"
