#!/usr/bin/env bash
# The passthrough backend through fuse-serve beside bindfs serving the same
# host folder over FUSE, and the plain folder itself: a tree of 20,000 small
# files and one 256 MiB file, every step on a warm page cache (each step runs
# once untimed first). Steps: stat of every file (find -printf), the same
# once the 1 s validity of entries and attributes has run out on both FUSE
# sides (every stat then asks the server), ls -lR of the tree, and a read of
# the big file. Rounds interleave the three sides;
# the table gives each side's range of seconds and ours divided by bindfs
# and by the host.
#
#   bench/fuse/passthrough_bench.sh BUILD_DIR WORK_DIR [ROUNDS]
# BUILD_DIR is a build with -DQZVM_BENCH=ON -DCMAKE_BUILD_TYPE=Release (for
# tests/fuse/fuse-serve). Needs root for the FUSE mounts, and bindfs.
set -euo pipefail

build=${1:?usage: passthrough_bench.sh BUILD_DIR WORK_DIR [ROUNDS]}
work=${2:?usage: passthrough_bench.sh BUILD_DIR WORK_DIR [ROUNDS]}
rounds=${3:-3}
serve=$build/tests/fuse/fuse-serve
mkdir -p "$work"
work=$(cd "$work" && pwd)
tree=$work/tree
mnt=$work/mnt
bmnt=$work/bindfs
export LC_ALL=C

if [ ! -f "$tree/big" ] || [ ! -d "$tree/files/199" ]; then
  rm -rf "$tree"
  mkdir -p "$tree/files"
  for d in $(seq -w 0 199); do
    mkdir "$tree/files/$d"
    for f in $(seq -w 0 99); do printf '%s/%s\n' "$d" "$f" >"$tree/files/$d/$f"; done
  done
  head -c $((256 << 20)) /dev/urandom >"$tree/big"
fi
files=$(find "$tree/files" -type f | wc -l)

seconds() { # pause command...: the seconds it took, after one untimed run and pause seconds
  local pause=$1 start end
  shift
  "$@" >/dev/null
  sleep "$pause"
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
mounted_bindfs=
cleanup() {
  [ -n "$pid" ] && umount -l "$mnt" 2>/dev/null
  [ -n "$mounted_bindfs" ] && umount -l "$bmnt" 2>/dev/null
  true
}
trap cleanup EXIT

stat_all() { find "$1/files" -printf '%s %m\n'; }
list_all() { ls -lR "$1/files"; }
read_big() { cat "$1/big"; }
steps=(stat_all stat_all list_all read_big)
pauses=(0 1.1 0 0)
names=("stat of every file" "stat, expired" "ls -lR" "read 256 MiB, warm")
sides=(host bindfs ours)

mkdir -p "$bmnt"
bindfs "$tree" "$bmnt"
mounted_bindfs=1
mount_ours

declare -A lo hi now
keep() { # key value: widen the range of key
  if [ -z "${lo[$1]:-}" ] || (( $(echo "$2 < ${lo[$1]}" | bc -l) )); then lo[$1]=$2; fi
  if [ -z "${hi[$1]:-}" ] || (( $(echo "$2 > ${hi[$1]}" | bc -l) )); then hi[$1]=$2; fi
}
for round in $(seq 1 "$rounds"); do
  for s in "${!steps[@]}"; do
    for side in "${sides[@]}"; do
      case $side in host) root=$tree ;; bindfs) root=$bmnt ;; ours) root=$mnt ;; esac
      t=$(seconds "${pauses[$s]}" "${steps[$s]}" "$root")
      now[$side]=$t
      keep "$s,$side" "$t"
      printf 'round %d: %-20s %-7s %.3f s\n' "$round" "${names[$s]}" "$side" "$t" >&2
    done
    # Ratios within one round, where the machine's load is alike.
    keep "$s,vs-bindfs" "$(echo "${now[ours]} / ${now[bindfs]}" | bc -l)"
    keep "$s,vs-host" "$(echo "${now[ours]} / ${now[host]}" | bc -l)"
  done
done
unmount_ours
umount "$bmnt"
mounted_bindfs=

span() { # lo hi format
  local a b
  a=$(printf "$3" "$1")
  b=$(printf "$3" "$2")
  if [ "$a" = "$b" ]; then echo "$a"; else echo "$a-$b"; fi
}
printf 'tree: %d small files and one 256 MiB file, warm page cache, %d rounds; seconds\n' \
  "$files" "$rounds"
printf '%-20s %-13s %-13s %-13s %-12s %s\n' step host bindfs ours ours/bindfs ours/host
for s in "${!steps[@]}"; do
  printf '%-20s %-13s %-13s %-13s %-12s %s\n' "${names[$s]}" \
    "$(span "${lo[$s,host]}" "${hi[$s,host]}" %.3f)" \
    "$(span "${lo[$s,bindfs]}" "${hi[$s,bindfs]}" %.3f)" \
    "$(span "${lo[$s,ours]}" "${hi[$s,ours]}" %.3f)" \
    "$(span "${lo[$s,vs-bindfs]}" "${hi[$s,vs-bindfs]}" %.2f)" \
    "$(span "${lo[$s,vs-host]}" "${hi[$s,vs-host]}" %.2f)"
done
