#!/usr/bin/python3
"""Draws the reader list's images (bitmap 3129): a strip of 20 x 16 pixel
images, 8-bit with a palette whose first entry is the background, so that a
transparent load shows the window colour there. Image 0: a card reader with a
card in its slot; image 1: the reader alone. Written as reader3129.bmp into
the folder given."""
import os
import struct
import sys

W, H, N = 20, 16, 2
palette = [
    (0xFF, 0x00, 0xFF),  # 0 background (made transparent by the load)
    (0x40, 0x40, 0x40),  # 1 outline
    (0xC0, 0xC0, 0xC0),  # 2 reader body (a 3D face colour, mapped on load)
    (0x80, 0x80, 0x80),  # 3 slot
    (0x20, 0x60, 0xC0),  # 4 card
    (0xF0, 0xC0, 0x30),  # 5 chip
    (0x30, 0xB0, 0x40),  # 6 light
]


def draw(with_card):
    px = [[0] * W for _ in range(H)]
    # reader body: rows 8..14, columns 1..18, with an outline
    for y in range(8, 15):
        for x in range(1, 19):
            edge = y in (8, 14) or x in (1, 18)
            px[y][x] = 1 if edge else 2
    for x in range(4, 16):
        px[10][x] = 3  # slot
    px[12][15] = px[12][16] = 6  # light
    if with_card:
        # card standing in the slot: rows 1..10, columns 5..14
        for y in range(1, 11):
            for x in range(5, 15):
                edge = y == 1 or x in (5, 14)
                px[y][x] = 1 if edge else 4
        for y in range(3, 6):
            for x in range(7, 10):
                px[y][x] = 5  # chip
    return px


def main(out):
    images = [draw(True), draw(False)]
    width = W * N
    row = (width + 3) & ~3
    pixels = bytearray()
    for y in reversed(range(H)):  # bottom-up
        line = bytearray()
        for img in images:
            line += bytes(img[y])
        line += b"\0" * (row - width)
        pixels += line
    pal = bytearray()
    for r, g, b in palette + [(0, 0, 0)] * (256 - len(palette)):
        pal += bytes((b, g, r, 0))
    offset = 14 + 40 + len(pal)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, H, 1, 8, 0, len(pixels), 2835, 2835, 256, 0)
    with open(out, "wb") as f:
        f.write(header + info + pal + pixels)


if __name__ == "__main__":
    main(os.path.join(sys.argv[1], "reader3129.bmp"))
