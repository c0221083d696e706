#!/usr/bin/env python3
"""Encodes `.anim` files (pre-rendered frames with named sections) from PNG frames.

    anim_encode.py [--fps N] [--gray4] [--raw] [--section NAME:START-END]... -o OUT.anim FRAME.png...

Each PNG is one display frame; equal consecutive frames become one stored frame shown for several
display frames (at most 255). Sections are display-frame ranges (END inclusive); the section
"default" over the whole animation always comes first. A section that starts inside a stored
frame's span shows that frame for the rest of its span (the record's duration override).
Frames are run-length encoded where that is shorter, unless --raw.

Written from the file format alone (it shares no code with the firmware's reader), so the tests
can check the reader against it. As a module: `encode()` builds a file from frames in memory,
`header()`, `section()` and `frame()` build the parts of a hand-made (or broken) file, and
`read_png()` / `write_png()` read and write 8-bit PNGs.
"""
import argparse
import struct
import sys
import zlib

SIGNATURE = b"bicycle0"
HEADER_SIZE = 36
RGB888, GRAY4 = 0, 1
RAW, RLE = 0, 1


# ---- Pictures: lists of (r, g, b) rows, top to bottom ----

def pack(pixels, fmt):
    """The packed picture: B,G,R bytes a pixel, or two grey nibbles a byte (high first, an odd
    last pixel dropped). Grey is the mean of the three channels' high nibbles."""
    flat = [p for row in pixels for p in row]
    if fmt == RGB888:
        return bytes(c for r, g, b in flat for c in (b, g, r))
    grey = [((r + g + b) // 3) >> 4 for r, g, b in flat]
    return bytes((grey[i] << 4) | grey[i + 1] for i in range(0, len(grey) - 1, 2))


def unpack(packed, width, height, fmt):
    """What a display shows for a packed picture, as B,G,R bytes (grey nibble g is g * 16)."""
    n = width * height
    if fmt == RGB888:
        return bytes(packed[:n * 3])
    out = bytearray()
    for i in range(n):
        if i // 2 >= len(packed):
            out += b"\0\0\0"
            continue
        g = (packed[i // 2] >> (0 if i & 1 else 4)) & 0xF
        out += bytes((g * 16,) * 3)
    return bytes(out)


def rle(data, block):
    """Records of a control byte and blocks: 0x80 + n, then n literal blocks; or n, then one block
    repeated n times (n 1..127)."""
    blocks = [data[i:i + block] for i in range(0, len(data), block)]
    out = bytearray()
    literal = []

    def flush():
        while literal:
            part = literal[:127]
            del literal[:127]
            out.append(0x80 | len(part))
            out.extend(b"".join(part))

    i = 0
    while i < len(blocks):
        run = 1
        while i + run < len(blocks) and run < 127 and blocks[i + run] == blocks[i]:
            run += 1
        if run >= 2:
            flush()
            out.append(run)
            out.extend(blocks[i])
        else:
            literal.append(blocks[i])
        i += run
    flush()
    return bytes(out)


# ---- The file's parts ----

def header(width, height, fmt, fps, max_encoded, sections_len, frames_len, section_count, file_frames,
           display_frames, flags=0, signature=SIGNATURE):
    return struct.pack("<8sBBBBBHBIIIII", signature, flags, width, height, fmt, fps, max_encoded, 0,
                       sections_len, frames_len, section_count, file_frames, display_frames)


def section(name, start, end, frame_offs, duration_override=0):
    return struct.pack("<IIIB", start, end, frame_offs, duration_override) + name.encode() + b"\0"


def frame(data, duration, encoding=RAW, length=None):
    return struct.pack("<BBH", encoding, duration, len(data) if length is None else length) + data


def encode(frames, width, height, fmt=RGB888, fps=10, sections=(), allow_rle=True, tail=b""):
    """A whole file from display frames (pictures) and sections [(name, start, end)]; `tail` is
    extra bytes after the last section record (a lone NUL is allowed). Returns the file."""
    if not frames:
        raise ValueError("no frames")
    packed = [pack(f, fmt) for f in frames]
    # Stored frames: runs of equal display frames.
    stored = []  # (packed, first display frame, duration)
    for i, p in enumerate(packed):
        if stored and stored[-1][0] == p and stored[-1][2] < 255:
            stored[-1] = (p, stored[-1][1], stored[-1][2] + 1)
        else:
            stored.append((p, i, 1))
    block = 3 if fmt == RGB888 else 1
    chunks = []
    max_encoded = 0
    for p, _, duration in stored:
        encoded = rle(p, block) if allow_rle else None
        if encoded is not None and len(encoded) < len(p):
            chunks.append(frame(encoded, duration, RLE))
            max_encoded = max(max_encoded, len(encoded))
        else:
            chunks.append(frame(p, duration, RAW))
    if max_encoded > 0xFFFF:
        raise ValueError("a frame's encoding is longer than 65535 bytes")
    sections = [("default", 0, len(frames) - 1)] + [s for s in sections if s[0] != "default"]
    for name, start, end in sections:
        if not 0 <= start <= end < len(frames):
            raise ValueError(f"section {name}: {start}-{end} is outside 0-{len(frames) - 1}")
    # Record sizes do not depend on their offsets: lay the sections chunk out first.
    sections_len = sum(13 + len(n.encode()) + 1 for n, _, _ in sections) + len(tail)
    frames_start = HEADER_SIZE + sections_len
    offsets = []
    at = frames_start
    for c in chunks:
        offsets.append(at)
        at += len(c)
    records = b""
    for name, start, end in sections:
        k = max(j for j, s in enumerate(stored) if s[1] <= start)
        _, first, duration = stored[k]
        override = first + duration - start if start > first else 0
        records += section(name, start, end, offsets[k], override)
    records += tail
    body = b"".join(chunks)
    return header(width, height, fmt, fps, max_encoded, len(records), len(body), len(sections), len(stored),
                  len(frames)) + records + body


# ---- PNG (8-bit grey, grey+alpha, RGB, RGBA; not interlaced) ----

def read_png(path):
    """(width, height, pixels) of a PNG; alpha is dropped (composed on black)."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG")
    at, idat, ihdr = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, ctype, _, _, interlace = ihdr
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(ctype)
    if depth != 8 or channels is None or interlace:
        raise ValueError(f"{path}: only 8-bit grey, RGB and RGBA PNGs without interlacing")
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(line)
        prev = line
    pixels = []
    for line in rows:
        row = []
        for x in range(width):
            px = line[x * channels:(x + 1) * channels]
            if channels <= 2:
                v = px[0] * (px[1] if channels == 2 else 255) // 255
                row.append((v, v, v))
            else:
                alpha = px[3] if channels == 4 else 255
                row.append(tuple(v * alpha // 255 for v in px[:3]))
        pixels.append(row)
    return width, height, pixels


def write_png(path, width, height, pixels):
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--fps", type=int, default=10)
    ap.add_argument("--gray4", action="store_true", help="4-bit grey frames (the back display's)")
    ap.add_argument("--raw", action="store_true", help="no run-length encoding")
    ap.add_argument("--section", action="append", default=[], metavar="NAME:START-END")
    ap.add_argument("frames", nargs="+")
    args = ap.parse_args()
    pictures, size = [], None
    for p in args.frames:
        w, h, px = read_png(p)
        if size and size != (w, h):
            sys.exit(f"{p}: {w}x{h}, the first frame is {size[0]}x{size[1]}")
        if w > 255 or h > 255:
            sys.exit(f"{p}: frames are at most 255x255")
        size = (w, h)
        pictures.append(px)
    sections = []
    for s in args.section:
        name, _, span = s.rpartition(":")
        start, _, end = span.partition("-")
        sections.append((name, int(start), int(end)))
    data = encode(pictures, size[0], size[1], GRAY4 if args.gray4 else RGB888, args.fps, sections,
                  allow_rle=not args.raw)
    with open(args.output, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
