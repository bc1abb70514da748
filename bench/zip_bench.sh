#!/usr/bin/env bash
# Measures compress_zip at Fast, Balanced and Max against 7-Zip (7zz a -tzip -mx1/5/9) and
# Info-ZIP (zip -r -1/-6/-9) on the benchmark corpus, one run each on this machine: wall
# time, CPU time (user + system), peak memory and archive size, and the ratios to each peer.
# Run by hand after a release build:   bench/zip_bench.sh [corpus folder] [work folder]
set -euo pipefail
source "$(dirname "$0")/prepare.sh" "${1:-}" "${2:-}" morvek-corpus zip_bench_driver
DRIVER=$BUILD/bench/zip_bench_driver

echo "corpus: $(head -n 1 "$CORPUS.FINGERPRINT")  processors: $(nproc)"
# measure <label> <output> <command...>: one run in the corpus folder; prints one line.
measure() {
  local label=$1 output=$2
  shift 2
  rm -f "$output"
  python3 "$ROOT/bench/measure.py" "$label" "$CORPUS" "$output" "$@"
}

export RESULTS=$WORK/results.txt
: > "$RESULTS"
for pair in "fast 1 1" "balanced 5 6" "max 9 9"; do
  set -- $pair
  measure "morvek-$1" "$WORK/morvek-$1.zip" "$DRIVER" "$1" "$WORK/morvek-$1.zip" small bin big
  measure "7zz-mx$2" "$WORK/7zz-mx$2.zip" 7zz a -tzip "-mx$2" "$WORK/7zz-mx$2.zip" small bin big
  measure "zip-$3" "$WORK/zip-$3.zip" zip -qr "-$3" "$WORK/zip-$3.zip" small bin big
done

python3 - "$RESULTS" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    label, wall, cpu, rss, size = line.split()
    rows[label] = (float(wall), float(cpu), int(rss), int(size))
print()
for level, seven, info in (("fast", "7zz-mx1", "zip-1"), ("balanced", "7zz-mx5", "zip-6"),
                           ("max", "7zz-mx9", "zip-9")):
    m = rows[f"morvek-{level}"]
    for peer in (seven, info):
        p = rows[peer]
        print(f"morvek-{level:8} vs {peer:8}: {p[0] / m[0]:5.2f}x faster (wall), "
              f"cpu {m[1] / p[1]:5.2f}x, size {100 * (m[3] / p[3] - 1):+6.2f} %, "
              f"peak memory {m[2] / p[2]:5.2f}x")
PY
echo "archives kept in $WORK"
