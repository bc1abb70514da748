#!/usr/bin/env python3
"""Writes small tar archives byte by byte, one per case, into the folder given: every type
flag, with the size field zero or not, its data present or not, in the ustar, GNU, v7 and
pax flavours. Each holds a file "first.txt", the entry of the case ("e", or "e/" for
folders and for old-style folders), then a file "after.txt". The case's type flag is the
archive name's part after the last '-', as two hex digits."""

import os
import sys

FLAVOURS = ("ustar", "gnu", "v7", "pax")
TYPES = b"0\x0012345679DgxXVLKSMNZ"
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
    elif flavour == "gnu":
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
    link = b"first.txt" if kind in b"12" else b""
    out += header(name, kind, size, flavour, link)
    if with_data:
        out += padded(DATA)
    out += member(b"after.txt", b"after", flavour)
    return out + bytes(1024)


def main():
    folder = sys.argv[1]
    for flavour in FLAVOURS:
        for kind in TYPES:
            names = [b"e/"] if kind in b"5D" else [b"e"]
            if kind in b"0\x00":
                names.append(b"e/")  # an old-style folder
            for name in names:
                for size in (0, len(DATA)):
                    for with_data in (False, True):
                        case = "%s-%s-%d-%s-%02x" % (flavour, "dir" if name.endswith(b"/") else "e",
                                                     size, "data" if with_data else "nodata", kind)
                        with open(os.path.join(folder, case + ".tar"), "wb") as f:
                            f.write(archive(kind, name, size, with_data, flavour))


if __name__ == "__main__":
    main()
