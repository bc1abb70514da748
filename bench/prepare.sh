# What every benchmark script does first; sourced after `set -euo pipefail` as
#   source "$(dirname "$0")/prepare.sh" "<corpus folder>" "<work folder>" <default corpus> <target>
# (the first two may be empty). Moves to the source tree and sets ROOT, CORPUS (made with
# bench/make-corpus.sh when missing), WORK (made; a new temporary folder when
# empty) and BUILD (build/release unless BUILD is set), then builds <target> there.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
CORPUS=${1:-${TMPDIR:-/tmp}/$3}
WORK=${2:-$(mktemp -d)}
BUILD=${BUILD:-$ROOT/build/release}
mkdir -p "$WORK"

if [ ! -f "$CORPUS.FINGERPRINT" ]; then
  bash "$ROOT/bench/make-corpus.sh" "$CORPUS"
fi
cmake --build "$BUILD" --target "$4" >/dev/null
