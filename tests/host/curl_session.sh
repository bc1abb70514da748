# Sourced by the curl scripts of the long commands, after `set -euo pipefail`, with the
# host program as $1: makes the work folder $work (also TMPDIR, so the host's private
# temporary folder lies inside it), starts morvek-testhost ($pid, $base), stops it and
# an events reader ($events_pid) and removes the folder on exit, and defines the helpers.
host_program=$1
work=$(mktemp -d)
pid=
events_pid=
cleanup() {
  [ -n "$events_pid" ] && kill "$events_pid" 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export TMPDIR=$work
source "$(dirname "${BASH_SOURCE[0]}")/start_host.sh"
start_host "$host_program" "$work"

fail() { echo "FAIL: $*"; exit 1; }
# invoke <command> <json>: the body in $work/body; fails unless HTTP 200.
invoke() {
  local code
  code=$(curl -s -o "$work/body" -w '%{http_code}' -H 'Content-Type: application/json' \
         -d "$2" "${base}invoke/$1")
  [ "$code" = 200 ] || fail "$1 answered HTTP $code"
}
expect_ok() { grep -q '^{"ok":true' "$work/body" || fail "$1: $(cat "$work/body")"; }
expect_body() { [ "$(cat "$work/body")" = "$2" ] || fail "$1: $(cat "$work/body")"; }
value() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["value"][sys.argv[2]])' "$work/body" "$1"; }
