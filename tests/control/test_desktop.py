"""End to end: the desktop and its system applications, driven through the control socket only
(keys, the mode switch) and read back from the panels (`screen`) and the debug log: the first
power-on of a device fresh from the factory greets the owner until Start and never again, the mode
switch moves through every position with its transition, and soft-off puts the back panel to sleep
and gives it back."""
import base64
import pathlib
import subprocess
import sys

from test_screen import png_pixels

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The loader's line for each position's application; the timer's and the apps menu's may not be
# built into this firmware, in which case the desktop shows why.
STARTED = {
    "tazu": ('Starting Tazu', 'Application "tazu" not found'),
    "custom": ('Starting Tazu', 'Application "tazu" not found'),
    "off": ("Starting Software Power Off",),
    "apps": ("Starting AppsMenu", 'Application "apps_menu" not found'),
    "settings": ("Starting Settings menu",),
}


def lit(device, display):
    reply = device.call("screen", display=display)
    if not reply["ok"]:
        return False
    rows = png_pixels(base64.b64decode(reply["png"]))[3]
    return any(any(row) for row in rows)


def first_start_state(tmp_path):
    """A state directory fresh from the factory: its card has no power-on marker (a provisioned
    one has, as if the owner had been greeted)."""
    state = tmp_path / "state"
    subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", str(state), "--first-start"],
                   check=True, capture_output=True)
    return state


def boot(launch, state_dir=None):
    device = launch("--halt", "stop", state_dir=state_dir)
    device.wait_log("Startup complete")
    device.wait_link_up()
    return device


def started_up(launch):
    """A provisioned device, past power-on."""
    device = boot(launch)
    device.wait_log("Welcome already done")
    return device


def greeted(device):
    """Waits for the first-start welcome on both panels and dismisses it with Start."""
    device.wait_log("First start: waiting for Start")
    device.wait_until(lambda: lit(device, "front") and lit(device, "back"), what="the welcome on both panels")
    device.key("start")
    device.wait_log("Welcome done")


def wait_started(device, position, count):
    """Waits until the application of `position` started (or was found missing) `count` times."""
    def seen():
        log = device.debug_log()
        return sum(log.count(text) for text in STARTED[position]) >= count
    device.wait_until(seen, what=f"the application of {position} x{count}")


def started_count(device, position):
    log = device.debug_log()
    return sum(log.count(text) for text in STARTED[position])


def test_the_first_power_on_greets_the_owner_and_the_next_does_not(launch, tmp_path):
    state = first_start_state(tmp_path)
    device = boot(launch, state)
    greeted(device)
    # The application of the switch's position follows the welcome.
    wait_started(device, "tazu", 1)
    device.stop()

    device = boot(launch, state)
    device.wait_log("Welcome already done")
    this_boot = device.debug_log().rsplit("Startup complete", 1)[1]
    assert "First start" not in this_boot and "Starting..." not in this_boot


def test_a_long_back_in_the_greeting_powers_off_unless_usb_powers_the_device(launch, tmp_path):
    # On USB power the device cannot go off: power-on ends without its marker.
    state = first_start_state(tmp_path)
    device = boot(launch, state)
    assert device.call("usb", plug=True, pd="5v")["ok"]
    device.wait_log("First start: waiting for Start")
    device.call("key", key="back", action="hold", ms=600)
    device.wait_log("Power off refused: USB power present")
    wait_started(device, "tazu", 1)
    device.stop()

    # So the next boot greets again, and without USB power a Long Back sends it back to transport.
    device = boot(launch, state)
    device.wait_log("First start: waiting for Start", 2)
    device.call("key", key="back", action="hold", ms=600)
    status = device.wait_until(lambda: (lambda s: s if s["state"] == "off" else None)(device.call("status")),
                               what="power-off")
    assert status["last_exit"] == "power_off"


def test_the_switch_moves_through_every_position_with_its_transition(launch):
    device = started_up(launch)
    wait_started(device, "tazu", 1)
    # Down the switch and back up: each move wipes in its direction, Off shows no wipe.
    moves = [("custom", "left_to_right"), ("off", "none"), ("apps", "left_to_right"),
             ("settings", "left_to_right"), ("apps", "right_to_left"), ("off", "none"),
             ("custom", "right_to_left"), ("tazu", "right_to_left")]
    for position, wipe in moves:
        before = {p: started_count(device, p) for p in STARTED}
        wipes = device.debug_log().count(f"Overlay hidden, wipe {wipe}")
        device.switch(position)
        wait_started(device, position, before[position] + 1)
        device.wait_log(f"Overlay hidden, wipe {wipe}", wipes + 1)
        if position == "settings":
            # The settings menu's title card.
            device.wait_until(lambda: lit(device, "front") and lit(device, "back"), what="the settings menu")


def test_soft_off_sleeps_the_back_panel_and_the_switch_brings_it_back(launch):
    device = started_up(launch)
    wait_started(device, "tazu", 1)
    device.switch("off")
    wait_started(device, "off", 1)
    device.wait_until(lambda: device.call("screen", display="back").get("sleep") is True, what="the back panel asleep")
    device.switch("settings")
    wait_started(device, "settings", 1)
    device.wait_until(lambda: device.call("screen", display="back").get("sleep") is False, what="the back panel awake")
    device.wait_until(lambda: lit(device, "back"), what="the settings menu on the back panel")
