#!/usr/bin/env python3
"""The notices kordel carries: every library archive that the linker took into kordel has
its notice in what "kordel --avisos" prints, and the same text travels in the TERCEROS.txt
shipped beside Morvek.

The archives are read from the linker's map of kordel's own link (its LOAD lines), so a
library added to the link later without a notice fails here.

Usage: kordel_notices_test.py <kordel> <kordel's link map> <build folder> <notices file>
                              <shipped TERCEROS.txt>
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

KORDEL = MAP = BUILD = NOTICES = SHIPPED = ""

# Parts of the C library, which the system loads: libc_nonshared.a holds the few pieces of
# glibc that are always linked in, each with the C library's own permission to link them
# into any program without conditions.
C_LIBRARY = {"libc_nonshared.a"}

# "Name (liba.a, libb.a)", a web address or nothing, then a line of dashes.
HEADING = re.compile(r"^(?P<title>.+) \((?P<archives>[^()]+\.a)\)\n(?:https?://\S+\n)?-{3,}\n",
                     re.MULTILINE)


def linked_archives(map_text, build):
    """The library archives on the link line that are not the project's own."""
    found = set()
    for line in map_text.splitlines():
        if not line.startswith("LOAD "):
            continue
        path = os.path.normpath(os.path.join(build, line[len("LOAD "):].strip()))
        if not path.endswith(".a") or path.startswith(os.path.normpath(build) + os.sep):
            continue
        found.add(os.path.basename(path))
    return found - C_LIBRARY


def notice_sections(text):
    """Each archive named in a heading, with the text of its section."""
    headings = list(HEADING.finditer(text))
    sections = {}
    for i, heading in enumerate(headings):
        end = headings[i + 1].start() if i + 1 < len(headings) else len(text)
        body = text[heading.end():end]
        for archive in heading.group("archives").split(","):
            sections[archive.strip()] = body
    return sections


class Notices(unittest.TestCase):
    def run_kordel(self, *args):
        with tempfile.TemporaryDirectory(prefix="kordel-avisos-") as scratch:
            done = subprocess.run([KORDEL, *args], cwd=scratch, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=60,
                                  env=dict(os.environ, TMPDIR=scratch, LC_ALL="C.UTF-8"))
            self.assertEqual(os.listdir(scratch), [], "--avisos wrote something")
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def test_every_linked_library_has_its_notice_in_the_output(self):
        with open(MAP, encoding="utf-8", errors="replace") as f:
            archives = linked_archives(f.read(), BUILD)
        # The map is the link's own record: the RAR library and the crypto are there (and,
        # but in a sanitized build, the C++ runtime).
        self.assertTrue({"libunrar.a", "libcrypto.a"} <= archives, archives)
        code, out, err = self.run_kordel("--avisos")
        self.assertEqual((code, err), (0, ""))
        sections = notice_sections(out)
        missing = sorted(archives - sections.keys())
        self.assertEqual(missing, [], "linked into kordel without a notice in --avisos")
        for archive in sorted(archives):
            with self.subTest(archive=archive):
                body = sections[archive]
                self.assertRegex(body, re.compile(r"copyright|public domain", re.IGNORECASE))
                if "Apache License" in body:  # the licence asks for its own full text
                    self.assertIn("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION",
                                  out)
                    self.assertIn("END OF TERMS AND CONDITIONS", out)

    def test_the_output_is_the_notices_file_as_it_is(self):
        with open(NOTICES, encoding="utf-8") as f:
            notices = f.read()
        for args in (["--avisos"], ["-y", "--avisos", "--dir", "x"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_kordel(*args), (0, notices, ""))

    def test_the_notices_travel_beside_morvek_after_its_own(self):
        with open(NOTICES, encoding="utf-8") as f:
            notices = f.read()
        with open(SHIPPED, encoding="utf-8") as f:
            shipped = f.read()
        self.assertTrue(shipped.startswith("Avisos de terceros de Morvek"), shipped[:200])
        self.assertTrue(shipped.endswith("\n\n\n" + notices), shipped[-200:])


def main():
    global KORDEL, MAP, BUILD, NOTICES, SHIPPED
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    KORDEL, MAP, BUILD, NOTICES, SHIPPED = (os.path.abspath(a) for a in sys.argv[1:6])
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[6:]])


if __name__ == "__main__":
    main()
