"""The power service end to end: the USB-C cable with a PD source, the battery, ship mode and
power-on, through the control socket and the debug log only."""

import time

import pytest
from conftest import LAUNCHER
from tazu_control import Launcher

# The boot record in the backup SRAM: its flags word at offset 8 (bit 0 developer mode, which
# logs at debug level; bit 3 the shipping-mode request a factory reset leaves).
FLAGS_OFFSET = 8
DEVELOPER = 0x01
SHIPPING = 0x08
RUNNING = "[PowerSrv] \x1b[0mRunning event loop"


def set_flags(device, flags):
    assert device.call("backup_sram", offset=FLAGS_OFFSET, size=1, write=f"{flags:02x}")["ok"]


def developer_boot(launch):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    device.wait_quiet()
    running = device.debug_log().count(RUNNING)
    set_flags(device, DEVELOPER)
    device.call("reset")
    device.wait_log(RUNNING, count=running + 1)
    return device


def test_plug_negotiate_unplug_run_down_power_off_on(launch):
    device = developer_boot(launch)
    assert device.call("battery", charge=80, discharge_pct_per_s=0)["ok"]

    # Plugged into a 9 V source: charging starts the sink, which settles on 9 V; the charger's
    # input limit follows the contract.
    reply = device.call("usb", plug=True, pd="9v")
    assert reply["ok"] and reply["power"] == "9v"
    device.wait_log("Initializing USB PD")
    device.wait_log("USB PD Mode: 9.000V 3.000A")
    device.wait_log("[2] fixed 9.000V 3.000A")
    contract = device.wait_until(
        lambda: (lambda r: r if r.get("contract_mv") == 9000 and r.get("input_limit_ma") == 3000 else None)(
            device.call("usb")),
        what="the 9 V contract")
    assert contract["vbus_mv"] == 9000

    # A source that falls back to nothing: the device says why and stays at 5 V.
    assert device.call("usb", plug=True, pd="silent")["ok"]
    device.wait_log("No source capabilities within", count=1)
    device.wait_log("Fallback to passive mode")
    assert device.call("pd_source")["contract_mv"] == 0

    # Unplugged: the CC line goes, the input limit falls back to 500 mA.
    assert device.call("usb", plug=False)["ok"]
    device.wait_log("CC change line:0 level:0")
    device.wait_log("USB PD Mode: 5.000V 0.500A")

    # The battery runs down: Low, then Critical.
    assert device.call("battery", discharge_pct_per_s=10)["ok"]
    device.wait_log("Battery state transition: Normal -> Low", timeout=60)
    device.wait_log("Battery state transition: Low -> Critical", timeout=60)
    assert device.call("battery", discharge_pct_per_s=0)["ok"]
    left = device.call("battery")["charge"]
    assert left < 5

    # The shipping-mode request: the next boot powers off (ship mode) at once without USB.
    set_flags(device, DEVELOPER | SHIPPING)
    device.call("reset")
    device.wait_log("Entering shipping mode...")
    status = device.wait_until(lambda: (lambda s: s if s["state"] == "off" else None)(device.call("status")),
                               what="power-off")
    assert status["last_exit"] == "power_off"
    # Off stays off.
    time.sleep(0.5)
    assert device.call("status")["state"] == "off"

    # power_on boots it again with its state: the battery as it was left, the request consumed.
    boots = status["boots"]
    running = device.debug_log().count(RUNNING)
    assert device.call("power_on")["state"] == "running"
    device.wait_log(RUNNING, count=running + 1)
    status = device.call("status")
    assert status["state"] == "running" and status["boots"] == boots + 1
    assert abs(device.call("battery")["charge"] - left) < 1
    assert device.debug_log().count("Entering shipping mode...") == 1


def test_usb_power_returning_starts_a_powered_off_device(launch):
    device = developer_boot(launch)
    set_flags(device, DEVELOPER | SHIPPING)
    device.call("reset")
    device.wait_until(lambda: device.call("status")["state"] == "off", what="power-off")
    # Plugging the cable is power coming back: the device starts, on USB power.
    reply = device.call("usb", plug=True, pd="5v")
    assert reply["ok"]
    device.wait_log("USB PD Mode: 5.000V 3.000A")
    assert device.call("status")["state"] == "running"


def test_usb_power_commands_refuse_what_they_do_not_know(launch):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    reply = device.call("usb", plug=True, pd="48v")
    assert not reply["ok"] and "unknown PD profile" in reply["error"]
    assert not device.call("usb", pd=5)["ok"]
    assert not device.call("battery", charge=101)["ok"]
    assert not device.call("battery", discharge_pct_per_s="fast")["ok"]
    assert not device.call("pd_source", cc=3)["ok"]


# What the launcher does with each exit code of the firmware (the power service's power-off and
# reboot modes end the process with them), with a stand-in firmware that exits as told.
def stand_in_firmware(tmp_path, first_code):
    script = tmp_path / "firmware.sh"
    script.write_text(f"""#!/bin/sh
n=$(cat "$TAZU_STATE_DIR/boots" 2>/dev/null || echo 0)
echo $((n + 1)) > "$TAZU_STATE_DIR/boots"
# The first boot lives a moment, so the test's client is connected when the launcher acts.
[ "$n" = 0 ] && sleep 1 && exit {first_code}
exec sleep 60
""")
    script.chmod(0o755)
    return str(script)


@pytest.mark.parametrize("code, last_exit", [(40, "reset"), (41, "power_off")])
def test_reset_and_power_off_codes(tmp_path, code, last_exit):
    device = Launcher(LAUNCHER, stand_in_firmware(tmp_path, code), tmp_path / "state", "--usb", "none")
    try:
        status = device.wait_until(lambda: (lambda s: s if s["last_exit"] == last_exit else None)(
            device.call("status")), what=last_exit)
        if code == 41:
            assert status["state"] == "off"
            assert device.call("power_on")["state"] == "running"
        status = device.wait_until(lambda: (lambda s: s if s["boots"] == 2 else None)(device.call("status")))
        assert status["state"] == "running"
    finally:
        device.stop()


@pytest.mark.parametrize("code, said", [(42, "bootloader"), (43, "update stage")])
def test_bootloader_and_update_stage_are_logged_and_stop(tmp_path, code, said):
    device = Launcher(LAUNCHER, stand_in_firmware(tmp_path, code), tmp_path / "state", "--usb", "none")
    assert device.wait_exit() == code
    _, err = device.stop()
    assert said in err
