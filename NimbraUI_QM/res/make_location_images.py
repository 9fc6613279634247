#!/usr/bin/python3
"""Draws the location-button pictures of the selection dialogs as 8-bit BMP
files in the folder given, each with its own palette whose first entry is the
background (so that a transparent load shows the window colour there): one
picture per medium that shows the thing itself (a hard disk opened on its
platter, a USB stick, a storage token with a key on it, a security token with
a shield and keyhole, a phone, a cloud), the drop-down arrow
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


def shape(px, inside, fill, outline=None):
    """Paints the pixels whose centre lies inside, those at the shape's edge
    in the outline colour (hard edges: a blend would carry the background)."""
    h, w = len(px), len(px[0])
    for y in range(h):
        for x in range(w):
            if not inside(x + 0.5, y + 0.5):
                continue
            edge = outline is not None and not all(
                inside(x + 0.5 + dx, y + 0.5 + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)))
            px[y][x] = outline if edge else fill


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def stroke(x0, y0, x1, y1, half):
    """A thick straight line with round ends."""
    def inside(x, y):
        dx, dy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / float(dx * dx + dy * dy)))
        return (x - x0 - t * dx) ** 2 + (y - y0 - t * dy) ** 2 <= half * half
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


INK = (0x28, 0x2C, 0x34)


def hard_disk():
    """A drive opened on its platter: the spindle, the head's arm, the LED."""
    px = [[BG] * 32 for _ in range(32)]
    shape(px, rounded(2, 3, 30, 29, 3), (0x9C, 0xA6, 0xB4), INK)
    shape(px, disc(14, 16, 10), (0xE4, 0xEA, 0xF4), (0x50, 0x5C, 0x70))
    shape(px, disc(14, 16, 6), (0xCC, 0xD6, 0xE6))
    shape(px, disc(14, 16, 2.2), (0x50, 0x5C, 0x70))
    shape(px, stroke(25.5, 7.5, 17, 19, 1.3), (0x30, 0x60, 0xC0))
    shape(px, disc(25.5, 7.5, 2.5), (0x30, 0x60, 0xC0), INK)
    shape(px, rounded(24, 24, 28, 26, 0.5), (0x30, 0xD0, 0x50))
    return px


def usb_stick():
    """A removable drive: a green USB stick, its metal plug up."""
    px = [[BG] * 32 for _ in range(32)]
    shape(px, rounded(11, 1, 21, 12, 0.5), (0xD4, 0xD8, 0xDE), INK)
    for x0 in (13, 17):
        shape(px, rounded(x0, 4, x0 + 2, 6, 0.1), INK)
    shape(px, rounded(8, 10, 24, 31, 3), (0x30, 0xA0, 0x40), (0x18, 0x50, 0x20))
    shape(px, rounded(11, 15, 21, 26, 1.5), (0xE8, 0xF4, 0xE8))
    shape(px, union(stroke(16, 17, 16, 24, 0.6), stroke(16, 17, 14, 19, 0.6), stroke(16, 17, 18, 19, 0.6)),
          (0x18, 0x50, 0x20))
    return px


def key(px, cx, cy, colour):
    """A key lying to the right of its bow at (cx, cy)."""
    shape(px, disc(cx, cy, 4), colour)
    shape(px, disc(cx, cy, 1.5), (0xF8, 0xE8, 0xB8))
    shape(px, stroke(cx + 3, cy, cx + 13, cy, 1.1), colour)
    shape(px, union(stroke(cx + 10, cy, cx + 10, cy + 3.5, 0.9), stroke(cx + 13, cy, cx + 13, cy + 3, 0.9)), colour)


def storage_token():
    """A storage token: an amber USB token, plug to the left, a key on it."""
    px = [[BG] * 32 for _ in range(32)]
    shape(px, rounded(0, 11, 8, 21, 0.5), (0xD4, 0xD8, 0xDE), INK)
    shape(px, rounded(6, 7, 31, 25, 4), (0xE0, 0xA0, 0x20), (0x70, 0x48, 0x08))
    key(px, 12, 15, (0x50, 0x30, 0x04))
    return px


def security_token():
    """A security token: a purple key fob with its ring, a shield and keyhole."""
    px = [[BG] * 32 for _ in range(32)]
    shape(px, disc(16, 4.5, 3.5), (0xA0, 0x30, 0xA0), (0x48, 0x10, 0x48))
    shape(px, disc(16, 4.5, 1.5), BG)
    shape(px, rounded(6, 6, 26, 31, 4), (0xA0, 0x30, 0xA0), (0x48, 0x10, 0x48))

    def shield(x, y):
        if y < 10 or y > 28 or abs(x - 16) > 7:
            return False
        if y < 20:
            return True
        return abs(x - 16) <= 7 * (28 - y) / 8.0

    shape(px, shield, (0xF4, 0xEC, 0xF4), (0x48, 0x10, 0x48))
    shape(px, union(disc(16, 16, 2.3), rounded(15, 16, 17, 23, 0.1)), (0x48, 0x10, 0x48))
    return px


def phone():
    """A mobile phone: its screen, earpiece and home button."""
    px = [[BG] * 32 for _ in range(32)]
    shape(px, rounded(8, 1, 24, 31, 3), (0x30, 0x38, 0x40), INK)
    shape(px, rounded(10, 5, 22, 25, 0.5), (0x70, 0xD0, 0xD0))
    shape(px, rounded(13, 2.5, 19, 3.5, 0.2), (0x90, 0x98, 0xA0))
    shape(px, disc(16, 28, 1.6), (0x90, 0x98, 0xA0))
    for y in (9, 13, 17):
        shape(px, rounded(12, y, 20, y + 2, 0.2), (0x20, 0xA0, 0xA0))
    return px


def cloud():
    """Cloud signing: a cloud with a red signature tick."""
    px = [[BG] * 32 for _ in range(32)]
    body = union(disc(10, 19, 6), disc(17, 13, 8), disc(24, 18, 6), rounded(5, 18, 28, 25, 3.5))
    shape(px, body, (0xF0, 0xF6, 0xFF), (0x30, 0x50, 0x90))
    shape(px, union(stroke(11, 18, 15, 22, 1.2), stroke(15, 22, 23, 13, 1.2)), (0xC0, 0x30, 0x30))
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


MEDIA = {3046: hard_disk, 3043: usb_stick, 3045: storage_token, 3130: security_token, 4110: phone, 109: cloud}


def main(out):
    for rid, draw in MEDIA.items():
        write(f"{out}/loc{rid}.bmp", 32, 32, draw())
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
