# Shared by the scripts that run tools on fuse-serve mounts: the skip checks,
# the scratch folder and the clean-up of every mount and server they start.
#
#   . mounts.sh NAME TOOL...   (NAME names the scratch folder; each TOOL must
#                               be installed, else the script skips)

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root to mount FUSE file systems"
  exit 77
fi
if [ ! -c /dev/fuse ]; then
  echo "SKIP: /dev/fuse is absent"
  exit 77
fi
for tool in "${@:2}"; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

work=$(mktemp -d "/tmp/fuse-$1.XXXXXX")
mounts=()
pids=()
failed=0

cleanup() {
  local m p
  for m in "${mounts[@]}"; do
    umount -l "$m" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
