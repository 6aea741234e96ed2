#!/usr/bin/env python3
"""Wraps a PNG picture into a Windows icon file: one image, kept as PNG, as Windows Vista and
later read it. Usage: png_to_ico.py <in.png> <out.ico>"""
import os
import struct
import sys

png_path, ico_path = sys.argv[1], sys.argv[2]
with open(png_path, "rb") as f:
    png = f.read()
if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
    sys.exit(f"{png_path}: not a PNG picture")
width, height = struct.unpack(">II", png[16:24])
if not (0 < width <= 256 and 0 < height <= 256):
    sys.exit(f"{png_path}: an icon image is at most 256 x 256, this one is {width} x {height}")
# ICONDIR, then one ICONDIRENTRY (0 stands for 256 in its one-byte sizes), then the image.
header = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
with open(ico_path + ".part", "wb") as f:
    f.write(header + entry + png)
os.replace(ico_path + ".part", ico_path)
