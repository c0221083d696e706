"""End to end: brightness control and the status lights through the co-processor simulator. The
light level comes from the board's light sensor (the `lux` command), the status lights' state is
the simulator's (`coproc_lights`, and its record of the channel's payloads); a link that fails
while the lights are being set costs the commands, never the device."""
import json
import os
import pathlib
import struct
import subprocess
import sys

import pytest

from conftest import FIRMWARE, LAUNCHER, ROOT
from tazu_control import Launcher

CARD_TOOL = os.environ["TAZU_CARD_TOOL"]  # set by conftest
PROVISION = os.path.join(ROOT, "tools", "provision.py")
STATUS_LIGHTS = 3
LIGHT_LINE = "Light sensor brightness: {}"
# Lux whose running mean gives the light level: 10 lux is level 0, 1259 lux level 7.
LUX_LEVEL_0, LUX_LEVEL_7, LUX_LEVEL_10 = 10, 1259, 10000


def single(value):
    """A number as the IEEE 754 single it travels as."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def brightness_command(percent):
    return struct.pack("<f", percent / 100) + bytes(4) + b"\x01" + bytes(3)


def brightness_frames(device):
    """The status lights' brightness commands on the channel (type byte 1), apart from the colour
    and preset commands the running application sends."""
    return [r for r in device.coproc_received(STATUS_LIGHTS) if len(r) == 12 and r[8] == 1]


def wait_lights(device, percent):
    """Waits until the simulator holds the status lights at `percent`; returns its answer."""
    def held():
        lights = device.call("coproc_lights")
        return lights if lights["brightness"] == single(percent / 100) else None
    return device.wait_until(held, what=f"status lights at {percent} %")


def booted(launch, *args, **kwargs):
    device = launch("--halt", "stop", *args, **kwargs)
    assert device.call("lux", value=LUX_LEVEL_0)["ok"]
    device.wait_log("Startup complete")
    device.wait_link_up()
    return device


def assert_alive(device):
    status = device.call("status")
    assert status["state"] == "running" and status["boots"] == 1, status
    assert "[CRASH]" not in device.debug_log()


def test_status_lights_follow_the_light_level_byte_for_byte(launch):
    device = booted(launch)
    # Automatic mode at light level 0: the status lights at 5 %.
    lights = wait_lights(device, 5)
    assert lights["ok"] and lights["bad"] == 0 and lights["brightness_percent"] == 5
    assert brightness_frames(device)[-1] == brightness_command(5)

    assert device.call("lux", value=LUX_LEVEL_7)["ok"]
    device.wait_log(LIGHT_LINE.format(7))
    lights = wait_lights(device, 70)
    assert lights["bad"] == 0
    received = brightness_frames(device)
    assert received[-1] == brightness_command(70)
    # Every brightness command on the channel is one of the table's, whole.
    table = {brightness_command(p) for p in (5, 10, 20, 30, 40, 50, 60, 70, 80, 90)}
    assert received and all(r in table for r in received), received
    assert_alive(device)


def put_settings(state, values):
    """The brightness settings file on a provisioned card, before the first start."""
    subprocess.run([sys.executable, PROVISION, "--state", str(state)], check=True, capture_output=True)
    local = state / "brightness.json"
    local.write_text(json.dumps({"version": 1, "values": values}))
    image = state / "card.img"
    for step in (["mkdir", image, "/ext/apps_data/brightness_control"],
                 ["put", image, local, "/ext/apps_data/brightness_control/config.json"]):
        run = subprocess.run([CARD_TOOL, *map(str, step)], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr


@pytest.mark.parametrize("values, percent", [
    ({"mode": "manual", "brightness": 45}, 40),
    ({"mode": "manual", "brightness": 100}, 90),
    ({"mode": "manual", "brightness": 150}, 50),  # invalid: the default setting, 50 %
], ids=["manual-45", "manual-100", "manual-invalid"])
def test_the_manual_setting_holds_whatever_the_light(launch, tmp_path, values, percent):
    state = tmp_path / "state"
    put_settings(state, values)
    device = booted(launch, state_dir=state)
    wait_lights(device, percent)
    sets = device.call("coproc_lights")["brightness_sets"]
    # The light changes; the lights do not.
    assert device.call("lux", value=LUX_LEVEL_7)["ok"]
    device.wait_log(LIGHT_LINE.format(7))
    lights = device.call("coproc_lights")
    assert lights["brightness"] == single(percent / 100) and lights["brightness_sets"] == sets
    assert brightness_frames(device)[-1] == brightness_command(percent)


# More light changes than the status lights' queue (8) and brightness control's (4) hold together:
# a status lights service that waited on the dead link would stop these lines after about ten.
CHANGES_AFTER_THE_DROP = 14


def swing_the_light(device, changes):
    """Drives the light level between its ends until brightness control has taken `changes` more
    light levels."""
    count = lambda: device.debug_log().count("Light sensor brightness: ")
    want, level = count() + changes, 10
    while count() < want:
        assert device.call("lux", value=LUX_LEVEL_10 if level == 10 else LUX_LEVEL_0)["ok"]
        line = LIGHT_LINE.format(level)
        seen = device.debug_log().count(line)
        try:
            device.wait_until(lambda: device.debug_log().count(line) > seen or count() >= want)
        except AssertionError:
            raise AssertionError(f"light level {level} never came ({count()} of {want} changes):\n"
                                 + device.debug_log()[-3000:]) from None
        level = 0 if level == 10 else 10


@pytest.mark.parametrize("fault, lines", [
    # Reset, the co-processor takes frames again at once (into its handshake): nothing to notice.
    ({"fault": "reset"}, []),
    # Silent, it takes nothing: the link fails on the next frame and the lights drop commands.
    ({"fault": "silent"}, ["Other side is not responding", "Link to the co-processor failed: commands are dropped"]),
], ids=["reset", "silent"])
def test_a_link_that_drops_while_lights_are_set_neither_hangs_nor_halts(launch, fault, lines):
    device = booted(launch)
    wait_lights(device, 5)
    device.coproc_fault(**fault)
    swing_the_light(device, CHANGES_AFTER_THE_DROP)
    for line in lines:
        device.wait_log(line)
    assert "queue full" not in device.debug_log()
    assert_alive(device)


PROBE = os.environ.get("TAZU_DISPLAY_PROBE", str(pathlib.Path(FIRMWARE).parent / "tazu_display_probe"))


def front_percent(device):
    """The front's brightness off the panel: the display probe lights a white square, whose PWM
    value is the brightness's share of full scale."""
    reply = device.call("screen", display="front")
    return round(reply["peak_pwm"] * 100 / 65535) if reply["ok"] else None


def back_contrast(device):
    reply = device.call("screen", display="back")
    return reply["contrast"] if reply["ok"] else None


# The brightness table through all three outputs: the front panel's brightness, the back panel's
# contrast (both off their models) and the status lights (the simulator's state).
@pytest.mark.parametrize("values, lux, front, back, lights", [
    (None, LUX_LEVEL_0, 25, 4, 5),
    (None, LUX_LEVEL_7, 61, 30, 70),
    ({"mode": "manual", "brightness": 45}, LUX_LEVEL_7, 37, 13, 40),
    ({"mode": "manual", "brightness": 100}, LUX_LEVEL_0, 100, 71, 90),
    ({"mode": "manual", "brightness": 150}, LUX_LEVEL_7, 43, 17, 50),  # invalid: the default 50 %
], ids=["auto-level-0", "auto-level-7", "manual-45", "manual-100", "manual-invalid"])
def test_the_brightness_table_on_both_panels_and_the_lights(tmp_path, values, lux, front, back, lights):
    if not os.path.exists(PROBE):
        pytest.fail(f"the display probe {PROBE} is not built")
    state = tmp_path / "state"
    if values:
        put_settings(state, values)
    device = Launcher(LAUNCHER, PROBE, state, "--halt", "stop")
    try:
        assert device.call("lux", value=lux)["ok"]
        device.wait_log("Startup complete")
        device.wait_until(lambda: front_percent(device) == front, what=f"the front panel at {front} %")
        device.wait_until(lambda: back_contrast(device) == back, what=f"the back panel at contrast {back}")
        wait_lights(device, lights)
        assert_alive(device)
    finally:
        device.stop()
