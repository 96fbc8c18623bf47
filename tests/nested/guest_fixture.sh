#!/usr/bin/env bash
# Prepares the real-guest fixture that tests/nested/guest_fixture.h loads and
# prints its directory:
#
#   dir=$(tests/nested/guest_fixture.sh [BUILD_DIR])
#
#   DIR/kernel/   vmlinuz, modules.list, modules/<name>.ko: Debian's cloud
#                 kernel as the kernel manager gets it from the test mirror
#   DIR/root.sqfs a SquashFS image (mksquashfs, gzip) of a minimal Debian
#                 tree made by debootstrap from Debian's archive
#
# DIR is $QZVM_GUEST_FIXTURE, else the test cache (~/.cache/qzvm-test/guest).
# Both parts are made once and kept; delete DIR to rebuild. Run it outside the
# nested VM (it needs the archive), then pass QZVM_GUEST_FIXTURE=DIR in.
# Needs debootstrap and squashfs-tools; QZVM_DEBIAN_MIRROR picks the mirror.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-${QZVM_BUILD_DIR:-build}/asan}
dir=${QZVM_GUEST_FIXTURE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/qzvm-test/guest}
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9

log() { echo "guest_fixture: $*" >&2; }

# A cache whose record names no checksum is of an older form, which the
# manager no longer serves: it is made again.
if [ ! -f "$dir/kernel/.done" ] || ! grep -q '"checksum"' "$dir/kernel/cache/kernel.json"; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZVM_SANITIZE=ON -DQZVM_WERROR=ON >/dev/null
  fi
  ninja -C "$build" prepare_guest_kernel >&2
  rm -rf "$dir/kernel"
  "$build/tests/nested/prepare_guest_kernel" "$dir/kernel" >&2
  touch "$dir/kernel/.done"
fi

if [ ! -f "$dir/root.sqfs" ]; then
  tree=$dir/debian-root
  if [ ! -f "$tree/.done" ]; then
    command -v debootstrap >/dev/null || { log "debootstrap not found (package debootstrap)"; exit 1; }
    rm -rf "$tree"
    log "debootstrap of a minimal Debian tree (a few minutes, once)"
    debootstrap --variant=minbase bookworm "$tree" "${QZVM_DEBIAN_MIRROR:-http://deb.debian.org/debian}" >&2 ||
      { log "debootstrap failed"; exit 1; }
    # The package caches are of no use to a guest.
    rm -rf "$tree"/var/cache/apt/archives/*.deb "$tree"/var/lib/apt/lists/*
    touch "$tree/.done"
  fi
  # Device nodes stay out: the guest mounts devtmpfs on /dev, and the image
  # tree holds no devices.
  mksquashfs "$tree" "$dir/root.sqfs.tmp" -comp gzip -noappend -quiet -no-progress -wildcards -e .done 'dev/*' >&2
  mv "$dir/root.sqfs.tmp" "$dir/root.sqfs"
fi
echo "$dir"
