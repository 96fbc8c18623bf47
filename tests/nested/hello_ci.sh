#!/usr/bin/env bash
# The newcomer's path (scripts/hello) as CI runs it on a machine without KVM:
# the image comes from the loopback registry (busybox-static pushed with umoci
# and skopeo) and the kernel from the guest fixture's test mirror, as CI has no
# network.
#
#   tests/nested/hello_ci.sh [BUILD_DIR]
#       builds, prepares, pulls here and lets scripts/hello run `echo hello`
#       in a nested VM of its own
#   tests/nested/hello_ci.sh --inner BUILD_DIR FIXTURE_DIR LAYOUT
#       inside tests/nested/ci.sh's VM, which has KVM: everything there, from
#       what ci.sh prepared (guest_fixture.sh's directory, busybox_layout.sh's)
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" = "--inner" ]; then
  build=$2 fixture=$3 layout=$4
  ip link set lo up
else
  build=${1:-${QZVM_BUILD_DIR:-build}/asan}
  ninja -C "$build" qzvm qzvm_kvmwhp prepare_guest_kernel >&2
  build=$(cd "$build" && pwd)
  fixture=$(tests/nested/guest_fixture.sh "$build")
  layout=
fi

# Debian's interpreter has the packages scripts/setup installs.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
work=$(mktemp -d /tmp/qzvm-hello-ci.XXXXXX)
coproc registry { exec "$python" tests/registry/fixture.py --no-images; }
regpid=$registry_PID
trap 'kill "$regpid" 2>/dev/null || true; wait "$regpid" 2>/dev/null || true; rm -rf "$work"' EXIT
read -r info <&"${registry[0]}"
field() { "$python" -c 'import json,sys; print(json.loads(sys.argv[1]).get(sys.argv[2], ""))' "$info" "$1"; }
skip=$(field skip)
[ -z "$skip" ] || { echo "hello_ci: no loopback registry: $skip" >&2; exit 1; }
reg=$(field registry)

if [ -z "$layout" ]; then
  layout=$work/layout
  tests/nested/busybox_layout.sh "$layout" v1
fi
skopeo --insecure-policy copy --quiet --dest-cert-dir "$(field cert_dir)" \
  "oci:$layout:v1" "docker://$reg/test/hello:v1"

# The daemon trusts the test CA through a mount namespace where it is the only one.
mkdir -p "$work/certs" "$work/hello/runtime"
cp "$(field ca_bundle)" "$work/certs/ca-certificates.crt"
openssl rehash "$work/certs"
ln -s "$fixture/kernel/cache" "$work/hello/runtime/kernel"
unshare -m sh -c 'mount --make-rprivate / && mount --bind "$0" /etc/ssl/certs && exec "$@"' "$work/certs" \
  env QZVM="$build/cmd/qzvm/qzvm" QZVM_HELLO_DIR="$work/hello" \
  VELK_RUNTIME_SHARED_CACHE_DIR="$work/hello/runtime" scripts/hello "$reg/test/hello:v1"
