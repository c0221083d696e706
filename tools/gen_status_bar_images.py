#!/usr/bin/env python3
"""Draws the status bar's indicator pictures as PNG sources under assets/src/images (white on
transparent, '#' a pixel), which `tools/bin_image.py --assets` turns into the card's images."""
import os
import struct
import sys
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "src", "images")

PICTURES = {
    "ble_8x8": [
        "...#....",
        "...##...",
        ".#.#.#..",
        "..###...",
        "..###...",
        ".#.#.#..",
        "...##...",
        "...#....",
    ],
    "ble_connecting_8x8": [
        "...#....",
        "...##...",
        ".#.#.#..",
        "..###...",
        "..###...",
        ".#.#.#.#",
        "...##...",
        "...#..#.",
    ],
    "ble_disconnected_8x8": [
        "#..#....",
        ".#.##...",
        "..##.#..",
        "..###...",
        "..####..",
        ".#.#.##.",
        "...##..#",
        "...#....",
    ],
    "wifi_8x8": [
        "..####..",
        ".#....#.",
        "#..##..#",
        "..#..#..",
        ".#.##.#.",
        "...##...",
        "........",
        "...##...",
    ],
    "wifi_connecting_8x8": [
        "........",
        "........",
        "...##...",
        "..#..#..",
        "........",
        "...##...",
        "........",
        "...##...",
    ],
    "wifi_disconnected_8x8": [
        "#.####..",
        ".#....#.",
        "#.###..#",
        "..##.#..",
        ".#.##.#.",
        "...###..",
        "......#.",
        "...##..#",
    ],
    "sound_on_8x8": [
        "...#....",
        "..##..#.",
        "###.#..#",
        "#.#..#.#",
        "#.#..#.#",
        "###.#..#",
        "..##..#.",
        "...#....",
    ],
    "sound_off_8x8": [
        "...#....",
        "..##....",
        "###.#..#",
        "#.#..##.",
        "#.#..##.",
        "###.#..#",
        "..##....",
        "...#....",
    ],
    "usb_8x12": [
        "...##...",
        "..####..",
        "...##...",
        "#..##...",
        "##.##.##",
        "#..##.##",
        ".#.##..#",
        "..###.#.",
        "...####.",
        "...##...",
        "..####..",
        "..####..",
    ],
    "battery_8x18": [
        "..####..",
        "########",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "#......#",
        "########",
    ],
    "battery_charging_4x7": [
        "..#.",
        ".##.",
        "####",
        ".##.",
        ".#..",
        "#...",
        "....",
    ],
    "battery_error_2x9": [
        "##",
        "##",
        "##",
        "##",
        "##",
        "##",
        "..",
        "##",
        "##",
    ],
}


def png(rows):
    """An 8-bit RGBA PNG of the picture."""
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\0" + b"".join(b"\xff\xff\xff\xff" if c == "#" else b"\0\0\0\0" for c in row) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    for name, rows in PICTURES.items():
        w, h = (int(v) for v in name.rsplit("_", 1)[1].split("x"))
        assert all(len(r) == w for r in rows) and len(rows) == h, name
        with open(os.path.join(ROOT, name + ".png"), "wb") as f:
            f.write(png(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
