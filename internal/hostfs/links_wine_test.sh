#!/usr/bin/env bash
# Runs the link cases of the Windows host-file test under wine, over a share
# whose links (Unix links, which wine shows as reparse points) point outside it.
# Usage: links_wine_test.sh HOSTFS_TEST_EXE
set -euo pipefail
tmp=$(mktemp -d /tmp/hostfs-links-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/share/dir" "$tmp/outside/inner"
printf hello >"$tmp/share/file"
printf a >"$tmp/share/dir/a"
printf secret >"$tmp/outside/secret"
ln -s ../outside "$tmp/share/linkdir"
ln -s /etc "$tmp/share/abs"
ln -s ../../outside "$tmp/share/dir/up"
QZVM_HOSTFS_LINKS=$(winepath -w "$tmp/share") wine "$1" --gtest_filter='WineLinks*'
# Nothing outside the share was changed through a link.
[ "$(cat "$tmp/outside/secret")" = secret ]
[ "$(ls "$tmp/outside")" = "$(printf 'inner\nsecret')" ]
[ -L "$tmp/share/dir/up" ] && [ -L "$tmp/share/linkdir" ]
