#!/usr/bin/env python3
"""Writes a device's identity blocks into a state directory, as the factory programs OTP.

usage: provision.py --state DIR [options]

Files written in DIR (the virtual board's formats):
  uid.bin   the chip's 12-byte unique id in the id area's order (random, kept if present)
  otp.bin   the 512-byte OTP area: four 128-byte blocks, erased bytes 0xFF
              OTP1 production data: model code, version, target, body, connect, time, USB MAC
              OTP2 quality control: colour, region, time
              OTP3 the device key's curve (1 = secp224r1) and public key (x || y, 28 bytes each)
              OTP4 the unique id and the signatures of OTP1 and OTP2: ECDSA secp224r1 with
                   SHA-256 over the block's structure bytes followed by uid.bin, as r || s
  device_key.pem   the device's private key (the co-processor keeps it on a real device)
  option_bytes.bin only with --pa15-pullup: option bytes with the PA15 pull-up bit set
  card.img  the card, partitioned and formatted as the factory does (the firmware never formats
            at start): "/bkp" 256 MiB and "/ext" the rest, both exFAT labelled "Zembrik SD",
            made by the card-image tool (tools/card) at the size card.json gives, with the
            asset pack (assets/ext) copied to /ext, assets/bkp to /bkp, and the web interface (assets/www) to
            /ext/apps_assets/web_server/www
  card.json the card's type and size, written with the board's default when missing
  coproc/   the co-processor's own state: the device's TLS key (P-256) and its certificate chain
            from the test cloud's PKI (tools/cloud/pki.py device), which the simulator reads;
            never the firmware's state nor the card

The defaults are those of a simulated device: model code "TAZUSIM1", a locally administered MAC
derived from the unique id, keys for tests (tools/keys/otp_test_key.pem signs). OTP is write-once:
an already provisioned directory is left alone unless --force is given. A card image is made only
when there is none (never over one that may hold files), and before the identity blocks: a
directory whose card could not be made is not provisioned, so the next first run tries again.
The card tool is --card-tool, $TAZU_CARD_TOOL, tazu_card on the PATH or the newest one in build/.
--web-assets copies the web interface onto the directory's existing card (replacing what is there)
and does nothing else.

Wi-Fi: a new card also carries the Wi-Fi service's stored network, /ext/apps_data/wifi/settings.json,
as if the owner had joined it: by default the co-processor simulator's network "TazuLab" with DHCP
(--wifi SSID, --wifi-passphrase, --wifi-security, --wifi-ip static:ADDRESS/MASK/GATEWAY for a fixed
address; --wifi none stores none). The passphrase is written in clear; the firmware seals it with the
device's secret store the first time it reads the file and rewrites the file sealed.

Power-on: a new card also carries /ext/apps_data/power_on/done.txt, as if the owner had been
greeted, so that the device starts straight into its applications; --first-start leaves it out,
and the device then welcomes its owner until Start is pressed (a Long Back powers it off).

Cloud: the test cloud's PKI is --cloud-pki (default $TAZU_CLOUD_PKI or build/cloud/pki, made there
with tools/cloud/pki.py when missing; "none": no cloud identity). A new card carries its broker
root as /ext/apps_assets/ca/cacert.pem (the devices' trust anchor for the broker); the device's key
and chain go to coproc/ when not there. --cloud-identity does only that, on an existing directory.
"""
import argparse
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

TOOLS = os.path.dirname(os.path.abspath(__file__))
WEB_ASSETS = os.path.join(TOOLS, "..", "assets", "www")
ASSET_PACK = os.path.join(TOOLS, "..", "assets", "ext")
BKP_ASSET_PACK = os.path.join(TOOLS, "..", "assets", "bkp")
WEB_ASSETS_DIR = "/ext/apps_assets/web_server"
DEFAULT_SIGN_KEY = os.path.join(TOOLS, "keys", "otp_test_key.pem")
MAGIC = 0x3713
BLOCK = 128
OTP_SIZE = 512
UID_SIZE = 12
COORD = 28
OPTION_DEFAULT = 0x000000AA
OPTION_PA15_PULLUP = 1 << 25  # platform/chip's ChipFlash::OptionPa15PullUp
CARD_DEFAULT = {"type": "emmc", "blocks": 8388608}  # the board's default card: 4 GiB
CARD_LABEL = "Zembrik SD"
WIFI_SETTINGS_DIR = "/ext/apps_data/wifi"
POWER_ON_DATA_DIR = "/ext/apps_data/power_on"
WIFI_DEFAULT_SSID = "TazuLab"  # the co-processor simulator's network (sim/coproc/wifi_world.h)
WIFI_DEFAULT_PASSPHRASE = "tazu-lab-2026"
CA_BUNDLE_DIR = "/ext/apps_assets/ca"
sys.path.insert(0, os.path.join(TOOLS, "cloud"))
import pki as cloud_pki  # noqa: E402
DEFAULT_CLOUD_PKI = os.environ.get("TAZU_CLOUD_PKI") or os.path.join(TOOLS, "..", "build", "cloud", "pki")
WIFI_SECURITY = ("open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition", "unsupported")


def write_atomic(path, data):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".provision")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def runs(tool):
    try:
        subprocess.run([tool], capture_output=True)  # its usage
        return True
    except OSError:
        return False


def find_card_tool(given):
    found = given or os.environ.get("TAZU_CARD_TOOL") or shutil.which("tazu_card")
    if found:
        return found
    # The newest build of it that runs on this machine.
    built = glob.glob(os.path.join(TOOLS, "..", "build", "*", "platform", "fat", "tazu_card"))
    return next((t for t in sorted(built, key=os.path.getmtime, reverse=True) if runs(t)), None)


def card_blocks(state):
    """The card's size in blocks from card.json, which is written with the default when missing."""
    path = os.path.join(state, "card.json")
    if not os.path.exists(path):
        write_atomic(path, (json.dumps(CARD_DEFAULT) + "\n").encode())
    try:
        with open(path) as f:
            blocks = json.load(f).get("blocks", CARD_DEFAULT["blocks"])
    except (OSError, ValueError, AttributeError) as e:
        raise SystemExit(f"provision: {path}: {e}")
    if not isinstance(blocks, int) or blocks < 2048:
        raise SystemExit(f"provision: {path}: blocks must be a whole number of at least 2048")
    return blocks


def wifi_settings(ssid, passphrase, security, ip):
    """The Wi-Fi service's settings file (version 1) holding one stored network."""
    plan = {"management": "dhcp", "type": "v4",
            "ipv4": {"address": "0.0.0.0", "mask": "0.0.0.0", "gateway": "0.0.0.0"},
            "ipv6": {"local": "not implemented", "global": "not implemented", "gateway": "not implemented"}}
    if ip != "dhcp":
        address, mask, gateway = ip[len("static:"):].split("/")
        plan["management"] = "static"
        plan["ipv4"] = {"address": address, "mask": mask, "gateway": gateway}
    return {"version": 1, "values": {
        "credentials": {"ssid": ssid, "passphrase": passphrase, "security": security}, "ip_config": plan}}


def wifi_ip(text):
    if text == "dhcp":
        return text
    parts = text[len("static:"):].split("/") if text.startswith("static:") else []
    if len(parts) != 3 or any(len(p.split(".")) != 4 or not all(n.isdigit() and int(n) <= 255 for n in p.split("."))
                              for p in parts):
        raise argparse.ArgumentTypeError("dhcp, or static:ADDRESS/MASK/GATEWAY (dotted quads)")
    return text


def put_wifi_settings(card, tool, a):
    """The stored network, as if the owner had joined it."""
    if a.wifi == "none":
        return None
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "settings.json")
        with open(path, "w") as f:
            json.dump(wifi_settings(a.wifi, a.wifi_passphrase, a.wifi_security, a.wifi_ip), f, indent=2)
        for args in (["mkdir", card, WIFI_SETTINGS_DIR], ["put", card, path, WIFI_SETTINGS_DIR + "/settings.json"]):
            result = subprocess.run([tool, *args], capture_output=True, text=True)
            if result.returncode != 0:
                return f"{tool} {args[0]} failed: {result.stderr.strip()}"
    return None


def put_welcome_done(card, tool, a):
    """The power-on application's marker, as if the owner had been greeted and pressed Start: a
    simulated device starts straight into its applications (with --first-start it welcomes the
    owner first, as one fresh from the factory does)."""
    if a.first_start:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "done.txt")
        open(path, "w").close()
        for args in (["mkdir", card, POWER_ON_DATA_DIR], ["put", card, path, POWER_ON_DATA_DIR + "/done.txt"]):
            result = subprocess.run([tool, *args], capture_output=True, text=True)
            if result.returncode != 0:
                return f"{tool} {args[0]} failed: {result.stderr.strip()}"
    return None


def put_ca_bundle(card, tool, a):
    """The broker's root CA as the device's CA bundle."""
    if a.cloud_pki == "none":
        return None
    cloud_pki.cloud(a.cloud_pki, cloud_pki.DEFAULT_BROKER)
    root = os.path.join(a.cloud_pki, "broker_root.pem")
    for args in (["mkdir", card, CA_BUNDLE_DIR], ["put", card, root, CA_BUNDLE_DIR + "/cacert.pem"]):
        result = subprocess.run([tool, *args], capture_output=True, text=True)
        if result.returncode != 0:
            return f"{tool} {args[0]} failed: {result.stderr.strip()}"
    return None


def make_device_identity(state, a):
    """The co-processor's TLS key and chain, once."""
    if a.cloud_pki == "none":
        return
    out = os.path.join(state, "coproc")
    if os.path.exists(os.path.join(out, "tls_device_key.pem")):
        return
    cloud_pki.cloud(a.cloud_pki, cloud_pki.DEFAULT_BROKER)
    cloud_pki.device(a.cloud_pki, out, "tazu-" + os.urandom(4).hex())


def make_card(state, tool, a):
    """Partitions and formats a new card image; an existing one is kept whatever it holds."""
    path = os.path.join(state, "card.img")
    if os.path.exists(path):
        return None
    blocks = card_blocks(state)
    if not tool:
        return "no card tool (build tazu_card or give --card-tool)"
    # Made beside and moved into place whole: an interrupted provisioning leaves no half-made card.
    fd, tmp = tempfile.mkstemp(dir=state, prefix=".provision-card")
    os.close(fd)
    try:
        result = subprocess.run([tool, "create", tmp, "--size", str(blocks * 512), "--fs", "exfat",
                                 "--label", CARD_LABEL, "--bkp-label", CARD_LABEL],
                                capture_output=True, text=True)
        if result.returncode != 0:
            return f"{tool} failed: {result.stderr.strip()}"
        error = (put_asset_pack(tmp, tool) or put_web_assets(tmp, tool) or put_wifi_settings(tmp, tool, a)
                 or put_ca_bundle(tmp, tool, a) or put_welcome_done(tmp, tool, a))
        if error:
            return error
        os.replace(tmp, path)
    except OSError as e:
        return str(e)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return None


def put_asset_pack(card, tool):
    """The sounds, images and animations the firmware plays from fixed paths, as the factory's card
    image carries them (assets/ext is /ext, assets/bkp the recovery partition /bkp)."""
    for pack, root in ((ASSET_PACK, "/ext"), (BKP_ASSET_PACK, "/bkp")):
        if not os.path.isdir(pack):
            continue
        entries = [os.path.join(pack, e) for e in sorted(os.listdir(pack))]
        result = subprocess.run([tool, "put", card, *entries, root], capture_output=True, text=True)
        if result.returncode != 0:
            return f"{tool} put failed: {result.stderr.strip()}"
    return None


def put_web_assets(card, tool):
    """The web server's static interface, as the factory's card image carries it."""
    if not os.path.isdir(WEB_ASSETS):
        return None
    for args in (["rm", card, WEB_ASSETS_DIR + "/www", "-r"], ["mkdir", card, WEB_ASSETS_DIR],
                 ["put", card, WEB_ASSETS, WEB_ASSETS_DIR]):
        result = subprocess.run([tool, *args], capture_output=True, text=True)
        if result.returncode != 0 and args[0] != "rm":
            return f"{tool} {args[0]} failed: {result.stderr.strip()}"
    return None


def header(index):
    return struct.pack("<HBB", MAGIC, index, 1)


def otp1(a, mac):
    model = a.model.encode("ascii")
    if len(model) != 8:
        raise SystemExit("provision: the model code must be 8 ASCII characters")
    return header(1) + struct.pack("<I", a.production_time) + mac + model + bytes(
        [a.hw_version, a.target, a.body, a.connect])


def otp2(a):
    return header(2) + struct.pack("<IBB", a.qc_time, a.color, a.region)


def raw_signature(key, message):
    r, s = decode_dss_signature(key.sign(message, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(COORD, "big") + s.to_bytes(COORD, "big")


def load_key(path):
    with open(path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if not isinstance(key, ec.EllipticCurvePrivateKey) or key.curve.name != "secp224r1":
        raise SystemExit(f"provision: {path} is not a secp224r1 private key")
    return key


def byte(text):
    value = int(text, 0)
    if not 0 <= value <= 255:
        raise argparse.ArgumentTypeError("a byte: 0 to 255")
    return value


def u32(text):
    value = int(text, 0)
    if not 0 <= value <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError("0 to 4294967295")
    return value


def mac_address(text):
    parts = text.split(":")
    if len(parts) != 6:
        raise argparse.ArgumentTypeError("six hex bytes separated by ':'")
    return bytes(int(p, 16) for p in parts)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--state", required=True, help="the state directory")
    p.add_argument("--model", default="TAZUSIM1", help="8-character model code")
    p.add_argument("--hw-version", type=byte, default=1)
    p.add_argument("--target", type=byte, default=21, help="hardware target (the firmware's is 21)")
    p.add_argument("--body", type=byte, default=1)
    p.add_argument("--connect", type=byte, default=1)
    p.add_argument("--production-time", type=u32, default=None, help="seconds since 1970 (default: now)")
    p.add_argument("--mac", type=mac_address, default=None, help="USB MAC (default: 02:54:53 + 3 uid bytes)")
    p.add_argument("--color", type=byte, default=1, help="0 unknown, 1 white")
    p.add_argument("--region", type=byte, default=0)
    p.add_argument("--qc-time", type=u32, default=None, help="seconds since 1970 (default: production + 1 h)")
    p.add_argument("--sign-key", default=DEFAULT_SIGN_KEY, help="secp224r1 key signing OTP1 and OTP2")
    p.add_argument("--device-key", default=None, help="the device's secp224r1 key (default: a new one)")
    p.add_argument("--blocks", default="1,2,3,4", help="which blocks to write (e.g. 1,2)")
    p.add_argument("--pa15-pullup", action="store_true", help="also write option bytes with the PA15 pull-up set")
    p.add_argument("--force", action="store_true", help="overwrite an already provisioned otp.bin")
    p.add_argument("--card-tool", default=None, help="the card-image tool (tazu_card)")
    p.add_argument("--web-assets", action="store_true", help="only copy the web interface onto the existing card")
    p.add_argument("--first-start", action="store_true",
                   help="a new card without the power-on marker: the device welcomes its owner at its first start")
    p.add_argument("--wifi", default=WIFI_DEFAULT_SSID, help="the stored Wi-Fi network's name, or none")
    p.add_argument("--wifi-passphrase", default=WIFI_DEFAULT_PASSPHRASE)
    p.add_argument("--wifi-security", default="wpa2", choices=WIFI_SECURITY)
    p.add_argument("--wifi-ip", type=wifi_ip, default="dhcp", help="dhcp or static:ADDRESS/MASK/GATEWAY")
    p.add_argument("--cloud-pki", default=DEFAULT_CLOUD_PKI, help="the test cloud's PKI directory, or none")
    p.add_argument("--cloud-identity", action="store_true",
                   help="only the cloud identity: the device's TLS key and chain, cacert.pem on the existing card")
    a = p.parse_args()
    if a.wifi != "none" and not 0 < len(a.wifi.encode()) < 34:
        raise SystemExit("provision: the Wi-Fi name has 1 to 33 bytes")
    if len(a.wifi_passphrase.encode()) > 63:
        raise SystemExit("provision: the Wi-Fi passphrase has at most 63 bytes")

    if a.web_assets:
        tool = find_card_tool(a.card_tool)
        card = os.path.join(a.state, "card.img")
        error = put_web_assets(card, tool) if tool and os.path.exists(card) else "no card or no card tool"
        if error:
            print(f"provision: {card}: {error}", file=sys.stderr)
        return 1 if error else 0
    if a.cloud_identity:
        tool = find_card_tool(a.card_tool)
        card = os.path.join(a.state, "card.img")
        error = put_ca_bundle(card, tool, a) if tool and os.path.exists(card) else "no card or no card tool"
        if error:
            print(f"provision: {card}: {error}", file=sys.stderr)
            return 1
        make_device_identity(a.state, a)
        return 0
    os.makedirs(a.state, exist_ok=True)
    error = make_card(a.state, find_card_tool(a.card_tool), a)
    if error:
        print(f"provision: {os.path.join(a.state, 'card.img')}: {error}", file=sys.stderr)
        return 1
    make_device_identity(a.state, a)
    otp_path = os.path.join(a.state, "otp.bin")
    if os.path.exists(otp_path) and not a.force:
        with open(otp_path, "rb") as f:
            if any(b != 0xFF for b in f.read()):
                print(f"provision: {otp_path} is programmed already (OTP is write-once; --force overwrites)",
                      file=sys.stderr)
                return 1
    uid_path = os.path.join(a.state, "uid.bin")
    uid = open(uid_path, "rb").read() if os.path.exists(uid_path) else b""
    if len(uid) != UID_SIZE:
        uid = os.urandom(UID_SIZE)
        write_atomic(uid_path, uid)

    if a.production_time is None:
        a.production_time = int(time.time())
    if a.qc_time is None:
        a.qc_time = a.production_time + 3600
    mac = a.mac or bytes([0x02, 0x54, 0x53, uid[2], uid[0], uid[6]])
    blocks = {int(b) for b in a.blocks.split(",") if b}
    if not blocks <= {1, 2, 3, 4}:
        raise SystemExit("provision: blocks are 1 to 4")

    device_key_path = os.path.join(a.state, "device_key.pem")
    if a.device_key:
        device_key = load_key(a.device_key)
    else:
        device_key = ec.generate_private_key(ec.SECP224R1())
    write_atomic(device_key_path, device_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    numbers = device_key.public_key().public_numbers()
    pubkey = numbers.x.to_bytes(COORD, "big") + numbers.y.to_bytes(COORD, "big")
    sign_key = load_key(a.sign_key)

    b1, b2 = otp1(a, mac), otp2(a)
    b3 = header(3) + bytes([1]) + pubkey
    b4 = header(4) + uid + raw_signature(sign_key, b1 + uid) + raw_signature(sign_key, b2 + uid)
    assert (len(b1), len(b2), len(b3), len(b4)) == (26, 10, 61, 128)
    area = bytearray(b"\xff" * OTP_SIZE)
    for number, data in ((1, b1), (2, b2), (3, b3), (4, b4)):
        if number in blocks:
            area[(number - 1) * BLOCK:(number - 1) * BLOCK + len(data)] = data
    write_atomic(otp_path, bytes(area))
    if a.pa15_pullup:
        write_atomic(os.path.join(a.state, "option_bytes.bin"), struct.pack("<I", OPTION_DEFAULT | OPTION_PA15_PULLUP))
    print(f"provision: {a.state}: blocks {sorted(blocks)}, model {a.model}, uid {uid.hex()}, "
          f"mac {':'.join(f'{b:02x}' for b in mac)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
