#!/usr/bin/env python3
"""Draws the program's icons (a microphone glyph) into resources/icons.

Run again after changing the drawing: python3 tools/icons/draw_icons.py
Only the standard library is used, so the output is the same on every machine.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "resources", "icons")

ACCENT = (0x00, 0x6B, 0x63)
WHITE = (0xFF, 0xFF, 0xFF)
IDLE = (0xD8, 0xDE, 0xDD)
RECORDING = (0xFF, 0x3B, 0x30)
OUTLINE = (0x20, 0x28, 0x27)


def rounded_rect(x, y, cx, cy, half_w, half_h, r):
    """Signed distance to a rectangle with rounded corners (negative inside)."""
    qx = abs(x - cx) - half_w + r
    qy = abs(y - cy) - half_h + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def microphone(x, y):
    """Signed distance to the microphone glyph in the unit square."""
    capsule = rounded_rect(x, y, 0.5, 0.38, 0.12, 0.21, 0.12)
    ring = abs(math.hypot(x - 0.5, y - 0.45) - 0.21) - 0.035
    holder = ring if y > 0.45 else max(ring, 0.45 - y)
    stem = rounded_rect(x, y, 0.5, 0.74, 0.035, 0.08, 0.0)
    base = rounded_rect(x, y, 0.5, 0.81, 0.15, 0.035, 0.03)
    return min(capsule, holder, stem, base)


def render(size, layers):
    """layers: list of (signed distance function, colour); later layers paint over earlier ones."""
    samples = 4
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter type: none
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    colour, alpha = (0, 0, 0), 0.0
                    for shape, fill in layers:
                        if shape(x, y) <= 0:
                            colour, alpha = fill, 1.0
                    r += colour[0] * alpha
                    g += colour[1] * alpha
                    b += colour[2] * alpha
                    a += alpha
            n = samples * samples
            if a > 0:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def app_icon(size):
    tile = lambda x, y: rounded_rect(x, y, 0.5, 0.5, 0.46, 0.46, 0.2)
    return render(size, [(tile, ACCENT), (microphone, WHITE)])


def tray_icon(size, fill):
    outline = lambda x, y: microphone(x, y) - 0.04
    return render(size, [(outline, OUTLINE), (microphone, fill)])


def ico(png_256):
    # One PNG-compressed image; width and height 0 mean 256.
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png_256), 6 + 16)
    return header + entry + png_256


def icns(png_128, png_256):
    entries = b""
    for kind, data in ((b"ic07", png_128), (b"ic08", png_256)):
        entries += kind + struct.pack(">I", 8 + len(data)) + data
    return b"icns" + struct.pack(">I", 8 + len(entries)) + entries


def main():
    os.makedirs(OUT, exist_ok=True)
    icon_128, icon_256 = app_icon(128), app_icon(256)
    files = {
        "32x32.png": app_icon(32),
        "128x128.png": icon_128,
        "128x128@2x.png": icon_256,
        "icon.ico": ico(icon_256),
        "icon.icns": icns(icon_128, icon_256),
        "tray-icon.png": tray_icon(64, IDLE),
        "tray-icon-recording.png": tray_icon(64, RECORDING),
    }
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
