"""The account link and the cloud's remote features end to end: devices on the simulated Wi-Fi, the
test broker (tools/cloud/broker.py, a real mosquitto) and the test cloud (tools/cloud/cloud.py, paho
MQTT 5) on 127.0.0.1. Unless a test says otherwise the devices use the broker's plain listener
through a Custom profile ("broker.zadidiz.sim" is the host alias on the simulated network)."""
import json
import os
import re
import shutil
import subprocess
import sys
import time

import pytest

from conftest import ROOT
from tazu_control import WAIT, free_port
from test_mqtt import CARD_TOOL, CONNECTED, card_file, curl, put_card, snapshot

pytest.importorskip("paho.mqtt.client")
sys.path.insert(0, str(ROOT / "tools/cloud"))
import broker as cloud_broker  # noqa: E402
import cloud as test_cloud  # noqa: E402

pytestmark = pytest.mark.skipif(not shutil.which("mosquitto"), reason="mosquitto is not installed")

ERROR_422 = b"HTTP/1.1 422 Unprocessable Entity\r\n\r\n"
FRAME_SIZE = 72 * 16 * 3


class Rig:
    """The broker and the cloud, and the devices started against them."""

    def __init__(self, tmp_path, launch, tls_port=None):
        self.tmp, self.launch = tmp_path, launch
        self.tls_port, self.plain_port = tls_port or free_port(), free_port()
        self.conf = cloud_broker.write_conf(tmp_path, self.tls_port, self.plain_port)
        self.log_path = tmp_path / "mosquitto.log"
        self.broker = None
        self.start_broker()
        self.cloud = None
        self.devices = []

    def start_broker(self):
        self.broker = cloud_broker.start(self.conf, [self.tls_port, self.plain_port])

    def stop_broker(self):
        self.broker.terminate()
        self.broker.wait(WAIT)

    def start_cloud(self):
        self.cloud = test_cloud.Cloud(port=self.plain_port).start()
        return self.cloud

    def broker_log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def device(self, name, custom=True, files=None):
        """A new device; files: {path on its card: local file}."""
        state = self.tmp / name
        subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", str(state)], check=True,
                       capture_output=True)
        for path, local in (files or {}).items():
            card = str(state / "card.img")
            subprocess.run([CARD_TOOL, "mkdir", card, os.path.dirname(path)], capture_output=True)
            subprocess.run([CARD_TOOL, "put", card, str(local), path], check=True, capture_output=True)
        if custom:
            settings = {"version": 1, "values": {"profile": "custom",
                                                 "custom_url": f"mqtt://broker.zadidiz.sim:{self.plain_port}"}}
            put_card(state, "/ext/apps_data/mqtt/settings.json", json.dumps(settings))
        port, wifi_port = free_port(), free_port()
        d = self.launch("--http-port", str(port), "--wifi-http-port", str(wifi_port), state_dir=state)
        d.http, d.wifi_http = port, wifi_port
        self.devices.append(d)
        return d

    def close(self):
        if self.cloud:
            self.cloud.stop()
        if self.broker and self.broker.poll() is None:
            self.stop_broker()


@pytest.fixture
def rig(tmp_path, launch):
    r = Rig(tmp_path, launch)
    yield r
    r.close()


def api(device, method, path):
    return curl(device.http, path, "-X", method)


def info(device):
    return json.loads(api(device, "GET", "/api/account/info")[1])


def link_status(device):
    """The account status route's answer, None while the web server does not answer yet."""
    status, body = api(device, "GET", "/api/account/status")
    return json.loads(body)["status"] if status == 200 else None


def wait_connected(device):
    device.wait_until(lambda: link_status(device) == "connected", WAIT, "a broker connection")


def session_subscribed(rig, session):
    """The broker has taken the device's subscriptions to its session's topics (and acknowledged
    them): the cloud's requests on that session reach the device from now on."""
    log = rig.broker_log()
    taken = re.search(rf"^\S+: (\S+) \d sessions/{session}/down/v1/stream-request$", log, re.M)
    return bool(taken) and f"Sending SUBACK to {taken.group(1)}" in log[taken.end():]


def link(rig, device, cloud, nth, user="u-owner"):
    """Links by PIN as the owner would: the device shows the PIN, the owner confirms it."""
    wait_connected(device)
    status, body = api(device, "POST", "/api/account/link")
    assert status == 200, body
    answer = json.loads(body)
    assert set(answer) == {"code", "expires_at"} and answer["expires_at"] > time.time()
    device.serial = cloud.wait_pin(nth, WAIT)
    session = cloud.confirm(answer["code"], user_id=user)
    device.wait_until(lambda: info(device).get("id") == session, WAIT, "the device linked")
    device.wait_log("Link done!")
    device.wait_until(lambda: session_subscribed(rig, session), WAIT, "the session's topics subscribed")
    return session


def proxied(cloud, session, raw, respond=True):
    """Publishes a raw request for the device's proxy; the correlation data of its answer."""
    return cloud.http_request(session, raw, respond=respond)


def test_link_sync_proxy_stream_and_unlink_with_two_devices(rig):
    cloud = rig.start_cloud()
    a, b = rig.device("a"), rig.device("b")
    for d in (a, b):
        d.wait_log(CONNECTED)
        assert info(d) == {"linked": False}
    sa = link(rig, a, cloud, 1)
    sb = link(rig, b, cloud, 2)
    assert info(a) == {"linked": True, "id": sa, "email": "owner@example.com", "user_id": "u-owner"}
    assert api(a, "POST", "/api/account/link") == (400, '{"error":"Already linked"}\n')
    tokens = [cloud.sessions[s]["token"] for s in (sa, sb)]

    # Sync: one device's snapshot reaches the other through the cloud; an older one changes nothing.
    now = a.call("rtc")["epoch_ms"] - 60000
    assert curl(a.http, "/api/tazu/snapshot", "-X", "PUT", "-d", snapshot(now, paused=True))[0] == 200
    b.wait_until(lambda: '"is_paused":true' in api(b, "GET", "/api/tazu/snapshot")[1], WAIT, "A's snapshot on B")
    before = api(b, "GET", "/api/tazu/snapshot")[1]
    older = json.loads(snapshot(json.loads(before)["snapshot_timestamp_ms"] - 3600000))
    older["snapshot"]["card_id"] = "ffffffff-0000-0000-0000-000000000000"
    cloud.publish(f"sessions/{sb}/down/v1/tazu/snapshot", json.dumps(older), 1)
    # Asked through the cloud too, so the question comes after the older snapshot.
    _, payload = cloud.wait_response(proxied(cloud, sb, b"GET /api/tazu/snapshot HTTP/1.1\r\n\r\n"), WAIT)
    assert payload.partition(b"\r\n\r\n")[2].decode() == before
    assert api(b, "GET", "/api/tazu/snapshot")[1] == before

    # Proxy: a valid request is answered with the raw response and the same correlation data;
    # invalid ones with the 422; one without correlation data runs but is not answered.
    cd = proxied(cloud, sa, b"GET /api/account/info/ HTTP/1.1\r\nHost: device\r\n\r\n")
    topic, payload = cloud.wait_response(cd, WAIT)
    assert topic.startswith(f"sessions/{sa}/up/v1/http-response/")
    head, _, body = payload.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and json.loads(body)["id"] == sa
    for raw in (b"GET /index.html HTTP/1.1\r\n\r\n", b"POST /api/update// HTTP/1.1\r\n\r\n",
                b"GET /api/version HTTP/1.1\r\n\r\nPOST /api/update HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                b"GET /api/screen/ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n",
                b"not http"):
        assert cloud.wait_response(proxied(cloud, sa, raw), WAIT)[1] == ERROR_422, raw
    # With a key required, a caller on Wi-Fi is refused, the proxy (in-process by how it connects) is not.
    assert api(a, "POST", "/api/access?mode=key&key=24680")[0] == 200
    assert curl(a.wifi_http, "/api/account/info")[0] == 403
    cd = proxied(cloud, sa, b"GET /api/account/info HTTP/1.1\r\n\r\n")
    assert cloud.wait_response(cd, WAIT)[1].startswith(b"HTTP/1.1 200")
    body = snapshot(now + 1000).encode()
    silent = proxied(cloud, sa, b"PUT /api/tazu/snapshot HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body),
                     respond=False)
    b.wait_until(lambda: '"is_paused":false' in api(b, "GET", "/api/tazu/snapshot")[1], WAIT,
                 "the proxied snapshot relayed to B")
    assert silent not in cloud.responses and len([t for t, _ in cloud.up if "http-response" in t]) == 8

    # Stream: front frames until the request expires; a second request extends it; an empty one stops.
    cloud.stream_request(sa, seconds=2)
    a.wait_log("Stop (timeout)")
    frames = list(cloud.frames[sa])
    assert len(frames) >= 2 and all(len(p) == FRAME_SIZE for _, p in frames)
    cloud.stream_request(sa, seconds=60)
    cloud.wait(lambda: len(cloud.frames[sa]) >= len(frames) + 2, WAIT, "the stream again")
    stops = lambda: len(re.findall(r"\[MqttStreaming\] \S*Stop\r?$", a.debug_log(), re.M))  # noqa: E731
    stopped = stops()
    cloud.stream_request(sa, stop=True)
    a.wait_until(lambda: stops() > stopped, WAIT, "the stream stopped")
    assert sb not in cloud.frames

    # Unlink by the user, and by the cloud ("gone").
    assert api(a, "DELETE", "/api/account") == (200, '{"result":"OK"}\n')
    cloud.wait(lambda: any(t == f"sessions/{sa}/up/v1/unlink" for t, _ in cloud.up), WAIT, "the unlink message")
    a.wait_log("Received unlink message from user")
    assert info(a) == {"linked": False}
    cloud.gone(sb)
    b.wait_log("Received unlink message from cloud")
    b.wait_until(lambda: info(b) == {"linked": False}, WAIT, "B unlinked")
    for d in (a, b):
        wait_connected(d)

    # The broker saw both devices by client id and user name, and their subscriptions; no token.
    log = rig.broker_log()
    for d in (a, b):
        assert re.search(rf"as zadidiz-[0-9a-f]{{16}} \(p5, c1, k0, u'ZadiDiz device {d.serial}'\)", log)
    assert f"sessions/{sa}/down/v1/http-request" in log and f"sessions/{sb}/down/v1/stream-request" in log
    for d in (a, b):
        d.call("stop")
        d.wait_exit()
        saved = card_file(d, "/ext/apps_data/mqtt/state.json")
        for token in tokens:
            assert token not in saved and token not in d.debug_log()
    for token in tokens:
        assert token not in log


def test_account_routes_without_a_cloud(rig):
    """No cloud answers: the PIN request times out; credentials nobody asked for, or incomplete
    ones, change nothing; the profile routes check their input; with the broker gone a PIN
    request is refused at once while unlinking still works."""
    d = rig.device("d")
    wait_connected(d)
    serial = re.search(r"u'ZadiDiz device ([0-9a-f]{24})'", rig.broker_log()).group(1)
    token_topic = f"devices/{serial}/down/v1/link/token"
    credentials = {"session_id": "s-x", "token": "tok-unasked-1234", "email": "e@x", "user_id": "u"}
    pub = ["mosquitto_pub", "-V", "5", "-p", str(rig.plain_port), "-q", "2", "-t", token_topic]
    subprocess.run(pub + ["-m", json.dumps(credentials)], check=True)
    d.wait_log("Link token without a PIN request: ignored")

    assert api(d, "POST", "/api/account/link") == (500, '{"error":"PIN request timeout"}\n')
    # A PIN request is pending now: an incomplete token is still refused.
    incomplete = dict(credentials)
    del incomplete["email"]
    subprocess.run(pub + ["-m", json.dumps(incomplete)], check=True)
    d.wait_log("Malformed link token message")
    assert info(d) == {"linked": False}
    # An unlink ends the pending request: the whole token is refused afterwards.
    assert api(d, "DELETE", "/api/account") == (200, '{"result":"OK"}\n')
    d.wait_until(lambda: rig.broker_log().count(f" 2 {token_topic}") >= 2, WAIT, "the link topics again")
    subprocess.run(pub + ["-m", json.dumps(credentials)], check=True)
    d.wait_log("Link token without a PIN request: ignored", count=2)
    assert info(d) == {"linked": False}

    rig.stop_broker()
    d.wait_until(lambda: link_status(d) == "disconnected", WAIT, "the link down")
    assert api(d, "POST", "/api/account/link") == (400, '{"error":"Not connected"}\n')
    assert api(d, "DELETE", "/api/account") == (200, '{"result":"OK"}\n')
    d.wait_log("Received unlink message from user", count=2)
    assert info(d) == {"linked": False}

    # Last, as the Local profile is another broker.
    for query, code in (("profile=", 400), ("profile=custom", 400), ("profile=custom&custom_url=http://x", 400),
                        ("profile=x", 400), ("", 400)):
        assert api(d, "POST", "/api/account/profile?" + query)[0] == code, query
    assert api(d, "PUT", "/api/account/profile") == (405, '{"error":"Method Not Allowed"}\n')
    assert api(d, "GET", "/api/account/profile") == (
        200, f'{{"profile":"custom","custom_url":"mqtt://broker.zadidiz.sim:{rig.plain_port}"}}\n')
    assert api(d, "POST", "/api/account/profile?profile=l") == (200, '{"result":"OK"}\n')
    assert api(d, "GET", "/api/account/profile") == (200, '{"profile":"local"}\n')
    assert api(d, "GET", "/api/account/info/x")[0] == 404  # a longer path is not the route's


def test_bursts_a_dropped_link_and_oversized_messages_leave_the_device_working(rig, tmp_path):
    """More stream requests than the streaming queue holds and a burst of snapshots while the
    link drops: nothing deadlocks. A 1 MiB publication never reaches the device (its packet cap),
    and a proxied response above the proxy's cap answers 422 instead of filling the heap."""
    cloud = rig.start_cloud()
    big = tmp_path / "big.bin"
    big.write_bytes(b"x" * (256 * 1024))
    # Any GET below /api/ that no route takes is a static file: here a large one.
    d = rig.device("d", files={"/ext/apps_assets/web_server/www/api/big.bin": big})
    session = link(rig, d, cloud, 1)

    now = d.call("rtc")["epoch_ms"] - 60000
    cloud.stream_request(session, seconds=60)
    cloud.wait(lambda: cloud.frames.get(session), WAIT, "the first frame")
    for i in range(10):
        cloud.stream_request(session, seconds=60 + i)
    for i in range(20):
        cloud.publish(f"sessions/{session}/down/v1/tazu/snapshot", snapshot(now + i, paused=i % 2 == 0), 1)
    lost = d.debug_log().count("Connection lost")
    rig.stop_broker()
    d.wait_log("Connection lost", count=lost + 1)
    d.wait_until(lambda: link_status(d) == "disconnected", WAIT, "the link down")
    assert api(d, "GET", "/api/tazu/snapshot")[0] == 200
    rig.start_broker()
    cloud.connected.clear()
    cloud.connected.wait(WAIT)
    d.wait_until(lambda: info(d).get("id") == session and link_status(d) == "connected", WAIT, "linked again")

    # The broker drops what exceeds the device's maximum packet size; the device answers after it.
    cloud.http_request(session, b"GET /api/version HTTP/1.1\r\n\r\n" + b"x" * (1024 * 1024))
    _, payload = cloud.wait_response(proxied(cloud, session, b"GET /api/version HTTP/1.1\r\n\r\n"), WAIT)
    assert payload.startswith(b"HTTP/1.1 200")
    _, payload = cloud.wait_response(proxied(cloud, session, b"GET /api/big.bin HTTP/1.1\r\n\r\n"), WAIT)
    assert payload == ERROR_422
    d.wait_log("HTTP error: response too large")
    assert api(d, "GET", "/api/account/status") == (200, '{"status":"connected"}\n')


def test_link_over_tls_with_the_default_profile(tmp_path, launch):
    """The maker's profile: TLS 1.3 to broker.zadidiz.sim:8883 with the co-processor's key. After
    the link the device logs in again with its token as password, which the broker's log never shows."""
    if cloud_broker.listening(8883):
        pytest.skip("127.0.0.1:8883 is taken")
    r = Rig(tmp_path, launch, tls_port=8883)
    try:
        cloud = r.start_cloud()
        d = r.device("d", custom=False)
        session = link(r, d, cloud, 1)
        token = cloud.sessions[session]["token"]
        d.wait_log(CONNECTED, count=2)
        wait_connected(d)
        log = r.broker_log()
        logins = re.findall(r"New client connected from \S+ as (\S+) \(p5, c1, k0, u'ZadiDiz device [0-9a-f]{24}'\)", log)
        assert len(logins) >= 2, log
        assert f"sessions/{session}/down/v1/gone" in log
        d.call("stop")
        d.wait_exit()
        assert token not in r.broker_log() and token not in d.debug_log()
        assert token not in card_file(d, "/ext/apps_data/mqtt/state.json")
    finally:
        r.close()
