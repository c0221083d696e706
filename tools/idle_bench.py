#!/usr/bin/env python3
"""Idle figures of the simulated device: boots it as `make run` does (launcher, firmware,
co-processor simulator) on a fresh state directory, waits until the boot is over, then reads for
each process its CPU time and its threads' context switches over a window and prints them as
ratios: CPU against the 2 % of one core an idle device may take, wake-ups against the 1,000 a
second the kernel's tick would need.

Options other than its own (make bench passes the benchmark library's) are ignored."""
import argparse
import glob
import os
import pathlib
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests/control"))
from device_bench import free_port  # noqa: E402
from tazu_control import Control  # noqa: E402

CPU_GOAL = 2.0  # percent of one core
TICK_HZ = 1000.0
BOOT_WAIT = 60.0


def children(pid):
    out = []
    for path in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            out += [int(x) for x in open(path).read().split()]
        except OSError:
            pass
    return out


def sample(pid):
    """CPU seconds of the process and the context switches of its threads so far."""
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")
    switches = 0
    for path in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            for line in open(path):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
        except OSError:
            pass  # a thread that just ended
    return cpu, switches


def threads(pid):
    """Voluntary context switches of each thread so far, by thread id, with its name."""
    out = {}
    for path in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            fields = dict(line.split(":", 1) for line in open(path) if ":" in line)
            out[int(path.split("/")[4])] = (fields["Name"].strip(), int(fields["voluntary_ctxt_switches"]))
        except (OSError, KeyError, ValueError):
            pass
    return out


def wait_boot(state, proc):
    """Until the debug port says the start-up is over and then stays quiet for a second."""
    log = pathlib.Path(state, "debug.log")
    deadline = time.monotonic() + BOOT_WAIT
    size, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit("idle bench: the launcher ended during the boot")
        text = log.read_bytes() if log.exists() else b""
        if len(text) != size:
            size, since = len(text), time.monotonic()
        elif b"Startup complete" in text and time.monotonic() - since >= 1.0:
            return
        time.sleep(0.1)
    sys.exit("idle bench: the device did not finish booting")


def main():
    root = pathlib.Path(__file__).resolve().parents[1]
    parser = argparse.ArgumentParser()
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--launcher", default=os.environ.get(
        "TAZU_LAUNCHER", str(root / "build/host64/launcher/tazu_launcher")))
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--threads", action="store_true", help="also the firmware's busiest threads")
    args, _ = parser.parse_known_args()
    if not os.access(args.launcher, os.X_OK):
        sys.exit(f"idle bench: no launcher at {args.launcher} (make host64)")
    env = dict(os.environ)
    env.setdefault("TAZU_CARD_TOOL", str(pathlib.Path(args.firmware).parent / "platform/fat/tazu_card"))
    with tempfile.TemporaryDirectory(prefix="tazu-idle-") as tmp:
        state = os.path.join(tmp, "state")
        ports = [str(free_port()) for _ in range(4)]
        proc = subprocess.Popen(
            [args.launcher, "--state", state, "--firmware", args.firmware,
             "--http-port", ports[0], "--shell-port", ports[1], "--wifi-http-port", ports[2],
             "--wifi-shell-port", ports[3]],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        try:
            wait_boot(state, proc)
            names = {proc.pid: "launcher"}
            for pid in children(proc.pid):
                names[pid] = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
            control = Control(os.path.join(state, "control.sock"))
            shown = control.call("board_status")
            before = {pid: sample(pid) for pid in names}
            before_threads = {pid: threads(pid) for pid in names}
            start = time.monotonic()
            time.sleep(args.seconds)
            after = {pid: sample(pid) for pid in names}
            after_threads = {pid: threads(pid) for pid in names}
            seconds = time.monotonic() - start
            shown_after = control.call("board_status")
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    print(f"idle device over {seconds:.0f} s (CPU against {CPU_GOAL:g} % of a core, "
          f"wake-ups against the {TICK_HZ:.0f}/s tick)")
    # The start screen animates: its frames are part of the idle figure.
    print(f"  displays: front {(shown_after['front_transfers'] - shown['front_transfers']) / seconds:.1f} "
          f"frames/s, back {(shown_after['back_frames'] - shown['back_frames']) / seconds:.1f} frames/s")
    def by_exception(status):
        return {int(k): int(v) for k, v in (x.split(":") for x in status.get("by_exception", "").split())}
    counts, counts_after = by_exception(shown), by_exception(shown_after)
    rates = {e: (n - counts.get(e, 0)) / seconds for e, n in counts_after.items()}
    print("  interrupts/s: " + ", ".join(
        f"{'SysTick' if e == 15 else f'line {e - 16}' if e >= 16 else f'exception {e}'} {r:.1f}"
        for e, r in sorted(rates.items()) if r >= 0.1))
    for pid, name in sorted(names.items(), key=lambda item: item[1]):
        cpu = 100.0 * (after[pid][0] - before[pid][0]) / seconds
        wakeups = (after[pid][1] - before[pid][1]) / seconds
        print(f"  {name:16s} CPU {cpu:6.2f} %  ratio {cpu / CPU_GOAL:6.2f}   "
              f"wake-ups {wakeups:8.1f}/s  ratio {wakeups / TICK_HZ:6.3f}")
        if not args.threads:
            continue
        rates = []
        for tid, (thread, count) in after_threads[pid].items():
            rate = (count - before_threads[pid].get(tid, (thread, 0))[1]) / seconds
            rates.append((rate, tid, thread))
        for rate, tid, thread in sorted(rates, reverse=True)[:8]:
            if rate >= 1.0:
                print(f"      thread {tid:7d} {thread:16s} voluntary {rate:8.1f}/s")


if __name__ == "__main__":
    main()
