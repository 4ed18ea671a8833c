#!/usr/bin/env python3
"""Wraps one PNG image in an .ico file (Windows Vista and later read PNG entries):
png_to_ico.py <in.png> <out.ico>. A 256-pixel side is written as 0, as the format has it."""
import struct
import sys

with open(sys.argv[1], "rb") as f:
    png = f.read()
if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
    sys.exit(f"{sys.argv[1]} is not a PNG image")
width, height = struct.unpack(">II", png[16:24])
if not (0 < width <= 256 and 0 < height <= 256):
    sys.exit(f"{sys.argv[1]}: an icon is at most 256 pixels a side, not {width}x{height}")
header = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
with open(sys.argv[2], "wb") as f:
    f.write(header + entry + png)
