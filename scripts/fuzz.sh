#!/usr/bin/env bash
# Coverage-guided fuzzing of one reader with libFuzzer (the fuzz preset, clang).
#   scripts/fuzz.sh --list                       the target names, one a line
#   scripts/fuzz.sh TARGET [seconds] [option...] builds the preset when needed and fuzzes
#                                                TARGET (default 600 s); further options go
#                                                to libFuzzer (-jobs=8 -workers=8, ...)
# New inputs collect in build/fuzz/corpus/TARGET, failures in build/fuzz/artifacts/TARGET;
# the seeds and regression inputs in fuzz/ are read, never written. A failure found there
# belongs, once fixed, in fuzz/regressions/TARGET/ (scripts/test.sh replays it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
targets=fuzz/targets.txt

usage() { echo "usage: scripts/fuzz.sh --list | TARGET [seconds] [libFuzzer option...]" >&2; exit 2; }

[ $# -ge 1 ] || usage
if [ "$1" = "--list" ]; then
  awk '/^[a-z]/ {print $1}' "$targets"
  exit 0
fi
target=$1
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))
line=$(awk -v t="$target" '$1 == t' "$targets")
[ -n "$line" ] || { echo "unknown target: $target (scripts/fuzz.sh --list)" >&2; exit 2; }
[[ "$seconds" =~ ^[0-9]+$ ]] || usage
read -r _ _ seeds dict _ <<<"$line"

[ -f build/fuzz/build.ninja ] || cmake --preset fuzz
cmake --build --preset fuzz --target "fuzz_$target" -j "${MORVEK_BUILD_JOBS:-$(nproc)}"

corpus=$root/build/fuzz/corpus/$target
artifacts=$root/build/fuzz/artifacts/$target
logs=$root/build/fuzz/logs/$target
mkdir -p "$corpus" "$artifacts" "$logs"
options=(-rss_limit_mb=2048 -timeout=10 -max_total_time="$seconds" -artifact_prefix="$artifacts/")
[ "$dict" = "-" ] || options+=(-dict="$root/fuzz/dict/$dict")
inputs=("$corpus" "$root/fuzz/corpus/$seeds")
[ -d "$root/fuzz/regressions/$target" ] && inputs+=("$root/fuzz/regressions/$target")

# Every input is written to a file and extracted: a RAM-backed TMPDIR keeps that fast.
if [ -z "${MORVEK_FUZZ_TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  MORVEK_FUZZ_TMPDIR=/dev/shm
fi
export TMPDIR=${MORVEK_FUZZ_TMPDIR:-${TMPDIR:-/tmp}}

cd "$logs"
exec "$root/build/fuzz/fuzz/fuzz_$target" "${options[@]}" "$@" "${inputs[@]}"
