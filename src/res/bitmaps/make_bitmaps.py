#!/usr/bin/env python3
"""Draws the program's two 16-colour bitmaps and writes them as 4-bit BMP files.

    splash.bmp  IDB_SPLASH, 400 x 269: the start-up picture. The program draws its
                title and version line at the upper left and three notice lines from
                (71, 165) downwards, so both areas stay plain and light.
    about.bmp   IDB_ABOUT, 115 x 55: the picture of the About box.

Standard library only. Shapes are drawn with 4 x 4 supersampling into an RGB canvas,
which is then reduced to the 16-colour palette below (gradients with a small ordered
dither, so that flat areas stay flat). Run it from anywhere:

    python3 make_bitmaps.py [output-folder]
"""

import math
import os
import struct
import sys

BLUE = (8, 71, 192)  # the product's colour, COLORREF 0x00C04708

PALETTE = [
    (0, 0, 0),
    (255, 255, 255),
    BLUE,
    (4, 28, 86),  # navy
    (40, 104, 214),  # mid blue
    (104, 152, 232),  # light blue
    (178, 204, 244),  # pale blue
    (230, 238, 251),  # wash
    (52, 56, 66),  # charcoal
    (112, 118, 130),  # grey
    (164, 170, 182),  # light grey
    (210, 214, 222),  # silver
    (16, 46, 136),  # deep blue
    (74, 186, 226),  # screen cyan
    (246, 156, 36),  # amber
    (120, 200, 90),  # green
]

SS = 4  # supersampling per axis


class Canvas:
    def __init__(self, width, height, colour):
        self.w, self.h = width, height
        self.px = [[list(colour) for _ in range(width)] for _ in range(height)]
        # pixels that took part in a gradient get the ordered dither
        self.dither = [[False] * width for _ in range(height)]

    def shape(self, inside, box, paint, dither=False, alpha=1.0):
        """Blends paint(x, y) over every pixel of box, weighted by the share of the
        pixel's samples for which inside(x, y) holds."""
        x0, y0, x1, y1 = box
        x0, y0 = max(0, int(math.floor(x0))), max(0, int(math.floor(y0)))
        x1, y1 = min(self.w, int(math.ceil(x1)) + 1), min(self.h, int(math.ceil(y1)) + 1)
        offsets = [(i + 0.5) / SS for i in range(SS)]
        for y in range(y0, y1):
            row = self.px[y]
            for x in range(x0, x1):
                hits = 0
                for oy in offsets:
                    for ox in offsets:
                        if inside(x + ox, y + oy):
                            hits += 1
                if not hits:
                    continue
                a = alpha * hits / (SS * SS)
                c = paint(x + 0.5, y + 0.5)
                p = row[x]
                for k in range(3):
                    p[k] = p[k] * (1 - a) + c[k] * a
                if dither:
                    self.dither[y][x] = True


# ---- shapes: each returns (inside, bounding box) ----

def rrect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside, (x0, y0, x1, y1)


def ellipse(cx, cy, rx, ry):
    def inside(x, y):
        return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0
    return inside, (cx - rx, cy - ry, cx + rx, cy + ry)


def ring(cx, cy, r_out, r_in, a0=0.0, a1=360.0):
    """An annulus, optionally only between angles a0 and a1 (degrees, y downwards)."""
    def inside(x, y):
        d = (x - cx) ** 2 + (y - cy) ** 2
        if d > r_out * r_out or d < r_in * r_in:
            return False
        a = math.degrees(math.atan2(y - cy, x - cx)) % 360
        if a0 <= a1:
            return a0 <= a <= a1
        return a >= a0 or a <= a1
    return inside, (cx - r_out, cy - r_out, cx + r_out, cy + r_out)


def line(xa, ya, xb, yb, width):
    dx, dy = xb - xa, yb - ya
    length2 = dx * dx + dy * dy or 1.0
    hw = width / 2.0

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - xa) * dx + (y - ya) * dy) / length2))
        px, py = xa + t * dx, ya + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= hw * hw
    return inside, (min(xa, xb) - hw, min(ya, yb) - hw, max(xa, xb) + hw, max(ya, yb) + hw)


def polygon(points):
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]

    def inside(x, y):
        result = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    return inside, (min(xs), min(ys), max(xs), max(ys))


def intersect(a, b):
    (fa, ba), (fb, bb) = a, b
    box = (max(ba[0], bb[0]), max(ba[1], bb[1]), min(ba[2], bb[2]), min(ba[3], bb[3]))
    return (lambda x, y: fa(x, y) and fb(x, y)), box


# ---- paints ----

def flat(colour):
    return lambda x, y: colour


def mix(c0, c1, t):
    t = max(0.0, min(1.0, t))
    return tuple(c0[k] + (c1[k] - c0[k]) * t for k in range(3))


def vgrad(y0, y1, c0, c1):
    return lambda x, y: mix(c0, c1, (y - y0) / float(y1 - y0))


def hgrad(x0, x1, c0, c1):
    return lambda x, y: mix(c0, c1, (x - x0) / float(x1 - x0))


def dgrad(x0, y0, x1, y1, c0, c1):
    dx, dy = x1 - x0, y1 - y0
    n = float(dx * dx + dy * dy)
    return lambda x, y: mix(c0, c1, ((x - x0) * dx + (y - y0) * dy) / n)


def draw(canvas, shape, paint, dither=False, alpha=1.0):
    inside, box = shape
    canvas.shape(inside, box, paint, dither, alpha)


# ---- the two devices, drawn at any scale ----

def draw_monitor(c, x, y, s, light=False):
    """A desktop computer's flat screen; (x, y) is the top-left corner, s the scale
    (1.0: 92 x 80 pixels with its stand)."""
    w, h = 92 * s, 62 * s
    frame = PALETTE[1] if light else PALETTE[8]
    draw(c, rrect(x + 2 * s, y + 3 * s, x + w + 2 * s, y + h + 3 * s, 5 * s),
         flat(PALETTE[10]), alpha=0.5)  # shadow
    draw(c, rrect(x, y, x + w, y + h, 5 * s), flat(frame))
    sx0, sy0, sx1, sy1 = x + 5 * s, y + 5 * s, x + w - 5 * s, y + h - 9 * s
    draw(c, rrect(sx0, sy0, sx1, sy1, 1.5 * s),
         dgrad(sx0, sy0, sx1, sy1, PALETTE[5], PALETTE[4]), dither=True)
    # a window on the desktop, with the handheld's picture in it
    wx0, wy0 = sx0 + 8 * s, sy0 + 6 * s
    wx1, wy1 = sx1 - 20 * s, sy1 - 7 * s
    if s >= 0.6:
        draw(c, rrect(wx0, wy0, wx1, wy1, 1 * s), flat(PALETTE[11]))
        draw(c, rrect(wx0, wy0, wx1, wy0 + 5 * s, 1 * s), flat(BLUE))
        draw(c, rrect(wx0 + 4 * s, wy0 + 8 * s, wx1 - 4 * s, wy1 - 3 * s, 0.5 * s),
             vgrad(wy0, wy1, PALETTE[13], PALETTE[4]), dither=True)
    # glare
    draw(c, polygon([(sx0, sy0), (sx0 + 40 * s, sy0), (sx0, sy0 + 30 * s)]),
         flat(PALETTE[1]), alpha=0.12)
    # power light on the frame
    draw(c, ellipse(x + w - 9 * s, y + h - 4.5 * s, 1.4 * s, 1.4 * s), flat(PALETTE[15]))
    # stand and foot
    draw(c, polygon([(x + w / 2 - 7 * s, y + h), (x + w / 2 + 7 * s, y + h),
                     (x + w / 2 + 10 * s, y + h + 11 * s), (x + w / 2 - 10 * s, y + h + 11 * s)]),
         flat(PALETTE[9] if not light else PALETTE[11]))
    draw(c, rrect(x + w / 2 - 26 * s, y + h + 10 * s, x + w / 2 + 26 * s, y + h + 15 * s, 2.5 * s),
         flat(frame))


def draw_handheld(c, x, y, s, light=False):
    """A pocket computer with its screen and buttons; (x, y) top-left, s the scale
    (1.0: 64 x 130 pixels)."""
    w, h = 64 * s, 130 * s
    body_top, body_bottom = (PALETTE[11], PALETTE[9]) if not light else (PALETTE[1], PALETTE[10])
    draw(c, rrect(x + 3 * s, y + 3 * s, x + w + 3 * s, y + h + 3 * s, 10 * s),
         flat(PALETTE[10]), alpha=0.5)  # shadow
    draw(c, rrect(x, y, x + w, y + h, 10 * s), flat(PALETTE[8]))
    draw(c, rrect(x + 1.5 * s, y + 1.5 * s, x + w - 1.5 * s, y + h - 1.5 * s, 9 * s),
         hgrad(x, x + w, body_top, body_bottom), dither=True)
    # speaker slot
    draw(c, rrect(x + w / 2 - 9 * s, y + 6 * s, x + w / 2 + 9 * s, y + 8 * s, 1 * s),
         flat(PALETTE[8]))
    # screen with a title bar, a few rows of an application and a button bar
    sx0, sy0, sx1, sy1 = x + 7 * s, y + 13 * s, x + w - 7 * s, y + 84 * s
    draw(c, rrect(sx0 - 1.5 * s, sy0 - 1.5 * s, sx1 + 1.5 * s, sy1 + 1.5 * s, 2 * s),
         flat(PALETTE[8]))
    draw(c, rrect(sx0, sy0, sx1, sy1, 1 * s), flat(PALETTE[1]))
    draw(c, rrect(sx0, sy0, sx1, sy0 + 7 * s, 0.5 * s), flat(BLUE))
    if s >= 0.6:
        draw(c, rrect(sx0 + 2 * s, sy0 + 2.5 * s, sx0 + 5 * s, sy0 + 4.5 * s, 0.5 * s),
             flat(PALETTE[1]))
        for i in range(5):
            ry = sy0 + (12 + i * 9) * s
            draw(c, ellipse(sx0 + 5 * s, ry + 1.5 * s, 2 * s, 2 * s),
                 flat(PALETTE[4] if i != 1 else PALETTE[14]))
            draw(c, rrect(sx0 + 9 * s, ry, sx1 - (6 + (i * 7) % 13) * s, ry + 3 * s,
                          1 * s), flat(PALETTE[10]))
        draw(c, rrect(sx0, sy1 - 7 * s, sx1, sy1, 0.5 * s), flat(PALETTE[11]))
        draw(c, rrect(sx0 + 2 * s, sy1 - 5.5 * s, sx0 + 12 * s, sy1 - 1.5 * s, 0.5 * s),
             flat(BLUE))
    else:
        for i in range(3):
            ry = sy0 + (10 + i * 7) * s
            draw(c, rrect(sx0 + 3 * s, ry, sx1 - 3 * s, ry + 2.5 * s, 0.5 * s),
                 flat(PALETTE[10]))
    # four application buttons around a round navigation pad
    by = y + 104 * s
    for bx in (x + 11 * s, x + 21 * s, x + w - 21 * s, x + w - 11 * s):
        draw(c, ellipse(bx, by, 4.2 * s, 4.2 * s), flat(PALETTE[8]))
        draw(c, ellipse(bx - 0.6 * s, by - 0.6 * s, 3.0 * s, 3.0 * s), flat(PALETTE[4]))
    draw(c, ellipse(x + w / 2, by + 2 * s, 8 * s, 8 * s), flat(PALETTE[8]))
    draw(c, ellipse(x + w / 2 - 0.5 * s, by + 1.5 * s, 6.5 * s, 6.5 * s),
         dgrad(x + w / 2 - 6 * s, by - 4 * s, x + w / 2 + 6 * s, by + 8 * s,
               PALETTE[11], PALETTE[9]), dither=True)
    # stylus in its slot
    draw(c, line(x + w - 3 * s, y + 16 * s, x + w - 3 * s, y + 70 * s, 1.6 * s), flat(PALETTE[9]))


def draw_cradle(c, x, y, s):
    """The docking cradle under the handheld; (x, y) the top-left of its front."""
    w = 80 * s
    draw(c, polygon([(x + 6 * s, y), (x + w - 6 * s, y), (x + w, y + 18 * s), (x, y + 18 * s)]),
         vgrad(y, y + 18 * s, PALETTE[9], PALETTE[8]), dither=True)
    draw(c, rrect(x, y + 16 * s, x + w, y + 20 * s, 2 * s), flat(PALETTE[8]))
    draw(c, ellipse(x + w - 14 * s, y + 9 * s, 1.8 * s, 1.8 * s), flat(PALETTE[15]))


def draw_globe(c, cx, cy, r, light=False):
    """The network: a globe with meridians and parallels."""
    fg = PALETTE[1] if light else BLUE
    draw(c, ellipse(cx, cy, r, r), dgrad(cx - r, cy - r, cx + r, cy + r,
                                         PALETTE[6], PALETTE[4]), dither=True)
    t = max(1.2, r / 14.0)
    draw(c, ring(cx, cy, r, r - t), flat(fg))
    for k in (0.45, 0.85):
        rx = r * k
        draw(c, intersect(ring(cx, cy, r, 0), (
            lambda x, y, rx=rx: abs(((x - cx) / rx) ** 2 + ((y - cy) / r) ** 2 - 1.0) < t / rx,
            (cx - r, cy - r, cx + r, cy + r))), flat(fg))
    draw(c, line(cx, cy - r, cx, cy + r, t), flat(fg))
    for dy in (-0.5, 0.0, 0.5):
        half = r * math.sqrt(1 - dy * dy)
        draw(c, line(cx - half, cy + dy * r, cx + half, cy + dy * r, t), flat(fg))


def draw_waves(c, cx, cy, radii, a0, a1, width, colour):
    for r in radii:
        draw(c, ring(cx, cy, r + width / 2, r - width / 2, a0, a1), flat(colour))


# ---- the pictures ----

def splash():
    W, H = 400, 269
    c = Canvas(W, H, PALETTE[1])
    # a soft wash behind the devices, clear of the title and the notices
    draw(c, ellipse(322, 92, 150, 112), flat(PALETTE[7]))
    # the band along the bottom, below the notice lines
    draw(c, rrect(-1, 228, W + 1, H + 1, 0), hgrad(0, W, BLUE, PALETTE[3]), dither=True)
    draw(c, rrect(-1, 224, W + 1, 226, 0), flat(PALETTE[6]))
    for i in range(7):
        x = 230 + i * 26
        draw(c, polygon([(x, 269), (x + 14, 269), (x + 58, 228), (x + 44, 228)]),
             flat(PALETTE[4]), alpha=0.35)
    # a thin rule above the title
    draw(c, rrect(14, 10, 132, 12, 1), flat(BLUE))
    draw(c, rrect(136, 10, 150, 12, 1), flat(PALETTE[14]))

    # the remote viewer's side: the network, and the link over it to the desktop
    draw_globe(c, 46, 118, 27)
    for i, (xa, ya) in enumerate([(78, 112), (92, 108), (106, 104), (120, 101), (134, 99)]):
        draw(c, ellipse(xa, ya, 2.4, 2.4), flat(PALETTE[4] if i % 2 else BLUE))
    draw_waves(c, 46, 118, (34, 40), 200, 250, 2.2, PALETTE[5])

    # the desktop computer the handheld is docked to
    draw_monitor(c, 148, 72, 1.0)
    # cable from the cradle to the computer
    draw(c, line(240, 150, 258, 150, 2.2), flat(PALETTE[8]))
    draw(c, line(258, 150, 290, 150, 2.2), flat(PALETTE[8]))

    # the handheld in its cradle
    draw_cradle(c, 288, 138, 1.0)
    draw_handheld(c, 296, 18, 1.0)
    return c


def about():
    W, H = 115, 55
    c = Canvas(W, H, BLUE)
    draw(c, rrect(-1, -1, W + 1, H + 1, 0), dgrad(0, 0, W, H, BLUE, PALETTE[12]),
         dither=True)
    draw(c, rrect(-1, 46, W + 1, H + 1, 0), flat(PALETTE[3]))
    draw(c, rrect(-1, 45, W + 1, 46, 0), flat(PALETTE[5]))
    draw_monitor(c, 10, 12, 0.42, light=True)
    draw(c, line(50, 43, 76, 43, 1.2), flat(PALETTE[1]))
    draw_handheld(c, 78, 5, 0.34, light=True)
    draw_waves(c, 77, 19, (5, 8.5), 150, 210, 1.3, PALETTE[1])
    draw(c, rrect(73, 47, 107, 51, 1.5), flat(PALETTE[11]))
    return c


# ---- 16 colours and the file ----

BAYER = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]


def nearest(colour):
    best, best_d = 0, None
    for i, p in enumerate(PALETTE):
        # weighted distance: the eye is most sensitive to green
        d = (2 * (colour[0] - p[0]) ** 2 + 4 * (colour[1] - p[1]) ** 2
             + 3 * (colour[2] - p[2]) ** 2)
        if best_d is None or d < best_d:
            best, best_d = i, d
    return best


def quantise(c):
    rows = []
    for y in range(c.h):
        row = []
        for x in range(c.w):
            p = c.px[y][x]
            if c.dither[y][x]:
                d = (BAYER[y % 4][x % 4] + 0.5) / 16.0 - 0.5
                p = [v + d * 28 for v in p]
            row.append(nearest(p))
        rows.append(row)
    return rows


def write_bmp(path, rows):
    height, width = len(rows), len(rows[0])
    stride = ((width * 4 + 31) // 32) * 4
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        line_bytes = bytearray(stride)
        for x, index in enumerate(row):
            if x % 2 == 0:
                line_bytes[x // 2] = index << 4
            else:
                line_bytes[x // 2] |= index
        pixels += line_bytes
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, len(pixels), 2835, 2835,
                       16, 16)
    with open(path, "wb") as f:
        f.write(header + info + palette + pixels)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, picture in (("splash.bmp", splash), ("about.bmp", about)):
        write_bmp(os.path.join(out, name), quantise(picture()))
        print("wrote", os.path.join(out, name))


if __name__ == "__main__":
    main()
