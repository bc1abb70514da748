# Sourced by the curl checks: start_host <program> <work folder> [arguments...] starts
# morvek-testhost with the arguments,
# waits for its base address line and sets $pid and $base; the caller stops it.
start_host() {
  "$1" "${@:3}" > "$2/out" &
  pid=$!
  for _ in $(seq 100); do [ -s "$2/out" ] && break; sleep 0.05; done
  base=$(head -n 1 "$2/out")
  [[ $base =~ ^http://127\.0\.0\.1:[0-9]+/[0-9a-f]{32}/$ ]] || { echo "bad base line: $base"; exit 1; }
}

# The checks' shared words, over $work and $base.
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
# value <key>: a key of the successful answer's value.
value() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["value"][sys.argv[2]])' "$work/body" "$1"; }
