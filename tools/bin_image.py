#!/usr/bin/env python3
"""Encodes PNG pictures as the device's `.bin` images: a 12-byte little-endian header (magic 0x19,
colour format, flags, width, height, stride, reserved), then a B,G,R,A palette for the indexed
formats, then the rows. Pure Python (zlib only), so it needs nothing the machine lacks and shares
no code with the firmware's decoder.

    bin_image.py [--cf FORMAT] [--premultiplied] in.png out.bin
    bin_image.py --assets        # rebuilds the asset pack's images from assets/src/images

FORMAT is one of rgb888, argb8888, xrgb8888, rgb565, l8, a8, i1, i2, i4, i8, or auto (the
default: rgb888 for an opaque picture, argb8888 otherwise). Indexed formats take the picture's
own colours (an error when there are more than the format holds); the first pixel of a byte is
its most significant bits."""
import argparse
import os
import struct
import sys
import zlib

MAGIC = 0x19
FORMATS = {
    "l8": 0x06, "i1": 0x07, "i2": 0x08, "i4": 0x09, "i8": 0x0A, "a8": 0x0E,
    "rgb888": 0x0F, "argb8888": 0x10, "xrgb8888": 0x11, "rgb565": 0x12, "argb8888_premultiplied": 0x1A,
}
INDEX_BITS = {"i1": 1, "i2": 2, "i4": 4, "i8": 8}
FLAG_PREMULTIPLIED = 0x01
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets")


class PngError(ValueError):
    pass


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(data):
    """Decodes a non-interlaced 8-bit PNG to (width, height, [(r, g, b, a), ...] row by row)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise PngError("not a PNG file")
    pos, idat, palette, trns = 8, b"", None, None
    width = height = depth = ctype = None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length:
            raise PngError("truncated chunk")
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or interlace or ctype not in (0, 2, 3, 4, 6):
                raise PngError("only non-interlaced 8-bit PNG pictures are handled")
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"tRNS":
            trns = body
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if width is None:
        raise PngError("no IHDR chunk")
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    raw = zlib.decompress(idat)
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise PngError("image data of the wrong size")
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            line[i] = (line[i] + (0, a, b, (a + b) // 2, _paeth(a, b, c))[kind]) & 0xFF
        rows.append(line)
        prev = line
    pixels = []
    for line in rows:
        for x in range(width):
            p = line[x * channels:(x + 1) * channels]
            if ctype == 0:
                pixels.append((p[0], p[0], p[0], 255))
            elif ctype == 2:
                pixels.append((p[0], p[1], p[2], 255))
            elif ctype == 3:
                r, g, b = palette[p[0]]
                pixels.append((r, g, b, trns[p[0]] if trns and p[0] < len(trns) else 255))
            elif ctype == 4:
                pixels.append((p[0], p[0], p[0], p[1]))
            else:
                pixels.append(tuple(p))
    return width, height, pixels


def min_stride(cf, width):
    bpp = {"l8": 8, "a8": 8, "rgb888": 24, "rgb565": 16, "argb8888": 32, "xrgb8888": 32,
           "argb8888_premultiplied": 32}.get(cf) or INDEX_BITS[cf]
    return (width * bpp + 7) // 8


def luminance(r, g, b):
    return (r * 77 + g * 150 + b * 29) >> 8


def encode(width, height, pixels, cf="auto", premultiplied=False):
    """The `.bin` file of a picture."""
    if not (0 < width <= 0xFFFF and 0 < height <= 0xFFFF):
        raise ValueError("picture size out of range")
    if cf == "auto":
        cf = "rgb888" if all(p[3] == 255 for p in pixels) else "argb8888"
    if premultiplied and cf == "argb8888":
        cf = "argb8888_premultiplied"
    if cf not in FORMATS:
        raise ValueError("unknown colour format %s" % cf)
    stride = min_stride(cf, width)
    flags = FLAG_PREMULTIPLIED if cf == "argb8888_premultiplied" else 0
    out = bytearray(struct.pack("<BBHHHHH", MAGIC, FORMATS[cf], flags, width, height, stride, 0))
    if cf in INDEX_BITS:
        bits = INDEX_BITS[cf]
        colours = sorted(set(pixels), key=lambda p: (p[3], p))
        if len(colours) > 1 << bits:
            raise ValueError("%d colours do not fit %s" % (len(colours), cf))
        colours += [(0, 0, 0, 0)] * ((1 << bits) - len(colours))
        index = {c: i for i, c in enumerate(colours)}
        for r, g, b, a in colours:
            out += bytes((b, g, r, a))
        for y in range(height):
            row = bytearray(stride)
            for x in range(width):
                shift = 8 - bits - (x * bits) % 8
                row[x * bits // 8] |= index[pixels[y * width + x]] << shift
            out += row
        return bytes(out)
    for y in range(height):
        for r, g, b, a in pixels[y * width:(y + 1) * width]:
            if cf == "rgb888":
                out += bytes((b, g, r))
            elif cf == "xrgb8888":
                out += bytes((b, g, r, 255))
            elif cf == "argb8888":
                out += bytes((b, g, r, a))
            elif cf == "argb8888_premultiplied":
                out += bytes((b * a // 255, g * a // 255, r * a // 255, a))
            elif cf == "rgb565":
                out += struct.pack("<H", (r >> 3) << 11 | (g >> 2) << 5 | b >> 3)
            elif cf == "l8":
                out.append(luminance(r, g, b))
            elif cf == "a8":
                out.append(a)
    return bytes(out)


# The asset pack's images: source PNG under assets/src/images, card path under assets/ext, format.
ASSETS = [
    ("active_indicator_left_28x7.png", "apps_assets/shared/images/active_indicator_left_28x7.bin", "argb8888"),
    ("active_indicator_right_28x7.png", "apps_assets/shared/images/active_indicator_right_28x7.bin", "argb8888"),
    ("wifi_front_7x7.png", "apps_assets/settings/images/wifi_front_7x7.bin", "argb8888"),
    ("wifi_back_12x12.png", "apps_assets/settings/images/wifi_back_12x12.bin", "argb8888"),
    ("ble_8x8.png", "apps_assets/status_bar/images/ble_8x8.bin", "argb8888"),
    ("ble_connecting_8x8.png", "apps_assets/status_bar/images/ble_connecting_8x8.bin", "argb8888"),
    ("ble_disconnected_8x8.png", "apps_assets/status_bar/images/ble_disconnected_8x8.bin", "argb8888"),
    ("wifi_8x8.png", "apps_assets/status_bar/images/wifi_8x8.bin", "argb8888"),
    ("wifi_connecting_8x8.png", "apps_assets/status_bar/images/wifi_connecting_8x8.bin", "argb8888"),
    ("wifi_disconnected_8x8.png", "apps_assets/status_bar/images/wifi_disconnected_8x8.bin", "argb8888"),
    ("sound_on_8x8.png", "apps_assets/status_bar/images/sound_on_8x8.bin", "argb8888"),
    ("sound_off_8x8.png", "apps_assets/status_bar/images/sound_off_8x8.bin", "argb8888"),
    ("usb_8x12.png", "apps_assets/status_bar/images/usb_8x12.bin", "argb8888"),
    ("battery_8x18.png", "apps_assets/status_bar/images/battery_8x18.bin", "argb8888"),
    ("battery_charging_4x7.png", "apps_assets/status_bar/images/battery_charging_4x7.bin", "argb8888"),
    ("battery_error_2x9.png", "apps_assets/status_bar/images/battery_error_2x9.bin", "argb8888"),
    ("settings_back_7x7.png", "apps_assets/settings/images/settings_back_7x7.bin", "argb8888"),
    ("settings_back_18x18.png", "apps_assets/settings/images/settings_back_18x18.bin", "argb8888"),
]


def convert(src, dst, cf="auto", premultiplied=False):
    with open(src, "rb") as f:
        width, height, pixels = read_png(f.read())
    data = encode(width, height, pixels, cf, premultiplied)
    os.makedirs(os.path.dirname(os.path.abspath(dst)), exist_ok=True)
    with open(dst, "wb") as f:
        f.write(data)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cf", default="auto", choices=["auto"] + sorted(FORMATS))
    ap.add_argument("--premultiplied", action="store_true", help="with argb8888: store premultiplied colours")
    ap.add_argument("--assets", action="store_true", help="rebuild the asset pack's images")
    ap.add_argument("src", nargs="?")
    ap.add_argument("dst", nargs="?")
    args = ap.parse_args(argv)
    try:
        if args.assets:
            for src, dst, cf in ASSETS:
                convert(os.path.join(ROOT, "src", "images", src), os.path.join(ROOT, "ext", dst), cf)
            return 0
        if not args.src or not args.dst:
            ap.error("give a PNG file and the .bin file to write")
        convert(args.src, args.dst, args.cf, args.premultiplied)
    except (OSError, ValueError, zlib.error) as e:
        print("bin_image: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
