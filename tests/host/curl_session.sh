# Sourced by the curl scripts of the long commands, after `set -euo pipefail`, with the
# host program as $1: makes the work folder $work (also TMPDIR, so the host's private
# temporary folder lies inside it), starts morvek-testhost ($pid, $base), stops it and
# an events reader ($events_pid) and removes the folder on exit; start_host.sh gives the
# request helpers.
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

# cancel_at_first_progress <command> <json> <pattern>: runs the command with its events
# watched, checks its first progress event against the grep pattern, cancels it there and
# expects it to answer CANCELLED.
cancel_at_first_progress() {
  curl -s -N "${base}events" > "$work/events" &
  events_pid=$!
  sleep 0.3
  curl -s -o "$work/long" -H 'Content-Type: application/json' -d "$2" "${base}invoke/$1" &
  local long_pid=$!
  for _ in $(seq 200); do grep -q '^data: ' "$work/events" && break; sleep 0.05; done
  grep -q "$3" "$work/events" || fail "$1 progress events: $(head -c 500 "$work/events")"
  invoke cancel '{}'
  expect_body cancel '{"ok":true,"value":null}'
  wait "$long_pid"
  [ "$(cat "$work/long")" = '{"ok":false,"error":"CANCELLED"}' ] || fail "cancelled $1: $(cat "$work/long")"
}
