#!/usr/bin/env bash
# Builds the tar reader's libFuzzer target into DIR and runs it for a fixed
# budget, seeded with the archive test fixtures. Exits non-zero on a crash;
# the crashing input is left in DIR/artifacts/tar_fuzz.
#   tests/archive/fuzz.sh DIR [SECONDS]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../fuzzing/lib.sh"
fuzz_start 30 "$@"
mkdir -p "$fuzz_out/seeds"

cp "$fuzz_root"/internal/archive/testdata/*.tar "$fuzz_root"/internal/archive/testdata/*.gz "$fuzz_out/seeds/"
sources=(
  internal/archive/{reader,file_reader,inflate,gzip_inflate_linux,tar,name}.cc
  internal/hostfile/{hostfile,hostfile_linux}.cc
  internal/fsmeta/fsmeta.cc
  internal/base/{error,errno_text_linux,format,utf8,text,path,random_linux}.cc
)
fuzz_objects "${sources[@]}"
fuzz_link tar_fuzz tests/archive/tar_fuzz.cc "${sources[@]}" -lz -lisal
fuzz_run tar_fuzz "$seconds" "$fuzz_out/seeds" -max_len=65536
