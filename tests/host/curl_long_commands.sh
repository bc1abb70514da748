#!/usr/bin/env bash
# The long commands end to end: morvek-testhost driven with curl as the page would drive it.
# Compresses a folder to every writable format, lists, extracts, verifies and opens entries,
# checks the error answers, and cancels a long compress while watching its progress events.
set -euo pipefail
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

# The host's private temporary folder (opened entries) goes inside the work folder.
export TMPDIR=$work
source "$(dirname "$0")/start_host.sh"
start_host "$host_program" "$work"

mkdir -p "$work/docs/sub" "$work/docs/vacia"
printf 'hola\n' > "$work/docs/a.txt"
head -c 300000 /dev/urandom > "$work/docs/sub/b.bin"
: > "$work/docs/sub/cero.txt"

# Every writable format and level; the default output name is proposed beside the input.
invoke compress "{\"inputs\":[\"$work/docs\"]}"
expect_ok "compress zip"
[ "$(value output)" = "$work/docs.zip" ] || fail "default output: $(cat "$work/body")"
grep -q '"files":3,"dirs":3,' "$work/body" || fail "compress counts: $(cat "$work/body")"
for spec in 7z:store tar:max targz:fast tarxz:balanced tarbz2:max; do
  format=${spec%%:*} level=${spec##*:}
  invoke compress "{\"inputs\":[\"$work/docs\"],\"output\":\"$work/out.$format\",\"format\":\"$format\",\"level\":\"$level\"}"
  expect_ok "compress $format"
done
for format in gz xz bz2; do
  invoke compress "{\"inputs\":[\"$work/docs/sub/b.bin\"],\"format\":\"$format\"}"
  expect_ok "compress $format"
  [ "$(value output)" = "$work/docs/sub/b.bin.$format" ] || fail "$format output: $(cat "$work/body")"
done
gzip -dc "$work/docs/sub/b.bin.gz" | cmp - "$work/docs/sub/b.bin" || fail "gz content"
xz -dc "$work/docs/sub/b.bin.xz" | cmp - "$work/docs/sub/b.bin" || fail "xz content"
bzip2 -dc "$work/docs/sub/b.bin.bz2" | cmp - "$work/docs/sub/b.bin" || fail "bz2 content"
rm "$work/docs/sub/b.bin."*
for format in tar targz tarxz tarbz2; do
  mkdir "$work/peer-$format"
  tar -xf "$work/out.$format" -C "$work/peer-$format"
  diff -r "$work/docs" "$work/peer-$format/docs" || fail "$format content"
done
7zz x -y -o"$work/peer-7z" "$work/out.7z" > /dev/null
diff -r "$work/docs" "$work/peer-7z/docs" || fail "7z content"

# Passwords, hidden names and volumes.
invoke compress "{\"inputs\":[\"$work/docs\"],\"output\":\"$work/clave.zip\",\"password\":\"secreto\"}"
expect_ok "compress zip with a password"
invoke compress "{\"inputs\":[\"$work/docs\"],\"output\":\"$work/oculto.7z\",\"format\":\"7z\",\"password\":\"secreto\",\"encryptNames\":true}"
expect_ok "compress 7z with hidden names"
7zz l -p "$work/oculto.7z" > /dev/null 2>&1 && fail "hidden names listed without a password"
7zz t -psecreto "$work/oculto.7z" > /dev/null || fail "7z with the password"
head -c 2500000 /dev/urandom > "$work/grande.bin"
invoke compress "{\"inputs\":[\"$work/grande.bin\"],\"output\":\"$work/vol/partes.zip\",\"level\":\"store\",\"volumeSize\":1048576}"
expect_ok "compress into volumes"
[ "$(value output)" = "$work/vol/partes.zip.001" ] || fail "volume output: $(cat "$work/body")"
[ -f "$work/vol/partes.zip.003" ] && [ ! -e "$work/vol/partes.zip" ] || fail "volumes on disk"

# Listing, with every key in order.
invoke list_archive "{\"archive\":\"$work/docs.zip\"}"
python3 - "$work/body" <<'EOF' || fail "list_archive: $(cat "$work/body")"
import json, sys
reply = json.load(open(sys.argv[1]))
assert reply["ok"]
listing = reply["value"]
assert list(listing) == ["entries", "needs_password", "names_hidden", "format"], list(listing)
assert listing["format"] == "zip" and not listing["needs_password"] and not listing["names_hidden"]
for entry in listing["entries"]:
    assert list(entry) == ["name", "size", "size_h", "is_dir", "encrypted", "modified"], entry
    assert isinstance(entry["modified"], int)
names = {e["name"]: e for e in listing["entries"]}
assert names["docs/"]["is_dir"] and names["docs/sub/b.bin"]["size"] == 300000
assert names["docs/sub/b.bin"]["size_h"] == "293.0 KB"
EOF
invoke list_archive "{\"archive\":\"$work/vol/partes.zip.001\"}"
grep -q '"name":"grande.bin","size":2500000' "$work/body" || fail "volume set listing: $(cat "$work/body")"

# Extraction into a given folder, into the default one, and of a volume set.
invoke extract "{\"archive\":\"$work/docs.zip\",\"dest\":\"$work/destino\"}"
expect_ok "extract"
[ "$(value output)" = "$work/destino" ] || fail "extract output"
diff -r "$work/docs" "$work/destino/docs" || fail "extracted content"
invoke extract "{\"archive\":\"$work/clave.zip\",\"dest\":\"  \",\"password\":\"secreto\"}"
expect_ok "extract with a password"
[ "$(value output)" = "$work/clave" ] || fail "default destination: $(cat "$work/body")"
diff -r "$work/docs" "$work/clave/docs" || fail "extracted encrypted content"
invoke extract "{\"archive\":\"$work/vol/partes.zip.001\"}"
expect_ok "extract a volume set"
cmp "$work/grande.bin" "$work/vol/partes/grande.bin" || fail "volume set content"

# Verification writes nothing.
before=$(find "$work" | sort | md5sum)
invoke verify "{\"archive\":\"$work/docs.zip\"}"
expect_ok verify
grep -q '"files":3,' "$work/body" || fail "verify counts: $(cat "$work/body")"
[ "$(find "$work" | sort | md5sum)" = "$before" ] || fail "verify wrote something"

# One entry opened through the (recording) opener.
invoke open_entry "{\"archive\":\"$work/docs.zip\",\"name\":\"docs/sub/b.bin\"}"
opened="$work/Morvek-$(id -u)/docs/b.bin"
expect_body open_entry "{\"ok\":true,\"value\":\"$opened\"}"
cmp "$opened" "$work/docs/sub/b.bin" || fail "opened entry content"
curl -s "${base}test/log" | grep -qF "\"target\":\"$opened\"" || fail "opener log"

# The extraction folder proposal.
invoke suggest_extract_dir "{\"archive\":\"$work/docs.zip\"}"
expect_body suggest_extract_dir "{\"ok\":true,\"value\":\"$work\"}"
invoke suggest_extract_dir "{\"archive\":\"$work/falta.zip\"}"
expect_body "suggest_extract_dir of a missing archive" "{\"ok\":true,\"value\":\"$work/falta\"}"

# Errors, exactly as the page receives them (U+0001 arrives as the JSON escape \u0001).
invoke compress "{\"inputs\":[\"$work/docs\"],\"level\":\"RÁPIDO\"}"
expect_body "bad level" '{"ok":false,"error":"Nivel de compresión inválido: rÁpido"}'
invoke compress "{\"inputs\":[\"$work/docs\"],\"format\":\"lz4\"}"
expect_body "bad format" '{"ok":false,"error":"Formato no soportado: lz4"}'
invoke compress "{\"inputs\":[\"$work/docs\"],\"output\":\"$work/x.rar\",\"format\":\"rar\"}"
expect_body "read-only format" '{"ok":false,"error":"E_SOLO_LECTURA\u0001rar"}'
invoke compress "{\"inputs\":[\"$work/docs\"],\"format\":\"targz\",\"password\":\"x\"}"
expect_body "password with tar.gz" '{"ok":false,"error":"E_FORMATO\u0001tar.gz no soporta contraseña"}'
invoke compress "{\"inputs\":[\"$work/docs\"],\"format\":\"gz\"}"
expect_body "gz of a folder" '{"ok":false,"error":"E_GZ_UNO"}'
invoke compress "{\"inputs\":[]}"
expect_body "nothing selected" '{"ok":false,"error":"E_NADA"}'
invoke compress "{\"inputs\":[\"$work/docs\"],\"output\":\"$work/docs/dentro.zip\"}"
grep -q '^{"ok":false,"error":"E_IO\\u0001' "$work/body" || fail "output inside input: $(cat "$work/body")"
[ ! -e "$work/docs/dentro.zip" ] || fail "output inside input was created"
invoke compress '{"inputs":["/a"],"volumeSize":-1}'
grep -q '"error":"invalid args `volumeSize` for command `compress`: ' "$work/body" || fail "volumeSize -1: $(cat "$work/body")"
invoke extract "{\"archive\":\"$work/falta.zip\"}"
expect_body "missing archive" "{\"ok\":false,\"error\":\"E_NO_EXISTE\\u0001$work/falta.zip\"}"
invoke verify "{\"archive\":\"$work/notas.txt\"}"
expect_body "unknown format" "{\"ok\":false,\"error\":\"E_FORMATO\\u0001$work/notas.txt\"}"
invoke verify "{\"archive\":\"$work/clave.zip\",\"password\":\"\"}"
expect_body "no password" '{"ok":false,"error":"PASSWORD_REQUIRED"}'
invoke extract "{\"archive\":\"$work/clave.zip\",\"password\":\"mala\",\"dest\":\"$work/mala\"}"
expect_body "wrong password" '{"ok":false,"error":"WRONG_PASSWORD"}'
invoke open_entry "{\"archive\":\"$work/docs.zip\",\"name\":\"docs/sub/\"}"
expect_body "folder entry" '{"ok":false,"error":"E_SIN_ENTRADA\u0001docs/sub/"}'
invoke list_archive "{\"archive\":\"$work/notas.txt\"}"
expect_body "list of an unknown format" "{\"ok\":false,\"error\":\"E_FORMATO\\u0001$work/notas.txt\"}"

# A long compress reports progress and a cancel ends it with nothing left behind.
head -c 48000000 /dev/urandom > "$work/largo.bin"
curl -s -N "${base}events" > "$work/events" &
events_pid=$!
sleep 0.3
curl -s -o "$work/long" -H 'Content-Type: application/json' \
  -d "{\"inputs\":[\"$work/largo.bin\"],\"output\":\"$work/largo.xz\",\"format\":\"xz\",\"level\":\"max\"}" \
  "${base}invoke/compress" &
compress_pid=$!
for _ in $(seq 200); do grep -q '^event: progress' "$work/events" && break; sleep 0.05; done
grep -q '^data: {"done":[0-9]*,"total":48000000,"current":"largo.bin"}' "$work/events" ||
  fail "progress events: $(head -c 500 "$work/events")"
invoke cancel '{}'
expect_body cancel '{"ok":true,"value":null}'
wait "$compress_pid"
[ "$(cat "$work/long")" = '{"ok":false,"error":"CANCELLED"}' ] || fail "cancelled compress: $(cat "$work/long")"
[ ! -e "$work/largo.xz" ] || fail "a cancelled compress left its output"

echo "long commands answer curl: $base"
