#!/usr/bin/env bash
# Round trips on the benchmark corpus through the page's own commands: morvek-testhost is
# driven with curl to compress the corpus to every writable format, then each archive is
# extracted with Morvek (the `extract` command, after a `verify`) and with a peer tool
# (7zz for zip and 7z, GNU tar for the tar family, gzip/xz/bzip2 for the streams), and
# every byte is compared with the corpus. Single-file streams take the corpus's largest
# compressible file. Prints one line per format and step with the time taken.
# Run by hand after a release build:   bench/roundtrip_bench.sh [corpus folder] [work folder]
# (FORMATS="zip tarxz" limits the run to those format ids.)
set -euo pipefail
source "$(dirname "$0")/prepare.sh" "${1:-}" "${2:-}" morvek-corpus-roundtrip morvek-testhost

pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; }
trap cleanup EXIT
TMPDIR=$WORK "$BUILD/tests/host/morvek-testhost" > "$WORK/host" &
pid=$!
for _ in $(seq 100); do [ -s "$WORK/host" ] && break; sleep 0.05; done
base=$(head -n 1 "$WORK/host")

echo "corpus: $(head -n 1 "$CORPUS.FINGERPRINT")  processors: $(nproc)  work: $WORK"
failures=0
# step <label> <command> <json>: runs one command, prints its time and answer's gist.
step() {
  local label=$1 start end answer
  start=$(date +%s.%N)
  answer=$(curl -s -H 'Content-Type: application/json' -d "$3" "${base}invoke/$2")
  end=$(date +%s.%N)
  if [[ $answer == '{"ok":true'* ]]; then
    printf '%-28s %8.2f s  ok\n' "$label" "$(echo "$end - $start" | bc)"
    return 0
  fi
  printf '%-28s %8.2f s  FAILED %s\n' "$label" "$(echo "$end - $start" | bc)" "${answer:0:200}"
  failures=$((failures + 1))
  return 1
}
# same <label> <expected> <actual>: byte-for-byte comparison of two trees or files.
same() {
  if diff -r -q "$2" "$3" > "$WORK/diff" 2>&1; then
    printf '%-28s             identical\n' "$1"
  else
    printf '%-28s             DIFFERENT (%s)\n' "$1" "$(head -n 3 "$WORK/diff" | tr '\n' ' ')"
    failures=$((failures + 1))
  fi
}

big=$CORPUS/big/libLLVM-15.so.1
# Format ids and the dotted suffixes their archives are named with.
declare -A SUFFIX=([zip]=zip [7z]=7z [tar]=tar [targz]=tar.gz [tarxz]=tar.xz [tarbz2]=tar.bz2
                   [gz]=gz [xz]=xz [bz2]=bz2)
for format in ${FORMATS:-zip 7z tar targz tarxz tarbz2 gz xz bz2}; do
  case $format in
    gz|xz|bz2) input=$big expected=$big name=libLLVM-15.so.1 ;;
    *) input=$CORPUS expected=$CORPUS name=$(basename "$CORPUS") ;;
  esac
  archive=$WORK/corpus.${SUFFIX[$format]}
  rm -rf "$archive" "$WORK/morvek-$format" "$WORK/peer-$format"
  step "$format compress" compress \
    "{\"inputs\":[\"$input\"],\"output\":\"$archive\",\"format\":\"$format\"}" || continue
  printf '%-28s             %s bytes\n' "$format size" "$(stat -c %s "$archive")"

  if step "$format verify (Morvek)" verify "{\"archive\":\"$archive\"}" &&
     step "$format extract (Morvek)" extract \
       "{\"archive\":\"$archive\",\"dest\":\"$WORK/morvek-$format\"}"; then
    case $format in
      gz|xz|bz2) same "$format Morvek bytes" "$expected" "$WORK/morvek-$format/corpus" ;;
      *) same "$format Morvek bytes" "$expected" "$WORK/morvek-$format/$name" ;;
    esac
  fi

  mkdir -p "$WORK/peer-$format"
  start=$(date +%s.%N)
  case $format in
    zip|7z) 7zz x -y -o"$WORK/peer-$format" "$archive" > /dev/null ;;
    gz) gzip -dc "$archive" > "$WORK/peer-$format/$name" ;;
    xz) xz -dc "$archive" > "$WORK/peer-$format/$name" ;;
    bz2) bzip2 -dc "$archive" > "$WORK/peer-$format/$name" ;;
    *) tar -xf "$archive" -C "$WORK/peer-$format" ;;
  esac
  printf '%-28s %8.2f s  ok\n' "$format extract (peer)" "$(echo "$(date +%s.%N) - $start" | bc)"
  same "$format peer bytes" "$expected" "$WORK/peer-$format/$name"
  rm -rf "$WORK/morvek-$format" "$WORK/peer-$format" "$archive"
done

echo "failures: $failures"
[ "$failures" = 0 ]
