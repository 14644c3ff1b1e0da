#!/usr/bin/env python3
"""Draws the tray icons (resources/tray/*.png): a padlock on a blue disc for the normal
state, the same on a red disc with a white cross for the error state. Pure Python, no
image library: shapes are sampled 4x4 per pixel and written as an RGBA PNG."""
import math, os, struct, zlib

SIZE, SS = 64, 4

def png(path, pixels):
    raw = b"".join(b"\0" + bytes(row) for row in pixels)
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)
    head = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))

def disc(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

def rect(x, y, x0, y0, x1, y1):
    return x0 <= x <= x1 and y0 <= y <= y1

def padlock(x, y):
    body = rect(x, y, 19, 29, 45, 50)
    ring = disc(x, y, 32, 28, 11) and not disc(x, y, 32, 28, 6.5) and y <= 30
    hole = disc(x, y, 32, 37, 3.2) or rect(x, y, 30.8, 37, 33.2, 44)
    return (body or ring) and not hole

def cross(x, y):
    d1 = abs((x - 44) - (y - 44)) / math.sqrt(2)
    d2 = abs((x - 44) + (y - 44)) / math.sqrt(2)
    return disc(x, y, 44, 44, 10) and (d1 <= 2.6 or d2 <= 2.6)

def draw(disc_colour, with_cross):
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    x, y = px + (sx + 0.5) / SS, py + (sy + 0.5) / SS
                    colour = None
                    if disc(x, y, 32, 32, 30):
                        colour = (255, 255, 255) if padlock(x, y) else disc_colour
                        if disc(x, y, 32, 32, 30) and not disc(x, y, 32, 32, 28.2):
                            colour = tuple(int(c * 0.7) for c in disc_colour)
                    if with_cross and disc(x, y, 44, 44, 12.5):
                        colour = (255, 255, 255) if cross(x, y) else ((170, 20, 20) if not disc(x, y, 44, 44, 11) else (220, 40, 40))
                    if colour:
                        for i in range(3):
                            acc[i] += colour[i]
                        acc[3] += 255
            n = SS * SS
            a = acc[3] // n
            row += [acc[i] // max(1, acc[3] // 255) for i in range(3)] + [a] if a else [0, 0, 0, 0]
        rows.append(row)
    return rows

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "tray")
os.makedirs(here, exist_ok=True)
png(os.path.join(here, "MainIcon.png"), draw((30, 100, 200), False))
png(os.path.join(here, "ErrorIcon.png"), draw((30, 100, 200), True))
