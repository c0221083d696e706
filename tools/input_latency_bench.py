#!/usr/bin/env python3
"""Key-to-event latency of the simulated device: boots it as `make run` does (launcher, firmware,
co-processor simulator) on a fresh state directory, then presses and releases Ok at the
launcher's control socket and times each request until the input service's log line for the
event it published on the hub ("input_events") is in the debug log. Prints the Press (a key
message's way: control socket, simulator, intercom frame, receive thread, input thread) and
the Release (same, one pass more for Short) figures.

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
from tazu_control import Launcher  # noqa: E402

LINE = "[Input] \x1b[0mInputKeyOk InputType{} "


class Log:
    """The debug log, read as it grows."""

    def __init__(self, path):
        self.path, self.text = path, ""

    def grow(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(len(self.text.encode()))
                self.text += f.read().decode(errors="replace")
        except FileNotFoundError:
            pass
        return self.text

    def wait(self, text, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.grow().count(text) < count:
            if time.monotonic() > deadline:
                sys.exit(f"input latency bench: {text!r} x{count} never came")
            time.sleep(0.0002)
        return time.monotonic()


def figures(name, samples):
    ms = sorted(s * 1000 for s in samples)
    p95 = ms[min(len(ms) - 1, int(len(ms) * 0.95))]
    print(f"  {name:8s} n {len(ms):3d}  min {ms[0]:6.2f} ms  median {statistics.median(ms):6.2f} ms  "
          f"p95 {p95:6.2f} ms  max {ms[-1]:6.2f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--launcher", default=os.environ.get(
        "TAZU_LAUNCHER", str(ROOT / "build/host64/launcher/tazu_launcher")))
    parser.add_argument("--presses", type=int, default=100)
    args, _ = parser.parse_known_args()
    if not os.access(args.launcher, os.X_OK):
        sys.exit(f"input latency bench: no launcher at {args.launcher} (make host64)")
    os.environ.setdefault("TAZU_CARD_TOOL", str(pathlib.Path(args.firmware).parent / "platform/fat/tazu_card"))
    with tempfile.TemporaryDirectory(prefix="tazu-input-") as tmp:
        device = Launcher(args.launcher, args.firmware, os.path.join(tmp, "state"))
        try:
            device.wait_log("Startup complete")
            device.wait_link_up()
            device.wait_log("[Input] \x1b[0mInputKeyTazu InputTypeRelease ")
            device.wait_quiet(1.0)
            log = Log(os.path.join(device.state_dir, "debug.log"))
            press, release = [], []
            for i in range(1, args.presses + 1):
                sent = time.monotonic()
                assert device.key("ok", "press")["ok"]
                press.append(log.wait(LINE.format("Press"), i) - sent)
                sent = time.monotonic()
                assert device.key("ok", "release")["ok"]
                release.append(log.wait(LINE.format("Release"), i) - sent)
        finally:
            device.stop()
    print("key-to-event latency, control socket to the input hub (host clock, debug log polled every 0.2 ms)")
    figures("Press", press)
    figures("Release", release)


if __name__ == "__main__":
    main()
