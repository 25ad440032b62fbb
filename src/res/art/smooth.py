"""A small anti-aliased painter for the 32-bit icon images (standard library only).

Shapes are given in units of the icon's side (0..1, y downwards), so one drawing serves
every size; each pixel is sampled on a 4x4 grid and the covered share becomes its alpha.
Lines thinner than a pixel would vanish at 20 px, so strokes are given as a share of the
side with a floor in pixels (`stroke`).
"""

import math
import struct
import zlib

SAMPLES = 4


class Image:
    """Straight (not premultiplied) RGBA, rows top down."""

    def __init__(self, size):
        self.size = size
        self.px = [[(0, 0, 0, 0)] * size for _ in range(size)]

    def blend(self, x, y, rgb, alpha):
        if alpha <= 0:
            return
        r0, g0, b0, a0 = self.px[y][x]
        a0 /= 255.0
        a = alpha + a0 * (1 - alpha)
        if a <= 0:
            return
        mix = lambda c, c0: (c * alpha + c0 * a0 * (1 - alpha)) / a
        self.px[y][x] = (int(round(mix(rgb[0], r0))), int(round(mix(rgb[1], g0))),
                         int(round(mix(rgb[2], b0))), int(round(a * 255)))

    def fill(self, inside, bbox, rgb, opacity=1.0):
        """inside(x, y) in units; bbox (x0, y0, x1, y1) in units bounds the shape."""
        n = self.size
        x0 = max(0, int(math.floor(bbox[0] * n)) - 1)
        y0 = max(0, int(math.floor(bbox[1] * n)) - 1)
        x1 = min(n, int(math.ceil(bbox[2] * n)) + 1)
        y1 = min(n, int(math.ceil(bbox[3] * n)) + 1)
        step = 1.0 / (SAMPLES * n)
        offsets = [(i + 0.5) * step for i in range(SAMPLES)]
        for py in range(y0, y1):
            for px in range(x0, x1):
                hits = 0
                for oy in offsets:
                    uy = py / n + oy
                    for ox in offsets:
                        if inside(px / n + ox, uy):
                            hits += 1
                if hits:
                    self.blend(px, py, rgb, opacity * hits / (SAMPLES * SAMPLES))

    # --- shapes ---------------------------------------------------------------------

    def rrect(self, x0, y0, x1, y1, r, rgb, opacity=1.0):
        r = max(0.0, min(r, (x1 - x0) / 2, (y1 - y0) / 2))

        def inside(x, y):
            if not (x0 <= x < x1 and y0 <= y < y1):
                return False
            cx = min(max(x, x0 + r), x1 - r)
            cy = min(max(y, y0 + r), y1 - r)
            return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
        self.fill(inside, (x0, y0, x1, y1), rgb, opacity)

    def framed(self, x0, y0, x1, y1, r, fill, edge, width):
        """A rounded rectangle with an edge of the given width drawn inside it."""
        self.rrect(x0, y0, x1, y1, r, edge)
        self.rrect(x0 + width, y0 + width, x1 - width, y1 - width, max(0.0, r - width), fill)

    def circle(self, cx, cy, r, rgb, opacity=1.0):
        self.fill(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r,
                  (cx - r, cy - r, cx + r, cy + r), rgb, opacity)

    def polygon(self, points, rgb, opacity=1.0):
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]

        def inside(x, y):
            hit = False
            j = len(points) - 1
            for i in range(len(points)):
                xi, yi = points[i]
                xj, yj = points[j]
                if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                    hit = not hit
                j = i
            return hit
        self.fill(inside, (min(xs), min(ys), max(xs), max(ys)), rgb, opacity)

    def arc_band(self, cx, cy, r_out, r_in, y_max, rgb, opacity=1.0):
        """The part of a ring above y_max (an arch)."""
        def inside(x, y):
            d = (x - cx) ** 2 + (y - cy) ** 2
            return y <= y_max and r_in * r_in <= d <= r_out * r_out
        self.fill(inside, (cx - r_out, cy - r_out, cx + r_out, y_max), rgb, opacity)

    def stroke(self, share, floor_px=1.0):
        """A line width: share of the side, but at least floor_px pixels."""
        return max(share, floor_px / self.size)


def dib32(img):
    """The icon image as a 32-bit DIB with alpha and the AND mask older systems use."""
    n = img.size
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    xor_rows, and_rows = [], []
    for y in reversed(range(n)):
        xor_rows.append(b"".join(struct.pack("BBBB", b, g, r, a) for (r, g, b, a) in img.px[y]))
        mask = 0
        for x, (_, _, _, a) in enumerate(img.px[y]):
            if a < 128:
                mask |= 1 << (n - 1 - x)
        data = mask.to_bytes((n + 7) // 8, "big")
        and_rows.append(data + b"\0" * (-len(data) % 4))
    return header + b"".join(xor_rows) + b"".join(and_rows)


def write_png(path, rows, background=None):
    """rows: list of lists of RGBA tuples. With a background, alpha is flattened onto it."""
    h, w = len(rows), len(rows[0])
    raw = bytearray()
    for row in rows:
        raw += b"\0"
        for (r, g, b, a) in row:
            if background is not None:
                k = a / 255.0
                r, g, b = (int(round(c * k + bg * (1 - k))) for c, bg in zip((r, g, b), background))
                raw += bytes((r, g, b))
            else:
                raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    colour_type = 2 if background is not None else 6
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour_type, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)
