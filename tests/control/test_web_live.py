"""The web interface's live view in headless Chromium (playwright-core, web_live.js): both
displays drawn from the device's screen stream show what the panels show (the control socket's
panel PNGs), and a key button on the page changes them."""
import base64
import json
import os
import subprocess
import time
import urllib.request

import pytest

from conftest import LAUNCHER, FIRMWARE
from tazu_control import WAIT, Launcher, free_port, wait_usb_mounted
from test_screen import png_pixels
from test_web_browser import CHROMIUM, node_path

SCRIPT = os.path.join(os.path.dirname(__file__), "web_live.js")


def panel(device, name):
    """The panel's pixels as RGB bytes, rows top to bottom."""
    reply = device.call("screen", display=name)
    assert reply["ok"], reply
    width, height, colour, rows = png_pixels(base64.b64decode(reply["png"]))
    flat = b"".join(rows)
    return flat if colour == 2 else bytes(b for g in flat for b in (g, g, g))


def canvas_rgb(view):
    rgba = base64.b64decode(view["rgba"])
    return bytes(b for i, b in enumerate(rgba) if i % 4 != 3)


def same(page, board, tolerance):
    """The front panel is read back off its chips' PWM values, a step or two off the frame."""
    return len(page) == len(board) and all(abs(a - b) <= tolerance for a, b in zip(page, board))


def test_the_live_view_shows_both_panels_and_a_key_button_changes_them(tmp_path):
    modules = node_path()
    if not CHROMIUM or not modules:
        pytest.skip("needs chromium and playwright-core (tools/setup.sh installs both)")
    port = free_port()
    device = Launcher(LAUNCHER, FIRMWARE, tmp_path / "state", "--http-port", str(port))
    browser = None
    try:
        device.wait_log("[WebSrv]", timeout=WAIT)
        wait_usb_mounted(device)
        base = "http://127.0.0.1:%d" % port

        def post(path):
            with urllib.request.urlopen(urllib.request.Request(base + path, method="POST"), timeout=10) as r:
                return json.load(r)
        # Full brightness: the front panel's values are then the frame's, not a share of them.
        device.wait_until(lambda: post("/api/display/brightness?value=100"), what="the API over the cable")
        browser = subprocess.Popen(["node", SCRIPT, base, CHROMIUM], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=dict(os.environ, NODE_PATH=modules))

        def ask(line):
            browser.stdin.write(line + "\n")
            browser.stdin.flush()
            answer = browser.stdout.readline()
            assert answer, browser.stderr.read()
            return json.loads(answer)

        def views_match():
            # The page shows a frame at most a stream period or two old (the back may follow the
            # front by a period): read until both agree, for a while, as a read takes milliseconds.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                views = ask("read")
                if (same(canvas_rgb(views["front"]), panel(device, "front"), 3)
                        and same(canvas_rgb(views["back"]), panel(device, "back"), 0)):
                    return views
            return None

        first = views_match()
        assert first, "the live view never showed the panels"
        assert (first["front"]["width"], first["front"]["height"]) == (72, 16)
        assert (first["back"]["width"], first["back"]["height"]) == (160, 80)
        # The mode switch to the settings position: another application on both displays.
        pressed = ask("press settings")
        assert pressed["status"] == "", pressed
        second = views_match()
        assert second, "the live view did not follow the key"
        assert second["front"]["rgba"] != first["front"]["rgba"]
        log = ask("end")
        assert not log["failed"] and not [c for c in log["console"] if c.startswith("error")], log
    finally:
        if browser:
            browser.kill()
            browser.wait()
        device.stop()
