#!/usr/bin/env bash
# Builds the layer application's libFuzzer target into DIR and runs it for a
# fixed budget, seeded with layers made by Python's tarfile and GNU tar (two
# layers in one input, split at "\n--\n"). Exits non-zero on a crash; the
# crashing input is left in DIR/artifacts.
#   tests/layers/fuzz.sh DIR [SECONDS]
set -euo pipefail

out=${1:?usage: fuzz.sh DIR [SECONDS]}
seconds=${2:-20}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
mkdir -p "$out/seeds" "$out/corpus" "$out/artifacts" "$out/work"
out=$(cd "$out" && pwd)

clang++ -std=c++20 -g -O1 -DBOOST_JSON_NO_LIB -DBOOST_ALL_NO_LIB -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" \
  "$root"/tests/layers/layer_fuzz.cc \
  "$root"/internal/oci/{index,layer}.cc \
  "$root"/internal/archive/{reader,file_reader,inflate,tar,name}.cc \
  "$root"/internal/hostfile/{hostfile,hostfile_linux}.cc \
  "$root"/internal/fsmeta/{fsmeta,metadata_json}.cc \
  "$root"/internal/base/{error,format,utf8,base64,json_write,json_read,boost_impl,path,random_linux}.cc \
  -lz -o "$out/layer_fuzz"

work="$out/work"
rm -rf "$work"/*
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

export TMPDIR="$work"
cd "$out"
./layer_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 corpus seeds
