#!/usr/bin/env python3
"""HTTP through the Wi-Fi path beside the same through the USB network, on the simulated device
as `make run` starts it: the launcher's computer on the cable (127.0.0.1:USB -> device port 80)
and the co-processor simulator's network (127.0.0.1:WIFI -> slirp -> WifiData frames over the
intercom, paced at its 11.25 Mbaud -> device port 80). Latency of GET /api/version (keep-alive)
and bytes per second of a 256 KiB static file, best of 3.

Options other than its own (make bench passes the benchmark library's) are ignored."""
import argparse
import http.client
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BOOT_WAIT = 90.0
ROOT = pathlib.Path(__file__).resolve().parents[4]
FILE_SIZE = 256 << 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(conn, path):
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        sys.exit(f"wifi bench: {path} answered {r.status}")
    return body


def wait_ready(port, proc):
    deadline = time.monotonic() + BOOT_WAIT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit("wifi bench: the launcher ended during the boot")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            get(conn, "/api/version")
            conn.close()
            return
        except (OSError, http.client.HTTPException):
            time.sleep(0.2)
    sys.exit(f"wifi bench: nothing answered on {port}")


def measure(port, count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    get(conn, "/api/version")
    times = []
    for _ in range(count):
        t = time.perf_counter()
        get(conn, "/api/version")
        times.append(time.perf_counter() - t)
    times.sort()
    runs = []
    for _ in range(3):
        t = time.perf_counter()
        if len(get(conn, "/bench.bin")) != FILE_SIZE:
            sys.exit("wifi bench: the file came back short")
        runs.append(time.perf_counter() - t)
    conn.close()
    return statistics.median(times) * 1e6, times[int(len(times) * 0.9)] * 1e6, FILE_SIZE / min(runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--launcher", default=os.environ.get(
        "TAZU_LAUNCHER", str(ROOT / "build/host64/launcher/tazu_launcher")))
    parser.add_argument("--count", type=int, default=200)
    args, _ = parser.parse_known_args()
    if not os.access(args.launcher, os.X_OK):
        sys.exit(f"wifi bench: no launcher at {args.launcher} (make host64)")
    card_tool = os.environ.get("TAZU_CARD_TOOL", str(pathlib.Path(args.firmware).parent / "platform/fat/tazu_card"))
    env = dict(os.environ, TAZU_CARD_TOOL=card_tool)
    with tempfile.TemporaryDirectory(prefix="tazu-wifi-") as tmp:
        state = os.path.join(tmp, "state")
        subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", state], env=env,
                       check=True, capture_output=True)
        big = os.path.join(tmp, "bench.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(FILE_SIZE))
        subprocess.run([card_tool, "put", os.path.join(state, "card.img"), big, "/ext/apps_assets/web_server/www"],
                       check=True, capture_output=True)
        usb, wifi = free_port(), free_port()
        proc = subprocess.Popen(
            [args.launcher, "--state", state, "--firmware", args.firmware, "--http-port", str(usb),
             "--shell-port", str(free_port()), "--wifi-http-port", str(wifi), "--wifi-shell-port", str(free_port())],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        try:
            wait_ready(usb, proc)
            wait_ready(wifi, proc)
            figures = {"USB network (127.0.0.1 -> EX)": measure(usb, args.count),
                       "Wi-Fi (127.0.0.1 -> slirp -> intercom -> WL)": measure(wifi, args.count)}
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    print("HTTP to the device's port 80, over each interface")
    for name, (median, p90, rate) in figures.items():
        print(f"  {name:46s} GET /api/version median {median:7.0f} us  p90 {p90:7.0f} us"
              f"   GET /bench.bin (256 KiB) {rate / 1e6:6.3f} MB/s")


if __name__ == "__main__":
    main()
