"""The file and update routes of the HTTP API end to end, over the USB cable's forward
(127.0.0.1:PORT to the device's port 80): curl (--data-binary, -T - for a chunked body), python
requests streaming bodies, and raw sockets for bodies that stop half-way. Every route's success
and failure replies, uploads that stream to the card (100 MiB), uploaded bundles refused with
their reasons, a signed one installed into the new firmware image, and a card that passes fsck
after interrupted uploads."""
import hashlib
import json
import os
import socket
import subprocess
import tarfile

import pytest
import requests

import test_update
from tazu_control import WAIT
from test_storage import assert_card_is_sound
from test_update import (DIRECTORY, NEW_VERSION, boot_versions, bundle, files_for, new_image,  # noqa: F401
                         server, signed_manifest_then, start, update_bundle, url)

MIB = 1 << 20
MAX_BUNDLE = 100 * MIB


def base(device):
    return f"http://127.0.0.1:{device.http_port}"


def curl(device, method, path, *args, max_time=4 * WAIT):
    """(status, body) of one request through curl."""
    run = subprocess.run(["curl", "-sS", "-m", str(int(max_time)), "-X", method, "-o", "-", "-w", "\n%{http_code}",
                          *args, base(device) + path], capture_output=True, text=True)
    body, _, code = run.stdout.rpartition("\n")
    return int(code or 0), body


def error(text):
    return json.dumps({"error": text}, separators=(",", ":")) + "\n"


OK = '{"result":"OK"}\n'


def raw(device, data, read=True):
    """Sends raw bytes on one connection; the reply read until the device closes it."""
    with socket.create_connection(("127.0.0.1", device.http_port), timeout=WAIT) as s:
        s.sendall(data)
        if not read:
            return b""
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
        return reply


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else 0


def read_file(device, path):
    r = requests.get(base(device) + "/api/storage/read", params={"path": path}, timeout=WAIT)
    return r.content if r.status_code == 200 else None


def listing(device, path):
    r = requests.get(base(device) + "/api/storage/list", params={"path": path}, timeout=WAIT)
    assert r.status_code == 200, r.text
    return {e["name"]: e for e in r.json()["list"]}


# A file with a long UTF-8 name, longer than any path a route takes, put on the card before the start.
LONG_NAME = "é" * 40 + ".txt"


@pytest.fixture
def device(launch, tmp_path, server, monkeypatch):  # noqa: F811
    real_put = test_update.card_put

    def put_with_extras(state, path, data):
        real_put(state, path, data)
        if path.endswith("cacert.pem"):
            real_put(state, "/ext/names/" + LONG_NAME, b"x")
    monkeypatch.setattr(test_update, "card_put", put_with_extras)
    d = start(launch, tmp_path, server)
    d.wait_until(lambda: curl(d, "GET", "/api/storage/status")[0] == 200, what="the storage routes")
    return d


def test_storage_and_assets_routes_answer_as_their_table_says(device, tmp_path):
    data = bytes(range(10))
    rows = [
        # (method, path, curl arguments, status, body or None)
        ("POST", "/api/storage/write?path=/ext/a/b.txt", ["--data-binary", "0123456789"], 200, OK),
        ("POST", "/api/storage/write?path=/ext/a/b.txt", ["--data-binary", "new"], 200, OK),  # replaced, not appended
        ("POST", "/api/storage/write?path=/ext/empty.txt", ["-H", "Content-Length: 0"], 200, OK),
        ("POST", "/api/storage/write?path=/bkp/x.txt", ["--data-binary", "x"], 400, error("Bad Request")),
        ("POST", "/api/storage/write?path=/ext/../bkp/x.txt", ["--data-binary", "x", "--path-as-is"], 400, None),
        ("POST", "/api/storage/write?path=/ext/a%5C..%5C..%5Cbkp%5Cx", ["--data-binary", "x"], 400, None),
        ("POST", "/api/storage/write?path=/extra/x", ["--data-binary", "x"], 400, None),
        ("POST", "/api/storage/write?path=/ext", ["--data-binary", "x"], 400, None),
        ("POST", "/api/storage/write?path=/ext/" + "p" * 60, ["--data-binary", "x"], 400, None),  # over 63
        ("POST", "/api/storage/write?path=/ext/apps_assets/ca/cacert.pem", ["--data-binary", "x"], 400, None),
        ("POST", "/api/storage/write?path=/ext/.sys_update.txt", ["--data-binary", "x"], 400, None),
        ("POST", "/api/storage/write?path=/ext/update/bundle.tar", ["--data-binary", "x"], 400, None),
        ("POST", "/api/storage/write?path=/ext/a", ["--data-binary", "x"], 500,
         error("Failed to open file for writing")),  # a folder is no file to replace
        ("GET", "/api/storage/read?path=/ext/a/b.txt", [], 200, "new"),
        ("GET", "/api/storage/read?path=/ext/APPS_DATA/Wifi/settings.json", [], 400, None),
        ("GET", "/api/storage/read?path=/ext/apps_data/wifi./settings.json", [], 400, None),
        ("GET", "/api/storage/read?path=/ext/missing", [], 400, error("Bad Request")),
        ("GET", "/api/storage/read?path=/ext/apps_data/wifi/settings.json", [], 400, None),  # a secret
        ("GET", "/api/storage/read?path=/ext/apps_assets/ca/cacert.pem", [], 200, None),  # readable, not changeable
        ("GET", "/api/storage/list?path=/bkp", [], 400, None),
        ("GET", "/api/storage/list?path=/ext/missing", [], 400, None),
        ("POST", "/api/storage/mkdir?path=/ext/d", [], 200, OK),
        ("POST", "/api/storage/mkdir?path=/ext/d", [], 400, None),
        ("POST", "/api/storage/rename?path=/ext/d&new_path=/ext/e", [], 200, OK),
        ("POST", "/api/storage/rename?path=/ext/e&new_path=/ext/update/e", [], 400, None),
        ("POST", "/api/storage/rename?path=/ext/apps_assets/ca&new_path=/ext/ca", [], 400, None),
        ("POST", "/api/storage/rename?path=/ext/e", [], 400, None),
        ("DELETE", "/api/storage/remove?path=/ext/e", [], 200, OK),
        ("DELETE", "/api/storage/remove?path=/ext/e", [], 400, None),
        ("DELETE", "/api/storage/remove?path=/ext", [], 400, None),
        ("DELETE", "/api/storage/remove?path=/ext/", [], 400, None),
        ("DELETE", "/api/storage/remove?path=/ext/apps_data", [], 400, None),
        ("DELETE", "/api/storage/remove?path=/ext/apps_data/mqtt", [], 400, None),
        ("GET", "/api/storage/statusX", [], 404, None),  # a longer name is no route of the module
        ("POST", "/api/assets/upload?app_id=clock&file=tick.wav", ["--data-binary", "tick"], 200, OK),
        ("POST", "/api/assets/upload?app_id=clock", ["--data-binary", "tick"], 400, error("Bad Request")),
        ("POST", "/api/assets/upload?app_id=..&file=x", ["--data-binary", "x"], 500,
         error("Failed to open file for writing")),
        ("POST", "/api/assets/upload?app_id=clock&file=..", ["--data-binary", "x"], 500, None),
        ("POST", "/api/assets/upload?app_id=a%5C..&file=x", ["--data-binary", "x"], 500, None),
        ("GET", "/api/storage/read?path=/ext/assets/clock/tick.wav", [], 200, "tick"),
        ("DELETE", "/api/assets/upload?app_id=clock", [], 200, OK),
        ("DELETE", "/api/assets/upload?app_id=clock", [], 500, error("Assets missing")),
        ("DELETE", "/api/assets/upload?app_id=..", [], 400, error("Bad Request")),
        ("DELETE", "/api/assets/upload", [], 400, error("Bad Request")),
    ]
    failures = []
    for method, path, args, code, body in rows:
        got = curl(device, method, path, *args)
        if got[0] != code or (body is not None and got[1] != body):
            failures.append((method, path, got))
    assert not failures, failures

    # Nothing was written where a refusal came.
    root = listing(device, "/ext/")  # one trailing "/" dropped
    assert {"a", "names", "empty.txt"} <= set(root) and "e" not in root and "assets" in root
    assert root["a"]["type"] == "dir" and root["empty.txt"] == {"type": "file", "name": "empty.txt", "size": 0}
    assert "clock" not in listing(device, "/ext/assets")
    # A long name in UTF-8: listed whole, never cut inside a character.
    assert listing(device, "/ext/names") == {LONG_NAME: {"type": "file", "name": LONG_NAME, "size": 1}}
    assert read_file(device, "/bkp/x.txt") is None and read_file(device, "/ext/apps_assets/ca/cacert.pem") != b"x"

    # The download: an attachment named after the file, always octet-stream.
    r = requests.post(base(device) + "/api/storage/write", params={"path": "/ext/page.html"}, data=data, timeout=WAIT)
    assert r.status_code == 200
    r = requests.get(base(device) + "/api/storage/read", params={"path": "/ext/page.html"}, timeout=WAIT)
    assert r.content == data and r.headers["Content-Type"] == "application/octet-stream"
    assert r.headers["Content-Disposition"] == 'attachment; filename="page.html"'

    usage = requests.get(base(device) + "/api/storage/status", timeout=WAIT).json()
    assert usage["used_bytes"] + usage["free_bytes"] == usage["total_bytes"] > 1 << 30


def test_uploads_need_a_length_and_one_reply(device, tmp_path):
    # A chunked body (curl -T - from a pipe) and a body without a length are refused before
    # anything is opened: never an empty file reported as written.
    run = subprocess.run(["curl", "-sS", "-m", str(int(WAIT)), "-T", "-", "-X", "POST", "-o", "-", "-w",
                          "\n%{http_code}", base(device) + "/api/storage/write?path=/ext/chunked.txt"],
                         input=b"some content", capture_output=True)
    assert run.stdout.endswith(b"\n411"), run
    reply = raw(device, b"POST /api/storage/write?path=/ext/nolength.txt HTTP/1.1\r\nHost: d\r\n\r\ncontent")
    assert status_of(reply) == 411 and reply.count(b"HTTP/1.1 ") == 1
    reply = raw(device, b"POST /api/assets/upload?app_id=a&file=f HTTP/1.1\r\nHost: d\r\n\r\n")
    assert status_of(reply) == 411
    assert "chunked.txt" not in listing(device, "/ext") and "nolength.txt" not in listing(device, "/ext")

    # Bytes beyond the announced length are ignored; the one reply comes after the last byte.
    reply = raw(device, b"POST /api/storage/write?path=/ext/ten.txt HTTP/1.1\r\nHost: d\r\nContent-Length: 10\r\n\r\n"
                b"0123456789EXTRA BYTES\r\n\r\nPOST /api/storage/mkdir?path=/ext/smuggled HTTP/1.1\r\n\r\n")
    assert status_of(reply) == 200 and reply.count(b"HTTP/1.1 ") == 1
    assert read_file(device, "/ext/ten.txt") == b"0123456789" and "smuggled" not in listing(device, "/ext")

    # A file being read elsewhere cannot be replaced: 500, and the reader's file is untouched
    # (the upload would otherwise append to it).
    big = os.urandom(2 * MIB)
    assert requests.post(base(device) + "/api/storage/write", params={"path": "/ext/big.bin"}, data=big,
                         timeout=WAIT).status_code == 200
    reader = socket.create_connection(("127.0.0.1", device.http_port), timeout=WAIT)
    reader.sendall(b"GET /api/storage/read?path=/ext/big.bin HTTP/1.1\r\nHost: d\r\n\r\n")
    assert reader.recv(16).startswith(b"HTTP/1.1 200")  # streaming, held open by a reader that waits
    assert curl(device, "POST", "/api/storage/write?path=/ext/big.bin", "--data-binary", "x") == \
        (500, error("Failed to open file for writing"))
    reader.close()
    device.wait_until(lambda: read_file(device, "/ext/big.bin") == big, what="the download's end")


class Stream:
    """A body python requests sends piece by piece with its Content-Length (a generator alone
    would go chunked)."""

    def __init__(self, pieces, length):
        self.pieces, self.length = pieces, length

    def __iter__(self):
        return iter(self.pieces)

    def __len__(self):
        return self.length


def upload_bundle(device, data):
    """(status, body) of POST /api/update with the bundle as a python requests stream."""
    pieces = (data[at:at + 256 * 1024] for at in range(0, len(data), 256 * 1024))
    r = requests.post(base(device) + "/api/update", data=Stream(pieces, len(data)), timeout=4 * WAIT)
    return r.status_code, r.text


UNPACK = "Update bundle unpack failed: Failed to unpack tar file"
PREPARE_INVALID = "Update installation preparation failed: Failed to validate manifest"


def uploaded_bundles():
    """(name, bundle, status, body) for bundles that must be refused, as the test bundles table."""
    f = files_for()
    good = bundle(f)
    gz = bytearray(good)
    gz[len(gz) // 2] ^= 0xFF
    return [
        ("random bytes", os.urandom(4096), 400, error(UNPACK)),
        ("a corrupt gzip stream", bytes(gz), 400, error(UNPACK)),
        # The unpacker makes a folder its entry did not bring; what is missing then is the manifest.
        ("a nested file without its folder", update_bundle.pack([("dir/file.bin", b"x")], "tar"), 400,
         error("Update installation preparation failed: Manifest not found")),
        ("an entry climbing out with ../", bundle(f, extra=[("../escape.txt", b"x")]), 400, error(UNPACK)),
        ("no manifest", update_bundle.pack(sorted(f.items())), 400,
         error("Update installation preparation failed: Manifest not found")),
        ("manifest version 2", bundle(f, signed_manifest_then(f, lambda m: None) | {"version": 2}, sign=False), 400,
         error(PREPARE_INVALID)),
        ("another target", bundle(f, update_bundle.manifest_for(f, target=22, dfu="")), 400, error(PREPARE_INVALID)),
        ("no stage", bundle(f, update_bundle.manifest_for(f, stage="", dfu="")), 400, error(PREPARE_INVALID)),
        ("a stage CRC mismatch", bundle(f, update_bundle.manifest_for(f, dfu="") | {"updater_stage_crc32": 1}), 400,
         error(PREPARE_INVALID)),
        ("unsigned", bundle(f, sign=False), 400, error(PREPARE_INVALID)),
        ("a signature over other content",
         bundle(f, signed_manifest_then(f, lambda m: m.update(update_name="other")), sign=False), 400,
         error(PREPARE_INVALID)),
        ("an image digest mismatch",
         bundle(f, signed_manifest_then(f, lambda m: m.update(updater_stage_sha256="00" * 32)), sign=False), 400,
         error(PREPARE_INVALID)),
    ]


def wait_allowed(device):
    """Until the updater would start a session (the battery has been read)."""
    device.wait_until(lambda: requests.get(base(device) + "/api/update/status", timeout=WAIT).json()["install"]
                      ["is_allowed"], what="the updater's allowance")


def test_uploaded_bundles_are_refused_with_their_reason_and_the_device_runs_on(device, tmp_path):
    wait_allowed(device)
    failures = []
    for name, data, code, body in uploaded_bundles():
        got = upload_bundle(device, data)
        if got != (code, body):
            failures.append((name, got))
    assert not failures, failures
    # A length of 0 once, and one byte more than 100 MiB announced (the body never sent).
    reply = raw(device, b"POST /api/update HTTP/1.1\r\nHost: d\r\nContent-Length: 0\r\n\r\n")
    assert status_of(reply) == 400 and reply.count(b"HTTP/1.1 ") == 1
    reply = raw(device, b"POST /api/update HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n" % (MAX_BUNDLE + 1))
    assert status_of(reply) == 413 and b"Payload Too Large" in reply
    # An upload that stops half-way leaves no bundle; the session went back each time.
    raw(device, b"POST /api/update HTTP/1.1\r\nHost: d\r\nContent-Length: 100000\r\n\r\n" + b"x" * 5000, read=False)
    device.wait_log("[HttpApiUpdate] \x1b[0mon_headers: Expecting file of size: 100000 bytes")
    device.wait_until(lambda: "bundle.tar" not in listing(device, "/ext/update"), what="the partial bundle's removal")
    status = requests.get(base(device) + "/api/update/status", timeout=WAIT).json()
    assert status["install"]["is_allowed"] is True and status["install"]["action"] in ("unpack", "prepare")
    assert device.call("status")["boots"] == 1
    device.call("stop")
    device.wait_exit()
    assert_card_is_sound(device.state / "card.img", tmp_path)


def test_update_routes_check_install_and_the_autoupdate_window(device, server):  # noqa: F811
    status = requests.get(base(device) + "/api/update/status", timeout=WAIT)
    body = status.json()
    assert set(body) == {"install", "check"} and set(body["install"]["download"]) == {
        "speed_bytes_per_sec", "received_bytes", "total_bytes"}
    assert body["check"]["available_version"] == "" and status.text.endswith("}\n")
    rows = [
        ("GET", "/api/update/changelog", 400, error("Version parameter missing")),
        ("GET", "/api/update/changelog?version=1.2.3", 400, error("Update not available")),
        ("POST", "/api/update/install?version=1.2.3", 400, error("Update not available")),
        ("POST", "/api/update/abort_download", 200, OK),
        ("POST", "/api/update/autoupdate", 400, error("Bad Request")),  # no JSON at all
    ]
    assert [curl(device, m, p)[:2] for m, p, _, _ in rows] == [(c, b) for _, _, c, b in rows]

    # The directory offers a version: the check finds it, and only that version is taken.
    directory = {"channels": [{"id": "release", "versions": [{"version": NEW_VERSION, "changelog": "fixes \"quoted\"",
                 "files": [{"target": "f21", "url": url(server, "none.tar.gz"), "type": "update_tgz",
                            "sha256": "00" * 32}]}]}]}
    (server.root / DIRECTORY).write_text(json.dumps(directory))
    assert curl(device, "POST", "/api/update/check") == (200, OK)
    device.wait_until(lambda: requests.get(base(device) + "/api/update/status", timeout=WAIT).json()["check"] ==
                      {"available_version": NEW_VERSION, "event": "stop", "status": "available"}, what="the check")
    assert curl(device, "GET", "/api/update/changelog?version=v2") == (400, error("Version mismatch"))
    assert curl(device, "POST", "/api/update/install?version=v2") == (400, error("Version mismatch"))
    r = requests.get(base(device) + "/api/update/changelog", params={"version": NEW_VERSION}, timeout=WAIT)
    assert r.status_code == 200 and r.json() == {"changelog": 'fixes "quoted"'}
    wait_allowed(device)
    # Installing it runs in the updater: the bundle is not there, so the download fails.
    assert curl(device, "POST", f"/api/update/install?version={NEW_VERSION}") == (200, OK)
    def ended():
        install = requests.get(base(device) + "/api/update/status", timeout=WAIT).json()["install"]
        return install if install["event"] == "session_stop" else None
    install = device.wait_until(ended, what="the install's end")
    assert install["action"] == "download" and "HTTP status 404" in install["detail"], install

    # The window: "H:M" texts, hours 0..23 and minutes 0..59.
    def autoupdate(**body):
        return requests.post(base(device) + "/api/update/autoupdate", data=json.dumps(body), timeout=WAIT)
    for bad in ({"interval_start": "24:00"}, {"interval_end": "1:60"}, {"interval_start": "12"},
                {"interval_start": 5}, {"is_enabled": "yes"}):
        assert autoupdate(**bad).status_code == 400, bad
    assert autoupdate().text == OK  # nothing given: nothing changes
    assert autoupdate(is_enabled=True, interval_start="2:5", interval_end="23:59").text == OK
    got = requests.get(base(device) + "/api/update/autoupdate", timeout=WAIT)
    assert got.json() == {"is_enabled": True, "interval_start": "02:05", "interval_end": "23:59"}
    settings = json.loads(subprocess.run([os.environ["TAZU_CARD_TOOL"], "cat", str(device.state / "card.img"),
                                          "/ext/apps_data/updater/settings.json"], capture_output=True).stdout)
    assert settings["values"]["autoupdate_interval_start"] == 125


def padded_tar(entries, size):
    """An uncompressed tar of entries and a filler file, exactly size bytes long."""
    fill = size - 64 * 1024
    while True:
        data = update_bundle.pack(entries + [("filler.bin", b"\0" * fill)], "tar", tarfile.USTAR_FORMAT)
        if len(data) == size:
            return data
        fill += size - len(data)


def test_a_signed_bundle_of_100_mib_uploaded_is_installed_and_booted_into(device, tmp_path):
    wait_allowed(device)
    image, old = new_image(tmp_path, device)
    files = files_for(image)
    m = update_bundle.sign(files, update_bundle.manifest_for(files, dfu="firmware.bin"))
    data = padded_tar([("update.json", json.dumps(m).encode())] + sorted(files.items()), MAX_BUNDLE)
    path = tmp_path / "bundle.tar"
    path.write_bytes(data)
    del data
    # 100 MiB through the simulated cable and card: 40 s on a quiet host, several times that on a
    # busy one.
    code, body = curl(device, "POST", "/api/update", "--data-binary", f"@{path}", max_time=20 * WAIT)
    assert (code, body) == (200, '{"result":"OK","message":"Update accepted. System will reboot."}\n')
    # Applied once the reply was out: the device restarts through the update stage.
    device.wait_log("Startup complete", count=2, timeout=4 * WAIT)
    assert boot_versions(device.debug_log()) == [old, NEW_VERSION]
    status = device.call("status")
    assert status["boots"] == 3 and status["last_exit"] == "update_stage"
    assert (device.state / "firmware/tazu_firmware").read_bytes() == image
    device.call("stop")
    device.wait_exit()
    assert_card_is_sound(device.state / "card.img", tmp_path)


def test_a_100_mib_storage_write_streams_to_the_card_and_cut_uploads_leave_a_sound_card(device, tmp_path):
    block = hashlib.sha256(b"seed").digest() * 8192  # 256 KiB
    total = 400 * len(block)  # 100 MiB

    r = requests.post(base(device) + "/api/storage/write", params={"path": "/ext/big/100mib.bin"},
                      data=Stream((block for _ in range(400)), total), timeout=4 * WAIT)
    assert r.status_code == 200 and r.text == OK
    assert listing(device, "/ext/big")["100mib.bin"]["size"] == total
    # Uploads cut at different points: each partial file stays, as written so far.
    for i, sent in enumerate((0, 1000, 300000)):
        raw(device, b"POST /api/storage/write?path=/ext/cut%d.bin HTTP/1.1\r\nHost: d\r\nContent-Length: 1000000\r\n"
            b"\r\n" % i + b"z" * sent, read=False)
    device.wait_until(lambda: all(f"cut{i}.bin" in listing(device, "/ext") for i in range(3)), what="the cut files")
    device.call("stop")
    device.wait_exit()
    assert_card_is_sound(device.state / "card.img", tmp_path)
    run = subprocess.run([os.environ["TAZU_CARD_TOOL"], "cat", str(device.state / "card.img"), "/ext/big/100mib.bin"],
                         capture_output=True)
    assert hashlib.sha256(run.stdout).digest() == hashlib.sha256(block * 400).digest()
