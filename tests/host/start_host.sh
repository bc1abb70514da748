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
