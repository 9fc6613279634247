#!/usr/bin/python3
"""Draws the location-button pictures of the selection dialogs as 8-bit BMP
files in the folder given, each with its own palette whose first entry is the
background (so that a transparent load shows the window colour there): a
framed square in a colour of its own per medium, the drop-down arrow
(plain and pressed), the keyboard picture and the certificate-state image
strip (20 x 20 images: valid, expiring, expired), and the banners of the
password dialogs: a band in a colour of its own per use with a key on it
(PIN banners show a keypad instead)."""
import struct
import sys

BG = (0xFF, 0x00, 0xFF)


def write(path, w, h, px):
    colours = [px[0][0]]  # the top-left pixel is the background
    for line in px:
        for c in line:
            if c not in colours:
                colours.append(c)
    index = {c: i for i, c in enumerate(colours)}
    row = (w + 3) & ~3
    data = bytearray()
    for y in reversed(range(h)):
        line = bytes(index[c] for c in px[y])
        data += line + b"\0" * (row - w)
    pal = bytearray()
    for r, g, b in colours + [(0, 0, 0)] * (256 - len(colours)):
        pal += bytes((b, g, r, 0))
    offset = 14 + 40 + len(pal)
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 0, len(data), 2835, 2835, 256, 0)
    with open(path, "wb") as f:
        f.write(header + info + pal + data)


def box(w, h, colour, inset=3):
    px = [[BG] * w for _ in range(h)]
    for y in range(inset, h - inset):
        for x in range(inset, w - inset):
            edge = y in (inset, h - inset - 1) or x in (inset, w - inset - 1)
            px[y][x] = (0x20, 0x20, 0x20) if edge else colour
    return px


def arrow(pressed):
    w, h = 16, 32
    px = [[(0xC0, 0xC0, 0xC0)] * w for _ in range(h)]
    ink = (0xFF, 0xFF, 0xFF) if pressed else (0x00, 0x00, 0x00)
    if pressed:
        px = [[(0x40, 0x40, 0x40)] * w for _ in range(h)]
    for i in range(4):
        for x in range(4 + i, 12 - i):
            px[14 + i][x] = ink
    return px


def banner(w, h, colour, pad):
    px = box(w, h, colour, 1)
    ink = (0xFF, 0xFF, 0xFF)
    cx, cy, r = 20, h // 2, 8
    if pad:
        for row in range(3):
            for col in range(3):
                for y in range(4 + row * 10, 11 + row * 10):
                    for x in range(8 + col * 9, 15 + col * 9):
                        if y < h - 2:
                            px[y][x] = ink
    else:
        for y in range(h):
            for x in range(40):
                d = (x - cx) ** 2 + (y - cy) ** 2
                if (r - 3) ** 2 <= d <= r ** 2:
                    px[y][x] = ink
        for x in range(cx + r, cx + r + 26):
            for y in range(cy - 1, cy + 2):
                px[y][x] = ink
        for x in (cx + r + 18, cx + r + 23):
            for y in range(cy + 2, cy + 7):
                px[y][x] = ink
    return px


BANNERS = {
    3157: ((0x60, 0x60, 0xA0), True),   # token PIN of the new-password dialog
    3160: ((0x30, 0x60, 0xC0), False),  # new password
    3164: ((0x30, 0x80, 0x90), False),  # certificate password
    3166: ((0x70, 0x90, 0x30), False),  # file envelope password
    3167: ((0x90, 0x50, 0x90), True),   # PKCS#11 token PIN
    3168: ((0xA0, 0x60, 0x30), True),   # bank token PIN
    3175: ((0x80, 0x30, 0x30), False),  # court card password change
}


def main(out):
    pictures = {
        3046: (0x30, 0x60, 0xC0),  # hard disk
        3043: (0x30, 0xA0, 0x40),  # removable disk
        3045: (0xE0, 0xA0, 0x20),  # storage token
        3130: (0xA0, 0x30, 0xA0),  # security token
        4110: (0x20, 0xA0, 0xA0),  # phone
        109: (0xC0, 0x30, 0x30),   # cloud signing
    }
    for rid, colour in pictures.items():
        write(f"{out}/loc{rid}.bmp", 32, 32, box(32, 32, colour))
    write(f"{out}/loc3151.bmp", 16, 32, arrow(False))
    write(f"{out}/loc3152.bmp", 16, 32, arrow(True))
    write(f"{out}/loc105.bmp", 24, 16, box(24, 16, (0xF0, 0xF0, 0xF0), 1))
    strip = [[BG] * 60 for _ in range(20)]
    for i, colour in enumerate([(0x30, 0xB0, 0x40), (0xF0, 0xC0, 0x30), (0xD0, 0x30, 0x30)]):
        img = box(20, 20, colour, 4)
        for y in range(20):
            for x in range(20):
                strip[y][i * 20 + x] = img[y][x]
    write(f"{out}/loc3063.bmp", 60, 20, strip)
    # The identity picture, on pure red (drawn transparent), and the provider
    # image list of the CSP and PKCS#11 choices (one 20 x 20 image).
    card = [[(0xFF, 0x00, 0x00)] * 32 for _ in range(32)]
    for y in range(6, 26):
        for x in range(2, 30):
            edge = y in (6, 25) or x in (2, 29)
            card[y][x] = (0x20, 0x20, 0x20) if edge else (0xF0, 0xE8, 0xC0)
    for y in range(10, 20):
        for x in range(5, 13):
            card[y][x] = (0x60, 0x80, 0xB0)
    for y in (11, 15, 19):
        for x in range(15, 27):
            card[y][x] = (0x20, 0x20, 0x20)
    write(f"{out}/loc3169.bmp", 32, 32, card)
    write(f"{out}/loc3129.bmp", 20, 20, box(20, 20, (0x50, 0x70, 0xA0), 3))
    for rid, (colour, pad) in BANNERS.items():
        write(f"{out}/loc{rid}.bmp", 240, 34, banner(240, 34, colour, pad))


if __name__ == "__main__":
    main(sys.argv[1])
