"""The USB network gadget against the computer on its cable: the launcher's user-mode stack
(libslirp, forwarding 127.0.0.1 ports to the device) and, as root, a TAP device in a network
namespace with real peers (busybox udhcpc, ping, iperf 2)."""
import os
import shutil
import socket
import subprocess
import time
import uuid

import pytest

from tazu_control import WAIT, free_port, usb, usb_device_serial, wait_usb_mounted


def connect_outcome(port, timeout=5.0):
    """What a TCP client on 127.0.0.1:port sees once its bytes reach the device."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        try:
            c.sendall(b"GET / HTTP/1.0\r\n\r\n")
            data = c.recv(100)
            return "closed" if data == b"" else "data"
        except ConnectionResetError:
            return "reset"
        except socket.timeout:
            return "timeout"


def wait_serving(device):
    """The web server's listener comes up on its own thread, after the boot and often after the
    cable has enumerated: until then a connection is refused."""
    device.wait_log("[WebSrv] \033[0mserving on port 80", timeout=WAIT)


def test_user_mode_cable_reaches_the_device(launch):
    web, iperf = free_port(), free_port()
    device = launch("--usb-forward", "%d:80" % web, "--usb-forward", "%d:5001" % iperf)
    device.wait_log("Startup complete", timeout=WAIT)
    wait_usb_mounted(device)
    wait_serving(device)
    state = usb(device)
    assert state["mode"] == "user" and state["plugged"] and state["connected"]
    # The web server answers on port 80, which proves the path.
    assert connect_outcome(web) == "data"
    assert usb(device)["frames_from_device"] > 0
    # The iperf server takes a real iperf 2 client.
    if shutil.which("iperf"):
        run = subprocess.run(["iperf", "-c", "127.0.0.1", "-p", str(iperf), "-t", "1", "-y", "C"],
                             capture_output=True, text=True, timeout=30)
        assert run.returncode == 0, run.stderr
        bits_per_second = int(run.stdout.strip().splitlines()[-1].split(",")[-1])
        assert bits_per_second > 0
    else:
        with socket.create_connection(("127.0.0.1", iperf), timeout=5):
            pass


def test_the_computer_enumerates_the_device_before_frames_flow(launch):
    web = free_port()
    device = launch("--usb-forward", "%d:80" % web)
    device.wait_log("Startup complete", timeout=WAIT)
    wait_usb_mounted(device)
    state = usb(device)
    assert state["enumerated"] and state["error"] == "", state
    assert (state["vid"], state["pid"]) == (0x1209, 0x0001)
    assert state["manufacturer"] == "Zembrik"
    assert state["product"] == "TAZU Bar USB Ethernet"
    assert state["serial"] == usb_device_serial(device)
    assert len(state["mac"]) == 12 and state["mac"] == state["mac"].upper()
    int(state["mac"], 16)
    assert state["max_segment_size"] == 1514
    assert state["landing_page"] == "http://zadidiz.local"  # the WebUSB vendor request
    assert state["ms_os_compatible_id"] == "WINNCM"  # the Microsoft OS 2.0 descriptor set
    wait_serving(device)
    assert connect_outcome(web) == "data"


def test_unplugging_the_cable_unmounts_and_plugging_mounts_again(launch):
    web = free_port()
    device = launch("--usb-forward", "%d:80" % web)
    device.wait_log("Startup complete", timeout=WAIT)
    wait_usb_mounted(device)
    enumerations = usb(device)["enumerations"]
    assert usb(device, plug=False)["plugged"] is False
    wait_usb_mounted(device, False)
    before = usb(device)["frames_from_device"]
    time.sleep(0.5)
    assert usb(device)["frames_from_device"] == before  # the device sends nothing while unplugged
    usb(device, plug=True)
    wait_usb_mounted(device)
    assert usb(device)["enumerations"] == enumerations + 1  # enumerated afresh
    device.wait_until(lambda: connect_outcome(web) == "data", timeout=10,
                      what="the device answering again")


def test_a_suspended_bus_carries_no_frames_and_resumes_without_enumerating(launch):
    web = free_port()
    device = launch("--usb-forward", "%d:80" % web)
    device.wait_log("Startup complete", timeout=WAIT)
    wait_usb_mounted(device)
    enumerations = usb(device)["enumerations"]
    state = usb(device, suspend=True)
    assert state["suspended"] and state["mounted"]  # still configured
    time.sleep(0.3)
    before = usb(device)
    # The computer's attempts to reach the device stay on its side of the cable.
    with socket.create_connection(("127.0.0.1", web), timeout=5):
        device.wait_until(lambda: usb(device)["frames_dropped"] > before["frames_dropped"], timeout=10,
                          what="a frame held back by the suspended bus")
    after = usb(device)
    assert after["frames_to_device"] == before["frames_to_device"]
    assert after["frames_from_device"] == before["frames_from_device"]
    usb(device, suspend=False)
    device.wait_until(lambda: connect_outcome(web) == "data", timeout=10,
                      what="the device answering after the resume")
    assert usb(device)["enumerations"] == enumerations


def test_cable_starts_unplugged_when_asked(launch):
    device = launch("--usb-unplugged")
    device.wait_log("Startup complete", timeout=WAIT)
    state = usb(device)
    assert state["plugged"] is False and state["mounted"] is False
    device.wait_until(lambda: usb(device)["connected"], what="the device connecting to the bus")
    state = usb(device)
    assert state["enumerations"] == 0 and not state["enumerated"]  # nothing on the bus to ask
    usb(device, plug=True)
    wait_usb_mounted(device)


# ---- Real peers on a TAP device in a network namespace (root only) ----

def sh(*args, check=True, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, check=check, **kw)


@pytest.fixture
def tap_namespace():
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun") or not shutil.which("ip"):
        pytest.skip("needs root, /dev/net/tun and iproute2")
    name = "tz" + uuid.uuid4().hex[:8]
    if sh("ip", "tuntap", "add", "dev", name, "mode", "tap", check=False).returncode != 0:
        pytest.skip("cannot make a TAP device here")
    if sh("ip", "netns", "add", name, check=False).returncode != 0:
        sh("ip", "link", "del", name, check=False)
        pytest.skip("cannot make a network namespace here")
    yield name
    sh("ip", "netns", "del", name, check=False)
    sh("ip", "link", "del", name, check=False)


def in_ns(ns, *args, **kw):
    return sh("ip", "netns", "exec", ns, *args, **kw)


def test_real_peers_on_a_tap_device(launch, tap_namespace, tmp_path):
    if not shutil.which("busybox"):
        pytest.skip("needs busybox (udhcpc)")
    ns = tap_namespace
    device = launch("--usb", "tap:" + ns)
    # The launcher holds the TAP open; the namespace gets the interface.
    device.wait_log("Startup complete", timeout=WAIT)
    sh("ip", "link", "set", ns, "netns", ns)
    in_ns(ns, "ip", "link", "set", "lo", "up")
    in_ns(ns, "ip", "link", "set", ns, "up")
    wait_usb_mounted(device)

    # busybox udhcpc takes its lease from the device's DHCP server.
    script = tmp_path / "udhcpc.sh"
    script.write_text('#!/bin/sh\n[ "$1" = bound ] && ip addr add "$ip/$mask" dev "$interface"\n'
                      'env | grep -E "^(ip|subnet|mask|router|dns|domain|serverid|lease)=" > "%s"\nexit 0\n'
                      % (tmp_path / "lease.env"))
    script.chmod(0o755)
    run = in_ns(ns, "busybox", "udhcpc", "-i", ns, "-n", "-q", "-t", "5", "-T", "2", "-s", str(script),
                check=False, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    lease = dict(line.split("=", 1) for line in (tmp_path / "lease.env").read_text().split())
    assert lease["ip"] == "10.0.4.21"
    assert lease["serverid"] == "10.0.4.20"
    assert lease["lease"] == "86400"
    assert lease["domain"] == "usb"
    assert "router" not in lease and "dns" not in lease  # empty router and DNS are left out

    ping = in_ns(ns, "ping", "-c", "3", "-W", "2", "10.0.4.20", check=False, timeout=30)
    assert ping.returncode == 0, ping.stdout

    if shutil.which("iperf"):
        run = in_ns(ns, "iperf", "-c", "10.0.4.20", "-t", "2", "-y", "C", check=False, timeout=60)
        assert run.returncode == 0, run.stderr
        assert int(run.stdout.strip().splitlines()[-1].split(",")[-1]) > 0

    # The mDNS name: a one-shot (legacy unicast) query to the group; the answer comes from the
    # device's own address, which dig does not take, so a few lines of Python ask instead.
    in_ns(ns, "ip", "route", "add", "224.0.0.0/4", "dev", ns, check=False)
    query = MDNS_QUERY % "zadidiz"
    run = in_ns(ns, "/usr/bin/python3", "-c", query, check=False, timeout=30)
    assert run.stdout.strip() == "10.0.4.20", run.stdout + run.stderr


MDNS_QUERY = r"""
import socket, struct
name = b"".join(bytes([len(p)]) + p for p in b"%s.local".split(b".")) + b"\0"
q = struct.pack(">HHHHHH", 0x1234, 0, 1, 0, 0, 0) + name + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for _ in range(5):
    s.sendto(q, ("224.0.0.251", 5353))
    try:
        data, peer = s.recvfrom(1500)
    except socket.timeout:
        continue
    if data[-4:] and len(data) > 12:
        print(socket.inet_ntoa(data[-4:]))
        break
"""
