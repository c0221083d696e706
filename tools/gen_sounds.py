#!/usr/bin/env python3
"""Makes the asset pack's sound files (raw mono signed 16-bit little-endian samples at 44,100 Hz,
no header: the format the audio service plays) under assets/ext, at the card paths the
applications read. Deterministic, so the committed files are what this script writes."""
import math
import os
import struct
import sys

RATE = 44100
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "ext")


def tone(notes, amplitude=0.5):
    """notes: (frequency in Hz or 0 for a rest, seconds) in turn; each note fades in and out over 5 ms."""
    out = []
    for freq, seconds in notes:
        n = int(RATE * seconds)
        ramp = min(int(RATE * 0.005), n // 2) or 1
        for i in range(n):
            env = min(1.0, i / ramp, (n - 1 - i) / ramp)
            v = amplitude * env * math.sin(2 * math.pi * freq * i / RATE) if freq else 0.0
            out.append(int(round(v * 32767)))
    return struct.pack("<%dh" % len(out), *out)


SOUNDS = {
    "apps_assets/tazu/sounds/countdown_tick.snd": [(880, 0.08)],
    "apps_assets/tazu/sounds/countdown_finish.snd": [(880, 0.12), (0, 0.04), (1320, 0.30)],
    "apps_assets/tazu/sounds/session_completed.snd": [(660, 0.12), (880, 0.12), (1100, 0.12), (1320, 0.35)],
    "apps_assets/sound_settings/sounds/volume_change.snd": [(1000, 0.06)],
    "sound/START/chime.snd": [(784, 0.08), (1047, 0.12)],
    "sound/BACK/blip.snd": [(523, 0.06)],
    "sound/OK/click.snd": [(1568, 0.03)],
    "audio/test.snd": [(440, 0.5), (0, 0.1), (880, 0.5)],
}


def main():
    for path, notes in SOUNDS.items():
        full = os.path.join(ROOT, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(tone(notes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
