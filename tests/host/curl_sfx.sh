#!/usr/bin/env bash
# create_sfx end to end: morvek-testhost driven with curl as the page would drive it, with
# the self-extractor the build put in resources/ beside it. The executable it makes is run
# as a user would run it.
set -euo pipefail
source "$(dirname "$0")/curl_session.sh"

mkdir -p "$work/docs/sub"
printf 'hola\n' > "$work/docs/a.txt"
head -c 300000 /dev/urandom > "$work/docs/sub/b.bin"
(cd "$work" && tar -czf docs.tar.gz docs)
stub="$(dirname "$host_program")/resources/kordel"

invoke create_sfx "{\"archive\":\"$work/docs.tar.gz\",\"output\":\"$work/Docs.exe\"}"
expect_ok create_sfx
[ "$(value output)" = "$work/Docs.exe" ] || fail "output: $(cat "$work/body")"
size=$(( $(stat -c %s "$stub") + $(stat -c %s "$work/docs.tar.gz") + 32 ))
[ "$(value bytes_out)" = "$size" ] && [ "$(stat -c %s "$work/Docs.exe")" = "$size" ] || fail "size"
[ -x "$work/Docs.exe" ] || fail "not executable"
cmp -n "$(stat -c %s "$stub")" "$stub" "$work/Docs.exe" || fail "stub bytes"

mkdir "$work/run"
(cd "$work/run" && "$work/Docs.exe" -y > "$work/run.out" 2> "$work/run.err") || fail "run: $(cat "$work/run.err")"
diff -r "$work/docs" "$work/Docs/docs" || fail "extracted content"
[ ! -s "$work/run.err" ] || fail "silent run wrote: $(cat "$work/run.err")"

# The executable carries the notices of what is compiled into it, as the stub does.
"$stub" --avisos > "$work/stub.avisos" || fail "stub --avisos"
(cd "$work/run" && "$work/Docs.exe" --avisos > "$work/docs.avisos") || fail "Docs.exe --avisos"
grep -q '^UnRAR (libunrar.a)$' "$work/docs.avisos" || fail "no notices: $(head -c 300 "$work/docs.avisos")"
cmp "$work/stub.avisos" "$work/docs.avisos" || fail "notices differ from the stub's"

# Refusals answer the error codes and create nothing.
cp "$work/docs.tar.gz" "$work/docs.tar.gz.001"
invoke create_sfx "{\"archive\":\"$work/docs.tar.gz.001\",\"output\":\"$work/v.exe\"}"
expect_body "volume" '{"ok":false,"error":"E_FORMATO\u0001un conjunto de volúmenes no se puede convertir en autoextraíble"}'
invoke create_sfx "{\"archive\":\"$work/falta.zip\",\"output\":\"$work/v.exe\"}"
expect_body "missing archive" "{\"ok\":false,\"error\":\"E_NO_EXISTE\\u0001$work/falta.zip\"}"
[ ! -e "$work/v.exe" ] || fail "a refused call created its output"
echo "create_sfx answers curl"
