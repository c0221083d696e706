"""MQTT end to end: the device on the simulated Wi-Fi reaches a mosquitto on 127.0.0.1 through the
simulator's host alias (names ending in ".sim" resolve to it), with a broker config made here
(plain listener, everything logged). The device's profile is Custom "mqtt://broker.sim:PORT",
written on the card before the boot, beside a CA bundle (read for every profile)."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import ROOT
from tazu_control import WAIT, free_port

CARD_TOOL = os.environ["TAZU_CARD_TOOL"]
CONNECTED = "MQTT Connected"
CLOSED = "MQTT Connection closed"

pytestmark = pytest.mark.skipif(not shutil.which("mosquitto"), reason="mosquitto is not installed")


class Broker:
    """mosquitto on 127.0.0.1:port with its log in the test's directory."""

    def __init__(self, directory, port):
        self.dir, self.port, self.proc = directory, port, None
        self.log_path = directory / "broker.log"
        (directory / "mosquitto.conf").write_text(
            f"listener {port} 127.0.0.1\nallow_anonymous true\nuser root\npersistence false\n"
            f"log_dest file {self.log_path}\nlog_type all\nconnection_messages true\n")

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", str(self.dir / "mosquitto.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if subprocess.run(["mosquitto_pub", "-p", str(self.port), "-t", "probe", "-n"],
                              capture_output=True).returncode == 0:
                return
            time.sleep(0.05)
        raise AssertionError("the broker did not start")

    def stop(self):
        if self.proc:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(WAIT)
            self.proc = None

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path, free_port())
    b.start()
    yield b
    b.stop()


def put_card(state, path, text):
    with tempfile.TemporaryDirectory() as tmp:
        local = os.path.join(tmp, os.path.basename(path))
        with open(local, "w") as f:
            f.write(text)
        card = str(state / "card.img")
        subprocess.run([CARD_TOOL, "mkdir", card, os.path.dirname(path)], check=True, capture_output=True)
        subprocess.run([CARD_TOOL, "put", card, local, path], check=True, capture_output=True)


def card_file(device, path):
    return subprocess.run([CARD_TOOL, "cat", os.path.join(device.state_dir, "card.img"), path],
                          capture_output=True, text=True).stdout


def start(launch, tmp_path, broker):
    state = tmp_path / "state"
    subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", str(state)], check=True,
                   capture_output=True)
    settings = {"version": 1, "values": {"profile": "custom", "custom_url": f"mqtt://broker.sim:{broker.port}"}}
    put_card(state, "/ext/apps_data/mqtt/settings.json", json.dumps(settings))
    put_card(state, "/ext/apps_assets/ca/cacert.pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n")
    return launch(state_dir=state)


def wait_broker(device, broker, pattern, count=1):
    device.wait_until(lambda: len(re.findall(pattern, broker.log())) >= count, WAIT,
                      f"{pattern!r} x{count} in the broker's log")


LOGIN = r"New client connected from \S+ as (zadidiz-[0-9a-f]{16}) \(p5, c1, k0, u'ZadiDiz device ([0-9a-f]{24})'\)"


def saved_client_id(device):
    """The client id in the saved state, read once the device has stopped (the card is then flushed)."""
    device.call("stop")
    device.wait_exit()
    return json.loads(card_file(device, "/ext/apps_data/mqtt/state.json"))["values"]["client_id"]


def test_unlinked_device_connects_subscribes_the_link_topics_and_reconnects_after_a_broker_restart(
        launch, tmp_path, broker):
    device = start(launch, tmp_path, broker)
    device.wait_log(CONNECTED)
    wait_broker(device, broker, r"link/token")

    # The broker saw a fresh client id and the device's user name (and was sent no password).
    log = broker.log()
    client_id, serial = re.search(LOGIN, log).groups()
    assert "password" not in log.lower()
    # Only the Device-scope link topics, under the device's serial, at QoS 2.
    subscribed = re.findall(rf"^\d+: {client_id} (\d) (\S+)$", log, re.M)
    assert sorted(subscribed) == [("2", f"devices/{serial}/down/v1/link/otp"),
                                  ("2", f"devices/{serial}/down/v1/link/token")], subscribed

    broker.stop()
    device.wait_log(CLOSED)
    broker.start()
    device.wait_log(CONNECTED, count=2, timeout=2 * WAIT)
    wait_broker(device, broker, rf"{client_id} 2 devices/{serial}/down/v1/link/token")
    assert saved_client_id(device) == client_id


def test_a_new_client_id_at_every_start_while_unlinked(launch, tmp_path, broker):
    device = start(launch, tmp_path, broker)
    device.wait_log(CONNECTED)
    first = saved_client_id(device)
    again = launch(state_dir=tmp_path / "state")
    again.wait_log(CONNECTED)
    wait_broker(again, broker, LOGIN, count=2)
    second = saved_client_id(again)
    assert first != second
    assert [m[0] for m in re.findall(LOGIN, broker.log())] == [first, second]


SESSION, TOKEN = "s-e2e", "tok-SECRET-4711"
CARD_ID = "0a1b2c3d-4e5f-6789-abcd-ef0123456789"


def snapshot(ts, paused=False):
    return json.dumps({"snapshot": {"type": "INFINITE", "card_id": CARD_ID, "is_paused": paused,
                                    "tazu_bar_settings": {"theme": "tazu", "show_work_phase_only": False,
                                                          "trigger_smart_home": True}},
                       "snapshot_timestamp_ms": ts})


def curl(port, path, *args):
    run = subprocess.run(["curl", "-s", "-m", "5", "-o", "-", "-w", "\n%{http_code}", *args,
                          f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True)
    body, _, code = run.stdout.rpartition("\n")
    return int(code or 0), body


def test_linked_device_syncs_the_timer_over_the_session_topics(launch, tmp_path, broker):
    """A linked state on the card (the token in clear, as a restore would leave it): the device
    seals the token, logs in without it over plain MQTT, subscribes the Session topics only, takes
    a burst of snapshots from the cloud without a hang and publishes its own."""
    state = tmp_path / "state"
    subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", str(state)], check=True,
                   capture_output=True)
    settings = {"version": 1, "values": {"profile": "custom", "custom_url": f"mqtt://broker.sim:{broker.port}"}}
    put_card(state, "/ext/apps_data/mqtt/settings.json", json.dumps(settings))
    put_card(state, "/ext/apps_assets/ca/cacert.pem", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n")
    linked = {"client_id": "zadidiz-00000000000000e2", "session_id": SESSION, "user_id": "u-1",
              "email": "owner@example.com", "token": TOKEN}
    put_card(state, "/ext/apps_data/mqtt/state.json", json.dumps({"version": 1, "values": linked}))
    up = tmp_path / "up.txt"
    watcher = subprocess.Popen(["mosquitto_sub", "-V", "5", "-p", str(broker.port), "-t", f"sessions/{SESSION}/up/v1/#",
                                "-v"], stdout=open(up, "w"), stderr=subprocess.DEVNULL)
    try:
        usb = free_port()
        device = launch("--http-port", str(usb), state_dir=state)
        device.wait_log(CONNECTED)
        down = f"sessions/{SESSION}/down/v1/"
        wait_broker(device, broker, rf"(?m)^\d+: zadidiz-00000000000000e2 \d {down}", count=6)
        subscribed = sorted(re.findall(r"^\d+: zadidiz-00000000000000e2 (\d) (\S+)$", broker.log(), re.M))
        assert subscribed == [("1", down + t) for t in ("gone", "stream-request", "tazu/profiles/custom",
                                                         "tazu/profiles/tazu", "tazu/snapshot")] + [
                                                             ("2", down + "http-request")], subscribed

        # More snapshots than any queue holds, while the timer publishes its own.
        now = int(time.time() * 1000) - 60000
        for i in range(8):
            subprocess.run(["mosquitto_pub", "-V", "5", "-p", str(broker.port), "-q", "1", "-t", down + "tazu/snapshot",
                            "-m", snapshot(now + i, paused=i % 2 == 1)], check=True)
        device.wait_until(lambda: '"is_paused":true' in curl(usb, "/api/tazu/snapshot")[1], WAIT,
                          "the last snapshot applied")

        status, _ = curl(usb, "/api/tazu/snapshot", "-X", "PUT", "-d", snapshot(now + 1000))
        assert status == 200
        device.wait_until(lambda: f"sessions/{SESSION}/up/v1/tazu/snapshot" in up.read_text(), WAIT,
                          "a snapshot published")
        line = next(x for x in up.read_text().splitlines() if "/tazu/snapshot " in x)
        assert CARD_ID in line

        device.call("stop")
        device.wait_exit()
    finally:
        watcher.terminate()
        watcher.wait(WAIT)
    saved = card_file(device, "/ext/apps_data/mqtt/state.json")
    assert '"sealed"' in saved and TOKEN not in saved, saved
    assert TOKEN not in device.debug_log()


def test_wifi_loss_closes_the_link_and_its_return_reopens_it(launch, tmp_path, broker):
    """A path that is gone would keep a connection nobody notices (no keep-alive): the link closes
    with Wi-Fi and opens again when Wi-Fi is back."""
    device = start(launch, tmp_path, broker)
    device.wait_log(CONNECTED)
    assert device.call("wifi_network", ssid="TazuLab", remove=True)["ok"]
    device.wait_log(CLOSED)
    assert device.call("wifi_network", ssid="TazuLab", passphrase="tazu-lab-2026")["ok"]
    device.wait_log(CONNECTED, count=2, timeout=3 * WAIT)
    wait_broker(device, broker, LOGIN, count=2)


def test_reconnect_backs_off_while_the_broker_is_down_and_starts_over_after_a_connection(launch, tmp_path, broker):
    broker.stop()
    device = start(launch, tmp_path, broker)
    for delay in (2000, 4000, 8000):
        device.wait_log(f"Reconnecting in {delay} ms")
    broker.start()
    device.wait_log(CONNECTED, timeout=2 * WAIT)
    broker.stop()
    device.wait_log(CLOSED, count=5)  # four refused attempts and the connection that was up
    device.wait_log("Reconnecting in 2000 ms", count=2)


def test_the_development_profile_logs_in_over_tls_with_the_coprocessors_key(launch, tmp_path):
    """The default profile: TLS 1.3 to the maker's broker name on 8883, the broker requiring the
    device's certificate chain; the device's certificates and the CertificateVerify signature come
    from the co-processor simulator, the broker's root from the card."""
    sys.path.insert(0, str(ROOT / "tools/cloud"))
    import broker as cloud  # noqa: E402
    if cloud.listening(8883):
        pytest.skip("127.0.0.1:8883 is taken")
    conf = cloud.write_conf(tmp_path, tls_port=8883, plain_port=free_port())
    proc = cloud.start(conf, [8883])
    try:
        device = launch()
        device.wait_log(CONNECTED, timeout=2 * WAIT)
        log_path = tmp_path / "mosquitto.log"
        device.wait_until(lambda: re.search(LOGIN, log_path.read_text()), WAIT, "the device's login")
        assert device.coproc_status()["tls_crypto"]["signatures"] >= 1
        assert "password" not in log_path.read_text().lower()
    finally:
        proc.terminate()
        proc.wait(WAIT)


def test_a_broker_that_drops_mid_handshake_is_tried_again_with_back_off(launch):
    """The default profile's broker name on 8883 answers the TCP connection and closes it once the
    device's ClientHello came: no session, no crash, and the next attempts back off."""
    sys.path.insert(0, str(ROOT / "tools/cloud"))
    import broker as cloud  # noqa: E402
    if cloud.listening(8883):
        pytest.skip("127.0.0.1:8883 is taken")
    hellos = []
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 8883))
    server.listen(4)
    server.settimeout(0.5)
    stop = threading.Event()

    def drop_after_the_hello():
        while not stop.is_set():
            try:
                conn, _ = server.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(WAIT)
                try:
                    hellos.append(conn.recv(5))
                except OSError:
                    pass

    thread = threading.Thread(target=drop_after_the_hello, daemon=True)
    thread.start()
    try:
        device = launch()
        for delay in (2000, 4000):
            device.wait_log(f"Reconnecting in {delay} ms", timeout=2 * WAIT)
        assert len(hellos) >= 2 and all(h[:1] == b"\x16" for h in hellos), hellos  # TLS handshake records
        assert CONNECTED not in device.debug_log() and "[CRASH]" not in device.debug_log()
    finally:
        stop.set()
        thread.join(WAIT)
        server.close()
