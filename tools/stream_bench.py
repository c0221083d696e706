#!/usr/bin/env python3
"""Screen streaming and the HTTP proxy of a linked device: boots it as `make run` does, beside the
test broker and the test cloud (tools/cloud), links it by PIN, then measures
- the frames a second the cloud receives while streaming, against the 2 a second the stream sends;
- the firmware process's CPU while streaming, against the same linked device idle;
- the round trip of proxied requests (GET /api/version) against the 5 s the proxy allows.

Options other than its own (make bench passes the benchmark library's) are ignored."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import device_bench
import idle_bench

sys.path.insert(0, str(device_bench.ROOT / "tools/cloud"))
import broker  # noqa: E402
import cloud as test_cloud  # noqa: E402

NAME = "stream bench"
FRAMES_GOAL = 2.0  # a second
PROXY_LIMIT_S = 5.0


def http(port, method, path):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


def until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = check()
            if value:
                return value
        except OSError:
            pass
        time.sleep(0.2)
    sys.exit(f"{NAME}: no {what}")


def cpu_over(pid, seconds):
    before = idle_bench.sample(pid)[0]
    start = time.monotonic()
    time.sleep(seconds)
    return 100.0 * (idle_bench.sample(pid)[0] - before) / (time.monotonic() - start)


def main():
    args = device_bench.arguments("stream_bench", seconds=10.0, requests=20)
    card_tool = os.environ.get("TAZU_CARD_TOOL", os.path.join(os.path.dirname(args.firmware), "platform/fat/tazu_card"))
    env = dict(os.environ, TAZU_CARD_TOOL=card_tool)
    with tempfile.TemporaryDirectory(prefix="tazu-stream-") as tmp:
        tls_port, plain_port = device_bench.free_port(), device_bench.free_port()
        mosquitto = broker.start(broker.write_conf(tmp, tls_port, plain_port), [tls_port, plain_port])
        cloud = test_cloud.Cloud(port=plain_port).start()
        state = os.path.join(tmp, "state")
        subprocess.run([sys.executable, str(device_bench.ROOT / "tools/provision.py"), "--state", state], env=env,
                       check=True, capture_output=True)
        settings = os.path.join(tmp, "settings.json")
        with open(settings, "w") as f:
            json.dump({"version": 1, "values": {"profile": "custom",
                                                "custom_url": f"mqtt://broker.zadidiz.sim:{plain_port}"}}, f)
        card = os.path.join(state, "card.img")
        subprocess.run([card_tool, "mkdir", card, "/ext/apps_data/mqtt"], capture_output=True)
        subprocess.run([card_tool, "put", card, settings, "/ext/apps_data/mqtt/settings.json"], check=True,
                       capture_output=True)
        port = device_bench.free_port()
        proc = subprocess.Popen([args.launcher, "--state", state, "--firmware", args.firmware, "--http-port", str(port),
                                 "--shell-port", str(device_bench.free_port()), "--wifi-http-port",
                                 str(device_bench.free_port()), "--wifi-shell-port", str(device_bench.free_port())],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        try:
            device_bench.wait_ready(port, proc, NAME)
            until(lambda: http(port, "GET", "/api/account/status")["status"] == "connected", 60, "broker connection")
            pin = http(port, "POST", "/api/account/link")["code"]
            session = cloud.confirm(pin)
            until(lambda: http(port, "GET", "/api/account/info").get("id") == session, 60, "link")
            firmware = next(pid for pid in idle_bench.children(proc.pid)
                            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "tazu_firmware")
            time.sleep(1.0)
            idle_cpu = cpu_over(firmware, args.seconds)

            cloud.stream_request(session, seconds=int(args.seconds) + 5)
            cloud.wait(lambda: cloud.frames.get(session), 30, "the first frame")
            stream_cpu = cpu_over(firmware, args.seconds)
            times = cloud.frame_times(session)
            cloud.stream_request(session, stop=True)
            rate = (len(times) - 1) / (times[-1] - times[0])
            gaps = [b - a for a, b in zip(times, times[1:])]

            trips = []
            for _ in range(args.requests):
                start = time.monotonic()
                cloud.wait_response(cloud.http_request(session, b"GET /api/version HTTP/1.1\r\n\r\n"), 30)
                trips.append(time.monotonic() - start)
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            cloud.stop()
            mosquitto.terminate()
            mosquitto.wait(10)
    print(f"screen stream over {args.seconds:.0f} s, {len(times)} frames of 3456 bytes")
    print(f"  frames/s   {rate:6.2f}  ratio {rate / FRAMES_GOAL:5.2f} (against {FRAMES_GOAL:g}/s); "
          f"gap median {1000 * statistics.median(gaps):.0f} ms, max {1000 * max(gaps):.0f} ms")
    print(f"  firmware CPU streaming {stream_cpu:5.2f} %, linked idle {idle_cpu:5.2f} %, "
          f"cost {stream_cpu - idle_cpu:5.2f} % of a core")
    print(f"proxy round trip ({args.requests} x GET /api/version through broker and cloud): "
          f"median {1000 * statistics.median(trips):.1f} ms, max {1000 * max(trips):.1f} ms, "
          f"ratio {max(trips) / PROXY_LIMIT_S:.4f} (against {PROXY_LIMIT_S:g} s)")


if __name__ == "__main__":
    main()
