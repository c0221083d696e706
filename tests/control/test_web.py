"""The web server from a USB peer (root only): the firmware runs with its USB network on a TAP
device in a network namespace, where curl and python requests (web_client.py) reach it at
10.0.4.20:80. Every route of the API's root and of the timer module with its success and failure
replies, each access mode with and without the key, the version header, OPTIONS, traversal
attempts, caps on heads and bodies, and a client that never finishes its head.

A USB peer is trusted in every mode; the non-USB side (a peer on the stack's loopback that is not
one of the firmware's own connections) is covered by tazu_websrv_test."""
import datetime
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time
import uuid

import pytest

from conftest import FIRMWARE, LAUNCHER
from tazu_control import WAIT, Launcher, wait_usb_mounted
from test_usb_network import in_ns, sh, tap_namespace  # noqa: F401 (the fixture)

DEVICE = "10.0.4.20"
PEER = "10.0.4.21"
BASE = "http://%s" % DEVICE
CLIENT = pathlib.Path(__file__).with_name("web_client.py")
CARD_TOOL = os.environ["TAZU_CARD_TOOL"]
ROOT = pathlib.Path(__file__).resolve().parents[2]
SECRET = "canary-3f1d9c outside www"
CARD_ID = "0a1b2c3d-4e5f-6789-abcd-ef0123456789"
CORS = {"Access-Control-Allow-Origin": "*", "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE",
        "Access-Control-Allow-Headers": "*"}


def snapshot(ts, paused=False, card_id=CARD_ID):
    return json.dumps({"snapshot": {"type": "INFINITE", "card_id": card_id, "is_paused": paused,
                                    "tazu_bar_settings": {"theme": "tazu", "show_work_phase_only": False,
                                                          "trigger_smart_home": True}},
                       "snapshot_timestamp_ms": ts})


def profile(ts, title="web test"):
    return json.dumps({"sort_order": 2, "title": title, "id": "00000000-0000-0000-0000-0000000000aa",
                       "timer_settings": {"type": "SIMPLE", "total_time_ms": 600000},
                       "tazu_bar_settings": {"theme": "tazu", "show_work_phase_only": False,
                                             "trigger_smart_home": False},
                       "profile_timestamp_ms": ts})


class Peer:
    """The namespace side: python requests through web_client.py, curl for raw paths."""

    def __init__(self, ns):
        self.ns = ns

    def run(self, cases, **job):
        job["cases"] = [dict(c, url=BASE + c["path"]) for c in cases]
        run = in_ns(self.ns, sys.executable, str(CLIENT), input=json.dumps(job), check=False, timeout=120)
        assert run.returncode == 0, run.stderr
        return json.loads(run.stdout)

    def one(self, method, path, headers=None, body=None):
        reply = self.run([{"method": method, "path": path, "headers": headers, "body": body}])[0]
        assert "error" not in reply, reply
        return reply

    def curl(self, *args, out="-"):
        run = in_ns(self.ns, "curl", "-sS", "-m", "30", "-o", out, "-w", "\n%{http_code}", *args,
                    check=False, timeout=60)
        assert run.returncode == 0, run.stderr
        body, code = run.stdout.rsplit("\n", 1)
        return int(code), body


@pytest.fixture
def web(tap_namespace, tmp_path):  # noqa: F811
    if not shutil.which("curl"):
        pytest.skip("needs curl")
    ns = tap_namespace
    state = tmp_path / "state"
    # The card as provisioning makes it (with the web interface), plus a file beside www/ that no
    # request may reach.
    run = subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", str(state)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    canary = tmp_path / "secret.txt"
    canary.write_text(SECRET + "\n")
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(1 << 20))
    for src in (canary, big):
        dst = "/ext/apps_assets/web_server" + ("/www" if src == big else "")
        run = subprocess.run([CARD_TOOL, "put", str(state / "card.img"), str(src), dst], capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
    device = Launcher(LAUNCHER, FIRMWARE, state, "--usb", "tap:" + ns)
    try:
        device.wait_log("Startup complete", timeout=WAIT)
        now = datetime.datetime.now(datetime.timezone.utc)
        assert device.call("rtc", set=now.strftime("%Y-%m-%dT%H:%M:%S.000Z"))["ok"]
        sh("ip", "link", "set", ns, "netns", ns)
        in_ns(ns, "ip", "link", "set", "lo", "up")
        in_ns(ns, "ip", "addr", "add", PEER + "/24", "dev", ns)
        in_ns(ns, "ip", "link", "set", ns, "up")
        wait_usb_mounted(device)
        device.wait_log("[WebSrv]")
        peer = Peer(ns)
        # The first request may wait for ARP.
        deadline = time.monotonic() + WAIT
        while peer.run([{"method": "GET", "path": "/api/version"}])[0].get("status") != 200:
            assert time.monotonic() < deadline, "the web server never answered"
        yield device, peer, big.read_bytes()
    finally:
        out, err = device.stop()
        if err:
            print(err, file=sys.stderr)


def test_routes_of_the_api_root_and_the_timer(web):
    device, peer, _ = web
    now = int(time.time() * 1000)
    bad_card = snapshot(now, card_id="0a1b2c3d")
    # (method, path, headers, body, status, body check: exact text, a JSON dict subset, or None)
    table = [
        ("OPTIONS", "/api/tazu/snapshot", None, None, 200, ""),
        ("OPTIONS", "/api/anything/at/all", {"X-API-Sem-Ver": "12.0.0"}, None, 200, ""),
        ("GET", "/api/version", None, None, 200, {"api_semver": "11.0.0"}),
        ("GET", "/api/versionX", None, None, 404, None),  # declined by the row: static files
        ("GET", "/api/access", None, None, 200, '{"mode":"disabled","key_valid":false}\n'),
        ("POST", "/api/access", None, None, 400, '{"error":"Bad Request"}\n'),
        ("POST", "/api/access?mode=sometimes", None, None, 400, '{"error":"Bad Request"}\n'),
        ("PUT", "/api/access?mode=enabled", None, None, 400, '{"error":"Bad Request"}\n'),
        ("GET", "/api/tazu/snapshot", None, None, 200, {"snapshot": {"type": "NOT_STARTED"}}),
        ("GET", "/api/tazu/snapshot/anything", None, None, 200, {"snapshot": {"type": "NOT_STARTED"}}),
        ("PUT", "/api/tazu/snapshot", None, snapshot(now), 200, '{"result":"OK"}\n'),
        ("PUT", "/api/tazu/snapshot", None, bad_card, 400, '{"error":"Failed to parse snapshot"}\n'),
        ("PUT", "/api/tazu/snapshot", None, "{", 400, '{"error":"Failed to parse snapshot"}\n'),
        ("DELETE", "/api/tazu/snapshot", None, None, 400, '{"error":"Bad Request"}\n'),
        ("GET", "/api/tazu/profiles/tazu", None, None, 200, {"title": "tazu"}),
        ("GET", "/api/tazu/profiles/custom", None, None, 200, {"title": "custom"}),
        ("GET", "/api/tazu/profiles/Tazu", None, None, 400, '{"error":"Invalid profile slot name"}\n'),
        ("GET", "/api/tazu/profiles", None, None, 400, '{"error":"Invalid profile slot name"}\n'),
        ("PUT", "/api/tazu/profiles/custom", None, profile(now), 200, '{"result":"OK"}\n'),
        ("PUT", "/api/tazu/profiles/custom", None, '{"title":1}', 400, '{"error":"Failed to parse profile"}\n'),
        ("PUT", "/api/tazu/profiles/mine", None, profile(now), 400, '{"error":"Invalid profile slot name"}\n'),
        ("GET", "/api/tazu/nothing", None, None, 404, None),
        ("POST", "/api/tazu/nothing", None, None, 400, '{"error":"Bad Request"}\n'),
        ("POST", "/api/nothing", None, None, 400, '{"error":"Bad Request"}\n'),
        # The version header: any 11.x passes, another major 405, not a number 400; the version
        # route itself answers whatever is sent.
        ("GET", "/api/tazu/profiles/tazu", {"X-API-Sem-Ver": "11.4.2"}, None, 200, None),
        ("GET", "/api/tazu/profiles/tazu", {"X-API-Sem-Ver": "11"}, None, 200, None),
        ("GET", "/api/tazu/profiles/tazu", {"X-API-Sem-Ver": "12.0.0"}, None, 405,
         '{"error":"Incompatible API version"}\n'),
        ("GET", "/api/tazu/profiles/tazu", {"X-API-Sem-Ver": "abc"}, None, 400, '{"error":"Bad Request"}\n'),
        ("GET", "/api/tazu/profiles/tazu", {"X-API-Sem-Ver": ""}, None, 400, '{"error":"Bad Request"}\n'),
        ("GET", "/api/version", {"X-API-Sem-Ver": "12.0.0"}, None, 200, None),
        ("GET", "/", None, None, 200, None),
    ]
    replies = peer.run([{"method": m, "path": p, "headers": h, "body": b} for m, p, h, b, _, _ in table])
    for (method, path, headers, body, status, want), reply in zip(table, replies):
        what = "%s %s %s -> %s" % (method, path, headers or "", reply)
        assert reply.get("status") == status, what
        for name, value in CORS.items():
            assert reply["headers"].get(name) == value, what
        is_json = path.startswith("/api") and status != 404 and method != "OPTIONS"
        assert (reply["headers"].get("Content-Type") == "application/json") == is_json, what
        if isinstance(want, str):
            assert reply["body"] == want, what
        elif isinstance(want, dict):
            got = json.loads(reply["body"])
            for key, value in want.items():
                assert (got[key] if not isinstance(value, dict) else
                        {k: got[key][k] for k in value}) == value, what
    index = replies[-1]
    assert index["headers"]["Content-Type"].startswith("text/html") and "<title>TAZU Bar</title>" in index["body"]

    # The PUTs were applied by the timer: read back, and an older snapshot leaves it as it is.
    def shows(stamp):
        return json.loads(peer.one("GET", "/api/tazu/snapshot")["body"])["snapshot_timestamp_ms"] == stamp
    device.wait_until(lambda: shows(now), what="the snapshot applied")
    held = json.loads(peer.one("GET", "/api/tazu/snapshot")["body"])
    assert held["snapshot"]["type"] == "INFINITE" and held["snapshot"]["card_id"] == CARD_ID
    assert peer.one("PUT", "/api/tazu/snapshot", body=snapshot(now - 60000, paused=True))["status"] == 200
    assert peer.one("PUT", "/api/tazu/snapshot", body=snapshot(now + 1000, paused=True))["status"] == 200
    device.wait_until(lambda: shows(now + 1000), what="the newer snapshot applied")
    assert json.loads(peer.one("GET", "/api/tazu/snapshot")["body"])["snapshot"]["is_paused"] is True
    device.wait_until(lambda: json.loads(peer.one("GET", "/api/tazu/profiles/custom")["body"])["title"] == "web test",
                      what="the profile stored")


def test_access_modes_from_a_usb_peer(web):
    """The USB interface is trusted: every mode lets it in, with any key or none; the mode and key
    it sets are reported and kept."""
    device, peer, _ = web
    protected = [("GET", "/api/tazu/snapshot"), ("PUT", "/api/tazu/profiles/nope")]
    want = {"GET": 200, "PUT": 400}
    for query, mode, key_valid in (("mode=enabled", "enabled", False), ("mode=key&key=1234", "key", True),
                                   ("mode=disabled", "disabled", True)):
        assert peer.one("POST", "/api/access?" + query)["status"] == 200
        assert json.loads(peer.one("GET", "/api/access")["body"]) == {"mode": mode, "key_valid": key_valid}
        for token in (None, "1234", "9999"):
            headers = {"X-API-Token": token} if token else None
            for method, path in protected:
                reply = peer.one(method, path, headers, "{}" if method == "PUT" else None)
                assert reply["status"] == want[method], (mode, token, method, path, reply)
    # Bad keys are refused whatever the peer.
    for query in ("mode=key", "mode=key&key=123", "mode=key&key=12345678901", "mode=enabled&key=12ab"):
        assert peer.one("POST", "/api/access?" + query)["status"] == 400, query
    # The key is kept as a digest: the card's access file holds no digits of it.
    assert peer.one("POST", "/api/access?mode=key&key=86420")["status"] == 200
    out, err = device.stop()
    run = subprocess.run([CARD_TOOL, "cat", os.path.join(device.state_dir, "card.img"),
                          "/ext/apps_data/web_server/access.json"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    stored = json.loads(run.stdout)
    assert stored["access_mode"] == 2 and stored["access_key_digest"].startswith("pbkdf2-sha256:")
    assert "86420" not in run.stdout


def test_traversal_caps_and_a_slow_client(web, tmp_path):
    device, peer, big = web
    # Paths that would leave /assets/www/ (the secret file sits beside it): refused, nothing read.
    for path in ("/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/.%2e/secret.txt",
                 "/..%5csecret.txt", "/index.html%00.txt", "/..\\secret.txt", "/a/../../secret.txt",
                 "/api/../../secret.txt", "/C:/secret.txt"):
        code, body = peer.curl("--path-as-is", BASE + path)
        assert SECRET not in body, path
        assert code in (400, 404), (path, code)
    assert "refused path" in device.debug_log()
    # Decoding stays inside the root: an escaped name inside it is served.
    assert peer.curl(BASE + "/%69ndex.html")[0] == 200
    # The static directory streams a large file whole.
    code, _ = peer.curl(BASE + "/big.bin", out=str(tmp_path / "got.bin"))
    assert code == 200 and (tmp_path / "got.bin").read_bytes() == big
    # Caps: a buffered body over the limit is refused before it is read, a huge head too.
    code, body = peer.curl("-X", "PUT", "-H", "Content-Length: 70000", "--data-binary", "@/dev/null",
                           BASE + "/api/tazu/snapshot")
    assert code == 413, body
    reply = peer.one("PUT", "/api/tazu/snapshot", body="x" * 70000)
    assert reply["status"] == 413, reply
    reply = peer.one("GET", "/api/version", headers={"X-Big": "y" * 9000})
    assert reply["status"] == 431, reply
    # A client that never finishes its head holds up no one.
    cases = [{"method": "GET", "path": p} for p in ("/api/version", "/", "/api/tazu/snapshot")] * 3
    replies = peer.run(cases, slow_loris=[DEVICE, 80])
    assert [r.get("status") for r in replies[:-1]] == [200] * len(cases), replies
    assert replies[-1] == {"slow_loris_open": True}
    assert peer.one("GET", "/api/version")["status"] == 200


RESET_MID_REPLY = """
import socket, struct, sys
for _ in range(20):
    s = socket.create_connection((sys.argv[1], 80), timeout=10)
    s.sendall(b"GET /big.bin HTTP/1.1\\r\\nHost: d\\r\\n\\r\\n")
    got = 0
    while got < 30000:
        got += len(s.recv(65536))
    # Closed with the rest unread and no linger: Linux resets the connection.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
"""


def test_resets_mid_reply_and_parallel_downloads(web, tmp_path):
    device, peer, big = web
    # Peers that reset while a large file streams to them, more of them than the server's 16
    # connections: each is let go at once (its idle time-out would be 30 s).
    run = in_ns(peer.ns, sys.executable, "-c", RESET_MID_REPLY, DEVICE, check=False, timeout=60)
    assert run.returncode == 0, run.stderr
    # Several connections stream the file at once, each with output waiting past its window.
    outs = [tmp_path / ("par%d.bin" % i) for i in range(4)]
    args = ["-Z", "--parallel-max", str(len(outs))]
    for out in outs:
        args += ["-o", str(out), BASE + "/big.bin"]
    run = in_ns(peer.ns, "curl", "-sS", "-m", "60", "--fail", *args, check=False, timeout=90)
    assert run.returncode == 0, run.stderr
    for out in outs:
        assert out.read_bytes() == big, out
    assert peer.one("GET", "/api/version")["status"] == 200
