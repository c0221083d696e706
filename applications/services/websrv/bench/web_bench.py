#!/usr/bin/env python3
"""The web server's figures on the simulated device, reached as `make run` reaches it (the
launcher's user-mode USB cable, 127.0.0.1:PORT forwarded to the device's port 80): latency of
GET /api/version and of GET /api/tazu/snapshot, requests per second with keep-alive and with a
connection per request, and a 1 MiB static file's bytes per second.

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

BOOT_WAIT = 60.0
ROOT = pathlib.Path(__file__).resolve().parents[4]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(conn, path):
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        sys.exit(f"web bench: {path} answered {r.status}")
    return body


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


def wait_ready(port, proc):
    deadline = time.monotonic() + BOOT_WAIT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit("web bench: the launcher ended during the boot")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            get(conn, "/api/version")
            conn.close()
            return
        except (OSError, http.client.HTTPException):
            time.sleep(0.2)
    sys.exit("web bench: the web server never answered")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--launcher", default=os.environ.get(
        "TAZU_LAUNCHER", str(ROOT / "build/host64/launcher/tazu_launcher")))
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--seconds", type=float, default=3.0)
    args, _ = parser.parse_known_args()
    if not os.access(args.launcher, os.X_OK):
        sys.exit(f"web bench: no launcher at {args.launcher} (make host64)")
    card_tool = os.environ.get("TAZU_CARD_TOOL", str(pathlib.Path(args.firmware).parent / "platform/fat/tazu_card"))
    env = dict(os.environ, TAZU_CARD_TOOL=card_tool)
    with tempfile.TemporaryDirectory(prefix="tazu-web-") as tmp:
        state = os.path.join(tmp, "state")
        subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", state], env=env,
                       check=True, capture_output=True)
        big = os.path.join(tmp, "mib.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(1 << 20))
        subprocess.run([card_tool, "put", os.path.join(state, "card.img"), big, "/ext/apps_assets/web_server/www"],
                       check=True, capture_output=True)
        port = free_port()
        proc = subprocess.Popen(
            [args.launcher, "--state", state, "--firmware", args.firmware, "--http-port", str(port),
             "--shell-port", str(free_port())],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        try:
            wait_ready(port, proc)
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
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    print("web server over the USB cable (127.0.0.1 -> device port 80)")
    print(f"  GET /api/version        latency median {version[0]:8.0f} us  p90 {version[1]:8.0f} us")
    print(f"  GET /api/tazu/snapshot  latency median {snapshot[0]:8.0f} us  p90 {snapshot[1]:8.0f} us")
    print(f"  GET /api/version        {keep:8.0f} requests/s with keep-alive")
    print(f"  GET /api/version        {fresh:8.0f} requests/s, a connection each")
    print(f"  GET /mib.bin (1 MiB)    {(1 << 20) / min(runs) / 1e6:8.2f} MB/s (best of 3)")


if __name__ == "__main__":
    main()
