#!/usr/bin/env bash
# Real tools against every backend kind served by fuse-serve over /dev/fuse,
# compared with the same work done in a plain directory.
#
#   tools_test.sh FUSE_SERVE
# Needs root and /dev/fuse; exits 77 (skip) without them.
set -euo pipefail

serve=${1:?usage: tools_test.sh FUSE_SERVE}
export LC_ALL=C TZ=UTC
. "$(dirname "$0")/mounts.sh" tools git sqlite3 mksquashfs unsquashfs siftool

fail() {
  echo "FAIL: $*"
  failed=1
}

# check NAME EXPECTED ACTUAL: the two files must be equal.
check() {
  if diff -u "$2" "$3" >"$work/diff.txt"; then
    echo "ok: $1"
  else
    fail "$1"
    head -n 60 "$work/diff.txt"
  fi
}

# start MOUNTPOINT ARGS...: runs fuse-serve in the background until "ready".
server_pid=
start() {
  local mnt=$1 log
  shift
  log=$work/$(basename "$mnt")
  mkdir -p "$mnt"
  "$serve" --mount "$mnt" "$@" >"$log.out" 2>"$log.err" &
  server_pid=$!
  pids+=("$server_pid")
  mounts+=("$mnt")
  for _ in $(seq 1 1200); do  # a minute: a hang detector
    if grep -qx ready "$log.out"; then
      mountpoint -q "$mnt" || { fail "$mnt: ready but not mounted"; return 1; }
      return 0
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  fail "fuse-serve $* did not come up"
  cat "$log.err"
  return 1
}

# stop MOUNTPOINT PID [SIGNAL]: unmounts (or signals the server) and wants a
# clean exit with nothing on its standard error.
stop() {
  local mnt=$1 pid=$2 sig=${3:-} log rc=0
  log=$work/$(basename "$mnt")
  if [ -n "$sig" ]; then
    kill "-$sig" "$pid"
  else
    umount "$mnt" || fail "umount $mnt"
  fi
  wait "$pid" || rc=$?
  if [ "$rc" -ne 0 ]; then fail "fuse-serve for $mnt exited $rc"; fi
  if mountpoint -q "$mnt"; then fail "$mnt is still mounted"; fi
  if [ -s "$log.err" ]; then
    fail "fuse-serve for $mnt wrote to standard error:"
    head -n 40 "$log.err"
  fi
}

# A tree with the shapes tools meet: modes with the special bits, empty
# files and directories, symbolic links (relative, to a directory, dangling),
# a longest name, names with blanks and UTF-8, a directory too large for one
# READDIR reply and a file larger than one READ. All times are fixed.
make_fixture() {
  local d=$1 i
  mkdir -p "$d/sub/deeper" "$d/empty" "$d/many" "$d/sticky" "$d/sgid"
  printf 'alpha\n' >"$d/file"
  seq 1 300000 >"$d/big.txt"
  : >"$d/emptyfile"
  printf '#!/bin/sh\necho hi\n' >"$d/sub/script"
  printf 'one\n' >"$d/sub/one"
  printf 'two\n' >"$d/sub/two"
  printf 'secret\n' >"$d/sub/deeper/private"
  printf 'suid\n' >"$d/sub/suid"
  printf 'blank\n' >"$d/with blank"
  printf 'utf8\n' >"$d/ünïcødé"
  printf 'long\n' >"$d/$(printf 'n%.0s' $(seq 1 255))"
  for i in $(seq 1 1500); do printf '%d\n' "$i" >"$d/many/entry-$i"; done
  chmod 0755 "$d/sub/script"
  chmod 0600 "$d/sub/deeper/private"
  chmod 4755 "$d/sub/suid"
  chmod 1777 "$d/sticky"
  chmod 2750 "$d/sgid"
  ln -s file "$d/link"
  ln -s sub/deeper "$d/dirlink"
  ln -s /does/not/exist "$d/dangling"
  find "$d" -exec touch -h -d '2020-05-06 07:08:09.123456789' {} +
}

# The work done in a tree, the same in every directory it runs in. Tool
# output that must agree goes to OUT.
exercise() {
  local d=$1 out=$2
  (
    set -e
    cd "$d"
    # Copy-on-write of what was there before.
    printf 'more\n' >>seed/file
    chmod 0700 seed/sub/script
    mv seed/sub/one seed/one-moved
    mv seed/sub/deeper seed/deeper-moved
    rm -r seed/many
    rm seed/link
    # New files and directories.
    mkdir -p a/b/c
    printf 'hello\n' >a/b/c/f
    mv a/b a/bb
    mkdir gone gone/y
    : >gone/x
    rm -r gone
    cp -a "$fixture" copy
    mkdir links
    ln -s ../a/bb/c/f links/rel
    ln -s /nowhere/at/all links/dangling
    ls -lA --time-style=+%s.%N copy copy/sub | awk '!/^total/ { if ($1 ~ /^d/) $5 = "-"; $2 = "-"; print }' >"$out/ls.txt"
    stat -c '%Y %a %s %F %N' copy/file copy/link copy/sub/suid >"$out/stat.txt"
    # Sizes made by truncate and dd, holes included.
    seq 1 1000 >shrunk
    truncate -s 100 shrunk
    truncate -s 1000000 sparse
    printf 'grown' >grown
    truncate -s 70000 grown
    seq 1 50000 >dd.bin
    printf 'XYZ' | dd of=dd.bin bs=4096 seek=5 conv=notrunc status=none
    printf 'end' | dd of=dd-new.bin bs=1000 seek=300 status=none
    dd if=copy/big.txt of=dd-copy.bin bs=65536 skip=3 count=5 status=none
    touch -d '2001-02-03 04:05:06.789012345' touched
    touch -h -d '2002-03-04 05:06:07.5' links/rel
    tar cf archive.tar -C "$fixture" .
    mkdir x
    tar xf archive.tar -C x
    rm archive.tar
    find copy x -name big.txt -exec cat {} + | sha256sum >"$out/read.txt"
    # A repository with two commits; fixed names and dates make equal hashes.
    git init -q -b main repo
    cd repo
    cp -a "$fixture/sub" src
    printf 'first\n' >notes
    git add -A
    git commit -q -m first
    printf 'second\n' >>notes
    git mv src/two src/three
    git commit -q -a -m second
    git log --format='%H %T %s' >"$out/git-log.txt"
    git status --porcelain >"$out/git-status.txt"
    git fsck --strict --no-progress >>"$out/git-status.txt" 2>&1
    cd ..
    # A database with enough rows for many pages, written by two processes
    # one after the other.
    sqlite3 db.sqlite 'create table t(a integer primary key, b text);
      with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000)
      insert into t select i, printf("row %08d", i) from n;'
    sqlite3 db.sqlite "update t set b = 'changed' where a % 7 = 0; delete from t where a % 11 = 0;
      create index tb on t(b);"
    # While one process holds the write lock a second writer is refused.
    mkfifo "$out/lock-control"
    sqlite3 db.sqlite <"$out/lock-control" >"$out/lock-holder.log" 2>&1 &
    holder=$!
    exec 3>"$out/lock-control"
    printf "begin exclusive;\ninsert into t values(-1, 'held');\n.system touch %s\n" "$out/held" >&3
    for _ in $(seq 1 1200); do [ -e "$out/held" ] && break; sleep 0.05; done
    sqlite3 db.sqlite "insert into t values(-2, 'second')" >"$out/sqlite-lock.txt" 2>&1 || echo refused >>"$out/sqlite-lock.txt"
    printf 'commit;\n' >&3
    exec 3>&-
    wait "$holder"
    rm "$out/lock-control" "$out/held" "$out/lock-holder.log"
    sqlite3 db.sqlite 'pragma integrity_check; select count(*), sum(a), max(b) from t;
      select * from t where b = "changed" order by a limit 5;' >"$out/sqlite.txt"
  )
}

# Kinds, modes, owners, sizes (not of directories, which file systems count
# differently) and link targets of everything but the repository's
# metadata; times of what was copied, extracted or touched with a time; and
# the hash of every regular file.
snapshot() {
  local d=$1 out=$2
  (
    cd "$d"
    find . -mindepth 1 -name .git -prune -o \
      \( -type d -printf 'd %m %U:%G - %p\n' \) -o \
      \( -type l -printf 'l %m %U:%G %s %p -> %l\n' \) -o \
      -printf '%y %m %U:%G %s %p\n' | sort
    find copy x touched links/rel -printf 't %T@ %p\n' | sort -k3
    find . -name .git -prune -o -type f -print0 | sort -z | xargs -0 sha256sum
  ) >"$out"
}

fixture=$work/fixture
make_fixture "$fixture"
export HOME=$work/home GIT_CONFIG_NOSYSTEM=1
mkdir -p "$HOME"
export GIT_AUTHOR_NAME=tester GIT_AUTHOR_EMAIL=tester@example.org
export GIT_COMMITTER_NAME=tester GIT_COMMITTER_EMAIL=tester@example.org
export GIT_AUTHOR_DATE='2021-01-01T00:00:00Z' GIT_COMMITTER_DATE='2021-01-01T00:00:00Z'

# The reference: the same work in a plain directory.
mkdir -p "$work/plain" "$work/out/plain"
cp -a "$fixture" "$work/plain/seed"
exercise "$work/plain" "$work/out/plain"
snapshot "$work/plain" "$work/plain.snap"
grep -q '^refused$' "$work/out/plain/sqlite-lock.txt" || fail "plain: a second sqlite writer got in"
(cd "$fixture" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/fixture.sums"

# The image backend shows every directory with the write bits for all
# (0222 added) and gives a node the current time on every attribute change,
# so the times cp -a and tar x set before their chmod do not stay. These
# turn the reference into what it shows.
add_dir_write_bits() { # awk: octal permission text with 0222 added
  awk -v field="$1" -v kind="$2" '
    function w(d) { return d - d % 4 + 2 + d % 2 }
    $1 == kind {
      m = $field; n = length(m)
      $field = substr(m, 1, n - 3) w(substr(m, n - 2, 1)) w(substr(m, n - 1, 1)) w(substr(m, n, 1))
    }
    { print }'
}
image_reference() {
  local ref=$work/out/plain-image
  mkdir -p "$ref"
  cp "$work/out/plain"/* "$ref"
  awk '/^d/ { $1 = substr($1, 1, 2) "w" substr($1, 4, 2) "w" substr($1, 7, 2) "w" substr($1, 10) }
    { if (NF > 5) $6 = "-"; print }' "$work/out/plain/ls.txt" >"$ref/ls.txt"
  awk '{ $1 = "-"; print }' "$work/out/plain/stat.txt" >"$ref/stat.txt"
  add_dir_write_bits 2 d <"$work/plain.snap" | awk '$1 != "t" || $3 == "touched" || $3 == "links/rel"' >"$work/plain-image.snap"
}
# The same cut applied to what the image backend showed.
image_cut() {
  local out=$1
  awk '{ if (NF > 5) $6 = "-"; print }' "$out/ls.txt" >"$out/ls.tmp" && mv "$out/ls.tmp" "$out/ls.txt"
  awk '{ $1 = "-"; print }' "$out/stat.txt" >"$out/stat.tmp" && mv "$out/stat.tmp" "$out/stat.txt"
}

# A writable share makes no set-user-id file on the host: what the work copied
# or extracted there lost the bit, while the seed the host made keeps it.
share_reference() {
  local ref=$work/out/plain-share
  mkdir -p "$ref"
  cp "$work/out/plain"/* "$ref"
  sed 's/^-rws/-rwx/' "$work/out/plain/ls.txt" >"$ref/ls.txt"
  awk '$2 == 4755 { $2 = 755 } { print }' "$work/out/plain/stat.txt" >"$ref/stat.txt"
  # The listing part again in the order snapshot sorts it.
  awk '$1 == "f" && $2 == 4755 && $5 !~ /^\.\/seed\// { $2 = 755 } { print }' "$work/plain.snap" >"$work/share.tmp"
  { grep -E '^[a-z] [0-7]+ ' "$work/share.tmp" | sort; grep -vE '^[a-z] [0-7]+ ' "$work/share.tmp"; } >"$work/plain-share.snap"
}

# run_case NAME DIR [image|share]: the work in DIR, compared with the
# reference, or with its image view or its share's.
run_case() {
  local name=$1 d=$2 view=${3:-} f ref=$work/out/plain snap=$work/plain.snap
  mkdir -p "$work/out/$name"
  local rc=0
  set +e
  exercise "$d" "$work/out/$name" 2>"$work/out/$name.err"
  rc=$?
  set -e
  if [ "$rc" -ne 0 ]; then
    fail "$name: a tool failed"
    cat "$work/out/$name.err"
    return
  fi
  if [ "$view" = image ]; then
    ref=$work/out/plain-image
    snap=$work/plain-image.snap
    image_cut "$work/out/$name"
  elif [ "$view" = share ]; then
    ref=$work/out/plain-share
    snap=$work/plain-share.snap
  fi
  for f in "$ref"/*; do
    check "$name: $(basename "$f")" "$f" "$work/out/$name/$(basename "$f")"
  done
  snapshot "$d" "$work/$name.snap"
  if [ "$view" = image ]; then
    awk '$1 != "t" || $3 == "touched" || $3 == "links/rel"' "$work/$name.snap" >"$work/$name.cut"
    mv "$work/$name.cut" "$work/$name.snap"
  fi
  check "$name: tree" "$snap" "$work/$name.snap"
}

image_reference
share_reference

# Passthrough: the work lands in the host folder itself.
for variant in default writeback; do
  host=$work/pt-$variant
  mnt=$work/mnt-pt-$variant
  mkdir -p "$host"
  cp -a "$fixture" "$host/seed"
  args=(--passthrough "$host")
  if [ "$variant" = writeback ]; then args+=(--writeback --cache aggressive); fi
  start "$mnt" "${args[@]}" || continue
  pid=$server_pid
  df "$mnt" >/dev/null || fail "passthrough $variant: statfs"
  run_case "passthrough-$variant" "$mnt" share
  stop "$mnt" "$pid"
  snapshot "$host" "$work/pt-$variant-host.snap"
  check "passthrough $variant: host folder" "$work/plain-share.snap" "$work/pt-$variant-host.snap"
done

# Image: the changes stay in memory; the host folder is left as it was.
host=$work/img-host
mnt=$work/mnt-img
mkdir -p "$host"
cp -a "$fixture" "$host/seed"
(cd "$host/seed" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/img-before.sums"
if start "$mnt" --image "$host" --cache strict; then
  pid=$server_pid
  run_case image "$mnt" image
  stop "$mnt" "$pid"
  (cd "$host/seed" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/img-after.sums"
  check "image: host folder unchanged" "$work/img-before.sums" "$work/img-after.sums"
  [ "$(ls "$host")" = seed ] || fail "image: host folder gained entries: $(ls "$host")"
fi

# Namespace: work in the root backend and in a writable share; a read-only
# share refuses every change with EROFS.
root=$work/ns-root
share=$work/ns-share
ro=$work/ns-ro
mnt=$work/mnt-ns
mkdir -p "$root/rootwork" "$share" "$ro"
cp -a "$fixture" "$root/rootwork/seed"
cp -a "$fixture" "$share/seed"
cp -a "$fixture" "$ro/seed"
if start "$mnt" --namespace "$root" --share "/w=$share" --share "/mnt/ro=$ro:ro"; then
  pid=$server_pid
  run_case namespace-root "$mnt/rootwork" image
  run_case namespace-share "$mnt/w" share
  (cd "$mnt/mnt/ro/seed" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/ns-ro.sums"
  check "namespace: read-only share reads" "$work/fixture.sums" "$work/ns-ro.sums"
  for change in "touch $mnt/mnt/ro/new" "mkdir $mnt/mnt/ro/dir" "rm $mnt/mnt/ro/seed/file" \
    "rm -r $mnt/mnt/ro/seed/sub" "mv $mnt/mnt/ro/seed/file $mnt/mnt/ro/seed/moved" \
    "ln -s x $mnt/mnt/ro/sym" "chmod 0600 $mnt/mnt/ro/seed/file" "truncate -s 0 $mnt/mnt/ro/seed/file" \
    "tee -a $mnt/mnt/ro/seed/file"; do
    if msg=$($change </dev/null 2>&1 >/dev/null); then
      fail "namespace: '$change' succeeded on a read-only share"
    elif [[ "$msg" != *"Read-only file system"* ]]; then
      fail "namespace: '$change' failed without EROFS: $msg"
    else
      echo "ok: namespace: '${change%% *}' refused on a read-only share"
    fi
  done
  stop "$mnt" "$pid"
  snapshot "$share" "$work/ns-share-host.snap"
  check "namespace: share's host folder" "$work/plain-share.snap" "$work/ns-share-host.snap"
  (cd "$ro/seed" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/ns-ro-after.sums"
  check "namespace: read-only share's host folder" "$work/fixture.sums" "$work/ns-ro-after.sums"
fi

# Images made by the real producers.
img_src=$work/img-src
cp -a "$fixture" "$img_src"
mksquashfs "$img_src" "$work/tree.sqfs" -noappend -quiet -no-progress >/dev/null
siftool new "$work/tree.sif"
siftool add "$work/tree.sif" "$work/tree.sqfs" --datatype 4 --parttype 2 --partfs 1 --partarch 2 >/dev/null

# unsquashfs's listing in the form our mount is printed in below, without
# directory sizes, which differ by design. The image backend adds the write
# bits to directories, and an image's directories keep only their 0777 bits
# (no set-group-id, no sticky).
unsquashfs -lln "$work/tree.sqfs" | awk '
  function x(c) { return c == "s" || c == "t" ? "x" : c == "S" || c == "T" ? "-" : c }
  $6 != "squashfs-root" {
    $1 = $1
    if ($1 ~ /^d/) {
      $3 = "-"
      m = $1
      $1 = "drw" x(substr(m, 4, 1)) substr(m, 5, 1) "w" x(substr(m, 7, 1)) substr(m, 8, 1) "w" x(substr(m, 10, 1))
    }
    print
  }' | sort -k6 >"$work/unsquashfs.txt"
(cd "$img_src" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/img-src.sums"
(cd "$img_src" && find . -printf '%T@ %p\n' | awk '{ printf "%d %s\n", $1, $2 }' | sort -k2) >"$work/img-src.times"

for kind in squashfs sif; do
  mnt=$work/mnt-$kind
  file=$work/tree.sqfs
  [ "$kind" = sif ] && file=$work/tree.sif
  start "$mnt" "--$kind" "$file" || continue
  pid=$server_pid
  (cd "$mnt" && find . -mindepth 1 \
    \( -type l -printf '%M %U/%G %s %TY-%Tm-%Td %TH:%TM squashfs-root/%P -> %l\n' \) -o \
    -printf '%M %U/%G %s %TY-%Tm-%Td %TH:%TM squashfs-root/%P\n') |
    awk '{ $1 = $1; if ($1 ~ /^d/) $3 = "-"; print }' | sort -k6 >"$work/$kind.txt"
  check "$kind: listing against unsquashfs" "$work/unsquashfs.txt" "$work/$kind.txt"
  (cd "$mnt" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/$kind.sums"
  check "$kind: contents" "$work/img-src.sums" "$work/$kind.sums"
  (cd "$mnt" && find . -printf '%T@ %p\n' | awk '{ printf "%d %s\n", $1, $2 }' | sort -k2) >"$work/$kind.times"
  check "$kind: times" "$work/img-src.times" "$work/$kind.times"
  # The SIF server is stopped by a signal instead of an unmount.
  if [ "$kind" = sif ]; then stop "$mnt" "$pid" TERM; else stop "$mnt" "$pid"; fi
done

# The command line is checked before anything is mounted.
for bad in "" "--mount $work/m" "--passthrough $work" "--mount $work/m --passthrough $work --image $work" \
  "--mount $work/m --passthrough $work --cache sometimes" "--mount $work/m --image $work --share /a=$work"; do
  rc=0
  # shellcheck disable=SC2086
  "$serve" $bad >/dev/null 2>&1 || rc=$?
  if [ "$rc" -eq 2 ]; then
    echo "ok: fuse-serve '$bad' refused"
  else
    fail "fuse-serve '$bad' exited $rc, want 2"
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "FAILED"
  exit 1
fi
echo "PASS"
