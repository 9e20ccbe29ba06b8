#!/usr/bin/env python3
"""Draws the loader's window icon, ZelLoader/zel.png: a rounded square in
the maker's blue gradient with a white Z crossed by a wave. Plain Python
(zlib, struct), so it runs anywhere; the PNG it writes is committed.

    host/loader/qml/tools/make_zel_icon.py host/loader/qml/ZelLoader/zel.png
"""
import math
import struct
import sys
import zlib

SIZE = 256
SUB = 4  # samples per pixel along each axis
START = (0x24, 0x68, 0xB0)
STOP = (0x00, 0xAF, 0xE6)


def in_rounded_square(x, y, margin=8, radius=52):
    lo, hi = margin, SIZE - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_z(x, y):
    left, right, top, bottom, bar = 64, 192, 60, 196, 30
    if left <= x <= right and (top <= y <= top + bar or bottom - bar <= y <= bottom):
        return True
    # The diagonal: a band between the top bar's right end and the bottom
    # bar's left end.
    if top + bar <= y <= bottom - bar:
        t = (y - (top + bar)) / ((bottom - bar) - (top + bar))
        centre = (right - 18) + t * ((left + 18) - (right - 18))
        return abs(x - centre) <= 21
    return False


def on_wave(x, y):
    if not (24 <= x <= SIZE - 24):
        return False
    w = SIZE / 2 + 20 * math.sin((x - 24) / (SIZE - 48) * 4 * math.pi)
    return abs(y - w) <= 5


def pixel(px, py):
    cover = z = wave = 0
    for sy in range(SUB):
        for sx in range(SUB):
            x = px + (sx + 0.5) / SUB
            y = py + (sy + 0.5) / SUB
            if in_rounded_square(x, y):
                cover += 1
                if in_z(x, y):
                    z += 1
                elif on_wave(x, y):
                    wave += 1
    n = SUB * SUB
    if cover == 0:
        return (0, 0, 0, 0)
    t = px / (SIZE - 1)
    base = [START[i] + t * (STOP[i] - START[i]) for i in range(3)]
    # White over the gradient: the Z solid, the wave faint.
    white = (z + 0.45 * wave) / cover
    rgb = [round(c + white * (255 - c)) for c in base]
    return (rgb[0], rgb[1], rgb[2], round(255 * cover / n))


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(sys.argv[1], "wb") as out:
        out.write(png(rows))


if __name__ == "__main__":
    main()
