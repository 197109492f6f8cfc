#!/usr/bin/env python3
"""Writes the demo disc's small picture, a 32 x 24 RGBA PNG (python3's zlib), that the
demo's step png decodes through the firmware's PNG library.

usage: demo_png.py OUT.png
"""
import struct
import sys
import zlib

WIDTH, HEIGHT = 32, 24


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def pixels():
    """A gradient in red and green, a blue checker and an alpha ramp, one filter byte a row."""
    rows = bytearray()
    for y in range(HEIGHT):
        rows.append(0)  # filter: none
        for x in range(WIDTH):
            checker = 0xC0 if (x // 4 + y // 4) % 2 else 0x20
            rows += bytes([x * 255 // (WIDTH - 1), y * 255 // (HEIGHT - 1), checker, 0xFF - x * 4])
    return bytes(rows)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels(), 9)) + chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
