#!/usr/bin/env bash
# The zip editing commands end to end: morvek-testhost driven with curl as the preview of a
# zip archive drives it. Adds files and folders at every level, with and without a
# password, removes by name and by folder, checks the error answers, and cancels a large
# add while watching its progress events.
set -euo pipefail
source "$(dirname "$0")/curl_session.sh"

# names <archive>: its entry names, one a line, in their order.
names() { python3 -c 'import sys, zipfile; print("\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))' "$1"; }
# python_zip <archive> <name>...: names ending in / are folders, the others hold "old <name>".
python_zip() {
  python3 - "$@" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for n in sys.argv[2:]:
        z.writestr(n, '' if n.endswith('/') else 'old ' + n)
EOF
}
# no_temporaries: nothing an edit writes for itself is left in the work folder.
no_temporaries() {
  local left
  left=$(find "$work" -name '*.tmp' -o -name '*.tmp.*')
  [ -z "$left" ] || fail "left behind: $left"
}

mkdir -p "$work/src/fotos/sub"
printf 'foto nueva\n' > "$work/src/fotos/a.jpg"
head -c 200000 /dev/urandom > "$work/src/fotos/sub/c.bin"
printf 'leeme nuevo\n' > "$work/src/leeme.txt"
added_bytes=$((11 + 200000 + 12))
python_zip "$work/base.zip" fotos/ fotos/a.jpg fotos/b.jpg leeme.txt
inputs="[\"$work/src/fotos\",\"$work/src/leeme.txt\"]"
# After the kept fotos/b.jpg, the new entries in the order compress writes them (which
# depends on how the folder lists).
added_names=$'fotos/\nfotos/a.jpg\nfotos/sub/\nfotos/sub/c.bin\nleeme.txt'

# Every level, with and without a password: the replaced entries move to the end,
# fotos/b.jpg stays, and peers read the same bytes back.
for password in "" clave; do
  for level in "" store fast max; do
    case_name="level '$level' password '$password'"
    cp "$work/base.zip" "$work/copia.zip"
    args="{\"archive\":\"$work/copia.zip\",\"inputs\":$inputs"
    [ -n "$level" ] && args+=",\"level\":\"$level\""
    [ -n "$password" ] && args+=",\"password\":\"$password\""
    invoke add_to_archive "$args}"
    expect_ok "add, $case_name"
    grep -q "\"files\":4,\"dirs\":2,\"bytes_in\":$added_bytes,\"bytes_out\":$(stat -c %s "$work/copia.zip")," \
      "$work/body" || fail "add counts, $case_name: $(cat "$work/body")"
    listed=$(names "$work/copia.zip")
    [ "$(sed -n 1p <<< "$listed")" = fotos/b.jpg ] &&
      [ "$(sed 1d <<< "$listed" | LC_ALL=C sort)" = "$added_names" ] ||
      fail "entry order, $case_name: $listed"
    python3 - "$work/copia.zip" "$work/src" "$level" "$password" <<'EOF' || fail "python zipfile, $case_name"
import sys, zipfile
archive, src, level, password = sys.argv[1:]
z = zipfile.ZipFile(archive)
for i in z.infolist():
    if i.is_dir():
        continue
    if i.filename == "fotos/b.jpg":
        assert i.flag_bits & 1 == 0 and z.read(i) == b"old fotos/b.jpg"
    elif password:
        assert i.flag_bits & 1 and i.compress_type == 99, i
    else:
        # Store stores everything; the other levels deflate text.
        if level == "store" or i.filename == "leeme.txt":
            assert i.compress_type == (0 if level == "store" else 8), (i.filename, i.compress_type)
        assert z.read(i) == open(src + "/" + i.filename, "rb").read(), i.filename
EOF
    if [ -z "$password" ]; then
      unzip -tq "$work/copia.zip" > /dev/null || fail "unzip -t, $case_name"
    fi
    7zz t -p"$password" "$work/copia.zip" > /dev/null || fail "7zz t, $case_name"
    rm -rf "$work/x"
    7zz x -y -p"$password" -o"$work/x" "$work/copia.zip" > /dev/null || fail "7zz x, $case_name"
    diff -r "$work/src/fotos" "$work/x/fotos" -x b.jpg > /dev/null || fail "content, $case_name"
    cmp "$work/src/leeme.txt" "$work/x/leeme.txt" || fail "leeme content, $case_name"
    if [ -n "$password" ]; then
      7zz l -slt -p"$password" "$work/copia.zip" | grep -q '^Method = AES-256' || fail "AES-256, $case_name"
    fi
  done
done
no_temporaries

# A skipped input comes back in `skipped`; the add still succeeds.
cp "$work/base.zip" "$work/copia.zip"
mkdir "$work/con-tubo"
mkfifo "$work/con-tubo/tubo"
invoke add_to_archive "{\"archive\":\"$work/copia.zip\",\"inputs\":[\"$work/con-tubo\"]}"
expect_ok "add with a FIFO"
grep -q '"skipped":\[{"name":"con-tubo/tubo","reason":"sin permiso de lectura"}\]' "$work/body" ||
  fail "skipped: $(cat "$work/body")"
rm -r "$work/con-tubo"

# An archive with an encrypted entry needs the right password even when nothing is replaced.
mkdir "$work/cifr"
printf 'secreto\n' > "$work/cifr/secreto.txt"
printf 'plano\n' > "$work/cifr/plano.txt"
(cd "$work/cifr" && 7zz a -tzip -mem=AES256 -pclave -bso0 "$work/cifrado.zip" secreto.txt &&
 7zz a -tzip -bso0 "$work/cifrado.zip" plano.txt)
cp "$work/cifrado.zip" "$work/cifrado.orig"
invoke add_to_archive "{\"archive\":\"$work/cifrado.zip\",\"inputs\":[\"$work/src/leeme.txt\"]}"
expect_body "add without the password" '{"ok":false,"error":"PASSWORD_REQUIRED"}'
invoke add_to_archive "{\"archive\":\"$work/cifrado.zip\",\"inputs\":[\"$work/src/leeme.txt\"],\"password\":\"mala\"}"
expect_body "add with a wrong password" '{"ok":false,"error":"WRONG_PASSWORD"}'
cmp "$work/cifrado.zip" "$work/cifrado.orig" || fail "a refused add changed the archive"
no_temporaries
invoke add_to_archive "{\"archive\":\"$work/cifrado.zip\",\"inputs\":[\"$work/src/leeme.txt\"],\"password\":\"clave\"}"
expect_ok "add with the password"
7zz t -pclave "$work/cifrado.zip" > /dev/null || fail "7zz t after an encrypted add"

# Removal by name and by folder, with and without a password.
cp "$work/base.zip" "$work/copia.zip"
invoke remove_from_archive "{\"archive\":\"$work/copia.zip\",\"names\":[\"nada\"]}"
expect_ok "remove nothing"
grep -q '"files":3,"dirs":1,"bytes_in":0,' "$work/body" || fail "remove nothing counts: $(cat "$work/body")"
cmp <(names "$work/copia.zip") <(names "$work/base.zip") || fail "a name matching nothing removed something"
invoke remove_from_archive "{\"archive\":\"$work/copia.zip\",\"names\":[\"leeme.txt\"],\"password\":\"\"}"
expect_ok "remove by name"
[ "$(names "$work/copia.zip")" = $'fotos/\nfotos/a.jpg\nfotos/b.jpg' ] || fail "remove by name: $(names "$work/copia.zip")"
invoke remove_from_archive "{\"archive\":\"$work/copia.zip\",\"names\":[\"fotos/\"]}"
expect_ok "remove a folder"
grep -q '"files":0,"dirs":0,"bytes_in":0,' "$work/body" || fail "remove folder counts: $(cat "$work/body")"
[ -z "$(names "$work/copia.zip")" ] || fail "remove a folder: $(names "$work/copia.zip")"
python3 -c 'import sys, zipfile; assert zipfile.ZipFile(sys.argv[1]).testzip() is None' "$work/copia.zip" ||
  fail "an emptied archive"
invoke remove_from_archive "{\"archive\":\"$work/cifrado.zip\",\"names\":[\"plano.txt\"]}"
expect_body "remove beside an encrypted entry" '{"ok":false,"error":"PASSWORD_REQUIRED"}'
invoke remove_from_archive "{\"archive\":\"$work/cifrado.zip\",\"names\":[\"plano.txt\"],\"password\":\"clave\"}"
expect_ok "remove with the password"
[ "$(names "$work/cifrado.zip")" = $'secreto.txt\nleeme.txt' ] || fail "remove with the password: $(names "$work/cifrado.zip")"
7zz t -pclave "$work/cifrado.zip" > /dev/null || fail "7zz t after an encrypted removal"
no_temporaries

# Errors, exactly as the page receives them; none of them changes anything.
cp "$work/base.zip" "$work/copia.zip"
mkdir "$work/carpeta.zip"
# Every file but the answers themselves.
files() { find "$work" -type f ! -name body ! -name out -printf '%p %s\n' | sort; }
before=$(files)
invoke add_to_archive "{\"archive\":\"$work/copia.7z\",\"inputs\":[\"$work/src/leeme.txt\"]}"
expect_body "add to 7z" '{"ok":false,"error":"E_FORMATO\u0001agregar a un 7z existente (solo zip)"}'
invoke add_to_archive "{\"archive\":\"$work/copia.tar.gz\",\"inputs\":[\"$work/src/leeme.txt\"]}"
expect_body "add to tar.gz" '{"ok":false,"error":"E_FORMATO\u0001agregar a un tar.gz existente (solo zip)"}'
invoke add_to_archive "{\"archive\":\"$work/notas.txt\",\"inputs\":[\"$work/src/leeme.txt\"]}"
expect_body "add to an unknown format" "{\"ok\":false,\"error\":\"E_FORMATO\\u0001$work/notas.txt\"}"
invoke add_to_archive "{\"archive\":\"$work/falta.zip\",\"inputs\":[\"$work/nada\"]}"
expect_body "add to a missing zip" "{\"ok\":false,\"error\":\"E_NO_EXISTE\\u0001$work/falta.zip\"}"
invoke add_to_archive "{\"archive\":\"$work/carpeta.zip\",\"inputs\":[\"$work/src/leeme.txt\"]}"
expect_body "add to a folder" "{\"ok\":false,\"error\":\"E_NO_EXISTE\\u0001$work/carpeta.zip\"}"
invoke add_to_archive "{\"archive\":\"$work/copia.zip\",\"inputs\":[\"$work/src/leeme.txt\"],\"password\":\"\"}"
expect_body "add with an empty password" '{"ok":false,"error":"E_CLAVE_VACIA"}'
invoke add_to_archive "{\"archive\":\"$work/copia.zip\",\"inputs\":[\"$work/src/leeme.txt\",\"$work/nada\"]}"
expect_body "add a missing input" "{\"ok\":false,\"error\":\"E_NO_EXISTE\\u0001$work/nada\"}"
invoke add_to_archive "{\"archive\":\"$work/copia.zip\",\"inputs\":[]}"
expect_body "add nothing" '{"ok":false,"error":"E_NADA"}'
invoke add_to_archive "{\"archive\":\"$work/copia.zip\",\"inputs\":[\"$work/src/leeme.txt\"],\"level\":\"ultra\"}"
expect_body "add at an unknown level" '{"ok":false,"error":"Nivel de compresión inválido: ultra"}'
invoke remove_from_archive "{\"archive\":\"$work/notas.txt\",\"names\":[\"a\"]}"
expect_body "remove from an unknown format" "{\"ok\":false,\"error\":\"E_FORMATO\\u0001$work/notas.txt\"}"
invoke remove_from_archive "{\"archive\":\"$work/copia.tar.gz\",\"names\":[\"a\"]}"
expect_body "remove from tar.gz" '{"ok":false,"error":"E_FORMATO\u0001quitar de un tar.gz existente (solo zip)"}'
invoke remove_from_archive "{\"archive\":\"$work/copia.zip\",\"names\":[]}"
expect_body "remove nothing named" '{"ok":false,"error":"E_NADA"}'
invoke remove_from_archive "{\"archive\":\"$work/falta.zip\",\"names\":[\"a\"]}"
expect_body "remove from a missing zip" \
  "{\"ok\":false,\"error\":\"E_IO\\u0001IO error for operation on $work/falta.zip: No such file or directory (os error 2)\"}"
[ "$(files)" = "$before" ] || fail "a refused edit changed files: $(diff <(echo "$before") <(files))"
cmp "$work/copia.zip" "$work/base.zip" || fail "a refused edit changed the archive"
rmdir "$work/carpeta.zip"

# A large add reports progress; a cancel leaves the archive as it was and nothing beside it.
# Text, so that the highest level has work to do on every byte.
head -c 36000000 /dev/urandom | base64 -w 0 > "$work/src/largo.bin"
kept=$(python3 -c 'import sys, zipfile; print(sum(i.compress_size for i in zipfile.ZipFile(sys.argv[1]).infolist()))' "$work/copia.zip")
cancel_at_first_progress add_to_archive \
  "{\"archive\":\"$work/copia.zip\",\"inputs\":[\"$work/src/largo.bin\"],\"level\":\"max\",\"password\":\"clave\"}" \
  "^data: {\"done\":[0-9]*,\"total\":$((48000000 + kept)),\"current\":\"[^\"]*\"}"
cmp "$work/copia.zip" "$work/base.zip" || fail "a cancelled add changed the archive"
no_temporaries

echo "zip editing answers curl: $base"
