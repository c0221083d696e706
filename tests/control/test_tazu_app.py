"""End to end: the timer application on both displays, driven only through the control socket (keys,
the real-time clock) and read back through the panels (`screen`), the co-processor simulator's
status lights (`coproc_lights`), the amplifier's WAV file (`audio`) and the debug log. The
application is started by the one helper `start_timer_app`."""
import json
import struct
import subprocess

from tazu_control import WAIT, free_port, wait_usb_mounted
from test_screen import png_pixels

SCENE = "[Tazu] \x1b[0mScene {}"
TIMER = "[TazuTimer] \x1b[0m{}"
COUNTDOWN = "[Tazu] \x1b[0mCountdown {}\r"
WORK = "960000"   # r 150, g 0, b 0
REST = "0a9605"   # r 10, g 150, b 5
OFF, STATIC = 0, 1


def boot(launch):
    port = free_port()
    device = launch("--halt", "stop", "--shell-port", str(port))
    device.shell_port = port
    device.wait_log("[CliSocketServer] \x1b[0mStarted")
    device.wait_link_up()
    return device


def start_timer_app(device):
    """The desktop starts the application at the mode switch's work position (where the switch
    stands at power-on), after the power-on application."""
    assert device.switch("tazu")["ok"]
    device.wait_log(SCENE.format("Start"))


def scene_count(device, name):
    return device.debug_log().count(SCENE.format(name))


def wait_scene(device, name, count=1):
    device.wait_log(SCENE.format(name), count)


def click(device, key):
    """A press and release; the next key waits until the input service has told this one."""
    shorts = device.debug_log().count("InputTypeShort")
    assert device.key(key)["ok"]
    device.wait_until(lambda: device.debug_log().count("InputTypeShort") > shorts, what=f"the {key} key")


def lights(device):
    reply = device.call("coproc_lights")
    assert reply["ok"], reply
    return reply


def wait_lights(device, preset, color=None):
    def held():
        now = lights(device)
        return now if now["preset"] == preset and (color is None or now["color"] == color) else None
    return device.wait_until(held, what=f"status lights preset {preset} colour {color}")


def front(device):
    width, height, _, rows = png_pixels(__import__("base64").b64decode(device.call("screen", display="front")["png"]))
    return [[tuple(row[x * 3:(x + 1) * 3]) for x in range(width)] for row in rows]


def reddish(pixels, x0, x1):
    return sum(1 for row in pixels for (r, g, b) in row[x0:x1] if r > 100 and r > 2 * g)


def greenish(pixels, x0, x1):
    return sum(1 for row in pixels for (r, g, b) in row[x0:x1] if g > 100 and g > 2 * r)


def advance(device, ms):
    assert device.call("rtc", advance=ms)["ok"]


# ---- The amplifier's WAV: bursts of sound separated by silence ----

def wav_bursts(path):
    """(start, length) in samples of each run of sound in the WAV (gaps under 10 ms join)."""
    with open(path, "rb") as f:
        data = f.read()
    at, rate, samples = 12, 44100, b""
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if kind == b"fmt ":
            rate = struct.unpack("<I", data[at + 12:at + 16])[0]
        elif kind == b"data":
            samples = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    values = struct.unpack(f"<{len(samples) // 2}h", samples[:len(samples) // 2 * 2])
    bursts, start, quiet = [], None, 0
    for i, v in enumerate(values):
        if abs(v) > 300:
            if start is None:
                start = i
            quiet = 0
        elif start is not None:
            quiet += 1
            if quiet > rate // 100:
                bursts.append((start, i - quiet - start))
                start, quiet = None, 0
    if start is not None:
        bursts.append((start, len(values) - start))
    return bursts, rate


def audio_frames(device):
    return device.call("audio")["frames"]


def next_sound(device, frames_before):
    """The bursts of the sound that played after `frames_before` (each sound is a WAV of its own)."""
    def done():
        a = device.call("audio")
        return a if a["frames"] > frames_before and not a["playing"] and a["wav"] else None
    reply = device.wait_until(done, what="a sound")
    bursts, rate = wav_bursts(reply["wav"])
    return [length / rate for _, length in bursts]


def is_tick(lengths):
    return len(lengths) == 1 and 0.04 < lengths[0] < 0.15


def setup_simple_minutes(device, steps_down):
    """From the start screen: Setup, Timer, Mode Simple, Time 20 minus 5 per step, and back."""
    click(device, "up")  # the start menu's second option
    click(device, "ok")
    wait_scene(device, "Setup")
    click(device, "ok")
    wait_scene(device, "SetupTimer")
    for key in ["ok", "down", "ok", "up", "ok"] + ["down"] * steps_down + ["ok"]:
        click(device, key)
    starts = scene_count(device, "Start")
    click(device, "back")  # leaving the list stores the profile
    wait_scene(device, "Setup", 2)
    click(device, "back")
    wait_scene(device, "Start", starts + 1)


def test_simple_timer_start_pause_add_time_and_end_with_sounds(launch):
    device = boot(launch)
    start_timer_app(device)
    setup_simple_minutes(device, 3)  # 5 minutes
    device.wait_log(TIMER.format("Using the built-in tazu profile"))
    click(device, "ok")  # Start: a Simple run goes straight to the timer
    wait_scene(device, "Timer")
    assert scene_count(device, "Overview") == 0
    device.wait_log(TIMER.format("Started"))
    wait_lights(device, STATIC, WORK)
    device.wait_until(lambda: reddish(front(device), 0, 30) > 0, what="the work indicator")

    # Pause: lights off; Back while paused resumes instead of leaving.
    click(device, "start")
    device.wait_log(TIMER.format("Paused"))
    wait_lights(device, OFF)
    click(device, "back")
    device.wait_log(TIMER.format("Resumed"))
    wait_lights(device, STATIC, WORK)
    assert scene_count(device, "Start") == 2

    # A minute on, Up adds time up to the next 5 minutes (4:00 -> 5:00); Ok does not skip a Simple run.
    advance(device, 60_000)
    device.wait_quiet()  # polled: the minute is counted before Up comes
    click(device, "up")
    device.wait_log(TIMER.format("Interval override"))
    click(device, "ok")
    # The clock jumps to a few seconds before the end; real time runs the countdown: a tick at 3, 2
    # and 1 s, the finish sound at 0 s, then the finish screen and its sound.
    advance(device, 292_000)
    for second in (3, 2, 1, 0):
        device.wait_log(COUNTDOWN.format(second))
    assert TIMER.format("Skipped") not in device.debug_log()
    wait_scene(device, "Finish")
    wait_lights(device, OFF)
    completed = device.wait_until(lambda: (lambda a: a if a["wav"] and not a["playing"] and a["frames"] else None)(
        device.call("audio")), what="the finish screen's sound")
    lengths = [length / rate for (_, length), rate in [(b, wav_bursts(completed["wav"])[1])
                                                       for b in wav_bursts(completed["wav"])[0]]]
    assert len(lengths) == 1 and lengths[0] > 0.5, lengths  # session_completed: 0.7 s in one run
    log = device.debug_log()
    assert [log.index(COUNTDOWN.format(s)) for s in (3, 2, 1, 0)] == sorted(log.index(COUNTDOWN.format(s))
                                                                           for s in (3, 2, 1, 0))

    # Start on the finish screen ends the run (the final snapshot) and shows the start screen.
    click(device, "start")
    device.wait_log(TIMER.format("Finalized"))
    wait_scene(device, "Start", 3)
    assert "[CRASH]" not in device.debug_log()


def test_interval_timer_skip_progress_next_and_a_clock_jump(launch):
    device = boot(launch)
    start_timer_app(device)
    # The built-in profile: 3 cycles of 20 minutes work and 5 minutes rest, no autostart.
    click(device, "ok")
    wait_scene(device, "Overview")
    wait_scene(device, "Timer")  # after the overview's 2.25 s
    wait_lights(device, STATIC, WORK)

    # Skip ends the first work interval at once: the rest runs (green).
    click(device, "ok")
    device.wait_log(TIMER.format("Skipped"))
    wait_lights(device, STATIC, REST)
    device.wait_until(lambda: greenish(front(device), 0, 41) > 0, what="the rest indicator")

    # One clock jump over the 5-minute rest ends it within a poll; without autostart the progress
    # screen (1 of 2 rests, green), then the prompt for the next work interval.
    advance(device, 5 * 60 * 1000)
    wait_scene(device, "Progress")
    wait_lights(device, STATIC, REST)
    wait_scene(device, "Next")
    wait_lights(device, OFF)
    device.wait_until(lambda: reddish(front(device), 0, 72) > 0, what="the prompt for work")
    click(device, "start")
    wait_scene(device, "Timer", 2)
    wait_lights(device, STATIC, WORK)

    # And the 20-minute work interval the same way: progress after work 2 (red).
    advance(device, 20 * 60 * 1000)
    wait_scene(device, "Progress", 2)
    wait_lights(device, STATIC, WORK)

    # Back ends the run from the progress screen and shows the start screen; Start then begins a
    # new run from its first interval.
    click(device, "back")
    device.wait_log(TIMER.format("Stopped"))
    wait_scene(device, "Start", 2)
    wait_lights(device, OFF)
    click(device, "ok")
    wait_scene(device, "Overview", 2)
    device.wait_log(TIMER.format("Started"), 2)
    wait_lights(device, STATIC, WORK)
    assert "[CRASH]" not in device.debug_log()


def test_infinite_run_plays_no_countdown_and_up_makes_it_five_minutes(launch):
    device = boot(launch)
    start_timer_app(device)
    click(device, "up")
    click(device, "ok")
    wait_scene(device, "Setup")
    click(device, "ok")
    wait_scene(device, "SetupTimer")
    for key in ["ok", "down", "down", "ok"]:  # Interval -> Simple -> Off
        click(device, key)
    click(device, "back")
    wait_scene(device, "Setup", 2)
    click(device, "back")
    wait_scene(device, "Start", 2)
    click(device, "ok")
    wait_scene(device, "Timer")
    wait_lights(device, STATIC, WORK)
    advance(device, 3600_000)
    # An hour on: an Infinite run counts no time down, so nothing sounds.
    click(device, "ok")  # a no-op here: Skip is for Interval runs
    assert COUNTDOWN.format(0)[:-3] not in device.debug_log()
    assert TIMER.format("Skipped") not in device.debug_log()
    # Up turns it into a 5-minute countdown, which ends as a Simple run does.
    click(device, "up")
    advance(device, 292_000)
    for second in (3, 2, 1, 0):
        device.wait_log(COUNTDOWN.format(second))
    wait_scene(device, "Finish")
    assert "[CRASH]" not in device.debug_log()


def put_snapshot(device, body):
    """PUT /api/tazu/snapshot over the USB cable's forward; the first tries may come before the
    device's network is up."""
    def put():
        run = subprocess.run(["curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                              "--data-binary", json.dumps(body),
                              f"http://127.0.0.1:{device.http_port}/api/tazu/snapshot"], capture_output=True, text=True)
        return run.stdout if run.stdout != "000" else None
    assert device.wait_until(put, what="the HTTP API") == "200"


def get_profile(device, slot):
    run = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{device.http_port}/api/tazu/profiles/{slot}"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run
    return json.loads(run.stdout)


def boot_with_http(launch):
    port, http = free_port(), free_port()
    device = launch("--halt", "stop", "--shell-port", str(port), "--http-port", str(http))
    device.shell_port, device.http_port = port, http
    device.wait_log("[CliSocketServer] \x1b[0mStarted")
    device.wait_link_up()
    wait_usb_mounted(device)
    return device


SETTINGS = {"theme": "tazu", "show_work_phase_only": False, "trigger_smart_home": True}
CARD = "0f8fad5b-d9cb-469f-a165-70867728950e"


def test_a_run_shown_over_the_timer_setup_does_not_store_the_setup(launch):
    device = boot_with_http(launch)
    start_timer_app(device)
    click(device, "up")
    click(device, "ok")
    wait_scene(device, "Setup")
    click(device, "ok")
    wait_scene(device, "SetupTimer")
    for key in ["ok", "down", "ok"]:  # Mode: Simple, not stored yet
        click(device, key)
    now = int(device.call("rtc")["epoch_ms"])
    put_snapshot(device, {"snapshot": {"type": "SIMPLE", "card_id": CARD, "is_paused": False,
                                       "time_left_ms": 600000, "tazu_bar_settings": SETTINGS},
                          "snapshot_timestamp_ms": now})
    wait_scene(device, "ShowTimer")
    wait_scene(device, "Timer")
    wait_lights(device, STATIC, WORK)
    # The list's Simple was the owner's half-made choice: the profile keeps its Interval timer.
    assert get_profile(device, "tazu")["timer_settings"]["type"] == "INTERVAL"
    # Back stops the run and returns to the start screen below.
    click(device, "back")
    device.wait_log(TIMER.format("Stopped"))
    wait_scene(device, "Start", 2)
    assert get_profile(device, "tazu")["timer_settings"]["type"] == "INTERVAL"
    assert "[CRASH]" not in device.debug_log()


def test_a_run_from_elsewhere_is_shown_on_its_timer_and_back_returns_to_the_start(launch):
    """A snapshot from a peer (curl on the HTTP API, as the phone app would) starts a run: the timer
    service has the application show it, the run it did not start, with the run's own state (read
    from the service: the events went out before the timer screen listened)."""
    device = boot_with_http(launch)
    # The desktop has brought up the switch position's application: the run replaces it.
    start_timer_app(device)
    starts = scene_count(device, "Start")
    switched = device.debug_log().count("[MatterSrv] \x1b[0mSwitch")
    now = int(device.call("rtc")["epoch_ms"])
    # Its options: smart home off, so the run never touches the Matter switch.
    settings = dict(SETTINGS, trigger_smart_home=False)
    put_snapshot(device, {"snapshot": {"type": "SIMPLE", "card_id": CARD, "is_paused": True,
                                       "time_left_ms": 600000, "tazu_bar_settings": settings},
                          "snapshot_timestamp_ms": now})
    # The running application (the desktop's, at the switch's work position) is shown the run.
    wait_scene(device, "Timer")
    assert scene_count(device, "Start") == starts
    # Paused as the snapshot says (the pause was told before the screen listened): lights off; Start
    # resumes it: work lights.
    wait_lights(device, OFF)
    click(device, "start")
    device.wait_log(TIMER.format("Resumed"))
    wait_lights(device, STATIC, WORK)
    # Smart home off: the run never touched the Matter switch.
    assert device.debug_log().count("[MatterSrv] \x1b[0mSwitch") == switched
    # Back stops the run and goes back to the start screen the application was on.
    click(device, "back")
    device.wait_log(TIMER.format("Stopped"))
    wait_scene(device, "Start", starts + 1)
    wait_lights(device, OFF)
    assert "[CRASH]" not in device.debug_log()
