#!/usr/bin/env bash
# The registration commands end to end: morvek-testhost with a copy of the built Morvek as
# the running program, a registry store in a scratch folder and the fake PowerShell.
set -euo pipefail
host_program=$1
morvek_program=$2
fake_powershell=$3
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/Mis Programas" "$work/registry" "$work/ps"
cp "$morvek_program" "$work/Mis Programas/Morvek"
exe="$work/Mis Programas/Morvek"
export LANG=es_MX.UTF-8 MORVEK_PLATFORM_DIR="$work/registry" MORVEK_POWERSHELL="$fake_powershell" \
  FAKE_PS_DIR="$work/ps"
unset LC_ALL LC_MESSAGES MORVEK_ELEVATED MORVEK_PACKAGE_FAMILY

source "$(dirname "$0")/start_host.sh"
start_host "$host_program" "$work" --program "$exe"

fail() { echo "FAIL: $*"; exit 1; }
# invoke <command> <arguments> <expected body>
invoke() {
  local code
  code=$(curl -s -o "$work/body" -w '%{http_code}' -H 'Content-Type: application/json' \
    -d "$2" "${base}invoke/$1")
  [ "$code" = 200 ] || fail "$1 answered $code"
  [ "$(cat "$work/body")" = "$3" ] || fail "$1: $(cat "$work/body") instead of $3"
}
menu() {
  echo "{\"ok\":true,\"value\":{\"registered\":$1,\"exe\":$2,\"current_exe\":\"$exe\",\"supported\":true,\"win11\":false,\"modern_available\":false,\"modern\":false,\"machine\":$3,\"dev\":false,\"tienda\":false}}"
}
apps() {
  echo "{\"ok\":true,\"value\":{\"supported\":true,\"dev\":false,\"registered\":$1,\"defaults\":[],\"total\":14,\"machine\":$2,\"tienda\":false}}"
}
null='{"ok":true,"value":null}'

invoke context_menu_status '{}' "$(menu false null false)"
invoke default_app_status '{}' "$(apps false false)"
invoke context_menu_register '{"elevated":null}' "$null"
invoke context_menu_status '{}' "$(menu true "\"$exe\"" false)"
invoke default_app_register '{}' "$null"
invoke default_app_status '{}' "$(apps true false)"
# Machine-wide: the copy of Morvek runs "--register" through the fake's consent prompt.
invoke context_menu_register '{"elevated":true}' "$null"
invoke context_menu_status '{}' "$(menu true "\"$exe\"" true)"
invoke default_app_status '{}' "$(apps true true)"
grep -q '"flag":"--register"' "$work/ps/log.jsonl" || fail "no elevation in the log"
invoke context_menu_unregister '{}' "$null"
invoke default_app_unregister '{}' "$null"
invoke context_menu_status '{}' "$(menu false null false)"
invoke default_app_status '{}' "$(apps false false)"
[ "$(grep -c '"kind":"ELEVATE"' "$work/ps/log.jsonl")" = 3 ] || fail "elevations: $(cat "$work/ps/log.jsonl")"
echo "registration commands answer through morvek-testhost: $base"
