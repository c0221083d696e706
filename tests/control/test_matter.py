"""Matter end to end: the device's Matter switch on the co-processor simulator's Matter stack,
driven through the HTTP API's Matter routes (curl on the USB network) and by the simulated
controller on the control socket, which commissions with the codes the device hands out."""
import json
import subprocess

from tazu_control import free_port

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
    s = stack(device)
    assert s["switch"] is True and s["startup"] == "toggle" and s["device_sets"] == sets + 1
    assert api(device, "POST", "matter/endpoint/1", {"type": "switch", "startup": "sometimes"})[0] == 200
    assert stack(device)["startup"] == "off"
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
