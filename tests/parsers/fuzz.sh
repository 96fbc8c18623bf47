#!/usr/bin/env bash
# Builds the parsers' libFuzzer targets into DIR and runs each for a fixed
# budget: the JSON reader with the API records, the image store's registry
# documents and files, the kernel package index, and the CVMFS manifest,
# catalogs and data objects. Seeds come from their producers: Python's json
# module, umoci, tar and gzip, and the CVMFS fixture repository (sqlite3 and
# zlib). Exits non-zero on a crash, a leak, a timeout, an out-of-memory input
# or a broken invariant; the input is left in DIR/artifacts/TARGET.
#   tests/parsers/fuzz.sh DIR [SECONDS]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../fuzzing/lib.sh"
fuzz_start 10 "$@"

sources=(
  internal/base/{error,errno_text_linux,format,utf8,text,base64,json_write,json_read,boost_impl,path,random_linux,sha256_linux,context,process_linux}.cc
  client/source.cc
  internal/settings/{settings,userdirs_linux}.cc
  internal/hostfile/{hostfile,hostfile_linux}.cc
  internal/httpclient/{httpclient,httpclient_linux}.cc
  internal/archive/{reader,file_reader,inflate,gzip_inflate_linux,tar,name}.cc
  internal/fsmeta/{fsmeta,metadata_json}.cc
  internal/imagefs/{imagefs,host_tree,map_tree}.cc internal/hostfs/{hostfs,hostfs_linux}.cc
  internal/sqlite/{database,btree,record}.cc
  internal/simg/{sif,squashfs,tree,imagefile,block_cache,inflate_block_linux}.cc
  internal/cvmfs/{target,cache,trace,store,catalog,repository,objects,client,memory_linux,inflate_linux}.cc
  $(ls internal/oci/*.cc | grep -v -e _test -e _windows)
  internal/kernel/alpine/{index,text}.cc
)
fuzz_objects "${sources[@]}"
libs=(-lz -ldeflate -lisal -lcurl -lssl -lcrypto -lpthread)
fuzz_link records_fuzz tests/parsers/records_fuzz.cc internal/base/{error,errno_text_linux,format,utf8,text,base64,json_write,json_read,boost_impl}.cc client/source.cc
fuzz_link oci_fuzz tests/parsers/oci_fuzz.cc "${sources[@]}" "${libs[@]}"
fuzz_link kernel_index_fuzz tests/parsers/kernel_index_fuzz.cc \
  internal/base/{error,errno_text_linux,format,utf8,text,path}.cc internal/archive/{reader,file_reader,inflate,gzip_inflate_linux,tar,name}.cc \
  internal/hostfile/{hostfile,hostfile_linux}.cc internal/fsmeta/fsmeta.cc internal/kernel/alpine/{index,text}.cc \
  internal/base/random_linux.cc -lz -lisal
fuzz_link cvmfs_manifest_fuzz tests/parsers/cvmfs_manifest_fuzz.cc "${sources[@]}" "${libs[@]}"
fuzz_link cvmfs_catalog_fuzz tests/parsers/cvmfs_catalog_fuzz.cc "${sources[@]}" "${libs[@]}"
fuzz_link cvmfs_object_fuzz tests/parsers/cvmfs_object_fuzz.cc "${sources[@]}" "${libs[@]}"

seeds="$fuzz_out/seeds"
rm -rf "$seeds" "$fuzz_out/work"/*
mkdir -p "$seeds"/{records,oci,kernel,manifest,catalog,object} "$fuzz_out/work"
work="$fuzz_out/work"

# Request and reply bodies as a client library writes them, each behind the
# byte that picks its record (the order of records_fuzz.cc).
python3 - "$seeds/records" <<'PY'
import json, sys
bodies = {
    1: {"source": "docker.io/library/alpine:3.19", "prefetch": True, "prefetch_workers": 4},
    1 + 29: {"source_ref": {"type": "cvmfs", "repo": "sft.cern.ch", "path": "/lcg"}},
    10: {"id": "a", "image": "alpine", "command": ["/bin/sh", "-c", "echo hi"], "env": ["A=b"],
         "stdin": "aGVsbG8=", "timeout_seconds": 1.5, "memory_mb": 256,
         "shares": [{"source": "/tmp", "mount": "/mnt", "writable": True}]},
    8: {"id": "x", "image": "alpine", "cpus": 1, "network": {"enabled": True},
        "port_forwards": [{"host_port": 8080, "guest_port": 80}]},
    23: {"kind": "progress", "bytes": 10, "total": 100, "progress": 0.1, "eta_seconds": 1e-7},
    26: {"id": "1", "command": None, "tty": True, "cols": 80, "rows": 24},
    27: {"kind": "stdin", "data": "AAEC/w=="},
    4: {"repo": "sft.cern.ch", "path": "/a\u2028b\u00e9", "offset": 5, "length": 0},
}
for i, (k, b) in enumerate(bodies.items()):
    with open(f"{sys.argv[1]}/{i}", "wb") as f:
        f.write(bytes([k]) + json.dumps(b).encode())
PY

# An OCI layout made by umoci: its index, manifest and config, and the
# documents a registry adds around them.
umoci init --layout "$work/layout" >/dev/null
umoci new --image "$work/layout:t" >/dev/null
umoci config --image "$work/layout:t" --config.env A=b --config.entrypoint /bin/sh \
  --config.cmd -c --config.workingdir /w --config.user 1:2 --config.label k=v >/dev/null
python3 - "$work/layout" "$seeds/oci" <<'PY'
import json, os, sys
layout, out = sys.argv[1:]
def blob(d):
    return open(os.path.join(layout, "blobs", *d.split(":")), "rb").read()
index = open(os.path.join(layout, "index.json"), "rb").read()
m = json.loads(index)["manifests"][0]
man = blob(m["digest"])
cfg = blob(json.loads(man)["config"]["digest"])
docs = [
    (0, man), (1, index), (2, cfg),
    (3, json.dumps({"name": "a", "source": "oci://alpine", "source_kind": "oci", "rootfs_dir": "/r",
                    "env": ["A=b"], "labels": [{"key": "k", "value": "v"}]}).encode()),
    (4, b'Bearer realm="https://auth.example/token",service="registry",scope="repository:a/b:pull"'),
    (5, b"127.0.0.1:5000/test/oci@sha256:" + b"a" * 64),
    (6, b"simg:///tmp/x.sif"),
    (7, json.dumps([{"path": "/", "kind": "dir", "mode": 16877},
                    {"path": "/f", "kind": "file", "mode": 33188, "size": 3, "tar_path": "layers/a.tar",
                     "tar_offset": 512}], indent=2).encode()),
]
for i, (k, d) in enumerate(docs):
    open(f"{out}/{i}", "wb").write(bytes([k]) + d)
PY

# The package index as text and as the mirror's archive.
printf 'C:Q1abc=\nP:linux-virt\nV:6.1.194-r0\nA:x86_64\nS:123\n\nP:other\nV:1.0+x-r1\nA:x86_64\n' >"$work/APKINDEX"
{ printf '\0'; cat "$work/APKINDEX"; } >"$seeds/kernel/text"
tar --format=ustar -C "$work" -cf - APKINDEX | gzip -9 >"$work/APKINDEX.tar.gz"
{ printf '\1'; cat "$work/APKINDEX.tar.gz"; } >"$seeds/kernel/archive"
printf '\2CONFIG_VIRTIO=y\nCONFIG_FUSE_FS=m\n# CONFIG_X is not set\n' >"$seeds/kernel/config"
printf '\3kernel/fs/fuse/virtiofs.ko.gz: kernel/fs/fuse/fuse.ko.gz\nkernel/fs/fuse/fuse.ko.gz:\n' >"$seeds/kernel/deps"

# The fixture repository: its manifest, its catalogs inflated to SQLite
# files, and its data objects behind an entry head.
python3 "$fuzz_root/tests/cvmfs/make_repo.py" "$work/repo" --small-files 5 --big-mib 0 --only-fixture >/dev/null
python3 - "$work/repo/cvmfs/fixture.test" "$seeds" <<'PY'
import glob, os, struct, sys, zlib
repo, out = sys.argv[1:]
open(f"{out}/manifest/0", "wb").write(open(f"{repo}/.cvmfspublished", "rb").read())
for i, p in enumerate(sorted(glob.glob(f"{repo}/data/*/*C"))):
    open(f"{out}/catalog/{i}", "wb").write(zlib.decompress(open(p, "rb").read()))
objs = sorted(p for p in glob.glob(f"{repo}/data/*/*") if p[-1] not in "CP")[:4]
for i, p in enumerate(objs):
    data = open(p, "rb").read()
    size = len(zlib.decompress(data))
    head = struct.pack("<B", 0) + size.to_bytes(3, "little") + struct.pack("<HHHHHH", 0, 0, 0, 0, 1, max(size - 1, 0))
    open(f"{out}/object/{i}", "wb").write(head + data)
a, b = zlib.compress(b"chunk one "), zlib.compress(b"and two")
head = struct.pack("<B", 1) + (17).to_bytes(3, "little") + struct.pack("<HHHHHH", 10, 10, 7, len(a), 3, 9)
open(f"{out}/object/chunked", "wb").write(head + a + b)
PY

fuzz_run records_fuzz "$seconds" "$seeds/records" -max_len=4096
fuzz_run oci_fuzz "$seconds" "$seeds/oci" -max_len=8192
fuzz_run kernel_index_fuzz "$seconds" "$seeds/kernel" -max_len=8192
fuzz_run cvmfs_manifest_fuzz "$seconds" "$seeds/manifest" -max_len=1024
fuzz_run cvmfs_catalog_fuzz "$seconds" "$seeds/catalog" -max_len=65536
fuzz_run cvmfs_object_fuzz "$seconds" "$seeds/object" -max_len=16384
