#!/usr/bin/python3
"""Draws the title strip of the viewer control as 24-bit BMP files in the
folder given: its right end (207), its middle (208) and its left end (209),
each 40 pixels high: a blue band that darkens downwards, rounded at the ends."""
import struct
import sys


def write(path, w, h, px):
    row = (w * 3 + 3) & ~3
    data = bytearray()
    for y in reversed(range(h)):
        line = bytearray()
        for r, g, b in px[y]:
            line += bytes((b, g, r))
        data += line + b"\0" * (row - w * 3)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def band(w, h, end=None):
    px = []
    for y in range(h):
        shade = 0xE8 - y * 3
        line = []
        for x in range(w):
            colour = (0x30, 0x60, shade)
            if end is not None:
                # Round corners: white outside a quarter circle of radius 8.
                cx = x if end == "left" else w - 1 - x
                for cy in (y, h - 1 - y):
                    if cx < 8 and cy < 8 and (8 - cx) ** 2 + (8 - cy) ** 2 > 64:
                        colour = (0xFF, 0xFF, 0xFF)
            line.append(colour)
        px.append(line)
    return px


out = sys.argv[1]
write(f"{out}/qmrctrl207.bmp", 12, 40, band(12, 40, "right"))
write(f"{out}/qmrctrl208.bmp", 8, 40, band(8, 40))
write(f"{out}/qmrctrl209.bmp", 12, 40, band(12, 40, "left"))
