// Files and archives for the browser tests, built in scratch folders with python's zipfile
// and 7zz.
"use strict";

const { execFileSync, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

// Writes `files` ({ relative name: text or Buffer }) under `dir`; folders as needed.
function writeTree(dir, files) {
  for (const [name, content] of Object.entries(files)) {
    const target = path.join(dir, name);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, content);
  }
  return dir;
}

// A zip written by python's zipfile. Each entry: { name, text } or { name, zeros: bytes }
// (deflated at level 1 in 1 MiB steps) or { name, dir: true }.
function pythonZip(file, entries) {
  const script = `
import json, sys, zipfile, time
entries = json.loads(sys.argv[2])
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for e in entries:
        info = zipfile.ZipInfo(e["name"], date_time=(2026, 12, 13, 9, 5, 0))
        if e.get("dir"):
            info.external_attr = 0o40755 << 16 | 0x10
            z.writestr(info, b"")
            continue
        info.compress_type = zipfile.ZIP_DEFLATED
        if "zeros" in e:
            chunk = bytes(1 << 20)
            left = e["zeros"]
            with z.open(info, "w", force_zip64=left > 0x7fffffff) as out:
                while left > 0:
                    n = min(left, len(chunk))
                    out.write(chunk[:n])
                    left -= n
        else:
            z.writestr(info, e.get("text", "").encode("utf-8"))
`;
  const run = spawnSync("python3", ["-c", script, file, JSON.stringify(entries)], {
    stdio: ["ignore", "inherit", "inherit"],
  });
  if (run.status !== 0) throw new Error("python3 could not write " + file);
  return file;
}

// A zip holding one deflated entry of `size` zero bytes, built in a moment: after a full
// flush every 1 MiB of zeros deflates to the same bytes, which are repeated.
function zerosZip(file, name, size) {
  const script = `${ZEROS_ZIP}
zeros_zip(sys.argv[1], sys.argv[2], int(sys.argv[3]))
`;
  execFileSync("python3", ["-c", script, file, name, String(size)], { stdio: "inherit" });
  return file;
}

const ZEROS_ZIP = String.raw`
import struct, sys, zlib
def zeros_zip(path, name, size):
    chunk = bytes(1 << 20)
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    first = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    third = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    assert again == third
    whole, rest = divmod(size, len(chunk))
    parts = [first] + [again] * (whole - 1) if whole else []
    tail = c.compress(bytes(rest)) + c.flush(zlib.Z_FINISH)
    crc = 0
    for _ in range(whole): crc = zlib.crc32(chunk, crc)
    crc = zlib.crc32(bytes(rest), crc)
    data_len = sum(map(len, parts)) + len(tail)
    n = name.encode()
    extra = struct.pack("<HHQQ", 1, 16, size, data_len)
    local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, 8, 0x4820, 0x5d8d, crc, 0xffffffff, 0xffffffff, len(n), len(extra)) + n + extra
    cextra = struct.pack("<HHQQQ", 1, 24, size, data_len, 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 45, 0, 8, 0x4820, 0x5d8d, crc, 0xffffffff, 0xffffffff, len(n), len(cextra), 0, 0, 0, 0, 0xffffffff) + n + cextra
    with open(path, "wb") as f:
        f.write(local)
        for p in parts: f.write(p)
        f.write(tail)
        cd_at = f.tell()
        f.write(central)
        z64_at = f.tell()
        f.write(struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, 1, 1, len(central), cd_at))
        f.write(struct.pack("<IIQI", 0x07064b50, 0, z64_at, 1))
        f.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, len(central), 0xffffffff, 0))`;

// 7zz a with extra switches (-p..., -mhe=on, -tzip ...), run inside `cwd` on `inputs`.
function sevenZip(archive, cwd, inputs, switches = []) {
  execFileSync("7zz", ["a", "-bd", "-y", ...switches, archive, ...inputs], { cwd, stdio: "ignore" });
  return archive;
}

// 7zz's exit status and output for `args`.
function run7zz(args) {
  const result = spawnSync("7zz", args, { encoding: "utf8" });
  return { status: result.status, out: result.stdout + result.stderr };
}

// Every regular file under `dir`, as { relative name: contents }.
function readTree(dir) {
  const out = {};
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile()) out[path.relative(dir, full)] = fs.readFileSync(full).toString("base64");
    }
  };
  walk(dir);
  return out;
}

// A named pipe: an input that compressing skips as unreadable.
function fifo(file) {
  execFileSync("mkfifo", [file]);
  return file;
}

module.exports = { fifo, pythonZip, readTree, run7zz, sevenZip, writeTree, zerosZip };
