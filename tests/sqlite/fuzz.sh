#!/usr/bin/env bash
# Builds the SQLite reader's fuzzer with clang into DIR and runs it for a
# fixed budget over the reader's test databases. Exits non-zero when the
# fuzzer finds a crash, a leak, a timeout or an out-of-memory input; the input
# that caused it is left in DIR/artifacts/sqlite_fuzzer.
#   tests/sqlite/fuzz.sh DIR [SECONDS]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../fuzzing/lib.sh"
fuzz_start 30 "$@"
mkdir -p "$fuzz_out/seeds"

sources=(internal/sqlite/{database,btree,record}.cc internal/base/{error,errno_text_linux,format,utf8,text}.cc)
fuzz_objects "${sources[@]}"
fuzz_link sqlite_fuzzer internal/sqlite/reader_fuzzer.cc "${sources[@]}"
cp "$fuzz_root"/internal/sqlite/testdata/*.db "$fuzz_out/seeds/"
fuzz_run sqlite_fuzzer "$seconds" "$fuzz_out/seeds" -max_len=16384
