#!/usr/bin/env bash
# Runs one command inside a QEMU software-emulated VM that offers /dev/kvm, for
# the tests of the KVM platform on machines without KVM of their own.
#
#   tests/nested/run-in-vm.sh [-t SECONDS] [-C DIR] [-m SIZE] [-w SECONDS] -- COMMAND [ARG...]
#
# The VM boots Debian's generic kernel with a small busybox initramfs, sees the
# host's / read-only over 9p, has no network, loads the kvm and kvm-amd
# modules, and runs COMMAND chrooted into the host tree (in DIR, default the
# current directory) with fresh /dev, /proc, /sys and /run, and the host's /tmp
# under an in-memory overlay that takes the writes. SIZE is the VM's memory in
# QEMU's notation (default 2G); the overlay's writes count against it. The command's
# output is printed here and its exit status is this script's; a VM that fails
# to report one (boot failure, time-out) exits 125 after printing its console.
#
# The emulator now and then wedges: its processor spins without running the VM,
# so nothing inside it moves again. The VM's init writes a heartbeat every 60 s
# (each one takes the VM's one processor from its guests for a moment);
# when none has come for -w SECONDS (default 300) the processor's state is
# printed from QEMU's monitor, the VM is killed and the script exits 124, so a
# caller can tell this from a command that failed or hung.
#
# The kernel package is fetched with apt-get download into the test cache
# ($XDG_CACHE_HOME or ~/.cache, under qzvm-test/nested-kernel) and unpacked
# there; the host's /boot and /lib/modules are never read or changed.
#
# Needs the Debian packages qemu-system-x86, busybox-static and kmod.
set -euo pipefail

timeout_s=240
workdir=$PWD
memory=2G
wedge_s=300
usage="usage: $0 [-t SECONDS] [-C DIR] [-m SIZE] [-w SECONDS] -- COMMAND [ARG...]"
while getopts "t:C:m:w:" opt; do
  case $opt in
    t) timeout_s=$OPTARG ;;
    C) workdir=$OPTARG ;;
    m) memory=$OPTARG ;;
    w) wedge_s=$OPTARG ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ "${1:-}" = "--" ] && shift
[ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }

die() { echo "run-in-vm: $*" >&2; exit 125; }

qemu=$(command -v qemu-system-x86_64) || die "qemu-system-x86_64 not found (package qemu-system-x86)"
busybox=$(command -v busybox) || die "busybox not found (package busybox-static)"
if ldd "$busybox" >/dev/null 2>&1; then die "$busybox is not static (package busybox-static)"; fi

# Debian's generic kernel, unpacked once into the cache and reused.
cache=${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/qzvm-test/nested-kernel
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*-amd64\)$/\1/p' | head -n 1)
[ -n "$pkg" ] || die "cannot resolve linux-image-amd64 with apt-cache"
kroot=$cache/$pkg
if [ ! -f "$kroot/.unpacked" ]; then
  rm -rf "$kroot" "$cache/deb"
  mkdir -p "$cache/deb"
  (cd "$cache/deb" && apt-get download -q "$pkg" >/dev/null) || die "apt-get download $pkg failed"
  dpkg-deb -x "$cache"/deb/"$pkg"_*.deb "$kroot" || die "dpkg-deb -x failed"
  rm -rf "$cache/deb"
  touch "$kroot/.unpacked"
fi
kver=$(ls -1 "$kroot/lib/modules" 2>/dev/null | head -n 1)
[ -n "$kver" ] && [ -e "$kroot/boot/vmlinuz-$kver" ] || die "$pkg holds no kernel and modules"
# The package's own module index, written into the unpacked copy only.
[ -f "$kroot/lib/modules/$kver/modules.dep" ] || depmod -b "$kroot" "$kver" || die "depmod failed"
flock -u 9

work=$(mktemp -d /tmp/qzvm-nested.XXXXXX)
trap 'rm -rf "$work"' EXIT
results=$work/results
root=$work/initramfs
mkdir -p "$results" "$root"/{bin,dev,proc,sys,host,results,modules}

cp "$busybox" "$root/bin/busybox"
for applet in sh mount umount insmod chroot mkdir cat echo poweroff sync sleep date kill; do
  ln -s busybox "$root/bin/$applet"
done

# In load order: the 9p client for the host tree, then KVM.
modules=(virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
         netfs fscache 9pnet 9pnet_virtio 9p overlay irqbypass ccp kvm kvm-amd)
for m in "${modules[@]}"; do
  path=$(modinfo -b "$kroot" -k "$kver" -n "$m" 2>/dev/null) || die "module $m not found in $pkg"
  case $path in
    *.ko) cp "$path" "$root/modules/$m.ko" ;;
    *.ko.xz) xz -dc "$path" > "$root/modules/$m.ko" ;;
    *.ko.zst) zstd -qdc "$path" > "$root/modules/$m.ko" ;;
    *) die "module $m: unexpected file $path" ;;
  esac
done

# The command, quoted for the guest's shell.
{
  printf 'cd %q || exit 125\n' "$workdir"
  printf 'exec'
  printf ' %q' "$@"
  printf '\n'
} > "$root/command.sh"

cat > "$root/init" <<EOF
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for m in ${modules[*]}; do
  insmod /modules/\$m.ko || echo "run-in-vm: insmod \$m failed"
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro hostroot /host || echo "run-in-vm: mount host failed"
mount -t 9p -o trans=virtio,version=9p2000.L results /results || echo "run-in-vm: mount results failed"
mount -t devtmpfs devtmpfs /host/dev
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
# /tmp stays the host's (build trees often live there) with writes kept in memory.
mkdir -p /scratch && mount -t tmpfs tmpfs /scratch && mkdir -p /scratch/upper /scratch/work
mount -t overlay overlay -o lowerdir=/host/tmp,upperdir=/scratch/upper,workdir=/scratch/work /host/tmp ||
  mount -t tmpfs tmpfs /host/tmp
mount -t tmpfs tmpfs /host/run
[ -e /dev/kvm ] || echo "run-in-vm: no /dev/kvm"
echo "run-in-vm: running"
(while :; do date +%s > /results/alive; sleep 60; done) &
heartbeat=\$!
chroot /host /bin/sh -c 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp TMPDIR=/tmp; . /proc/1/root/command.sh' > /results/output 2>&1
echo \$? > /results/status
kill \$heartbeat
sync
umount /results
poweroff -f
EOF
chmod +x "$root/init"

(cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null) > "$work/initramfs.cpio"

# EPYC brings SVM, which kvm-amd needs; software emulation is the only
# accelerator here. One processor: with more, multi-threaded emulation of SVM
# now and then wedges the whole VM.
status=0
timeout --signal=KILL "$timeout_s" "$qemu" \
  -accel tcg -cpu EPYC -smp 1 -m "$memory" \
  -nodefaults -no-reboot -display none -nic none \
  -serial "file:$work/console.log" -monitor "unix:$work/monitor.sock,server=on,wait=off" \
  -kernel "$kroot/boot/vmlinuz-$kver" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 rdinit=/init quiet loglevel=4" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$results,mount_tag=results,security_model=none" \
  </dev/null >/dev/null 2>"$work/qemu.err" &
vm=$!

# HMP commands over the monitor socket, their answers on standard output.
monitor() {
  python3 - "$work/monitor.sock" "$@" <<'PY' || true
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
try:
    s.connect(sys.argv[1])
except OSError as e:
    sys.exit("run-in-vm: monitor: %s" % e)
def answer():
    out = b""
    try:
        while b"(qemu)" not in out:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except TimeoutError:
        pass
    return out.decode(errors="replace")
answer()
for command in sys.argv[2:]:
    s.sendall(command.encode() + b"\n")
    # The monitor echoes the line as it edits it; the answer follows the echo.
    print(answer().split("\r\n", 1)[-1].replace("(qemu) ", ""))
PY
}

wedged=0
while kill -0 $vm 2>/dev/null; do
  sleep 5
  [ -f "$results/alive" ] && [ ! -f "$results/status" ] || continue
  quiet=$(($(date +%s) - $(stat -c %Y "$results/alive")))
  if [ $quiet -gt "$wedge_s" ]; then
    wedged=1
    echo "run-in-vm: the VM stopped making progress (no heartbeat for ${quiet}s); its processor:" >&2
    for _ in 1 2 3; do monitor "info registers" | grep -E '^(RIP|RAX|RSI|R8|CR0|EFER)' >&2 || true; sleep 1; done
    monitor "info lapic" "info pic" >&2 || true
    pkill -KILL -P $vm 2>/dev/null || true
    kill -KILL $vm 2>/dev/null || true
    break
  fi
done
wait $vm 2>/dev/null || status=$?

[ -f "$results/output" ] && cat "$results/output"
if [ $wedged -eq 1 ]; then
  echo "run-in-vm: console:" >&2
  cat "$work/console.log" >&2 || true
  exit 124
fi
if [ ! -f "$results/status" ]; then
  [ $status -eq 137 ] && echo "run-in-vm: timed out after ${timeout_s}s" >&2
  echo "run-in-vm: the VM reported no exit status; console:" >&2
  cat "$work/console.log" "$work/qemu.err" >&2 || true
  exit 125
fi
exit "$(cat "$results/status")"
