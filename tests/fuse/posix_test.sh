#!/usr/bin/env bash
# File-system answers POSIX tools rely on, through the kernel's FUSE client on
# fuse-serve mounts: creation modes, owner changes and over-long names.
#
#   posix_test.sh FUSE_SERVE
# Needs root and /dev/fuse; exits 77 (skip) without them.
set -uo pipefail

serve=${1:?usage: posix_test.sh FUSE_SERVE}
export LC_ALL=C
. "$(dirname "$0")/mounts.sh" posix python3 tar

# expect NAME WANT GOT
expect() {
  if [ "$2" == "$3" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $1: want '$2', got '$3'"
    failed=1
  fi
}

# start MOUNTPOINT UMASK ARGS...: fuse-serve with that umask, until "ready".
start() {
  local mnt=$1 mask=$2 i
  shift 2
  mkdir -p "$mnt"
  (umask "$mask" && exec "$serve" --mount "$mnt" "$@") >"$mnt.out" 2>"$mnt.err" &
  pids+=("$!")
  mounts+=("$mnt")
  for i in $(seq 1 1200); do  # a minute: a hang detector
    grep -qx ready "$mnt.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "FAIL: fuse-serve $* did not come up"
  cat "$mnt.err"
  exit 1
}

# The error text a command fails with, blanks as "_", or "ok".
outcome() {
  local err
  if err=$("$@" 2>&1 >/dev/null); then echo ok; else err=${err##*: }; echo "${err// /_}"; fi
}

# Creation modes: the guest's umask is applied by its kernel, never the
# daemon's on top (the daemon runs with umask 022 and 077); a new file takes
# no set-user-id or set-group-id bit.
for mask in 022 077; do
  host=$work/host-$mask
  mnt=$work/mnt-$mask
  mkdir -p "$host"
  start "$mnt" "$mask" --passthrough "$host" --cache strict
  while read -r guestMask kind mode want; do
    name=$kind-$guestMask-$mode
    (
      umask "$guestMask"
      cd "$mnt" || exit 1
      case $kind in
        dir) mkdir -m "$mode" "$name" ;;
        mkdir) mkdir "$name" ;;
        file) : >"$name" ;;
        create) python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY, int(sys.argv[2], 8)))' "$name" "$mode" ;;
      esac
    )
    # The guest and the host folder show the same mode.
    expect "daemon umask $mask: $kind $mode under umask $guestMask" "$want $want" \
      "$(stat -c %a "$mnt/$name") $(stat -c %a "$host/$name")"
  done <<'EOF'
0 mkdir - 777
0 file - 666
0 create 4777 777
0 dir 1777 1777
022 mkdir - 755
022 file - 644
022 create 2770 750
EOF
done

# An existing file opened with O_CREAT keeps its mode.
host=$work/host-022
mnt=$work/mnt-022
: >"$host/kept"
chmod 0600 "$host/kept"
python3 -c 'import os; os.close(os.open("'"$mnt"'/kept", os.O_CREAT | os.O_WRONLY, 0o777))'
expect "O_CREAT of an existing file keeps its mode" 600 "$(stat -c %a "$host/kept")"

# Owner changes on a writable host folder: to the owner and group the node
# shows nothing changes; any other answers EIO, and a mode the same request
# carries (the kernel clears set-id bits that way, as on any Linux file
# system) stays. The mount keeps no attributes, so stat shows the host's.
while read -r start owner want wantMode; do
  f=$mnt/owned-$start-${owner/:/-}
  : >"$f"
  chmod "$start" "$f"
  expect "chown $owner of a $start file" "$want" "$(outcome chown "$owner" "$f")"
  expect "mode after chown $owner of a $start file" "$wantMode" "$(stat -c %a "$f")"
done <<'EOF'
644 0:0 ok 644
644 0 ok 644
644 :0 ok 644
6555 0:0 ok 555
644 65534:65534 Input/output_error 644
644 :65534 Input/output_error 644
6555 65534:65534 Input/output_error 555
EOF
tar_src=$work/tar-src
mkdir -p "$tar_src/d"
printf 'x\n' >"$tar_src/d/f"
chmod 0755 "$tar_src/d"
tar cf "$work/a.tar" -C "$tar_src" .
mkdir "$mnt/untar"
expect "tar x as root" ok "$(outcome tar xf "$work/a.tar" -C "$mnt/untar")"
expect "cp -a as root" ok "$(outcome cp -a "$tar_src/d" "$mnt/copied")"
expect "cp -a keeps a directory's mode" 755 "$(stat -c %a "$mnt/copied")"

# Times: a time the guest leaves out stays as the host has it (touch -a keeps
# the modification time make reads); one it names or takes from its clock
# reaches the host. The writeback cache changes which bits the kernel sends.
# when SECONDS: "kept" (the host's old time), "set" (the one -d names), "now"
# (between $before and $after; the kernel's coarse clock may lag a tick behind
# date's), else the seconds.
when() {
  if [ "$1" -eq 1500000000 ]; then echo kept
  elif [ "$1" -eq 1700000000 ]; then echo set
  elif [ "$1" -ge $((before - 1)) ] && [ "$1" -le "$after" ]; then echo now
  else echo "$1"; fi
}
start "$work/mnt-wb" 022 --passthrough "$host" --cache strict --writeback
for dir in "$mnt" "$work/mnt-wb"; do
  while read -r wantA wantM args; do
    f=times-${dir##*-}-${args// /}
    : >"$host/$f"
    touch -d @1500000000 "$host/$f"
    before=$(date +%s)
    # shellcheck disable=SC2086 # the options are words
    touch $args "$dir/$f"
    after=$(date +%s)
    read -r a m < <(stat -c '%X %Y' "$host/$f")
    expect "${dir##*/} touch $args: access, modification time" "$wantA $wantM" "$(when "$a") $(when "$m")"
  done <<'EOF'
now kept -a
kept now -m
now now
set kept -a -d @1700000000
kept set -m -d @1700000000
set set -d @1700000000
EOF
done

# Over-long names: every operation that makes or finds a name refuses an
# element over 255 bytes; 255 bytes pass. The passthrough gets the host's
# answer, the image backend and the namespace give the same.
long=$(printf 'n%.0s' $(seq 1 256))
max=${long:1}
img_src=$work/img-src
ns_src=$work/ns-src
ns_share=$work/ns-share
mkdir -p "$img_src" "$ns_src" "$ns_share"
: >"$img_src/old"
: >"$ns_src/old"
: >"$ns_share/old"
start "$work/img" 022 --image "$img_src"
start "$work/ns" 022 --namespace "$ns_src" --share "/share=$ns_share"
for dir in "$mnt" "$work/img" "$work/ns" "$work/ns/share"; do
  : >"$dir/old" 2>/dev/null || true
  while read -r op name want; do
    n=${!name}
    case $op in
      mkdir) got=$(outcome mkdir "$dir/$n") ;;
      create) got=$(outcome touch "$dir/$n") ;;
      symlink) got=$(outcome ln -s target "$dir/$n") ;;
      rename) got=$(outcome mv "$dir/old" "$dir/$n") ;;
      lookup) got=$(outcome stat "$dir/$n") ;;
    esac
    expect "${dir#"$work"/} $op $name" "$want" "$got"
    rm -rf "${dir:?}/$n" 2>/dev/null
    [ -e "$dir/old" ] || : >"$dir/old"
  done <<'EOF'
mkdir long File_name_too_long
create long File_name_too_long
symlink long File_name_too_long
rename long File_name_too_long
lookup long File_name_too_long
mkdir max ok
create max ok
symlink max ok
rename max ok
EOF
done

for m in "${mounts[@]}"; do
  umount "$m" || { echo "FAIL: umount $m"; failed=1; }
done
mounts=()
wait
for m in "$work"/mnt-* "$work/img" "$work/ns"; do
  if [ -s "$m.err" ]; then
    echo "FAIL: fuse-serve for $m wrote to standard error:"
    head -n 20 "$m.err"
    failed=1
  fi
done
exit "$failed"
