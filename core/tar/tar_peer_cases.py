#!/usr/bin/env python3
"""Writes small tar archives byte by byte, one per case, into the folder given: every type
flag, with the size field zero or not, its data present or not, in the ustar, GNU, v7 and
pax flavours, and the regular and folder flags with their name in a GNU long name record.
Each holds a file "first.txt", the entry of the case ("e", or "e/" for folders and, for
the regular flags, as an old-style folder), then a file "after.txt". Pax sparse files of
the forms 1.0 and 0.1 named "e" and "e/" hold a hole and DATA. The case's type flag is the
archive name's part after the last '-', as two hex digits."""

import os
import sys

FLAVOURS = ("ustar", "gnu", "v7", "pax", "gnulong")
TYPES = b"0\x0012345679DgxXVLKSMNZ"
REGULAR_TYPES = b"0\x007"
LONG_NAME_TYPES = REGULAR_TYPES + b"5"
SPARSE_HOLE = 5
DATA = b"HELLO"
TIME = 1_600_000_000


def octal(value, length):
    return b"%0*o\0" % (length - 1, value)


def header(name, kind, size, flavour, link=b""):
    block = bytearray(512)
    block[0:len(name)] = name
    block[100:108] = octal(0o644, 8)
    block[108:116] = octal(0, 8)
    block[116:124] = octal(0, 8)
    block[124:136] = octal(size, 12)
    block[136:148] = octal(TIME, 12)
    block[156] = kind
    block[157:157 + len(link)] = link
    if flavour in ("ustar", "pax"):
        block[257:265] = b"ustar\x0000"
    elif flavour in ("gnu", "gnulong"):
        block[257:265] = b"ustar  \x00"
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def padded(data):
    return data + bytes(-len(data) % 512)


def pax_record(key, value):
    body = b" %s=%s\n" % (key, value)
    length = len(body) + 1
    while len(str(length)) + len(body) != length:
        length += 1
    return str(length).encode() + body


def member(name, data, flavour):
    return header(name, ord("0"), len(data), flavour) + padded(data)


def archive(kind, name, size, with_data, flavour):
    out = member(b"first.txt", b"first", flavour)
    if flavour == "pax":
        records = pax_record(b"path", name) + (pax_record(b"size", b"%d" % size) if size else b"")
        out += header(b"PaxHeaders/e", ord("x"), len(records), flavour) + padded(records)
    elif flavour == "gnulong":
        long_name = name + b"\0"
        out += header(b"././@LongLink", ord("L"), len(long_name), flavour) + padded(long_name)
        name = b"short"
    link = b"first.txt" if kind in b"12" else b""
    out += header(name, kind, size, flavour, link)
    if with_data:
        out += padded(DATA)
    out += member(b"after.txt", b"after", flavour)
    return out + bytes(1024)


def sparse_archive(form, name):
    """A regular entry with GNU.sparse.* records: a hole of SPARSE_HOLE bytes, then DATA."""
    real_size = b"%d" % (SPARSE_HOLE + len(DATA))
    region = b"%d" % SPARSE_HOLE, b"%d" % len(DATA)
    if form == "sparse10":
        records = (pax_record(b"GNU.sparse.major", b"1") + pax_record(b"GNU.sparse.minor", b"0") +
                   pax_record(b"GNU.sparse.name", name) + pax_record(b"GNU.sparse.realsize", real_size))
        data = padded(b"1\n%s\n%s\n" % region) + DATA
        stored_name = b"GNUSparseFile.0/" + name
    else:
        records = (pax_record(b"path", name) + pax_record(b"GNU.sparse.size", real_size) +
                   pax_record(b"GNU.sparse.numblocks", b"1") + pax_record(b"GNU.sparse.map", b"%s,%s" % region))
        data = DATA
        stored_name = name
    out = member(b"first.txt", b"first", "pax")
    out += header(b"PaxHeaders/e", ord("x"), len(records), "pax") + padded(records)
    out += header(stored_name, ord("0"), len(data), "pax") + padded(data)
    out += member(b"after.txt", b"after", "pax")
    return out + bytes(1024)


def write(folder, case, data):
    with open(os.path.join(folder, case + ".tar"), "wb") as f:
        f.write(data)


def main():
    folder = sys.argv[1]
    for flavour in FLAVOURS:
        for kind in LONG_NAME_TYPES if flavour == "gnulong" else TYPES:
            names = [b"e/"] if kind in b"5D" else [b"e"]
            if kind in REGULAR_TYPES:
                names.append(b"e/")  # an old-style folder
            for name in names:
                for size in (0, len(DATA)):
                    for with_data in (False, True):
                        case = "%s-%s-%d-%s-%02x" % (flavour, "dir" if name.endswith(b"/") else "e",
                                                     size, "data" if with_data else "nodata", kind)
                        write(folder, case, archive(kind, name, size, with_data, flavour))
    for form in ("sparse10", "sparse01"):
        for name in (b"e", b"e/"):
            case = "pax-%s-%s-%02x" % ("dir" if name.endswith(b"/") else "e", form, ord("0"))
            write(folder, case, sparse_archive(form, name))


if __name__ == "__main__":
    main()
