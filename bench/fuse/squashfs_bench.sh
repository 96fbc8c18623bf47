#!/usr/bin/env bash
# One SquashFS image of this machine's /usr/share (tens of thousands of
# files) plus a 300 MiB file of real binaries, served three ways in the same
# run: by the kernel's own squashfs (loop mount), by squashfuse_ll and by
# fuse-serve (--squashfs for the bare image, --sif for the same image inside
# a SIF file made by siftool; the two peers mount the SIF at its partition's
# offset). Steps: mount until served, a walk of the tree, an archive of the
# whole tree, a sequential read of the big file; each on a fresh mount with
# the caches dropped. The sides run interleaved, ROUNDS times (default 3);
# the table gives each side's range and ours divided by each peer (range of
# the per-round ratios, their median in brackets; goals: at most 1 against
# squashfuse_ll, at most 1.5 against the kernel on tar and the big read), and
# the FUSE servers' peak resident memory after the walk.
#
#   bench/fuse/squashfs_bench.sh BUILD_DIR WORK_DIR
# BUILD_DIR is a build with -DQZVM_BENCH=ON -DCMAKE_BUILD_TYPE=Release (for
# tests/fuse/fuse-serve). Needs root for the mounts.
set -euo pipefail

build=${1:?usage: squashfs_bench.sh BUILD_DIR WORK_DIR}
work=${2:?usage: squashfs_bench.sh BUILD_DIR WORK_DIR}
rounds=${ROUNDS:-3}
serve=$build/tests/fuse/fuse-serve
mkdir -p "$work"
work=$(cd "$work" && pwd)
img=$work/usr-share.sqfs
sif=$work/usr-share.sif
mnt=$work/mnt
mkdir -p "$mnt"  # once: the mount step times no process but the server
export LC_ALL=C

if [ ! -f "$img" ]; then
  rm -rf "$work/extra"
  mkdir -p "$work/extra"
  # Real, compressible bytes: the machine's larger binaries, repeated.
  # head closes the pipe early, which pipefail would count as a failure.
  (set +o pipefail; find /usr/lib /usr/bin -type f -size +1M -print0 2>/dev/null | xargs -0 cat 2>/dev/null |
    head -c $((300 << 20)) >"$work/extra/big")
  mksquashfs /usr/share "$work/extra" "$img.tmp" -noappend -no-progress -quiet -comp gzip -processors 4 >/dev/null
  rm -rf "$work/extra"
  mv "$img.tmp" "$img"
  rm -f "$sif"
fi
if [ ! -f "$sif" ]; then
  siftool new "$sif.tmp" >/dev/null
  siftool add "$sif.tmp" "$img" --datatype 4 --partfs 1 --parttype 1 --partarch 2 >/dev/null
  mv "$sif.tmp" "$sif"
fi
# The partition's offset, for the peers that read the SIF by offset.
sif_offset=$(grep -boa hsqs "$sif" | head -1 | cut -d: -f1)
big=/extra/big  # each source is a directory of the root

drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true; }

# Clocks and polls use builtins only: a process started to read the clock or
# to poll costs this machine several milliseconds, as much as a mount takes.
# served: true once a lookup below the mount's root is answered; false after
# 10 s.
served() {
  local end=$((${EPOCHREALTIME/./} + 10000000))
  until [ -d "$mnt/extra" ]; do
    ((${EPOCHREALTIME/./} < end)) || return 1
  done
}

pid=
# mount_with SIDE FILE: kernel|squashfuse|ours, FILE the image or the SIF.
mount_with() {
  local side=$1 file=$2 opts=
  [ "$file" = "$sif" ] && opts=offset=$sif_offset
  case $side in
    kernel)
      mount -t squashfs -o "ro,loop${opts:+,$opts}" "$file" "$mnt"
      served && return 0
      echo "the kernel's mount did not come up" >&2
      exit 1
      ;;
    ours)
      local kind=--squashfs
      [ "$file" = "$sif" ] && kind=--sif
      "$serve" --mount "$mnt" "$kind" "$file" >"$work/serve.out" &
      pid=$!
      served && return 0
      echo "fuse-serve did not come up" >&2
      exit 1
      ;;
  esac
  squashfuse_ll -f ${opts:+-o "$opts"} "$file" "$mnt" &
  pid=$!
  served && return 0
  echo "squashfuse_ll did not come up" >&2
  exit 1
}
unmount() {
  umount "$mnt"
  if [ -n "$pid" ]; then wait "$pid" || true; fi
  pid=
}
trap 'mountpoint -q "$mnt" 2>/dev/null && umount -l "$mnt"; true' EXIT

timed() { # command...: seconds it took, output dropped
  local s e
  s=$EPOCHREALTIME
  "$@" >/dev/null
  e=$EPOCHREALTIME
  echo "$e - $s" | bc -l
}

# peak_kib: the FUSE server's peak resident memory in KiB; "-" for the kernel.
peak_kib() {
  if [ -n "$pid" ]; then awk '/^VmHWM/ {print $2}' "/proc/$pid/status"; else echo -; fi
}

# measure SIDE FILE: "mount find tar read" in seconds, each step on a fresh
# mount after the caches were dropped, then the server's peak memory after
# the walk.
measure() {
  local side=$1 file=$2 s e t_mount t_find t_tar t_read m_find
  drop_caches
  s=$EPOCHREALTIME
  mount_with "$side" "$file"
  e=$EPOCHREALTIME
  t_mount=$(echo "$e - $s" | bc -l)
  t_find=$(timed sh -c "find '$mnt' | wc -l")
  m_find=$(peak_kib)
  unmount
  drop_caches
  mount_with "$side" "$file"
  # GNU tar skips reading files when the archive is /dev/null; a pipe makes it read.
  t_tar=$(timed sh -c "tar cf - -C '$mnt' . | cat >/dev/null")
  unmount
  drop_caches
  mount_with "$side" "$file"
  t_read=$(timed cat "$mnt$big")
  unmount
  echo "$t_mount $t_find $t_tar $t_read $m_find"
}

mount_with kernel "$img"
nodes=$(find "$mnt" | wc -l)
unmount

steps=("mount until served" "find | wc -l" "tar cf - | cat" "read 300 MiB file")
declare -A t  # t[case,side,step,round]
for r in $(seq 1 "$rounds"); do
  for c in squashfs sif; do
    file=$img
    [ $c = sif ] && file=$sif
    for side in kernel squashfuse ours; do
      read -r -a v < <(measure $side "$file")
      for i in 0 1 2 3 4; do t[$c,$side,$i,$r]=${v[$i]}; done
    done
  done
done

# range VALUES...: "min-max" (one value when all agree to the digits shown).
range() {
  local fmt=$1
  shift
  printf '%s\n' "$@" | sort -g | sed -n '1p;$p' | xargs printf "$fmt " | awk '{print ($1 == $2) ? $1 : $1 "-" $2}'
}

# ratios VALUES...: the range and, in brackets, the median: single rounds on a
# shared machine scatter more than the differences the goals are about.
ratios() {
  local med
  med=$(printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
  printf '%s (%.2f)' "$(range %.2f "$@")" "$med"
}

printf 'image: %s (%s nodes, %s bytes); SIF partition at %s; %s rounds\n' \
  "$img" "$nodes" "$(stat -c %s "$img")" "$sif_offset" "$rounds"
for c in squashfs sif; do
  printf '\n%s\n' "$c"
  printf '%-20s %13s %13s %13s %18s %18s\n' step kernel squashfuse_ll ours ours/squashfuse ours/kernel
  for i in 0 1 2 3; do
    k=() s=() o=() rs=() rk=()
    for r in $(seq 1 "$rounds"); do
      k+=("${t[$c,kernel,$i,$r]}")
      s+=("${t[$c,squashfuse,$i,$r]}")
      o+=("${t[$c,ours,$i,$r]}")
      rs+=("$(echo "${t[$c,ours,$i,$r]} / ${t[$c,squashfuse,$i,$r]}" | bc -l)")
      rk+=("$(echo "${t[$c,ours,$i,$r]} / ${t[$c,kernel,$i,$r]}" | bc -l)")
    done
    printf '%-20s %13s %13s %13s %18s %18s\n' "${steps[$i]}" "$(range %.3f "${k[@]}")" \
      "$(range %.3f "${s[@]}")" "$(range %.3f "${o[@]}")" "$(ratios "${rs[@]}")" "$(ratios "${rk[@]}")"
  done
  s=() o=() rs=()
  for r in $(seq 1 "$rounds"); do
    s+=("$(echo "${t[$c,squashfuse,4,$r]} / 1024" | bc -l)")
    o+=("$(echo "${t[$c,ours,4,$r]} / 1024" | bc -l)")
    rs+=("$(echo "${t[$c,ours,4,$r]} / ${t[$c,squashfuse,4,$r]}" | bc -l)")
  done
  printf '%-20s %13s %13s %13s %12s\n' "MiB after find" - "$(range %.1f "${s[@]}")" "$(range %.1f "${o[@]}")" \
    "$(range %.1f "${rs[@]}")"
done
