"""End to end: the back panel as the SSD1320 model holds it, read over the control socket, against
a known frame that the GUI rendered (the display probe: the device's firmware with one start-up
hook that draws grey bars on the back display and logs the CRC of the frame's grey levels); the
same panels drawn by the launcher's d key in a terminal; the viewer script's files."""
import base64
import os
import pathlib
import re
import select
import subprocess
import sys
import time
import zlib

import pytest

from conftest import FIRMWARE, LAUNCHER
from tazu_control import WAIT, Control, Launcher, own_ports
from test_screen import png_pixels

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROBE = os.environ.get("TAZU_DISPLAY_PROBE", str(pathlib.Path(FIRMWARE).parent / "tazu_display_probe"))
BACK_LEVELS = (4, 5, 7, 9, 13, 17, 23, 30, 40, 53, 71)  # brightness control's contrast levels
DRAWN = re.compile(r"back frame drawn, levels crc ([0-9a-f]{8})")


# The panel left of the status bar's 12-pixel column, which shows the device's own state.
SCENE_WIDTH = 160 - 12


def expected_levels():
    """The probe's scene: eight bars 16 wide and 40 high of grey 0x1F, 0x3F ... 0xFF (levels 1, 3
    ... 15) from the top left; a square of 0x0F under them, level 0 like the black around it."""
    rows = []
    for y in range(80):
        rows.append(bytes((2 * (x // 16) + 1) if y < 40 and x < 128 else 0 for x in range(SCENE_WIDTH)))
    return rows


def levels(png):
    """The grey levels of the scene's part of the panel."""
    width, height, colour, rows = png_pixels(png)
    assert (width, height, colour) == (160, 80, 0)
    assert all(v % 17 == 0 for row in rows for v in row), "the panel has 16 grey levels"
    return [bytes(v // 17 for v in row[:SCENE_WIDTH]) for row in rows]


def probe_drawn(device):
    """The CRC the probe logged once the GUI's frame stood."""
    # The whole line: the debug port may have written only its start so far.
    drawn = device.wait_until(lambda: DRAWN.search(device.debug_log()), timeout=2 * WAIT, what="the probe's frame line")
    return int(drawn.group(1), 16)


def back_png(device):
    reply = device.call("screen", display="back")
    assert reply["ok"], reply
    return reply, base64.b64decode(reply["png"])


@pytest.fixture
def probe(tmp_path):
    if not os.path.exists(PROBE):
        pytest.fail(f"the display probe {PROBE} is not built")
    device = Launcher(LAUNCHER, PROBE, tmp_path / "state", "--halt", "stop")
    yield device
    device.stop()


def test_the_back_panel_shows_the_frame_the_gui_rendered(probe):
    crc = probe_drawn(probe)
    # The panel takes it at the next frame-sync edge after the service packed it.
    probe.wait_until(lambda: zlib.crc32(b"".join(levels(back_png(probe)[1]))) == crc,
                     what="the GUI's frame on the panel")
    reply, png = back_png(probe)
    assert levels(png) == expected_levels()
    assert (reply["width"], reply["height"]) == (160, 80)
    # At least the controller's clearing and the scene.
    assert reply["frames"] >= 2 and reply["sleep"] is False
    assert reply["fr_hz"] == 100 and reply["fr_edges"] > 0
    # The contrast becomes brightness control's, one of its back display levels for the ambient
    # light, once it has read the light sensor (the frame may stand before that).
    probe.wait_until(lambda: back_png(probe)[0]["contrast"] in BACK_LEVELS,
                     what="a contrast of brightness control's")


def read_until(fd, buffer, done, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not done(buffer) and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                buffer += os.read(fd, 65536)
            except OSError:
                break
    return buffer


CELL = re.compile(rb"\x1b\[38;2;(\d+);(\d+);(\d+);48;2;(\d+);(\d+);(\d+)m\xe2\x96\x80")


def panel_rows(text, title, lines):
    """The pixel rows (RGB triples) of the panel drawn under `title`, two a line of half blocks."""
    start = text.index(title)
    rows = []
    for line in text[start:].split(b"\x1b[0m\r\n")[:lines]:
        cells = CELL.findall(line)
        rows.append([tuple(map(int, c[:3])) for c in cells])
        rows.append([tuple(map(int, c[3:])) for c in cells])
    return rows


def png_rgb(png):
    width, height, colour, rows = png_pixels(png)
    bpp = 3 if colour == 2 else 1
    return [[tuple(row[x * bpp:(x + 1) * bpp]) * (3 // bpp) for x in range(width)] for row in rows]


def test_the_d_key_draws_both_panels_in_the_terminal(tmp_path):
    """The launcher in a terminal (a pty, as make run has one): d prints the front's 8 lines and
    the back's 40 lines of half blocks, each cell the colours of its two pixels."""
    if not os.path.exists(PROBE):
        pytest.fail(f"the display probe {PROBE} is not built")
    state = tmp_path / "state"
    master, slave = os.openpty()
    proc = subprocess.Popen([LAUNCHER, "--state", str(state), "--firmware", PROBE, "--halt", "stop", *own_ports(())],
                            stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    output = b""
    try:
        output = read_until(master, output, lambda b: b"control socket" in b)
        deadline = time.monotonic() + 10
        control = None
        while control is None:
            try:
                control = Control(str(state / "control.sock"))
            except OSError:
                assert time.monotonic() < deadline, output.decode(errors="replace")
                time.sleep(0.05)
        log = state / "debug.log"
        deadline = time.monotonic() + 2 * WAIT
        # The whole line with its CRC: the debug port may have written only its start so far.
        while not (drawn := DRAWN.search(log.read_text(errors="replace") if log.exists() else "")):
            assert time.monotonic() < deadline, "the probe never drew its scene"
            time.sleep(0.05)
        crc = int(drawn.group(1), 16)
        deadline = time.monotonic() + WAIT
        while True:
            back = base64.b64decode(control.call("screen", display="back")["png"])
            if zlib.crc32(b"".join(levels(back))) == crc:
                break
            assert time.monotonic() < deadline, "the GUI's frame never reached the panel"
            time.sleep(0.05)
        def panels():
            return tuple(base64.b64decode(control.call("screen", display=d)["png"]) for d in ("front", "back"))

        # The status bar may change the panels while the terminal draws them (its icons follow the
        # device): a drawing counts when the panels were the same before and after it.
        for _ in range(5):
            front, back = panels()
            mark = len(output)
            os.write(master, b"d")
            output = read_until(master, output, lambda b: b"back 160x80" in b[mark:] and
                                b[mark:].split(b"back 160x80", 1)[1].count(b"\x1b[0m\r\n") >= 40)
            drawn = output[mark:]
            if panels() == (front, back):
                break
        assert b"front 72x16" in drawn and b"back 160x80" in drawn and b"contrast " in drawn, drawn[:300]
        assert panel_rows(drawn, b"front 72x16", 8) == png_rgb(front)
        # The back panel in the OLED's white: each grey level on all three channels.
        assert panel_rows(drawn, b"back 160x80", 40) == png_rgb(back)
        control.call("stop")
        proc.wait(timeout=WAIT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)


def test_the_viewer_keeps_both_panel_files(probe):
    crc = probe_drawn(probe)
    probe.wait_until(lambda: zlib.crc32(b"".join(levels(back_png(probe)[1]))) == crc,
                     what="the GUI's frame on the panel")
    state = pathlib.Path(probe.state_dir)
    viewer = subprocess.run([sys.executable, str(ROOT / "tools/panel_viewer.py"), str(state), "--count", "2",
                             "--interval", "0.05"], capture_output=True, text=True, timeout=WAIT)
    assert viewer.returncode == 0, viewer.stderr
    assert levels((state / "back.png").read_bytes()) == expected_levels()
    width, height, colour, _ = png_pixels((state / "front.png").read_bytes())
    assert (width, height, colour) == (72, 16, 2)
    assert not list(state.glob("*.tmp")), "a temporary file was left"
