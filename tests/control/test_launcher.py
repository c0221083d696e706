"""End to end: the launcher boots the firmware, the log arrives through the modelled debug port,
resets keep the state directory, and a crash halts."""
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import FIRMWARE, LAUNCHER
from tazu_control import Control, free_port, own_ports


def test_boots_and_logs_through_the_debug_port(launch):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    log = device.debug_log()
    # The Part's line format: tick, colour, level letter and tag, message, CR LF.
    assert re.search(r"\d+ \x1b\[0;32m\[I\]\[Zembrik\] \x1b\[0mBoot mode 0\r\n", log)
    status = device.call("status")
    assert status["state"] == "running" and status["boots"] == 1
    # The port runs at 230400 baud (230,548 from the divider) and the tick at 1 kHz.
    clocks = device.call("clocks")
    assert clocks["debug_baud"] == 230548
    assert clocks["systick_hz"] == 1000
    assert clocks["sysclk"] == 160000000 and clocks["hclk"] == 160000000


def test_early_log_shows_bring_up_in_order(launch):
    device = launch("--early-log", "--halt", "stop")
    device.wait_log("Startup complete")
    log = device.debug_log()
    order = ["[VuxoHalOs] \x1b[0mInit OK", "[MPU] \x1b[0mInitialization successful", "[VuxoHalClock] \x1b[0mInit OK",
             "[VuxoHalInterrupt] \x1b[0mInit OK", "[VuxoHalSpiConfig] \x1b[0mInit OK", "[VuxoHalI2c] \x1b[0mInit OK",
             "Boot mode 0", "Startup complete"]
    positions = [log.find(text) for text in order]
    assert -1 not in positions, log
    assert positions == sorted(positions)


def test_reset_from_the_control_socket_keeps_the_state_directory(launch, tmp_path):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    marker = os.path.join(device.state_dir, "kept")
    with open(marker, "w") as f:
        f.write("yes")
    status = device.call("reset")
    assert status["boots"] == 2 and status["last_exit"] == "reset"
    device.wait_log("Startup complete", count=2)
    assert open(marker).read() == "yes"


def test_reset_requested_by_the_firmware_restarts_it(launch):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    device.wait_quiet()
    # The HSE clock-security event: the firmware's NMI handler logs and resets the chip.
    assert device.call("inject", fault="hse_css")["ok"]
    device.wait_log("HSE CSS fired: resetting system")
    device.wait_log("Startup complete", count=2)
    status = device.call("status")
    assert status["boots"] == 2 and status["last_exit"] == "reset"


def test_lse_css_with_lse_running_only_logs(launch):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    device.wait_quiet()
    assert device.call("inject", fault="lse_css")["ok"]
    device.wait_log("LSE CSS fired: but LSE is alive")
    assert device.call("status")["boots"] == 1


def test_crash_halts_and_stops_the_launcher(launch):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    device.wait_quiet()
    # A debug probe pends the FPU exception line: its handler halts the system.
    assert device.call("nvic_pend", line=95)["ok"]
    assert device.wait_exit() == 44
    device.wait_log("[CRASH][ISR FPU] FpuFault")
    assert "System halted" in device.debug_log()


def test_crash_waits_for_a_debugger_when_asked(launch):
    device = launch("--halt", "wait")
    device.wait_log("Startup complete")
    device.wait_quiet()
    device.call("nvic_pend", line=95)
    device.wait_log("System halted")
    for _ in range(250):
        status = device.call("status")
        if status["state"] == "halted":
            break
        time.sleep(0.02)
    assert status["state"] == "halted"
    assert os.path.exists(f"/proc/{status['pid']}")
    # A reset brings it back.
    device.call("reset")
    device.wait_log("Startup complete", count=2)


def test_state_directory_is_created_on_first_run(launch, tmp_path):
    state = tmp_path / "new" / "device"
    device = launch("--halt", "stop", state_dir=state)
    device.wait_log("Startup complete")
    assert (state / "debug.log").exists()
    assert (state / "control.sock").exists()


def run_launcher(state, *args):
    """A launcher expected to refuse to start: its exit code and what it said."""
    result = subprocess.run([LAUNCHER, "--state", str(state), "--firmware", FIRMWARE, "--halt", "stop", *args],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    return result.returncode, result.stderr


def test_a_second_launcher_on_the_same_state_directory_refuses_to_start(launch):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    pid = device.call("status")["pid"]
    code, err = run_launcher(device.state_dir, *own_ports(()))
    assert code != 0 and f"another launcher (pid {device.proc.pid}) runs on the state directory" in err, err
    # The first keeps its socket and its firmware.
    assert Control(os.path.join(device.state_dir, "control.sock")).call("status")["pid"] == pid


def test_two_devices_run_side_by_side_on_ports_of_their_own(launch, tmp_path):
    ports = {name: free_port() for name in ("a", "b")}
    devices = [launch("--http-port", str(ports[name]), "--shell-port", "0", state_dir=tmp_path / name)
               for name in ports]
    for device in devices:
        device.wait_log("Startup complete")
    for port in ports.values():
        socket.create_connection(("127.0.0.1", port), timeout=5).close()


@pytest.mark.parametrize("option", ["--http-port", "--shell-port", "--usb-forward"])
def test_a_port_that_cannot_be_had_stops_the_launcher_naming_it(tmp_path, option):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        value = f"{port}:80" if option == "--usb-forward" else str(port)
        code, err = run_launcher(tmp_path / "state", *own_ports((option,)), option, value)
    assert code != 0 and f"cannot listen on 127.0.0.1:{port} ({option}" in err, err
