"""Wi-Fi end to end: the device joins the network stored by provisioning (the co-processor
simulator's "TazuLab") at boot, and curl on 127.0.0.1's Wi-Fi forward reaches its web server as a
computer on the LAN would, answered by the API's access mode. The firmware has no outside
trigger for scans or joins yet (no shell, no Wi-Fi routes): these tests drive the service
through provisioning (what is stored) and the world (the simulator's networks appear, vanish,
change their passphrase; the co-processor resets). Scan and the service's API are covered by
tazu_wifi_test."""
import os
import subprocess
import sys

from conftest import ROOT
from tazu_control import WAIT, free_port

CARD_TOOL = os.environ["TAZU_CARD_TOOL"]
SSID, PASSPHRASE = "TazuLab", "tazu-lab-2026"
JOINED = "[WifiSrv] \x1b[0mConnection success"


def provision(state_dir, *args):
    subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", str(state_dir), *args],
                   check=True, capture_output=True)


def start(launch, tmp_path, *provision_args):
    """A device on a state directory provisioned with `provision_args`; its USB and Wi-Fi web
    ports are kept on it."""
    state = tmp_path / "state"
    if provision_args:
        provision(state, *provision_args)
    usb, wifi = free_port(), free_port()
    device = launch("--http-port", str(usb), "--wifi-http-port", str(wifi), state_dir=state)
    device.usb_port, device.wifi_port = usb, wifi
    return device


def curl(port, path, *args):
    """(status, body) of a GET through curl; status 0 when nothing answered."""
    run = subprocess.run(["curl", "-s", "-m", "5", "-o", "-", "-w", "\n%{http_code}", *args,
                          f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True)
    body, _, code = run.stdout.rpartition("\n")
    return int(code or 0), body


def wifi_status(device):
    status = device.coproc_status()
    return status["wifi"], status["wifi_data"]


def world(device, **fields):
    reply = device.call("wifi_network", **fields)
    assert reply["ok"], reply
    return reply


def wait_answers(device, port, path="/api/version", expect=200):
    return device.wait_until(lambda: curl(port, path)[0] == expect, WAIT, f"{path} answering {expect} on {port}")


def stored_file(device):
    return subprocess.run([CARD_TOOL, "cat", os.path.join(device.state_dir, "card.img"),
                           "/ext/apps_data/wifi/settings.json"], capture_output=True, text=True).stdout


def test_boot_joins_the_provisioned_network_and_the_lan_forward_reaches_the_api(launch, tmp_path):
    device = start(launch, tmp_path)
    device.wait_log("IPv4 address:\t10.0.2.15")  # the joined line's last part: the port is slow
    log = device.debug_log()
    assert 'Connecting to "TazuLab"' in log and "Waiting for IP configuration" in log
    wait_answers(device, device.wifi_port)
    station, data = wifi_status(device)
    assert station["link"] == "joined" and station["ssid"] == SSID
    assert data["to_device"] > 0 and data["dropped"] == 0, data
    # The passphrase was sealed at the first read and never logged.
    device.call("stop")
    device.wait_exit()
    text = stored_file(device)
    assert '"sealed"' in text and PASSPHRASE not in text, text
    assert PASSPHRASE not in device.debug_log()


def test_access_modes_over_wifi(launch, tmp_path):
    """A Wi-Fi peer is not the USB cable: it gets what the access mode allows."""
    device = start(launch, tmp_path)
    device.wait_log(JOINED)
    wait_answers(device, device.wifi_port)  # the version route is open in every mode
    route = "/api/tazu/snapshot"
    assert curl(device.wifi_port, route)[0] == 403  # Disabled: a new device
    assert curl(device.usb_port, route)[0] == 200  # the cable is trusted

    def set_mode(query):
        assert curl(device.usb_port, "/api/access?" + query, "-X", "POST")[0] == 200

    set_mode("mode=enabled")
    assert curl(device.wifi_port, route)[0] == 200
    set_mode("mode=key&key=4711")
    assert curl(device.wifi_port, route)[0] == 403
    assert curl(device.wifi_port, route, "-H", "X-API-Token: 1234")[0] == 403
    status, body = curl(device.wifi_port, route, "-H", "X-API-Token: 4711")
    assert status == 200 and "snapshot" in body
    set_mode("mode=disabled")
    assert curl(device.wifi_port, route, "-H", "X-API-Token: 4711")[0] == 403


def test_wrong_passphrase_keeps_the_stored_network_until_it_joins(launch, tmp_path):
    """The automatic join at boot fails (the router's passphrase is not the stored one): the
    network stays stored and is tried again; once the router takes it, the device is on."""
    device = start(launch, tmp_path, "--wifi-passphrase", "an-old-passphrase")
    device.wait_log("Request type: 2 failed with status: 7")
    assert curl(device.wifi_port, "/api/version")[0] == 0
    world(device, ssid=SSID, passphrase="an-old-passphrase")
    device.wait_log(JOINED)
    wait_answers(device, device.wifi_port)
    assert SSID in stored_file(device)


def test_network_lost_and_back(launch, tmp_path):
    device = start(launch, tmp_path)
    device.wait_log(JOINED)
    wait_answers(device, device.wifi_port)
    world(device, ssid=SSID, remove=True)
    device.wait_log('Disconnected from "TazuLab", trying to reconnect')
    assert wifi_status(device)[0]["link"] == "reconnecting"
    device.wait_until(lambda: curl(device.wifi_port, "/api/version")[0] == 0, WAIT, "the device gone from the LAN")
    world(device, ssid=SSID, passphrase=PASSPHRASE, rssi=-70)
    device.wait_log('Reconnected to "TazuLab"')
    device.wait_log(JOINED, count=2)
    wait_answers(device, device.wifi_port)


def test_missing_network_at_boot_is_joined_when_it_appears(launch, tmp_path):
    device = start(launch, tmp_path, "--wifi", "Workshop", "--wifi-passphrase", "workshop-pass")
    device.wait_log("Request type: 2 failed with status: 6")
    world(device, ssid="Workshop", passphrase="workshop-pass", security="wpa2")
    device.wait_log(JOINED)
    wait_answers(device, device.wifi_port)


def test_static_address(launch, tmp_path):
    # The LAN forward leads to 10.0.2.15: the fixed address is that one, without DHCP.
    device = start(launch, tmp_path, "--wifi-ip", "static:10.0.2.15/255.255.255.0/10.0.2.2")
    device.wait_log("IPv4 address:\t10.0.2.15")
    assert "Waiting for IP configuration" not in device.debug_log()
    wait_answers(device, device.wifi_port)


def test_no_stored_network(launch, tmp_path):
    device = start(launch, tmp_path, "--wifi", "none")
    device.wait_log("No SSID specified")
    assert wifi_status(device)[0]["link"] == "idle"
    assert curl(device.wifi_port, "/api/version")[0] == 0


def test_rejoins_after_a_co_processor_reset(launch, tmp_path):
    """The co-processor resets by itself: its station is gone and the link with it; the firmware's
    next start (its reset of the co-processor) joins the stored network again."""
    device = start(launch, tmp_path)
    device.wait_log(JOINED)
    wait_answers(device, device.wifi_port)
    device.coproc_fault("reset")
    device.wait_until(lambda: wifi_status(device)[0]["link"] == "off", WAIT, "the station off")
    assert curl(device.wifi_port, "/api/version")[0] == 0
    assert device.call("reset")["boots"] == 2
    device.wait_log(JOINED, count=2)
    wait_answers(device, device.wifi_port)
    assert wifi_status(device)[0]["link"] == "joined"
