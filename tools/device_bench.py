"""The simulated device as `make run` starts it, for benchmark scripts: a provisioned state
directory with the files a benchmark serves on its card, the launcher started on it, and plain
HTTP helpers. Each benchmark imports this and measures; nothing here measures."""
import argparse
import contextlib
import http.client
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/control"))
from tazu_control import free_port  # noqa: E402,F401  (the benches take their ports from here)

WWW = "/ext/apps_assets/web_server/www"


def arguments(name, **defaults):
    """The firmware and launcher paths, and each of `defaults` as --NAME; options other than these
    (make bench passes the benchmark library's) are ignored."""
    parser = argparse.ArgumentParser(prog=name)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--launcher", default=os.environ.get(
        "TAZU_LAUNCHER", str(ROOT / "build/host64/launcher/tazu_launcher")))
    for key, value in defaults.items():
        parser.add_argument("--" + key.replace("_", "-"), type=type(value), default=value)
    args, _ = parser.parse_known_args()
    if not os.access(args.launcher, os.X_OK):
        sys.exit(f"{name}: no launcher at {args.launcher} (make host64)")
    return args


def get(conn, path, name="bench"):
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        sys.exit(f"{name}: {path} answered {r.status}")
    return body


def wait_ready(port, proc, name="bench", timeout=90.0):
    """Until GET /api/version answers on 127.0.0.1:port, or the launcher ends, or `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{name}: the launcher ended during the boot")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            get(conn, "/api/version", name)
            conn.close()
            return
        except (OSError, http.client.HTTPException):
            time.sleep(0.2)
    sys.exit(f"{name}: nothing answered on {port}")


@contextlib.contextmanager
def device(args, launcher_args, files=None, name="bench"):
    """The launcher on a fresh state directory whose card holds `files` ({name: bytes}) in the web
    server's folder; yields the launcher's process (its `state_dir` the state directory) and stops it
    on leaving."""
    card_tool = os.environ.get("TAZU_CARD_TOOL", str(pathlib.Path(args.firmware).parent / "platform/fat/tazu_card"))
    env = dict(os.environ, TAZU_CARD_TOOL=card_tool)
    with tempfile.TemporaryDirectory(prefix=f"tazu-{name}-") as tmp:
        state = os.path.join(tmp, "state")
        subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", state], env=env,
                       check=True, capture_output=True)
        for file_name, data in (files or {}).items():
            path = os.path.join(tmp, file_name)
            with open(path, "wb") as f:
                f.write(data)
            subprocess.run([card_tool, "put", os.path.join(state, "card.img"), path, WWW],
                           check=True, capture_output=True)
        proc = subprocess.Popen([args.launcher, "--state", state, "--firmware", args.firmware, *launcher_args],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=env)
        proc.state_dir = state
        try:
            yield proc
        finally:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
