#!/usr/bin/env bash
# Measures compress_7z at Fast, Balanced and Max against 7-Zip (7zz a -t7z -mx1/-mx5/-mx9),
# and 7z extraction against 7zz x (of our Balanced archive and of 7zz's -mx5 archive), on
# the benchmark corpus, one run each on this machine: wall time, CPU time (user + system),
# peak memory and archive size, and the ratios to the peer.
# Run by hand after a release build:   bench/sevenzip_bench.sh [corpus folder] [work folder]
set -euo pipefail
source "$(dirname "$0")/prepare.sh" "${1:-}" "${2:-}" morvek-corpus sevenzip_bench_driver
DRIVER=$BUILD/bench/sevenzip_bench_driver

echo "corpus: $(head -n 1 "$CORPUS.FINGERPRINT")  processors: $(nproc)"
# measure <label> <size-of> <command...>: one run in the corpus folder; prints one line.
# <size-of> is the archive whose size is reported (for extraction: the archive read).
measure() {
  local label=$1 sized=$2
  shift 2
  python3 "$ROOT/bench/measure.py" "$label" "$CORPUS" "$sized" "$@"
}

export RESULTS=$WORK/results.txt
: > "$RESULTS"
for pair in "fast 1" "balanced 5" "max 9"; do
  set -- $pair
  rm -f "$WORK/morvek-$1.7z" "$WORK/7zz-mx$2.7z"
  measure "morvek-$1" "$WORK/morvek-$1.7z" "$DRIVER" compress "$1" "$WORK/morvek-$1.7z" small bin big
  measure "7zz-mx$2" "$WORK/7zz-mx$2.7z" 7zz a -t7z -bd "-mx$2" "$WORK/7zz-mx$2.7z" small bin big
done
for archive in morvek-balanced 7zz-mx5; do
  rm -rf "$WORK/x-morvek" "$WORK/x-7zz"
  measure "morvek-x-$archive" "$WORK/$archive.7z" "$DRIVER" extract "$WORK/$archive.7z" "$WORK/x-morvek"
  measure "7zz-x-$archive" "$WORK/$archive.7z" 7zz x -bd -y "-o$WORK/x-7zz" "$WORK/$archive.7z"
  diff -r "$WORK/x-morvek" "$WORK/x-7zz" >/dev/null || { echo "extractions differ"; exit 1; }
done
rm -rf "$WORK/x-morvek" "$WORK/x-7zz"

python3 - "$RESULTS" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    label, wall, cpu, rss, size = line.split()
    rows[label] = (float(wall), float(cpu), int(rss), int(size))
print()
for level, peer in (("fast", "7zz-mx1"), ("balanced", "7zz-mx5"), ("max", "7zz-mx9")):
    m, p = rows[f"morvek-{level}"], rows[peer]
    print(f"morvek-{level:8} vs {peer}: {p[0] / m[0]:5.2f}x faster (wall), "
          f"cpu {m[1] / p[1]:5.2f}x, size {100 * (m[3] / p[3] - 1):+6.2f} %, "
          f"peak memory {m[2] / 1024:7.1f} MiB vs {p[2] / 1024:7.1f} MiB")
# Which 7zz level each of ours matches or beats in size.
for level in ("fast", "balanced", "max"):
    m = rows[f"morvek-{level}"]
    beaten = [peer for peer in ("7zz-mx1", "7zz-mx5", "7zz-mx9") if m[3] <= rows[peer][3]]
    print(f"morvek-{level:8} size matches or beats: {', '.join(beaten) or 'none'}")
for archive in ("morvek-balanced", "7zz-mx5"):
    m, p = rows[f"morvek-x-{archive}"], rows[f"7zz-x-{archive}"]
    print(f"extract {archive:15}: morvek {m[0]:6.2f} s vs 7zz {p[0]:6.2f} s "
          f"({p[0] / m[0]:4.2f}x), peak memory {m[2] / 1024:7.1f} MiB vs {p[2] / 1024:7.1f} MiB")
PY
echo "archives kept in $WORK"
