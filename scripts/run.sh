#!/usr/bin/env bash
# Sets up the machine, builds Morvek and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release
cmake --build --preset release

exec build/release/app/Morvek "$@"
