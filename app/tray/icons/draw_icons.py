#!/usr/bin/env python3
"""Draws the three tray icons (44 x 44, black on transparent, RGBA PNG).

The glyph is a ring with a short tail at its lower right, like a "Q". The
paused icon clears the lower right quarter and puts two bars there; the error
icon puts an exclamation mark there. Shapes are sampled 4 x 4 per pixel so the
edges are smooth. Run it from this folder to rewrite the PNG files.
"""
import math
import struct
import zlib

SIZE = 44
SAMPLES = 4


def ring(x, y):
    d = math.hypot(x - 20.0, y - 20.0)
    return 11.0 <= d <= 16.5


def tail(x, y):
    # A thick stroke from the ring towards the lower right corner.
    t = ((x - 28.0) + (y - 28.0)) / 2.0
    if t < 0.0 or t > 10.0:
        return False
    return abs((x - 28.0) - (y - 28.0)) <= 4.2


def in_corner(x, y):
    return x >= 23.0 and y >= 23.0


def pause_bars(x, y):
    return 26.0 <= y <= 43.0 and (27.0 <= x <= 32.0 or 36.0 <= x <= 41.0)


def exclamation(x, y):
    if 33.0 <= x <= 39.0 and 23.0 <= y <= 36.0:
        return True
    return math.hypot(x - 36.0, y - 40.5) <= 3.2


def normal(x, y):
    return ring(x, y) or tail(x, y)


def paused(x, y):
    if in_corner(x, y):
        return pause_bars(x, y)
    return ring(x, y)


def error(x, y):
    if in_corner(x, y):
        return exclamation(x, y)
    return ring(x, y)


def png(shape):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    if shape(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES):
                        hits += 1
            alpha = round(255 * hits / (SAMPLES * SAMPLES))
            row += bytes([0, 0, 0, alpha])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


for name, shape in (("normal", normal), ("paused", paused), ("error", error)):
    with open(f"tray-{name}.png", "wb") as out:
        out.write(png(shape))
