#!/usr/bin/env bash
# Builds the layer application's libFuzzer target into DIR and runs it for a
# fixed budget, seeded with layers made by Python's tarfile and GNU tar (two
# layers in one input, split at "\n--\n"). Exits non-zero on a crash; the
# crashing input is left in DIR/artifacts/layer_fuzz.
#   tests/layers/fuzz.sh DIR [SECONDS]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../fuzzing/lib.sh"
fuzz_start 20 "$@"
mkdir -p "$fuzz_out/seeds" "$fuzz_out/work"
out=$fuzz_out

sources=(
  internal/oci/{index,layer}.cc
  internal/archive/{reader,file_reader,inflate,gzip_inflate_linux,tar,name}.cc
  internal/hostfile/{hostfile,hostfile_linux}.cc
  internal/fsmeta/{fsmeta,metadata_json}.cc
  internal/base/{error,errno_text_linux,format,utf8,text,base64,json_write,json_read,boost_impl,path,random_linux}.cc
)
fuzz_objects "${sources[@]}"
fuzz_link layer_fuzz tests/layers/layer_fuzz.cc "${sources[@]}" -lz -lisal

work="$out/work"
rm -rf "${work:?}"/*
mkdir -p "$work/src/etc/ssh" "$work/src/usr/bin"
echo hosts > "$work/src/etc/hosts"
echo conf > "$work/src/etc/ssh/sshd_config"
ln -s ../etc "$work/src/usr/bin/etc"
ln "$work/src/etc/hosts" "$work/src/usr/bin/hard"
tar --format=gnu -C "$work/src" -cf "$work/gnu.tar" etc usr
tar --format=posix -C "$work/src" -cf "$work/pax.tar" etc usr
python3 - "$work" <<'PY'
import io, sys, tarfile
w = sys.argv[1]
with tarfile.open(w + "/upper.tar", "w", format=tarfile.USTAR_FORMAT) as tf:
    for name in ["etc/.wh.ssh", "usr/.wh..wh..opq"]:
        tf.addfile(tarfile.TarInfo(name))
    ti = tarfile.TarInfo("usr/bin/hard2")
    ti.type = tarfile.LNKTYPE
    ti.linkname = "etc/hosts"
    tf.addfile(ti)
PY
cp "$work/gnu.tar" "$work/pax.tar" "$out/seeds/"
{ cat "$work/pax.tar"; printf '\n--\n'; cat "$work/upper.tar"; } > "$out/seeds/two-layers"

fuzz_run layer_fuzz "$seconds" "$out/seeds" -max_len=65536
