"""Firmware updates end to end: the device on the simulated Wi-Fi reaches a test update server
(HTTPS on 127.0.0.1 with a CA made here, reached as update.sim through the host alias); the
updater's shell command drives checks and installations as a person at the shell would. A signed
bundle is installed through the boot-to-update path and our update stage into a new firmware
image; every broken bundle is refused with its status, and a power cut at each step leaves a
device that boots."""
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile

import pytest

from conftest import ROOT, FIRMWARE
from tazu_control import WAIT, free_port
from test_shell import PROMPT, Terminal
from test_storage import assert_card_is_sound

sys.path.insert(0, str(ROOT / "tools"))
import update_bundle  # noqa: E402
from update_server import UpdateServer  # noqa: E402

CARD_TOOL = os.environ["TAZU_CARD_TOOL"]
STAGE = os.path.join(os.path.dirname(CARD_TOOL), "../../sim/launcher/stage/tazu_update_stage")
STARTED = "[CliSocketServer] \x1b[0mStarted"
NEW_VERSION = "v2.1"
DIRECTORY = "zadidiz-firmware/directory.json"


def card_put(state, path, data):
    with tempfile.TemporaryDirectory() as tmp:
        local = os.path.join(tmp, os.path.basename(path))
        with open(local, "wb") as f:
            f.write(data)
        card = str(state / "card.img")
        subprocess.run([CARD_TOOL, "mkdir", card, os.path.dirname(path)], check=True, capture_output=True)
        subprocess.run([CARD_TOOL, "put", card, local, path], check=True, capture_output=True)


def card_cat(state, path):
    run = subprocess.run([CARD_TOOL, "cat", str(state / "card.img"), path], capture_output=True)
    return run.stdout if run.returncode == 0 else None


@pytest.fixture
def server(tmp_path):
    root = tmp_path / "www"
    (root / "zadidiz-firmware").mkdir(parents=True)
    pki = tmp_path / "pki"
    pki.mkdir()
    s = UpdateServer(str(root), str(pki)).start()
    s.root = root
    yield s
    s.stop()


def serve(server, name, data):
    (server.root / name).write_bytes(data)
    return f"https://update.sim:{server.port}/{name}", hashlib.sha256(data).hexdigest()


def url(server, name, fault=None):
    return f"https://update.sim:{server.port}/" + (f"{fault}/" if fault else "") + name


def start(launch, tmp_path, server, **settings):
    state = tmp_path / "state"
    subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", str(state)], check=True,
                   capture_output=True)
    with open(server.ca, "rb") as f:
        card_put(state, "/ext/apps_assets/ca/cacert.pem", f.read())
    values = {"check_url": url(server, DIRECTORY), "autoupdate_enabled": False}
    values.update(settings)
    card_put(state, "/ext/apps_data/updater/settings.json", json.dumps({"version": 1, "values": values}).encode())
    shell, http = free_port(), free_port()
    device = launch("--shell-port", str(shell), "--http-port", str(http), state_dir=state)
    device.shell_port, device.http_port = shell, http
    device.state = state
    device.wait_log(STARTED)
    # Certificates are checked against the clock.
    now = datetime.datetime.now(datetime.timezone.utc)
    assert device.call("rtc", set=now.strftime("%Y-%m-%dT%H:%M:%S.000Z"))["ok"]
    device.wait_log("[WifiSrv] \x1b[0mConnection success")
    return device


def shell(device):
    """The shell over the cable, once the updater would allow an installation (the battery read)."""
    term = Terminal(device.shell_port)
    term.read_until(PROMPT)
    device.wait_until(lambda: b"allowed: Success" in term.run(b"updater status"), what="the updater's allowance")
    return term


def install(term, bundle_url, sha=None):
    """The step lines of one installation that ends (fails) in the running firmware."""
    out = term.run(f"updater install {bundle_url} {sha or ''}".encode(), until=b"Installation ended")
    return re.findall(r"Step (\w+): ([^\r\n]+)", out.decode(errors="replace"))


def stage_program():
    with open(STAGE, "rb") as f:
        return f.read()


def files_for(firmware=None):
    files = {"stage.bin": update_bundle.stage_image(stage_program())}
    if firmware is not None:
        files["firmware.bin"] = firmware
    return files


def bundle(files, manifest=None, sign=True, extra=(), compress="gz", fmt=tarfile.PAX_FORMAT):
    m = manifest if manifest is not None else update_bundle.manifest_for(files, dfu="firmware.bin" if "firmware.bin" in files else "")
    if sign:
        m = update_bundle.sign(files, m)
    entries = [("update.json", json.dumps(m).encode())] + sorted(files.items()) + list(extra)
    return update_bundle.pack(entries, compress, fmt)


def signed_manifest_then(files, change):
    m = update_bundle.sign(files, update_bundle.manifest_for(files, dfu=""))
    change(m)
    return m


DOWNLOAD_FAILED = [("download", "Failed to download update bundle")]
INVALID = [("download", "Success"), ("verify", "Success"), ("unpack", "Success"),
           ("prepare", "Failed to validate manifest")]
UNPACK_FAILED = [("download", "Success"), ("verify", "Success"), ("unpack", "Failed to unpack tar file")]


def broken_bundles():
    """(name, bundle bytes, fault mode, wrong sha, the steps' results)."""
    f = files_for()
    good = bundle(f)
    gz = bytearray(good)
    gz[len(gz) // 2] ^= 0xFF
    rows = [
        ("a 404 with a body", good, "404", False, DOWNLOAD_FAILED),
        ("a body cut off before its length", good, "truncate", False, DOWNLOAD_FAILED),
        ("a server that stalls", good, "stall", False, DOWNLOAD_FAILED),
        ("a directory's wrong digest", good, None, True,
         [("download", "Success"), ("verify", "SHA256 checksum verification failed")]),
        ("random bytes", os.urandom(4096), None, False, UNPACK_FAILED),
        ("a corrupt gzip stream", bytes(gz), None, False, UNPACK_FAILED),
        ("no manifest", update_bundle.pack(sorted(f.items())), None, False,
         [("download", "Success"), ("verify", "Success"), ("unpack", "Success"), ("prepare", "Manifest not found")]),
        ("manifest version 2", bundle(f, signed_manifest_then(f, lambda m: None) | {"version": 2}, sign=False),
         None, False, INVALID),
        ("another target", bundle(f, update_bundle.manifest_for(f, target=22, dfu="")), None, False, INVALID),
        ("no stage", bundle(f, update_bundle.manifest_for(f, stage="", dfu="")), None, False, INVALID),
        ("a stage CRC mismatch", bundle(f, update_bundle.manifest_for(f, dfu="") | {"updater_stage_crc32": 1}),
         None, False, INVALID),
        ("unsigned", bundle(f, sign=False), "nolength", False, INVALID),
        ("a signature over other content",
         bundle(f, signed_manifest_then(f, lambda m: m.update(update_name="other")), sign=False), None, False,
         INVALID),
        ("an image digest mismatch",
         bundle(f, signed_manifest_then(f, lambda m: m.update(updater_stage_sha256="00" * 32)), sign=False), None,
         False, INVALID),
        ("an entry climbing out with ../", bundle(f, extra=[("../escape.txt", b"x")]), None, False, UNPACK_FAILED),
    ]
    return rows


def test_broken_bundles_are_refused_with_their_status_and_the_device_runs_on(launch, tmp_path, server):
    device = start(launch, tmp_path, server)
    term = shell(device)
    failures = []
    for i, (name, data, fault, wrong_sha, expected) in enumerate(broken_bundles()):
        _, sha = serve(server, f"b{i}.tar.gz", data)
        got = install(term, url(server, f"b{i}.tar.gz", fault), "ab" * 32 if wrong_sha else sha)
        if got != expected:
            failures.append((name, got))
    assert not failures, failures
    # Nothing was handed over: no pointer, still the first boot.
    assert card_cat(device.state, "/ext/.sys_update.txt") is None
    assert device.call("status")["boots"] == 1


def boot_commit(log):
    return re.findall(r"Git Commit:\t\t([0-9a-z]{8})", log)


def boot_versions(log):
    return re.findall(r"Firmware version:\t(\S+)", log)


def test_a_signed_bundle_is_found_installed_and_booted_into(launch, tmp_path, server):
    device = start(launch, tmp_path, server)
    old = boot_versions(device.debug_log())[0]
    assert len(old) == len(NEW_VERSION)
    subprocess.run(["strip", "-o", str(tmp_path / "fw"), FIRMWARE], check=True)
    image = update_bundle.patch_version((tmp_path / "fw").read_bytes(), old, NEW_VERSION)
    # A radio stack image ("2.11.0.0.4" is what the simulator reports; this one is 2.11.0.0.5):
    # the co-processor is asked through its shell, and the flag says it must be flashed.
    rps = bytearray(64)
    rps[12:16] = bytes([0, 0, 11, 2])  # build, security, minor, major
    rps[44:48] = bytes([5, 0, 0, 0])  # patch, customer, rom, chip
    files = files_for(image) | {"radio.rps": bytes(rps)}
    data = bundle(files, update_bundle.manifest_for(files, dfu="firmware.bin", updater_sil_radio_fw="radio.rps"))
    bundle_url, sha = serve(server, "bundle.tar.gz", data)
    directory = {"channels": [
        {"id": "beta", "versions": [{"version": "beta1", "changelog": "", "files": [
            {"target": "f21", "url": bundle_url, "type": "update_tgz", "sha256": sha}]}]},
        {"id": "release", "versions": [
            {"version": "old", "changelog": "first", "files": [
                {"target": "f21", "url": url(server, "nothing"), "type": "update_tgz", "sha256": "00" * 32}]},
            {"version": NEW_VERSION, "changelog": "the new one", "files": [
                {"target": "f22", "url": url(server, "other-target"), "type": "update_tgz", "sha256": sha},
                {"target": "f21", "url": url(server, "zip"), "type": "zip", "sha256": sha},
                {"target": "f21", "url": url(server, "nosha"), "type": "update_tgz"},
                {"target": "f21", "url": bundle_url, "type": "update_tgz", "sha256": sha}]}]}]}
    (server.root / DIRECTORY).write_text(json.dumps(directory))
    term = shell(device)
    assert f"Check: available {NEW_VERSION}" in term.run(b"updater check").decode()
    out = term.run(b"updater install", until=b"Step prepare: Success")
    assert re.findall(rb"Step (\w+): Success", out) == [b"download", b"verify", b"unpack", b"prepare"]
    # Apply: the device restarts through the update stage into the new image.
    device.wait_log("Startup complete", count=2, timeout=2 * WAIT)
    log = device.debug_log()
    assert boot_versions(log) == [old, NEW_VERSION]
    assert "Boot mode 0" in log.split("Firmware version:\t" + NEW_VERSION)[1]
    status = device.call("status")
    assert status["boots"] == 3 and status["last_exit"] == "update_stage"
    # The pointer and the session file the stage read.
    assert card_cat(device.state, "/ext/.sys_update.txt") == b"/ext/update/staging/update.json"
    assert json.loads(card_cat(device.state, "/ext/.update_session.json")) == {
        "do_update_u5_firmware": True, "do_update_917_firmware": False, "do_update_917_radio_stack": True,
        "do_update_resources": False}
    assert (device.state / "firmware/tazu_firmware").read_bytes() == image
    # The running firmware reports the new version, and a check now finds nothing new.
    device.wait_log("[WifiSrv] \x1b[0mConnection success", count=2)
    term = shell(device)
    assert "Check: not available" in term.run(b"updater check").decode()
    assert version_route(device, device.http_port)["firmware"] == NEW_VERSION
    device.call("stop")
    device.wait_exit()
    assert_card_is_sound(device.state / "card.img", tmp_path)


def test_the_version_route_reports_the_running_image(launch, tmp_path, server):
    http = free_port()
    state = tmp_path / "state"
    device = launch("--http-port", str(http), state_dir=state)
    device.wait_log("Startup complete")
    commit = boot_commit(device.debug_log())[0]
    assert version_route(device, http)["firmware"] == commit


def version_route(device, port):
    """GET /api/version over the cable, once the device answers."""
    def get():
        run = subprocess.run(["curl", "-s", "-m", "5", f"http://127.0.0.1:{port}/api/version"],
                             capture_output=True, text=True)
        return json.loads(run.stdout) if run.returncode == 0 and run.stdout else None
    return device.wait_until(get, what="an answer from /api/version")


def new_image(tmp_path, device):
    """This build's firmware, stripped, reporting NEW_VERSION; and the running version."""
    old = boot_versions(device.debug_log())[0]
    subprocess.run(["strip", "-o", str(tmp_path / "fw"), FIRMWARE], check=True)
    return update_bundle.patch_version((tmp_path / "fw").read_bytes(), old, NEW_VERSION), old


def offer(server, bundle_url, sha, version=NEW_VERSION):
    directory = {"channels": [{"id": "release", "versions": [{"version": version, "changelog": "", "files": [
        {"target": "f21", "url": bundle_url, "type": "update_tgz", "sha256": sha}]}]}]}
    (server.root / DIRECTORY).write_text(json.dumps(directory))


def banners(device):
    return device.debug_log().count("Firmware version:")


def booted(device, count):
    """The version the device runs once it has printed `count` boot banners (a start into the
    update prints none) and that start is complete."""
    device.wait_until(lambda: banners(device) >= count and "Startup complete" in
                      device.debug_log().rsplit("Firmware version:", 1)[-1], timeout=2 * WAIT,
                      what=f"start {count} complete")
    return boot_versions(device.debug_log())[-1]


def received(term):
    m = re.search(rb"received (\d+) of (\d+)", term.run(b"updater status"))
    return int(m.group(1)) if m else 0


@pytest.mark.parametrize("cut", ["downloading", "prepared", "handed over", "half-written image"])
def test_a_power_cut_at_any_step_leaves_a_device_that_boots_the_old_or_the_new_image(launch, tmp_path, server, cut):
    device = start(launch, tmp_path, server)
    image, old = new_image(tmp_path, device)
    data = bundle(files_for(image))
    name = "bundle.tar.gz"
    _, sha = serve(server, name, data)
    term = shell(device)
    watcher = shell(device)
    if cut == "downloading":
        term.send(f"updater install {url(server, name, 'trickle')} {sha}\r".encode())
        device.wait_until(lambda: received(watcher) > 0, what="the first bytes of the bundle")
        allowed = {old}
    elif cut == "prepared":
        term.send(f"updater install {url(server, name)} {sha}\r".encode())
        term.read_until(b"Step prepare: Success")
        allowed = {old, NEW_VERSION}  # the cut may come before or after apply set the boot mode
    else:
        term.send(f"updater install {url(server, name)} {sha}\r".encode())
        device.wait_until(lambda: device.call("status")["boots"] >= 2, what="the restart into the update")
        allowed = {old, NEW_VERSION}
    if cut == "half-written image":
        # The stage writes the new image beside the old one and renames it: a cut leaves a part.
        booted(device, 2)
        (device.state / "firmware/tazu_firmware.new").write_bytes(image[:len(image) // 3])
        allowed = {NEW_VERSION}
    seen = banners(device)
    device.call("reset")  # the power goes and comes back
    version = booted(device, seen + 1)
    assert version in allowed
    log = device.debug_log()
    assert "Boot mode 0" in log.split("Firmware version:\t" + version)[-1]
    # Whatever had been prepared, this start (and any after it) is a normal one.
    assert device.call("status")["state"] == "running"
    device.call("stop")
    device.wait_exit()
    assert_card_is_sound(device.state / "card.img", tmp_path)


def set_clock(device, hour, minute):
    # Tomorrow: the test certificates are valid from now on, for two days.
    day = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
    at = day.replace(hour=hour, minute=minute, second=0)
    assert device.call("rtc", set=at.strftime("%Y-%m-%dT%H:%M:%S.000Z"))["ok"]


def test_the_automatic_update_runs_inside_its_window_and_skips_a_bundle_that_failed(launch, tmp_path, server):
    # Window 02:00 to 05:00 (the defaults), the clock at 01:59 and then 03:00; the 300 s period
    # is skipped by the shell's "updater autoupdate", the window is read from the device's clock.
    device = start(launch, tmp_path, server, autoupdate_enabled=True)
    image, old = new_image(tmp_path, device)
    data = bundle(files_for(image))
    good_url, sha = serve(server, "good.tar.gz", data)
    term = shell(device)

    # A bundle whose directory digest is wrong fails once, and is not fetched again.
    offer(server, url(server, "good.tar.gz"), "00" * 32)
    assert "Check: available" in term.run(b"updater check").decode()
    set_clock(device, 3, 0)
    term.run(b"updater autoupdate")
    device.wait_log("Autoupdate: installation started")
    device.wait_until(lambda: b"allowed: Success" in term.run(b"updater status"), what="the failed session's end")
    term.run(b"updater autoupdate")
    device.wait_log("Autoupdate: skipped, this update failed before")
    assert server.requests.count("/good.tar.gz") == 1

    # Outside the window nothing starts; inside it the found update is installed.
    offer(server, good_url, sha)
    assert "Check: available" in term.run(b"updater check").decode()
    set_clock(device, 1, 59)
    term.run(b"updater autoupdate")
    term.run(b"updater status")
    assert server.requests.count("/good.tar.gz") == 1 and device.call("status")["boots"] == 1
    set_clock(device, 3, 0)
    term.run(b"updater autoupdate")
    device.wait_log("Autoupdate: installation started", count=2)
    assert booted(device, 2) == NEW_VERSION
    del old


def test_an_abort_ends_a_download_and_leaves_no_bundle(launch, tmp_path, server):
    device = start(launch, tmp_path, server)
    data = bundle(files_for(os.urandom(512 * 1024)))
    _, sha = serve(server, "slow.tar.gz", data)
    term, other = shell(device), shell(device)
    term.send(f"updater install {url(server, 'slow.tar.gz', 'trickle')} {sha}\r".encode())
    device.wait_until(lambda: received(other) > 0, what="the first bytes of the bundle")
    other.run(b"updater abort")
    other.run(b"updater abort")  # a second request while one is pending is dropped
    out = term.read_until(b"Installation ended").decode()
    assert re.findall(r"Step (\w+): ([^\r\n]+)", out) == [("download", "Download aborted")]
    assert card_cat(device.state, "/ext/update/bundle.tar") is None
    # The updater takes the next session.
    assert b"allowed: Success" in other.run(b"updater status")
