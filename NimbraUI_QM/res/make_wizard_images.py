#!/usr/bin/python3
"""Draws the import and export wizards' pictures as 8-bit BMP files in the
folder given: the side picture of the introduction and finish pages (a band
shading from dark to light blue with a certificate and a key on it, in a
margin of the window's colour, drawn stretched over the page's panel) and the DER file list's image strip (two
20 x 20 images, certificate and key, on magenta, the top-left pixel the
list leaves out)."""
import sys

from make_location_images import BG, write

INK = (0x20, 0x20, 0x20)
PAPER = (0xF8, 0xF4, 0xE0)
SEAL = (0xC0, 0x30, 0x30)
GOLD = (0xD8, 0xA8, 0x20)


def certificate(px, left, top, w, h):
    """A sheet with lines of text and a seal in its lower right corner."""
    for y in range(top, top + h):
        for x in range(left, left + w):
            edge = y in (top, top + h - 1) or x in (left, left + w - 1)
            px[y][x] = INK if edge else PAPER
    step = max(2, h // 6)
    for y in range(top + step, top + h - step - 1, step):
        for x in range(left + 2, left + w * 2 // 3):
            px[y][x] = INK
    r = max(1, min(w, h) // 5)
    cx, cy = left + w - r - 2, top + h - r - 2
    for y in range(cy - r, cy + r + 1):
        for x in range(cx - r, cx + r + 1):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                px[y][x] = SEAL


def key(px, left, top, size):
    """A ring with a shaft and two teeth."""
    r = size // 4
    cx, cy = left + r + 1, top + size // 2
    for y in range(top, top + size):
        for x in range(left, left + 2 * r + 3):
            d = (x - cx) ** 2 + (y - cy) ** 2
            if (r - max(1, r // 2)) ** 2 <= d <= r * r:
                px[y][x] = GOLD
    thick = max(1, size // 10)
    for x in range(cx + r, left + size):
        for y in range(cy - thick // 2, cy + thick - thick // 2):
            px[y][x] = GOLD
    for tooth in (left + size - 1 - thick, left + size - 1 - 3 * thick):
        for y in range(cy, min(top + size, cy + size // 4)):
            for x in range(tooth, tooth + thick):
                px[y][x] = GOLD


def side_picture(w=164, h=314, margin=4):
    # The margin is in the top-left pixel's colour, which a transparent load
    # turns into the window's.
    px = [[BG] * w for _ in range(h)]
    for y in range(margin, h - margin):
        shade = y * 96 // h  # 96 shades, well inside the palette
        for x in range(margin, w - margin):
            px[y][x] = (0x10 + shade // 2, 0x30 + shade, 0x80 + shade)
    certificate(px, 22, 60, 120, 84)
    key(px, 40, 170, 84)
    return px


def row_images():
    strip = [[BG] * 40 for _ in range(20)]
    certificate(strip, 2, 3, 16, 14)
    key(strip, 21, 2, 17)
    return strip


def main(out):
    write(f"{out}/wiz3107.bmp", 164, 314, side_picture())
    write(f"{out}/wiz3116.bmp", 40, 20, row_images())


if __name__ == "__main__":
    main(sys.argv[1])
