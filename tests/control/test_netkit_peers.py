"""Netkit against real peers over the USB network (root only): the netkit probe firmware, run by the
launcher in the device's place, makes TLS 1.3 and TLS 1.2 handshakes with openssl s_server in a
network namespace behind a TAP device, with a test CA made here; a wrong name and a certificate
from another CA are refused; curl in the namespace gets the probe's route on port 80."""
import datetime
import os
import pathlib
import re
import shutil
import subprocess
import time

import pytest

from conftest import FIRMWARE, LAUNCHER
from tazu_control import WAIT, Launcher, wait_usb_mounted
from test_usb_network import in_ns, sh, tap_namespace  # noqa: F401 (the fixture)

PROBE = os.environ.get("TAZU_NETKIT_PROBE", str(pathlib.Path(FIRMWARE).parent / "tazu_netkit_probe"))
DEVICE = "10.0.4.20"
PEER = "10.0.4.21"
NAME = "tazu-peer.test"


def make_pki(d):
    """Two CAs; a server certificate for NAME and PEER from each."""
    def ssl(*args):
        run = subprocess.run(["openssl", *args], cwd=d, capture_output=True, text=True)
        assert run.returncode == 0, run.stderr

    ext = d / "server.ext"
    ext.write_text("subjectAltName=DNS:%s,IP:%s\nbasicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n" % (NAME, PEER))
    for ca in ("ca", "other"):
        ssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj", "/CN=Tazu test %s" % ca)
        ssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca + "-server.key", "-out", ca + "-server.csr", "-subj", "/CN=" + NAME)
        ssl("x509", "-req", "-in", ca + "-server.csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", ca + "-server.pem")


def start_server(ns, d, port, version, ca, mode="-rev"):
    """openssl s_server in the namespace, echoing each line reversed (-rev) or answering GET with a
    page (-www); waits until it listens."""
    log = open(d / ("s_server-%d.log" % port), "w")
    proc = subprocess.Popen(
        ["ip", "netns", "exec", ns, "openssl", "s_server", "-accept", str(port), version,
         "-cert", str(d / (ca + "-server.pem")), "-key", str(d / (ca + "-server.key")), mode],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, cwd=d)
    deadline = time.monotonic() + 10
    while "ACCEPT" not in (d / ("s_server-%d.log" % port)).read_text():
        assert proc.poll() is None and time.monotonic() < deadline, (d / ("s_server-%d.log" % port)).read_text()
        time.sleep(0.05)
    return proc


def curl(ns, path):
    run = in_ns(ns, "curl", "-sS", "-m", "10", "-w", "\n%{http_code}", "http://%s%s" % (DEVICE, path),
                check=False, timeout=30)
    assert run.returncode == 0, run.stderr
    body, code = run.stdout.rsplit("\n", 1)
    return int(code), body


def test_tls_client_and_http_route_against_real_peers(tap_namespace, tmp_path, monkeypatch):  # noqa: F811
    if not shutil.which("openssl") or not shutil.which("curl"):
        pytest.skip("needs openssl and curl")
    if not os.path.exists(PROBE):
        pytest.skip("the netkit probe is not built: " + PROBE)
    ns = tap_namespace
    pki = tmp_path / "pki"
    pki.mkdir()
    make_pki(pki)
    ca = pki / "ca.pem"
    cases = [
        ("tls13", "tls://%s:4433" % PEER, NAME),
        ("tls12", "tls://%s:4434" % PEER, NAME),
        ("by_address", "tls://%s:4433" % PEER, "-"),  # the name checked is the URL's host
        ("wrong_name", "tls://%s:4433" % PEER, "wrong.test"),
        ("other_ca", "tls://%s:4435" % PEER, NAME),
        ("https_get", "https://%s:4436" % PEER, NAME),
    ]
    monkeypatch.setenv("TAZU_PROBE_CASES", ";".join("%s %s %s %s" % (n, u, s, ca) for n, u, s in cases))

    device = Launcher(LAUNCHER, PROBE, tmp_path / "state", "--usb", "tap:" + ns)
    servers = []
    try:
        device.wait_log("Startup complete", timeout=WAIT)
        # The certificates are valid from now: the device's clock must say so.
        now = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=5)
        assert device.call("rtc", set=now.strftime("%Y-%m-%dT%H:%M:%S.000Z"))["ok"]
        sh("ip", "link", "set", ns, "netns", ns)
        in_ns(ns, "ip", "link", "set", "lo", "up")
        in_ns(ns, "ip", "addr", "add", PEER + "/24", "dev", ns)
        in_ns(ns, "ip", "link", "set", ns, "up")
        wait_usb_mounted(device)
        servers.append(start_server(ns, pki, 4433, "-tls1_3", "ca"))
        servers.append(start_server(ns, pki, 4434, "-tls1_2", "ca"))
        servers.append(start_server(ns, pki, 4435, "-tls1_3", "other"))
        servers.append(start_server(ns, pki, 4436, "-tls1_3", "ca", "-www"))

        # curl reaches the probe's route over the USB network (the first try may wait for ARP).
        code, body = curl(ns, "/probe")
        assert code == 200 and body.startswith("netkit probe on "), body
        assert curl(ns, "/nothing")[0] == 404
        assert curl(ns, "/probe/run") == (200, "running %d cases\n" % len(cases))

        device.wait_log("all cases done", timeout=120)
        log = device.debug_log()
        results = dict(re.findall(r"\] \S*case (\w+): ([^\r\n]*)", log))
        assert set(results) == {c[0] for c in cases}, log
        assert re.fullmatch(r"handshake TLSv1\.3 TLS1-3-\S+, echo ok", results["tls13"]), results
        assert re.fullmatch(r"handshake TLSv1\.2 TLS-ECDHE-ECDSA-\S+, echo ok", results["tls12"]), results
        assert re.fullmatch(r"handshake TLSv1\.3 \S+, echo ok", results["by_address"]), results
        assert results["wrong_name"] == (
            "error: TLS handshake failed: the server's certificate is not for the expected name"), results
        assert results["other_ca"] == (
            "error: TLS handshake failed: the server's certificate is not signed by a trusted CA"), results
        # HTTP over TLS: the request queued before the handshake, the page read to the close.
        assert re.fullmatch(r"handshake TLSv1\.3 \S+, http 200 with [1-9]\d+ body bytes", results["https_get"]), results
        # The servers saw the versions they were made for and the probe's lines (no others).
        tls13 = (pki / "s_server-4433.log").read_text()
        tls12 = (pki / "s_server-4434.log").read_text()
        assert "Protocol version: TLSv1.3" in tls13 and "Protocol version: TLSv1.2" in tls12
        # The probe drains after the echo: close_notify ends the session, not a bare TCP close.
        assert "CONNECTION CLOSED" in tls12 and "unexpected eof" not in tls12 + tls13, tls12
    finally:
        for proc in servers:
            proc.terminate()
            proc.wait(5)
        out, err = device.stop()
        if err:
            print(err)
