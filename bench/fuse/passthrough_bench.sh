#!/usr/bin/env bash
# The passthrough backend through fuse-serve against the plain host folder
# it serves: a tree of 10,000 small files and one 1 GiB file. Prints the
# sequential read rate of the big file (from a cold and from a warm page
# cache), the listing rate (readdir only) and the stat rate over the tree,
# each for both sides and ours divided by the host's.
#
#   bench/fuse/passthrough_bench.sh BUILD_DIR WORK_DIR
# BUILD_DIR is a build with -DQZVM_BENCH=ON -DCMAKE_BUILD_TYPE=Release (for
# tests/fuse/fuse-serve). Needs root for the FUSE mount.
set -euo pipefail

build=${1:?usage: passthrough_bench.sh BUILD_DIR WORK_DIR}
work=${2:?usage: passthrough_bench.sh BUILD_DIR WORK_DIR}
serve=$build/tests/fuse/fuse-serve
mkdir -p "$work"
work=$(cd "$work" && pwd)
tree=$work/tree
mnt=$work/mnt
export LC_ALL=C

if [ ! -f "$tree/big" ]; then
  rm -rf "$tree"
  mkdir -p "$tree/files"
  for d in $(seq -w 0 99); do
    mkdir "$tree/files/$d"
    for f in $(seq -w 0 99); do printf '%s/%s\n' "$d" "$f" >"$tree/files/$d/$f"; done
  done
  head -c $((1 << 30)) /dev/urandom >"$tree/big"
fi
files=$(find "$tree/files" | wc -l)

drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true; }

seconds() { # command...: the seconds it took
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

pid=
mount_ours() {
  mkdir -p "$mnt"
  "$serve" --mount "$mnt" --passthrough "$tree" >"$work/serve.out" &
  pid=$!
  for _ in $(seq 1 200); do
    grep -qx ready "$work/serve.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "fuse-serve did not come up" >&2
  exit 1
}
unmount_ours() { umount "$mnt"; wait "$pid"; pid=; }
trap '[ -n "$pid" ] && umount -l "$mnt" 2>/dev/null; true' EXIT

# measure ROOT: one line "cold warm readdir stat" in seconds.
measure() {
  local root=$1 cold warm list stat
  drop_caches
  cold=$(seconds cat "$root/big")
  warm=$(seconds cat "$root/big")
  drop_caches
  list=$(seconds find "$root/files")
  drop_caches
  stat=$(seconds find "$root/files" -printf '%s %m\n')
  echo "$cold $warm $list $stat"
}

read -r h_cold h_warm h_list h_stat < <(measure "$tree")
mount_ours
read -r o_cold o_warm o_list o_stat < <(measure "$mnt")
unmount_ours

mb() { echo "1024 / $1" | bc -l; }
ops() { echo "$files / $1" | bc -l; }
printf 'tree: %d entries, one 1 GiB file\n' "$files"
printf '%-22s %12s %12s %10s\n' measure host ours ours/host
row() { printf '%-22s %12.1f %12.1f %10.2f\n' "$1" "$2" "$3" "$(echo "$3 / $2" | bc -l)"; }
row "read cold (MB/s)" "$(mb "$h_cold")" "$(mb "$o_cold")"
row "read warm (MB/s)" "$(mb "$h_warm")" "$(mb "$o_warm")"
row "readdir (entries/s)" "$(ops "$h_list")" "$(ops "$o_list")"
row "stat (entries/s)" "$(ops "$h_stat")" "$(ops "$o_stat")"
