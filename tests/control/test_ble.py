"""BLE end to end: the device drives the co-processor simulator's radio and GATT server through
the HTTP API's BLE routes (curl on the USB network); the simulated phones connect, pair, read and
write through the control socket. The tunnel sends real HTTP to the device's own web server."""
import json
import subprocess

from tazu_control import WAIT, free_port, usb_device_serial

READY = "[BLE] \x1b[0mServices ready"


def start(launch, tmp_path, state=None):
    port = free_port()
    device = launch("--http-port", str(port), state_dir=state or tmp_path / "state")
    device.usb_port = port
    return device


def api(device, method, path):
    """(status, parsed body or text) of an API call on the USB cable."""
    run = subprocess.run(["curl", "-s", "-m", "15", "-X", method, "-o", "-", "-w", "\n%{http_code}",
                          f"http://127.0.0.1:{device.usb_port}/api/{path}"], capture_output=True, text=True)
    body, _, code = run.stdout.rpartition("\n")
    try:
        return int(code or 0), json.loads(body)
    except ValueError:
        return int(code or 0), body


def radio(device):
    reply = device.call("coproc_ble_status")
    assert reply["ok"], reply
    return reply


def phone(device, cmd, **fields):
    return device.call("coproc_ble_" + cmd, **fields)


def up(device):
    """The radio initialised, then advertising."""
    device.wait_log(READY)
    device.wait_until(lambda: api(device, "GET", "ble/status")[0] == 200, WAIT, "the BLE routes")
    assert api(device, "POST", "ble/enable") == (200, {"result": "OK"})
    device.wait_until(lambda: radio(device)["status_name"] == "advertising", WAIT, "advertising")


def value(device, service, char):
    reply = phone(device, "read", service=service, char=char)
    assert reply["ok"], reply
    return bytes.fromhex(reply["hex"])


def test_start_up_names_the_device_and_sets_up_the_five_services(launch, tmp_path):
    device = start(launch, tmp_path)
    device.wait_log(READY)
    r = radio(device)
    assert r["name"] == "TAZU Bar" and r["name_terminated"]
    assert r["inits"] == [1, 1, 1, 1, 1]
    sizes = [[c["size"] for c in s] for s in r["services"]]
    # The UART services start as zeros of their full size.
    assert sizes[2] == [237, 237, 4] and sizes[3] == [100, 100] and sizes[4] == [4]
    assert api(device, "GET", "ble/status") == (200, {"status": "disabled"})


def test_pair_forget_and_reconnect(launch, tmp_path):
    device = start(launch, tmp_path)
    up(device)
    assert phone(device, "connect", phone="phone")["ok"]
    assert api(device, "GET", "ble/status") == (200, {"status": "connected", "address": "5C:F3:70:8A:11:01"})
    assert phone(device, "pair")["encrypted"]
    assert radio(device)["bonds"] == ["5C:F3:70:8A:11:01"]
    # Back after leaving: the bond encrypts the link at once.
    phone(device, "disconnect")
    assert phone(device, "connect", phone="phone")["encrypted"]
    # Forgetting drops the bond and the encrypted link; the phone comes back as a stranger would.
    assert api(device, "DELETE", "ble/pairing") == (200, {"result": "OK"})
    r = radio(device)
    assert r["bonds"] == [] and r["phone"] is None and r["status_name"] == "advertising"
    assert api(device, "GET", "ble/status") == (200, {"status": "enabled"})
    again = phone(device, "connect", phone="phone")
    assert again["ok"] and not again["encrypted"]
    assert "insufficient authentication" in phone(device, "read", service=2, char=2)["error"]
    assert phone(device, "pair")["ok"]
    assert value(device, 2, 2) == bytes(4)
    # Advertising stops and the stored switch stays off at the next start.
    assert api(device, "POST", "ble/disable") == (200, {"result": "OK"})
    assert radio(device)["status_name"] == "ready"


def test_gatt_reads_carry_the_values_the_device_holds(launch, tmp_path):
    device = start(launch, tmp_path)
    up(device)
    phone(device, "connect", phone="stranger")
    # Device information and battery are open to any phone.
    serial, hardware, software = (value(device, 0, i).decode() for i in range(3))
    assert serial == usb_device_serial(device)  # the chip's unique id, as on the USB strings
    assert hardware == "21" and software == device.coproc_status()["hash"]
    # The cell at 73 %: the power service's charge (read back from the cell's voltage, so within a
    # percent) reaches the phone.
    assert device.call("battery", charge=73, discharge_pct_per_s=0)["ok"]
    device.wait_until(lambda: abs(value(device, 1, 0)[0] - 73) <= 1, WAIT, "the battery level")
    status = value(device, 1, 1)
    state = int.from_bytes(status[1:3], "little")
    assert status[0] == 0 and state & 1 and (state >> 7) & 3 == 1 and (state >> 9) & 7 == 2
    assert value(device, 4, 0) == bytes(4)  # no event yet
    # The UART services are not the stranger's.
    assert "insufficient authentication" in phone(device, "write", service=2, char=0, data_hex="00")["error"]


def tunnel(device, request):
    assert phone(device, "http", request=request)["ok"]
    device.wait_until(lambda: radio(device)["http"]["state"] == "done", WAIT, "the tunnelled response")
    return radio(device)["http"]


def test_http_through_the_tunnel_for_a_bonded_phone_only(launch, tmp_path):
    device = start(launch, tmp_path)
    up(device)
    # No access mode lets a stranger in; the tunnel is trusted as the firmware's own caller.
    assert phone(device, "connect", phone="stranger")["ok"]
    refused = phone(device, "http", request="GET /api/tazu/snapshot HTTP/1.1\r\nHost: ble\r\n\r\n")
    assert not refused["ok"] and "insufficient authentication" in refused["error"]
    phone(device, "disconnect")
    phone(device, "connect", phone="phone")
    phone(device, "pair")
    first = tunnel(device, "GET /api/tazu/snapshot HTTP/1.1\r\nHost: ble\r\nConnection: close\r\n\r\n")
    assert first["response"].startswith("HTTP/1.1 200") and "snapshot" in first["response"], first
    assert first["cnt"] == 1 and len(first["response"]) > 237  # more than one piece
    assert all(n == 237 for n in first["pieces"][:-1]) and 0 < first["pieces"][-1] <= 237
    assert sum(first["pieces"]) == len(first["response"])
    second = tunnel(device, "GET /api/version HTTP/1.1\r\nHost: ble\r\nConnection: close\r\n\r\n")
    assert second["response"].startswith("HTTP/1.1 200") and "api_semver" in second["response"]
    assert second["cnt"] == 2
    # A reset of the counter from the phone starts it again.
    assert phone(device, "write", service=2, char=2, data_hex="05000000")["ok"]
    device.wait_log("Session not 0, ignore")
    assert phone(device, "write", service=2, char=2, data_hex="00000000")["ok"]
    device.wait_log("Session reset")


def test_a_lost_answer_costs_that_command_only(launch, tmp_path):
    """The co-processor never answers one command: the caller gets its refusal once the bounded
    wait is over, and the lock is free for the next command."""
    device = start(launch, tmp_path)
    device.wait_log(READY)
    device.wait_until(lambda: api(device, "GET", "ble/status")[0] == 200, WAIT, "the BLE routes")
    assert device.call("coproc_ble_fault", drop_responses=1)["ok"]
    assert api(device, "POST", "ble/enable") == (404, {"error": "Unable to start BLE"})
    device.wait_log("No answer to command 2")
    # The radio did start; the device's next request finds it on.
    assert api(device, "GET", "ble/status") == (200, {"status": "enabled"})
    assert api(device, "POST", "ble/disable") == (200, {"result": "OK"})
    assert api(device, "POST", "ble/enable") == (200, {"result": "OK"})


def test_advertising_comes_back_at_the_next_start_when_it_was_on(launch, tmp_path):
    device = start(launch, tmp_path)
    up(device)
    device.call("stop")
    device.wait_exit()
    again = start(launch, tmp_path, state=tmp_path / "state")
    again.wait_log(READY)
    again.wait_until(lambda: radio(again)["status_name"] == "advertising", WAIT, "advertising without a request")
    assert radio(again)["commands"][2] == 1  # one Enable, the service's own


def header(source, frame_type, command, service=0, result=1, data=b"", size=None):
    size = len(data) if size is None else size
    return (bytes([source, frame_type, command, 0]) + service.to_bytes(2, "little") + bytes([result, 0]) +
            size.to_bytes(4, "little") + data)


def test_frames_from_the_radio_that_break_the_format_are_dropped(launch, tmp_path):
    device = start(launch, tmp_path)
    up(device)
    phone(device, "connect", phone="phone")
    phone(device, "pair")
    rows = [
        # (frame, the device's line)
        (header(1, 2, 4, data=bytes(19), size=40), "Frame of 31 bytes announcing 40 data bytes dropped"),
        (header(2, 1, 3, service=5, data=b"\x01\x00\x01A"), "Frame for service 5 dropped"),
        # A phone's write naming a characteristic the service lacks, or longer than it holds.
        (header(2, 1, 3, service=2, data=b"\x01\x07\x01A"), "Nordic UART - item 0 (characteristic 7, 1 bytes) dropped"),
        (header(2, 1, 3, service=4, data=b"\x01\x00\x05AAAAA"),
         "Device Events - item 0 (characteristic 0, 5 bytes) dropped"),
        (header(2, 1, 3, service=2, data=b"\x02\x02\x04\x05\x00\x00\x00\x01\x09A"),
         "Nordic UART - item 1 outside the pack"),
        (header(2, 1, 3, service=2, data=b""), "Data_size == 0"),
    ]
    for frame, line in rows:
        assert device.coproc_send(5, frame)["ok"]
        device.wait_log(line)
    # The well-formed item before the broken one still went through.
    device.wait_log("Session not 0, ignore")
    assert api(device, "GET", "ble/status") == (200, {"status": "connected", "address": "5C:F3:70:8A:11:01"})
    assert tunnel(device, "GET /api/version HTTP/1.1\r\nConnection: close\r\n\r\n")["response"].startswith("HTTP/1.1 200")


def test_command_admission(launch, tmp_path):
    device = start(launch, tmp_path)
    up(device)
    # Already on: answered without asking the radio.
    assert api(device, "POST", "ble/enable") == (200, {"result": "OK"})
    assert radio(device)["commands"][2] == 1
    # The radio reports itself reset: nothing to forget, and no ForgetPairing is sent.
    device.call("coproc_ble_fault", status_report=0)
    assert api(device, "DELETE", "ble/pairing") == (503, {"error": "Unable to remove pairing"})
    assert radio(device)["commands"][6] == 0
    # A radio in error puts the service into Error for good.
    device.call("coproc_ble_fault", status_report=6)
    device.wait_log("Remote service error")
    assert api(device, "POST", "ble/disable")[0] == 404
    device.wait_log("No disable, error occured")
    assert api(device, "POST", "ble/enable")[0] == 404
    device.wait_log("No enable, error occured")
    assert api(device, "GET", "ble/status") == (400, {"error": "internal error"})


def test_the_uart_service_starts_with_its_values_zero(launch, tmp_path):
    device = start(launch, tmp_path)
    device.wait_log(READY)
    inits = [p for p in device.coproc_received(5) if p[0] == 2 and p[1] == 1 and p[2] == 1 and p[4] == 2]
    assert inits and len(inits[-1]) == 497
    assert inits[-1][12:] == bytes([3, 0, 237]) + bytes(237) + bytes([1, 237]) + bytes(237) + bytes([2, 4]) + bytes(4)


def test_without_the_link_the_routes_answer_and_the_server_goes_on(launch, tmp_path):
    """The co-processor never comes up after a reset: the BLE routes answer a refusal after the
    bounded wait instead of holding the web server."""
    device = start(launch, tmp_path)
    device.wait_log(READY)
    device.coproc_fault("no_presence")
    device.call("reset")
    device.wait_log("Failed to sync with the other side")
    device.wait_until(lambda: api(device, "GET", "version")[0] == 200, WAIT, "the web server after the reset")
    assert api(device, "GET", "ble/status") == (400, {"error": "Bad Request"})
    assert api(device, "POST", "ble/enable") == (404, {"error": "Unable to start BLE"})
    assert api(device, "GET", "version")[0] == 200
