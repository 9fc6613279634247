#!/usr/bin/python3
"""Writes the test images into the folder given: state3063.bmp, a strip of three
20-pixel images (8 bits, teal background in the top-left pixel) and app.ico
with a 16-pixel 4-bit image and a 32-pixel 32-bit image with alpha."""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else "."
os.makedirs(out, exist_ok=True)

# state3063.bmp (bitmap 3063): palette 0 teal (background), 1 red, 2 green, 3 blue.
W, H = 60, 20
palette = [(0, 128, 128), (255, 0, 0), (0, 160, 0), (0, 0, 255)]
def shape(x, y):
    k, lx = divmod(x, 20)
    if k == 0 and 4 <= lx < 16 and 4 <= y < 16: return 1      # square
    if k == 1 and (lx - 10) ** 2 + (y - 10) ** 2 < 36: return 2  # disc
    if k == 2 and y >= 4 and abs(lx - 10) <= (y - 4) // 2: return 3  # triangle
    return 0
stride = (W + 3) & ~3
rows = b"".join(bytes(shape(x, y) for x in range(W)) + b"\0" * (stride - W) for y in reversed(range(H)))
pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette) + b"\0" * 4 * (256 - len(palette))
off = 14 + 40 + len(pal)
bmp = struct.pack("<2sIHHI", b"BM", off + len(rows), 0, 0, off)
bmp += struct.pack("<IiiHHIIiiII", 40, W, H, 1, 8, 0, len(rows), 2835, 2835, 256, 0) + pal + rows
open(os.path.join(out, "state3063.bmp"), "wb").write(bmp)

# app.ico: 16x16 4-bit (yellow square on a masked border), 32x32 32-bit with alpha (purple disc).
def dib16():
    w = h = 16
    pal = [(0, 0, 0), (255, 255, 0)] + [(0, 0, 0)] * 14
    palb = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in pal)
    xor = b""
    andm = b""
    for y in reversed(range(h)):
        inside = [2 <= x < 14 and 2 <= y < 14 for x in range(w)]
        nib = [1 if i else 0 for i in inside]
        xor += bytes((nib[x] << 4) | nib[x + 1] for x in range(0, w, 2))  # 8 bytes, 4-byte aligned
        bits = 0
        for x in range(w):
            bits = (bits << 1) | (0 if inside[x] else 1)
        andm += struct.pack(">H", bits) + b"\0\0"
    hdr = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 4, 0, 0, 0, 0, 16, 0)
    return hdr + palb + xor + andm
def dib32():
    w = h = 32
    xor = b""
    for y in reversed(range(h)):
        for x in range(w):
            a = 255 if (x - 16) ** 2 + (y - 16) ** 2 < 144 else 0
            xor += struct.pack("<BBBB", 128, 0, 128, a)
    andm = b"\0" * (4 * h)
    hdr = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, 0, 0, 0, 0, 0)
    return hdr + xor + andm
images = [(16, 4, dib16()), (32, 32, dib32())]
ico = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
data = b""
for side, bpp, img in images:
    ico += struct.pack("<BBBBHHII", side, side, 16 if bpp == 4 else 0, 0, 1, bpp, len(img), offset + len(data))
    data += img
open(os.path.join(out, "app.ico"), "wb").write(ico + data)
