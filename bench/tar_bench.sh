#!/usr/bin/env bash
# Measures the tar writers and tar extraction on the benchmark corpus against the usual
# tools, one run each on this machine: wall time, CPU time (user + system), peak memory
# and archive size.
#   writing (level balanced): tar.gz against tar | pigz -6; tar.bz2 against tar | pbzip2 -6
#   and tar | lbzip2 -6; tar.xz against tar | xz -T0 -6 and tar | pixz -6; plain tar against
#   GNU tar;
#   extraction of each of our archives against GNU tar with the parallel decompressors
#   (tar -I pigz, pbzip2, lbzip2, "xz -T0", pixz; plain tar -x).
# Run by hand after a release build:   bench/tar_bench.sh [corpus folder] [work folder]
# BUILD names another build folder than build/release.
set -euo pipefail
source "$(dirname "$0")/prepare.sh" "${1:-}" "${2:-}" morvek-corpus tar_bench_driver
DRIVER=$BUILD/bench/tar_bench_driver

echo "corpus: $(head -n 1 "$CORPUS.FINGERPRINT")  processors: $(nproc)"
export RESULTS=$WORK/results.txt
: > "$RESULTS"

# measure <label> <size file or -> <shell command>: one run in the corpus folder.
measure() {
  local label=$1 sized=$2 command=$3
  sync
  python3 "$ROOT/bench/measure.py" "$label" "$CORPUS" "$sized" bash -o pipefail -c "$command"
}

INPUTS="small bin big"
W=$(printf '%q' "$WORK")

echo "== writing"
measure morvek-tar "$WORK/m.tar" "$DRIVER compress tar balanced $W/m.tar $INPUTS"
measure gnu-tar "$WORK/g.tar" "tar -cf $W/g.tar $INPUTS"
measure morvek-tar.gz "$WORK/m.tar.gz" "$DRIVER compress targz balanced $W/m.tar.gz $INPUTS"
measure pigz-6 "$WORK/p.tar.gz" "tar -cf - $INPUTS | pigz -6 > $W/p.tar.gz"
measure morvek-tar.bz2 "$WORK/m.tar.bz2" "$DRIVER compress tarbz2 balanced $W/m.tar.bz2 $INPUTS"
measure pbzip2-6 "$WORK/pb.tar.bz2" "tar -cf - $INPUTS | pbzip2 -6 > $W/pb.tar.bz2"
measure lbzip2-6 "$WORK/lb.tar.bz2" "tar -cf - $INPUTS | lbzip2 -6 > $W/lb.tar.bz2"
measure morvek-tar.xz "$WORK/m.tar.xz" "$DRIVER compress tarxz balanced $W/m.tar.xz $INPUTS"
measure xz-T0-6 "$WORK/x.tar.xz" "tar -cf - $INPUTS | xz -T0 -6 > $W/x.tar.xz"
measure pixz-6 "$WORK/px.tar.xz" "tar -cf - $INPUTS | pixz -6 > $W/px.tar.xz"

echo "== extracting our archives"
# extract <label> <command>: one extraction into a fresh folder $WORK/out, which is checked
# against the corpus (our extractions) and removed, so that trees do not pile up in the
# page cache and slow the runs after them.
OUT=$W/out
extract() {
  local label=$1 command=$2
  rm -rf "$WORK/out"
  measure "$label" - "$command"
  if [[ $label == x-morvek-* ]] && ! diff -r -q "$CORPUS" "$WORK/out" >/dev/null; then
    echo "MISMATCH: $label differs from the corpus"
  fi
  rm -rf "$WORK/out"
}
extract x-morvek-tar "$DRIVER extract $W/m.tar $OUT"
extract x-gnu-tar "mkdir -p $OUT && tar -C $OUT -xf $W/m.tar"
extract x-morvek-tar.gz "$DRIVER extract $W/m.tar.gz $OUT"
extract x-tar-pigz "mkdir -p $OUT && tar -I pigz -C $OUT -xf $W/m.tar.gz"
extract x-morvek-tar.bz2 "$DRIVER extract $W/m.tar.bz2 $OUT"
extract x-tar-pbzip2 "mkdir -p $OUT && tar -I pbzip2 -C $OUT -xf $W/m.tar.bz2"
extract x-tar-lbzip2 "mkdir -p $OUT && tar -I lbzip2 -C $OUT -xf $W/m.tar.bz2"
extract x-morvek-tar.xz "$DRIVER extract $W/m.tar.xz $OUT"
extract x-tar-xz-T0 "mkdir -p $OUT && tar -I 'xz -T0' -C $OUT -xf $W/m.tar.xz"
extract x-tar-pixz "mkdir -p $OUT && tar -I pixz -C $OUT -xf $W/m.tar.xz"

python3 - "$RESULTS" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    label, wall, cpu, rss, size = line.split()
    rows[label] = (float(wall), float(cpu), int(rss), int(size))
print()
pairs = [("morvek-tar", "gnu-tar"), ("morvek-tar.gz", "pigz-6"), ("morvek-tar.bz2", "pbzip2-6"),
         ("morvek-tar.bz2", "lbzip2-6"), ("morvek-tar.xz", "xz-T0-6"), ("morvek-tar.xz", "pixz-6"),
         ("x-morvek-tar", "x-gnu-tar"), ("x-morvek-tar.gz", "x-tar-pigz"),
         ("x-morvek-tar.bz2", "x-tar-pbzip2"), ("x-morvek-tar.bz2", "x-tar-lbzip2"),
         ("x-morvek-tar.xz", "x-tar-xz-T0"), ("x-morvek-tar.xz", "x-tar-pixz")]
for ours, peer in pairs:
    m, p = rows[ours], rows[peer]
    size = f", size {100 * (m[3] / p[3] - 1):+6.2f} %" if p[3] else ""
    print(f"{ours:17} vs {peer:13}: {p[0] / m[0]:5.2f}x as fast (wall), cpu {m[1] / p[1]:5.2f}x, "
          f"peak memory {m[2] / p[2]:5.2f}x{size}")
PY
echo "archives kept in $WORK"
