#!/usr/bin/env bash
# Runs the static guest init program as PID 1 over a small busybox root, in
# fresh PID, mount, UTS, IPC and network namespaces and without the right to
# load kernel modules, in its console mode and its one-shot mode.
#
#   pid1_test.sh INIT
#
# No configuration here names a control port: the program must never open a
# socket to the machine's own vsock host.
set -euo pipefail
init=$(realpath "$1")
busybox=$(command -v busybox)
if ldd "$busybox" >/dev/null 2>&1; then echo "SKIP: $busybox is not static (package busybox-static)"; exit 0; fi

work=$(mktemp -d /tmp/qzvm-pid1.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount -R "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; for f in "$work"/*.log; do echo "== $f"; cat "$f"; done; exit 1; }

make_root() {
  local root=$1
  mkdir -p "$root"/{bin,etc,proc,sys,dev,run,tmp,velk/modules}
  cp "$busybox" "$root/bin/busybox"
  for a in sh echo cat ls sleep mount grep hostname tr; do ln -s busybox "$root/bin/$a"; done
}

root=$work/root
make_root "$root"
# As the initial RAM disk has it.
mknod -m 666 "$root/dev/null" c 1 3
make_root "$root/images/a"
cp "$init" "$root/init"

# Runs /init of the root as PID 1; the console is standard input and output.
start_init() {
  local log=$1 input=$2
  unshare --pid --fork --kill-child --mount --uts --ipc --net \
    setpriv --bounding-set -sys_module --inh-caps -sys_module \
    chroot "$root" /init <"$input" >"$log" 2>&1 &
  pids+=($!)
}

wait_for() {
  local log=$1 text=$2
  for _ in $(seq 1 600); do  # a minute: a hang detector
    grep -qF -- "$text" "$log" && return 0
    sleep 0.1
  done
  fail "no \"$text\" in $log"
}

# The standard output of one command, its chunks joined.
out_of() {
  grep "^__VELK_OUT__:$1:" "$work/console.log" | cut -d: -f3 | while read -r l; do printf '%s' "$l" | base64 -d; done
}
expect_out() {
  [ "$(out_of "$1")" = "$2" ] || fail "output of $1: \"$(out_of "$1")\", want \"$2\""
}

# --- the refusal outside PID 1 ---
if out=$("$init" 2>&1); then fail "init ran outside PID 1"; fi
[ "$out" = "velk-init: refusing to run: not PID 1" ] || fail "refusal text: $out"

# --- console mode ---
cat > "$root/etc/velk-init.json" <<'JSON'
{"command":null,"env":["PATH=/bin"],"workdir":"/tmp","ready_marker":"__VELK_READY__","begin_marker":"__VELK_BEGIN__:","output_marker_prefix":"__VELK_OUT__:","error_marker_prefix":"__VELK_ERR__:","exit_marker_prefix":"__VELK_EXIT__:"}
JSON
mkfifo "$work/console.in"
start_init "$work/console.log" "$work/console.in"
exec 3>"$work/console.in"
wait_for "$work/console.log" "__VELK_READY__"
send() { printf '%s\n' "$1" >&3; }
send '{"id":"1","command":["echo","hello"],"kind":"exec"}'
send '{"id":"1","command":null,"kind":"stdin_close"}'
wait_for "$work/console.log" "__VELK_EXIT__:1:0"
expect_out 1 hello
grep -qxF "__VELK_BEGIN__:1" "$work/console.log" || fail "begin line"

# The command sees itself in a PID namespace whose first process is init,
# and the working directory of the configuration.
send '{"id":"2","command":["sh","-c","tr \"\\0\" : </proc/1/cmdline; pwd"],"kind":"exec"}'
send '{"id":"2","command":null,"kind":"stdin_close"}'
wait_for "$work/console.log" "__VELK_EXIT__:2:0"
expect_out 2 $'/init:/tmp'

# An exec root: the kernel file systems are bound in, and undone afterwards.
send '{"id":"3","command":["/bin/sh","-c","ls /proc/1/cmdline /dev/null"],"root_dir":" /images/a ","kind":"exec"}'
send '{"id":"3","command":null,"kind":"stdin_close"}'
wait_for "$work/console.log" "__VELK_EXIT__:3:0"
expect_out 3 $'/dev/null\n/proc/1/cmdline'
send '{"id":"4","command":["sh","-c","grep -c /images/a /proc/mounts"],"kind":"exec"}'
send '{"id":"4","command":null,"kind":"stdin_close"}'
wait_for "$work/console.log" "__VELK_EXIT__:4:"
expect_out 4 0

# A missing program, and a bad line that only reaches the log.
send '{"id":"5","command":["nosuch"],"kind":"exec"}'
send 'not json'
wait_for "$work/console.log" "__VELK_EXIT__:5:126"
wait_for "$work/console.log" "velk-init: decode exec request: "
grep -qxF "__VELK_EXIT__:125" "$work/console.log" || fail "bad line exit text"

# The end of the console's input is fatal, and init then stays up.
exec 3>&-
wait_for "$work/console.log" "velk-init-fatal: read exec request: EOF"
sleep 0.3
kill -0 "${pids[0]}" 2>/dev/null || fail "init ended after its fatal report"
echo "console mode: ok"

# --- one-shot mode ---
cat > "$root/etc/velk-init.json" <<'JSON'
{"command":["sh","-c","echo one-shot; exit 7"],"env":null,"workdir":"","begin_marker":"__VELK_BEGIN__:","exit_marker_prefix":"__VELK_EXIT__:"}
JSON
: > "$work/empty"
start_init "$work/oneshot.log" "$work/empty"
oneshot=${pids[-1]}
for _ in $(seq 1 600); do kill -0 "$oneshot" 2>/dev/null || break; sleep 0.1; done  # a hang detector
kill -0 "$oneshot" 2>/dev/null && fail "one-shot mode did not power off"
for want in "__VELK_BEGIN__:" "velk-init: exec sh -c echo one-shot; exit 7" "one-shot" "__VELK_EXIT__:7"; do
  grep -qxF -- "$want" "$work/oneshot.log" || fail "one-shot line \"$want\""
done
echo "one-shot mode: ok"

# --- a module load is fatal and carries the kernel's error number ---
printf 'not a module' > "$root/velk/modules/x.ko"
cat > "$root/etc/velk-init.json" <<'JSON'
{"command":null,"env":null,"workdir":"","modules":["/velk/modules/x.ko"],"begin_marker":"","exit_marker_prefix":""}
JSON
start_init "$work/module.log" "$work/empty"
# EPERM without the right, or what this kernel answers to a foreign file.
wait_for "$work/module.log" "velk-init-fatal: load module /velk/modules/x.ko: errno="
echo "module failure: ok"
