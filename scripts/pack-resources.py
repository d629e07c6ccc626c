#!/usr/bin/env python3
"""Packs files into one blob read by common/resource.

Format: magic b"VEKPACK1", then per file: u32 path length, path bytes
(relative to root, '/' separated), u64 data length, data. Little-endian.
Files are written in sorted path order so the blob is reproducible.

Usage:
  pack-resources.py <out> <root> <dir>...           the files below <root>/<dir>
  pack-resources.py --files <out> <path>=<file>...  each <file> stored as <path>
"""
import os
import struct
import sys


def listed_files(args):
    entries = []
    for arg in args:
        rel, sep, full = arg.partition("=")
        if not sep or not rel or not full:
            sys.exit("pack-resources: expected <path>=<file>, got " + arg)
        entries.append((rel, full))
    return entries


def main():
    if sys.argv[1] == "--files":
        write(sys.argv[2], listed_files(sys.argv[3:]))
        return
    out, root, dirs = sys.argv[1], sys.argv[2], sys.argv[3:]
    entries = []
    for d in dirs:
        base = os.path.join(root, d)
        for dirpath, _, names in os.walk(base):
            for n in names:
                full = os.path.join(dirpath, n)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                if n in (".gitkeep", "CMakeLists.txt"):
                    continue
                entries.append((rel, full))
    write(out, entries)


def write(out, entries):
    entries.sort()
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(b"VEKPACK1")
        for rel, full in entries:
            p = rel.encode()
            with open(full, "rb") as src:
                data = src.read()
            f.write(struct.pack("<I", len(p)))
            f.write(p)
            f.write(struct.pack("<Q", len(data)))
            f.write(data)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
