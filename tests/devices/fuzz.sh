#!/usr/bin/env bash
# Builds the guest-facing devices' libFuzzer targets into DIR and runs each
# for a fixed budget: the virtio-mmio transport with the split rings of the
# three devices, the socket device's packets, and the FUSE server over its
# three backends. Seeds are guest sessions written by seeds.py. Exits non-zero
# on a crash, a leak, a timeout, an out-of-memory input or a broken
# invariant; the input is left in DIR/artifacts/TARGET.
#   tests/devices/fuzz.sh DIR [SECONDS]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../fuzzing/lib.sh"
fuzz_start 10 "$@"

sources=(
  internal/base/{error,errno_text_linux,format,utf8,text,base64,json_write,json_read,boost_impl,path,random_linux,context,free_memory}.cc
  internal/hostfile/{hostfile,hostfile_linux}.cc
  internal/hostfs/{hostfs,hostfs_linux}.cc
  internal/settings/{settings,userdirs_linux}.cc
  internal/fsmeta/{fsmeta,metadata_json}.cc
  internal/imagefs/{imagefs,host_tree}.cc
  internal/virtio/{fs,file_blocks,fs_backend,fuse_server,fuse_wire,image_fs,mmio,mounted_fs,passthrough,rng,virtqueue,vsock,vsock_backend,vsock_host}.cc
)
fuzz_objects "${sources[@]}"
fuzz_link mmio_fuzz tests/devices/mmio_fuzz.cc "${sources[@]}" -lpthread
fuzz_link vsock_fuzz tests/devices/vsock_fuzz.cc "${sources[@]}" -lpthread
fuzz_link fuse_fuzz tests/devices/fuse_fuzz.cc "${sources[@]}" -lpthread

seeds="$fuzz_out/seeds"
rm -rf "$seeds"
python3 "$fuzz_root/tests/devices/seeds.py" "$seeds"

fuzz_run mmio_fuzz "$seconds" "$seeds/mmio" -max_len=4096
fuzz_run vsock_fuzz "$seconds" "$seeds/vsock" -max_len=4096
# The passthrough backend writes host files.
fuzz_confined=1 fuzz_run fuse_fuzz "$seconds" "$seeds/fuse" -max_len=16384
