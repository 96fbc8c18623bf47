#!/usr/bin/env bash
# The newcomer's path (scripts/hello) as CI runs it on a machine without KVM:
# the image comes from the loopback registry (busybox-static pushed with umoci
# and skopeo) and the kernel from the guest fixture's test mirror, as CI has no
# network; scripts/hello pulls here and runs `echo hello` in the nested VM.
#
#   tests/nested/hello_ci.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-${QZVM_BUILD_DIR:-build}/asan}
ninja -C "$build" qzvm qzvm_kvmwhp prepare_guest_kernel >&2
build=$(cd "$build" && pwd)
fixture=$(tests/nested/guest_fixture.sh "$build")

work=$(mktemp -d /tmp/qzvm-hello-ci.XXXXXX)
coproc registry { exec python3 tests/registry/fixture.py --no-images; }
regpid=$registry_PID
trap 'kill "$regpid" 2>/dev/null || true; wait "$regpid" 2>/dev/null || true; rm -rf "$work"' EXIT
read -r info <&"${registry[0]}"
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$info" "$1"; }
skip=$(field skip)
[ -z "$skip" ] || { echo "hello_ci: no loopback registry: $skip" >&2; exit 1; }
reg=$(field registry)

# An image holding only a static busybox and its echo and sh.
mkdir -p "$work/tree/bin"
cp "$(command -v busybox)" "$work/tree/bin/busybox"
ln -s busybox "$work/tree/bin/echo"
ln -s busybox "$work/tree/bin/sh"
umoci init --layout "$work/layout" >/dev/null
umoci new --image "$work/layout:v1" >/dev/null
umoci insert --rootless --image "$work/layout:v1" "$work/tree" / >/dev/null
skopeo --insecure-policy copy --quiet --dest-cert-dir "$(field cert_dir)" \
  "oci:$work/layout:v1" "docker://$reg/test/hello:v1"

# The daemon trusts the test CA through a mount namespace where it is the only one.
mkdir -p "$work/certs" "$work/hello/runtime"
cp "$(field ca_bundle)" "$work/certs/ca-certificates.crt"
openssl rehash "$work/certs"
ln -s "$fixture/kernel/cache" "$work/hello/runtime/kernel"
unshare -m sh -c 'mount --make-rprivate / && mount --bind "$0" /etc/ssl/certs && exec "$@"' "$work/certs" \
  env QZVM="$build/cmd/qzvm/qzvm" QZVM_HELLO_DIR="$work/hello" \
  VELK_RUNTIME_SHARED_CACHE_DIR="$work/hello/runtime" scripts/hello "$reg/test/hello:v1"
