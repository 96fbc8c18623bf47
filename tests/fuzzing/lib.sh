# Shared by the tests/*/fuzz.sh scripts: compiling libFuzzer targets with clang
# (ASan and UBSan, objects shared between a script's targets, or between all
# the scripts of a run through QZVM_FUZZ_OBJ_DIR, and cached by ccache when it
# is there) and running one target for a budget. Line tables are all the
# reports need, and cost a sixth less compile than full debug information.
#
# A script sources this file, calls fuzz_start with its default budget and
# its arguments (DIR [SECONDS]), builds with fuzz_objects and fuzz_link, and
# calls fuzz_run for each target. fuzz_run writes
# $fuzz_out/NAME.run, which runs that target for the seconds it is given and
# prints one line "fuzz NAME: execs=N cov=C crashes=K"; unless
# QZVM_FUZZ_BUILD_ONLY is set it also runs it at once, for the script's
# budget, and fails when the target found anything. The inputs that made a
# target fail are left in $fuzz_out/artifacts/NAME/.
#
# Regression inputs (tests/DIR/regressions/NAME/*) join every run's seeds.
#
# A target that changes host files runs with fuzz_confined=1 set for its
# fuzz_run: in a mount namespace of its own where everything but $fuzz_out
# and the tmpfs at /dev/shm is read-only, so that a fault cannot reach the
# machine's files.

fuzz_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fuzz_cxx=(clang++)
command -v ccache >/dev/null && fuzz_cxx=(ccache clang++)
fuzz_flags=(-std=c++20 -gline-tables-only -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
            -fno-sanitize-recover=undefined -DBOOST_JSON_NO_LIB -DBOOST_ALL_NO_LIB -I"$fuzz_root")

# fuzz_start DEFAULT_SECONDS DIR [SECONDS]: sets fuzz_out (DIR made absolute),
# fuzz_obj and seconds.
fuzz_start() {
  local default=$1
  fuzz_out=${2:?usage: fuzz.sh DIR [SECONDS]}
  seconds=${3:-$default}
  mkdir -p "$fuzz_out"
  fuzz_out=$(cd "$fuzz_out" && pwd)
  fuzz_obj=$fuzz_out/obj
  if [ -n "${QZVM_FUZZ_OBJ_DIR:-}" ]; then
    mkdir -p "$QZVM_FUZZ_OBJ_DIR"
    fuzz_obj=$(cd "$QZVM_FUZZ_OBJ_DIR" && pwd)
  fi
}

# fuzz_objects SOURCE...: compiles each source (relative to the root) once,
# three at a time, into $fuzz_obj. QZVM_FUZZ_OBJ_DIR names a folder shared by
# the scripts of one run (every script compiles with the same flags): an
# object already there is used as it is, so whoever sets it empties it first.
fuzz_objects() {
  mkdir -p "$fuzz_obj"
  local shared=${QZVM_FUZZ_OBJ_DIR:+1}
  printf '%s\n' "$@" | xargs -P3 -I{} sh -c '
    src=$1; shift; obj=$(printf %s "$src" | tr / _); obj="'"$fuzz_obj"'/${obj%.*}.o"
    [ -n "'"$shared"'" ] && [ -e "$obj" ] && exit 0
    "$@" -fsanitize=fuzzer-no-link -c "'"$fuzz_root"'/$src" -o "$obj.tmp" && mv "$obj.tmp" "$obj"' _ {} \
    "${fuzz_cxx[@]}" "${fuzz_flags[@]}"
}

# fuzz_link NAME ENTRY_SOURCE OBJECT_SOURCE... [-lLIB...]: links a target from
# its entry source and the objects fuzz_objects made of the other sources.
fuzz_link() {
  local name=$1 entry=$2 objs=() libs=()
  shift 2
  for s in "$@"; do
    case $s in
      -l*) libs+=("$s") ;;
      *) local o=$(printf %s "$s" | tr / _); objs+=("$fuzz_obj/${o%.*}.o") ;;
    esac
  done
  "${fuzz_cxx[@]}" "${fuzz_flags[@]}" -fsanitize=fuzzer "$fuzz_root/$entry" "${objs[@]}" "${libs[@]}" \
    -o "$fuzz_out/$name"
}

# fuzz_run NAME SECONDS SEED_DIR [LIBFUZZER_OPTION...]
fuzz_run() {
  local name=$1 seconds=$2 seeds=$3
  shift 3
  local regressions
  regressions=$(find "$fuzz_root/tests" -path "*/regressions/$name" -type d | head -n 1)
  mkdir -p "$fuzz_out/corpus/$name" "$fuzz_out/artifacts/$name"
  {
    printf '#!/usr/bin/env bash\n# Runs %s for $1 seconds; QZVM_FUZZ_KEEP_GOING=1 goes on after a crash.\n' "$name"
    printf 'set -uo pipefail\ncd %q\nrm -rf %q && mkdir -p %q\n' "$fuzz_out" "artifacts/$name" "artifacts/$name"
    printf 'keep=(); [ -n "${QZVM_FUZZ_KEEP_GOING:-}" ] && keep=(-fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1)\n'
    if [ -n "${fuzz_confined:-}" ]; then
      printf 'unshare -m --propagation private sh -c %q _ ' \
        "mount --bind $fuzz_out $fuzz_out && mount -o remount,bind,ro / && exec \"\$@\""
    fi
    printf 'env TMPDIR=%q ./%q "${keep[@]}" -max_total_time="$1" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1' \
      "$fuzz_out/work" "$name"
    printf ' %q' "$@" "-artifact_prefix=$fuzz_out/artifacts/$name/" "corpus/$name" "$seeds"
    [ -n "$regressions" ] && printf ' %q' "$regressions"
    printf ' >%q 2>&1\nrc=$?\n' "$name.log"
    printf 'last=$(grep -aE "^#[0-9]+[[:space:]:].*cov: [0-9]+" %q | tail -n 1)\n' "$name.log"
    printf 'execs=$(sed -nE "s/^#([0-9]+).*/\\1/p" <<<"$last"); cov=$(sed -nE "s/.*cov: ([0-9]+).*/\\1/p" <<<"$last")\n'
    printf 'crashes=$(find %q -type f \\( -name "crash-*" -o -name "leak-*" -o -name "timeout-*" -o -name "oom-*" \\) | wc -l)\n' "artifacts/$name"
    printf 'echo "fuzz %s: execs=${execs:-0} cov=${cov:-0} crashes=$crashes"\n' "$name"
    printf '[ "$rc" = 0 ] && [ "$crashes" = 0 ]\n'
  } >"$fuzz_out/$name.run"
  chmod +x "$fuzz_out/$name.run"
  mkdir -p "$fuzz_out/work"
  [ -n "${QZVM_FUZZ_BUILD_ONLY:-}" ] && return 0
  if ! "$fuzz_out/$name.run" "$seconds"; then
    tail -n 40 "$fuzz_out/$name.log"
    return 1
  fi
}
