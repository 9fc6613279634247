#!/usr/bin/python3
"""Draws the certificate viewer's pictures as 8-bit BMP files in the folder
given: the general page's header by verification kind (valid, warning, error)
for Korean and for other languages (an emblem and a rule; the page writes the
verdict between them), on purple (128, 0, 128), the colour the
page leaves out when it draws them, and the details list's image strip (one
20 x 20 field picture whose top-left pixel is the mask colour)."""
import sys

from make_location_images import write

PURPLE = (0x80, 0x00, 0x80)
WHITE = (0xFF, 0xFF, 0xFF)
KINDS = {  # kind: colour of the emblem and the rule
    "valid": (0x20, 0x90, 0x40),
    "warning": (0xE0, 0xA0, 0x10),
    "error": (0xC8, 0x28, 0x28),
}


def mark(px, kind, cx, cy):
    """The sign inside the emblem: a tick, an exclamation mark or a cross."""
    if kind == "valid":
        points = [(cx - 7 + i, cy + i // 2) for i in range(6)] + [(cx - 2 + i, cy + 3 - i) for i in range(11)]
    elif kind == "warning":
        points = [(cx, cy - 9 + i) for i in range(12)] + [(cx, cy + 6), (cx, cy + 7)]
    else:
        points = [(cx - 6 + i, cy - 6 + i) for i in range(13)] + [(cx - 6 + i, cy + 6 - i) for i in range(13)]
    for x, y in points:
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                px[y + dy][x + dx] = WHITE


def header(kind, korean, w=360, h=44):
    colour = KINDS[kind]
    px = [[PURPLE] * w for _ in range(h)]
    cx, cy, r = 22, 22, 18
    for y in range(h):
        for x in range(2 * r + 6):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                px[y][x] = colour
    mark(px, kind, cx, cy)
    # The rule under the header: a double one in the Korean pictures.
    rules = (34, 38) if korean else (36,)
    for y in rules:
        for x in range(48, w - 4):
            px[y][x] = colour
    # Above the rule the page writes the verdict's own text.
    return px


def field_strip():
    bg = (0xFF, 0x00, 0xFF)
    px = [[bg] * 20 for _ in range(20)]
    for y in range(3, 17):
        for x in range(4, 16):
            edge = y in (3, 16) or x in (4, 15)
            px[y][x] = (0x40, 0x40, 0x40) if edge else (0xF8, 0xF8, 0xF0)
    for y in (6, 9, 12):
        for x in range(7, 13):
            px[y][x] = (0x30, 0x60, 0xC0)
    return px


def main(out):
    ids = {  # id: (kind, Korean)
        3072: ("valid", True), 3071: ("warning", True), 3070: ("error", True),
        3075: ("valid", False), 3074: ("warning", False), 3073: ("error", False),
    }
    for rid, (kind, korean) in ids.items():
        write(f"{out}/view{rid}.bmp", 360, 44, header(kind, korean))
    write(f"{out}/view3067.bmp", 20, 20, field_strip())


if __name__ == "__main__":
    main(sys.argv[1])
