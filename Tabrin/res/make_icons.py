#!/usr/bin/python3
"""Draws the printer list's two icons (16 and 32 pixels, 32-bit with alpha):
2002 the default printer (a printer with a check mark), 2003 any other."""
import struct
import sys


def printer(size, check):
    s = size / 16.0
    px = [[(0, 0, 0, 0)] * size for _ in range(size)]

    def fill(x0, y0, x1, y1, c):
        for y in range(int(y0 * s), int(y1 * s)):
            for x in range(int(x0 * s), int(x1 * s)):
                px[y][x] = c

    fill(4, 1, 12, 6, (255, 255, 255, 255))     # paper in
    fill(1, 6, 15, 12, (96, 96, 104, 255))      # body
    fill(2, 7, 14, 8, (160, 160, 168, 255))
    fill(4, 10, 12, 15, (255, 255, 255, 255))   # paper out
    fill(12, 8, 14, 9, (40, 200, 40, 255))      # lamp
    if check:
        for i in range(5):
            fill(6 + i * 0.5, 11 + i * 0.6, 7 + i * 0.5, 12 + i * 0.6, (0, 150, 0, 255))
        for i in range(7):
            fill(8 + i * 0.8, 14 - i * 0.9, 9 + i * 0.8, 15 - i * 0.9, (0, 150, 0, 255))
    return px


def image(px):
    size = len(px)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b''.join(bytes((b, g, r, a)) for row in reversed(px) for (r, g, b, a) in row)
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(px):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + xor + bytes(mask)


def ico(check):
    images = [image(printer(n, check)) for n in (16, 32)]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in zip((16, 32), images):
        out += struct.pack('<BBBBHHII', n, n, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b''.join(images)


folder = sys.argv[1]
with open(folder + '/tabrin2002.ico', 'wb') as f:
    f.write(ico(True))
with open(folder + '/tabrin2003.ico', 'wb') as f:
    f.write(ico(False))
