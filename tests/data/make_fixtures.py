#!/usr/bin/env python3
"""Writes the crafted packages under unsafe-packages/.

Each holds a harmless entry first and then one entry that would land outside the folder
the package is unpacked into. Ordinary ZIP tools refuse or rewrite such names, so they
are made here byte for byte. Fixed timestamps keep the output identical on every run:

    python3 tests/data/make_fixtures.py
"""

import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "unsafe-packages")
STAMP = (2024, 1, 2, 3, 4, 6)
UNIX = 3
REGULAR_FILE = 0o100644 << 16
SYMLINK = 0o120777 << 16


def entry(name, mode=REGULAR_FILE):
    info = zipfile.ZipInfo(name, date_time=STAMP)
    info.create_system = UNIX
    info.external_attr = mode
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def write(file_name, entries):
    with zipfile.ZipFile(os.path.join(OUT, file_name), "w") as archive:
        archive.writestr(entry("fonts/readme.txt"), b"harmless entry before the bad one\n")
        for info, data in entries:
            archive.writestr(info, data)


def main():
    os.makedirs(OUT, exist_ok=True)
    write("parent-dir.zip", [(entry("../escaped.txt"), b"written above the target\n")])
    write("absolute.zip", [(entry("/tmp/tolvar-absolute-entry.txt"), b"written at an absolute path\n")])
    write("backslash.zip", [(entry("..\\escaped.txt"), b"written above the target on Windows\n")])
    write("drive-letter.zip", [(entry("C:/tolvar-drive-entry.txt"), b"written on drive C:\n")])
    # The link points two levels up from fonts/outside, i.e. at the parent of the target
    # folder; the next entry is then written through it.
    write(
        "symlink.zip",
        [
            (entry("fonts/outside", SYMLINK), b"../.."),
            (entry("fonts/outside/escaped.txt"), b"written through the link\n"),
        ],
    )


if __name__ == "__main__":
    main()
