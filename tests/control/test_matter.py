"""Matter end to end: the device's Matter switch on the co-processor simulator's Matter stack,
driven through the HTTP API's Matter routes (curl on the USB network) and by the simulated
controller on the control socket, which commissions with the codes the device hands out."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

from conftest import ROOT
from tazu_control import free_port

CARD_TOOL = os.environ["TAZU_CARD_TOOL"]  # set by conftest

STARTED = "[MatterSrv] \x1b[0mPairing codes issued"
CARD = "0f8fad5b-d9cb-469f-a165-70867728950e"

VERHOEFF_D = [[0, 1, 2, 3, 4, 5, 6, 7, 8, 9], [1, 2, 3, 4, 0, 6, 7, 8, 9, 5], [2, 3, 4, 0, 1, 7, 8, 9, 5, 6],
              [3, 4, 0, 1, 2, 8, 9, 5, 6, 7], [4, 0, 1, 2, 3, 9, 5, 6, 7, 8], [5, 9, 8, 7, 6, 0, 4, 3, 2, 1],
              [6, 5, 9, 8, 7, 1, 0, 4, 3, 2], [7, 6, 5, 9, 8, 2, 1, 0, 4, 3], [8, 7, 6, 5, 9, 3, 2, 1, 0, 4],
              [9, 8, 7, 6, 5, 4, 3, 2, 1, 0]]
VERHOEFF_P = [[0, 1, 2, 3, 4, 5, 6, 7, 8, 9], [1, 5, 7, 6, 2, 8, 3, 0, 9, 4], [5, 8, 0, 3, 7, 9, 6, 1, 4, 2],
              [8, 9, 1, 6, 0, 4, 3, 5, 2, 7], [9, 4, 5, 3, 1, 2, 6, 8, 7, 0], [4, 2, 8, 6, 5, 7, 3, 9, 0, 1],
              [2, 7, 9, 3, 8, 0, 6, 4, 1, 5], [7, 0, 4, 6, 9, 1, 3, 2, 5, 8]]
BASE38 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-."


def manual_passcode(code):
    """The passcode of an 11-digit manual pairing code whose Verhoeff check digit holds."""
    assert len(code) == 11 and code.isdigit(), code
    c = 0
    for i, d in enumerate(reversed(code)):
        c = VERHOEFF_D[c][VERHOEFF_P[i % 8][int(d)]]
    assert c == 0, f"bad check digit in {code}"
    return int(code[6:10]) << 14 | (int(code[1:6]) & 0x3FFF)


def qr_passcode(code):
    """The passcode of an "MT:" QR payload (base38, 88 bits)."""
    assert code.startswith("MT:") and len(code) == 22, code
    data, text = b"", code[3:]
    for size, chars in ((3, 5), (3, 5), (3, 5), (2, 4)):
        chunk, text = text[:chars], text[chars:]
        value = sum(BASE38.index(ch) * 38 ** k for k, ch in enumerate(chunk))
        data += value.to_bytes(size, "little")
    bits = int.from_bytes(data, "little")
    return bits >> 57 & (1 << 27) - 1


def start(launch, tmp_path, *args):
    port = free_port()
    device = launch("--http-port", str(port), *args, state_dir=tmp_path / "state")
    device.usb_port = port
    return device


def api(device, method, path, body=None):
    """(status, parsed body or text) of an API call on the USB cable."""
    cmd = ["curl", "-s", "-m", "15", "-X", method, "-o", "-", "-w", "\n%{http_code}"]
    if body is not None:
        cmd += ["--data-binary", body if isinstance(body, str) else json.dumps(body)]
    run = subprocess.run(cmd + [f"http://127.0.0.1:{device.usb_port}/api/{path}"], capture_output=True, text=True)
    text, _, code = run.stdout.rpartition("\n")
    try:
        return int(code or 0), json.loads(text)
    except ValueError:
        return int(code or 0), text


def stack(device):
    reply = device.call("coproc_matter_status")
    assert reply["ok"], reply
    return reply


def controller(device, cmd, **fields):
    return device.call("coproc_matter_" + cmd, **fields)


def up(device):
    """The Matter service has started the stack and knows its standing."""
    return device.wait_until(lambda: (lambda r: r[0] == 200 and r[1])(api(device, "GET", "matter/commissioning")),
                             what="the Matter routes")


def commission(device):
    """A window from the API, then the controller commissions with its manual code."""
    code, opened = api(device, "POST", "matter/commissioning")
    assert code == 200, opened
    reply = controller(device, "commission", code=opened["manual_code"])
    assert reply["ok"], reply
    return opened


def test_commissioning_with_the_codes_the_device_hands_out(launch, tmp_path):
    device = start(launch, tmp_path)
    status = up(device)
    assert status["fabric_count"] == 0 and status["latest_commissioning_status"]["value"] == "never_started"
    # No window yet: the controller has nothing to commission.
    assert not controller(device, "commission", code="34970112332")["ok"]

    before = int(device.call("rtc")["epoch_ms"])
    code, opened = api(device, "POST", "matter/commissioning")
    after = int(device.call("rtc")["epoch_ms"])
    assert code == 200, opened
    assert before + 900000 <= int(opened["available_until"]) <= after + 900000
    # Both codes carry the same passcode; the device gives them out but never logs them.
    assert manual_passcode(opened["manual_code"]) == qr_passcode(opened["qr_code"])
    device.wait_log(STARTED)
    assert opened["manual_code"] not in device.debug_log() and opened["qr_code"] not in device.debug_log()

    # A wrong code fails the attempt (status "failed"); the right one commissions.
    wrong = "%011d" % 0
    assert not controller(device, "commission", code=wrong)["ok"]
    device.wait_until(lambda: up(device)["latest_commissioning_status"]["value"] == "failed", what="failed")
    assert controller(device, "commission", code=opened["manual_code"])["ok"]
    status = device.wait_until(lambda: (lambda s: s["fabric_count"] == 1 and s)(up(device)), what="one fabric")
    assert status["latest_commissioning_status"]["value"] == "completed_successfully"
    assert int(status["latest_commissioning_status"]["timestamp"]) >= before
    # The window closed with it: the same code does not commission again.
    assert not controller(device, "commission", code=opened["manual_code"])["ok"]

    # A second controller through a new window, with the QR payload this time.
    code, second = api(device, "POST", "matter/commissioning")
    assert code == 200 and second["qr_code"] != opened["qr_code"]
    assert controller(device, "commission", code=second["qr_code"])["ok"]
    device.wait_until(lambda: up(device)["fabric_count"] == 2, what="two fabrics")
    assert stack(device)["fabrics"] == 2

    # Factory reset: the stack forgets its fabrics and the device's count follows.
    assert api(device, "DELETE", "matter/commissioning") == (200, {"result": "OK"})
    device.wait_until(lambda: up(device)["fabric_count"] == 0, what="no fabric")
    assert stack(device)["resets"] == 1
    assert "[CRASH]" not in device.debug_log()


def test_the_switch_from_both_sides_and_the_timer(launch, tmp_path):
    device = start(launch, tmp_path)
    up(device)
    # Not commissioned: no controller can switch it.
    assert not controller(device, "switch", on=True)["ok"]
    commission(device)

    # The controller switches: the device's state follows (the timer keeps its own run).
    snapshot = api(device, "GET", "tazu/snapshot")[1]
    assert controller(device, "switch", on=True)["ok"]
    device.wait_until(lambda: api(device, "GET", "matter/endpoint/1") == (200, {"type": "switch", "state": True}),
                      what="the switch on")
    assert controller(device, "switch")["ok"]  # toggles
    device.wait_until(lambda: api(device, "GET", "matter/endpoint/1")[1]["state"] is False, what="the switch off")
    assert api(device, "GET", "tazu/snapshot")[1] == snapshot

    # The API switches and sets the start-up mode; an unknown mode is Off.
    sets = stack(device)["device_sets"]
    assert api(device, "POST", "matter/endpoint/1", {"type": "switch", "state": True, "startup": "toggle"}) == \
        (200, {"result": "OK"})
    # The reply says the frames went out (the state's, then the mode's); the co-processor's stack
    # applies each when it reads it.
    device.wait_until(lambda: stack(device)["device_sets"] > sets and stack(device)["startup"] == "toggle",
                      what="the set applied")
    s = stack(device)
    assert s["switch"] is True and s["startup"] == "toggle" and s["device_sets"] == sets + 1
    assert api(device, "POST", "matter/endpoint/1", {"type": "switch", "startup": "sometimes"})[0] == 200
    device.wait_until(lambda: stack(device)["startup"] == "off", what="the start-up mode off")
    assert api(device, "GET", "matter/endpoint/1")[1]["state"] is True

    # Bad requests change nothing.
    for body in ["", "not json", {"state": True}, {"type": "light", "state": True}, {"type": "switch"},
                 {"type": "switch", "state": "on"}, {"type": "switch", "startup": 1}]:
        assert api(device, "POST", "matter/endpoint/1", body) == (400, {"error": "Bad Request"}), body
    s = stack(device)
    assert s["switch"] is True and s["startup"] == "off" and s["device_sets"] == sets + 1

    # A run of the timer with the smart-home option sets the switch for its work phase.
    assert api(device, "POST", "matter/endpoint/1", {"type": "switch", "state": False})[0] == 200
    now = int(device.call("rtc")["epoch_ms"])
    settings = {"theme": "tazu", "show_work_phase_only": False, "trigger_smart_home": True}
    body = {"snapshot": {"type": "SIMPLE", "card_id": CARD, "is_paused": False, "time_left_ms": 600000,
                         "tazu_bar_settings": settings}, "snapshot_timestamp_ms": now}
    assert api(device, "PUT", "tazu/snapshot", body)[0] == 200
    device.wait_until(lambda: stack(device)["switch"] is True, what="the timer's work phase on the switch")
    assert api(device, "GET", "matter/endpoint/1")[1]["state"] is True
    assert "[CRASH]" not in device.debug_log()


def test_a_silent_matter_stack_answers_503(launch, tmp_path):
    device = start(launch, tmp_path)
    up(device)
    # The stack stays silent from the next start of both chips on.
    assert controller(device, "silent", on=True)["ok"]
    assert device.call("reset")["ok"]
    device.wait_log("[MatterSrv] \x1b[0minitialization timed out")
    unavailable = (503, {"error": "Matter unavailable"})
    assert api(device, "GET", "matter/commissioning") == unavailable
    assert api(device, "POST", "matter/commissioning") == unavailable
    assert "[MatterSrv] \x1b[0mCommissioning response timeout" in device.debug_log()
    assert stack(device)["ignored"] >= 2
    # The switch still answers from the kept state.
    assert api(device, "GET", "matter/endpoint/1") == (200, {"type": "switch", "state": False})

    # A link that takes nothing: once the room on the wire is used up, what must be sent fails too.
    device.coproc_fault("silent")
    for _ in range(200):
        if api(device, "POST", "matter/endpoint/1", {"type": "switch", "state": False})[0] == 503:
            break
    assert api(device, "DELETE", "matter/commissioning") == unavailable
    assert api(device, "POST", "matter/endpoint/1", {"type": "switch", "state": True}) == unavailable
    assert api(device, "POST", "matter/endpoint/1", {"type": "switch", "startup": "on"}) == unavailable
    assert "[CRASH]" not in device.debug_log()


def provision_cds(state_dir, files):
    """A provisioned card with the given files under /ext (path -> bytes)."""
    subprocess.run([sys.executable, str(ROOT / "tools/provision.py"), "--state", str(state_dir)],
                   check=True, capture_output=True)
    card = os.path.join(str(state_dir), "card.img")
    with tempfile.TemporaryDirectory() as tmp:
        for path, data in files.items():
            local = os.path.join(tmp, os.path.basename(path))
            with open(local, "wb") as f:
                f.write(data)
            subprocess.run([CARD_TOOL, "mkdir", card, os.path.dirname(path)], check=True, capture_output=True)
            subprocess.run([CARD_TOOL, "put", card, local, path], check=True, capture_output=True)


def test_the_certification_declaration_sent_at_start(launch, tmp_path):
    """The selection file names the declaration; the search goes upwards from it, never back, and a
    declaration too large for the frame is skipped rather than sent cut."""
    cd = {name: bytes([i + 1]) * (100 + i) for i, name in enumerate(["production", "dev", "certification"])}
    path = "/ext/apps_assets/matter/cd-{}.der".format
    selection = "/ext/apps_data/matter/cd_selection.txt"
    cases = [
        ("no selection, only dev", {path("dev"): cd["dev"]}, cd["dev"]),
        ("a line end after the name", {selection: b"dev\n", path("production"): cd["production"],
                                       path("dev"): cd["dev"]}, cd["production"]),
        ("dev without its file", {selection: b"dev", path("production"): cd["production"],
                                  path("certification"): cd["certification"]}, cd["certification"]),
        ("certification without its file", {selection: b"certification", path("production"): cd["production"]},
         b""),
        ("too large", {path("production"): b"\x30" * 600, path("dev"): cd["dev"]}, cd["dev"]),
        ("the largest that fits", {path("production"): b"\x30" * 511}, b"\x30" * 511),
    ]
    for name, files, sent in cases:
        state = tmp_path / name.replace(" ", "_")
        provision_cds(state, files)
        port = free_port()
        device = launch("--http-port", str(port), state_dir=state)
        device.wait_until(lambda: stack(device)["inits"] == 1, what="the Initialization frame")
        s = stack(device)
        assert s["cd_length"] == len(sent), name
        assert s["cd_sha256"] == (hashlib.sha256(sent).hexdigest() if sent else ""), name
        # The provisioned identity gives the hardware version.
        assert s["hw_version"] > 0 and s["hw_version_str"], name
        if not sent:
            device.wait_log("[MatterCd] \x1b[0mno certificates available")
        device.stop()


def test_the_matter_sub_shell(launch, tmp_path):
    """The "matter" command on the TCP shell: its own prompt and commands, the codes to pair with,
    and the switch changes the controller makes printed while it runs."""
    from test_shell import Terminal
    shell = free_port()
    device = start(launch, tmp_path, "--shell-port", str(shell))
    device.wait_log("[CliSocketServer] \x1b[0mStarted")
    up(device)
    term = Terminal(shell)
    term.read_until(b">: ")
    greeting = term.run(b"matter", until=b"matter>: ")
    assert "↓  Matter".encode() in greeting and b"switch is OFF" in greeting
    assert b"device is not commissioned to any fabric" in term.run(b"fabrics", until=b"matter>: ")

    out = term.run(b"comm", until=b"matter>: ").decode()
    manual = out.split("Manual pairing code : ")[1].split("\r\n")[0]
    qr = out.split("QR code payload     : ")[1].split("\r\n")[0]
    assert "Ready to pair for   : 900 seconds" in out and manual_passcode(manual) == qr_passcode(qr)
    assert controller(device, "commission", code=qr)["ok"]
    term.read_until(b"Commissioning status: complete")
    # The count comes in a frame of its own after the status.
    device.wait_until(lambda: up(device)["fabric_count"] == 1, what="one fabric")
    term.run(b"fabrics", until=b"matter>: ", after=b"device is commissioned to 1 fabrics")

    # The controller's switch is printed above the line; the shell's own reaches the stack.
    assert controller(device, "switch", on=True)["ok"]
    term.read_until(b"Switch: \x1b[32mON\x1b[0m")
    term.run(b"switch OFF", until=b"matter>: ", after=b"switch OFF\r\n")
    device.wait_until(lambda: stack(device)["switch"] is False, what="the switch off")
    term.run(b"startup Toggle", until=b"matter>: ")
    device.wait_until(lambda: stack(device)["startup"] == "toggle", what="the start-up mode toggle")
    for line, usage in [(b"switch maybe", b"Usage: switch <state>\r\n  state: on|off"),
                        (b"startup", b"Usage: startup <mode>\r\n  mode: off|on|toggle|last")]:
        assert usage in term.run(line, until=b"matter>: ")

    # The declaration: none on this card, a new selection for the next start.
    out = term.run(b"cd", until=b"matter>: ")
    assert b"configured CD      : <not set>" in out and b"de facto active CD : <none>" in out
    assert b"Done. Please do a manual hardware reset of both chips." in term.run(b"cd dev", until=b"matter>: ")
    assert subprocess.run([CARD_TOOL, "cat", os.path.join(device.state_dir, "card.img"),
                           "/ext/apps_data/matter/cd_selection.txt"], capture_output=True).stdout == b"dev"

    # Back in the main shell after exit.
    term.run(b"exit", until=b"\r\n>: ")
    term.close()
    assert "[CRASH]" not in device.debug_log()
