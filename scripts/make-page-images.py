#!/usr/bin/env python3
"""Draws the app screen's images into web/: the background, the logo and the favicon.

usage: make-page-images.py [WEB_DIR]

Plain Python (zlib for PNG), so that the images can be made again anywhere; the results are
committed, and the build embeds whatever web/ holds. Shapes are drawn with 4x4 supersampling
for smooth edges.
"""

import math
import struct
import sys
import zlib
from pathlib import Path


def png(width: int, height: int, rows: list[bytes], alpha: bool) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    color_type = 6 if alpha else 2
    header = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


TEAL = (20, 184, 166)
BLUE = (59, 130, 246)
NIGHT = (11, 18, 32)
DEEP = (23, 37, 84)


def background(width: int, height: int) -> bytes:
    """A dark diagonal gradient with two soft glows; scaled up by the style sheet."""
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            t = (x / width * 0.6 + y / height * 0.4)
            color = mix(NIGHT, DEEP, t)
            for cx, cy, radius, tint, strength in ((0.18, 0.2, 0.45, TEAL, 0.35),
                                                    (0.85, 0.85, 0.5, BLUE, 0.3)):
                d = math.hypot(x / width - cx, (y / height - cy) * height / width)
                glow = max(0.0, 1.0 - d / radius) ** 2 * strength
                color = mix(color, tint, glow)
            row += bytes(int(round(c)) for c in color)
        rows.append(bytes(row))
    return png(width, height, rows, alpha=False)


def mark_coverage(u: float, v: float) -> tuple[float, float]:
    """The mark in the unit square: (inside the tile, inside the white chevron)."""
    r = 0.22  # corner radius of the tile
    qx, qy = max(abs(u - 0.5) - (0.5 - r), 0.0), max(abs(v - 0.5) - (0.5 - r), 0.0)
    tile = math.hypot(qx, qy) <= r
    # A "Z" of three strokes: top bar, diagonal, bottom bar.
    top = 0.25 <= u <= 0.75 and 0.24 <= v <= 0.36
    bottom = 0.25 <= u <= 0.75 and 0.64 <= v <= 0.76
    # The diagonal runs from (0.75, 0.30) to (0.25, 0.70).
    dx, dy = -0.5, 0.4
    t = ((u - 0.75) * dx + (v - 0.30) * dy) / (dx * dx + dy * dy)
    dist = abs((u - 0.75) * dy - (v - 0.30) * dx) / math.hypot(dx, dy)
    diagonal = 0.0 <= t <= 1.0 and dist <= 0.065
    return (1.0 if tile else 0.0), (1.0 if tile and (top or bottom or diagonal) else 0.0)


# A 5x7 pixel face for the word mark.
GLYPHS = {
    "Z": ["11111", "00001", "00010", "00100", "01000", "10000", "11111"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    " ": ["000", "000", "000", "000", "000", "000", "000"],
}


def word_pixels(word: str) -> tuple[set[tuple[int, int]], int]:
    cells = set()
    x = 0
    for letter in word:
        glyph = GLYPHS[letter]
        for gy, line in enumerate(glyph):
            for gx, bit in enumerate(line):
                if bit == "1":
                    cells.add((x + gx, gy))
        x += len(glyph[0]) + 1
    return cells, x - 1


def supersampled(width: int, height: int, shade) -> bytes:
    """An RGBA image; shade(x, y) gives the colour at a point, or None where it is transparent.
    Each pixel averages 4x4 samples, for smooth edges."""
    samples = 4
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            total = [0.0, 0.0, 0.0]
            covered = 0
            for sy in range(samples):
                for sx in range(samples):
                    color = shade(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples)
                    if color:
                        for i in range(3):
                            total[i] += color[i]
                        covered += 1
            if covered:
                row += bytes(int(c / covered + 0.5) for c in total)
                row.append(int(covered / (samples * samples) * 255 + 0.5))
            else:
                row += b"\x00\x00\x00\x00"
        rows.append(bytes(row))
    return png(width, height, rows, alpha=True)


def mark_color(u: float, v: float):
    """The mark's colour at a point of the unit square, or None outside its tile."""
    tile, chevron = mark_coverage(u, v)
    if not tile:
        return None
    return (255, 255, 255) if chevron else mix(TEAL, BLUE, v)


def logo(height: int) -> tuple[int, bytes]:
    """The mark, then "ZORVANE OS" in white, on a transparent background."""
    cells, columns = word_pixels("ZORVANE OS")
    cell = height * 0.5 / 7  # the word is half as tall as the mark
    gap = height * 0.3
    width = int(height + gap + columns * cell) + 2
    text_top = (height - 7 * cell) / 2

    def shade(px: float, py: float):
        if px < height:
            return mark_color(px / height, py / height)
        cx = int((px - height - gap) // cell)
        cy = int((py - text_top) // cell)
        fx = (px - height - gap) / cell - cx
        fy = (py - text_top) / cell - cy
        if (cx, cy) in cells and 0.0 <= fx < 1.0 and 0.0 <= fy < 1.0:
            return (241, 245, 249)
        return None

    return width, supersampled(width, height, shade)


def mark(size: int) -> bytes:
    return supersampled(size, size, lambda px, py: mark_color(px / size, py / size))


def ico(png_bytes: bytes, size: int) -> bytes:
    """An icon file holding one PNG image, which every current browser reads."""
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(png_bytes), 6 + 16)
    return header + entry + png_bytes


def main() -> None:
    web = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "web")
    (web / "assets").mkdir(parents=True, exist_ok=True)
    (web / "assets" / "bg-7a158861.png").write_bytes(background(480, 320))
    _, logo_png = logo(96)
    (web / "assets" / "logo-dark-8060cbbc.png").write_bytes(logo_png)
    (web / "favicon.ico").write_bytes(ico(mark(32), 32))


if __name__ == "__main__":
    main()
