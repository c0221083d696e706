"""End to end: the backup domain and the identity blocks in the state directory. The clock set
through the control socket survives a firmware reset and a launcher restart, the boot record
survives a reset, a lost backup domain gives the defaults, and a new state directory is
provisioned with signed identity blocks."""
import os
import struct
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

TOOLS = os.path.join(os.path.dirname(__file__), "..", "..", "tools")
SET_MS = 1941268211250  # 2031-07-08T09:10:11.250Z


def test_clock_survives_reset_and_launcher_restart(launch, tmp_path):
    state = tmp_path / "device"
    device = launch("--halt", "stop", state_dir=state)
    device.wait_log("Startup complete")
    reply = device.call("rtc", set="2031-07-08T09:10:11.250Z")
    # The reply reads the running clock back: a loaded host may let it tick past the value set.
    assert reply["ok"] and SET_MS <= reply["epoch_ms"] < SET_MS + 10000
    assert device.call("reset")["boots"] == 2
    device.wait_log("Startup complete", count=2)
    # The firmware found its marker: it kept the clock instead of starting at 2026. (Its RTC
    # initialisation restarts the current second: the fraction is lost.)
    after_reset = device.call("rtc")["epoch_ms"]
    assert SET_MS // 1000 * 1000 <= after_reset < SET_MS + 10000
    device.stop()

    time.sleep(1.0)  # off, on the battery
    device = launch("--halt", "stop", state_dir=state)
    # The debug log goes on from the two boots before: this start's RTC initialisation has run
    # (and restarted the second) once the third line is there.
    device.wait_log("Startup complete", count=3)
    after_restart = device.call("rtc")["epoch_ms"]
    assert after_reset // 1000 + 1 <= after_restart // 1000 < after_reset // 1000 + 20
    assert device.call("rtc", advance=86400000)["epoch_ms"] >= after_restart + 86400000
    bad = device.call("rtc", set="2100-01-01T00:00:00Z")
    assert not bad["ok"] and "2099" in bad["error"]
    assert not device.call("rtc", set="yesterday")["ok"]


def test_boot_record_survives_a_reset_and_the_domain_loss_clears_it(launch, tmp_path):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    record = device.call("backup_sram", size=24)["data"]
    assert record[:16] == "05000bb001000000"  # magic 0xB00B0005, version 1
    # Boot mode Update at offset 12, as the updater leaves it before its reset: the record survives
    # the reset, and the boot that reads it sets it back to Normal before it looks for an update
    # (none is prepared here), so a failed update never boots into it again.
    device.call("backup_sram", offset=12, size=1, write="01")
    device.call("reset")
    device.wait_log("Startup complete", count=2)
    assert device.call("backup_sram", offset=12, size=1)["data"] == "00"
    assert device.call("backup_sram", size=8)["data"] == "05000bb001000000"
    device.call("rtc", set=SET_MS)

    assert device.call("backup_domain_loss")["ok"]
    device.wait_log("Startup complete", count=3)
    third_boot = device.debug_log().split("Firmware version:")[-1]
    assert "Boot mode 0" in third_boot and "Boot mode 1" not in third_boot
    assert device.debug_log().count("Boot mode 0") == 3
    assert device.call("rtc")["iso"].startswith("2026-01-01T00:00:0")


def raw_to_der(raw):
    return encode_dss_signature(int.from_bytes(raw[:28], "big"), int.from_bytes(raw[28:], "big"))


def test_new_state_directory_is_provisioned(launch, tmp_path):
    state = tmp_path / "fresh"
    device = launch("--early-log", "--halt", "stop", state_dir=state)
    device.wait_log("Startup complete")
    assert "OTP1: valid, OTP2: valid, OTP3: valid, OTP4: valid" in device.debug_log()
    otp = (state / "otp.bin").read_bytes()
    uid = (state / "uid.bin").read_bytes()
    assert len(otp) == 512 and len(uid) == 12
    assert otp[14:22] == b"TAZUSIM1"
    assert otp[388:400] == uid
    # The signatures verify with openssl's curve through python3-cryptography.
    with open(os.path.join(TOOLS, "keys", "otp_test_key.pem"), "rb") as f:
        public = serialization.load_pem_private_key(f.read(), password=None).public_key()
    public.verify(raw_to_der(otp[400:456]), otp[0:26] + uid, ec.ECDSA(hashes.SHA256()))
    public.verify(raw_to_der(otp[456:512]), otp[128:138] + uid, ec.ECDSA(hashes.SHA256()))
    device.stop()
    # A second start keeps the blocks (OTP is written once).
    device = launch("--halt", "stop", state_dir=state)
    device.wait_log("Startup complete")
    assert (state / "otp.bin").read_bytes() == otp


def test_pa15_pull_up_option_resets_once(launch, tmp_path):
    state = tmp_path / "pa15"
    os.makedirs(state)
    os.system(f"{sys.executable} {TOOLS}/provision.py --state {state} --pa15-pullup > /dev/null")
    device = launch("--halt", "stop", state_dir=state)
    device.wait_log("Startup complete")
    status = device.call("status")
    assert status["boots"] == 2 and status["last_exit"] == "reset"
    option = struct.unpack("<I", (state / "option_bytes.bin").read_bytes())[0]
    assert not option & (1 << 25)
