#!/usr/bin/env bash
# A cold pull of an image of several layers and >= 200 MiB uncompressed
# (directories of this machine's /usr) from the loopback registry of
# tests/registry: skopeo copy to an OCI layout followed by umoci unpack,
# against our pull and index (tests/oci/oci-pull) into an empty store, same
# run, same registry; and zcat of the same layer blobs one after another into
# files, the limit of a pull that fetches and applies its layers in order.
# Prints each time, ours divided by theirs (goal: below 1) and ours divided
# by zcat's (goal: within 1.1).
#
#   bench/oci/pull_bench.sh BUILD_DIR WORK_DIR
# BUILD_DIR is an optimised build (for tests/oci/oci-pull); WORK_DIR keeps
# the built image between runs. Needs root (umoci unpack keeps owners).
set -euo pipefail

build=${1:?usage: pull_bench.sh BUILD_DIR WORK_DIR}
work=${2:?usage: pull_bench.sh BUILD_DIR WORK_DIR}
repo=$(cd "$(dirname "$0")/../.." && pwd)
pull=$build/tests/oci/oci-pull
mkdir -p "$work"
work=$(cd "$work" && pwd)
layout=$work/layout
python=/usr/bin/python3
[ -x "$python" ] || python=python3

now() { date +%s.%N; }
calc() { "$python" -c "print('%.3f' % ($1))"; }

# The image is built once: each directory is one umoci layer, added until
# the total passes 256 MiB; a file of real binaries makes one large layer.
if [ ! -f "$layout/complete" ]; then
  rm -rf "$layout" "$work/big"
  umoci init --layout "$layout"
  umoci new --image "$layout:bench"
  mkdir -p "$work/big"
  # head closes the pipe early, which pipefail would count as a failure.
  (set +o pipefail; find /usr/lib /usr/bin -type f -size +1M -print0 2>/dev/null | sort -z |
    xargs -0 cat 2>/dev/null | head -c $((64 << 20)) > "$work/big/binaries")
  umoci insert --image "$layout:bench" "$work/big" /opt/big
  total=$((64 << 20))
  for d in /usr/lib/python3.11 /usr/libexec /usr/share/man /usr/include /usr/share/locale /usr/share/doc /usr/sbin; do
    [ -d "$d" ] || continue
    umoci insert --image "$layout:bench" "$d" "$d"
    total=$((total + $(du -sb "$d" | cut -f1)))
    [ "$total" -ge $((256 << 20)) ] && break
  done
  rm -rf "$work/big"
  if [ "$total" -lt $((200 << 20)) ]; then
    echo "only $((total >> 20)) MiB of directories found for the image" >&2
    exit 1
  fi
  echo "$total" > "$layout/complete"
fi
total=$(cat "$layout/complete")

# The registry, its blobs served by itself (no redirect), stopped when its
# standard input closes.
coproc FX { exec "$python" "$repo/tests/registry/fixture.py" --no-images --direct-blobs; }
fx_pid=$FX_PID
fx_in=${FX[1]}
stop() { exec {fx_in}>&- 2>/dev/null || true; wait "$fx_pid" 2>/dev/null || true; }
trap stop EXIT
read -r info <&"${FX[0]}"
field() { "$python" -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$info" "$1"; }
skip=$(field skip)
if [ -n "$skip" ]; then
  echo "registry fixture cannot run: $skip" >&2
  exit 1
fi
registry=$(field registry)
ca=$(field ca_bundle)
certs=$(field cert_dir)
storage=$(field dir)/storage
ref=$registry/bench/usr:v1

skopeo --insecure-policy copy --quiet --dest-cert-dir "$certs" "oci:$layout:bench" "docker://$ref"
# Both sides start from a warm page cache of the registry's storage.
find "$storage" -type f -exec cat {} + >/dev/null
layers=$(find "$storage/docker/registry/v2/repositories/bench/usr/_layers" -name link | wc -l)

rm -rf "$work/theirs"
mkdir -p "$work/theirs"
t0=$(now)
skopeo --insecure-policy copy --quiet --src-cert-dir "$certs" "docker://$ref" "oci:$work/theirs/layout:v1"
t1=$(now)
umoci unpack --image "$work/theirs/layout:v1" "$work/theirs/bundle" >/dev/null
t2=$(now)
rm -rf "$work/theirs"

printf 'image: %s, %d blobs (layers and config), %d MiB uncompressed\n' "$ref" "$layers" $((total >> 20))
printf '%-28s %9.3fs\n' "skopeo copy" "$(calc "$t1 - $t0")"
printf '%-28s %9.3fs\n' "umoci unpack" "$(calc "$t2 - $t1")"
printf '%-28s %9.3fs\n' "skopeo + umoci" "$(calc "$t2 - $t0")"

# The layer blobs of the image, in the manifest's order.
blobs=$("$python" - "$layout" <<'PY'
import json, os, sys
layout = sys.argv[1]
def blob(d):
    return os.path.join(layout, "blobs", *d.split(":", 1))
index = json.load(open(os.path.join(layout, "index.json")))
m = json.load(open(blob(index["manifests"][0]["digest"])))
print("\n".join(blob(l["digest"]) for l in m["layers"]))
PY
)
mkdir -p "$work/zcat"
t5=$(now)
i=0
for b in $blobs; do
  zcat "$b" > "$work/zcat/$i.tar"
  i=$((i + 1))
done
t6=$(now)
rm -rf "$work/zcat"
printf '%-28s %9.3fs\n' "zcat of the layers in order" "$(calc "$t6 - $t5")"

if [ ! -x "$pull" ]; then
  echo "ours: $pull is not built; no comparison"
  exit 0
fi
rm -rf "$work/ours"
mkdir -p "$work/ours/images"
t3=$(now)
# A shared cache of its own, so every run pulls cold and leaves nothing in
# the user's cache.
VELK_OCI_SHARED_CACHE_DIR="$work/ours/shared" \
  "$pull" --root "$work/ours/images" --ca "$ca" "$ref" bench >/dev/null
t4=$(now)
rm -rf "$work/ours"
printf '%-28s %9.3fs\n' "ours (pull and index)" "$(calc "$t4 - $t3")"
printf '%-28s %9.2f\n' "ratio ours / theirs" "$(calc "($t4 - $t3) / ($t2 - $t0)")"
printf '%-28s %9.2f\n' "ratio ours / zcat" "$(calc "($t4 - $t3) / ($t6 - $t5)")"
