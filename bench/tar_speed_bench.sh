#!/usr/bin/env bash
# Plain tar and the parallel tar.gz against GNU tar and pigz, alternated round by round on
# a busy machine, with the load stated:
#   plain tar          against tar -cf
#   tar.gz balanced    against tar -cf - | pigz -6, both under taskset on 2 and on 8 cores
#   tar.bz2, tar.xz    against tar | pbzip2 -6 and tar | xz -T0 -6 (fewer rounds: slow)
# Each round runs every pair, ours first in odd rounds and the peer first in even ones, so
# neither side always meets the page cache the other left. The table gives, per row, the
# fastest and the median wall time, the median CPU time and the largest peak memory (of
# the biggest process of a pipeline), and the peer's time over ours.
# With BASE=<another tar_bench_driver> (e.g. one built from an older commit) its runs join
# every pair as "base-...", so a change can be weighed against the build before it.
# A first pair run after the corpus was pushed out of the page cache (COLD=1) shows what a
# cold start costs: each side then reads the corpus from the disk.
# Run by hand after a release build:
#   bench/tar_speed_bench.sh [corpus folder] [work folder]
# ROUNDS (5) and SLOW_ROUNDS (1) set the rounds; SLOW=0 leaves out tar.bz2 and tar.xz.
set -euo pipefail
source "$(dirname "$0")/prepare.sh" "${1:-}" "${2:-}" morvek-corpus tar_bench_driver
DRIVER=$BUILD/bench/tar_bench_driver
ROUNDS=${ROUNDS:-5}
SLOW_ROUNDS=${SLOW_ROUNDS:-1}
SLOW=${SLOW:-1}
BASE=${BASE:-}
COLD=${COLD:-0}
LAST_CORE=$(($(nproc) - 1))
WIDE_CORES=0-$((LAST_CORE < 7 ? LAST_CORE : 7))

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "corpus: $(head -n 1 "$CORPUS.FINGERPRINT")  processors: $(nproc)  load: $(load)"
export RESULTS=$WORK/results.txt
: > "$RESULTS"

INPUTS="small bin big"
W=$(printf '%q' "$WORK")

# measure <label> <cores or -> <output file> <shell command>: one run in the corpus folder;
# the output is removed afterwards so that finished archives do not crowd the page cache.
measure() {
  local label=$1 cores=$2 output=$3 command=$4
  local pin=()
  [ "$cores" != - ] && pin=(taskset -c "$cores")
  sync
  python3 "$ROOT/bench/measure.py" "$label" "$CORPUS" "$output" \
    "${pin[@]}" bash -o pipefail -c "$command"
  rm -f "$output"
}

# pair <round> <cores or -> <our format> <peer label> <peer command writing $OUT>:
# ours (and the base build's) against the peer, the order turned in every other round.
pair() {
  local round=$1 cores=$2 format=$3 peer=$4 peer_command=$5
  local tag="" ours=() i
  [ "$cores" != - ] && tag="@$(( ${cores#*-} - ${cores%-*} + 1 ))"
  local sep=$'\x1f'  # between the fields of a run: commands hold '|'
  ours+=("morvek-$format$tag$sep$DRIVER")
  [ -n "$BASE" ] && ours+=("base-$format$tag$sep$BASE")
  local runs=()
  for i in "${ours[@]}"; do
    runs+=("${i%%"$sep"*}$sep${i#*"$sep"} compress $format balanced $W/m.out $INPUTS$sep$WORK/m.out")
  done
  local peer_run="$peer$tag$sep${peer_command//\$OUT/$W/p.out}$sep$WORK/p.out"
  if (( round % 2 == 1 )); then runs+=("$peer_run"); else runs=("$peer_run" "${runs[@]}"); fi
  for i in "${runs[@]}"; do
    IFS=$sep read -r label command output <<<"$i"
    measure "$label" "$cores" "$output" "$command"
  done
}

# Pushes the corpus's files out of the page cache (only theirs; nothing is written).
evict_corpus() {
  python3 - "$CORPUS" <<'PY'
import os, sys
for folder, _, files in os.walk(sys.argv[1]):
    for name in files:
        fd = os.open(os.path.join(folder, name), os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
PY
}

if [ "$COLD" = 1 ]; then
  echo "== cold: the corpus pushed out of the page cache before each run"
  evict_corpus
  measure cold-morvek-tar - "$WORK/m.out" "$DRIVER compress tar balanced $W/m.out $INPUTS"
  if [ -n "$BASE" ]; then
    evict_corpus
    measure cold-base-tar - "$WORK/m.out" "$BASE compress tar balanced $W/m.out $INPUTS"
  fi
  evict_corpus
  measure cold-gnu-tar - "$WORK/p.out" "tar -cf $W/p.out $INPUTS"
fi

for round in $(seq 1 "$ROUNDS"); do
  echo "== round $round  load: $(load)"
  pair "$round" - tar gnu-tar "tar -cf \$OUT $INPUTS"
  pair "$round" 0-1 targz pigz-6 "tar -cf - $INPUTS | pigz -6 > \$OUT"
  pair "$round" "$WIDE_CORES" targz pigz-6 "tar -cf - $INPUTS | pigz -6 > \$OUT"
done
if [ "$SLOW" = 1 ]; then
  for round in $(seq 1 "$SLOW_ROUNDS"); do
    echo "== slow round $round  load: $(load)"
    pair "$round" "$WIDE_CORES" tarbz2 pbzip2-6 "tar -cf - $INPUTS | pbzip2 -6 > \$OUT"
    pair "$round" "$WIDE_CORES" tarxz xz-T0-6 "tar -cf - $INPUTS | xz -T0 -6 > \$OUT"
  done
fi
echo "load at the end: $(load)"

python3 - "$RESULTS" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, wall, cpu, rss, _ = line.split()
    rows.setdefault(label, []).append((float(wall), float(cpu), int(rss)))

def figures(label):
    runs = rows[label]
    walls = [r[0] for r in runs]
    return min(walls), statistics.median(walls), statistics.median(r[1] for r in runs), \
        max(r[2] for r in runs) / 1024, len(runs)

print()
print(f"{'row':18} {'runs':>4} {'min s':>7} {'median s':>8} {'cpu s':>7} {'peak MiB':>9}  "
      f"peer / ours (min, median)")
peers = {"tar": "gnu-tar", "targz": "pigz-6", "tarbz2": "pbzip2-6", "tarxz": "xz-T0-6"}
for label in rows:
    low, mid, cpu, peak, count = figures(label)
    line = f"{label:18} {count:4} {low:7.2f} {mid:8.2f} {cpu:7.2f} {peak:9.1f}"
    side, _, rest = label.partition("-")
    if side in ("morvek", "base", "cold"):
        fmt, _, tag = rest.partition("@")
        peer = ("cold-" if side == "cold" else "") + peers.get(fmt, "") + (f"@{tag}" if tag else "")
        if peer in rows:
            p_low, p_mid = figures(peer)[:2]
            line += f"  {p_low / low:5.2f}x  {p_mid / mid:5.2f}x"
    print(line)
for fmt in ("targz",):
    for side in ("morvek", "base", "pigz-6"):
        name = side if side.startswith("pigz") else f"{side}-{fmt}"
        low2, high = f"{name}@2", [k for k in rows if k.startswith(f"{name}@") and k != f"{name}@2"]
        if low2 in rows and high:
            print(f"scaling of {name} from 2 to {high[0].split('@')[1]} cores (min): "
                  f"{figures(low2)[0] / figures(high[0])[0]:.2f}x")
PY
echo "work folder: $WORK"
