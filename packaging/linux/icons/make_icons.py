#!/usr/bin/env python3
"""Draws the placeholder program icon (an orange disc with a white ring) at 32, 128 and
256 pixels: PNG files for the desktop, and the raw 32 x 32 RGBA pixels that the program
compiles in as its window and tray icon. Run it again after changing the drawing."""
import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
ORANGE = (0xFF, 0x5A, 0x1F)


def pixel(x, y, size):
    c = (size - 1) / 2
    d = math.hypot(x - c, y - c) / (size / 2)
    if d > 0.96:
        return (0, 0, 0, 0)
    if 0.38 < d < 0.58:
        return (255, 255, 255, 255)
    return (*ORANGE, 255)


def rgba(size):
    return bytes(v for y in range(size) for x in range(size) for v in pixel(x, y, size))


def png(size):
    raw = rgba(size)
    rows = b"".join(b"\x00" + raw[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    for size in (32, 128, 256):
        (HERE / f"{size}x{size}.png").write_bytes(png(size))
    (HERE / "32x32.rgba").write_bytes(rgba(32))
