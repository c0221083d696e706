"""End to end: the intercom between the firmware and the co-processor simulator, through the
launcher's wires: link-up at every firmware start, frames on every channel both ways, keys on
the Input channel, and every injected fault detected and survived."""
import os
import pty
import signal
import subprocess
import time

import pytest

from conftest import FIRMWARE, LAUNCHER
from tazu_control import Launcher, own_ports

# The input service logs each event it publishes: key, type and the press's number.
KEY_LINE = "[Input] \x1b[0m{} {} "


def key_line(key, kind):
    return KEY_LINE.format(key, kind)


def booted(launch, *args):
    device = launch("--halt", "stop", *args)
    device.wait_log("Startup complete")
    device.wait_link_up()
    # The simulator reports the switch's position once the device opens its Input channel.
    device.wait_log(key_line("InputKeyTazu", "InputTypeRelease"))
    return device


def assert_alive(device, boots=1):
    """The firmware kept running: same process, no crash report."""
    status = device.call("status")
    assert status["state"] == "running" and status["boots"] == boots, status
    assert "[CRASH]" not in device.debug_log()


def recover(device, boots):
    """A reset of the firmware brings the link back, and keys arrive again."""
    device.coproc_fault("clear")
    # Counted before the reset: on a busy host the new link can be up before the log shows the boot.
    link_ups = device.coproc_status()["link_ups"]
    device.call("reset")
    device.wait_log("Startup complete", count=boots)
    device.wait_link_up(link_ups=link_ups + 1)
    line = key_line("InputKeyStart", "InputTypePress")
    before = device.debug_log().count(line)
    assert device.key("start", "press")["ok"]
    device.wait_log(line, count=before + 1)


def test_link_up_at_power_on_and_after_each_firmware_reset(launch):
    device = booted(launch)
    status = device.coproc_status()
    # The firmware's own reset pulse at boot, with the boot select high: its normal firmware.
    assert status["resets"] == 1 and status["pa4"] == 1 and status["pc7"] == 1
    assert status["announced_by_coproc"] == list(range(10))
    assert status["line_errors"] == 0 and status["bad_frames"] == 0
    # The device announced its Input channel on Meta: {ChannelReady, Input}.
    assert b"\x00\x00" in device.coproc_received(11)

    assert device.call("reset")["boots"] == 2
    device.wait_log("Startup complete", count=2)
    status = device.wait_link_up(link_ups=2)
    assert status["resets"] == 2 and status["peer_resets"] >= 2
    assert status["bad_frames"] == 0 and status["line_errors"] == 0
    assert device.key("ok", "press")["ok"]
    device.wait_log(key_line("InputKeyOk", "InputTypePress"))


@pytest.mark.parametrize("request_, expected", [
    ({"key": "ok"}, [("InputKeyOk", "InputTypePress"), ("InputKeyOk", "InputTypeRelease")]),
    ({"key": "back", "action": "press"}, [("InputKeyBack", "InputTypePress")]),
    ({"key": "start", "action": "release"}, [("InputKeyStart", "InputTypeRelease")]),
    ({"key": "up"}, [("InputKeyUp", "InputTypePress"), ("InputKeyUp", "InputTypeRelease")]),
    ({"key": "down"}, [("InputKeyDown", "InputTypePress")]),
    ({"position": 3}, [("InputKeyApps", "InputTypePress"), ("InputKeyApps", "InputTypeRelease")]),
    ({"position": "tazu"}, [("InputKeyTazu", "InputTypePress")]),
], ids=["ok-click", "back-press", "start-release", "encoder-up", "encoder-down", "switch-3", "switch-tazu"])
def test_keys_from_the_control_socket_arrive_on_input(launch, request_, expected):
    device = booted(launch)
    start = len(device.debug_log())
    cmd = "switch" if "position" in request_ else "key"
    assert device.call(cmd, **request_)["ok"]
    lines = [key_line(*e) for e in expected]
    for line in lines:
        device.wait_until(lambda: line in device.debug_log()[start:], what=line)
    time.sleep(0.3)
    log = device.debug_log()[start:]
    # Each exactly once, in order.
    assert [log.count(line) for line in lines] == [1] * len(lines)
    assert [log.find(line) for line in lines] == sorted(log.find(line) for line in lines)


def test_bad_key_requests_get_an_error(launch):
    device = booted(launch)
    for cmd, fields in [("key", {"key": "left"}), ("key", {"key": "ok", "action": "tap"}),
                        ("key", {"key": "up", "action": "release"}), ("switch", {"position": 7})]:
        reply = device.call(cmd, **fields)
        assert not reply["ok"] and reply["error"], (cmd, fields)


def test_frames_on_every_channel_both_ways(launch):
    device = booted(launch)
    # The Wi-Fi data path and the BLE service open their channels after start, and BLE talks to
    # the radio: sent once both are up and BLE is quiet (named), the frames below are the only
    # ones on the channels counted.
    device.wait_log("Connection success")
    device.wait_log("Services ready")
    device.wait_until(lambda: device.call("coproc_ble_status")["name"], what="the BLE device name")
    device.wait_until(lambda: device.call("coproc_matter_status")["inits"], what="the Matter stack started")
    warn = "rx_callback==NULL, other side sent data"
    before = device.debug_log().count(warn)
    sent_before = device.coproc_status()["frames_out"]
    # Every channel the device has not opened gets its frame, whole, and drops it with a warning;
    # the largest payload goes as one frame. The Wi-Fi service owns channels 1 and 2 (a packet
    # of two bytes on 2 is the IP stack's to judge), BLE 5, the TLS key service 7 and the
    # Matter 8 and the co-processor information 9: each drops a frame of the wrong size itself.
    for channel in range(1, 11):
        payload = bytes(range(channel)) if channel != 3 else bytes(1019)
        assert device.coproc_send(channel, payload)["ok"]
    device.wait_log(warn, count=before + 3)
    device.wait_log("Response of 1 bytes dropped (a response is 1016)")
    device.wait_log("Frame of 8 bytes dropped (a frame is 538)")
    device.wait_log("Frame of 5 bytes dropped")
    device.wait_log("Response of 7 bytes dropped (a response is 808)")
    device.wait_log("Record of 9 bytes dropped (a record is 259)")
    # Meta from the co-processor: a valid announcement again.
    assert device.coproc_send(11, b"\x00\x05")["ok"]
    # Input with its owner: delivered.
    assert device.coproc_send(0, b"\x00\x00\x02\x00")["ok"]
    device.wait_log(key_line("InputKeyStart", "InputTypePress"))
    assert device.call("coproc_send", channel=1, data_hex="00" * 1020)["ok"] is False
    status = device.coproc_status()
    sent = [a - b for a, b in zip(status["frames_out"], sent_before)]
    # BLE (5) may answer a request of the device's BLE service meanwhile: at least the one sent.
    assert status["link"] == "up" and sent[3:5] + sent[6:11] == [1] * 7 and sent[5] >= 1
    # Device to co-processor: its announcements on Meta, all whole.
    assert status["frames_received"] >= 1 and status["bad_frames"] == 0
    assert_alive(device)
    assert "Corrupt frame received" not in device.debug_log()


LINK_ENDING = [
    # (fault fields, what the firmware logs, what a key sent afterwards does)
    ({"fault": "corrupt", "count": 1}, ["Corrupt frame received"]),
    ({"fault": "drop_byte"}, ["Corrupt frame received"]),
    ({"fault": "bad_size"}, ["Corrupt frame received", "size : 1020"]),
]


@pytest.mark.parametrize("fault, expected", LINK_ENDING, ids=[f["fault"] for f, _ in LINK_ENDING])
def test_bad_frames_end_the_link_and_the_firmware_survives(launch, fault, expected):
    device = booted(launch)
    device.coproc_fault(**fault)
    if fault["fault"] != "bad_size":
        # The damaged frame carries a key; a second frame completes a misaligned one.
        device.key("ok", "press")
        device.key("back", "press")
    for text in expected:
        device.wait_log(text)
    device.wait_log("Unrecoverable error encountered. Suspending service...")
    time.sleep(0.3)
    log = device.debug_log()
    # Nothing of the bad frames was delivered.
    assert key_line("InputKeyOk", "InputTypePress") not in log
    assert key_line("InputKeyBack", "InputTypePress") not in log
    assert_alive(device)
    recover(device, boots=2)


def test_dropped_frame_keeps_the_link(launch):
    device = booted(launch)
    device.coproc_fault("drop")
    assert device.key("ok")["ok"]  # its press is lost, its release arrives
    device.wait_log(key_line("InputKeyOk", "InputTypeRelease"))
    assert device.key("back")["ok"]
    device.wait_log(key_line("InputKeyBack", "InputTypeRelease"))
    log = device.debug_log()
    assert key_line("InputKeyOk", "InputTypePress") not in log
    assert log.count(key_line("InputKeyOk", "InputTypeRelease")) == 1
    assert log.count(key_line("InputKeyBack", "InputTypePress")) == 1
    assert device.coproc_status()["dropped"] == 1
    assert "Corrupt frame received" not in log
    assert_alive(device)


def test_frame_for_no_channel_is_not_dispatched(launch):
    device = booted(launch)
    device.coproc_fault("bad_channel")
    assert device.key("ok", "press")["ok"]
    device.wait_log(key_line("InputKeyOk", "InputTypePress"))
    log = device.debug_log()
    assert "Corrupt frame received" not in log and "rx_callback==NULL" not in log
    assert_alive(device)


def test_slow_frames_arrive_late_but_whole(launch):
    device = booted(launch)
    device.coproc_fault("slow", ms=300)
    assert device.key("start")["ok"]
    device.wait_log(key_line("InputKeyStart", "InputTypeRelease"))
    log = device.debug_log()
    assert log.count(key_line("InputKeyStart", "InputTypePress")) == 1
    assert "Corrupt frame received" not in log
    assert_alive(device)


START_FAULTS = [
    ({"fault": "no_presence"}, "No presence signal from the other side", "Failed to sync with the other side"),
    # A host stall of the board inside one of the short lows can still give a presence; the
    # flapping co-processor then answers no handshake, so the start fails all the same.
    ({"fault": "cts_flap"}, ("No presence signal from the other side", "Handshake failure, possible version mismatch"),
     "Failed to sync with the other side"),
    ({"fault": "partial_echo", "count": 4}, "Handshake failure, possible version mismatch",
     "Failed to sync with the other side"),
    ({"fault": "hash", "value": "ffffffff"}, "Handshake failure, possible version mismatch",
     "Failed to sync with the other side"),
    ({"fault": "silent", "at_link_up": True}, "Other side is not responding", "Other side is not responding"),
]


@pytest.mark.parametrize("fault, first, second", START_FAULTS, ids=[f["fault"] for f, _, _ in START_FAULTS])
def test_start_faults_are_detected_at_the_next_firmware_start(launch, fault, first, second):
    device = booted(launch)
    own_hash = device.coproc_status()["hash"]
    device.coproc_fault(**fault)
    device.call("reset")
    device.wait_log("Startup complete", count=2)
    device.wait_log(second)
    log = device.debug_log()
    assert any(text in log for text in ([first] if isinstance(first, str) else first)), log
    device.wait_log("Unrecoverable error encountered. Suspending service...")
    assert_alive(device, boots=2)
    device.coproc_fault("hash", value=own_hash)  # the build is not a fault that "clear" undoes
    recover(device, boots=3)


def test_co_processor_reset_mid_traffic_is_survived(launch):
    device = booted(launch)
    for _ in range(5):
        device.key("ok")
    device.coproc_fault("reset")
    status = device.wait_until(lambda: (s := device.coproc_status())["link"] == "handshake" and s, 5, "its reset")
    assert status["self_resets"] == 1 and status["cts"] == 0
    reply = device.key("ok")
    assert not reply["ok"] and reply["error"] == "the link is not up"
    time.sleep(0.5)
    log = device.debug_log()
    # Whatever arrived before the reset arrived once.
    assert log.count(key_line("InputKeyOk", "InputTypePress")) <= 5
    assert log.count(key_line("InputKeyOk", "InputTypeRelease")) <= 5
    assert_alive(device)
    recover(device, boots=2)


def test_simulator_is_started_again_if_it_dies(launch):
    device = booted(launch)
    pid = device.coproc_status()["pid"]
    os.kill(pid, signal.SIGKILL)
    status = device.wait_until(lambda: (s := device.call("coproc_status")).get("ok") and s["pid"] != pid and s, 5,
                               "a new simulator")
    assert status["link_ups"] == 0
    assert_alive(device)
    recover(device, boots=2)


def test_keys_from_the_terminal(tmp_path):
    """In a terminal the launcher reads keystrokes and sends them as the device's keys."""
    master, slave = pty.openpty()
    state = tmp_path / "state"
    proc = subprocess.Popen([LAUNCHER, "--state", str(state), "--firmware", FIRMWARE, "--halt", "stop", *own_ports(())],
                            stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(slave)
    device = None
    try:
        deadline = time.monotonic() + 10
        while not (state / "control.sock").exists():
            assert time.monotonic() < deadline and proc.poll() is None
            time.sleep(0.02)
        device = Launcher.__new__(Launcher)  # attach to the running launcher
        device.state_dir, device.proc = str(state), proc
        from tazu_control import Control
        device.control = Control(str(state / "control.sock"))
        device.wait_log("Startup complete")
        device.wait_link_up()
        for keys, line in [(b"o", key_line("InputKeyOk", "InputTypeRelease")),
                           (b" ", key_line("InputKeyStart", "InputTypeRelease")),
                           (b"\x1b[A", key_line("InputKeyUp", "InputTypePress")),
                           (b"\x1b[B", key_line("InputKeyDown", "InputTypePress")),
                           (b"4", key_line("InputKeyApps", "InputTypePress"))]:
            os.write(master, keys)
            device.wait_log(line)
    finally:
        if device:
            out, err = device.stop()
            assert "keys: Up/Down arrows" in err
        else:
            proc.kill()
            proc.wait()
        os.close(master)
