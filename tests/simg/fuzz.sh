#!/usr/bin/env bash
# Builds the SquashFS and SIF readers' libFuzzer targets into DIR and runs
# each for a fixed budget over tiny seeds made by mksquashfs and siftool.
# Exits non-zero on a crash, a leak, a timeout or an out-of-memory input; the
# input is left in DIR/artifacts/TARGET.
#   tests/simg/fuzz.sh DIR [SECONDS]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../fuzzing/lib.sh"
fuzz_start 20 "$@"
mkdir -p "$fuzz_out/work"
out=$fuzz_out

sources=(
  internal/simg/{sif,squashfs,tree,imagefile,block_cache,inflate_block_linux}.cc
  internal/archive/{reader,file_reader,inflate,gzip_inflate_linux}.cc
  internal/hostfile/{hostfile,hostfile_linux}.cc
  internal/imagefs/{imagefs,map_tree}.cc
  internal/fsmeta/fsmeta.cc
  internal/base/{error,errno_text_linux,format,utf8,text,path,random_linux}.cc
)
fuzz_objects "${sources[@]}"
for target in squashfs sif; do
  fuzz_link "${target}_fuzz" "tests/simg/${target}_fuzz.cc" "${sources[@]}" -lz -ldeflate -lisal
done

# Seeds: a few small images, metadata stored and compressed.
seeds="$out/work/seeds"
rm -rf "$seeds" "$out/work/src"
mkdir -p "$seeds/squashfs" "$seeds/sif" "$out/work/src/d"
src="$out/work/src"
echo hello > "$src/f"
head -c 9000 /dev/urandom > "$src/d/multi"
ln -s f "$src/l"
ln "$src/f" "$src/d/hard"
for opts in "-noI -noD -noF -noX -no-fragments" "-b 4K" "-b 4K -always-use-fragments -noI"; do
  n=$(ls "$seeds/squashfs" | wc -l)
  mksquashfs "$src" "$seeds/squashfs/$n.sqfs" -noappend -no-progress -quiet -comp gzip -nopad $opts >/dev/null
done
siftool new "$seeds/sif/a.sif" >/dev/null
siftool add "$seeds/sif/a.sif" "$seeds/squashfs/0.sqfs" --datatype 4 --partfs 1 --parttype 2 --partarch 2 >/dev/null

for target in squashfs sif; do
  fuzz_run "${target}_fuzz" "$seconds" "$seeds/$target" -max_len=65536
done
