#!/usr/bin/env python3
"""Draws resources/icon.ico: a grey padlock on a navy tile, in the window's Windows 95 colours.

Plain Python, no downloads: every size is drawn from the same shapes with 4x4 supersampling and stored as
an uncompressed 32-bit DIB with its AND mask, which every ICO reader understands.
"""
import math
import struct
import sys
from pathlib import Path

SIZES = (16, 24, 32, 48, 64, 128, 256)
SAMPLES = 4

NAVY = (0x00, 0x00, 0x80)
GREY = (0xC0, 0xC0, 0xC0)
WHITE = (0xFF, 0xFF, 0xFF)
DARK = (0x80, 0x80, 0x80)
BLACK = (0x00, 0x00, 0x00)


def colour_at(x, y):
    """Colour (r, g, b, a) of the point (x, y) in the unit square, or None where the icon is clear."""
    # The tile: a square with a 1/16 bevel, light at the top left and dark at the bottom right.
    if not (0.0 <= x < 1.0 and 0.0 <= y < 1.0):
        return None
    bevel = 1.0 / 16.0
    # Shackle: a half ring above the body.
    cx, cy, outer, inner = 0.5, 0.44, 0.24, 0.15
    r = math.hypot(x - cx, y - cy)
    in_shackle = inner <= r <= outer and y <= cy + 0.02
    in_shackle = in_shackle or (inner <= abs(x - cx) <= outer and cy <= y <= 0.56)
    # Body: a rectangle with a dark edge and a keyhole.
    bx0, bx1, by0, by1 = 0.18, 0.82, 0.50, 0.88
    in_body = bx0 <= x <= bx1 and by0 <= y <= by1
    if in_body:
        edge = 0.035
        if x < bx0 + edge or y < by0 + edge:
            return WHITE + (255,)
        if x > bx1 - edge or y > by1 - edge:
            return DARK + (255,)
        hole = math.hypot(x - 0.5, y - 0.64) <= 0.065 or (abs(x - 0.5) <= 0.028 and 0.64 <= y <= 0.78)
        return (NAVY if hole else GREY) + (255,)
    if in_shackle:
        return (WHITE if x < cx - (inner + outer) / 2 + 0.03 else GREY) + (255,)
    if x < bevel or y < bevel:
        return (0x40, 0x40, 0xC0, 255)
    if x > 1.0 - bevel or y > 1.0 - bevel:
        return BLACK + (255,)
    return NAVY + (255,)


def render(size):
    """Rows of (b, g, r, a) from the top, averaged over SAMPLES x SAMPLES points per pixel."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if c is None:
                        continue
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha == 0:
                row.append((0, 0, 0, 0))
            else:
                r, g, b = (round(acc[i] / acc[3]) for i in range(3))
                row.append((b, g, r, round(alpha)))
        rows.append(row)
    return rows


def dib(size):
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(v for px in row for v in px) for row in reversed(rows))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, px in enumerate(row):
            if px[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def ico(sizes):
    images = [dib(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("icon.ico")
    target.write_bytes(ico(SIZES))
