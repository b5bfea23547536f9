#!/usr/bin/env python3
"""Draws the Sundrel icon (a clock face with the hands at ten past ten inside a sun
ring) as the scalable SVG and as PNGs for the hicolor sizes. Run it after changing the
drawing; the results are kept beside it."""
import math
import struct
import sys
import zlib

SUN = (0xF2, 0xA9, 0x00)
FACE = (0xFF, 0xFF, 0xFF)
INK = (0x1F, 0x3A, 0x5F)

# Shapes on a 0..1 canvas: (kind, params, colour), painted in order.
RAYS = 12


def inside(x, y):
    """The colour at (x, y) of the unit canvas, or None for transparent."""
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    angle = math.atan2(dy, dx)
    colour = None
    # rays: triangles around the ring
    ray_phase = (angle / (2 * math.pi) * RAYS) % 1.0
    ray_width = 0.5 - abs(ray_phase - 0.5)  # 0 at the gap, 0.5 at the tip centre
    if 0.36 <= r <= 0.49 and ray_width > (r - 0.36) / 0.13 * 0.5:
        colour = SUN
    if r <= 0.38:
        colour = SUN
    if r <= 0.31:
        colour = FACE
    # hands: hour towards 10 o'clock, minute towards 2 o'clock
    for deg, length, width in ((-150, 0.17, 0.035), (-30, 0.25, 0.025)):
        a = math.radians(deg)
        ux, uy = math.cos(a), math.sin(a)
        along = dx * ux + dy * uy
        across = abs(-dx * uy + dy * ux)
        if -0.02 <= along <= length and across <= width / 2:
            colour = INK
    if r <= 0.035:
        colour = INK
    return colour


def png(size):
    sub = 4  # supersampling for smooth edges
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(sub):
                for sx in range(sub):
                    c = inside((px + (sx + 0.5) / sub) / size, (py + (sy + 0.5) / sub) / size)
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            if n:
                row += bytes([acc[0] // n, acc[1] // n, acc[2] // n, n * 255 // (sub * sub)])
            else:
                row += bytes(4)
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def svg():
    hexc = lambda c: "#%02x%02x%02x" % c
    rays = []
    for i in range(RAYS):
        a0 = 2 * math.pi * i / RAYS
        a1 = 2 * math.pi * (i + 1) / RAYS
        am = (a0 + a1) / 2
        pts = [(0.5 + 0.36 * math.cos(a0), 0.5 + 0.36 * math.sin(a0)),
               (0.5 + 0.49 * math.cos(am), 0.5 + 0.49 * math.sin(am)),
               (0.5 + 0.36 * math.cos(a1), 0.5 + 0.36 * math.sin(a1))]
        rays.append(" ".join("%.2f,%.2f" % (x * 256, y * 256) for x, y in pts))
    parts = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">']
    parts += ['  <polygon fill="%s" points="%s"/>' % (hexc(SUN), r) for r in rays]
    parts.append('  <circle cx="128" cy="128" r="97.28" fill="%s"/>' % hexc(SUN))
    parts.append('  <circle cx="128" cy="128" r="79.36" fill="%s"/>' % hexc(FACE))
    for deg, length, width in ((-150, 0.17, 0.035), (-30, 0.25, 0.025)):
        a = math.radians(deg)
        parts.append('  <line x1="%.2f" y1="%.2f" x2="%.2f" y2="%.2f" stroke="%s" stroke-width="%.2f"/>' % (
            128 - 0.02 * 256 * math.cos(a), 128 - 0.02 * 256 * math.sin(a),
            128 + length * 256 * math.cos(a), 128 + length * 256 * math.sin(a), hexc(INK), width * 256))
    parts.append('  <circle cx="128" cy="128" r="8.96" fill="%s"/>' % hexc(INK))
    parts.append('</svg>')
    return "\n".join(parts) + "\n"


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    with open(out + "/sundrel.svg", "w") as f:
        f.write(svg())
    for size in (16, 32, 48, 64, 128, 256):
        with open("%s/sundrel-%d.png" % (out, size), "wb") as f:
            f.write(png(size))
