"""The API's system, Wi-Fi and BLE routes end to end: python requests and curl on the USB
network's forward (127.0.0.1 to the device's USB interface, a trusted peer) and on the Wi-Fi
forward (a computer on the LAN, answered by the access mode). The radios are the co-processor
simulator's; dates are checked against date(1)."""
import datetime
import json
import os
import re
import subprocess
import sys

import pytest
import requests

from conftest import ROOT
from tazu_control import WAIT, free_port

CARD_TOOL = os.environ["TAZU_CARD_TOOL"]
JOINED = "[WifiSrv] \x1b[0mConnection success"
PASSPHRASE = "tazu-lab-2026"
SOUND = bytes(range(256)) * 8  # raw 16-bit samples


@pytest.fixture
def dev(launch, tmp_path):
    state = tmp_path / "state"
    run = subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", str(state)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    card = str(state / "card.img")
    sound = tmp_path / "beep.snd"
    sound.write_bytes(SOUND)
    for folder in ("/ext/assets", "/ext/assets/chime"):
        subprocess.run([CARD_TOOL, "mkdir", card, folder], capture_output=True)
    subprocess.run([CARD_TOOL, "put", card, str(sound), "/ext/assets/chime/beep.snd"], check=True, capture_output=True)
    usb, wifi = free_port(), free_port()
    device = launch("--http-port", str(usb), "--wifi-http-port", str(wifi), state_dir=state)
    device.usb, device.wifi = f"http://127.0.0.1:{usb}", f"http://127.0.0.1:{wifi}"
    device.wait_log("Startup complete")
    now = datetime.datetime.now(datetime.timezone.utc)
    assert device.call("rtc", set=now.strftime("%Y-%m-%dT%H:%M:%S.000Z"))["ok"]
    device.wait_log(JOINED)
    for base in (device.usb, device.wifi):
        device.wait_until(lambda: answers(base + "/api/version"), WAIT, base)
    return device


def answers(url):
    try:
        return requests.get(url, timeout=5).status_code == 200
    except requests.RequestException:
        return False


def call(base, method, path, body=None, headers=None):
    """(status, parsed JSON or text) through python requests."""
    data = body if body is None or isinstance(body, (str, bytes)) else json.dumps(body)
    r = requests.request(method, base + "/api/" + path, data=data, headers=headers or {}, timeout=20)
    try:
        return r.status_code, r.json()
    except ValueError:
        return r.status_code, r.text


def curl(base, method, path, *args):
    run = subprocess.run(["curl", "-s", "-m", "20", "-X", method, "-o", "-", "-w", "\n%{http_code}", *args,
                          base + "/api/" + path], capture_output=True, text=True)
    body, _, code = run.stdout.rpartition("\n")
    return int(code or 0), body


def epoch(text):
    """date(1)'s reading of an ISO 8601 text."""
    return int(subprocess.run(["date", "-d", text, "+%s"], check=True, capture_output=True, text=True).stdout)


def rtc_now(device):
    return device.call("rtc")["epoch_ms"] // 1000


OK = {"result": "OK"}
# The device's zones by their tzdata names.
TZDATA = {"Berlin": "Europe/Berlin", "Delhi": "Asia/Kolkata", "New York": "America/New_York",
          "Sydney": "Australia/Sydney"}
BAD = {"error": "Bad Request"}


def check_cases(device, cases):
    for method, path, body, status, expect in cases:
        got = call(device.usb, method, path, body)
        assert got[0] == status, (method, path, body, got)
        if callable(expect):
            assert expect(got[1]), (method, path, body, got)
        elif expect is not None:
            assert got[1] == expect, (method, path, body, got)


def test_status_name_and_audio_routes(dev):
    uptime = re.compile(r"^\d{2,}d \d{2}h \d{2}m \d{2}s$")
    before = rtc_now(dev)
    status, whole = call(dev.usb, "GET", "status")
    after = rtc_now(dev)
    assert status == 200 and list(whole) == ["device", "firmware", "system", "power"]
    device, system = whole["device"], whole["system"]
    assert re.fullmatch(r"[0-9a-f]{24}", device["serial_number"])
    assert re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}", device["usb_mac"])
    assert device["wifi_mac"] == "02:54:5a:57:4c:01" and isinstance(device["otp_valid"], bool)
    assert ("otp_model" in device) == device["otp_valid"]
    assert whole["firmware"]["nwp_version"] and "commit_hash" in whole["firmware"]
    assert system["api_semver"] == "11.0.0" and uptime.match(system["uptime"])
    # Boot time is the clock less the uptime at the moment of the request.
    d, h, m, s = (int(x[:-1]) for x in system["uptime"].split())
    up = ((d * 24 + h) * 60 + m) * 60 + s
    assert before - 1 <= system["boot_time"] + up <= after + 1
    # Setting the clock moves the boot time with it.
    assert call(dev.usb, "POST", "time/timestamp?timestamp=2031-03-04T05:06:07Z") == (200, OK)
    later = call(dev.usb, "GET", "status/system")[1]["boot_time"]
    assert abs(later - (epoch("2031-03-04T05:06:07Z") - up)) <= WAIT

    names = "ABCDEFGHIJKLMNOPQRSTU"
    check_cases(dev, [
        ("GET", "status/power", None, 200,
         lambda p: list(p) == ["state", "battery_charge", "battery_voltage", "battery_current", "usb_voltage"]
         and p["state"] in ("charged", "charging", "discharging")),
        ("GET", "status/battery", None, 404, None),  # not a status name: the static files answer
        ("GET", "statusX", None, 404, None),
        ("POST", "status", None, 400, BAD),
        ("GET", "name", None, 200, {"name": "TAZU Bar"}),
        ("POST", "name", {"name": 'Desk "7" <b>'}, 200, OK),
        ("GET", "name", None, 200, {"name": 'Desk "7" <b>'}),
        ("POST", "name", "not json", 400, BAD),
        ("POST", "name", {"name": 5}, 400, BAD),
        ("POST", "name", ["name"], 400, BAD),
        ("POST", "name", {"name": names}, 400, lambda e: e["error"] not in ("", "Bad Request")),
        ("POST", "name", {"name": "   "}, 400, lambda e: e["error"] not in ("", "Bad Request")),
        ("PUT", "name", {"name": "x"}, 405, {"error": "Method Not Allowed"}),
        ("GET", "name", None, 200, {"name": 'Desk "7" <b>'}),
        # Audio: files under the application's own assets folder only.
        ("POST", "audio/play?app_id=chime&path=beep.snd", None, 200, OK),
        ("DELETE", "audio/play", None, 200, OK),
        ("POST", "audio/play?app_id=chime&path=missing.snd", None, 400, BAD),
        ("POST", "audio/play?app_id=..&path=chime/beep.snd", None, 400, BAD),
        ("POST", "audio/play?app_id=chime/..&path=chime/beep.snd", None, 400, BAD),
        ("POST", "audio/play?app_id=chime&path=../../apps_data/wifi/settings.json", None, 400, BAD),
        ("POST", "audio/play?app_id=chime&path=a%5C..%5Cb", None, 400, BAD),
        ("POST", "audio/play?app_id=chime", None, 400, BAD),
        ("POST", "audio/play?path=beep.snd", None, 400, BAD),
        ("POST", "audio/play", None, 400, BAD),
        ("POST", "audio/play?app_id=chime&path=" + "b" * 32, None, 400, BAD),
        ("POST", "audio/volume?volume=101", None, 400, BAD),
        ("POST", "audio/volume?volume=5x", None, 400, BAD),
        ("POST", "audio/volume?volume=-1", None, 400, BAD),
        ("POST", "audio/volume?volume=10000", None, 400, BAD),
        ("POST", "audio/volume", None, 400, BAD),
        ("POST", "audio/volume?volume=100", None, 200, OK),
        ("GET", "audio/volume", None, 200, {"volume": 100}),
        ("POST", "audio/volume?volume=29", None, 200, OK),
        ("GET", "audio/volume", None, 200, {"volume": 29}),
        ("POST", "audio/volume?volume=0", None, 200, OK),
        ("GET", "audio/volume", None, 200, {"volume": 0}),
    ])


def test_time_zone_and_clock_routes(dev):
    def now_text():
        status, body = call(dev.usb, "GET", "time")
        assert status == 200
        return body["timestamp"]

    # A new device shows UTC.
    assert call(dev.usb, "GET", "time/timezone") == (200, {"timezone": "Universal"})
    assert now_text().endswith("+00:00")
    check_cases(dev, [
        ("POST", "time/timestamp?timestamp=2025-01-31T17:05:09", None, 400, BAD),  # no offset
        ("POST", "time/timestamp?timestamp=2150-01-01T00:00:00Z", None, 400, BAD),  # past the clock
        ("POST", "time/timestamp?timestamp=yesterday", None, 400, BAD),
        ("POST", "time/timestamp?timestamp=" + "2" * 27, None, 400, BAD),
        ("POST", "time/timestamp", None, 400, BAD),
        ("POST", "time/timezone?timezone=Mars/Olympus", None, 400, BAD),
        ("POST", "time/timezone?timezone=berlin", None, 400, BAD),
        ("POST", "time/timezone?timezone=Europe/Berlin", None, 400, BAD),
        ("POST", "time/timezone", None, 400, BAD),
        ("GET", "time/zone", None, 404, None),
    ])
    assert "Error parsing timestamp: 2025-01-31T17:05:09" in dev.debug_log()
    # Round trips: what is set with an offset reads back as the same instant, in the zone chosen.
    for text, zone in [("2030-06-01T12:00:00+05:30", "Berlin"), ("2030-01-15T23:30:00-08:00", "Delhi"),
                       ("2029-12-31T23:59:30Z", "New York")]:
        assert call(dev.usb, "POST", "time/timezone?timezone=" + zone.replace(" ", "%20")) == (200, OK)
        assert call(dev.usb, "GET", "time/timezone") == (200, {"timezone": zone})
        assert call(dev.usb, "POST", "time/timestamp?timestamp=" + text.replace("+", "%2B")) == (200, OK)
        shown = now_text()
        assert 0 <= epoch(shown) - epoch(text) <= WAIT, (text, shown)
        offset = subprocess.run(["date", "-d", "@%d" % epoch(shown), "+%:z"], env={"TZ": TZDATA[zone]}, check=True,
                                capture_output=True, text=True).stdout.strip()
        assert shown.endswith(offset), (zone, shown, offset)

    # The zone list at the clock's date: 113 zones by offset, then name, each as date(1) has it.
    status, text = curl(dev.usb, "GET", "time/tzlist")
    assert status == 200 and text.endswith("]}")
    zones = json.loads(text)["list"]
    assert len(zones) == 113

    def minutes(offset):
        sign = -1 if offset[0] == "-" else 1
        return sign * (int(offset[1:3]) * 60 + int(offset[4:6]))

    assert all(re.fullmatch(r"[+-]\d{2}:\d{2}", z["offset"]) and z["abbr"] for z in zones)
    order = [(minutes(z["offset"]), z["name"]) for z in zones]
    assert order == sorted(order)
    by_name = {z["name"]: z for z in zones}
    at = "@%d" % rtc_now(dev)
    for zone in TZDATA:
        want = subprocess.run(["date", "-d", at, "+%:z %Z"], env={"TZ": TZDATA[zone]}, check=True, capture_output=True,
                              text=True).stdout.split()
        assert [by_name[zone]["offset"], by_name[zone]["abbr"]] == want, zone


def test_access_modes_over_wifi_and_usb(dev):
    """A sample route per module under each mode, from the cable (always trusted) and from the LAN."""
    samples = [("GET", "status/system"), ("GET", "time/timezone"), ("GET", "audio/volume"), ("GET", "name"),
               ("GET", "wifi/status"), ("GET", "ble/status")]
    key = {"X-API-Token": "4711"}
    wrong = {"X-API-Token": "4712"}
    modes = [  # (mode query, {peer: status})
        ("mode=disabled", {"usb": 200, "wifi": 403, "wifi+key": 403}),
        ("mode=enabled", {"usb": 200, "wifi": 200, "wifi+key": 200}),
        ("mode=key&key=4711", {"usb": 200, "wifi": 403, "wifi+key": 200, "wifi+wrong": 403}),
    ]
    for query, expected in modes:
        assert call(dev.usb, "POST", "access?" + query) == (200, OK)
        for method, path in samples:
            for peer, want in expected.items():
                base = dev.usb if peer == "usb" else dev.wifi
                headers = key if peer == "wifi+key" else wrong if peer == "wifi+wrong" else None
                got = call(base, method, path, headers=headers)[0]
                assert got == want, (query, peer, path, got)
    # curl from the LAN with the key changes the volume; without it nothing changes.
    assert curl(dev.wifi, "POST", "audio/volume?volume=40", "-H", "X-API-Token: 4711")[0] == 200
    assert curl(dev.wifi, "POST", "audio/volume?volume=90")[0] == 403
    assert call(dev.usb, "GET", "audio/volume") == (200, {"volume": 40})


def test_wifi_routes_against_the_simulator(dev):
    status, info = call(dev.usb, "GET", "wifi/status")
    assert status == 200 and info["state"] == "connected" and info["ssid"] == "TazuLab"
    assert info["security"] == "WPA2" and info["rssi"] == -45 and re.fullmatch(r"([0-9A-F]{2}:){5}[0-9A-F]{2}",
                                                                                 info["bssid"])
    assert info["ip_config"] == {"ip_method": "dhcp", "ip_type": "ipv4", "address": "10.0.2.15"}
    # Formatted JSON, as the Wi-Fi and BLE routes print it.
    assert curl(dev.usb, "GET", "wifi/status")[1].startswith('{\n\t"state":\t"connected"')

    good = {"ssid": "TazuLab", "password": PASSPHRASE, "security": "WPA2", "ip_config": {"ip_method": "dhcp"}}

    def join(**change):
        body = dict(good, **change)
        return call(dev.usb, "POST", "wifi/connect", {k: v for k, v in body.items() if v is not None})

    static = {"ip_method": "static", "ip_type": "ipv4", "address": "10.0.2.15", "mask": "255.255.255.0",
              "gateway": "10.0.2.2"}
    # Each malformed request is refused before the radio is asked, in the order of its checks.
    for change, text in [
        ({"ssid": None}, "Key ssid is missing"),
        ({"ssid": 7}, "Key ssid is missing"),
        ({"ssid": "S" * 34}, "ssid is too long"),
        ({"password": None}, "Key password is missing"),
        ({"password": "p" * 64}, "password is too long"),
        ({"security": None}, "Key security is missing"),
        ({"security": "Unsupported"}, "Unsupported is not valid security mode"),
        ({"security": 'W"PA'}, 'W"PA is not valid security mode'),
        ({"ip_config": None}, "ip_config is missing"),
        ({"ip_config": {}}, "Key ip_method is missing"),
        ({"ip_config": {"ip_method": "auto"}}, "auto is not valid ip_method"),
        ({"ip_config": dict(static, ip_type=None)}, "Key ip_type is missing"),
        ({"ip_config": dict(static, address="300.1.1.1")}, "Unable to parse 300.1.1.1 as a valid ip"),
        ({"ip_config": dict(static, mask="255.255.255")}, "Unable to parse 255.255.255 as a valid ip"),
        ({"ip_config": dict(static, gateway="fe80::1")}, "Address fe80::1 is not IPv4"),
        ({"ip_config": {k: v for k, v in static.items() if k != "gateway"}}, "Key gateway is missing"),
    ]:
        body = dict(good, **change)
        body = {k: v for k, v in body.items() if v is not None}
        if "ip_config" in body and isinstance(body["ip_config"], dict):
            body["ip_config"] = {k: v for k, v in body["ip_config"].items() if v is not None}
        assert call(dev.usb, "POST", "wifi/connect", body) == (400, {"error": text}), change
    assert call(dev.usb, "POST", "wifi/connect", "{") == (400, {"error": "Key ssid is missing"})

    assert call(dev.usb, "GET", "wifi/networks") == (400, {"error": "Scan not possible when connected"})
    assert join() == (400, {"error": "Already connected"})
    assert call(dev.usb, "POST", "wifi/disconnect") == (200, OK)
    assert call(dev.usb, "POST", "wifi/disconnect") == (400, {"error": "Already disconnected"})
    assert call(dev.usb, "GET", "wifi/status") == (200, {"state": "disconnected"})
    status, scan = call(dev.usb, "GET", "wifi/networks")
    assert status == 200 and scan["count"] == 3
    assert scan["networks"] == [{"ssid": "TazuLab", "security": "WPA2", "rssi": -45},
                                {"ssid": "CafeGuest", "security": "Open", "rssi": -67},
                                {"ssid": "Neighbour5", "security": "WPA3", "rssi": -81}]
    # The API shows twenty networks at most.
    for i in range(25):
        assert dev.call("wifi_network", ssid="Extra%02d" % i, security="open", rssi=-90)["ok"]
    status, scan = call(dev.usb, "GET", "wifi/networks")
    assert status == 200 and scan["count"] == 20 and len(scan["networks"]) == 20

    assert join(password="not-the-passphrase") == (400, {"error": "Authentication failed"})
    assert join(ssid="Nowhere") == (400, {"error": "Access point not found"})
    assert join(ssid="CafeGuest", password="", security="Open") == (200, OK)
    assert call(dev.usb, "GET", "wifi/status")[1]["ssid"] == "CafeGuest"
    assert call(dev.usb, "POST", "wifi/disconnect") == (200, OK)
    # A 33-character name fits exactly; a full-length passphrase too.
    assert dev.call("wifi_network", ssid="N" * 33, security="wpa2", passphrase="q" * 63)["ok"]
    assert join(ssid="N" * 33, password="q" * 63) == (200, OK)
    assert call(dev.usb, "GET", "wifi/status")[1]["ssid"] == "N" * 33
    assert call(dev.usb, "POST", "wifi/disconnect") == (200, OK)
    assert join(ip_config=static) == (200, OK)
    info = call(dev.usb, "GET", "wifi/status")[1]
    assert info["ssid"] == "TazuLab" and info["ip_config"]["ip_method"] == "static"
    assert PASSPHRASE not in dev.debug_log() and "q" * 63 not in dev.debug_log()


def test_ble_routes(dev):
    dev.wait_log("[BLE] \x1b[0mServices ready")
    dev.wait_until(lambda: call(dev.usb, "GET", "ble/status")[0] == 200, WAIT, "the BLE routes")
    assert call(dev.usb, "GET", "ble/status") == (200, {"status": "disabled"})
    assert call(dev.usb, "POST", "ble/enable") == (200, OK)
    dev.wait_until(lambda: call(dev.usb, "GET", "ble/status")[1] == {"status": "enabled"}, WAIT, "advertising")
    assert dev.call("coproc_ble_connect", phone="phone")["ok"]
    assert call(dev.usb, "GET", "ble/status") == (200, {"status": "connected", "address": "5C:F3:70:8A:11:01"})
    assert curl(dev.usb, "GET", "ble/status")[1].startswith('{\n\t"status":\t"connected",\n')
    assert call(dev.usb, "DELETE", "ble/pairing") == (200, OK)
    assert call(dev.usb, "POST", "ble/disable") == (200, OK)
    assert call(dev.usb, "GET", "ble/status") == (200, {"status": "disabled"})
    # Only the table's methods and exact paths.
    assert call(dev.usb, "GET", "ble/enable")[0] == 404
    assert call(dev.usb, "POST", "ble/enable/x") == (400, BAD)
    dev.call("coproc_ble_fault", status_report=6)
    dev.wait_log("Remote service error")
    assert call(dev.usb, "GET", "ble/status") == (400, {"error": "internal error"})
    assert call(dev.usb, "POST", "ble/enable") == (404, {"error": "Unable to start BLE"})
    assert call(dev.usb, "DELETE", "ble/pairing") == (503, {"error": "Unable to remove pairing"})
