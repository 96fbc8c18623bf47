#!/usr/bin/env bash
# Builds the SquashFS and SIF readers' libFuzzer targets into DIR and runs
# each for a fixed budget over tiny seeds made by mksquashfs and siftool.
# Exits non-zero on a crash, a leak, a timeout or an out-of-memory input; the
# input is left in DIR/artifacts.
#   tests/simg/fuzz.sh DIR [SECONDS]
set -euo pipefail

out=${1:?usage: fuzz.sh DIR [SECONDS]}
seconds=${2:-20}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
mkdir -p "$out/artifacts" "$out/work"
out=$(cd "$out" && pwd)

sources=(
  "$root"/internal/simg/{sif,squashfs,tree,imagefile}.cc
  "$root"/internal/archive/{reader,file_reader,inflate}.cc
  "$root"/internal/hostfile/{hostfile,hostfile_linux}.cc
  "$root"/internal/imagefs/imagefs.cc
  "$root"/internal/fsmeta/fsmeta.cc
  "$root"/internal/base/{error,format,utf8,path,random_linux}.cc
)
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
       -fno-sanitize-recover=undefined -I"$root")
# The shared sources are compiled once, four at a time, and linked into both.
mkdir -p "$out/obj"
printf '%s\n' "${sources[@]}" | xargs -P4 -I{} sh -c \
  'clang++ "$@" -fsanitize=fuzzer-no-link -c "{}" -o "'"$out"'/obj/$(basename "{}" .cc).o"' _ "${flags[@]}"
for target in squashfs sif; do
  clang++ "${flags[@]}" -fsanitize=fuzzer "$root/tests/simg/${target}_fuzz.cc" "$out"/obj/*.o -lz \
    -o "$out/${target}_fuzz"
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

export TMPDIR="$out/work"
for target in squashfs sif; do
  mkdir -p "$out/corpus/$target"
  "$out/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$out/artifacts/$target-" -print_final_stats=1 \
    "$out/corpus/$target" "$seeds/$target"
done
