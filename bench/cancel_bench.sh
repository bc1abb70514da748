#!/usr/bin/env bash
# Measures how promptly every writer and every extraction notices a cancel, and how
# steadily it reports progress, on a text file of about 200 MB made from the corpus's
# source and text files (repeated).
#   For each format and level (one row for plain tar): a full run, timing every progress
#   call (the longest time without a call, and the longest time in which the reported done
#   did not grow, so the bar stood still), then a run cancelled halfway through that time:
#   the latency from the raised stop flag to the writer's return with Cancelled.
#   The same two figures for the extraction of each format's archive (written at balanced).
# Run by hand after a release build:   bench/cancel_bench.sh [corpus folder] [work folder]
# BUILD names another build folder than build/release; TEXT_MB the size of the text input
# (200); FORMATS, LEVELS and STAGES narrow the runs (e.g. FORMATS="xz tarxz" LEVELS=max,
# STAGES=extract).
set -euo pipefail
source "$(dirname "$0")/prepare.sh" "${1:-}" "${2:-}" morvek-corpus cancel_bench_driver
DRIVER=$BUILD/bench/cancel_bench_driver
TEXT_MB=${TEXT_MB:-200}
FORMATS=${FORMATS:-"zip 7z tar targz tarxz tarbz2 gz xz bz2"}
LEVELS=${LEVELS:-"store fast balanced max"}
STAGES=${STAGES:-"write extract"}

# The text input: the corpus's headers, scripts and texts in name order, repeated.
TEXT=$WORK/text.txt
TEXT_BYTES=$((TEXT_MB * 1000 * 1000))
if [ "$(stat -c %s "$TEXT" 2>/dev/null || echo 0)" != "$TEXT_BYTES" ]; then
  (cd "$CORPUS/small" && find . -type f \( -name '*.h' -o -name '*.py' -o -name '*.pm' \
     -o -name '*.cmake' -o -name '*.txt' \) -print0 | LC_ALL=C sort -z | xargs -0 cat) > "$WORK/seed.txt"
  : > "$TEXT"
  while [ "$(stat -c %s "$TEXT")" -lt "$TEXT_BYTES" ]; do cat "$WORK/seed.txt" >> "$TEXT"; done
  truncate -s "$TEXT_BYTES" "$TEXT"
  rm -f "$WORK/seed.txt"
fi

echo "input: $TEXT_MB MB of text  processors: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
export RESULTS=$WORK/results.txt
FIGURES=$WORK/figures.txt
: > "$RESULTS"
: > "$FIGURES"

suffix() {
  case $1 in
    targz) echo tar.gz ;; tarxz) echo tar.xz ;; tarbz2) echo tar.bz2 ;; *) echo "$1" ;;
  esac
}

# run <label> <size file or -> <cancel after (0: none)> <driver arguments...>: one timed run
# through measure.py; the driver appends its figures, this adds the label in front.
run() {
  local label=$1 sized=$2 after=$3
  shift 3
  CANCEL_AFTER=$after python3 "$ROOT/bench/measure.py" "$label" "$WORK" "$sized" \
    "$DRIVER" "$FIGURES.one" "$@" >&2
  echo "$label $(cat "$FIGURES.one")" >> "$FIGURES"
  rm -f "$FIGURES.one"
}

# measure_pair <label> <clean command> <driver arguments...>: the full run, then the run
# cancelled at half its time.
measure_pair() {
  local label=$1 clean=$2
  shift 2
  eval "$clean"
  run "$label" - 0 "$@"
  local seconds
  seconds=$(awk -v l="$label" '$1 == l {s = $2} END {print s}' "$FIGURES")
  eval "$clean"
  run "$label-cancel" - "$(awk -v s="$seconds" 'BEGIN {printf "%.3f", s / 2}')" "$@"
  eval "$clean"
}

[[ " $STAGES " == *" write "* ]] && echo "== writing" >&2
for format in $FORMATS; do
  [[ " $STAGES " == *" write "* ]] || break
  levels=$LEVELS
  [ "$format" = tar ] && levels=balanced
  for level in $levels; do
    out=$WORK/out.$(suffix "$format")
    measure_pair "w-$format-$level" "rm -f '$out'" compress "$format" "$level" "$out" "$TEXT"
  done
done

[[ " $STAGES " == *" extract "* ]] && echo "== extracting" >&2
for format in $FORMATS; do
  [[ " $STAGES " == *" extract "* ]] || break
  archive=$WORK/archive.$(suffix "$format")
  rm -f "$archive"
  "$DRIVER" /dev/null compress "$format" balanced "$archive" "$TEXT"
  measure_pair "x-$format" "rm -rf '$WORK/x'" extract "$archive" "$WORK/x"
  rm -f "$archive"
done

python3 - "$FIGURES" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    label, seconds, events, gap, stall, outcome, latency = line.split()
    rows[label] = (float(seconds), int(events), float(gap), float(stall), outcome, float(latency))
print()
print(f"{'run':22} {'time s':>8} {'events':>8} {'gap s':>7} {'stall s':>8}   {'cancel s':>9}")
for label, (seconds, events, gap, stall, outcome, _) in rows.items():
    if label.endswith("-cancel"):
        continue
    cancel = rows.get(label + "-cancel")
    if cancel is None:
        latency = "-"
    elif cancel[4] != "cancelled":
        latency = f"({cancel[4]})"
    else:
        latency = f"{cancel[5]:.3f}"
    mark = "" if outcome == "ok" else f"  {outcome}"
    print(f"{label:22} {seconds:8.2f} {events:8} {gap:7.3f} {stall:8.3f}   {latency:>9}{mark}")
PY
echo "figures kept in $FIGURES"
