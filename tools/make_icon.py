#!/usr/bin/env python3
"""Draws the program's icon (a blue shield with a white keyhole).

Without options it writes the window icon resources/favicon.ico (or the path given): an ICO
of uncompressed 32-bit images (with alpha) at 16, 32 and 48 pixels, each drawn with 4x4
supersampling for smooth edges; gdk-pixbuf reads no PNG-compressed ICO entries.

With --hicolor it writes the desktop's icon theme files under DIR, named NAME: PNGs at the
sizes a desktop asks for and the same shapes as an SVG. The build runs this; standard
library only, so the icon can be made on any build machine:

    python3 tools/make_icon.py [output path]
    python3 tools/make_icon.py --hicolor DIR NAME
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48)
THEME_SIZES = (48, 64, 128, 256)
SAMPLES = 4
SHIELD = (0x1f, 0x5f, 0xbf)
RIM = (0x12, 0x3d, 0x80)
KEYHOLE = (0xff, 0xff, 0xff)


# The shapes in units of the icon's side: a shield with straight sides above a half ellipse,
# and a keyhole of a circle over a widening slot.
TOP, WAIST, BOTTOM, HALF = 0.06, 0.5, 0.96, 0.40
HOLE_Y, HOLE_R, SLOT_END, SLOT_HALF, SLOT_WIDEN = 0.40, 0.11, 0.74, 0.045, 0.12


def shield_half_width(v):
    """Half the shield's width at height v (0 top, 1 bottom); None outside it."""
    if v < TOP or v > BOTTOM:
        return None
    if v < WAIST:
        return HALF
    t = (v - WAIST) / (BOTTOM - WAIST)
    return HALF * math.sqrt(max(0.0, 1.0 - t * t))


def inside_shield(u, v, inset=0.0):
    half = shield_half_width(v)
    if half is None:
        return False
    if inset and (v < TOP + inset or v > BOTTOM - inset):
        return False
    return abs(u - 0.5) <= half - inset


def inside_keyhole(u, v):
    if (u - 0.5) ** 2 + (v - HOLE_Y) ** 2 <= HOLE_R ** 2:
        return True
    if HOLE_Y <= v <= SLOT_END:
        half = SLOT_HALF + (v - HOLE_Y) * SLOT_WIDEN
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


def png(size):
    """One image as a PNG: 8-bit RGBA, straight alpha, rows top-down."""
    raw = bytearray()
    for y in range(size):
        raw.append(0)  # filter type None
        for x in range(size):
            raw.extend(pixel(size, x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def svg(side=256):
    """The same shapes as a scalable image; the rim is drawn inside the shield's edge."""
    def p(value):
        return f"{value * side:g}"

    def hexcolour(rgb):
        return "#%02x%02x%02x" % rgb

    left, right = 0.5 - HALF, 0.5 + HALF
    rx, ry = HALF, BOTTOM - WAIST
    shield = (f"M{p(left)} {p(TOP)}H{p(right)}V{p(WAIST)}"
              f"A{p(rx)} {p(ry)} 0 0 1 {p(0.5)} {p(BOTTOM)}"
              f"A{p(rx)} {p(ry)} 0 0 1 {p(left)} {p(WAIST)}Z")
    slot_low = SLOT_HALF + (SLOT_END - HOLE_Y) * SLOT_WIDEN
    slot = (f"M{p(0.5 - SLOT_HALF)} {p(HOLE_Y)}H{p(0.5 + SLOT_HALF)}"
            f"L{p(0.5 + slot_low)} {p(SLOT_END)}H{p(0.5 - slot_low)}Z")
    rim = 2 * 0.02
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="{side}" height="{side}" viewBox="0 0 {side} {side}">
  <defs><clipPath id="shield"><path d="{shield}"/></clipPath></defs>
  <path d="{shield}" fill="{hexcolour(SHIELD)}" stroke="{hexcolour(RIM)}" stroke-width="{p(rim)}" clip-path="url(#shield)"/>
  <circle cx="{p(0.5)}" cy="{p(HOLE_Y)}" r="{p(HOLE_R)}" fill="{hexcolour(KEYHOLE)}"/>
  <path d="{slot}" fill="{hexcolour(KEYHOLE)}"/>
</svg>
"""


def write(path, data):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_hicolor(root, name):
    for s in THEME_SIZES:
        write(os.path.join(root, f"{s}x{s}", "apps", name + ".png"), png(s))
    write(os.path.join(root, "scalable", "apps", name + ".svg"), svg().encode())


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--hicolor":
        if len(sys.argv) != 4:
            sys.exit("usage: make_icon.py --hicolor DIR NAME")
        write_hicolor(sys.argv[2], sys.argv[3])
        return
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources",
                                                                "favicon.ico")
    write(target, ico([(s, dib(s)) for s in SIZES]))


if __name__ == "__main__":
    main()
