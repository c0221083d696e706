"""End to end: the control socket under clients that misbehave, and answers that come late.
Each answer carries its request's id; a client that leaves its answers unread is dropped without
holding up the launcher; long lines and values of the wrong kind get a clear error."""
import json
import os
import signal
import time
import socket

import pytest

from tazu_control import Control


def booted(launch):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    return device


def connect(device, timeout=10.0):
    return Control(os.path.join(device.state_dir, "control.sock"), timeout)


def test_a_client_that_never_reads_is_dropped_and_holds_up_no_one(launch):
    device = booted(launch)
    hog = connect(device)
    # Far more answers than the launcher keeps for a client (4 MiB), never read.
    requests = b'{"cmd":"status"}\n' * 60000
    try:
        hog.sock.sendall(requests)
    except OSError:
        pass  # dropped while still sending, or (before) stuck
    # The others are served meanwhile, and the debug port goes on: a reset boots and logs again.
    assert device.call("status")["state"] == "running"
    assert device.call("reset")["boots"] == 2
    device.wait_log("Startup complete", count=2)
    # The hog's connection has ended, well short of every answer (unread requests make it a reset).
    answers = 0
    try:
        while chunk := hog.sock.recv(1 << 20):
            answers += chunk.count(b"\n")
    except ConnectionResetError:
        pass
    assert answers < 60000
    hog.close()


def wait_stopped(pid, timeout=10.0):
    """Until every thread of `pid` is stopped: kill returns before a busy thread has stopped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        states = []
        for task in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except FileNotFoundError:
                pass
        if states and all(state in "tT" for state in states):
            return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} did not stop")


# (what is stopped, its pid from, the request that times out, the next request, a member only its answer has)
LATE = [
    ("board", "status", ("clocks", {}), ("board_status", {}), "dispatched"),
    ("coproc", "coproc_status", ("coproc_received", {"channel": 3}), ("coproc_status", {}), "link"),
]


@pytest.mark.parametrize("name, pid_from, slow, then, member", LATE, ids=[case[0] for case in LATE])
def test_an_answer_after_its_time_out_is_not_taken_for_the_next(launch, name, pid_from, slow, then, member):
    device = booted(launch)
    if name == "coproc":
        device.wait_link_up()
    pid = device.call(pid_from)["pid"]
    os.kill(pid, signal.SIGSTOP)
    wait_stopped(pid)
    try:
        late = device.call(slow[0], **slow[1])
        assert not late["ok"] and "did not answer" in late["error"], late
        # Sent while it is still stopped: its answer comes after the late one.
        device.control.send(then[0], **then[1])
    finally:
        os.kill(pid, signal.SIGCONT)
    reply = device.control.answer()
    assert reply["ok"] and member in reply, reply
    # And the one after that too.
    assert member in device.call(then[0], **then[1])


def test_ids_of_any_kind_come_back_and_lines_without_one_get_none(launch):
    device = booted(launch)
    control = device.control
    for id_value in ["abc", 7.5, {"nested": [1, 2]}, None]:
        for line in [{"cmd": "status"}, {"cmd": "clocks"}, {"cmd": "coproc_status"}, {"cmd": "nonsense"}]:
            control.sock.sendall(json.dumps(dict(line, id=id_value)).encode() + b"\n")
            assert control.read()["id"] == id_value, (line, id_value)
    control.sock.sendall(b'{"cmd":"clocks"}\n')
    assert "id" not in control.read()


def test_a_line_past_the_cap_is_refused_at_once_and_the_next_one_served(launch):
    device = booted(launch)
    control = device.control
    # No end of line yet: the error comes as soon as the line is too long, not at its end.
    control.sock.sendall(b'{"cmd":"status","pad":"' + b"x" * 70000)
    reply = control.read()
    assert not reply["ok"] and "longer than 65536 bytes" in reply["error"], reply
    # The rest of that line is skipped; the next line is answered as usual.
    control.sock.sendall(b"x" * 70000 + b'"}\n')
    assert device.call("status")["state"] == "running"


# (request, the member refused)
WRONG_KINDS = [
    ({"cmd": "rtc", "advance": "abc"}, "advance"),
    ({"cmd": "gpio", "pin": "PB12", "drive": "1"}, "drive"),
    ({"cmd": "nvic_pend", "line": "95"}, "line"),
    ({"cmd": "backup_sram", "size": "24"}, "size"),
    ({"cmd": "card", "type": "sd", "blocks": "4096"}, "blocks"),
    ({"cmd": "card", "present": "false"}, "present"),
    ({"cmd": "usb", "plug": "no"}, "plug"),
    ({"cmd": "coproc_pacing", "on": "off"}, "on"),
    ({"cmd": "coproc_fault", "fault": "slow", "ms": "abc"}, "ms"),
    ({"cmd": "key", "key": "ok", "action": 5}, "action"),
    ({"cmd": 5}, "cmd"),
]


def test_values_of_the_wrong_kind_are_refused_not_read_as_a_default(launch):
    device = booted(launch)
    device.wait_link_up()
    card = device.call("card")
    for request, member in WRONG_KINDS:
        fields = dict(request)
        reply = device.call(fields.pop("cmd"), **fields)
        assert not reply["ok"] and f'"{member}" takes ' in reply["error"], (request, reply)
    # Nothing was taken for another value.
    assert device.call("usb")["plugged"]
    status = device.coproc_status()
    assert status["pacing"] and status["faults"]["slow_ms"] == 0
    assert [device.call("card")[k] for k in ("type", "blocks", "present")] == [card[k] for k in ("type", "blocks", "present")]


def test_a_full_pin_journal_comes_whole(launch):
    device = booted(launch)
    control = device.control
    # PD2 follows what is driven from outside: each drive is a level change in the journal, which
    # keeps its last 20000; as JSON that is several times what one read of 64 KiB held.
    toggles = 21000
    control.sock.sendall(b"".join(b'{"cmd":"gpio","pin":"PD2","drive":%d}\n' % (i % 2) for i in range(toggles)) +
                         b'{"cmd":"gpio","pin":"PD2","drive":null}\n')
    for _ in range(toggles + 1):
        assert control.read()["ok"]
    journal = device.call("gpio_journal")["journal"]
    # Whole to its newest entries: the last drives are at the end, followed by at most the few
    # changes of the device's own pins meanwhile (the back display's contrast, the light sensor).
    last_pd2 = max(i for i, entry in enumerate(journal) if entry[1] == "PD2")
    assert len(journal) > 19000 and len(journal) - last_pd2 < 200, journal[-3:]
