#!/usr/bin/env python3
"""kordel run as a user runs it: a self-extracting file in a scratch folder outside the
build tree, started as a process with standard input from /dev/null or from a
pseudo-terminal, its two output streams read apart.

Usage: kordel_process_test.py <kordel> <rar fixtures folder> [test class or test name ...]
"""

import bz2
import ctypes
import fcntl
import gzip
import io
import lzma
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import tempfile
import termios
import threading
import time
import unittest
import zipfile

KORDEL = ""
RAR_FIXTURES = ""

USAGE = ("Uso: kordel [--dir CARPETA] [--password CLAVE] [--silent]\n"
         "     kordel --avisos   muestra los avisos de licencia de las bibliotecas que lleva dentro\n")
NOTICES_TITLE = "Avisos de terceros de kordel / Third-party notices for kordel\n"
NO_ARCHIVE = "Este ejecutable no lleva ningún archivo dentro.\n"
ENCRYPTED = "El archivo está cifrado. Vuelve a ejecutar con:\n  --password TU_CLAVE\n"
CANCELLED = "No se pudo extraer: Operación cancelada\n"
LINE = 59  # "\r", three columns, "%", two blanks, 52 columns of name

TAGS = ["zip", "7z", "rar", "tar", "tar.gz", "tar.xz", "tar.bz2", "tar.zst",
        "gz", "xz", "bz2", "zst"]


def trailer(offset, length, tag, magic=b"KVROSFX1"):
    return magic + struct.pack("<QQ", offset, length) + tag.ljust(8, b"\0")


def stub_bytes():
    with open(KORDEL, "rb") as f:
        return f.read()


def write_sfx(path, archive, tag, offset_delta=0, length_delta=0):
    """The stub, the archive's bytes and a trailer for them (shifted when asked)."""
    stub = stub_bytes()
    with open(path, "wb") as f:
        f.write(stub + archive + trailer(len(stub) + offset_delta, len(archive) + length_delta,
                                         tag.encode()))
    os.chmod(path, 0o755)
    return len(stub)


IN_CREATE = 0x100
IN_ISDIR = 0x40000000


def swap_when_made(parent, name, target):
    """Watches `parent` (inotify) and, the moment a folder `name` is made there, puts it
    aside as `name`.aside and a link to `target` in its place. Answers the thread doing it,
    which ends after the swap."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(parent), IN_CREATE) < 0:
        raise OSError(ctypes.get_errno(), "inotify")
    path = os.path.join(parent, name)

    def swap():
        try:
            while True:
                events = os.read(fd, 65536)
                at = 0
                while at < len(events):
                    _, mask, _, length = struct.unpack_from("iIII", events, at)
                    made = events[at + 16:at + 16 + length].rstrip(b"\0")
                    at += 16 + length
                    if mask & IN_ISDIR and made == os.fsencode(name):
                        os.rename(path, path + ".aside")
                        os.symlink(target, path)
                        return
        finally:
            os.close(fd)

    thread = threading.Thread(target=swap)
    thread.start()
    return thread


def format_size(n):
    if n < 1024:
        return f"{n} B"
    value, units = n / 1024.0, ["KB", "MB", "GB", "TB"]
    unit = 0
    while value >= 1024.0 and unit + 1 < len(units):
        value /= 1024.0
        unit += 1
    return f"{value:.1f} {units[unit]}"


SAMPLE = {
    "proyecto/a.txt": b"hola mundo\n" * 40,
    "proyecto/sub/b.bin": bytes((i * 7 + i // 251) & 0xFF for i in range(300_000)),
    "proyecto/sub/ñandú.txt": "sí, con acentos\n".encode(),
}


def write_tree(root, files, empty_dirs=("proyecto/vacia",)):
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    for d in empty_dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)


def run_tool(args, cwd=None):
    done = subprocess.run(args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {done.stdout!r} {done.stderr!r}")


def zip_bytes(entries, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=method)
    return buffer.getvalue()


def make_archive(tag, work):
    """(archive bytes, folder holding what extracting it must give) for one format. The
    sample tree for containers; for a single stream, a.txt, named by extraction after the
    archive (left to the caller, which knows the copy's name)."""
    src = os.path.join(work, "src")
    shutil.rmtree(src, ignore_errors=True)
    write_tree(src, SAMPLE)
    expected = src
    out = os.path.join(work, "archive." + tag)
    if tag == "zip":
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for folder, dirs, files in sorted(os.walk(src)):
                rel = os.path.relpath(folder, src)
                if rel != ".":
                    z.write(folder, rel + "/")
                for name in sorted(files):
                    z.write(os.path.join(folder, name), os.path.join(rel, name))
    elif tag == "7z":
        run_tool(["7zz", "a", "-t7z", out, "proyecto"], cwd=src)
    elif tag == "rar":
        shutil.copy(os.path.join(RAR_FIXTURES, "rar5-subdirs.rar"), out)
        expected = os.path.join(work, "peer")
        shutil.rmtree(expected, ignore_errors=True)
        os.makedirs(expected)
        run_tool(["bsdtar", "-xf", out, "-C", expected])
    elif tag in ("tar", "tar.gz", "tar.xz", "tar.bz2", "tar.zst"):
        plain = os.path.join(work, "plain.tar")
        with tarfile.open(plain, "w", format=tarfile.GNU_FORMAT) as t:
            t.add(os.path.join(src, "proyecto"), "proyecto")
        with open(plain, "rb") as f:
            data = f.read()
        packers = {"tar": lambda d: d, "tar.gz": gzip.compress, "tar.xz": lzma.compress,
                   "tar.bz2": bz2.compress}
        if tag == "tar.zst":
            run_tool(["zstd", "-q", "-f", plain, "-o", out])
        else:
            with open(out, "wb") as f:
                f.write(packers[tag](data))
    else:
        data = SAMPLE["proyecto/a.txt"]
        if tag == "zst":
            plain = os.path.join(work, "a.txt")
            with open(plain, "wb") as f:
                f.write(data)
            run_tool(["zstd", "-q", "-f", plain, "-o", out])
        else:
            with open(out, "wb") as f:
                f.write({"gz": gzip.compress, "xz": lzma.compress, "bz2": bz2.compress}[tag](data))
        expected = None
    with open(out, "rb") as f:
        return f.read(), expected


class KordelTest(unittest.TestCase):
    """A scratch folder per test, which is also the private temporary folder's parent."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="kordel-")
        self.tmp = os.path.join(self.scratch, "tmp")
        os.makedirs(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp, LC_ALL="C.UTF-8")
        self.box = os.path.join(self.scratch, "caja")  # where the executables lie
        os.makedirs(self.box)

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def run_exe(self, exe, args=(), stdin=subprocess.DEVNULL, cwd=None, timeout=120):
        done = subprocess.run([exe, *args], cwd=cwd or self.box, stdin=stdin,
                              capture_output=True, env=self.env, timeout=timeout)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def sfx(self, name, archive, tag, **shift):
        path = os.path.join(self.box, name)
        write_sfx(path, archive, tag, **shift)
        return path

    def copies_left(self):
        found = []
        for folder, dirs, files in os.walk(self.tmp):
            found += [os.path.join(folder, f) for f in files]
            found += [os.path.join(folder, d) for d in dirs
                      if os.path.basename(folder) == "sfx"]
        return found

    def outside(self, *inside):
        """Everything under the scratch folder except the executables (the files directly
        in their folder), the private temporary folder, and the given folders with what
        they hold."""
        keep = [os.path.join(self.scratch, "tmp")] + [os.path.normpath(p) for p in inside]
        found = []
        for folder, dirs, files in os.walk(self.scratch):
            for name in dirs + files:
                path = os.path.join(folder, name)
                if any(path == k or path.startswith(k + os.sep) for k in keep):
                    continue
                if path == self.box or (folder == self.box and os.path.isfile(path)):
                    continue
                found.append(os.path.relpath(path, self.scratch))
        return sorted(found)

    def assert_same_tree(self, expected, actual):
        diff = subprocess.run(["diff", "-r", expected, actual], capture_output=True)
        self.assertEqual(diff.returncode, 0, diff.stdout.decode() + diff.stderr.decode())

    def assert_failed(self, result, stderr, *inside):
        code, out, err = result
        self.assertEqual((code, err), (1, stderr))
        self.assertEqual(self.copies_left(), [])
        self.assertEqual(self.outside(*inside), [], "written outside the destination")


class Formats(KordelTest):
    def test_every_format_extracts_what_the_archive_holds(self):
        work = os.path.join(self.scratch, "work")
        os.makedirs(work)
        for tag in TAGS:
            with self.subTest(tag=tag):
                archive, expected = make_archive(tag, work)
                stem = "muestra-" + tag.replace(".", "")
                exe = self.sfx(stem + ".exe", archive, tag)
                offset = len(stub_bytes())
                code, out, err = self.run_exe(exe, ["-y"])
                dest = os.path.join(self.box, stem)
                self.assertEqual((code, err), (0, ""), out)
                self.assertTrue(out.startswith(f"Extrayendo en {dest}\n"), out)
                if expected is None:
                    # A single stream holds one nameless file, named after the archive's
                    # copy: the executable's stem and the archive's offset.
                    expected = os.path.join(work, "stream")
                    shutil.rmtree(expected, ignore_errors=True)
                    os.makedirs(expected)
                    with open(os.path.join(expected, f"{stem}-{offset}"), "wb") as f:
                        f.write(SAMPLE["proyecto/a.txt"])
                self.assert_same_tree(expected, dest)
                files = sum(len(f) for _, _, f in os.walk(expected))
                ending = "" if files == 1 else "s"
                self.assertTrue(out.endswith(f"\nListo: {files} archivo{ending} en\n{dest}\n"), out)
                self.assertEqual(self.copies_left(), [])

    def test_tars_of_old_and_incremental_writers_extract_as_gnu_tar_extracts_them(self):
        """A folder entry of the old style ("x/" with a regular type) whose size field
        says 4096 or 512 carries no data: nothing after it is lost or read from inside
        another entry. GNU tar's incremental dumps hold folders as 'D' entries: the empty
        one is created."""
        work = os.path.join(self.scratch, "work")
        os.makedirs(work)

        def header(name, size=0, kind=tarfile.REGTYPE):
            info = tarfile.TarInfo(name)
            info.type, info.size, info.mtime = kind, size, 1_000_000
            return info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")

        def member(name, data):
            return header(name, len(data)) + data + bytes(-len(data) % 512)

        end = bytes(1024)
        inner = member("evil.txt", b"malo")
        archives = {
            "od": (header("x/", 4096) + b"".join(member(f"x/f{i:02}", b"dato %d" % i) for i in range(12))
                   + end, 12),
            "smuggle": (header("x/", 512, tarfile.AREGTYPE) + member("inner.tar", inner)
                        + member("after.txt", b"despues") + end, 2),
        }
        src = os.path.join(work, "src")
        write_tree(src, SAMPLE)
        incremental = os.path.join(work, "inc.tar")
        run_tool(["tar", "-C", src, "--format=gnu", "--listed-incremental=" + os.path.join(work, "s.snar"),
                  "-cf", incremental, "proyecto"])
        with open(incremental, "rb") as f:
            archives["incremental"] = (f.read(), len(SAMPLE))
        for name, (archive, files) in archives.items():
            with self.subTest(archive=name):
                plain = os.path.join(work, name + ".tar")
                with open(plain, "wb") as f:
                    f.write(archive)
                expected = os.path.join(work, "gnu-" + name)
                os.makedirs(expected)
                run_tool(["tar", "-C", expected, "-xf", plain])
                exe = self.sfx(name + ".exe", archive, "tar")
                code, out, err = self.run_exe(exe, ["-y"])
                dest = os.path.join(self.box, name)
                self.assertEqual((code, err), (0, ""), out)
                self.assert_same_tree(expected, dest)
                self.assertTrue(out.endswith(f"\nListo: {files} archivos en\n{dest}\n"), out)
        self.assertTrue(os.path.isdir(os.path.join(self.box, "incremental", "proyecto", "vacia")))
        self.assertEqual(self.copies_left(), [])


class Texts(KordelTest):
    def test_usage_on_standard_output_also_from_the_bare_stub(self):
        exe = self.sfx("datos.exe", zip_bytes([("a.txt", b"a")]), "zip")
        bare = os.path.join(self.box, "solo")
        shutil.copy(KORDEL, bare)
        for program in (exe, bare):
            for flag in ("--help", "-h", "/?"):
                with self.subTest(program=program, flag=flag):
                    self.assertEqual(self.run_exe(program, ["-y", flag, "--dir"]), (0, USAGE, ""))
        self.assertEqual(sorted(os.listdir(self.box)), ["datos.exe", "solo"])

    def test_notices_on_standard_output_and_nothing_else(self):
        exe = self.sfx("datos.exe", zip_bytes([("a.txt", b"a")]), "zip")
        bare = os.path.join(self.box, "solo")
        shutil.copy(KORDEL, bare)
        for program in (exe, bare):
            with self.subTest(program=program):
                code, out, err = self.run_exe(program, ["-y", "--avisos", "--dir"])
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(out.startswith(NOTICES_TITLE), out[:200])
        self.assertEqual(sorted(os.listdir(self.box)), ["datos.exe", "solo"])
        self.assertEqual(self.copies_left(), [])
        # Taken as the value of "--dir" it is a folder like any other.
        code, out, err = self.run_exe(exe, ["-y", "--dir", "--avisos"])
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("Extrayendo en --avisos\n"), out)
        self.assertEqual(os.listdir(os.path.join(self.box, "--avisos")), ["a.txt"])

    def test_bare_stub_carries_no_archive(self):
        bare = os.path.join(self.box, "solo.exe")
        shutil.copy(KORDEL, bare)
        for args in ([], ["-y"], ["--dir", os.path.join(self.scratch, "d")]):
            with self.subTest(args=args):
                self.assert_failed(self.run_exe(bare, args), NO_ARCHIVE)

    def test_progress_line_redraws_only_when_the_percentage_changes(self):
        # Three MiB stored: the copy reports after each MiB, the extraction as it goes.
        data = bytes(range(256)) * (3 * 4096)
        archive = zip_bytes([("grande.bin", data)], zipfile.ZIP_STORED)
        exe = self.sfx("grande.exe", archive, "zip")
        code, out, err = self.run_exe(exe, ["-y"])
        dest = os.path.join(self.box, "grande")
        self.assertEqual((code, err), (0, ""))
        head = f"Extrayendo en {dest}\n"
        tail = f"\nListo: 1 archivo en\n{dest}\n"
        self.assertTrue(out.startswith(head) and out.endswith(tail), out)
        body = out[len(head):-len(tail)]
        lines = body.split("\r")[1:]
        self.assertEqual(body, "".join("\r" + line for line in lines))
        self.assertTrue(all(len(line) == LINE - 1 for line in lines), lines)
        percents = [int(line[:3]) for line in lines]
        names = [line[6:].rstrip() for line in lines]
        # The copy: one report per MiB piece.
        copy = [min(k << 20, len(archive)) * 100 // len(archive)
                for k in range(1, (len(archive) >> 20) + 2)]
        self.assertEqual(percents[:len(copy)], copy)
        self.assertEqual(names[:len(copy)], ["preparando"] * len(copy))
        self.assertIn("grande.bin", names[len(copy):])
        self.assertTrue(all(a != b for a, b in zip(percents, percents[1:])), percents)
        self.assertEqual(percents[-1], 100)

    def test_done_counts_files_and_message_box_goes_to_standard_error(self):
        one = self.sfx("uno.exe", zip_bytes([("a.txt", b"a")]), "zip")
        three = self.sfx("tres.exe", zip_bytes([("a", b"1"), ("d/", b""), ("d/b", b"2"),
                                                ("c", b"3")]), "zip")
        for exe, text in ((one, "Listo: 1 archivo en"), (three, "Listo: 3 archivos en")):
            dest = os.path.join(self.scratch, "salida-" + os.path.basename(exe))
            code, out, err = self.run_exe(exe, ["--dir", dest])
            done = f"{text}\n{dest}\n"
            self.assertEqual(code, 0)
            self.assertTrue(out.endswith("\n" + done), out)
            self.assertEqual(err, done)  # the message box, not silenced

    def test_encrypted_archive_without_or_with_a_wrong_password(self):
        work = os.path.join(self.scratch, "work")
        write_tree(work, {"secreto.txt": b"dentro\n"}, empty_dirs=())
        run_tool(["7zz", "a", "-tzip", "-pclave", "-mem=AES256", "z.zip", "secreto.txt"], cwd=work)
        run_tool(["7zz", "a", "-t7z", "-pclave", "s.7z", "secreto.txt"], cwd=work)
        cases = [("z.zip", "zip", "clave"), ("s.7z", "7z", "clave"),
                 (os.path.join(RAR_FIXTURES, "rar5-psw.rar"), "rar", "password")]
        for name, tag, password in cases:
            with open(os.path.join(work, name), "rb") as f:
                exe = self.sfx("cifrado.exe", f.read(), tag)
            dest = os.path.join(self.scratch, "d")
            for args in ([], ["-p", ""], ["--password", "otra"]):
                with self.subTest(tag=tag, args=args):
                    self.assert_failed(self.run_exe(exe, ["--dir", dest, "-y", *args]),
                                       ENCRYPTED, dest, work)
            code, out, err = self.run_exe(exe, ["-y", "-d", dest, "-p", password])
            self.assertEqual((code, err), (0, ""), out)
            shutil.rmtree(dest)

    def test_unknown_tag_is_refused_before_asking_or_copying(self):
        for tag in ("exe", "tgz", "ZIP", "tar.zstd"):
            with self.subTest(tag=tag):
                exe = self.sfx("raro.exe", zip_bytes([("a", b"a")]), tag)
                self.assert_failed(self.run_exe(exe),
                                   f"No se pudo extraer: Formato no soportado: {tag}\n")
                self.assertFalse(os.path.exists(os.path.join(self.tmp, f"Morvek-{os.getuid()}")))


class Terminal:
    """A pseudo-terminal as the program's standard input; its two output streams are pipes."""

    def __init__(self, test, exe, args=()):
        self.master, slave = pty.openpty()
        self.process = subprocess.Popen([exe, *args], cwd=test.box, stdin=slave,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=test.env)
        os.close(slave)
        self.seen = b""

    def read_until(self, ending, timeout=30):
        deadline = time.monotonic() + timeout
        while not self.seen.endswith(ending) and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                self.seen += os.read(self.master, 4096)
        # The terminal turns line breaks into CR LF.
        return self.seen.replace(b"\r\n", b"\n").decode()

    def finish(self):
        out, err = self.process.communicate(timeout=60)
        os.close(self.master)
        return self.process.returncode, out.decode(), err.decode()


class Options(KordelTest):
    def setUp(self):
        super().setUp()
        self.archive = zip_bytes([("a.txt", b"a"), ("b/c.txt", b"c")])
        self.exe = self.sfx("Fotos.exe", self.archive, "zip")
        self.default = os.path.join(self.box, "Fotos")

    def question(self, dest):
        return (f"Este archivo lleva dentro un zip de {format_size(len(self.archive))}.\n\n"
                f"¿Extraerlo en esta carpeta?\n{dest} [s/N] ")

    def test_the_question_on_the_terminal_and_its_answers(self):
        answers = [(b"s\n", True), (b"S\n", True), ("sí\n".encode(), True),
                   ("SÍ\n".encode(), True), (b"y\n", True), (b"Y\n", True),
                   (b"n\n", False), (b"\n", False), (b"si\n", False), (b"yes\n", False),
                   (b"\x04", False)]  # the end of input
        for answer, yes in answers:
            with self.subTest(answer=answer):
                terminal = Terminal(self, self.exe)
                asked = terminal.read_until(b" [s/N] ")
                self.assertEqual(asked, self.question(self.default))
                os.write(terminal.master, answer)
                code, out, err = terminal.finish()
                self.assertEqual(code, 0)
                if yes:
                    self.assertTrue(out.startswith(f"Extrayendo en {self.default}\n"), out)
                    self.assertEqual(err, f"Listo: 2 archivos en\n{self.default}\n")
                    self.assertEqual(sorted(os.listdir(self.default)), ["a.txt", "b"])
                    shutil.rmtree(self.default)
                else:
                    self.assertEqual((out, err), ("", ""))
                    self.assertFalse(os.path.exists(self.default))
                self.assertEqual(self.copies_left(), [])

    def test_without_a_terminal_the_answer_is_no(self):
        code, out, err = self.run_exe(self.exe)
        self.assertEqual((code, out), (0, ""))
        self.assertEqual(err, self.question(self.default)[:-len(" [s/N] ")] + "\n")
        self.assertEqual(self.outside(), [])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, f"Morvek-{os.getuid()}")))

    def run_on_terminal(self, args, cwd):
        """Runs with a terminal as input; also tells whether anything was written to it."""
        master, slave = pty.openpty()
        try:
            done = subprocess.run([self.exe, *args], cwd=cwd, stdin=slave, capture_output=True,
                                  env=self.env, timeout=60)
            asked = bool(select.select([master], [], [], 0)[0])
        finally:
            os.close(slave)
            os.close(master)
        return done.returncode, done.stdout.decode(), done.stderr.decode(), asked

    def test_folder_options_do_not_ask(self):
        given = os.path.join(self.scratch, "salida", "honda")
        cwd = os.path.join(self.scratch, "aqui")
        os.makedirs(cwd)
        cases = [  # args, the destination as printed, where it is, whether the box shows
            (["--dir", given], given, given, True),
            (["-d", "rel"], "rel", os.path.join(cwd, "rel"), True),
            (["--dir"], self.default, self.default, True),
            (["--dir", "--silent"], "--silent", os.path.join(cwd, "--silent"), True),
            (["-p", "--dir"], self.default, self.default, True),
            (["-y"], self.default, self.default, False),
            (["--silent", "--dir", given], given, given, False),
        ]
        for args, shown, dest, box in cases:
            with self.subTest(args=args):
                code, out, err, asked = self.run_on_terminal(args, cwd)
                self.assertFalse(asked)
                self.assertEqual(code, 0, err)
                done = f"Listo: 2 archivos en\n{shown}\n"
                self.assertTrue(out.startswith(f"Extrayendo en {shown}\n"), out)
                self.assertTrue(out.endswith("\n" + done), out)
                self.assertEqual(err, done if box else "")
                self.assertEqual(sorted(os.listdir(dest)), ["a.txt", "b"])
                shutil.rmtree(dest)
        self.assertEqual(self.copies_left(), [])

    def test_a_name_without_extension_extracts_into_extraido(self):
        bare = self.sfx("autoextraible", self.archive, "zip")
        code, out, err = self.run_exe(bare, ["-y"])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(sorted(os.listdir(os.path.join(self.box, "extraido"))), ["a.txt", "b"])
        with open(bare, "rb") as f:
            self.assertTrue(f.read().endswith(self.archive + trailer(len(stub_bytes()),
                                                                     len(self.archive), b"zip")))


class Hostile(KordelTest):
    def setUp(self):
        super().setUp()
        self.dest = os.path.join(self.scratch, "destino")
        self.archive = zip_bytes([("a.txt", b"hola " * 1000), ("b/c.txt", b"adios " * 1000)])

    def extract(self, exe):
        return self.run_exe(exe, ["-y", "--dir", self.dest])

    def test_a_cut_file_carries_no_archive(self):
        whole = self.sfx("entero.exe", self.archive, "zip")
        with open(whole, "rb") as f:
            data = f.read()
        stub = len(stub_bytes())
        for cut in (stub, stub + 1, stub + len(self.archive) // 2, len(data) - 32,
                    len(data) - 31, len(data) - 8, len(data) - 1):
            with self.subTest(cut=cut):
                exe = os.path.join(self.box, "cortado.exe")
                with open(exe, "wb") as f:
                    f.write(data[:cut])
                os.chmod(exe, 0o755)
                self.assert_failed(self.extract(exe), NO_ARCHIVE)

    def test_a_cut_archive_under_a_matching_trailer_fails_cleanly(self):
        for cut in (0, 1, 30, len(self.archive) // 2, len(self.archive) - 22, len(self.archive) - 1):
            with self.subTest(cut=cut):
                exe = self.sfx("cortado.exe", self.archive[:cut], "zip")
                code, out, err = self.extract(exe)
                self.assertEqual(code, 1)
                self.assertTrue(err.startswith("No se pudo extraer: Error del formato ZIP: "), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertEqual(self.copies_left(), [])
                self.assertEqual(self.outside(self.dest), [])
                shutil.rmtree(self.dest, ignore_errors=True)

    def test_a_failed_run_takes_away_the_folders_it_made(self):
        exe = self.sfx("cortado.exe", self.archive[:len(self.archive) // 2], "zip")
        nested = os.path.join(self.scratch, "uno", "dos", "tres")
        for args, gone in ((["-y"], os.path.join(self.box, "cortado")),
                           (["-y", "--dir", nested], os.path.join(self.scratch, "uno"))):
            with self.subTest(args=args):
                code, out, err = self.run_exe(exe, args)
                self.assertEqual(code, 1)
                self.assertTrue(err.startswith("No se pudo extraer: Error del formato ZIP: "), err)
                self.assertFalse(os.path.exists(gone))
                self.assertEqual(self.copies_left(), [])
                self.assertEqual(self.outside(), [])
        existing = os.path.join(self.scratch, "existe")
        os.makedirs(existing)
        code, out, err = self.run_exe(exe, ["-y", "--dir", existing])
        self.assertEqual(code, 1)
        self.assertEqual(os.listdir(existing), [])

    def test_a_failed_run_takes_away_the_entry_folders_it_made(self):
        # Folder entries first, then a file whose data no longer matches its CRC.
        archive = zip_bytes([("top/", b""), ("top/sub/", b""), ("top/sub/bad.bin", b"datos rotos " * 100)],
                            zipfile.ZIP_STORED).replace(b"datos rotos", b"datos ROTOS", 1)
        exe = self.sfx("dirfirst.exe", archive, "zip")
        existing = os.path.join(self.scratch, "existe")
        os.makedirs(existing)
        with open(os.path.join(existing, "antes.txt"), "wb") as f:
            f.write(b"there before")
        for args in (["-y"], ["-y", "--dir", existing]):
            with self.subTest(args=args):
                code, out, err = self.run_exe(exe, args)
                self.assertEqual(code, 1)
                self.assertTrue(err.startswith("No se pudo extraer: Error de E/S: "), err)
                self.assertIn("CRC incorrecto", err)
                self.assertEqual(self.copies_left(), [])
        self.assertFalse(os.path.exists(os.path.join(self.box, "dirfirst")))
        self.assertEqual(os.listdir(existing), ["antes.txt"])
        self.assertEqual(self.outside(existing), [])

    def test_a_link_put_in_place_of_the_new_destination_is_not_followed(self):
        exe = self.sfx("carrera.exe", self.archive, "zip")
        victim = os.path.join(self.scratch, "victima")
        os.makedirs(victim)
        swapper = swap_when_made(self.scratch, "destino", victim)
        code, out, err = self.extract(exe)
        swapper.join()
        self.assertEqual(os.listdir(victim), [])
        # The run either met the link where it opens the folder it made (and stopped) or
        # wrote into that folder, wherever it went.
        if code == 0:
            self.assertEqual(sorted(os.listdir(self.dest + ".aside")), ["a.txt", "b"])
        else:
            self.assertIn("symbolic links", err)
        self.assertEqual(self.copies_left(), [])

    def test_offsets_and_lengths_that_do_not_add_up(self):
        big = (1 << 64) - 1
        for shift in ({"offset_delta": 1}, {"offset_delta": -1}, {"length_delta": 1},
                      {"length_delta": -1}):
            with self.subTest(shift=shift):
                exe = self.sfx("malo.exe", self.archive, "zip", **shift)
                self.assert_failed(self.extract(exe), NO_ARCHIVE)
        for offset, length in ((big, 2), (2, big), (big, big), (big - 10, 11)):
            with self.subTest(offset=offset, length=length):
                exe = os.path.join(self.box, "desborde.exe")
                with open(exe, "wb") as f:
                    f.write(stub_bytes() + self.archive + trailer(offset, length, b"zip"))
                os.chmod(exe, 0o755)
                self.assert_failed(self.extract(exe), NO_ARCHIVE)

    def test_entries_that_climb_out_are_refused(self):
        marker = f"kordel-prueba-{os.getpid()}"
        for name in ("../x", "/" + os.path.join(self.scratch, marker).lstrip("/"),
                     "a/../../x", "/" + marker):
            with self.subTest(name=name):
                exe = self.sfx("trampa.exe", zip_bytes([("bien.txt", b"ok"), (name, b"mal")]), "zip")
                code, out, err = self.extract(exe)
                self.assertEqual(code, 1)
                self.assertEqual(err, "No se pudo extraer: Entrada insegura dentro del archivo "
                                      f"(posible zip-slip): {name}\n")
                self.assertEqual(self.copies_left(), [])
                self.assertEqual(self.outside(self.dest), [])
                self.assertFalse(os.path.exists("/" + marker))
                shutil.rmtree(self.dest, ignore_errors=True)

    def test_a_disagreeing_local_header_and_a_split_set_are_named(self):
        """An entry whose local header gives another CRC than the central directory is
        damaged; the last disk of an Info-ZIP split set is named as one, by the executable
        that carries it. Neither writes anything."""
        damaged = bytearray(self.archive)
        damaged[zipfile.ZipFile(io.BytesIO(self.archive)).getinfo("b/c.txt").header_offset + 14] ^= 1
        work = os.path.join(self.scratch, "work")
        os.makedirs(work)
        with open(os.path.join(work, "azar.bin"), "wb") as f:
            f.write(os.urandom(200_000))
        run_tool(["zip", "-q", "-s", "64k", "partido.zip", "azar.bin"], cwd=work)
        with open(os.path.join(work, "partido.zip"), "rb") as f:
            split = f.read()
        shutil.rmtree(work)
        split_exe = os.path.realpath(os.path.join(self.box, "partido.exe"))
        cases = [("distinto.exe", bytes(damaged), "Error del formato ZIP: la cabecera local no "
                  "coincide con el directorio central (CRC): b/c.txt"),
                 ("partido.exe", split, "Formato no soportado: leer un zip dividido en varias "
                  "partes: " + split_exe)]
        for name, archive, error in cases:
            with self.subTest(name=name):
                exe = self.sfx(name, archive, "zip")
                self.assert_failed(self.extract(exe), f"No se pudo extraer: {error}\n")
                self.assertFalse(os.path.exists(self.dest))

    def test_rar_link_out_of_the_destination_is_not_followed(self):
        # "up" links to "..", then "up/pwned.txt": the link is never made, so the file
        # lands in a folder "up" inside the destination.
        with open(os.path.join(RAR_FIXTURES, "rar5-evil-symlink-traversal.rar"), "rb") as f:
            exe = self.sfx("enlace.exe", f.read(), "rar")
        code, out, err = self.extract(exe)
        self.assertEqual((code, err), (0, ""))
        self.assertFalse(os.path.islink(os.path.join(self.dest, "up")))
        self.assertTrue(os.path.isfile(os.path.join(self.dest, "up", "pwned.txt")))
        self.assertEqual(self.outside(self.dest), [])
        self.assertEqual(self.copies_left(), [])

    def test_flipped_bytes_fail_with_the_formats_error(self):
        work = os.path.join(self.scratch, "work")
        os.makedirs(work)
        zip_error = "Error del formato ZIP: "
        seven_error = "Error del formato 7z: "
        rar_error = "Error del formato RAR: "
        io_error = "Error de E/S: "
        mid = None  # the middle of the archive: inside its data
        cases = [("zip", 40, zip_error), ("zip", mid, io_error), ("zip", -20, zip_error),
                 ("7z", 10, seven_error), ("7z", mid, io_error), ("7z", -20, seven_error),
                 ("rar", 10, rar_error), ("rar", mid, rar_error), ("tar", 10, io_error)]
        cases += [(tag, mid, io_error) for tag in ("tar.gz", "tar.xz", "tar.bz2", "tar.zst",
                                                   "gz", "xz", "bz2", "zst")]
        for tag, position, error in cases:
            with self.subTest(tag=tag, position=position):
                archive, _ = make_archive(tag, work)
                flipped = bytearray(archive)
                flipped[len(archive) // 2 if position is None else position] ^= 0xFF
                exe = self.sfx("volteado.exe", bytes(flipped), tag)
                code, out, err = self.extract(exe)
                self.assertEqual(code, 1, out)
                self.assertTrue(err.startswith("No se pudo extraer: " + error), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertEqual(self.copies_left(), [])
                self.assertEqual(self.outside(self.dest, work), [])
                shutil.rmtree(self.dest, ignore_errors=True)


    def test_cut_ends_of_compressed_tars_fail_with_the_decoders_error(self):
        # The tar's end blocks come before the cut: only the stream's end is missing.
        work = os.path.join(self.scratch, "work")
        os.makedirs(work)
        for tag, cut, codec in (("tar.gz", 8, "gzip"), ("tar.xz", 12, "xz"), ("tar.bz2", 4, "bzip2"),
                                ("tar.zst", 2, "zstd")):
            with self.subTest(tag=tag):
                archive, _ = make_archive(tag, work)
                exe = self.sfx("cortado.exe", archive[:-cut], tag)
                code, out, err = self.extract(exe)
                self.assertEqual(code, 1, out)
                self.assertEqual(err, f"No se pudo extraer: Error de E/S: flujo {codec} truncado\n")
                self.assertEqual(self.copies_left(), [])
                self.assertEqual(self.outside(self.dest, work), [])
                shutil.rmtree(self.dest, ignore_errors=True)

class Signals(KordelTest):
    """A stop signal while the program writes: it ends through its cancelled path. To stop
    it at a known point, its standard output is a pipe of one page that the test leaves
    unread, so the program blocks on a progress line."""

    def run_until_blocked(self, exe, args):
        read_end, write_end = os.pipe()
        fcntl.fcntl(read_end, fcntl.F_SETPIPE_SZ, 4096)
        process = subprocess.Popen([exe, *args], cwd=self.box, stdin=subprocess.DEVNULL,
                                   stdout=write_end, stderr=subprocess.PIPE, env=self.env)
        os.close(write_end)
        # Full once a whole progress line no longer fits.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            pending = struct.unpack("i", fcntl.ioctl(read_end, termios.FIONREAD, b"\0" * 4))[0]
            if pending > 4096 - LINE:
                break
            self.assertIsNone(process.poll(), "ended before its output filled the pipe")
            time.sleep(0.01)
        time.sleep(0.2)
        return process, read_end

    def stop(self, process, read_end, signal_number):
        process.send_signal(signal_number)
        out = b""
        while chunk := os.read(read_end, 65536):
            out += chunk
        os.close(read_end)
        err = process.stderr.read().decode()
        process.stderr.close()
        process.wait(timeout=60)
        return process.returncode, out.decode(), err

    def test_while_copying_the_archive_out(self):
        # 80 pieces of 1 MiB: more "preparando" lines than one page holds.
        archive = zip_bytes([("ceros.bin", bytes(80 << 20))], zipfile.ZIP_STORED)
        exe = self.sfx("copia.exe", archive, "zip")
        dest = os.path.join(self.scratch, "d")
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal_number):
                process, read_end = self.run_until_blocked(exe, ["-y", "--dir", dest])
                self.assertTrue(self.copies_left())  # the copy is being written
                code, out, err = self.stop(process, read_end, signal_number)
                self.assertEqual((code, err), (1, CANCELLED))
                self.assertNotIn("ceros.bin", out)
                self.assertEqual(self.copies_left(), [])
                self.assertFalse(os.path.exists(dest))

    def test_while_extracting_an_entry(self):
        # A small archive of 100 MiB of zeros: the extraction's lines fill the page.
        archive = zip_bytes([("ceros.bin", bytes(100 << 20))])
        exe = self.sfx("ceros.exe", archive, "zip")
        dest = os.path.join(self.scratch, "d")
        process, read_end = self.run_until_blocked(exe, ["-y", "--dir", dest])
        self.assertTrue(os.path.exists(os.path.join(dest, "ceros.bin")))  # being written
        code, out, err = self.stop(process, read_end, signal.SIGTERM)
        self.assertEqual((code, err), (1, CANCELLED))
        self.assertFalse(os.path.exists(dest))  # the partial file went, and the folder made for it
        self.assertEqual(self.copies_left(), [])


class ClosedOutput(KordelTest):
    def test_a_reader_that_goes_away_fails_the_extraction(self):
        # 512 MiB of zeros make some hundred progress lines while the entry is written; a
        # pipe of one page holds about seventy, so the program is still extracting when the
        # reader closes after the entry's first line.
        work = os.path.join(self.scratch, "w")
        os.makedirs(work)
        packed = os.path.join(work, "ceros.zip")
        with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            with z.open("ceros.bin", "w", force_zip64=True) as entry:
                for _ in range(512):
                    entry.write(bytes(1 << 20))
        with open(packed, "rb") as f:
            exe = self.sfx("ceros.exe", f.read(), "zip")
        dest = os.path.join(self.scratch, "d")
        read_end, write_end = os.pipe()
        fcntl.fcntl(read_end, fcntl.F_SETPIPE_SZ, 4096)
        process = subprocess.Popen([exe, "-y", "--dir", dest], cwd=self.box,
                                   stdin=subprocess.DEVNULL, stdout=write_end,
                                   stderr=subprocess.PIPE, env=self.env)
        os.close(write_end)
        seen = b""
        while b"ceros.bin" not in seen:
            byte = os.read(read_end, 1)
            self.assertTrue(byte, "no progress line came")
            seen += byte
        os.close(read_end)
        err = process.stderr.read().decode()
        process.stderr.close()
        process.wait(timeout=120)
        self.assertEqual(process.returncode, 1, err)
        self.assertTrue(err.startswith("No se pudo extraer: Error de E/S: "), err)
        self.assertIn("(os error 32)", err)
        self.assertFalse(os.path.exists(dest))  # the partial file went, and the folder made for it
        self.assertEqual(self.copies_left(), [])


def main():
    global KORDEL, RAR_FIXTURES
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    KORDEL = os.path.abspath(sys.argv[1])
    RAR_FIXTURES = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]])


if __name__ == "__main__":
    main()
