"""SNTP end to end: the device's clock (read through the control socket's RTC) follows a real SNTP
server on 127.0.0.1, reached over the simulated Wi-Fi as "time.sim" (the simulator's DNS gives the
host alias, which slirp maps to 127.0.0.1). The settings file on the card sets the shortest boot
delay (60 s) and the server's port; the synchronisation in the background and the retry after a
failure (hours and minutes apart) are driven in scaled time by tazu_sntp_test."""
import calendar
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from conftest import ROOT
from tazu_control import WAIT

CARD_TOOL = os.environ["TAZU_CARD_TOOL"]
NTP_EPOCH = 2208988800
BOOT_DELAY = 60
SYNCED = "Exact UTC time: "
ADJUSTED = "RTC time adjusted by +"
NEVER_SET_MS = calendar.timegm((2001, 1, 1, 0, 0, 0)) * 1000


def ntp_stamp(seconds):
    whole = int(seconds)
    return struct.pack("!II", (whole + NTP_EPOCH) & 0xFFFFFFFF, int((seconds - whole) * 2**32))


class SntpServer:
    """An SNTP server on 127.0.0.1 whose clock is this machine's plus `offset_s`. `answers` says
    what each request gets: "good" (a stratum 2 answer), or only wrong ones: "spoof" (a
    far-off time from another port of the host, then an answer in client mode from its own)."""

    def __init__(self, offset_s, answers="good"):
        self.offset_s = offset_s
        self.answers = answers
        self.requests = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def answer(self, request, seconds, mode=4):
        return (bytes([(4 << 3) | mode, 2, 6, 0xEC]) + bytes(8) + b"LOCL" + ntp_stamp(seconds - 1)
                + request[40:48] + ntp_stamp(seconds) + ntp_stamp(seconds))

    def run(self):
        while not self.stop:
            try:
                request, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            if len(request) < 48:
                continue
            self.requests += 1
            now = time.time() + self.offset_s
            if self.answers == "good":
                self.sock.sendto(self.answer(request, now), peer)
            else:
                self.other.sendto(self.answer(request, now + 3 * 365 * 86400), peer)
                self.sock.sendto(self.answer(request, now + 4 * 365 * 86400, mode=3), peer)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()
        self.other.close()


def provision(state_dir, port):
    """A provisioned card whose SNTP settings ask time.sim:port after the shortest boot delay."""
    subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", str(state_dir)],
                   check=True, capture_output=True)
    settings = {"version": 1, "values": {"is_enabled": True, "server_address": f"udp://time.sim:{port}",
                                         "timezone": "Universal", "boot_delay": BOOT_DELAY,
                                         "background_sync_interval": 10800, "retry_sync_interval": 600,
                                         "time_format": "24h"}}
    card = os.path.join(str(state_dir), "card.img")
    with tempfile.TemporaryDirectory() as tmp:
        local = os.path.join(tmp, "settings.json")
        with open(local, "w") as f:
            json.dump(settings, f)
        subprocess.run([CARD_TOOL, "mkdir", card, "/ext/apps_data/sntp"], check=True, capture_output=True)
        subprocess.run([CARD_TOOL, "put", card, local, "/ext/apps_data/sntp/settings.json"], check=True,
                       capture_output=True)


def start(launch, tmp_path, name, server):
    state = tmp_path / name
    provision(state, server.port)
    device = launch(state_dir=state)
    device.wait_log("Startup complete")
    assert device.call("rtc", set=NEVER_SET_MS)["ok"]
    return device


def clock_ms(device):
    return device.call("rtc")["epoch_ms"]


def near(device, server, slack_s=10):
    """The device's clock within `slack_s` of the server's."""
    return abs(clock_ms(device) / 1000 - (time.time() + server.offset_s)) < slack_s


def test_clock_follows_the_server_after_boot_and_its_jump_and_an_unanswered_clock_is_left(launch, tmp_path):
    good = SntpServer(offset_s=3 * 86400 + 0.5)
    bad = SntpServer(offset_s=0, answers="spoof")
    try:
        device = start(launch, tmp_path, "synced", good)
        lone = start(launch, tmp_path, "unanswered", bad)
        boot_wait = BOOT_DELAY + 2 * WAIT

        # After the boot delay the clock is the server's, 3 days ahead of this machine's (the RTC is
        # set, and says so, just after the time is logged).
        device.wait_log(SYNCED, timeout=boot_wait)
        device.wait_log(ADJUSTED)
        assert near(device, good), (clock_ms(device), device.debug_log())
        log = device.debug_log()
        assert "SNTP time update failed" not in log
        assert good.requests == 1

        # The server that only sends wrong answers (another port, client mode) is asked, gives up
        # on after the client's wait, and leaves the clock where it was: still 2001.
        lone.wait_log("SNTP time update failed", timeout=boot_wait)
        assert bad.requests == 1
        assert NEVER_SET_MS <= clock_ms(lone) < NEVER_SET_MS + 86400000
        assert SYNCED not in lone.debug_log()

        # The server's time jumps 20 days and 12.5 s on; the device's next synchronisation (here
        # the one after a reset, with the clock kept) follows it.
        good.offset_s += 20 * 86400 + 12.5
        assert not near(device, good)
        device.call("reset")
        device.wait_log(SYNCED, count=2, timeout=boot_wait)
        device.wait_log(ADJUSTED, count=2)
        assert near(device, good), (clock_ms(device), device.debug_log())
        assert good.requests == 2
    finally:
        good.close()
        bad.close()
