#!/usr/bin/env python3
"""Draws the application icon (a list of records with one struck out) as PNG files."""
import struct
import sys
import zlib


def png(path, size, pixel):
    rows = b"".join(
        b"\x00" + b"".join(bytes(pixel(x + 0.5, y + 0.5, size)) for x in range(size))
        for y in range(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


def icon(x, y, size):
    u, v = x / size, y / size
    # a rounded square
    r = 0.16
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r or not (0.02 < u < 0.98 and 0.02 < v < 0.98):
        return (0, 0, 0, 0)
    colour = (38, 92, 160, 255)
    # four records; the third is a duplicate, struck out
    for i, top in enumerate((0.18, 0.37, 0.56, 0.75)):
        if top <= v <= top + 0.09 and 0.18 <= u <= 0.82:
            colour = (250, 250, 250, 255) if i != 2 else (150, 170, 200, 255)
            if 0.42 <= u <= 0.46:  # the bar between key and data
                colour = (38, 92, 160, 255)
    if abs((v - 0.605) - (u - 0.5) * -0.35) < 0.03 and 0.12 <= u <= 0.88:
        colour = (220, 40, 40, 255)
    return colour


for size in (32, 256):
    png(f"{sys.argv[1] if len(sys.argv) > 1 else 'ui/icons'}/virudi-{size}.png", size, icon)

# The Windows icon: both PNG images in one .ico (PNG entries are read by Windows Vista on).
out = sys.argv[1] if len(sys.argv) > 1 else 'ui/icons'
images = [open(f"{out}/virudi-{size}.png", "rb").read() for size in (32, 256)]
entries = b""
offset = 6 + 16 * len(images)
for size, data in zip((32, 256), images):
    dim = size if size < 256 else 0
    entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
with open(f"{out}/virudi.ico", "wb") as f:
    f.write(struct.pack("<HHH", 0, 1, len(images)) + entries + b"".join(images))
