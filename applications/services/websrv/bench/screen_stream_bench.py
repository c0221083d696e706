#!/usr/bin/env python3
"""The live screen stream's figures on the simulated device, reached over the launcher's USB
cable (127.0.0.1:PORT forwarded to the device's port 80): frames per second each client receives
with one client and with four (two on each display), and the latency of GET /api/version while
four clients stream.

Options other than its own (make bench passes the benchmark library's) are ignored."""
import http.client
import json
import pathlib
import statistics
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[4] / "tools"))
from device_bench import arguments, device, free_port, wait_ready  # noqa: E402
import device_bench  # noqa: E402

import websocket  # noqa: E402  (Debian's python3-websocket)

NAME = "screen stream bench"


class Client(threading.Thread):
    """One stream client counting the binary frames it receives."""

    def __init__(self, port, display):
        super().__init__(daemon=True)
        self.ws = websocket.create_connection("ws://127.0.0.1:%d/api/screen/ws" % port, timeout=10)
        self.ws.send(json.dumps({"display": display}))
        if self.ws.recv() != "Start streaming...":
            sys.exit(f"{NAME}: the stream did not start")
        self.frames = 0
        self.stop = False
        self.start()

    def run(self):
        while not self.stop:
            try:
                op, _ = self.ws.recv_data(control_frame=True)
            except Exception:  # noqa: BLE001  (closed at the end)
                return
            if op == websocket.ABNF.OPCODE_BINARY:
                self.frames += 1

    def close(self):
        self.stop = True
        self.ws.close()


def frame_rates(clients, seconds):
    before = [c.frames for c in clients]
    start = time.perf_counter()
    time.sleep(seconds)
    elapsed = time.perf_counter() - start
    return [(c.frames - b) / elapsed for c, b in zip(clients, before)]


def latency(port, count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    device_bench.get(conn, "/api/version", NAME)
    times = []
    for _ in range(count):
        t = time.perf_counter()
        device_bench.get(conn, "/api/version", NAME)
        times.append(time.perf_counter() - t)
    conn.close()
    times.sort()
    return statistics.median(times) * 1e6, times[int(len(times) * 0.9)] * 1e6


def main():
    args = arguments(NAME, count=200, seconds=5.0)
    port = free_port()
    with device(args, ["--http-port", str(port), "--shell-port", str(free_port())], None, "stream") as proc:
        wait_ready(port, proc, NAME, timeout=60.0)
        idle = latency(port, args.count)
        one = Client(port, 0)
        time.sleep(1.0)
        single = frame_rates([one], args.seconds)
        others = [Client(port, 0), Client(port, 1), Client(port, 1)]
        time.sleep(1.0)
        four = frame_rates([one] + others, args.seconds)
        busy = latency(port, args.count)
        for c in [one] + others:
            c.close()
    print("screen stream over the USB cable (127.0.0.1 -> device port 80)")
    print(f"  1 client (front)          {single[0]:6.1f} frames/s")
    print(f"  4 clients (2 front 2 back) " + " ".join(f"{r:5.1f}" for r in four) + " frames/s each")
    print(f"  GET /api/version idle      latency median {idle[0]:8.0f} us  p90 {idle[1]:8.0f} us")
    print(f"  GET /api/version 4 streams latency median {busy[0]:8.0f} us  p90 {busy[1]:8.0f} us")


if __name__ == "__main__":
    main()
