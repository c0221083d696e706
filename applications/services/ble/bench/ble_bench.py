#!/usr/bin/env python3
"""HTTP through the BLE tunnel beside the same through the USB network, on the simulated device as
`make run` starts it. The tunnel: the co-processor simulator's bonded phone writes the request to
the Nordic UART Rx characteristic (pieces of 237 bytes, each answered), the device's repeater
hands it to its own web server, and the response comes back as confirmed Tx values, all over the
intercom paced at its 11.25 Mbaud; the phone has the response when "Uart Cnt" moves on. Round
trip of GET /api/version (a new connection each, as the tunnel makes one per request) and bytes
per second of a 16 KiB static file, best of 3. The control socket's own turn-around is part of
the tunnel's figures.

Options other than its own (make bench passes the benchmark library's) are ignored."""
import http.client
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[4]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests/control"))
from device_bench import arguments, device, free_port, wait_ready  # noqa: E402
from tazu_control import Control  # noqa: E402

NAME = "ble bench"
FILE_SIZE = 16 << 10


def check(reply):
    if not reply.get("ok"):
        sys.exit(f"{NAME}: {reply}")
    return reply


def wait_for(control, what, test, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        reply = control.call(what)
        if test(reply):
            return reply
    sys.exit(f"{NAME}: no {what} in time")


def tunnel(control, path):
    """Seconds for one request through the tunnel, and the response's size."""
    t = time.perf_counter()
    check(control.call("coproc_ble_http", request=f"GET {path} HTTP/1.1\r\nHost: ble\r\nConnection: close\r\n\r\n"))
    r = wait_for(control, "coproc_ble_http_status", lambda r: r["state"] == "done")
    elapsed = time.perf_counter() - t
    if not r["response"].startswith("HTTP/1.1 200"):
        sys.exit(f"{NAME}: {path} answered {r['response'][:40]!r}")
    return elapsed, r["size"]


def usb(port, path):
    t = time.perf_counter()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path, headers={"Connection": "close"})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    if r.status != 200:
        sys.exit(f"{NAME}: {path} answered {r.status} on the USB network")
    return time.perf_counter() - t, len(body)


def figures(one, count):
    times = sorted(one("/api/version")[0] for _ in range(count))
    runs = []
    for _ in range(3):
        elapsed, size = one("/bench.bin")
        if size < FILE_SIZE:
            sys.exit(f"{NAME}: the file came back short ({size} bytes)")
        runs.append(elapsed)
    return statistics.median(times) * 1e3, times[int(len(times) * 0.9)] * 1e3, FILE_SIZE / min(runs)


def main():
    args = arguments(NAME, count=30)
    port = free_port()
    launcher_args = ["--http-port", str(port), "--shell-port", str(free_port()), "--wifi-http-port", str(free_port()),
                     "--wifi-shell-port", str(free_port())]
    with device(args, launcher_args, {"bench.bin": os.urandom(FILE_SIZE)}, "ble") as proc:
        wait_ready(port, proc, NAME)
        control = Control(os.path.join(proc.state_dir, "control.sock"))
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("POST", "/api/ble/enable")
        if conn.getresponse().status != 200:
            sys.exit(f"{NAME}: BLE did not start")
        conn.close()
        wait_for(control, "coproc_ble_status", lambda r: r["status_name"] == "advertising")
        check(control.call("coproc_ble_connect", phone="phone"))
        check(control.call("coproc_ble_pair"))
        results = {"USB network (127.0.0.1 -> EX)": figures(lambda p: usb(port, p), args.count),
                   "BLE tunnel (phone -> Nordic UART -> repeater)": figures(lambda p: tunnel(control, p), args.count)}
        control.close()
    print("HTTP to the device's web server, a new connection per request")
    for name, (median, p90, rate) in results.items():
        print(f"  {name:46s} GET /api/version median {median:8.2f} ms  p90 {p90:8.2f} ms"
              f"   GET /bench.bin (16 KiB) {rate / 1e3:8.1f} kB/s")


if __name__ == "__main__":
    main()
