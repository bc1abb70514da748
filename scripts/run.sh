#!/usr/bin/env bash
# Sets up the machine, builds Morvek and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release
cmake --build --preset release

program=build/release/app/Morvek
if [ ! -x "$program" ]; then
  echo "Morvek has no window yet: this build holds the archive engine and its tests only." >&2
  exit 1
fi
exec "$program" "$@"
