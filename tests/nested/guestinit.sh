#!/usr/bin/env bash
# Boots Debian's cloud kernel with our static guest init program as PID 1,
# inside the nested VM (run-in-vm.sh): the initial RAM disk holds the
# program, its configuration, the virtio and vsock modules and a static
# busybox for the command; the guest connects over QEMU's vhost-vsock device
# (guest context 3) to a listener in the nested VM that runs `echo hello`.
#
#   tests/nested/guestinit.sh [BUILD_DIR]
#   tests/nested/guestinit.sh --prepare BUILD_DIR WORK   (files for --inner;
#                                                     prints CACHE_ROOT)
#   tests/nested/guestinit.sh --inner WORK CACHE_ROOT     (inside the VM)
#
# tests/nested/ci.sh runs the two halves around its one VM.
#
# If the nested VM offers no /dev/vhost-vsock the script fails and says so.
#
# The kernel package is fetched with apt-get download into the test cache
# (~/.cache/qzvm-test/kernel/deb, shared with the kernel fixture).
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" = "--inner" ]; then
  work=$2
  # Listening on vsock is for the nested VM only, never this machine.
  [ -f /proc/1/root/command.sh ] || { echo "guestinit: --inner runs inside run-in-vm.sh only" >&2; exit 2; }
  # The nested VM's own kernel modules: the host tree's, or an unpacked
  # kernel package in the test cache.
  kver=$(uname -r)
  modbase=/
  if [ ! -d "/lib/modules/$kver" ]; then
    found=$(find "$3" -maxdepth 6 -type d -path "*/lib/modules/$kver" 2>/dev/null | head -n 1)
    [ -n "$found" ] && modbase=${found%/lib/modules/$kver}
  fi
  for m in $(modprobe -d "$modbase" -S "$kver" --show-depends vhost_vsock 2>/dev/null |
             awk '$1 == "insmod" { print $2 }'); do
    insmod "$m" 2>/dev/null || true
  done
  [ -e /dev/vhost-vsock ] || { echo "guestinit: no /dev/vhost-vsock in the nested VM" >&2; exit 1; }
  accel=tcg
  [ -e /dev/kvm ] && accel=kvm
  python3 tests/nested/guestinit_host.py 120 > "$work/host.log" 2>&1 &
  host=$!
  for _ in $(seq 1 600); do grep -q listening "$work/host.log" && break; sleep 0.1; done
  qemu-system-x86_64 -accel "$accel" -cpu max -smp 1 -m 512 \
    -nodefaults -no-reboot -display none -nic none \
    -serial "file:$work/guest-console.log" \
    -kernel "$work/vmlinuz" -initrd "$work/initrd.cpio" \
    -append "console=ttyS0 panic=-1 rdinit=/init loglevel=4" \
    -device vhost-vsock-pci,guest-cid=3 </dev/null >"$work/qemu.log" 2>&1 &
  qemu=$!
  status=0
  wait "$host" || status=$?
  kill "$qemu" 2>/dev/null || true
  wait "$qemu" 2>/dev/null || true
  cat "$work/host.log"
  if [ "$status" -ne 0 ]; then
    echo "== guest console"; cat "$work/guest-console.log"; cat "$work/qemu.log"
  fi
  exit "$status"
fi

prepare_only=false
if [ "${1:-}" = "--prepare" ]; then
  prepare_only=true
  shift
fi
build=${1:-${QZVM_BUILD_DIR:-build}/asan}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZVM_SANITIZE=ON -DQZVM_WERROR=ON >/dev/null
fi
ninja -C "$build" guestinit_amd64 >&2
init=$(cd "$build" && pwd)/guestinit-amd64/init
busybox=$(command -v busybox)

cache=${XDG_CACHE_HOME:-$HOME/.cache}/qzvm-test/kernel/deb
deb=$(ls -1 "$cache"/linux-image-*-cloud-amd64_*.deb 2>/dev/null | sort | tail -n 1 || true)
if [ -z "$deb" ]; then
  mkdir -p "$cache"
  pkg=$(apt-cache depends linux-image-cloud-amd64 | sed -n 's/.*Depends: \(linux-image-.*-cloud-amd64\)$/\1/p' | head -n 1)
  (cd "$cache" && apt-get download -q "$pkg" >/dev/null)
  deb=$(ls -1 "$cache"/linux-image-*-cloud-amd64_*.deb | sort | tail -n 1)
fi

# Under /tmp, which the nested VM sees.
if $prepare_only; then
  work=$2
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/qzvm-guestinit.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
dpkg-deb -x "$deb" "$work/kernel"
kver=$(ls "$work/kernel/lib/modules")
depmod -b "$work/kernel" "$kver"
cp "$work/kernel/boot/vmlinuz-$kver" "$work/vmlinuz"

root=$work/initramfs
mkdir -p "$root"/{bin,dev,proc,sys,run,tmp,etc,velk/modules}
cp "$init" "$root/init"
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/echo"
mknod -m 600 "$root/dev/console" c 5 1
mknod -m 666 "$root/dev/null" c 1 3
mknod -m 600 "$root/dev/kmsg" c 1 11
modules=()
for m in $(modprobe -d "$work/kernel" -S "$kver" -a --show-depends virtio_pci vmw_vsock_virtio_transport |
           awk '$1 == "insmod" { print $2 }' | awk '!seen[$0]++'); do
  name=$(basename "$m")
  cp "$m" "$root/velk/modules/$name"
  modules+=("\"/velk/modules/$name\"")
done
cat > "$root/etc/velk-init.json" <<JSON
{"command":null,"env":["PATH=/bin"],"workdir":"","modules":[$(IFS=,; echo "${modules[*]}")],"vsock_port":10777,"ready_marker":"__VELK_READY__","begin_marker":"__VELK_BEGIN__:","output_marker_prefix":"__VELK_OUT__:","error_marker_prefix":"__VELK_ERR__:","exit_marker_prefix":"__VELK_EXIT__:"}
JSON
(cd "$root" && find . | cpio -o -H newc --quiet) > "$work/initrd.cpio"

# Where the nested VM's own kernel package is unpacked (run-in-vm.sh).
cache_root=$(cd "$(dirname "$cache")/.." && pwd)
$prepare_only && { echo "$cache_root"; exit 0; }
tests/nested/run-in-vm.sh -t 300 -- tests/nested/guestinit.sh --inner "$work" "$cache_root"
