#!/usr/bin/env bash
# Peak memory of compress_7z at every level (Store, Fast, Balanced, Max) on three inputs:
# the benchmark corpus, 16 text files of 100,000,000 bytes (one-file blocks of 16 to
# 128 MiB, where a block may spread over several LZMA2 threads) and 24 files of 119 MiB of
# random bytes (Copy blocks at Store, stored files at the other levels). Each archive is
# checked with 7zz t. Prints wall time, CPU time and peak memory of each run and flags a
# peak above the limit (1.5 GiB unless LIMIT_MIB says otherwise).
# Run by hand after a release build:
#   bench/sevenzip_memory.sh [corpus folder] [work folder] [levels] [inputs]
# levels defaults to "store fast balanced max", inputs to "corpus text random"; the two
# generated inputs are kept in the work folder and reused when present. DRIVER=<program>
# measures another build of sevenzip_bench_driver (an older one, to compare) and builds
# nothing.
set -euo pipefail
source "$(dirname "$0")/prepare.sh" "${1:-}" "${2:-}" morvek-corpus \
  "$([ -n "${DRIVER:-}" ] && echo help || echo sevenzip_bench_driver)"
DRIVER=${DRIVER:-$BUILD/bench/sevenzip_bench_driver}
LEVELS=${3:-store fast balanced max}
INPUTS=${4:-corpus text random}
LIMIT_MIB=${LIMIT_MIB:-1536}

# 100,000,000 bytes of lines of words (compresses about 3:1 with LZMA2); the 16 files
# differ in their first line only.
if [ ! -f "$WORK/text/.done" ]; then
  rm -rf "$WORK/text" && mkdir -p "$WORK/text"
  python3 - "$WORK/text/base" <<'PY'
import random, sys
rng = random.Random(7)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyzáéíóúñ') for _ in range(rng.randint(2, 11)))
         for _ in range(20000)]
with open(sys.argv[1], 'w', encoding='utf-8') as out:
    written = 0
    while written < 100_000_000:
        line = ' '.join(rng.choices(words, k=rng.randint(4, 16))) + '\n'
        out.write(line)
        written += len(line.encode('utf-8'))
PY
  for i in $(seq -w 1 16); do
    { echo "archivo $i"; cat "$WORK/text/base"; } | head -c 100000000 > "$WORK/text/t$i.txt"
  done
  rm "$WORK/text/base"
  touch "$WORK/text/.done"
fi
if [ ! -f "$WORK/random/.done" ]; then
  rm -rf "$WORK/random" && mkdir -p "$WORK/random"
  for i in $(seq -w 1 24); do
    head -c $((119 << 20)) /dev/zero |
      openssl enc -aes-256-ctr -nosalt -K "$(printf '%064d' "$((10#$i))")" \
        -iv 00000000000000000000000000000000 -out "$WORK/random/r$i.bin"
  done
  touch "$WORK/random/.done"
fi

echo "corpus: $(head -n 1 "$CORPUS.FINGERPRINT")  processors: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
export RESULTS=$WORK/memory-results.txt
: > "$RESULTS"
for input in $INPUTS; do
  case $input in
    corpus) folder=$CORPUS; selection="small bin big" ;;
    text) folder=$WORK/text; selection=$(cd "$folder" && ls -- *.txt) ;;
    random) folder=$WORK/random; selection=$(cd "$folder" && ls -- *.bin) ;;
    *) echo "unknown input $input" >&2; exit 2 ;;
  esac
  for level in $LEVELS; do
    archive=$WORK/$input-$level.7z
    rm -f "$archive"
    # shellcheck disable=SC2086
    python3 "$ROOT/bench/measure.py" "$input-$level" "$folder" "$archive" \
      "$DRIVER" compress "$level" "$archive" $selection
    7zz t -bd "$archive" >/dev/null || { echo "7zz t failed on $archive"; exit 1; }
    rm -f "$archive"
  done
done

python3 - "$RESULTS" "$LIMIT_MIB" <<'PY'
import sys
limit = float(sys.argv[2])
over = []
print()
for line in open(sys.argv[1]):
    label, wall, cpu, rss, size = line.split()
    peak = int(rss) / 1024
    flag = "  OVER LIMIT" if peak > limit else ""
    print(f"{label:18} peak {peak:7.1f} MiB  wall {float(wall):7.2f} s  cpu {float(cpu):7.2f} s{flag}")
    if flag:
        over.append(label)
print(f"limit {limit:.0f} MiB: " + ("all runs within it" if not over else "over: " + ", ".join(over)))
PY
