#!/usr/bin/python3
"""Draws the viewer dialogs' pictures as 24-bit BMP files in the folder given:
the key of the password prompts (3115); the viewer controls' title-strip
buttons, each normal and pressed: details, an "i" in a ring (3121, 3120),
print, a printer (3124, 3123), and attachments, a paper clip (3149, 3148); and
the security sheet's pictures of a mail: plain (5116), signed (3117),
encrypted (3114), signed and encrypted (3116). The buttons show symbols, so
one picture serves both languages."""
import math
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


# The strip is a blue band: the buttons are light faces with a dark edge and a
# dark symbol, so they stand out from it and their symbol from them. No colour
# is one of the greys that loading with the 3-D colour mapping replaces.
INK = (0x14, 0x2C, 0x66)
EDGE = (0x10, 0x1C, 0x40)


def blend(under, over, a):
    return tuple(int(round(u + (o - u) * a)) for u, o in zip(under, over))


def strip_button(symbol, w, pressed):
    """A w x 23 button face with its bevel and the symbol (a function that
    tells whether a point, relative to the centre, is ink) drawn smooth."""
    h = 23
    px = []
    for y in range(h):
        top, bottom = ((0xD6, 0xDA, 0xE2), (0xE8, 0xEB, 0xF0)) if pressed else ((0xFC, 0xFC, 0xFA), (0xDA, 0xDE, 0xE6))
        face = blend(top, bottom, y / (h - 1))
        px.append([face] * w)
    light, shade = ((0x9A, 0xA2, 0xB4), (0xFA, 0xFA, 0xFA)) if pressed else ((0xFA, 0xFA, 0xFA), (0x9A, 0xA2, 0xB4))
    for x in range(1, w - 1):
        px[1][x], px[h - 2][x] = light, shade
    for y in range(1, h - 1):
        px[y][1], px[y][w - 2] = light, shade
    for x in range(w):
        px[0][x] = px[h - 1][x] = EDGE
    for y in range(h):
        px[y][0] = px[y][w - 1] = EDGE
    shift = 1 if pressed else 0
    cx, cy = (w - 1) / 2 + shift, (h - 1) / 2 + shift
    n = 4
    for y in range(2, h - 2):
        for x in range(2, w - 2):
            hits = sum(symbol(x - 0.5 + (i + 0.5) / n - cx, y - 0.5 + (j + 0.5) / n - cy) for i in range(n) for j in range(n))
            if hits:
                px[y][x] = blend(px[y][x], INK, hits / (n * n))
    return w, h, px


def info_symbol(x, y):
    d = math.hypot(x, y)
    if 6.6 <= d <= 8.6:  # the ring
        return True
    if math.hypot(x, y + 3.6) <= 1.4:  # the dot
        return True
    return -1.2 <= x <= 1.2 and -0.8 <= y <= 4.6  # the stem


def printer_symbol(x, y):
    body = -9 <= x <= 9 and -2.5 <= y <= 4
    sheet_in = -5.5 <= x <= 5.5 and -8.5 <= y <= -2.5
    sheet_out = -5.5 <= x <= 5.5 and 1.5 <= y <= 8.5
    if sheet_out:  # white paper with an edge and two lines of print
        edge = x <= -4.5 or x >= 4.5 or y >= 7.5
        return edge or (abs(y - 3.7) <= 0.5 and x < 3) or (abs(y - 5.7) <= 0.5 and x < 2)
    if sheet_in:
        return x <= -4.5 or x >= 4.5 or y <= -7.5
    return body and not (-7.5 <= x <= -5.8 and -1.2 <= y <= 0.2)  # a light on the body


def clip_path():
    """The paper clip as a polyline: three straight runs joined by half turns."""
    pts = []

    def run(x, y0, y1):
        for k in range(9):
            pts.append((x, y0 + (y1 - y0) * k / 8))

    def turn(cx, cy, r, a0, a1):
        for k in range(13):
            a = math.radians(a0 + (a1 - a0) * k / 12)
            pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))

    run(1.0, -3.0, 5.0)
    turn(-0.5, 5.0, 1.5, 0, 180)
    run(-2.0, 5.0, -5.5)
    turn(0.5, -5.5, 2.5, 180, 360)
    run(3.0, -5.5, 6.5)
    turn(0.0, 6.5, 3.0, 0, 180)
    run(-3.0, 6.5, -1.0)
    return pts


CLIP = clip_path()


def clip_symbol(x, y):
    # The clip leans to the right, as one drawn on paper.
    a = math.radians(-30)
    u, v = x * math.cos(a) - y * math.sin(a), x * math.sin(a) + y * math.cos(a)
    for (x0, y0), (x1, y1) in zip(CLIP, CLIP[1:]):
        dx, dy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((u - x0) * dx + (v - y0) * dy) / (dx * dx + dy * dy or 1)))
        if math.hypot(u - x0 - t * dx, v - y0 - t * dy) <= 0.85:
            return True
    return False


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
        3121: strip_button(info_symbol, 78, False),
        3120: strip_button(info_symbol, 78, True),
        3124: strip_button(printer_symbol, 78, False),
        3123: strip_button(printer_symbol, 78, True),
        3149: strip_button(clip_symbol, 77, False),
        3148: strip_button(clip_symbol, 77, True),
        5116: envelope(),
        3117: with_seal(envelope()),
        3114: with_lock(envelope()),
        3116: with_lock(with_seal(envelope())),
    }
    for number, (w, h, px) in pictures.items():
        write("%s/qmrui%d.bmp" % (out, number), w, h, px)


if __name__ == "__main__":
    main(sys.argv[1])
