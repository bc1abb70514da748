#!/usr/bin/env bash
# Encrypted zip against 7-Zip on the benchmark corpus, in one run:
#   - compress at Balanced with a password (7zz a -tzip -mx5 -mem=AES256),
#   - extract and verify that archive (7zz x, 7zz t),
#   - extract the same files zipped at Balanced without a password (7zz x),
#   - the key derivation of one AES-256 entry alone, on one thread (ours and OpenSSL's
#     generic PBKDF2, entries per second).
# Morvek and 7zz alternate, ROUNDS times (3 unless set), and the table gives the minimum
# and median wall time, the median CPU time (user + system) and the ratio of the medians.
# The load average is printed before and after. Run by hand after a release build:
#   bench/zip_aes_bench.sh [corpus folder] [work folder]
set -euo pipefail
source "$(dirname "$0")/prepare.sh" "${1:-}" "${2:-}" morvek-corpus zip_bench_driver
cmake --build "$BUILD" --target extract_bench_driver kdf_bench_driver >/dev/null
# BENCH_BIN runs drivers built elsewhere (an earlier commit, for a before and after).
BIN=${BENCH_BIN:-$BUILD/bench}
ZIP=$BIN/zip_bench_driver
EXTRACT=$BIN/extract_bench_driver
KDF=$BIN/kdf_bench_driver
ROUNDS=${ROUNDS:-3}
PASSWORD=banco-de-pruebas
OURS=$WORK/morvek-aes.zip
PLAIN=$WORK/morvek-plain.zip

echo "corpus: $(head -n 1 "$CORPUS.FINGERPRINT")  processors: $(nproc)  rounds: $ROUNDS"
echo "load before: $(uptime)"
export RESULTS=$WORK/results.txt
: > "$RESULTS"
: > "$WORK/kdf.txt"
# compress <label> <output> <command...>: one run in the corpus folder.
compress() {
  local label=$1 output=$2
  shift 2
  rm -f "$output"
  python3 "$ROOT/bench/measure.py" "$label" "$CORPUS" "$output" "$@"
}
# unpack <label> <command...>: one run from an empty output folder.
unpack() {
  local label=$1
  shift
  rm -rf "$WORK/out"
  mkdir -p "$WORK/out"
  python3 "$ROOT/bench/measure.py" "$label" "$WORK/out" - "$@"
}

compress morvek-plain "$PLAIN" "$ZIP" balanced "$PLAIN" small bin big >/dev/null
for round in $(seq "$ROUNDS"); do
  echo "round $round  ($(uptime | sed 's/.*load/load/'))"
  "$KDF" 2000 | while read -r label rate; do
    echo "kdf-$label $rate" >> "$WORK/kdf.txt"
    printf '%-22s %10.1f entries/s\n' "kdf-$label" "$rate"
  done
  compress morvek-zip-aes "$OURS" "$ZIP" --password=$PASSWORD balanced "$OURS" small bin big
  compress 7zz-zip-aes "$WORK/7zz-aes.zip" 7zz a -tzip -mx5 -mem=AES256 "-p$PASSWORD" \
    "$WORK/7zz-aes.zip" small bin big
  unpack morvek-x-aes "$EXTRACT" extract "$OURS" "$WORK/out" "$PASSWORD"
  unpack 7zz-x-aes 7zz x -y -bd -bso0 "-p$PASSWORD" "-o$WORK/out" "$OURS"
  unpack morvek-t-aes "$EXTRACT" test "$OURS" "$PASSWORD"
  unpack 7zz-t-aes 7zz t -bd -bso0 "-p$PASSWORD" "$OURS"
  unpack morvek-x-plain "$EXTRACT" extract "$PLAIN" "$WORK/out"
  unpack 7zz-x-plain 7zz x -y -bd -bso0 "-o$WORK/out" "$PLAIN"
done
rm -rf "$WORK/out"
echo "load after: $(uptime)"

python3 - "$RESULTS" "$WORK/kdf.txt" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    label, wall, cpu, _, _ = line.split()
    runs.setdefault(label, []).append((float(wall), float(cpu)))
kdf = {}
for line in open(sys.argv[2]):
    label, rate = line.split()
    kdf.setdefault(label, []).append(float(rate))

def cell(label):
    walls = [w for w, _ in runs[label]]
    cpu = statistics.median(c for _, c in runs[label])
    return f"{min(walls):.1f}–{statistics.median(walls):.1f} s, CPU {cpu:.0f} s", statistics.median(walls)

print()
print("| task | Morvek (min–median) | 7zz (min–median) | ratio |")
print("|---|---|---|---|")
for task, ours, theirs in (("zip Balanced + password (7zz -mx5 -mem=AES256)", "morvek-zip-aes", "7zz-zip-aes"),
                           ("extract that AES zip (7zz x)", "morvek-x-aes", "7zz-x-aes"),
                           ("verify that AES zip (7zz t)", "morvek-t-aes", "7zz-t-aes"),
                           ("extract Balanced zip, no password (7zz x)", "morvek-x-plain", "7zz-x-plain")):
    (m, mw), (p, pw) = cell(ours), cell(theirs)
    print(f"| {task} | {m} | {p} | {pw / mw:.2f}× faster |")
ours, generic = statistics.median(kdf["kdf-morvek"]), statistics.median(kdf["kdf-openssl"])
print(f"| key derivation, AES-256 entry, one thread (vs OpenSSL PKCS5_PBKDF2_HMAC) | "
      f"{ours:,.0f} entries/s ({1000 / ours:.3f} ms) | {generic:,.0f} entries/s ({1000 / generic:.3f} ms) | "
      f"{ours / generic:.2f}× faster |")
PY
echo "archives kept in $WORK"
