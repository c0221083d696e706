"""End to end: the front LED matrix as the board decodes it off the driver's wires (the chips'
frame counter and configuration and the panel as PNG in the `screen` answer), through the
start-up on a busy host and a power-line cycle by the power stage."""
import base64
import subprocess
import sys

from test_screen import png_pixels

# Configuration registers 1-4 of the red, green and blue chips, and their outputs on.
CHIPS = " ".join(["1730/7fff/41f7/4001/on", "1730/73ff/41f7/4001/on", "1730/5fff/41f7/4001/on"] * 3)
STARTUP_FRAMES = 11  # black frames before the first load done


def front(device):
    reply = device.call("screen", display="front")
    return reply if reply["ok"] else {"frames": 0, "lit": False}


def live(device, frames):
    """The panel is lit and has taken `frames` frames: the GUI's frame after the start-up's."""
    try:
        device.wait_until(lambda: front(device)["lit"] and front(device)["frames"] >= frames,
                          what=f"{frames} frames on the lit front panel")
    except AssertionError as error:
        reply = front(device)
        reply.pop("png", None)
        raise AssertionError(f"{error}: {reply}") from None
    reply = front(device)
    assert reply["chips"] == CHIPS
    width, height, colour, _ = png_pixels(base64.b64decode(reply["png"]))
    assert (width, height, colour) == (72, 16, 2)  # what it shows is the desktop's first application's
    return reply["frames"]


def test_front_display_comes_up_live_on_a_busy_host_and_after_a_power_cycle(launch, tmp_path):
    for boot in range(2):
        device = launch("--halt", "stop", state_dir=tmp_path / f"state{boot}")
        # Busy from the firmware's start on (the launcher's own start-up is not under test).
        hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(4)]
        try:
            device.wait_log("Front Display Service started")
            # A completion lost at the start-up would leave the first real frame as the eleventh,
            # and the display frozen after it.
            frames = live(device, STARTUP_FRAMES + 1)
            assert front(device)["vsyncs"] == 10

            # The power stage pulls the line low: the service stops the matrix, whose chips lose
            # their state; once it lets go, the service cycles the line and starts again.
            assert device.call("gpio", pin="PB12", drive=0)["ok"]
            device.wait_until(lambda: not front(device)["lit"], what="the matrix off")
            assert device.call("gpio", pin="PB12", drive=None)["ok"]
            live(device, frames + STARTUP_FRAMES + 1)
        finally:
            for hog in hogs:
                hog.kill()
                hog.wait()
        device.stop()
