#!/usr/bin/env python3
"""Figures of the timer application on the simulated device, booted as `make run` does on a fresh
state directory, the application started by the desktop at the mode switch's work position:

- key-to-photon latency: an encoder step sent at the launcher's control socket until the front
  panel, decoded off the LED matrix's wires (`screen`), shows the changed frame; the steps move the
  focus of the timer setup's list, a screen without animations, so each change is the key's.
  Median and 99th percentile against the device's 24 ms.
- CPU of the firmware process (% of one core) over a window with a Simple run counting down on
  the Timer screen.

Options other than its own (make bench passes the benchmark library's) are ignored."""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/control"))
sys.path.insert(0, str(ROOT / "tools"))
from tazu_control import Launcher  # noqa: E402
from idle_bench import sample  # noqa: E402

DEVICE_LATENCY_MS = 24.0
SCENE = "[Tazu] \x1b[0mScene {}"


def click(device, key):
    shorts = device.debug_log().count("InputTypeShort")
    assert device.key(key)["ok"]
    device.wait_until(lambda: device.debug_log().count("InputTypeShort") > shorts, what=key)


def front(device):
    return device.call("screen", display="front")["png"]


def settled(device, quiet=0.5, timeout=10.0):
    """The front frame, once it has not changed for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    frame, since = front(device), time.monotonic()
    while time.monotonic() - since < quiet:
        if time.monotonic() > deadline:
            sys.exit("tazu app bench: the setup screen never stood still")
        now = front(device)
        if now != frame:
            frame, since = now, time.monotonic()
    return frame


def key_to_photon(device, steps):
    samples = []
    for i in range(steps):
        before = settled(device, 0.2)
        sent = time.monotonic()
        assert device.key("up" if i % 2 == 0 else "down", "press")["ok"]
        deadline = sent + 5.0
        while front(device) == before:
            if time.monotonic() > deadline:
                sys.exit("tazu app bench: a step changed nothing on the front panel")
        samples.append((time.monotonic() - sent) * 1000)
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--launcher", default=os.environ.get(
        "TAZU_LAUNCHER", str(ROOT / "build/host64/launcher/tazu_launcher")))
    parser.add_argument("--steps", type=int, default=60)
    parser.add_argument("--seconds", type=float, default=10.0)
    args, _ = parser.parse_known_args()
    if not os.access(args.launcher, os.X_OK):
        sys.exit(f"tazu app bench: no launcher at {args.launcher} (make host64)")
    os.environ.setdefault("TAZU_CARD_TOOL", str(pathlib.Path(args.firmware).parent / "platform/fat/tazu_card"))
    with tempfile.TemporaryDirectory(prefix="tazu-app-") as tmp:
        device = Launcher(args.launcher, args.firmware, os.path.join(tmp, "state"))
        try:
            device.wait_link_up()
            # The desktop starts the application at the switch's work position.
            assert device.switch("tazu")["ok"]
            device.wait_log(SCENE.format("Start"))
            # The setup's timer list, in Simple mode: Mode and Time rows to step between.
            for key in ("up", "ok"):
                click(device, key)
            device.wait_log(SCENE.format("Setup"))
            click(device, "ok")
            device.wait_log(SCENE.format("SetupTimer"))
            for key in ("ok", "down", "ok"):
                click(device, key)
            latency = sorted(key_to_photon(device, args.steps))
            # Back to the start screen (the Simple run stored), then the run.
            click(device, "back")
            device.wait_log(SCENE.format("Setup"), 2)
            click(device, "back")
            device.wait_log(SCENE.format("Start"), 2)
            click(device, "ok")
            device.wait_log(SCENE.format("Timer"))
            firmware = [pid for pid in (int(x) for x in open(f"/proc/{device.proc.pid}/task/{device.proc.pid}/children").read().split())
                        if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "tazu_firmware"]
            pid = firmware[0]
            time.sleep(1.0)
            cpu_before, _ = sample(pid)
            start = time.monotonic()
            time.sleep(args.seconds)
            cpu_after, _ = sample(pid)
            cpu = 100.0 * (cpu_after - cpu_before) / (time.monotonic() - start)
        finally:
            device.stop()
    p99 = latency[min(len(latency) - 1, int(len(latency) * 0.99))]
    median = statistics.median(latency)
    print("timer application: key-to-photon (control-socket encoder step to the changed front panel frame, "
          f"host clock) against the device's {DEVICE_LATENCY_MS:g} ms")
    print(f"  n {len(latency):3d}  min {latency[0]:6.2f} ms  median {median:6.2f} ms  p99 {p99:6.2f} ms  "
          f"max {latency[-1]:6.2f} ms  median ratio {median / DEVICE_LATENCY_MS:5.2f}  p99 ratio {p99 / DEVICE_LATENCY_MS:5.2f}")
    print(f"timer application: firmware CPU with a Simple run on the Timer screen over {args.seconds:g} s: "
          f"{cpu:6.2f} % of one core")


if __name__ == "__main__":
    main()
