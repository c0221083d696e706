"""The command shell on TCP port 23, as a terminal program on the computer reaches it: over the
USB cable (the launcher's forward of 127.0.0.1 to port 23 on the cable, always trusted) and over
Wi-Fi (the co-processor simulator's forward, a LAN peer: it gets what the API's access mode
allows). Plain sockets, as `nc` would; the bridge to the co-processor's shell through "sl_cli"."""
import socket
import subprocess
import time

import pytest

from tazu_control import WAIT, free_port

PROMPT = b">: "
COPROC_PROMPT = b"\r\n917>: "
CLI_CHANNEL = 4
JOINED = "[WifiSrv] \x1b[0mConnection success"
STARTED = "[CliSocketServer] \x1b[0mStarted"


class Terminal:
    """One TCP connection to the shell; every read waits at most WAIT for what it expects."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.seen = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_until(self, text):
        """Everything up to and including `text` (bytes); the rest stays for the next read."""
        deadline = time.monotonic() + WAIT
        while text not in self.seen:
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} never came; got {self.seen[-400:]!r}")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError(f"closed before {text!r}; got {self.seen[-400:]!r}")
            self.seen += chunk
        at = self.seen.index(text) + len(text)
        out, self.seen = self.seen[:at], self.seen[at:]
        return out

    def read_to_close(self):
        """What comes until the device closes the connection."""
        out = self.seen
        self.seen = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return out
            if not chunk:
                return out
            out += chunk

    def run(self, line, until=PROMPT, after=None):
        """Sends a line; what comes up to `until` (past `after` first: an edited line's redraw
        carries the prompt too)."""
        self.send(line + b"\r")
        out = self.read_until(after) if after else b""
        return out + self.read_until(until)

    def close(self):
        self.sock.close()


def start(launch):
    usb, wifi, http, wifi_http = (free_port() for _ in range(4))
    device = launch("--shell-port", str(usb), "--wifi-shell-port", str(wifi), "--http-port", str(http),
                    "--wifi-http-port", str(wifi_http))
    device.shell_port, device.wifi_shell_port, device.http_port = usb, wifi, http
    device.wait_log(STARTED)
    return device


def greeted(port):
    term = Terminal(port)
    term.read_until(PROMPT)
    return term


def set_access(device, query):
    run = subprocess.run(["curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                          f"http://127.0.0.1:{device.http_port}/api/access?{query}"], capture_output=True, text=True)
    assert run.stdout == "200", run


def test_usb_shell_greets_and_edits_lines(launch):
    device = start(launch)
    term = Terminal(device.shell_port)
    banner = term.read_until(PROMPT)
    assert b"Command Line Interface" in banner and b"Firmware version: " in banner
    # Backspace over a typo.
    out = term.run(b"hepl\x7f\x7flp")
    assert b"Available commands" in out and b"sl_cli" in out and b"input" in out
    # Arrow up brings the last line back.
    term.run(b"\x1b[A", after=b"Available commands")
    # Arrows left move the cursor: the letter goes in the middle.
    term.run(b"hlp\x1b[D\x1b[De", after=b"Available commands")
    assert b"could not find command `nosuch`" in term.run(b"nosuch")
    # The shell's exit closes the connection.
    term.send(b"exit\r")
    term.read_to_close()
    device.wait_log("[CliSocketClient] \x1b[0mClosed")


def test_two_clients_at_once_a_third_is_refused(launch):
    device = start(launch)
    first, second = greeted(device.shell_port), greeted(device.shell_port)
    third = Terminal(device.shell_port)
    assert b"Too many shell sessions" in third.read_to_close()
    # Both are still served; once one leaves, a new one gets its place.
    assert b"Available commands" in second.run(b"help")
    first.close()
    device.wait_log("[CliSocketClient] \x1b[0mClosed")
    fourth = greeted(device.shell_port)
    assert b"Available commands" in fourth.run(b"help")


def test_ctrl_c_and_a_dropped_connection_end_a_running_command(launch):
    device = start(launch)
    device.wait_link_up()
    term = greeted(device.shell_port)
    term.run(b"input dump", until=b"Press CTRL+C to stop\r\n")
    device.key("ok")
    term.read_until(b"InputKeyOk")
    term.send(b"\x03")
    term.read_until(PROMPT)
    assert b"Available commands" in term.run(b"help")

    term.run(b"input dump", until=b"Press CTRL+C to stop\r\n")
    term.close()
    device.wait_log("[CliSocketClient] \x1b[0mClosed")
    # Had the command kept running, its session would still hold one of the two places.
    a, b = greeted(device.shell_port), greeted(device.shell_port)
    assert b"Available commands" in a.run(b"help") and b"Available commands" in b.run(b"help")


def test_wifi_side_follows_the_access_mode(launch):
    device = start(launch)
    device.wait_log(JOINED)
    device.wait_until(lambda: b"disabled" in Terminal(device.wifi_shell_port).read_to_close(), WAIT,
                      "the Wi-Fi forward reaching the shell")
    # The cable is trusted in every mode.
    greeted(device.shell_port).close()

    set_access(device, "mode=enabled")
    assert b"Available commands" in greeted(device.wifi_shell_port).run(b"help")

    set_access(device, "mode=key&key=4711")
    wrong = Terminal(device.wifi_shell_port)
    wrong.read_until(b"Access key: ")
    wrong.send(b"1234\r")
    out = wrong.read_to_close()
    assert b"Wrong access key" in out and PROMPT not in out
    right = Terminal(device.wifi_shell_port)
    right.read_until(b"Access key: ")
    right.send(b"4711\r")
    banner = right.read_until(PROMPT)
    assert b"4711" not in banner  # the key is not echoed
    assert b"Available commands" in right.run(b"help")

    set_access(device, "mode=disabled")
    assert b"Shell access is disabled on this interface" in Terminal(device.wifi_shell_port).read_to_close()


def test_bridge_to_the_co_processor_shell(launch):
    device = start(launch)
    device.wait_link_up()
    term = greeted(device.shell_port)
    term.send(b"sl_cli\r")
    term.read_until(COPROC_PROMPT)
    assert b"sl_nwp_firmware: " in term.run(b"version", until=COPROC_PROMPT)
    assert b"link: " in term.run(b"wifi state", until=COPROC_PROMPT)

    # 100 bytes written at once go out as two Data messages of 63 and 37 bytes.
    device.coproc_received(CLI_CHANNEL, clear=True)
    line = b"echo " + b"y" * 95
    term.send(line)
    term.read_until(line[-20:])
    sent = device.coproc_received(CLI_CHANNEL)
    assert [(p[0], len(p)) for p in sent] == [(0xBF, 64), (0xA5, 38)]
    assert sent[0][1:] + sent[1][1:] == line
    assert b"y" * 95 in term.run(b"", until=COPROC_PROMPT)

    # The co-processor's exit ends the connection: the device's own shell is back.
    term.run(b"exit", until=b"Co-processor shell closed")
    term.read_until(PROMPT)
    assert b"Available commands" in term.run(b"help")
    status = device.coproc_status()["cli"]
    assert status["spawns"] == 1 and not status["open"] and status["bad"] == 0


def test_co_processor_output_while_no_one_listens_does_not_stall_the_link(launch):
    device = start(launch)
    device.wait_link_up()
    # More than the bridge's buffer holds, with no shell connection open: dropped, and every
    # other channel keeps going.
    assert device.call("coproc_cli_output", bytes=6000)["ok"]
    device.key("ok")
    device.wait_log("InputKeyOk InputTypeRelease")
    # A new connection starts clean: the co-processor's banner first, nothing of the old output.
    term = greeted(device.shell_port)
    term.send(b"sl_cli\r")
    out = term.read_until(COPROC_PROMPT)
    assert b"x" * 10 not in out and b"NWP shell" in out


def test_a_dropped_connection_ends_the_co_processor_session(launch):
    device = start(launch)
    device.wait_link_up()
    term = greeted(device.shell_port)
    term.send(b"sl_cli\r")
    term.read_until(COPROC_PROMPT)
    term.close()
    device.wait_until(lambda: device.coproc_status()["cli"]["disconnects"] == 1, WAIT,
                      "the co-processor told of the end")
    # Once the session is gone (its sl_cli ended with it), the bridge is free for the next user.
    device.wait_log("[CliSocketClient] \x1b[0mClosed")
    again = greeted(device.shell_port)
    again.send(b"sl_cli\r")
    again.read_until(COPROC_PROMPT)


@pytest.mark.skipif(subprocess.run(["which", "nc"], capture_output=True).returncode != 0, reason="no nc")
@pytest.mark.parametrize("typed", [b"help\rexit\r", b"help\r"], ids=["exit", "end-of-input"])
def test_nc_gets_the_shell(launch, typed):
    """nc sends its input and ends it (a half-close, -N): what it sent still runs and its output
    comes back; the end of input is the shell's Ctrl+D, so the device closes the session."""
    device = start(launch)
    run = subprocess.run(["nc", "-N", "127.0.0.1", str(device.shell_port)], input=typed,
                         capture_output=True, timeout=WAIT)
    assert b"Available commands" in run.stdout, run.stdout[-500:]
    assert run.returncode == 0


def test_device_commands_read_the_light_sensor_and_play_a_card_sound(launch):
    device = start(launch)
    assert device.call("lux", value=250)["ok"]
    term = greeted(device.shell_port)
    out = term.run(b"light_sensor")
    assert b"data0: " in out and b"data1: " in out
    device.wait_until(lambda: b"lux  : 250" in term.run(b"light_sensor"), what="the sensor's 250 lux")
    assert b"does not exist" in term.run(b"audio start /ext/sound/none.snd")
    out = term.run(b"audio start /ext/sound/START/chime.snd")
    device.wait_until(lambda: device.call("audio")["samples"] > 0, what=f"the amplifier's first samples ({out})")
    term.run(b"audio stop")
    device.wait_until(lambda: not device.call("audio")["playing"], what="the sound stopped")
    assert b"Usage:" in term.run(b"audio loud")
