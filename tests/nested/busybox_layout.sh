#!/usr/bin/env bash
# Packs Debian's static busybox, with a link for each of its programs in
# /bin, as an OCI image layout (umoci), ready for skopeo to push:
#
#   tests/nested/busybox_layout.sh DIR TAG     makes DIR, image DIR:TAG
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 DIR TAG" >&2; exit 2; }
dir=$1 tag=$2
busybox=$(command -v busybox)
if ldd "$busybox" >/dev/null 2>&1; then echo "$busybox is not static (package busybox-static)" >&2; exit 1; fi
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/bin" "$tree/etc"
cp "$busybox" "$tree/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$tree/bin/$applet"
done
echo "busybox image" > "$tree/etc/image-name"
rm -rf "$dir"
umoci init --layout "$dir" >/dev/null
umoci new --image "$dir:$tag" >/dev/null
# One layer a folder: inserting the tree at / would write a "./" entry, which
# the image store refuses as an archive path.
for sub in bin etc; do
  umoci insert --rootless --image "$dir:$tag" "$tree/$sub" "/$sub" >/dev/null
done
