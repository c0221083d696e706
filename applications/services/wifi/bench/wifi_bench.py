#!/usr/bin/env python3
"""HTTP through the Wi-Fi path beside the same through the USB network, on the simulated device
as `make run` starts it: the launcher's computer on the cable (127.0.0.1:USB -> device port 80)
and the co-processor simulator's network (127.0.0.1:WIFI -> slirp -> WifiData frames over the
intercom, paced at its 11.25 Mbaud -> device port 80). Latency of GET /api/version (keep-alive)
and bytes per second of a 256 KiB static file, best of 3.

Options other than its own (make bench passes the benchmark library's) are ignored."""
import http.client
import os
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[4] / "tools"))
from device_bench import arguments, device, free_port, wait_ready  # noqa: E402
import device_bench  # noqa: E402

NAME = "wifi bench"
FILE_SIZE = 256 << 10


def get(conn, path):
    return device_bench.get(conn, path, NAME)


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
    args = arguments(NAME, count=200)
    usb, wifi = free_port(), free_port()
    launcher_args = ["--http-port", str(usb), "--shell-port", str(free_port()), "--wifi-http-port", str(wifi),
                     "--wifi-shell-port", str(free_port())]
    with device(args, launcher_args, {"bench.bin": os.urandom(FILE_SIZE)}, "wifi") as proc:
        wait_ready(usb, proc, NAME)
        wait_ready(wifi, proc, NAME)
        figures = {"USB network (127.0.0.1 -> EX)": measure(usb, args.count),
                   "Wi-Fi (127.0.0.1 -> slirp -> intercom -> WL)": measure(wifi, args.count)}
    print("HTTP to the device's port 80, over each interface")
    for name, (median, p90, rate) in figures.items():
        print(f"  {name:46s} GET /api/version median {median:7.0f} us  p90 {p90:7.0f} us"
              f"   GET /bench.bin (256 KiB) {rate / 1e6:6.3f} MB/s")


if __name__ == "__main__":
    main()
