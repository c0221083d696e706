#!/usr/bin/env python3
"""Makes the timer application's pictures and animations under assets/ext/apps_assets, at the card
paths the application reads: `.anim` files through the encoder (tools/anim_encode.py) and `.bin`
images through tools/bin_image.py. Simple drawn shapes and a 3 x 5 pixel font; deterministic, so
the committed files are what this script writes."""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import anim_encode as enc  # noqa: E402
import bin_image  # noqa: E402

ROOT = os.path.join(HERE, "..", "assets", "ext", "apps_assets")

RED, GREEN, WHITE, BLACK, GREY = (255, 40, 60), (20, 220, 110), (255, 255, 255), (0, 0, 0), (90, 96, 100)

GLYPHS = {
    "A": "010101111101101", "C": "011100100100011", "D": "110101101101110", "E": "111100110100111",
    "I": "111010010010111", "M": "101111111101101", "N": "110101101101101", "O": "010101101101010",
    "P": "110101110100100", "R": "110101110101101", "S": "011100010001110", "T": "111010010010010",
    "U": "101101101101111", "Z": "111001010100111", "H": "101101111101101", "W": "101101111111101",
    "L": "100100100100111", "!": "010010010000010", " ": "000000000000000",
}


def canvas(w, h, colour=BLACK):
    return [[colour for _ in range(w)] for _ in range(h)]


def text(pic, x, y, s, colour):
    for ch in s:
        g = GLYPHS[ch]
        for i, bit in enumerate(g):
            if bit == "1":
                px, py = x + i % 3, y + i // 3
                if 0 <= py < len(pic) and 0 <= px < len(pic[0]):
                    pic[py][px] = colour
        x += 4
    return pic


def rect(pic, x0, y0, x1, y1, colour):
    for y in range(max(0, y0), min(len(pic), y1)):
        for x in range(max(0, x0), min(len(pic[0]), x1)):
            pic[y][x] = colour
    return pic


def scale(c, v):
    return tuple(int(ch * v) for ch in c)


def write(rel, data):
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def anim(rel, frames, fps=24, sections=()):
    h, w = len(frames[0]), len(frames[0][0])
    write(rel, enc.encode(frames, w, h, enc.RGB888, fps=fps, sections=list(sections)))


def image(rel, pic, alpha=None):
    h, w = len(pic), len(pic[0])
    pixels = []
    for y in range(h):
        for x in range(w):
            r, g, b = pic[y][x]
            a = 255 if alpha is None else alpha(x, y, (r, g, b))
            pixels.append((r, g, b, a))
    write(rel, bin_image.encode(w, h, pixels))


def keyed(x, y, c):
    """Black is see-through."""
    return 0 if c == BLACK else 255


# ---- Images ----

image("tazu/images/header_tazu_41x16.bin", text(canvas(41, 16), 12, 6, "TAZU", WHITE))
image("tazu/images/header_custom_41x16.bin", text(canvas(41, 16), 2, 6, "CUSTOM", WHITE))
image("tazu/images/indicator_tazu_41x16.bin", rect(canvas(41, 16), 0, 14, 41, 16, RED), keyed)
image("tazu/images/indicator_rest_41x16.bin", rect(canvas(41, 16), 39, 0, 41, 16, GREEN), keyed)
image("tazu/images/pause_5x5.bin", rect(rect(canvas(5, 5), 0, 0, 2, 5, WHITE), 3, 0, 5, 5, WHITE), keyed)
tick = canvas(6, 5)
for x, y in ((0, 2), (1, 3), (2, 4), (3, 3), (4, 2), (5, 1), (5, 0)):
    tick[y][x] = RED
image("tazu/images/tick_red_6x5.bin", tick, keyed)
hourglass = canvas(11, 11)
for y in range(11):
    half = abs(5 - y)
    rect(hourglass, 5 - half, y, 6 + half, y + 1, WHITE)
image("tazu/images/hourglass_11x11.bin", hourglass, keyed)
palette = canvas(11, 11)
for y in range(11):
    for x in range(11):
        if (x - 5) ** 2 + (y - 5) ** 2 <= 25:
            palette[y][x] = (RED, GREEN, (60, 120, 255), WHITE)[(x // 3 + y // 3) % 4]
image("tazu/images/palette_11x11.bin", palette, keyed)
for size in (8, 11):
    house = canvas(size, size)
    for y in range(size // 2):
        rect(house, size // 2 - y - 1, y, size // 2 + y + 1, y + 1, WHITE)
    rect(house, 1, size // 2, size - 1, size, WHITE)
    image(f"tazu/images/smart_home_{size}x{size}.bin", house, keyed)
start_icon = canvas(11, 11)
for x in range(2, 10):
    half = (10 - x) // 2
    rect(start_icon, x, 5 - half, x + 1, 6 + half, WHITE)
image("shared/images/start_11x11.bin", start_icon, keyed)
setup_icon = canvas(11, 11)
for y in range(11):
    for x in range(11):
        d = (x - 5) ** 2 + (y - 5) ** 2
        if 9 <= d <= 25 or (d <= 30 and (x == 5 or y == 5)):
            setup_icon[y][x] = WHITE
image("shared/images/setup_11x11.bin", setup_icon, keyed)
# A theme of the pack: a picture in its folder, named by its theme.json.
ocean = canvas(41, 16)
for y in range(16):
    for x in range(41):
        ocean[y][x] = (10, 60 + 4 * y, 120 + 8 * y)
image("tazu/themes/ocean/ocean_41x16.bin", ocean)
write("tazu/themes/ocean/theme.json", b'{"bg_path": "/ext/apps_assets/tazu/themes/ocean/ocean_41x16.bin"}\n')


# ---- Animations ----

def pulse(w, h, colour, frames=24, label=None, lx=0, ly=0):
    out = []
    for i in range(frames):
        v = 0.55 + 0.45 * math.sin(2 * math.pi * i / frames)
        pic = canvas(w, h, scale(colour, v * 0.35))
        if label:
            text(pic, lx, ly, label, scale(WHITE, v))
        out.append(pic)
    return out


def particles(w, h, colour, frames=24):
    out = []
    for i in range(frames):
        pic = canvas(w, h)
        for k in range(9):
            x = (k * 7 + i * (1 + k % 3)) % w
            y = (k * 5 + i // 2) % h
            pic[y][x] = colour
        out.append(pic)
    return out


def wipe(w, h, colour, frames=12, shape="bar"):
    out = []
    for i in range(frames):
        t = (i + 1) / frames
        pic = canvas(w, h)
        for y in range(h):
            for x in range(w):
                if shape == "oval":
                    inside = ((x - w / 2) / (w / 2)) ** 2 + ((y - h / 2) / (h / 2)) ** 2 <= (t * 1.5) ** 2
                else:
                    inside = x < w * t
                if inside:
                    pic[y][x] = colour
        out.append(pic)
    return out


def flash(w, h, colour, frames=8):
    return [canvas(w, h, scale(colour, 1 - abs(2 * i / (frames - 1) - 1))) for i in range(frames)]


A = "tazu/animations/"
anim(A + "start_logo_tazu_41x16.anim", pulse(41, 16, RED, label="TAZU", lx=12, ly=6))
anim(A + "start_logo_custom_41x16.anim", pulse(41, 16, (60, 120, 255), label="CUSTOM", lx=2, ly=6))
anim(A + "indicator_tazu_72x16.anim", pulse(72, 16, RED, label="TAZU", lx=28, ly=6))
anim(A + "particles_tazu_41x16.anim", particles(41, 16, RED))
anim(A + "particles_rest_41x16.anim", particles(41, 16, GREEN))
anim(A + "indicator_tazu_transition_72x16.anim", wipe(72, 16, scale(RED, 0.5), 16))
anim(A + "transition_oval_72x16.anim", wipe(72, 16, WHITE, 8, "oval"))
anim(A + "transition_skip_72x16.anim", wipe(72, 16, scale(WHITE, 0.6), 6))
anim(A + "transition_select_72x16.anim", flash(72, 16, WHITE))
anim(A + "transition_select_red_72x16.anim", flash(72, 16, RED))
anim(A + "transition_select_green_72x16.anim", flash(72, 16, GREEN))
anim(A + "transition_done_tazu_72x16.anim", wipe(72, 16, RED, 12))
anim(A + "transition_done_rest_72x16.anim", wipe(72, 16, GREEN, 12))
anim(A + "transition_flash_72x16.anim", flash(72, 16, WHITE, 4))
anim(A + "transition_pause_72x16.anim", flash(72, 16, scale(WHITE, 0.4), 8))
anim(A + "overview_72x16.anim", pulse(72, 16, scale(WHITE, 0.3), 24))
for name, colour in (("red", RED), ("green", GREEN)):
    frames = []
    for i in range(8):
        pic = canvas(5, 5)
        for y in range(5):
            x = (i // 2 + 2 - abs(y - 2)) % 5
            pic[y][x] = colour
        frames.append(pic)
    anim(A + f"arrow_{name}_5x5.anim", frames, fps=12)
ending = []
for i in range(24):
    pic = canvas(72, 16)
    text(pic, 20, 6, "WELL DONE!", scale(WHITE, min(1, i / 12)))
    ending.append(pic)
anim(A + "tazu_ending_72x16.anim", ending)
confetti = []
for i in range(24):
    pic = canvas(72, 16)
    for k in range(24):
        x = (k * 13 + i * (k % 4)) % 72
        y = (k * 3 + i) % 16
        pic[y][x] = (RED, GREEN, WHITE, (60, 120, 255))[k % 4]
    confetti.append(pic)
anim(A + "finished_confetti_72x16.anim", confetti)
anim(A + "timer_icon_8x8.anim", pulse(8, 8, WHITE, 12))
anim(A + "theme_icon_8x8.anim", pulse(8, 8, (60, 120, 255), 12))

# The start menu: "item-N" loops on option N, "transition-A-to-B" moves between them.
start_menu = []
def menu_frame(word, shift=0):
    return text(canvas(31, 16), 3 + shift, 6, word, WHITE)
items = [[menu_frame("START")] * 12, [menu_frame("SETUP")] * 12]
moves = [[menu_frame("START", -k * 8) for k in range(4)], [menu_frame("SETUP", k * 8) for k in range(4)]]
frames = items[0] + moves[0] + items[1] + moves[1]
sections = [("item-0", 0, 11), ("transition-0-to-1", 12, 15), ("item-1", 16, 27), ("transition-1-to-0", 28, 31)]
anim("shared/animations/start_menu_31x16.anim", frames, sections=sections)
