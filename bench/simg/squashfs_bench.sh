#!/usr/bin/env bash
# SquashFS image of this machine's /usr/share (tens of thousands of files)
# plus a 500 MiB file of real binaries, read by squashfuse_ll through FUSE
# and by our tree, same image, same run: a walk of the tree, a read of every
# file and a sequential read of the big file. Prints each time and ours
# divided by theirs (goal: at most 1).
#
#   bench/simg/squashfs_bench.sh BUILD_DIR WORK_DIR
# BUILD_DIR is a build with -DQZVM_BENCH=ON -DCMAKE_BUILD_TYPE=Release (for
# bench/simg/simg_bench). Needs root for the FUSE mount.
#
# Until the FUSE server's driver can serve a SIF tree, ours is measured
# through the tree directly, without the kernel round trips FUSE adds.
set -euo pipefail

build=${1:?usage: squashfs_bench.sh BUILD_DIR WORK_DIR}
work=${2:?usage: squashfs_bench.sh BUILD_DIR WORK_DIR}
bench=$build/bench/simg/simg_bench
mkdir -p "$work"
work=$(cd "$work" && pwd)
img=$work/usr-share.sqfs
mnt=$work/mnt

if [ ! -f "$img" ]; then
  rm -rf "$work/extra"
  mkdir -p "$work/extra"
  # Real, compressible bytes: the machine's larger binaries, repeated.
  # head closes the pipe early, which pipefail would count as a failure.
  (set +o pipefail; find /usr/lib /usr/bin -type f -size +1M -print0 2>/dev/null | xargs -0 cat 2>/dev/null |
    head -c $((500 << 20)) > "$work/extra/big")
  mksquashfs /usr/share "$work/extra" "$img" -noappend -no-progress -quiet -comp gzip -processors 4 >/dev/null
fi
big=/extra/big  # each source is a directory of the root

timed() { # name command...: prints the seconds the command took
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

# One read of the image first, so both sides start from a warm page cache.
cat "$img" >/dev/null

mkdir -p "$mnt"
squashfuse_ll "$img" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
sleep 0.5
nodes=$(find "$mnt" | wc -l)
# A fresh mount for each step, so no step reads what another left cached.
fresh() { umount "$mnt"; squashfuse_ll "$img" "$mnt"; sleep 0.5; }
fresh
t_find=$(timed sh -c "find '$mnt' | wc -l")
fresh
# GNU tar skips reading files when the archive is /dev/null; a pipe makes it read.
t_tar=$(timed sh -c "tar cf - -C '$mnt' . | cat >/dev/null")
fresh
t_read=$(timed cat "$mnt$big")

ours=$("$bench" "$img" "$big")
o_build=$(echo "$ours" | awk '$1=="build"{print $2}')
o_find=$(echo "$ours" | awk '$1=="find"{print $2}')
o_tar=$(echo "$ours" | awk '$1=="tar"{print $2}')
o_read=$(echo "$ours" | awk '$1=="read"{print $2}')

printf 'image: %s (%s nodes)\n' "$img" "$nodes"
printf 'tree build (ours only): %.3fs\n' "$o_build"
printf '%-24s %10s %10s %8s\n' step squashfuse ours ratio
for step in find tar read; do
  theirs_v=$(eval echo "\$t_$step")
  ours_v=$(eval echo "\$o_$step")
  printf '%-24s %9.3fs %9.3fs %8.2f\n' "$step" "$theirs_v" "$ours_v" "$(echo "$ours_v / $theirs_v" | bc -l)"
done
