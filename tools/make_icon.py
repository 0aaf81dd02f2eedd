#!/usr/bin/env python3
"""Draws the window icon (a blue shield with a white keyhole) and writes resources/favicon.ico.

The ICO holds uncompressed 32-bit images (with alpha) at 16, 32 and 48 pixels, each drawn
with 4x4 supersampling for smooth edges; gdk-pixbuf reads no PNG-compressed ICO entries. Standard library only, so the icon can be remade on any build machine:

    python3 tools/make_icon.py [output path]
"""

import math
import os
import struct
import sys

SIZES = (16, 32, 48)
SAMPLES = 4
SHIELD = (0x1f, 0x5f, 0xbf)
RIM = (0x12, 0x3d, 0x80)
KEYHOLE = (0xff, 0xff, 0xff)


def shield_half_width(v):
    """Half the shield's width at height v (0 top, 1 bottom); None outside it."""
    if v < 0.06 or v > 0.96:
        return None
    if v < 0.5:
        return 0.40
    t = (v - 0.5) / 0.46
    return 0.40 * math.sqrt(max(0.0, 1.0 - t * t))


def inside_shield(u, v, inset=0.0):
    half = shield_half_width(v)
    if half is None:
        return False
    if inset and (v < 0.06 + inset or v > 0.96 - inset):
        return False
    return abs(u - 0.5) <= half - inset


def inside_keyhole(u, v):
    if (u - 0.5) ** 2 + (v - 0.40) ** 2 <= 0.11 ** 2:
        return True
    if 0.40 <= v <= 0.74:
        half = 0.045 + (v - 0.40) * 0.12
        return abs(u - 0.5) <= half
    return False


def pixel(size, x, y):
    """RGBA of one pixel, averaged over SAMPLES x SAMPLES points."""
    rgb = [0.0, 0.0, 0.0]
    covered = 0
    rim = 1.2 / size
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            u = (x + (sx + 0.5) / SAMPLES) / size
            v = (y + (sy + 0.5) / SAMPLES) / size
            if not inside_shield(u, v):
                continue
            if inside_keyhole(u, v):
                colour = KEYHOLE
            elif inside_shield(u, v, rim):
                colour = SHIELD
            else:
                colour = RIM
            covered += 1
            for i in range(3):
                rgb[i] += colour[i]
    if not covered:
        return (0, 0, 0, 0)
    alpha = round(255 * covered / (SAMPLES * SAMPLES))
    return tuple(round(c / covered) for c in rgb) + (alpha,)


def dib(size):
    """One icon image as a 32-bit BGRA bitmap with its AND mask, rows bottom-up."""
    pixels = [[pixel(size, x, y) for x in range(size)] for y in range(size)]
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(pixels):
        for r, g, b, a in row:
            colour.extend((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:  # 1 in the mask: transparent for readers that ignore alpha
                bits[x // 8] |= 0x80 >> (x % 8)
        mask.extend(bits)
    return header + bytes(colour) + bytes(mask)


def ico(images):
    """An ICO file: header, one directory entry per image, then the images."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    directory = b""
    for size, data in images:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data),
                                 offset)
        offset += len(data)
    return out + directory + b"".join(data for _, data in images)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources",
                                                                "favicon.ico")
    with open(target, "wb") as f:
        f.write(ico([(s, dib(s)) for s in SIZES]))


if __name__ == "__main__":
    main()
