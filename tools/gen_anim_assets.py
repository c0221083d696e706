#!/usr/bin/env python3
"""Makes the asset pack's sample animations under assets/ext, at the card paths the applications
read: `.anim` files through the encoder (tools/anim_encode.py) and the timer's progress Lottie
files, whose marker position is the slot "hor_offset" or "ver_offset". Deterministic, so the
committed files are what this script writes."""
import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import anim_encode as enc  # noqa: E402

ROOT = os.path.join(HERE, "..", "assets", "ext", "apps_assets")


def write(rel, data):
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def wave(frame, w=72, h=16):
    """A soft band of light crossing the display from left to right."""
    centre = -12 + frame * (w + 24) / 23
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            v = max(0.0, 1 - abs(x - centre - (y - h / 2) * 0.5) / 10)
            c = int(255 * v * v)
            row.append((c, c, c))
        rows.append(row)
    return rows


# 30 display frames: the wave (0-23) and a dark rest (24-29) that "idle" loops on.
frames = [wave(i) for i in range(24)] + [wave(-10)] * 6
write("shared/animations/wave_invitation_72x16.anim",
      enc.encode(frames, 72, 16, enc.RGB888, fps=24, sections=[("idle", 24, 29)]))


def wipe(frame, from_left, w=72, h=16, frames=16):
    """The desktop's wipe mask (multiplied over the display): white, which uncovers, grows from
    one edge; the last frame is all white."""
    edge = w * (frame + 1) / frames
    return [[(255, 255, 255) if (x < edge if from_left else x >= w - edge) else (0, 0, 0) for x in range(w)]
            for _ in range(h)]


# 16 frames from the left, then 16 from the right, at 48 fps: each wipe takes a third of a second.
write("desktop/animations/horizontal_mask_transition_72x16.anim",
      enc.encode([wipe(i, True) for i in range(16)] + [wipe(i, False) for i in range(16)], 72, 16, enc.RGB888,
                 fps=48, sections=[("left_to_right", 0, 15), ("right_to_left", 16, 31)]))


# ---- Lottie: a bar with a marker whose offset is a slot, and a glow that runs with time ----

def static(value, sid=None):
    p = {"a": 0, "k": value}
    if sid:
        p["sid"] = sid
    return p


def transform(position=None):
    return {"o": static(100), "r": static(0), "p": position or static([0, 0, 0]), "a": static([0, 0, 0]),
            "s": static([100, 100, 100])}


def rect_layer(index, name, centre, size, colour, position=None, frames=60):
    return {"ddd": 0, "ind": index, "ty": 4, "nm": name, "sr": 1, "ks": transform(position), "ao": 0,
            "shapes": [{"ty": "gr", "nm": name, "it": [
                {"ty": "rc", "d": 1, "p": static(centre), "s": size, "r": static(0)},
                {"ty": "fl", "c": static(colour), "o": static(100), "r": 1},
                {"ty": "tr", "p": static([0, 0]), "a": static([0, 0]), "s": static([100, 100]), "r": static(0),
                 "o": static(100)}]}],
            "ip": 0, "op": frames, "st": 0, "bm": 0}


def progress(w, h, sid, vertical, colour):
    frames = 60
    # The glow: a band whose length grows over the loop, so each frame differs.
    glow_size = {"a": 1, "k": [{"t": 0, "s": [0, 2] if not vertical else [2, 0], "i": {"x": [1], "y": [1]},
                                "o": {"x": [0], "y": [0]}},
                               {"t": frames - 1, "s": [w, 2] if not vertical else [2, h]}]}
    glow_centre = [w / 2, h - 1] if not vertical else [w - 1, h / 2]
    marker_size = static([3, h] if not vertical else [w, 3])
    marker_centre = [1.5, h / 2] if not vertical else [w / 2, 1.5]
    layers = [
        rect_layer(1, "marker", marker_centre, marker_size, colour, static([0, 0, 0], sid)),
        rect_layer(2, "glow", glow_centre, glow_size, [1, 1, 1, 1]),
        rect_layer(3, "track", [w / 2, h / 2], static([w, h]), [0.1, 0.1, 0.12, 1]),
    ]
    doc = {"v": "5.7.4", "fr": 30, "ip": 0, "op": frames, "w": w, "h": h, "nm": "progress", "ddd": 0, "assets": [],
           "layers": layers}
    return json.dumps(doc, separators=(",", ":")).encode()


write("tazu/lottie/progress_tazu_41x16.json", progress(41, 16, "hor_offset", False, [1, 0.235, 0.29, 1]))
write("tazu/lottie/progress_rest_41x16.json", progress(41, 16, "ver_offset", True, [0.04, 0.914, 0.455, 1]))


# ---- The system applications' animations ----

def glow(x, y, cx, cy, r):
    d = math.hypot(x - cx, y - cy)
    return max(0.0, 1 - d / r)


def greeting_front(frame, w=72, h=16, frames=24):
    """Power-on welcome, front: a warm light sweeping to and fro under a steady core."""
    cx = w / 2 + (w / 2 - 8) * math.sin(2 * math.pi * frame / frames)
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            v = max(glow(x, y, cx, h / 2, 14), 0.35 * glow(x, y, w / 2, h / 2, 30))
            row.append((int(80 * v), int(160 * v), int(255 * v)))  # blue, green, red: orange
        rows.append(row)
    return rows


def greeting_back(frame, w=148, h=80, frames=24):
    """Power-on welcome, back: a ring that breathes around the centre (grey levels)."""
    radius = 18 + 8 * math.sin(2 * math.pi * frame / frames)
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            d = abs(math.hypot(x - w / 2, y - h / 2) - radius)
            c = int(255 * max(0.0, 1 - d / 4))
            row.append((c, c, c))
        rows.append(row)
    return rows


def turn_off(frame, w=72, h=16, frames=20):
    """Soft-off: a line that narrows to a dot in the middle and fades out, then dark."""
    t = min(1.0, frame / (frames - 1))
    half = (w / 2) * (1 - t) + 1
    level = 1 - max(0.0, (t - 0.7) / 0.3)
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            on = abs(y - (h - 1) / 2) < 1 and abs(x - (w - 1) / 2) < half
            c = int(255 * level) if on else 0
            row.append((c, c, c))
        rows.append(row)
    return rows


def gear(frame, size=13, frames=8, grey=200):
    """The settings icon: a gear whose teeth turn by `frame`."""
    rows = []
    c = (size - 1) / 2
    for y in range(size):
        row = []
        for x in range(size):
            a = math.atan2(y - c, x - c) - 2 * math.pi * frame / (8 * frames)
            r = math.hypot(x - c, y - c)
            outer = 4.2 + 1.6 * (math.cos(8 * a) > 0)
            on = 1.6 < r <= outer
            row.append((grey, grey, grey) if on else (0, 0, 0))
        rows.append(row)
    return rows


BKP = os.path.join(HERE, "..", "assets", "bkp")


def write_bkp(rel, data):
    path = os.path.join(BKP, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# The welcome loops on "loop"; the recovery partition keeps it, so a formatted /ext still greets.
write_bkp("recovery/resources/power_on/animations/front_power_on_72x16.anim",
          enc.encode([greeting_front(i) for i in range(24)], 72, 16, enc.RGB888, fps=12, sections=[("loop", 0, 23)]))
write_bkp("recovery/resources/power_on/animations/back_power_on_148x80.anim",
          enc.encode([greeting_back(i) for i in range(24)], 148, 80, enc.GRAY4, fps=12, sections=[("loop", 0, 23)]))
write("soft_off/animations/turn_off_72x16.anim",
      enc.encode([turn_off(i) for i in range(20)], 72, 16, enc.RGB888, fps=20))
# "enter" grows in, "steady" turns, "exit" fades out.
enter = [[[(p[0] * (i + 1) // 6,) * 3 for p in row] for row in gear(0)] for i in range(6)]
steady = [gear(i) for i in range(8)]
leave = [[[(p[0] * (5 - i) // 6,) * 3 for p in row] for row in gear(0)] for i in range(6)]
write("settings/animations/settings_front_13x13.anim",
      enc.encode(enter + steady + leave, 13, 13, enc.RGB888, fps=12,
                 sections=[("enter", 0, 5), ("steady", 6, 13), ("exit", 14, 19)]))
