"""The display, input and screen routes from a USB peer (the launcher's cable forwarded to
127.0.0.1:PORT): single frames and the live stream (websocket-client with explicit ping and pong
control) decoded and compared with the control socket's panel pictures, the client limit, the
brightness and key routes, and drawing on the panels through the canvas application."""
import base64
import json
import os
import select
import shutil
import subprocess
import urllib.error
import urllib.request

import pytest

from tazu_control import WAIT, free_port, wait_usb_mounted
from test_screen import png_pixels
from test_shell import greeted
from test_web_browser import node_path

websocket = pytest.importorskip("websocket")

FRONT_SIZE = 72 * 16 * 3
BACK_SIZE = 160 * 80 // 2


def rle_decode(data, block):
    out = bytearray()
    i = 0
    while i < len(data):
        ctl = data[i]
        i += 1
        if ctl & 0x80:
            n = (ctl & 0x7F) * block
            out += data[i:i + n]
            i += n
        else:
            out += data[i:i + block] * ctl
            i += block
    return bytes(out)


def panel(device, name):
    """The panel's picture as the frame route sends it: front b, g, r per pixel; back 4 bits a
    pixel, even pixel in the low nibble."""
    _, _, _, rows = png_pixels(base64.b64decode(device.call("screen", display=name)["png"]))
    if name == "front":
        return b"".join(bytes(v for p in range(72) for v in (row[3 * p + 2], row[3 * p + 1], row[3 * p]))
                        for row in rows)
    pixels = b"".join(rows)
    return bytes((pixels[2 * i + 1] & 0xF0) | (pixels[2 * i] >> 4) for i in range(len(pixels) // 2))


class Api:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d/api/" % port
        self.ws_base = "ws://127.0.0.1:%d/api/" % port

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method)
        try:
            with urllib.request.urlopen(req, timeout=WAIT) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def error(self, method, path, body=None):
        status, text = self.call(method, path, body)
        return status, json.loads(text).get("error")

    def ws(self, path):
        return websocket.create_connection(self.ws_base + path, timeout=WAIT)


@pytest.fixture
def device_api(launch):
    port, shell = free_port(), free_port()
    device = launch("--http-port", str(port), "--shell-port", str(shell))
    device.shell_port = shell
    device.wait_log("Startup complete")
    wait_usb_mounted(device)
    api = Api(port)

    def up():
        try:
            return api.call("GET", "version")[0] == 200
        except OSError:
            return False
    device.wait_until(up, what="the API over the cable")
    # The front panel shows its frame scaled by the brightness: at 100 the two are equal.
    assert api.call("POST", "display/brightness?value=100")[0] == 200
    device.wait_until(lambda: device.call("screen", display="back")["ok"], what="the back display's first frame")
    device.wait_until(lambda: device.call("screen", display="front")["ok"], what="the front display's first frame")
    return device, api


def stream_frame(ws, block):
    """The newest binary frame: the frames a busy test left unread are skipped."""
    frame = None
    while frame is None:
        op, data = ws.recv_data(control_frame=True)
        if op == websocket.ABNF.OPCODE_BINARY:
            frame = data
    while select.select([ws.sock], [], [], 0)[0]:
        op, data = ws.recv_data(control_frame=True)
        if op == websocket.ABNF.OPCODE_BINARY:
            frame = data
    return rle_decode(frame, block)


def matches_panel(device, get_frame, name, window=20):
    """A frame, not all dark, equal to one of the panel's pictures taken around it: the panels
    may change between a capture and its picture, so recent frames and pictures are both kept."""
    frames, panels = [], []

    def same():
        frames.append(get_frame())
        panels.append(panel(device, name))
        del frames[:-window], panels[:-window]
        return any(f in panels for f in frames if any(f))
    device.wait_until(same, what="a frame equal to the %s panel" % name)


def test_single_frames_and_bad_displays(device_api):
    device, api = device_api
    for display, name, size in (("0", "front", FRONT_SIZE), ("1", "back", BACK_SIZE)):
        def frame():
            status, body = api.call("GET", "screen?display=" + display)
            assert status == 200 and body.endswith("\r\n")
            return base64.b64decode(body[:-2])
        assert len(frame()) == size
        matches_panel(device, frame, name)
    for bad in ("2", "", "01", "x"):
        assert api.error("GET", "screen?display=" + bad) == (400, "Wrong display")


def test_stream_follows_requests_and_limits_clients(device_api):
    device, api = device_api
    ws = api.ws("screen/ws")
    ws.send(json.dumps({"display": 1}))
    assert ws.recv() == "Start streaming..."
    matches_panel(device, lambda: stream_frame(ws, 2), "back")
    ws.send(json.dumps({"display": 1}))
    replies = [ws.recv_data()[1] for _ in range(1)]
    while replies[-1] != b"Same screen ignore":
        replies.append(ws.recv_data()[1])
    ws.send(json.dumps({"display": 0}))
    while ws.recv_data()[1] != b"Change screen":
        pass
    matches_panel(device, lambda: stream_frame(ws, 3), "front")
    ws.send(json.dumps({"display": 7}))
    while ws.recv_data()[1] != b"Wrong display value":
        pass

    # Both displays at once, four clients in all; a fifth is refused.
    others = [api.ws("screen/ws") for _ in range(3)]
    others[0].send(json.dumps({"display": 1}))
    assert others[0].recv() == "Start streaming..."
    matches_panel(device, lambda: stream_frame(others[0], 2), "back")
    assert len(stream_frame(ws, 3)) == FRONT_SIZE
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        api.ws("screen/ws")
    assert refused.value.status_code == 400
    for c in others:
        c.close()
    # A closed client frees its place.
    device.wait_until(lambda: api.ws("screen/ws").close() is None, what="a place after the closes")
    ws.close()


def test_pings_keep_a_client_and_silence_ends_it(device_api):
    device, api = device_api
    # This client answers the first ping before it asks for anything, as a browser does: it
    # must still start as a new client, and its frames come from the display it asked for.
    ws = api.ws("screen/ws")
    ws.settimeout(WAIT)
    op, _ = ws.recv_data(control_frame=True)
    assert op == websocket.ABNF.OPCODE_PING
    ws.pong("")
    ws.send(json.dumps({"display": 0}))
    op, data = ws.recv_data(control_frame=True)
    assert data == b"Start streaming..."
    matches_panel(device, lambda: stream_frame(ws, 3), "front")
    ws.close()

    # A client that never answers is closed after the next heartbeat.
    silent = websocket.WebSocket(skip_utf8_validation=True)
    silent.connect(api.ws_base + "screen/ws", timeout=WAIT)
    silent.settimeout(3 * WAIT)
    pings = 0
    with pytest.raises((websocket.WebSocketConnectionClosedException, ConnectionError)):
        while True:
            frame = silent.recv_frame()  # a raw frame: pings are not answered
            pings += frame.opcode == websocket.ABNF.OPCODE_PING
            if frame.opcode == websocket.ABNF.OPCODE_CLOSE or not frame:
                raise websocket.WebSocketConnectionClosedException()
    assert pings == 1
    device.wait_log("silent, closing")


def test_brightness_and_keys(device_api):
    device, api = device_api
    for value in ("40", "0", "100"):
        assert api.call("POST", "display/brightness?value=" + value)[0] == 200
        device.wait_until(lambda: json.loads(api.call("GET", "display/brightness")[1]) == {"value": value},
                          what="manual brightness " + value)
    assert api.call("POST", "display/brightness?value=auto")[0] == 200
    device.wait_until(lambda: json.loads(api.call("GET", "display/brightness")[1]) == {"value": "auto"},
                      what="automatic brightness")
    for bad in ("101", "-1", "4a", "", "autox"):
        assert api.error("POST", "display/brightness?value=" + bad) == (400, "Bad Request")
    assert api.error("POST", "display/brightness") == (400, "Bad Request")

    for bad in ("key=", "key=x", "key=upp", "", "name=ok"):
        assert api.error("POST", "input?" + bad) == (400, "Bad Request")
    assert api.error("PUT", "input?key=ok") == (405, "Method Not Allowed")
    assert api.error("GET", "input?key=ok") == (405, "Method Not Allowed")

    # What reaches the input hub, read from the shell's event dump.
    term = greeted(device.shell_port)
    term.run(b"input dump", until=b"Press CTRL+C to stop\r\n")
    for query, key in (("key=up", b"InputKeyDown"), ("key=down", b"InputKeyUp"), ("key=s", b"InputKeyStart")):
        assert api.call("POST", "input?" + query)[0] == 200
        seen = term.read_until(b"key: " + key + b" type: InputTypeRelease")
        assert b"key: " + key + b" type: InputTypePress" in seen

    keys = api.ws("input")
    keys.send(json.dumps({"ok": 1}))
    keys.send(json.dumps({"ok": 1}))
    keys.send(json.dumps({"ok": 0}))
    seen = term.read_until(b"key: InputKeyOk type: InputTypeRelease")
    assert seen.count(b"key: InputKeyOk type: InputTypePress") == 1
    keys.send(json.dumps({"back": 1}))
    term.read_until(b"key: InputKeyBack type: InputTypePress")
    keys.close()
    term.read_until(b"key: InputKeyBack type: InputTypeRelease")
    device.wait_log("WS close")
    term.send(b"\x03")
    term.close()
    bad = api.ws("input")
    bad.send("not json")
    with pytest.raises(websocket.WebSocketConnectionClosedException):
        for _ in range(10):
            if bad.recv_data(control_frame=True)[0] == websocket.ABNF.OPCODE_CLOSE:
                raise websocket.WebSocketConnectionClosedException()


def lit(frame):
    return sum(1 for v in frame if v)


def draw_cases(now, text):
    """Refused draws: (body, status, error)."""
    return [
        ({"priority": 50, "elements": [text]}, 400, "Missing app_id"),
        ({"app_id": "a", "priority": 0, "elements": [text]}, 400, "Priority must be >= 1"),
        ({"app_id": "a", "priority": 101, "elements": [text]}, 400, "Priority must be <= 100"),
        ({"app_id": "a", "elements": "x"}, 400, "Missing or invalid elements array"),
        ({"app_id": "a", "elements": []}, 400, "Elements array is empty"),
        ({"app_id": "a", "elements": [dict(text, font="huge")]}, 400, "Bad Request"),
        ({"app_id": "a", "elements": [dict(text, timeout=5, display_until=str(now + 9))]}, 400, "Bad Request"),
        ({"app_id": "a", "elements": [{"id": "i", "type": "image", "path": "../../apps_data/x.bin"}]},
         400, "Bad Request"),
        ({"app_id": "a", "elements": [{"id": "i", "type": "image", "path": "C:/x.bin"}]}, 400, "Bad Request"),
        ({"app_id": "..", "elements": [{"id": "i", "type": "image", "path": "x.bin"}]}, 400, "Bad Request"),
        ({"app_id": "a", "elements": [{"id": "i", "type": "image", "builtin_image": "../icons/sun"}]},
         400, "Bad Request"),
        ({"app_id": "a", "elements": [{"id": "i", "type": "image", "path": "x", "builtin_image": "clock/sun"}]},
         400, "Bad Request"),
        ({"app_id": "a", "elements": [dict(text, display_until=str(now - 5))]}, 400, "Nothing to display"),
    ]


def test_canvas_draws_and_refuses(device_api):
    device, api = device_api
    now = device.call("rtc")["epoch_ms"] // 1000
    text = {"id": "t", "type": "text", "text": "HELLO", "font": "medium", "x": 0, "y": 0, "align": "top_left"}
    cases = draw_cases(now, text)
    for body, code, error in cases:
        assert api.error("POST", "display/draw", body) == (code, error), body

    # The power-on application does not give way during its greeting: draw once the boot has
    # reached the timer application.
    device.wait_log("[Tazu] \x1b[0mStarted")
    blank = lit(panel(device, "front"))
    assert api.call("POST", "display/draw", {"app_id": "a", "priority": 100, "elements": [text]})[0] == 200
    device.wait_log("[Canvas] \x1b[0mStarted")
    device.wait_until(lambda: lit(panel(device, "front")) > blank, what="the text on the front panel")
    # The canvas runs at the priority it was given: a lower one is refused.
    assert api.error("POST", "display/draw", {"app_id": "b", "priority": 99, "elements": [text]}) == \
        (409, "Not drawn due to low priority")
    # A type change for the same id is refused.
    assert api.error("POST", "display/draw", {"app_id": "a", "priority": 100, "elements": [
        {"id": "t", "type": "countdown", "timestamp": str(now + 600), "direction": "time_left",
         "show_hours": "always"}]}) == (400, "Bad Request")
    # An image and an animation on the front, a countdown on the back (which hides the mirror of
    # the front there), and a text that lives two seconds.
    back_before = panel(device, "back")
    front_before = panel(device, "front")
    assert api.call("POST", "display/draw", {"app_id": "a", "priority": 100, "elements": [
        {"id": "img", "type": "image", "builtin_image": "shared/images/start_11x11", "x": 60, "y": 2},
        {"id": "wave", "type": "anim", "builtin_anim": "shared/wave_invitation_72x16", "loop": True, "x": 0,
         "y": 0, "align": "top_left"},
        {"id": "c", "type": "countdown", "display": "back", "timestamp": str(now + 600),
         "direction": "time_left", "show_hours": "always", "align": "center"},
        dict(text, id="brief", y=8, timeout=2)]})[0] == 200
    device.wait_until(lambda: panel(device, "back") != back_before, what="the countdown on the back panel")
    device.wait_until(lambda: panel(device, "front") != front_before, what="the image and animation in front")
    # Another client's clear is refused: the canvas goes on.
    assert api.call("DELETE", "display/draw?app_id=b")[0] == 200
    assert api.call("POST", "display/draw", {"app_id": "a", "priority": 100, "elements": [
        dict(text, id="again")]})[0] == 200
    assert api.call("DELETE", "display/draw")[0] == 200
    device.wait_log("[Canvas] \x1b[0mEnded")

    # Lifetimes follow the RTC: an element due now is never shown; one due two RTC seconds from
    # now is shown, then expires and the application ends.
    device.call("rtc", set="2031-07-08T09:10:11Z")
    now = device.call("rtc")["epoch_ms"] // 1000
    assert api.error("POST", "display/draw", {"app_id": "a", "elements": [
        dict(text, display_until=str(now - 1))]}) == (400, "Nothing to display")
    assert api.call("POST", "display/draw", {"app_id": "a", "elements": [
        dict(text, display_until=str(now + 2))]})[0] == 200
    device.wait_log("[Canvas] \x1b[0mStarted", 2)
    device.wait_log("[Canvas] \x1b[0mEnded", 2)


def test_chromium_watches_both_displays(device_api):
    """A real browser answers the heartbeat's ping itself, before it asks for a display: it must
    still start as a new client on the display it asks for."""
    chromium, modules = shutil.which("chromium"), node_path()
    if not chromium or not modules:
        pytest.skip("needs chromium and playwright-core (tools/setup.sh installs both)")
    device, api = device_api
    script = os.path.join(os.path.dirname(__file__), "screen_browser.js")
    base = api.base[:-len("/api/")]
    runs = {}
    for display, name in ((0, "front"), (1, "back")):
        runs[name] = subprocess.Popen(["node", script, base, chromium, str(display), "11000", "600"],
                                      stdout=subprocess.PIPE, text=True, env=dict(os.environ, NODE_PATH=modules))
    try:
        for name, block, size in (("front", 3, FRONT_SIZE), ("back", 2, BACK_SIZE)):
            lines = runs[name].stdout
            assert lines.readline() == "T Start streaming...\n"

            def frame():
                line = lines.readline()
                assert line.startswith("F "), line
                decoded = rle_decode(base64.b64decode(line[2:]), block)
                assert len(decoded) == size
                return decoded
            matches_panel(device, frame, name)
    finally:
        for run in runs.values():
            run.kill()
            run.wait()
