#!/usr/bin/env python3
"""Writes the animation modules' test files into the directory given, with the encoder of tools/:

- player.anim: 4 x 2, 10 fps, four display frames of one colour each (red, green, blue, white) and
  the section "tail" over the last two;
- menu3.anim: 4 x 2, 10 fps, a menu of three options: "item-N" two frames of its colour, and a
  transition of two frames between every pair of neighbours;
- menu_items_only.anim: the same items without transitions;
- icon.anim: 4 x 2, 10 fps, three frames, the section "bounce" over the last two;
- menu3_72x16.anim: the menu at the front display's size, for the benchmark: items and transitions
  of eight frames each, every frame a gradient of its own;
- wave_error.anim: 4 x 2, 30 fps, twelve frames of their own grey each, the eighth of them stored
  with an encoding that does not exist (read as an error when it is reached)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "tools"))
import anim_encode  # noqa: E402

W, H = 4, 2


def solid(rgb):
    return [[rgb] * W for _ in range(H)]


ITEMS = [(255, 0, 0), (0, 255, 0), (0, 0, 255)]
# The transition A to B: two frames of the colour (40 * (A + 1), 40 * (B + 1), 200).
def transition(a, b):
    return [solid((40 * (a + 1), 40 * (b + 1), 200))] * 2


def menu(with_transitions):
    frames, sections = [], []
    for i, c in enumerate(ITEMS):
        sections.append(("item-%d" % i, len(frames), len(frames) + 1))
        frames += [solid(c)] * 2
    if with_transitions:
        for a, b in ((0, 1), (1, 2), (2, 1), (1, 0)):
            sections.append(("transition-%d-to-%d" % (a, b), len(frames), len(frames) + 1))
            frames += transition(a, b)
    return anim_encode.encode(frames, W, H, fps=10, sections=sections)


def gradient(seed, w=72, h=16):
    return [[((x * 3 + seed * 17) % 256, (y * 16 + seed * 5) % 256, (x * y + seed * 29) % 256) for x in range(w)]
            for y in range(h)]


def menu_full_size():
    frames, sections, seed = [], [], 0
    for i in range(3):
        sections.append(("item-%d" % i, len(frames), len(frames) + 7))
        for _ in range(8):
            frames.append(gradient(seed))
            seed += 1
    for a, b in ((0, 1), (1, 2), (2, 1), (1, 0)):
        sections.append(("transition-%d-to-%d" % (a, b), len(frames), len(frames) + 7))
        for _ in range(8):
            frames.append(gradient(seed))
            seed += 1
    return anim_encode.encode(frames, 72, 16, fps=30, sections=sections)


def main(out):
    os.makedirs(out, exist_ok=True)
    files = {
        "player.anim": anim_encode.encode([solid(c) for c in ITEMS + [(255, 255, 255)]], W, H, fps=10,
                                          sections=[("tail", 2, 3)]),
        "menu3.anim": menu(True),
        "menu_items_only.anim": menu(False),
        "icon.anim": anim_encode.encode([solid((90, 90, 90)), solid((200, 0, 200)), solid((0, 200, 200))], W, H,
                                        fps=10, sections=[("bounce", 1, 2)]),
    }
    grey = [solid((10 * i, 10 * i, 10 * i)) for i in range(12)]
    wave = bytearray(anim_encode.encode(grey, W, H, fps=30, allow_rle=False))
    header = anim_encode.HEADER_SIZE
    sections_len = int.from_bytes(wave[header - 20:header - 16], "little")
    frame_len = 4 + W * H * 3
    wave[header + sections_len + 7 * frame_len] = 7  # the eighth frame's encoding byte
    files["wave_error.anim"] = bytes(wave)
    files["menu3_72x16.anim"] = menu_full_size()
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
