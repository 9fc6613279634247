#!/usr/bin/python3
"""Draws the viewer dialogs' pictures as 24-bit BMP files in the folder given:
the key of the password prompts (3115) and the title-strip pieces of the
viewer controls: the product mark (3120), the strip's background (3121) and
the two strip buttons, details (3148) and save (3149); and the security
sheet's pictures of a mail: plain (5116), signed (3117), encrypted (3114),
signed and encrypted (3116)."""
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


def canvas(w, h, colour):
    return [[colour] * w for _ in range(h)]


def key():
    w = h = 32
    px = canvas(w, h, (0xFF, 0xFF, 0xFF))
    gold, dark = (0xE0, 0xB0, 0x30), (0x70, 0x50, 0x10)
    for y in range(h):
        for x in range(w):
            dx, dy = x - 10, y - 10
            d = dx * dx + dy * dy
            if 20 <= d <= 64:
                px[y][x] = gold
            elif 64 < d <= 81:
                px[y][x] = dark
    for i in range(14, 28):  # the shaft, down and to the right
        for t in range(-1, 2):
            px[i][i + t] = gold
    for x, y in ((24, 22), (25, 21), (27, 25), (28, 24)):  # the bit
        px[y][x] = dark
    return w, h, px


def strip_mark():
    w, h = 120, 28
    px = canvas(w, h, (0x1F, 0x3F, 0x7F))
    for y in range(6, 22):
        for x in range(6, 22):
            px[y][x] = (0xF0, 0xF0, 0xF0) if (x - 6) // 4 % 2 == (y - 6) // 4 % 2 else (0x40, 0x90, 0xD0)
    return w, h, px


def strip_background():
    w, h = 8, 28
    px = [[(0x1F + y * 2, 0x3F + y * 2, 0x7F + y * 2) for _ in range(w)] for y in range(h)]
    return w, h, px


def strip_button(colour):
    w, h = 64, 22
    px = canvas(w, h, (0xE8, 0xE8, 0xE8))
    for y in range(h):
        for x in range(w):
            if x in (0, w - 1) or y in (0, h - 1):
                px[y][x] = (0x60, 0x60, 0x60)
    for y in range(6, 16):
        for x in range(6, 16):
            px[y][x] = colour
    return w, h, px


def envelope():
    w = h = 32
    px = canvas(w, h, (0xFF, 0xFF, 0xFF))
    paper, edge = (0xF4, 0xEE, 0xD8), (0x80, 0x70, 0x50)
    for y in range(6, 26):
        for x in range(2, 30):
            px[y][x] = edge if x in (2, 29) or y in (6, 25) else paper
    for x in range(2, 30):  # the flap's two edges meet in the middle
        y = 6 + min(x - 2, 29 - x) * 10 // 14
        px[y][x] = edge
    return w, h, px


def with_seal(pic):
    w, h, px = pic
    red, dark = (0xC8, 0x20, 0x20), (0x70, 0x10, 0x10)
    for y in range(h):
        for x in range(w):
            d = (x - 8) ** 2 + (y - 22) ** 2
            if d <= 30:
                px[y][x] = red if d < 20 else dark
    return w, h, px


def with_lock(pic):
    w, h, px = pic
    body, shackle = (0xE0, 0xB0, 0x30), (0x60, 0x60, 0x60)
    for y in range(18, 30):
        for x in range(19, 31):
            px[y][x] = body
    for y in range(11, 18):  # the shackle's sides and top
        for x in (21, 22, 27, 28):
            px[y][x] = shackle
    for x in range(21, 29):
        px[11][x] = shackle
    return w, h, px


def main(out):
    pictures = {
        3115: key(),
        3120: strip_mark(),
        3121: strip_background(),
        3148: strip_button((0x30, 0x80, 0x30)),
        3149: strip_button((0x30, 0x50, 0xB0)),
        5116: envelope(),
        3117: with_seal(envelope()),
        3114: with_lock(envelope()),
        3116: with_lock(with_seal(envelope())),
    }
    for number, (w, h, px) in pictures.items():
        write("%s/qmrui%d.bmp" % (out, number), w, h, px)


if __name__ == "__main__":
    main(sys.argv[1])
