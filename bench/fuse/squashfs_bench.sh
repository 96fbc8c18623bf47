#!/usr/bin/env bash
# One SquashFS image of this machine's /usr/share (tens of thousands of
# files) plus a 500 MiB file of real binaries, served through FUSE by
# fuse-serve --squashfs and by squashfuse_ll, same image, same run: a walk
# of the tree, an archive of the whole tree and a sequential read of the big
# file, each from a fresh mount with the caches dropped. Prints each time and
# ours divided by theirs (goal: at most 1).
#
#   bench/fuse/squashfs_bench.sh BUILD_DIR WORK_DIR
# BUILD_DIR is a build with -DQZVM_BENCH=ON -DCMAKE_BUILD_TYPE=Release (for
# tests/fuse/fuse-serve). Needs root for the FUSE mounts.
set -euo pipefail

build=${1:?usage: squashfs_bench.sh BUILD_DIR WORK_DIR}
work=${2:?usage: squashfs_bench.sh BUILD_DIR WORK_DIR}
serve=$build/tests/fuse/fuse-serve
mkdir -p "$work"
work=$(cd "$work" && pwd)
img=$work/usr-share.sqfs
mnt=$work/mnt
export LC_ALL=C

if [ ! -f "$img" ]; then
  rm -rf "$work/extra"
  mkdir -p "$work/extra"
  # Real, compressible bytes: the machine's larger binaries, repeated.
  # head closes the pipe early, which pipefail would count as a failure.
  (set +o pipefail; find /usr/lib /usr/bin -type f -size +1M -print0 2>/dev/null | xargs -0 cat 2>/dev/null |
    head -c $((500 << 20)) >"$work/extra/big")
  mksquashfs /usr/share "$work/extra" "$img" -noappend -no-progress -quiet -comp gzip -processors 4 >/dev/null
  rm -rf "$work/extra"
fi
big=/extra/big  # each source is a directory of the root

drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true; }

seconds() { # command...: the seconds it took
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

pid=
mount_with() { # ours|theirs
  mkdir -p "$mnt"
  if [ "$1" = ours ]; then
    "$serve" --mount "$mnt" --squashfs "$img" >"$work/serve.out" &
    pid=$!
    for _ in $(seq 1 400); do
      grep -qx ready "$work/serve.out" 2>/dev/null && return 0
      sleep 0.05
    done
    echo "fuse-serve did not come up" >&2
    exit 1
  fi
  squashfuse_ll -f "$img" "$mnt" &
  pid=$!
  for _ in $(seq 1 200); do
    mountpoint -q "$mnt" && return 0
    sleep 0.05
  done
  echo "squashfuse_ll did not come up" >&2
  exit 1
}
unmount() { umount "$mnt"; wait "$pid" || true; pid=; }
trap '[ -n "$pid" ] && umount -l "$mnt" 2>/dev/null; true' EXIT

# measure ours|theirs: "mount find tar read" in seconds, each step on a fresh
# mount after the caches were dropped.
measure() {
  local side=$1 t_mount t_find t_tar t_read start end
  drop_caches
  start=$(date +%s.%N)
  mount_with "$side"
  end=$(date +%s.%N)
  t_mount=$(echo "$end - $start" | bc -l)
  t_find=$(seconds sh -c "find '$mnt' | wc -l")
  unmount
  drop_caches
  mount_with "$side"
  # GNU tar skips reading files when the archive is /dev/null; a pipe makes it read.
  t_tar=$(seconds sh -c "tar cf - -C '$mnt' . | cat >/dev/null")
  unmount
  drop_caches
  mount_with "$side"
  t_read=$(seconds cat "$mnt$big")
  unmount
  echo "$t_mount $t_find $t_tar $t_read"
}

mount_with theirs
nodes=$(find "$mnt" | wc -l)
unmount
read -r th_mount th_find th_tar th_read < <(measure theirs)
read -r o_mount o_find o_tar o_read < <(measure ours)

printf 'image: %s (%s nodes, %s bytes)\n' "$img" "$nodes" "$(stat -c %s "$img")"
printf '%-28s %12s %12s %12s\n' step squashfuse_ll ours ours/theirs
row() { printf '%-28s %11.3fs %11.3fs %12.2f\n' "$1" "$2" "$3" "$(echo "$3 / $2" | bc -l)"; }
row "mount until served" "$th_mount" "$o_mount"
row "find | wc -l" "$th_find" "$o_find"
row "tar cf - | cat" "$th_tar" "$o_tar"
row "read 500 MiB file" "$th_read" "$o_read"
