"""The web interface in headless Chromium (playwright-core, web_browser.js), served by the device
through `make run`'s USB cable (127.0.0.1:PORT forwarded to its port 80): the page shows the API
version and access mode, reads the timer, and its start, pause and stop reach the device."""
import json
import os
import shutil
import subprocess
import urllib.request

import pytest

from conftest import LAUNCHER, FIRMWARE
from tazu_control import WAIT, Launcher, free_port, wait_usb_mounted

SCRIPT = os.path.join(os.path.dirname(__file__), "web_browser.js")
CHROMIUM = shutil.which("chromium")


def node_path():
    if not shutil.which("node") or not shutil.which("npm"):
        return None
    root = subprocess.run(["npm", "root", "-g"], capture_output=True, text=True).stdout.strip()
    return root if os.path.isdir(os.path.join(root, "playwright-core")) else None


def test_the_interface_drives_the_timer(tmp_path):
    modules = node_path()
    if not CHROMIUM or not modules:
        pytest.skip("needs chromium and playwright-core (tools/setup.sh installs both)")
    port = free_port()
    device = Launcher(LAUNCHER, FIRMWARE, tmp_path / "state", "--http-port", str(port))
    try:
        device.wait_log("[WebSrv]", timeout=WAIT)
        wait_usb_mounted(device)
        base = "http://127.0.0.1:%d" % port

        def snapshot():
            with urllib.request.urlopen(base + "/api/tazu/snapshot", timeout=10) as r:
                return json.load(r)
        device.wait_until(lambda: snapshot(), what="the API over the cable")
        run = subprocess.run(["node", SCRIPT, base, CHROMIUM], capture_output=True, text=True, timeout=180,
                             env=dict(os.environ, NODE_PATH=modules))
        assert run.returncode == 0, run.stderr
        out = json.loads(run.stdout)
        steps = {s["step"]: s for s in out["steps"]}
        assert [s["step"] for s in out["steps"]] == ["loaded", "start", "pause", "start", "stop"], out
        loaded = steps["loaded"]
        assert loaded["version"] == "11.0.0" and loaded["access"] == "disabled", loaded
        assert loaded["timer"] == "stopped" and loaded["type"] == "not started", loaded
        assert '"title": "tazu"' in loaded["profile"], loaded
        assert [s["timer"] for s in out["steps"]] == ["stopped", "running", "paused", "running", "stopped"]
        assert all(s["status"] == "" for s in out["steps"]), out
        assert not out["failed"] and not [c for c in out["console"] if c.startswith("error")], out
        # The device holds what the page did: its last run, infinite and running when stopped
        # (a stop ends the run without becoming the snapshot), started by the page.
        held = snapshot()
        assert held["snapshot"]["type"] == "INFINITE" and held["snapshot"]["is_paused"] is False, held
        assert held["snapshot_timestamp_ms"] > 0
    finally:
        out, err = device.stop()
