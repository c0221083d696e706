#!/usr/bin/env python3
"""Makes the asset pack's animations (`.anim`) that the view modules load at fixed paths, with the
encoder beside this script. Deterministic, so the committed files are what this script writes.

- apps_assets/shared/animations/wave_invitation_72x16.anim: the title card's background, a soft
  band of light crossing the front display in 30 display frames at 30 fps (it is blended
  additively, so black leaves the card as it is)."""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import anim_encode  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "ext")


def wave(width=72, height=16, frames=30):
    out = []
    for f in range(frames):
        centre = -12 + (width + 24) * f / (frames - 1)
        rows = []
        for y in range(height):
            bend = 3 * math.sin((y / (height - 1)) * math.pi)
            row = []
            for x in range(width):
                d = abs(x - centre - bend)
                v = max(0.0, 1 - d / 10) ** 2
                row.append((int(40 * v), int(150 * v), int(170 * v)))
            rows.append(row)
        out.append(rows)
    return out


ANIMATIONS = {
    "apps_assets/shared/animations/wave_invitation_72x16.anim": lambda: anim_encode.encode(wave(), 72, 16, fps=30),
}


def main():
    for path, make in ANIMATIONS.items():
        full = os.path.join(ROOT, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(make())
    return 0


if __name__ == "__main__":
    sys.exit(main())
