#!/usr/bin/env python3
"""Builds the device's bitmap fonts (1 bit a pixel) from Debian's X11 bitmap fonts.

Each font of the table below takes its glyphs from one PCF file (xfonts-base, xfonts-terminus),
keeps only the characters it lists, crops every glyph to its ink and stamps our line height and
base line on it. Glyphs that the source lacks (a few symbols) are drawn here from simple shapes
scaled to the font's size. The result is one C++ source with the font records of platform/gfx.

usage: gen_gfx_fonts.py FONT_DIR OUT.cpp [--check]
"""
import gzip
import os
import struct
import sys

PCF_PROPERTIES = 1 << 0
PCF_ACCELERATORS = 1 << 1
PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_BDF_ACCELERATORS = 1 << 8


class Glyph:
    """Ink rows (lists of 0/1) with the box's place against the origin on the base line."""

    def __init__(self, rows, ofs_x, ofs_y, adv):
        self.rows = rows          # top row first
        self.ofs_x = ofs_x        # left edge of the box from the origin
        self.ofs_y = ofs_y        # bottom edge of the box above the base line
        self.adv = adv

    @property
    def w(self):
        return len(self.rows[0]) if self.rows else 0

    @property
    def h(self):
        return len(self.rows)

    def cropped(self):
        rows = [list(r) for r in self.rows]
        ofs_x, ofs_y = self.ofs_x, self.ofs_y
        while rows and not any(rows[-1]):
            rows.pop()
            ofs_y += 1
        while rows and not any(rows[0]):
            rows.pop(0)
        if not rows:
            return Glyph([], 0, 0, self.adv)
        while rows[0] and not any(r[0] for r in rows):
            for r in rows:
                r.pop(0)
            ofs_x += 1
        while rows[0] and not any(r[-1] for r in rows):
            for r in rows:
                r.pop()
        return Glyph(rows, ofs_x, ofs_y, self.adv)


class PcfFont:
    def __init__(self, path):
        data = open(path, "rb").read()
        if path.endswith(".gz"):
            data = gzip.decompress(data)
        if data[:4] != b"\x01fcp":
            raise ValueError(f"{path}: not a PCF file")
        self.data = data
        (count,) = struct.unpack_from("<i", data, 4)
        self.tables = {}
        for i in range(count):
            t, fmt, size, offset = struct.unpack_from("<iiii", data, 8 + 16 * i)
            self.tables[t] = (fmt, size, offset)
        self._read_metrics()
        self._read_bitmaps()
        self._read_encodings()
        self._read_accelerators()

    def _table(self, kind):
        fmt, size, offset = self.tables[kind]
        (fmt2,) = struct.unpack_from("<i", self.data, offset)
        return fmt2, offset + 4, ">" if fmt2 & 4 else "<"

    def _read_metrics(self):
        fmt, pos, e = self._table(PCF_METRICS)
        self.metrics = []
        if fmt & 0x100:
            (n,) = struct.unpack_from(e + "h", self.data, pos)
            pos += 2
            for i in range(n):
                v = [b - 0x80 for b in self.data[pos:pos + 5]]
                pos += 5
                self.metrics.append(tuple(v))
        else:
            (n,) = struct.unpack_from(e + "i", self.data, pos)
            pos += 4
            for i in range(n):
                v = struct.unpack_from(e + "hhhhhh", self.data, pos)
                pos += 12
                self.metrics.append(tuple(v[:5]))

    def _read_bitmaps(self):
        fmt, pos, e = self._table(PCF_BITMAPS)
        (n,) = struct.unpack_from(e + "i", self.data, pos)
        pos += 4
        offsets = struct.unpack_from(e + "%di" % n, self.data, pos)
        pos += 4 * n
        sizes = struct.unpack_from(e + "4i", self.data, pos)
        pos += 16
        self.bitmap_data = self.data[pos:pos + sizes[fmt & 3]]
        self.bitmap_offsets = offsets
        self.pad = 1 << (fmt & 3)
        self.msbit = bool(fmt & 8)
        self.msbyte = bool(fmt & 4)
        self.unit = 1 << ((fmt >> 4) & 3)

    def _read_encodings(self):
        fmt, pos, e = self._table(PCF_BDF_ENCODINGS)
        min2, max2, min1, max1, _default = struct.unpack_from(e + "hhhhh", self.data, pos)
        pos += 10
        cols = max2 - min2 + 1
        total = cols * (max1 - min1 + 1)
        idx = struct.unpack_from(e + "%dH" % total, self.data, pos)
        self.encoding = {}
        for b1 in range(min1, max1 + 1):
            for b2 in range(min2, max2 + 1):
                g = idx[(b1 - min1) * cols + (b2 - min2)]
                if g != 0xFFFF:
                    self.encoding[b1 * 256 + b2] = g

    def _read_accelerators(self):
        kind = PCF_BDF_ACCELERATORS if PCF_BDF_ACCELERATORS in self.tables else PCF_ACCELERATORS
        fmt, pos, e = self._table(kind)
        self.ascent, self.descent = struct.unpack_from(e + "ii", self.data, pos + 8)

    def has(self, code):
        return code in self.encoding

    def glyph(self, code):
        g = self.encoding[code]
        left, right, width, ascent, descent = self.metrics[g]
        w, h = right - left, ascent + descent
        row_bytes = (w + 7) // 8
        stride = (row_bytes + self.pad - 1) // self.pad * self.pad
        base = self.bitmap_offsets[g]
        rows = []
        for y in range(h):
            raw = bytearray(self.bitmap_data[base + y * stride: base + (y + 1) * stride])
            if self.unit > 1 and self.msbyte != self.msbit:
                for i in range(0, len(raw), self.unit):
                    raw[i:i + self.unit] = raw[i:i + self.unit][::-1]
            row = []
            for x in range(w):
                byte = raw[x // 8]
                bit = (byte >> (7 - x % 8)) & 1 if self.msbit else (byte >> (x % 8)) & 1
                row.append(bit)
            rows.append(row)
        return Glyph(rows, left, -descent, width)


# ---- Shapes for symbols a source lacks, drawn for a cell of height `s` (ink height) ----

def shape_tri(s, direction, filled):
    """A triangle pointing right or left, s rows high."""
    h = s if s % 2 else s - 1
    w = h // 2 + 1
    rows = []
    for y in range(h):
        d = min(y, h - 1 - y)  # distance from the tip row's edge
        row = [0] * w
        for x in range(d + 1):
            if filled or x == d or x == 0:
                row[x] = 1
        rows.append(row if direction == "right" else row[::-1])
    return rows


def shape_infinity(s):
    w = max(5, min(s + 2, 9))
    h = max(3, min(s // 2, 5))
    if h == 3:
        pat = ["01010", "10101", "01010"]
        pat = [p + "0" * (w - 5) for p in pat] if w > 5 else pat
        return [[int(c) for c in p[:max(5, w)]] for p in pat]
    if h == 4:
        pat = ["0110110", "1001001", "1001001", "0110110"]
    else:
        pat = ["011000110", "100101001", "100010001", "100101001", "011000110"]
    return [[int(c) for c in p] for p in pat]


def shape_arrow(s, direction):
    """An arrow of n x n pixels (n odd): a shaft and a head pointing in `direction`."""
    n = max(3, s if s % 2 else s - 1)
    mid = n // 2
    rows = [[0] * n for _ in range(n)]
    for i in range(n):
        rows[mid][i] = 1
    for i in range(1, mid + 1):
        rows[mid - i][n - 1 - i] = 1
        rows[mid + i][n - 1 - i] = 1
    turns = {"right": 0, "down": 1, "left": 2, "up": 3}[direction]
    for _ in range(turns):  # a quarter turn clockwise each
        rows = [[rows[n - 1 - x][y] for x in range(n)] for y in range(n)]
    return rows


def symbol_glyph(code, ink, adv_default):
    """A drawn glyph for `code` in a font whose capitals are `ink` pixels high."""
    s = max(3, ink)
    if code == 0x7F:  # DEL has no picture: a blank of a space's width
        return Glyph([], 0, 0, adv_default)
    if code in (0x25B6, 0x25B9, 0x25C3):
        small = code != 0x25B6
        rows = shape_tri(s - 2 if small and s > 4 else s, "left" if code == 0x25C3 else "right",
                         filled=(code == 0x25B6) or s <= 5)
        return Glyph(rows, 0, 0 if not small else max(0, (s - len(rows)) // 2), len(rows[0]) + 1)
    if code == 0x221E:
        rows = shape_infinity(s)
        return Glyph(rows, 0, max(0, (s - len(rows)) // 2), len(rows[0]) + 1)
    if code in (0x2190, 0x2191, 0x2192, 0x2193):
        d = {0x2190: "left", 0x2191: "up", 0x2192: "right", 0x2193: "down"}[code]
        rows = shape_arrow(min(s, 7), d)
        return Glyph(rows, 0, max(0, (s - len(rows)) // 2), len(rows[0]) + 1)
    if code == 0x2248:
        w = max(4, min(s, 6))
        wave = [[1 if (x % 4) in (1, 2) and y == 0 or (x % 4) in (0, 3) and y == 1 else 0
                 for x in range(w)] for y in range(2)]
        rows = wave + [[0] * w] + wave
        return Glyph(rows, 0, max(0, (s - 5) // 2), w + 1)
    return None


def derived_glyph(code, src, ink):
    """Signs built from other glyphs of the same font: the rouble sign from P, superscripts."""
    if code == 0x20BD and src.has(ord("P")):
        g = src.glyph(ord("P")).cropped()
        rows = [list(r) for r in g.rows]
        bar = min(len(rows) - 2, len(rows) * 2 // 3) if len(rows) > 3 else len(rows) - 1
        rows[bar] = [1] * len(rows[bar])
        return Glyph(rows, g.ofs_x, g.ofs_y, g.adv)
    sup = {0x2070: "0", 0x2074: "4", 0x2075: "5", 0x2076: "6", 0x2077: "7", 0x2078: "8", 0x2079: "9"}
    if code in sup and src.has(ord(sup[code])):
        g = src.glyph(ord(sup[code])).cropped()
        # Half size, placed at the cap line.
        rows = [[1 if any(g.rows[y][x] for y in range(2 * j, min(2 * j + 2, g.h))
                          for x in range(2 * i, min(2 * i + 2, g.w))) else 0
                 for i in range((g.w + 1) // 2)] for j in range((g.h + 1) // 2)]
        return Glyph(rows, 0, ink - len(rows), len(rows[0]) + 1)
    return None


# ---- The fonts ----

ASCII = list(range(0x20, 0x7F))
LATIN = [0xA1, 0xA3, 0xA5, 0xAB, 0xB0, 0xB1, 0xB2, 0xB3, 0xB9, 0xBB, 0xD7, 0xF7]
CYRILLIC = list(range(0x410, 0x450))
SIGNS = [0x2013, 0x2014, 0x2018, 0x2019, 0x201A, 0x201C, 0x201D, 0x201E, 0x2022, 0x2026,
         0x2039, 0x203A, 0x2070, 0x2074, 0x2075, 0x2076, 0x2077, 0x2078, 0x2079, 0x20AC, 0x20BD,
         0x2190, 0x2191, 0x2192, 0x2193, 0x221E, 0x2248]
BF_SET = ASCII + LATIN + CYRILLIC + SIGNS
ARROWS = [0x25B6, 0x25B9, 0x25C3]


def chars(first, last):
    return list(range(ord(first), ord(last) + 1))


# name, source, line height, base line, characters, fallback, options
FONTS = [
    ("ark_numerals_condensed_10", "4x6.pcf.gz", 7, 0, chars("-", ":"), None, {}),
    ("ark_numerals_regular_10", "6x10.pcf.gz", 7, 0, chars("0", ":") + [ord("h"), ord("m")], None, {}),
    ("ark_numerals_small_10", "4x6.pcf.gz", 5, -2, chars("0", ":"), None, {}),
    ("ark_regular_10", "6x10.pcf.gz", 10, 2, ASCII + ARROWS, None, {}),
    ("ark_regular_12", "6x12.pcf.gz", 12, 2, ASCII + ARROWS, None, {}),
    ("ark_regular_20", "10x20.pcf.gz", 20, 4, ASCII + ARROWS, None, {}),
    ("bf_4x5", "4x6.pcf.gz", 8, 1, BF_SET, None, {}),
    ("bf_5x7_condensed_numerals", "5x8.pcf.gz", 11, 2, BF_SET, None, {"digits": "4x6.pcf.gz"}),
    ("bf_5x7", "5x8.pcf.gz", 11, 2, BF_SET, None, {}),
    ("bf_7x10", "7x13.pcf.gz", 14, 2, BF_SET, None, {}),
    ("cubic_12", "ter-u12b_unicode.pcf.gz", 13, 4, ASCII + [0x221E], "tiny5_8", {}),
    ("somybmp_7", "4x6.pcf.gz", 5, -1, chars("/", "9"), None, {}),
    ("tiny_6", "4x6.pcf.gz", 5, 1, list(range(0x20, 0x80)), None, {}),
    ("tiny5_8", "5x7.pcf.gz", 7, 1, ASCII + [0x221E] + ARROWS, None, {}),
    ("tazu_bold_7px", "6x10.pcf.gz", 10, 2, list(range(0x20, 0x60)) + chars("a", "~") + [0x221E], None,
     {"bold": True}),
]
# Fonts the firmware reaches through the 13-entry GuiFont table, in its order.
GUI_FONT_ORDER = ["ark_numerals_condensed_10", "ark_numerals_regular_10", "ark_numerals_small_10",
                  "ark_regular_10", "ark_regular_20", "bf_4x5", "bf_5x7_condensed_numerals", "bf_5x7",
                  "bf_7x10", "cubic_12", "somybmp_7", "tiny_6", "tiny5_8"]


def embolden(g):
    if not g.rows:
        return g
    rows = [r + [0] for r in g.rows]
    out = [[rows[y][x] | (rows[y][x - 1] if x else 0) for x in range(len(rows[y]))] for y in range(len(rows))]
    return Glyph(out, g.ofs_x, g.ofs_y, g.adv + 1)


def build_font(font_dir, entry):
    name, source, line_h, base, codes, fallback, opts = entry
    src = PcfFont(os.path.join(font_dir, source))
    digits = PcfFont(os.path.join(font_dir, opts["digits"])) if "digits" in opts else None
    ink = src.glyph(ord("H")).cropped().h if src.has(ord("H")) else src.ascent
    glyphs = {}
    missing = []
    for code in codes:
        if digits and ord("0") <= code <= ord("9"):
            g = digits.glyph(code)
        elif src.has(code):
            g = src.glyph(code)
        else:
            g = derived_glyph(code, src, ink) or symbol_glyph(code, ink, src.glyph(ord(" ")).adv)
            if g is None:
                missing.append(code)
                continue
        g = g.cropped()
        if opts.get("bold"):
            g = embolden(g)
        # Keep glyphs inside the line box when the base line lies below it.
        if base < 0 and g.rows:
            g = Glyph(g.rows, g.ofs_x, max(g.ofs_y, -base), g.adv)
        glyphs[code] = g
    return {"name": name, "line_h": line_h, "base": base, "glyphs": glyphs, "fallback": fallback,
            "missing": missing}


def emit(fonts, out):
    lines = ["// Generated by tools/gen_gfx_fonts.py from Debian's X11 bitmap fonts: do not edit.",
             "#include <gfx/gfx.h>", "", 'extern "C" {']
    for f in fonts:
        if f["fallback"]:
            lines.append(f"extern const gfx_font_t gfx_font_{f['fallback']};")
    for f in fonts:
        n = f["name"]
        codes = sorted(f["glyphs"])
        bitmap = bytearray()
        glyph_rows = []
        for c in codes:
            g = f["glyphs"][c]
            bits = [b for r in g.rows for b in r]
            idx = len(bitmap)
            for i in range(0, len(bits), 8):
                chunk = bits[i:i + 8] + [0] * (8 - len(bits[i:i + 8]))
                bitmap.append(sum(b << (7 - k) for k, b in enumerate(chunk)))
            glyph_rows.append((c, idx, g.adv, g.w, g.h, g.ofs_x, g.ofs_y))
        ranges = []
        for i, c in enumerate(codes):
            if ranges and ranges[-1][0] + ranges[-1][1] == c:
                ranges[-1][1] += 1
            else:
                ranges.append([c, 1, i])
        lines.append(f"static const uint8_t {n}_bitmap[] = {{")
        for i in range(0, len(bitmap), 24):
            lines.append("    " + ", ".join(f"0x{b:02X}" for b in bitmap[i:i + 24]) + ",")
        if not bitmap:
            lines.append("    0,")
        lines.append("};")
        lines.append(f"static const gfx_font_glyph_t {n}_glyphs[] = {{")
        for c, idx, adv, w, h, ox, oy in glyph_rows:
            lines.append(f"    {{{idx}, {adv}, {w}, {h}, {ox}, {oy}}}, // U+{c:04X}")
        lines.append("};")
        lines.append(f"static const gfx_font_range_t {n}_ranges[] = {{")
        for start, length, gid in ranges:
            lines.append(f"    {{0x{start:04X}, {length}, {gid}}},")
        lines.append("};")
        fb = f"&gfx_font_{f['fallback']}" if f["fallback"] else "nullptr"
        lines.append(f"extern const gfx_font_t gfx_font_{n};")
        lines.append(f'const gfx_font_t gfx_font_{n} = {{"{n}", {f["line_h"]}, {f["base"]}, {n}_ranges, '
                     f"{len(ranges)}, {n}_glyphs, {n}_bitmap, {fb}}};")
        lines.append("")
    lines.append("const gfx_font_t* const gfx_font_gui_table[13] = {")
    for n in GUI_FONT_ORDER:
        lines.append(f"    &gfx_font_{n},")
    lines.append("};")
    lines.append("}")
    tmp = out + ".tmp"
    with open(tmp, "w") as fh:
        fh.write("\n".join(lines) + "\n")
    os.replace(tmp, out)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    font_dir, out = sys.argv[1], sys.argv[2]
    fonts = [build_font(font_dir, entry) for entry in FONTS]
    bad = [(f["name"], [hex(c) for c in f["missing"]]) for f in fonts if f["missing"]]
    if bad:
        sys.exit(f"gen_gfx_fonts: glyphs missing: {bad}")
    emit(fonts, out)


if __name__ == "__main__":
    main()
