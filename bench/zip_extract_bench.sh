#!/usr/bin/env bash
# Measures extracting and testing a zip of the benchmark corpus against 7-Zip (7zz x, 7zz t)
# and Info-ZIP (unzip, unzip -t), one run each on this machine: wall time, CPU time and
# peak memory, and the ratios. The archive is made once with zip -r -6.
# Run by hand after a release build:   bench/zip_extract_bench.sh [corpus folder] [work folder]
set -euo pipefail
source "$(dirname "$0")/prepare.sh" "${1:-}" "${2:-}" morvek-corpus extract_bench_driver
DRIVER=$BUILD/bench/extract_bench_driver
ARCHIVE=$WORK/corpus.zip
[ -f "$ARCHIVE" ] || (cd "$CORPUS" && zip -qr -6 "$ARCHIVE" small bin big)

echo "corpus: $(head -n 1 "$CORPUS.FINGERPRINT")  archive: $(stat -c %s "$ARCHIVE") B  processors: $(nproc)"
export RESULTS=$WORK/results.txt
: > "$RESULTS"
# measure <label> <command...>: one run from an empty output folder; prints one line.
measure() {
  local label=$1
  shift
  rm -rf "$WORK/out"
  mkdir -p "$WORK/out"
  python3 "$ROOT/bench/measure.py" "$label" "$WORK/out" - "$@"
}

measure morvek-extract "$DRIVER" extract "$ARCHIVE" "$WORK/out"
measure 7zz-x 7zz x -y -bd -bso0 "-o$WORK/out" "$ARCHIVE"
measure unzip unzip -qo "$ARCHIVE" -d "$WORK/out"
measure morvek-test "$DRIVER" test "$ARCHIVE"
measure 7zz-t 7zz t -bd -bso0 "$ARCHIVE"
measure unzip-t unzip -tq "$ARCHIVE"
rm -rf "$WORK/out"

python3 - "$RESULTS" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    label, wall, cpu, rss, _ = line.split()
    rows[label] = (float(wall), float(cpu), int(rss))
print()
for ours, peer in (("morvek-extract", "7zz-x"), ("morvek-extract", "unzip"),
                   ("morvek-test", "7zz-t"), ("morvek-test", "unzip-t")):
    m, p = rows[ours], rows[peer]
    print(f"{ours:15} vs {peer:8}: {p[0] / m[0]:5.2f}x faster (wall), cpu {m[1] / p[1]:5.2f}x, "
          f"peak memory {m[2] / p[2]:5.2f}x")
PY
