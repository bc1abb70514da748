#!/usr/bin/env bash
# Sets up the machine, builds Morvek and runs every test.
#   scripts/test.sh            release build, every test
#   scripts/test.sh asan       the same under AddressSanitizer and UBSan
#   scripts/test.sh quick      release build, without the tests labelled slow
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${1:-release}
case "$preset" in
  release|quick) configure=release ;;
  debug|asan) configure=$preset ;;
  *) echo "usage: scripts/test.sh [release|quick|debug|asan]" >&2; exit 2 ;;
esac

scripts/setup.sh
cmake --preset "$configure"
cmake --build --preset "$configure"
ctest --preset "$preset" -j "$(nproc)"
