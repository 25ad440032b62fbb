#!/usr/bin/env python3
"""Draws the tray state icons and writes them as .ico files (standard library only).

    python3 src/res/art/make_icons.py [output-dir]      (default: src/res/icons)

Every state shows the same small handheld on the right, so the icon reads as "the
bridge to the handheld", and a sign on the left that tells the state at a glance:

    100 Connected      green cable plugged into the handheld, green screen
    101 Waiting        amber hourglass, dark screen
    103 Suspended      red pause bars, handheld greyed out
    105-107 Negotiating three dots running towards the handheld; one lit per frame

The animation shows 105, 107, 106, 105, ... so the lit dot moves left to right in that
order: 105 lights the first dot, 107 the second, 106 the third.

Each file holds 32x32 and 16x16 in 16 colours, and (all but 100) 16x16 in 256 colours.
"""

import os
import struct
import sys

# The 16 VGA colours, in the order Windows uses.
VGA = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
K, DRED, DGREEN, OLIVE, NAVY, PURPLE, TEAL, SILVER, GREY, RED, LIME, YELLOW, BLUE, MAGENTA, CYAN, WHITE = range(16)

# Extra shades for the 256-colour images; each maps to a VGA colour in 16 colours.
EXTRA = {
    16: ((255, 170, 0), YELLOW),    # amber
    17: ((176, 96, 0), OLIVE),      # dark amber
    18: ((40, 200, 60), LIME),      # link green
    19: ((0, 110, 30), DGREEN),     # dark link green
    20: ((70, 80, 96), GREY),       # handheld body shadow
    21: ((150, 160, 176), SILVER),  # handheld body
    22: ((210, 40, 40), RED),       # pause red
    23: ((40, 60, 90), NAVY),       # dark screen
    24: ((60, 150, 230), CYAN),     # lit dot
}
AMBER, DAMBER, LGREEN, DLGREEN, BODYDK, BODY, PRED, DSCREEN, DOTLIT = range(16, 25)

T = None  # transparent


class Canvas:
    def __init__(self, size):
        self.size = size
        self.px = [[T] * size for _ in range(size)]

    def put(self, x, y, c):
        if 0 <= x < self.size and 0 <= y < self.size:
            self.px[y][x] = c

    def rect(self, x, y, w, h, c):
        for yy in range(y, y + h):
            for xx in range(x, x + w):
                self.put(xx, yy, c)

    def box(self, x, y, w, h, fill, edge=K):
        self.rect(x, y, w, h, edge)
        self.rect(x + 1, y + 1, w - 2, h - 2, fill)

    def rounded(self, x, y, w, h, fill, edge=K):
        self.box(x, y, w, h, fill, edge)
        for cx, cy in ((x, y), (x + w - 1, y), (x, y + h - 1), (x + w - 1, y + h - 1)):
            self.put(cx, cy, T)
        for cx, cy in ((x + 1, y + 1), (x + w - 2, y + 1), (x + 1, y + h - 2), (x + w - 2, y + h - 2)):
            self.put(cx, cy, edge)


def handheld(cv, s, body, shadow, screen, screen_edge=K):
    """The handheld: a tall rounded case with a screen and two buttons."""
    if s == 16:
        # Too small for a framed screen: the case itself frames it.
        cv.rounded(8, 0, 8, 16, body)
        cv.rect(14, 2, 1, 12, shadow)          # right-hand edge in shadow
        cv.rect(10, 2, 4, 7, screen)
        cv.rect(10, 11, 1, 2, shadow)
        cv.rect(12, 11, 1, 2, shadow)
    else:
        cv.rounded(16, 1, 15, 30, body)
        cv.rect(28, 3, 2, 26, shadow)
        cv.box(18, 4, 10, 13, screen, screen_edge)
        cv.rect(19, 5, 3, 1, WHITE if screen not in (GREY, SILVER) else SILVER)  # glint
        cv.box(18, 21, 4, 4, shadow)
        cv.box(24, 21, 4, 4, shadow)
        cv.rect(21, 27, 4, 1, shadow)          # speaker slot


def connected(cv, s, rich):
    green, dark = (LGREEN, DLGREEN) if rich else (LIME, DGREEN)
    handheld(cv, s, BODY if rich else SILVER, BODYDK if rich else GREY, green)
    if s == 16:
        cv.rect(0, 6, 8, 4, K)                 # cable with its plug
        cv.rect(0, 7, 7, 2, green)
        cv.rect(5, 5, 3, 6, K)
        cv.rect(6, 6, 2, 4, dark)
    else:
        cv.rect(0, 12, 16, 8, K)
        cv.rect(0, 14, 13, 4, green)
        cv.rect(0, 14, 13, 1, dark)
        cv.rect(10, 9, 6, 14, K)
        cv.rect(11, 10, 5, 12, dark)
        cv.rect(12, 11, 2, 10, green)


def waiting(cv, s, rich):
    sand, dark = (AMBER, DAMBER) if rich else (YELLOW, OLIVE)
    handheld(cv, s, BODY if rich else SILVER, BODYDK if rich else GREY, DSCREEN if rich else NAVY)
    if s == 16:
        rows = [(0, 7), (1, 5), (2, 3), (3, 1), (2, 3), (1, 5), (0, 7)]
        y0 = 4
        cv.rect(0, y0 - 1, 7, 1, K)
        cv.rect(0, y0 + len(rows), 7, 1, K)
        for i, (x, w) in enumerate(rows):
            cv.rect(x, y0 + i, w, 1, K)
            if w > 2:
                inner = sand if i in (0, 1, 5, 6) else dark
                if i in (0, 1):                # top bulb: sand running out
                    inner = sand if i == 1 else dark
                cv.rect(x + 1, y0 + i, w - 2, 1, inner)
        cv.put(3, y0 + 3, sand)                # the falling grain
    else:
        top, bottom = 5, 27
        cv.rect(0, top, 15, 2, K)
        cv.rect(0, bottom - 1, 15, 2, K)
        height = bottom - top - 3
        for i in range(height):
            d = abs(i - (height - 1) / 2)
            half = int(round(1 + d * 6 / ((height - 1) / 2)))
            x0, x1 = 7 - half, 7 + half
            cv.rect(x0, top + 2 + i, x1 - x0 + 1, 1, K)
            if x1 - x0 > 1:
                in_top = i < height / 2
                fill = dark if (in_top and i < 5) else sand
                if not in_top and i < height - 5:
                    fill = dark
                cv.rect(x0 + 1, top + 2 + i, x1 - x0 - 1, 1, fill)
        cv.rect(7, top + 2 + height // 2 - 1, 1, 6, sand)  # grains running down


def suspended(cv, s, rich):
    red = PRED if rich else RED
    handheld(cv, s, SILVER, GREY, GREY, GREY)
    if s == 16:
        for x in (0, 4):
            cv.box(x, 4, 3, 9, red, DRED)
    else:
        for x in (0, 8):
            cv.box(x, 7, 6, 19, red, DRED)
            cv.rect(x + 1, 8, 1, 17, WHITE if rich else RED)


def negotiating(lit):
    def draw(cv, s, rich):
        on = DOTLIT if rich else CYAN
        off = TEAL
        handheld(cv, s, BODY if rich else SILVER, BODYDK if rich else GREY, off)
        if s == 16:
            for i, x in enumerate((0, 3, 6)):
                if i == lit:
                    cv.box(x - (1 if i else 0), 5, 3 if i == 0 else 3, 5, on)
                    cv.rect(x, 6, 2 if i == 0 else 1, 3, on)
                else:
                    cv.rect(x, 6, 2, 3, off)
            # the handheld's screen echoes the lit dot, so frames differ there too
            cv.rect(10, 3 + 2 * lit, 4, 1, on)
        else:
            for i, x in enumerate((0, 5, 10)):
                if i == lit:
                    cv.box(x, 11, 5, 10, on)
                    cv.rect(x + 1, 12, 1, 2, WHITE)
                else:
                    cv.box(x + 1, 13, 3, 6, off)
            cv.rect(19, 6 + 4 * lit, 8, 2, on)
    return draw


STATES = {
    100: ("connected", connected, False),
    101: ("waiting", waiting, True),
    103: ("suspended", suspended, True),
    105: ("negotiating1", negotiating(0), True),
    107: ("negotiating3", negotiating(1), True),
    106: ("negotiating2", negotiating(2), True),
}


def palette(bits):
    if bits == 4:
        return VGA
    pal = VGA + [EXTRA[i][0] for i in sorted(EXTRA)]
    return pal + [(0, 0, 0)] * (256 - len(pal))


def to_index(c, bits):
    if c is None:
        return 0
    if bits == 4 and c >= 16:
        return EXTRA[c][1]
    return c


def dib(cv, bits):
    n = cv.size
    pal = palette(bits)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, bits, 0, 0, 0, 0, len(pal), 0)
    colours = b"".join(struct.pack("BBBB", b, g, r, 0) for (r, g, b) in pal)
    xor_rows, and_rows = [], []
    for y in reversed(range(n)):
        row = [to_index(c, bits) for c in cv.px[y]]
        if bits == 4:
            data = bytes((row[i] << 4) | row[i + 1] for i in range(0, n, 2))
        else:
            data = bytes(row)
        xor_rows.append(data + b"\0" * (-len(data) % 4))
        mask = 0
        for x, c in enumerate(cv.px[y]):
            if c is None:
                mask |= 1 << (n - 1 - x)
        data = mask.to_bytes(n // 8, "big")
        and_rows.append(data + b"\0" * (-len(data) % 4))
    return header + colours + b"".join(xor_rows) + b"".join(and_rows)


def draw(fn, size, rich):
    cv = Canvas(size)
    fn(cv, size, rich)
    return cv


def write_ico(path, images):
    """images: list of (canvas, bits)."""
    blobs = [dib(cv, bits) for cv, bits in images]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (cv, bits), blob in zip(images, blobs):
        out += struct.pack("<BBBBHHII", cv.size, cv.size, 16 if bits == 4 else 0, 0, 1, bits,
                           len(blob), offset)
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(out + b"".join(blobs))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "icons")
    os.makedirs(out_dir, exist_ok=True)
    for state, (name, fn, has_256) in STATES.items():
        images = [(draw(fn, 32, False), 4), (draw(fn, 16, False), 4)]
        if has_256:
            images.append((draw(fn, 16, True), 8))
        write_ico(os.path.join(out_dir, "state_%d_%s.ico" % (state, name)), images)


if __name__ == "__main__":
    main()
