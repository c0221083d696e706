#!/usr/bin/env python3
"""The web server's figures on the simulated device, reached as `make run` reaches it (the
launcher's user-mode USB cable, 127.0.0.1:PORT forwarded to the device's port 80): latency of
GET /api/version and of GET /api/tazu/snapshot, requests per second with keep-alive and with a
connection per request, and a 1 MiB static file's bytes per second.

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

NAME = "web bench"


def get(conn, path):
    return device_bench.get(conn, path, NAME)


def latency(port, path, count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    get(conn, path)
    times = []
    for _ in range(count):
        t = time.perf_counter()
        get(conn, path)
        times.append(time.perf_counter() - t)
    conn.close()
    times.sort()
    return statistics.median(times) * 1e6, times[int(len(times) * 0.9)] * 1e6


def rate(port, path, seconds, keep_alive):
    done = 0
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    end = time.perf_counter() + seconds
    start = time.perf_counter()
    while time.perf_counter() < end:
        if not keep_alive:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        get(conn, path)
        done += 1
        if not keep_alive:
            conn.close()
    conn.close()
    return done / (time.perf_counter() - start)


def main():
    args = arguments(NAME, count=300, seconds=3.0)
    port = free_port()
    files = {"mib.bin": os.urandom(1 << 20)}
    with device(args, ["--http-port", str(port), "--shell-port", str(free_port())], files, "web") as proc:
        wait_ready(port, proc, NAME, timeout=60.0)
        version = latency(port, "/api/version", args.count)
        snapshot = latency(port, "/api/tazu/snapshot", args.count)
        keep = rate(port, "/api/version", args.seconds, True)
        fresh = rate(port, "/api/version", args.seconds, False)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        get(conn, "/mib.bin")
        runs = []
        for _ in range(3):
            t = time.perf_counter()
            if len(get(conn, "/mib.bin")) != 1 << 20:
                sys.exit("web bench: the file came back short")
            runs.append(time.perf_counter() - t)
        conn.close()
    print("web server over the USB cable (127.0.0.1 -> device port 80)")
    print(f"  GET /api/version        latency median {version[0]:8.0f} us  p90 {version[1]:8.0f} us")
    print(f"  GET /api/tazu/snapshot  latency median {snapshot[0]:8.0f} us  p90 {snapshot[1]:8.0f} us")
    print(f"  GET /api/version        {keep:8.0f} requests/s with keep-alive")
    print(f"  GET /api/version        {fresh:8.0f} requests/s, a connection each")
    print(f"  GET /mib.bin (1 MiB)    {(1 << 20) / min(runs) / 1e6:8.2f} MB/s (best of 3)")


if __name__ == "__main__":
    main()
