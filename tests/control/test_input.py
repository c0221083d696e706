"""The input service end to end: keys pressed, held and released at the co-processor simulator's
control socket become the events the firmware publishes, timed on the firmware's own ticks (the
tick stamp of the log line the service writes as it publishes)."""
import re

from tazu_control import WAIT

EVENT = re.compile(r"^(\d+) \S*\[I\]\[Input\] \x1b\[0m(InputKey\w+) InputType(\w+) (\d+)", re.M)
SWITCH = re.compile(r"\[Input\] \x1b\[0mMode switch at position (\d)")

PERIOD = 150  # ticks between a held key's timer periods
LATE = PERIOD  # how late an event may be published: within the period it belongs to


def events(log):
    return [(int(t), key, kind, int(n)) for t, key, kind, n in EVENT.findall(log)]


def booted(launch):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    device.wait_link_up()
    # The simulator reports the switch's position when the Input channel opens.
    device.wait_until(lambda: any(e[2] == "Release" for e in events(device.debug_log())), what="the switch report")
    return device


def press_events(device, start, key):
    """The events of `key` since log offset `start`, once its Release has come."""
    def done():
        got = [e for e in events(device.debug_log()[start:]) if e[1] == key]
        return got if got and got[-1][2] == "Release" else None
    return device.wait_until(done, WAIT, f"the release of {key}")


# (request, key, hold in ms or None for a click): a click is well below Long; holds are long
# enough to be held on any host, and the Repeats counted from the device's own release.
CASES = [
    ({"key": "ok", "action": "click"}, "InputKeyOk", None),
    ({"key": "back", "action": "hold", "ms": 700}, "InputKeyBack", 700),
    ({"key": "start", "action": "hold", "ms": 1000}, "InputKeyStart", 1000),
    ({"key": "ok", "action": "hold", "ms": 400}, "InputKeyOk", 400),
    ({"key": "down", "action": "click"}, "InputKeyDown", None),
    ({"key": "up", "action": "press"}, "InputKeyUp", None),
]


def test_press_short_long_repeat_release_timing_and_sequence(launch):
    device = booted(launch)
    last = max(e[3] for e in events(device.debug_log()))  # the switch report's press
    for request, key, hold in CASES:
        start = len(device.debug_log())
        assert device.call("key", **request)["ok"], request
        got = press_events(device, start, key)
        kinds = [e[2] for e in got]
        what = f"{request}: {got}"
        # One press: one number for all its events, one higher than the last press of any key.
        assert {e[3] for e in got} == {last + 1}, what
        last += 1
        t0 = got[0][0]
        released = got[-1][0] - t0
        assert kinds[0] == "Press" and kinds[-1] == "Release", what
        if released < 2 * PERIOD:
            assert kinds == ["Press", "Short", "Release"], what
            assert hold is None or hold < 2 * PERIOD + LATE, what
            continue
        assert hold is not None and hold >= 2 * PERIOD, what
        # Held past Long: no Short; Long at 300, Repeats at 450, 600, ... ticks after the Press,
        # every one due before the device saw the release.
        assert kinds[1] == "Long" and "Short" not in kinds, what
        repeats = [e for e in got if e[2] == "Repeat"]
        assert kinds == ["Press", "Long"] + ["Repeat"] * len(repeats) + ["Release"], what
        for i, e in enumerate(got[1:-1]):
            due = (2 + i) * PERIOD
            assert due <= e[0] - t0 < due + LATE, f"{e[2]} {i} at {e[0] - t0}: {what}"
        assert released < (3 + len(repeats)) * PERIOD + LATE, f"a Repeat is missing: {what}"


def test_the_switch_state_follows_the_switch(launch):
    device = booted(launch)
    assert SWITCH.findall(device.debug_log()) == ["0"]  # a new device's simulator stands at Tazu
    start = len(device.debug_log())
    # A thumb sliding from Tazu to Apps passes Custom and Off.
    assert device.call("switch", position="apps", step_ms=40)["ok"]
    want = [(k, t) for k in ("InputKeyCustom", "InputKeyOff", "InputKeyApps") for t in ("Press", "Short", "Release")]
    # The last key's Release is logged after the position it ends at: wait for both.
    device.wait_until(lambda: SWITCH.findall(device.debug_log()[start:]) == ["1", "2", "3"]
                      and len(events(device.debug_log()[start:])) >= len(want),
                      what="the switch at Apps and its keys' events")
    log = device.debug_log()[start:]
    got = [(e[1], e[2]) for e in events(log)]
    assert got == want, got
    # Each position is set with its key's Press, before its Short.
    assert log.index("Mode switch at position 3") < log.index("InputKeyApps InputTypePress")


def test_switch_moved_while_the_device_is_off_is_reported_at_link_up(launch):
    device = booted(launch)
    device.call("reset")
    assert device.switch("settings")["ok"]  # moved while the device restarts
    device.wait_log("Startup complete", count=2)
    device.wait_link_up(link_ups=2)
    # The restarted service starts from no position, and hears the one the switch stands at.
    device.wait_until(lambda: SWITCH.findall(device.debug_log())[-1:] == ["4"], what="the new position")
