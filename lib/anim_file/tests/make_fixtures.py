#!/usr/bin/env python3
"""Writes the reader's test files with the independent encoder (tools/anim_encode.py):

    make_fixtures.py OUT_DIR

- <name>.anim and <name>.frames (what each display frame must show: width * height * 3 bytes of
  B,G,R a frame, made from the encoder's input pictures) for the files that play;
- malformed.txt: one line a broken file, "<name> open" (refused on open) or "<name> error <k>"
  (opens; call k of anim_file_frame gives Error and leaves the picture as it was).
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import anim_encode as enc  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def picture(w, h, seed):
    """A picture with runs (for the encoding) and detail (so that frames differ); seed 2 has no
    runs, so that a file mixes run-length and raw frames."""
    if seed == 2:
        return [[((x * 37 + y * 11) & 0xFF, (y * 53 + x) & 0xFF, (x * y) & 0xFF) for x in range(w)] for y in range(h)]
    return [[(((x // 8) * 37 + seed * 71) & 0xFF, (y * 53 + seed * 29) & 0xFF, (seed * 97 + (x // 8) * 11) & 0xFF)
             for x in range(w)] for y in range(h)]


def grey(w, h, values):
    return [[(v * 16 + 5,) * 3 for v in values[y * w:(y + 1) * w]] for y in range(h)]


def playable(name, frames, w, h, fmt=enc.RGB888, **kw):
    data = enc.encode(frames, w, h, fmt, **kw)
    with open(os.path.join(out, name + ".anim"), "wb") as f:
        f.write(data)
    with open(os.path.join(out, name + ".frames"), "wb") as f:
        for p in frames:
            f.write(enc.unpack(enc.pack(p, fmt), w, h, fmt))
    return data


# Display frames A A B C C C D: stored frames of duration 2, 1, 3 and 1.
A, B, C, D = (picture(72, 16, s) for s in range(4))
playable("colors", [A, A, B, C, C, C, D], 72, 16, fps=12,
         sections=[("item-0", 2, 3), ("right_to_left", 1, 4), ("dup", 1, 1), ("mid", 3, 4), ("dup", 4, 6),
                   ("tail", 6, 6)])
playable("colors_raw", [A, A, B, C, C, C, D], 72, 16, allow_rle=False)
# Gray4 with an odd pixel count (5 x 3): the last pixel has no nibble. Nibbles 0 and 15 included.
g0 = grey(5, 3, [15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13])
g1 = grey(5, 3, [15] * 15)
g2 = grey(5, 3, [0, 15] * 7 + [9])
playable("gray_odd", [g0, g1, g1, g2], 5, 3, enc.GRAY4)
playable("gray_odd_raw", [g0, g1, g1, g2], 5, 3, enc.GRAY4, allow_rle=False)
# Section "loop" over three frames of duration 1 each.
playable("loop3", [A, B, D], 72, 16, sections=[("loop", 0, 2)])
# The sections chunk ends with a lone NUL after the last record.
playable("nul_tail", [A, B], 72, 16, sections=[("x", 1, 1)], tail=b"\0")
# Two raw frames: a frames chunk of 6,920 bytes, so that four copies fit the cache and a fifth does not.
playable("raw_pair", [A, B], 72, 16, allow_rle=False)


# ---- Hand-made files ----

def assemble(w=2, h=2, fmt=enc.RGB888, frames=(), display=None, max_encoded=None, sections=None,
             section_count=None, tail=b"", **header_fields):
    """A file from raw frame chunks; sections default to "default" over everything."""
    body = b"".join(frames)
    display = display if display is not None else len(frames)
    if sections is None:
        sections = [("default", 0, display - 1, None, 0)]
    names = sum(13 + len(s[0]) + 1 for s in sections) + len(tail)
    start = enc.HEADER_SIZE + names
    records = b"".join(enc.section(n, a, b, start if o is None else start + o, d) for n, a, b, o, d in sections) + tail
    if max_encoded is None:
        max_encoded = max([len(f) - 4 for f in frames if f[0] == enc.RLE] or [0])
    fields = dict(width=w, height=h, fmt=fmt, fps=10, max_encoded=max_encoded, sections_len=len(records),
                  frames_len=len(body), section_count=len(sections) if section_count is None else section_count,
                  file_frames=len(frames), display_frames=display)
    fields.update(header_fields)
    return enc.header(**fields) + records + body


px = bytes(range(12))  # a 2 x 2 RGB888 picture
good = [enc.frame(px, 1), enc.frame(px[::-1], 1)]
ok = assemble(frames=good)
malformed = []


def add(name, data, expect):
    with open(os.path.join(out, name + ".anim"), "wb") as f:
        f.write(data)
    malformed.append(f"{name} {expect}")


add("short_header", ok[:20], "open")
add("bad_signature", b"bicycle1" + ok[8:], "open")
add("color_format_2", assemble(frames=good, fmt=2), "open")
add("header_flags", assemble(frames=good, flags=1), "open")
add("no_sections", assemble(frames=good, section_count=0), "open")
add("no_display_frames", assemble(frames=good, display_frames=0), "open")
add("one_byte_longer", ok + b"\0", "open")
add("truncated", ok[:-1], "open")
add("sections_not_nul_ended", assemble(frames=good, tail=b"\x01"), "open")
add("more_records_than_counted", assemble(frames=good, sections=[("default", 0, 1, None, 0), ("b", 0, 0, None, 0)],
                                          section_count=1), "open")
add("first_not_default", assemble(frames=good, sections=[("idle", 0, 1, None, 0)]), "open")
add("default_short", assemble(frames=good, sections=[("default", 0, 0, None, 0)]), "open")
add("default_not_first_frame", assemble(frames=good, sections=[("default", 0, 1, 16, 0)]), "open")
add("section_frame_beyond_file", assemble(frames=good, sections=[("default", 0, 1, None, 0), ("x", 1, 1, 1000, 0)]),
    "open")
add("section_range_beyond", assemble(frames=good, sections=[("default", 0, 1, None, 0), ("x", 1, 2, None, 0)]), "open")
add("section_reversed", assemble(frames=good, sections=[("default", 0, 1, None, 0), ("x", 1, 0, None, 0)]), "open")
# A sections chunk over the cap (16 KiB), with a valid default record and a long padding name.
add("sections_chunk_huge", assemble(frames=good, sections=[("default", 0, 1, None, 0), ("p" * 17000, 0, 0, None, 0)]),
    "open")
# Lengths whose sum passes 4 GiB: only a 64-bit size comparison catches them.
wrap = bytearray(ok)
struct.pack_into("<II", wrap, 16, 0xFFFFFFF0, len(ok) - 20)
add("lengths_wrap", bytes(wrap), "open")

rle_px = enc.rle(px, 3)
add("rle_duration_0", assemble(frames=[enc.frame(rle_px, 0, enc.RLE)]), "error 0")
add("rle_over_max", assemble(frames=[enc.frame(rle_px, 1, enc.RLE)], max_encoded=len(rle_px) - 1), "error 0")
add("rle_without_buffer", assemble(frames=[enc.frame(rle_px, 1, enc.RLE)], max_encoded=0), "error 0")
add("rle_short_picture", assemble(frames=[enc.frame(px, 1), enc.frame(enc.rle(px[:9], 3), 1, enc.RLE)]), "error 1")
add("rle_record_past_data", assemble(frames=[enc.frame(px, 1), enc.frame(b"\x84" + px[:9], 1, enc.RLE)]), "error 1")
add("raw_over_picture", assemble(frames=[enc.frame(px + b"\0\0\0", 1)]), "error 0")
add("unknown_encoding", assemble(frames=[enc.frame(px, 1), enc.frame(px, 1, encoding=2)]), "error 1")
# The frame's length runs past the end of the file.
add("frame_beyond_file", assemble(frames=[enc.frame(px, 1), enc.frame(px, 1, length=200)]), "error 1")
# Huge counts: a default section over 2^32 - 1 display frames, two stored frames.
add("huge_display_count", assemble(frames=good, display=0xFFFFFFFF, section_count=0xFFFFFFFF), "error 2")
with open(os.path.join(out, "malformed.txt"), "w") as f:
    f.write("\n".join(malformed) + "\n")

# A Raw frame of duration 0 holds for ever.
with open(os.path.join(out, "hold0.anim"), "wb") as f:
    f.write(assemble(frames=[enc.frame(px, 0), enc.frame(px[::-1], 1)], display=3))
