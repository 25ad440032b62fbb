#!/usr/bin/env python3
"""Draws the tray state icons and the program's own icon and writes them as .ico files
(standard library only).

    python3 src/res/art/make_icons.py [output-dir]      (default: src/res/icons)

Every state shows the same small handheld on the right, so the icon reads as "the
bridge to the handheld", and a sign on the left that tells the state at a glance:

    100 Connected      green cable plugged into the handheld, green screen
    101 Waiting        amber hourglass, dark screen
    103 Suspended      red pause bars, handheld greyed out
    105-107 Negotiating three dots running towards the handheld; one lit per frame

The animation shows 105, 107, 106, 105, ... so the lit dot moves left to right in that
order: 105 lights the first dot, 107 the second, 106 the third.

Each state file holds the pixel art of old: 32x32 and 16x16 in 16 colours, and (all but
100) 16x16 in 256 colours, for systems that show no more. Beside them, the same signs
drawn smooth (smooth.py) in 32-bit colour with alpha at 20, 24, 32, 40 and 48 pixels: the
shell asks for its small-icon size, which grows with the screen's scale (16 px at 100 %,
20 at 125 %, 24 at 150 %, 32 at 200 %...), and finds an image drawn for it.

app.ico is the program's own icon (Explorer, the Start menu, the installer, the About
box): the handheld with the bridge arching towards it, 16 to 256 pixels in 32-bit
colour, and 32x32 and 16x16 in 16 colours.

    python3 src/res/art/make_icons.py --preview sheet.png   also writes every image on
                                                            one sheet, to look at them
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smooth  # noqa: E402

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


# --- the smooth 32-bit images -------------------------------------------------------

RGB = dict(enumerate(VGA))
RGB.update({i: c for i, (c, _) in EXTRA.items()})
EDGE = (30, 34, 42)
GLASS = (226, 232, 242)
BRIDGE, BRIDGE_LIT = (8, 71, 192), (70, 130, 230)  # the product's blue, as on the splash


def smooth_handheld(im, body, shadow, screen, x0=0.40, y0=0.02, x1=0.97, y1=0.98, band=None):
    """The handheld of the pixel art, in units of the side; band lights a screen row."""
    w, h = x1 - x0, y1 - y0
    edge = im.stroke(0.035)
    im.framed(x0, y0, x1, y1, 0.17 * w, RGB[body], EDGE, edge)
    im.rrect(x1 - 0.16 * w, y0 + 0.06 * h, x1 - edge - 0.04 * w, y1 - 0.06 * h, 0.04 * w, RGB[shadow])
    sx0, sy0, sx1, sy1 = x0 + 0.13 * w, y0 + 0.09 * h, x1 - 0.2 * w, y0 + 0.56 * h
    im.framed(sx0, sy0, sx1, sy1, 0.03 * w, RGB[screen], EDGE, im.stroke(0.02))
    if band is not None:
        top = sy0 + (0.12 + 0.27 * band) * (sy1 - sy0)
        im.rrect(sx0 + 0.08 * w, top, sx1 - 0.08 * w, top + 0.2 * (sy1 - sy0), 0.02, RGB[DOTLIT])
    if im.size >= 32 and screen not in (GREY, SILVER):
        im.rrect(sx0 + 0.06 * w, sy0 + 0.04 * h, sx0 + 0.3 * w, sy0 + 0.06 * h, 0.01, RGB[WHITE], 0.8)
    r = 0.1 * w
    for cx in (x0 + 0.3 * w, x0 + 0.62 * w):
        im.circle(cx, y0 + 0.73 * h, r + im.stroke(0.015), EDGE)
        im.circle(cx, y0 + 0.73 * h, r, RGB[shadow])
    if im.size >= 32:
        im.rrect(x0 + 0.32 * w, y0 + 0.88 * h, x0 + 0.62 * w, y0 + 0.9 * h + im.stroke(0.0), 0.01,
                 RGB[shadow])


def smooth_connected(im):
    smooth_handheld(im, BODY, BODYDK, LGREEN)
    edge = im.stroke(0.03)
    im.rrect(-0.05, 0.41, 0.32, 0.59, 0.04, EDGE)                 # the cable
    im.rrect(-0.05, 0.41 + edge, 0.32, 0.59 - edge, 0.03, RGB[LGREEN])
    im.rrect(-0.05, 0.41 + edge, 0.32, 0.47, 0.0, RGB[DLGREEN])
    im.framed(0.20, 0.28, 0.42, 0.72, 0.04, RGB[DLGREEN], EDGE, edge)  # its plug
    im.rrect(0.25, 0.33, 0.29, 0.67, 0.02, RGB[LGREEN])


def smooth_waiting(im):
    smooth_handheld(im, BODY, BODYDK, DSCREEN)
    edge = im.stroke(0.03)
    im.rrect(0.0, 0.12, 0.37, 0.2, 0.03, RGB[DAMBER])             # the frame of the glass
    im.rrect(0.0, 0.8, 0.37, 0.88, 0.03, RGB[DAMBER])
    outer = [(0.03, 0.2), (0.34, 0.2), (0.215, 0.5), (0.34, 0.8), (0.03, 0.8), (0.155, 0.5)]
    im.polygon(outer, EDGE)
    e = edge * 1.4
    inner = [(0.03 + e, 0.2 + edge), (0.34 - e, 0.2 + edge), (0.215 - edge * 0.6, 0.5),
             (0.34 - e, 0.8 - edge), (0.03 + e, 0.8 - edge), (0.155 + edge * 0.6, 0.5)]
    im.polygon(inner, GLASS)
    im.polygon([(0.1, 0.33), (0.27, 0.33), (0.185, 0.49)], RGB[AMBER])   # sand left above
    im.polygon([(0.06, 0.8 - edge), (0.31, 0.8 - edge), (0.185, 0.6)], RGB[AMBER])  # and below
    im.rrect(0.185 - im.stroke(0.012), 0.48, 0.185 + im.stroke(0.012), 0.72, 0.0, RGB[AMBER])


def smooth_suspended(im):
    smooth_handheld(im, SILVER, GREY, GREY)
    for x in (0.02, 0.2):
        im.framed(x, 0.2, x + 0.14, 0.8, 0.03, RGB[PRED], RGB[DRED], im.stroke(0.025))
        if im.size >= 32:
            im.rrect(x + 0.035, 0.24, x + 0.055, 0.76, 0.01, RGB[WHITE], 0.6)


def smooth_negotiating(lit):
    def paint(im):
        smooth_handheld(im, BODY, BODYDK, DSCREEN, x0=0.45, band=lit)
        # Dots large enough to count at 20 px; the lit one is larger still and ringed.
        for i, cx in enumerate((0.075, 0.215, 0.355)):
            if i == lit:
                im.circle(cx, 0.5, 0.1, EDGE)
                im.circle(cx, 0.5, 0.1 - im.stroke(0.022), RGB[DOTLIT])
                if im.size >= 32:
                    im.circle(cx - 0.03, 0.465, 0.022, RGB[WHITE], 0.8)
            else:
                im.circle(cx, 0.5, 0.055, RGB[TEAL])
    return paint


SMOOTH = {
    100: smooth_connected,
    101: smooth_waiting,
    103: smooth_suspended,
    105: smooth_negotiating(0),
    107: smooth_negotiating(1),
    106: smooth_negotiating(2),
}
SMOOTH_SIZES = (20, 24, 32, 40, 48)


def smooth_app(im):
    """The program's icon: a bridge whose arch and deck run from the left onto a handheld."""
    cx, cy, r_out, r_in = 0.3, 0.95, 0.3, 0.19
    e = im.stroke(0.025)
    im.arc_band(cx, cy, r_out + e, r_in - e, cy, EDGE)
    im.arc_band(cx, cy, r_out, r_in, cy, BRIDGE)
    if im.size >= 32:
        im.arc_band(cx, cy, r_out - 0.03, r_out - 0.06, cy, BRIDGE_LIT)
    im.rrect(0.0, 0.56, 0.62, 0.68, 0.02, EDGE)          # the deck, on top of the arch
    im.rrect(0.0, 0.56 + e, 0.62, 0.68 - e, 0.01, BRIDGE_LIT)
    smooth_handheld(im, BODY, BODYDK, LGREEN, x0=0.5, y0=0.03, x1=0.98, y1=0.97)


APP_SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 128, 256)


def paint(fn, size):
    im = smooth.Image(size)
    fn(im)
    return im


def from_smooth(im, size):
    """The 16-colour image of a smooth drawing, for old systems: nearest VGA colour,
    transparent where less than half is covered."""
    cv = Canvas(size)
    for y in range(size):
        for x in range(size):
            r, g, b, a = im.px[y][x]
            if a >= 128:
                cv.put(x, y, min(range(16), key=lambda i: sum((c - v) ** 2 for c, v in zip((r, g, b), VGA[i]))))
    return cv


def write_ico(path, images):
    """images: list of (canvas, bits) or (smooth.Image, 32)."""
    blobs = [smooth.dib32(cv) if bits == 32 else dib(cv, bits) for cv, bits in images]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (cv, bits), blob in zip(images, blobs):
        side = cv.size % 256  # 256 is written as 0
        out += struct.pack("<BBBBHHII", side, side, 16 if bits == 4 else 0, 0, 1, bits,
                           len(blob), offset)
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(out + b"".join(blobs))


def preview(path, sheets):
    """Every image on one sheet, enlarged 4 times, on the taskbar's grey and on white."""
    scale, gap = 4, 8
    rows = []
    for images in sheets:
        height = max(im.size for im in images) * scale
        for bg in ((192, 192, 192), (255, 255, 255)):
            band = [[bg + (255,)] * 0 for _ in range(height)]
            for im in images:
                for y in range(height):
                    line = band[y]
                    sy = y // scale
                    for sx in range(im.size):
                        if sy < im.size:
                            r, g, b, a = im.px[sy][sx]
                            k = a / 255.0
                            c = tuple(int(round(v * k + w * (1 - k))) for v, w in zip((r, g, b), bg))
                        else:
                            c = bg
                        line.extend([c + (255,)] * scale)
                    line.extend([bg + (255,)] * gap)
            rows.append(band)
    width = max(len(line) for band in rows for line in band)
    out = []
    for band in rows:
        for line in band:
            out.append(line + [(255, 255, 255, 255)] * (width - len(line)))
        out.extend([[(255, 255, 255, 255)] * width for _ in range(gap)])
    smooth.write_png(path, out)


def legacy_as_image(cv, bits):
    im = smooth.Image(cv.size)
    for y in range(cv.size):
        for x in range(cv.size):
            c = cv.px[y][x]
            if c is not None:
                im.px[y][x] = palette(bits)[to_index(c, bits)] + (255,)
    return im


def main():
    args = sys.argv[1:]
    preview_path = None
    if len(args) >= 2 and args[0] == "--preview":
        preview_path = args[1]
        args = args[2:]
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = args[0] if args else os.path.join(here, "..", "icons")
    os.makedirs(out_dir, exist_ok=True)
    sheets = []
    for state, (name, fn, has_256) in STATES.items():
        images = [(draw(fn, 32, False), 4), (draw(fn, 16, False), 4)]
        if has_256:
            images.append((draw(fn, 16, True), 8))
        images += [(paint(SMOOTH[state], n), 32) for n in SMOOTH_SIZES]
        write_ico(os.path.join(out_dir, "state_%d_%s.ico" % (state, name)), images)
        sheets.append([legacy_as_image(cv, bits) if bits != 32 else cv for cv, bits in images])
    app = [paint(smooth_app, n) for n in APP_SIZES]
    by_size = {im.size: im for im in app}
    images = [(im, 32) for im in app] + [(from_smooth(by_size[32], 32), 4), (from_smooth(by_size[16], 16), 4)]
    write_ico(os.path.join(out_dir, "app.ico"), images)
    sheets.append([legacy_as_image(cv, 4) for cv, _ in images[-2:]] + [im for im in app if im.size <= 128])
    if preview_path:
        preview(preview_path, sheets)


if __name__ == "__main__":
    main()
