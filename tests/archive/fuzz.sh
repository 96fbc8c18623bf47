#!/usr/bin/env bash
# Builds the tar reader's libFuzzer target into DIR and runs it for a fixed
# budget, seeded with the archive test fixtures. Exits non-zero on a crash;
# the crashing input is left in DIR.
#   tests/archive/fuzz.sh DIR [SECONDS]
set -euo pipefail

out=${1:?usage: fuzz.sh DIR [SECONDS]}
seconds=${2:-30}
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out/seeds" "$out/corpus"
out=$(cd "$out" && pwd)

cp "$root"/internal/archive/testdata/*.tar "$root"/internal/archive/testdata/*.gz "$out/seeds/"

clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" \
  "$root"/tests/archive/tar_fuzz.cc \
  "$root"/internal/archive/{reader,file_reader,inflate,tar,name}.cc \
  "$root"/internal/hostfile/{hostfile,hostfile_linux}.cc \
  "$root"/internal/fsmeta/fsmeta.cc \
  "$root"/internal/base/{error,format,utf8,path,random_linux}.cc \
  -lz -o "$out/tar_fuzz"

cd "$out"
./tar_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 corpus seeds
