#!/usr/bin/env python3
"""Update bundle throughput of the simulated device: boots it as `make run` does on a fresh state
directory, serves a bundle of random images from the test update server (HTTPS on 127.0.0.1,
reached over the simulated Wi-Fi), and installs it with the updater's shell command, timing each
step as the shell reports it: seconds per MiB of bundle for the download, the SHA-256 check and
the unpacking onto the card. The bundle is unsigned, so the installation stops at preparation
and the device keeps running.

Options other than its own (make bench passes the benchmark library's) are ignored."""
import argparse
import datetime
import hashlib
import json
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_bundle  # noqa: E402
from update_server import UpdateServer  # noqa: E402

WAIT = 120.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_log(state, text, proc):
    log = pathlib.Path(state, "debug.log")
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if log.exists() and text in log.read_text(errors="replace"):
            return
        if proc.poll() is not None:
            sys.exit("update bench: the launcher ended")
        time.sleep(0.05)
    sys.exit(f"update bench: {text!r} never came")


def card_put(card_tool, state, path, data):
    with tempfile.TemporaryDirectory() as tmp:
        local = os.path.join(tmp, os.path.basename(path))
        pathlib.Path(local).write_bytes(data)
        card = os.path.join(state, "card.img")
        subprocess.run([card_tool, "mkdir", card, os.path.dirname(path)], check=True, capture_output=True)
        subprocess.run([card_tool, "put", card, local, path], check=True, capture_output=True)


def control(state, **request):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(os.path.join(state, "control.sock"))
        s.sendall((json.dumps(request) + "\n").encode())
        reply = b""
        while not reply.endswith(b"\n"):
            reply += s.recv(65536)
        return json.loads(reply)


class Shell:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.seen = b""
        self.until(b">: ")

    def until(self, text):
        while text not in self.seen:
            chunk = self.sock.recv(65536)
            if not chunk:
                sys.exit("update bench: the shell closed")
            self.seen += chunk
        at = self.seen.index(text) + len(text)
        out, self.seen = self.seen[:at], self.seen[at:]
        return out

    def run(self, line, until=b">: "):
        self.sock.sendall(line + b"\r")
        return self.until(until)


def main():
    root = pathlib.Path(__file__).resolve().parents[1]
    p = argparse.ArgumentParser()
    p.add_argument("--firmware", required=True)
    p.add_argument("--stage", required=True)
    p.add_argument("--card-tool", required=True)
    p.add_argument("--launcher", default=os.environ.get("TAZU_LAUNCHER",
                                                        str(root / "build/host64/launcher/tazu_launcher")))
    p.add_argument("--mib", type=int, default=4, help="bundle size in MiB")
    a, _ = p.parse_known_args()
    if not os.access(a.launcher, os.X_OK):
        sys.exit(f"update bench: no launcher at {a.launcher} (make host64)")
    with tempfile.TemporaryDirectory() as tmp:
        www, pki, state = (os.path.join(tmp, n) for n in ("www", "pki", "state"))
        os.makedirs(www)
        os.makedirs(pki)
        stage = pathlib.Path(a.stage).read_bytes()
        files = {"stage.bin": update_bundle.stage_image(stage), "resources.bin": os.urandom(a.mib << 20)}
        manifest = update_bundle.manifest_for(files, dfu="", updater_resources="resources.bin")
        data = update_bundle.pack([("update.json", json.dumps(manifest).encode())] + sorted(files.items()))
        pathlib.Path(www, "bundle.tar.gz").write_bytes(data)
        server = UpdateServer(www, pki).start()
        subprocess.run([sys.executable, str(root / "tools/provision.py"), "--state", state], check=True,
                       capture_output=True)
        card_put(a.card_tool, state, "/ext/apps_assets/ca/cacert.pem", pathlib.Path(server.ca).read_bytes())
        shell = free_port()
        ports = ["--shell-port", str(shell), "--http-port", str(free_port()), "--wifi-http-port", str(free_port()),
                 "--wifi-shell-port", str(free_port())]
        proc = subprocess.Popen([a.launcher, "--state", state, "--firmware", a.firmware, *ports],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_log(state, "[CliSocketServer] \x1b[0mStarted", proc)
            now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
            control(state, cmd="rtc", set=now)
            wait_log(state, "[WifiSrv] \x1b[0mConnection success", proc)
            term = Shell(shell)
            deadline = time.monotonic() + WAIT
            while b"allowed: Success" not in term.run(b"updater status"):
                if time.monotonic() > deadline:
                    sys.exit("update bench: the updater never allowed an installation")
                time.sleep(0.2)
            sha = hashlib.sha256(data).hexdigest()
            url = f"https://update.sim:{server.port}/bundle.tar.gz"
            term.sock.sendall(f"updater install {url} {sha}\r".encode())
            start = time.monotonic()
            times = {}
            for step in (b"download", b"verify", b"unpack"):
                out = term.until(b"Step " + step + b": ")
                result = term.until(b"\r\n")
                times[step.decode()] = time.monotonic()
                if not result.startswith(b"Success"):
                    sys.exit(f"update bench: {step.decode()} failed: {result!r} {out[-200:]!r}")
            term.until(b"Installation ended")
        finally:
            try:
                control(state, cmd="stop")
            except OSError:
                pass
            proc.wait(30)
            server.stop()
    mib = len(data) / (1 << 20)
    download = times["download"] - start
    verify = times["verify"] - times["download"]
    unpack = times["unpack"] - times["verify"]
    print(f"update bench: bundle {mib:.2f} MiB (gzip of {a.mib} MiB of random images)")
    print(f"  download  {download / mib:7.3f} s/MiB  ({mib / download:.2f} MiB/s over HTTPS and the simulated Wi-Fi)")
    print(f"  sha256    {verify / mib:7.3f} s/MiB")
    print(f"  unpack    {unpack / mib:7.3f} s/MiB  (gunzip and tar onto the card)")
    print(f"  total     {(times['unpack'] - start) / mib:7.3f} s/MiB")


if __name__ == "__main__":
    main()
