#!/usr/bin/env bash
# Remakes the seed corpora in fuzz/corpus/ from a few small files: Morvek's own writers
# (fuzz_make_seeds from the release build) and the peer tools (7zz, zip, bsdtar, GNU tar,
# gzip, xz, bzip2, zstd). The hand-written seeds (command arguments, start-up lines) are
# left as they are.
#   fuzz/make_seeds.sh [build folder]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
corpus=$PWD/fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The inputs: a text, a folder with a binary file, x86 code (for the branch filters) and
# an empty folder.
mkdir -p "$work/in/carpeta/vacía"
for i in 1 2 3 4 5 6; do echo "Hola, mundo. Línea $i de un texto que se repite un poco."; done \
  > "$work/in/hola.txt"
python3 - "$work/in/carpeta" <<'PY'
import sys, random
r = random.Random(21)
open(sys.argv[1] + "/datos.bin", "wb").write(bytes(r.randrange(16) for _ in range(600)))
code = bytearray()
for i in range(96):
    code += b"\x55\x48\x89\xe5\xe8" + (i * 37).to_bytes(4, "little") + b"\xe9" + (i * 11).to_bytes(4, "little") + b"\xc3"
open(sys.argv[1] + "/código.exe", "wb").write(bytes(code))
PY
touch -d '2024-03-01 12:00:00' "$work/in/hola.txt" "$work/in/carpeta"/* "$work/in/carpeta"

for folder in zip 7z tar targz tarxz tarbz2 tarzst gz xz bz2 zst volumes handover sfx; do
  rm -rf "${corpus:?}/$folder"
  mkdir -p "$corpus/$folder"
done

# Ours.
mkdir "$work/ours"
"$build/fuzz/fuzz_make_seeds" "$work/ours" "$work/in/hola.txt" "$work/in/carpeta"
cp "$work"/ours/*.zip "$corpus/zip/"
cp "$work"/ours/*.7z "$corpus/7z/"
cp "$work/ours/ours.tar" "$corpus/tar/"
cp "$work/ours/ours.tar.gz" "$corpus/targz/"
cp "$work/ours/ours.tar.xz" "$corpus/tarxz/"
cp "$work/ours/ours.tar.bz2" "$corpus/tarbz2/"
cp "$work/ours/ours.txt.gz" "$corpus/gz/"
cp "$work/ours/ours.txt.xz" "$corpus/xz/"
cp "$work/ours/ours.txt.bz2" "$corpus/bz2/"
cp "$work/ours/ours.handover" "$corpus/handover/"
cp "$work"/ours/*.sfx "$corpus/sfx/"

# The peers'.
cd "$work/in"
zip -q -X -r "$corpus/zip/zip-deflate.zip" hola.txt carpeta
zip -q -X -0 -r "$corpus/zip/zip-store.zip" hola.txt carpeta
zip -q -X -P secreto -r "$corpus/zip/zip-zipcrypto.zip" hola.txt carpeta
7zz a -bso0 -bsp0 -tzip -mem=AES256 -psecreto "$corpus/zip/7zz-aes256.zip" hola.txt carpeta
7zz a -bso0 -bsp0 -tzip -mm=BZip2 "$corpus/zip/7zz-bzip2.zip" hola.txt
7zz a -bso0 -bsp0 -tzip -mm=Deflate64 "$corpus/zip/7zz-deflate64.zip" hola.txt
7zz a -bso0 -bsp0 -tzip -mm=LZMA "$corpus/zip/7zz-lzma.zip" hola.txt

seven() { 7zz a -bso0 -bsp0 -t7z "$corpus/7z/$1" "${@:2}"; }
seven 7zz-lzma2.7z -m0=LZMA2 hola.txt carpeta
seven 7zz-lzma-nonsolid.7z -m0=LZMA -ms=off hola.txt carpeta
seven 7zz-ppmd.7z -m0=PPMd:mem=1m:o=6 hola.txt carpeta/datos.bin
seven 7zz-bcj2.7z -m0=BCJ2 -m1=LZMA:d=64k -m2=LZMA:d=64k -m3=LZMA:d=64k \
  -mb0s0:1 -mb0s1:2 -mb0s2:3 carpeta/código.exe
seven 7zz-bcj-lzma2.7z -mf=BCJ -m0=LZMA2 carpeta/código.exe
seven 7zz-arm64-delta.7z -m0=ARM64 -m1=Delta:4 -m2=LZMA2 carpeta/código.exe
seven 7zz-bzip2.7z -m0=BZip2 hola.txt
seven 7zz-deflate.7z -m0=Deflate hola.txt carpeta/datos.bin
seven 7zz-copy.7z -m0=Copy hola.txt carpeta
seven 7zz-aes.7z -psecreto hola.txt carpeta
seven 7zz-aes-headers.7z -psecreto -mhe=on hola.txt carpeta

bsdtar --format ustar -cf "$corpus/tar/bsdtar-ustar.tar" hola.txt carpeta
bsdtar --format pax -cf "$corpus/tar/bsdtar-pax.tar" hola.txt carpeta
long=carpeta/un-nombre-muy-largo-que-no-cabe-en-los-cien-bytes-del-encabezado-clásico-de-tar-y-sigue-un-poco-más.txt
cp hola.txt "$long"
truncate -s 64K carpeta/disperso.bin
printf 'fin' >> carpeta/disperso.bin
tar --format=gnu --sparse -cf "$corpus/tar/gnutar-long-sparse.tar" "$long" carpeta/disperso.bin
tar --format=posix --sparse -cf "$corpus/tar/gnutar-pax-sparse.tar" carpeta/disperso.bin
rm "$long" carpeta/disperso.bin
bsdtar --format ustar -cf "$work/peer.tar" hola.txt carpeta
gzip -9 -n -c "$work/peer.tar" > "$corpus/targz/gzip.tar.gz"
xz -c "$work/peer.tar" > "$corpus/tarxz/xz.tar.xz"
bzip2 -c "$work/peer.tar" > "$corpus/tarbz2/bzip2.tar.bz2"
zstd -q -c "$work/peer.tar" > "$corpus/tarzst/zstd.tar.zst"
zstd -q --no-check -c "$work/ours/ours.tar" > "$corpus/tarzst/zstd-nocheck.tar.zst"

gzip -9 -n -c hola.txt > "$corpus/gz/gzip.txt.gz"
gzip -c hola.txt > "$corpus/gz/gzip-named.txt.gz"
(gzip -n -c hola.txt; gzip -n -c carpeta/datos.bin) > "$corpus/gz/gzip-two-members.txt.gz"
xz -c hola.txt > "$corpus/xz/xz.txt.xz"
xz --check=sha256 -c hola.txt > "$corpus/xz/xz-sha256.txt.xz"
(xz -c hola.txt; xz -c carpeta/datos.bin) > "$corpus/xz/xz-two-streams.txt.xz"
bzip2 -c hola.txt > "$corpus/bz2/bzip2.txt.bz2"
(bzip2 -c hola.txt; bzip2 -c carpeta/datos.bin) > "$corpus/bz2/bzip2-two-streams.txt.bz2"
zstd -q -c hola.txt > "$corpus/zst/zstd.txt.zst"
zstd -q --no-check -19 -c carpeta/datos.bin > "$corpus/zst/zstd-nocheck.txt.zst"
(zstd -q -c hola.txt; zstd -q -c carpeta/datos.bin) > "$corpus/zst/zstd-two-frames.txt.zst"

# Volume sets: a byte for the count and the gap, a byte for the format, then the archive.
printf '\001\000' | cat - "$corpus/zip/zip-deflate.zip" > "$corpus/volumes/zip-two.bin"
printf '\002\001' | cat - "$corpus/7z/7zz-lzma2.7z" > "$corpus/volumes/7z-three.bin"
printf '\203\002' | cat - "$corpus/tar/bsdtar-ustar.tar" > "$corpus/volumes/tar-gap.bin"
printf '\000\000' | cat - "$corpus/zip/ours-store.zip" > "$corpus/volumes/zip-one.bin"
