"""The status bar end to end: the indicators read off the back panel (the `screen` PNG) while the
Wi-Fi world and the BLE radio go through their states. Each picture is found by its exact pixels
(from its PNG source) in the bar's column."""
import base64
import sys

from conftest import ROOT
from tazu_control import WAIT, free_port
from test_ble import api, phone, radio, up

sys.path.insert(0, str(ROOT / "tools"))
import bin_image  # noqa: E402

NAMES = ("ble_8x8", "ble_connecting_8x8", "ble_disconnected_8x8",
         "wifi_8x8", "wifi_connecting_8x8", "wifi_disconnected_8x8")
JOINED = "[WifiSrv] \x1b[0mConnection success"


def picture(name):
    w, h, px = bin_image.read_png((ROOT / "assets/src/images" / f"{name}.png").read_bytes())
    return [[px[y * w + x][3] > 0 for x in range(w)] for y in range(h)]


PICTURES = {name: picture(name) for name in NAMES}


def column(device):
    """The bar's 12-pixel column of the back panel, lit or not."""
    w, h, px = bin_image.read_png(base64.b64decode(device.call("screen", display="back")["png"]))
    return [[px[y * w + x][0] > 127 for x in range(w - 12, w)] for y in range(h)]


def shown(device):
    """The connection pictures on the panel now."""
    col = column(device)
    found = set()
    for name, pic in PICTURES.items():
        ph, pw = len(pic), len(pic[0])
        for y in range(len(col) - ph + 1):
            for x in range(12 - pw + 1):
                if all(col[y + j][x + i] == pic[j][i] for j in range(ph) for i in range(pw)):
                    found.add(name)
    return found


def wait_shown(device, ble, wifi):
    want = {n for n in (ble, wifi) if n}
    device.wait_until(lambda: {n for n in shown(device)} == want, WAIT, f"the bar showing {sorted(want)}")


def test_connection_indicators_follow_wifi_and_ble(launch, tmp_path):
    port = free_port()
    device = launch("--http-port", str(port), state_dir=tmp_path / "state")
    device.usb_port = port
    device.wait_log(JOINED)
    # BLE Ready: hidden; Wi-Fi joined.
    up_rows = [
        # (what happens, BLE picture, Wi-Fi picture)
        ("ready", None, "wifi_8x8"),
        ("advertising", "ble_connecting_8x8", "wifi_8x8"),
        ("connected", "ble_8x8", "wifi_8x8"),
        ("phone gone", "ble_connecting_8x8", "wifi_8x8"),
        ("network gone: reconnecting", "ble_connecting_8x8", "wifi_connecting_8x8"),
        ("network back", "ble_connecting_8x8", "wifi_8x8"),
        ("disabled: ready again", None, "wifi_8x8"),
        ("a failed disable: error", "ble_disconnected_8x8", "wifi_8x8"),
    ]
    steps = {
        "ready": lambda: device.wait_log("[BLE] \x1b[0mServices ready"),
        "advertising": lambda: up(device),
        "connected": lambda: phone(device, "connect", phone="phone"),
        "phone gone": lambda: phone(device, "disconnect"),
        "network gone: reconnecting": lambda: device.call("wifi_network", ssid="TazuLab", remove=True),
        "network back": lambda: device.call("wifi_network", ssid="TazuLab", security="wpa2",
                                            passphrase="tazu-lab-2026"),
        "disabled: ready again": lambda: api(device, "POST", "ble/disable"),
        "a failed disable: error": lambda: (device.call("coproc_ble_fault", refuse=1),
                                            api(device, "POST", "ble/disable")),
    }
    for what, ble, wifi in up_rows:
        steps[what]()
        wait_shown(device, ble, wifi)
    assert radio(device)["status_name"] == "ready"  # the radio is fine: the device's view is Error


def test_wifi_disconnected_shows_its_picture(launch, tmp_path):
    """A station that never joins (no stored network) shows the disconnected picture at once."""
    import subprocess
    state = tmp_path / "state"
    subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", str(state), "--wifi", "none"],
                   check=True, capture_output=True)
    device = launch(state_dir=state)
    device.wait_log("No SSID specified")
    wait_shown(device, None, "wifi_disconnected_8x8")
