#!/usr/bin/env bash
# Starts morvek-testhost and talks to it with curl the way a person checking it would.
set -euo pipefail
host_program=$1
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

source "$(dirname "$0")/start_host.sh"
start_host "$host_program" "$work"

fail() { echo "FAIL: $*"; exit 1; }
post() { curl -s -o "$work/body" -w '%{http_code}' -H 'Content-Type: application/json' "$@"; }

code=$(post -d '{}' "${base}invoke/about_info")
[ "$code" = 200 ] || fail "about_info answered $code"
grep -q '^{"ok":true,"value":{"version":"0.1.2","arch":"64 bits",' "$work/body" ||
  fail "about_info: $(cat "$work/body")"

code=$(post -d '{"paths":["/"]}' "${base}invoke/inspect_paths")
[ "$code" = 200 ] || fail "inspect_paths answered $code"
grep -qF '{"ok":true,"value":[{"path":"/","name":"/","is_dir":true,"is_archive":false,"format":"","exists":true,"size":0,"size_h":""}]}' "$work/body" ||
  fail "inspect_paths: $(cat "$work/body")"

wrong=${base%/*/}/00000000000000000000000000000000/
code=$(post -d '{}' "${wrong}invoke/about_info")
[ "$code" = 404 ] || fail "wrong token answered $code"

code=$(post -H 'Origin: http://evil.example' -d '{}' "${base}invoke/cancel")
[ "$code" = 403 ] || fail "another origin answered $code"

echo "morvek-testhost answers curl: $base"
