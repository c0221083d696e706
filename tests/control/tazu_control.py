"""A small client of the launcher's control socket (JSON lines on state/control.sock), and a
helper that runs the launcher for tests."""
import json
import os
import socket
import subprocess
import time

# Every wait is bounded, and generous: a loaded host boots the device slowly, and a wait that
# is met returns at once.
WAIT = 30.0


class Control:
    """One connection to the control socket. Each call carries an id of its own, which its
    answer must carry back."""

    def __init__(self, path, timeout=WAIT):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.pending = b""
        self.last_id = 0

    def call(self, cmd, **fields):
        self.send(cmd, **fields)
        return self.answer()

    def send(self, cmd, **fields):
        """Sends a request without waiting for its answer; `answer()` reads it."""
        self.last_id += 1
        request = dict(fields, cmd=cmd, id=self.last_id)
        self.sock.sendall(json.dumps(request).encode() + b"\n")

    def answer(self):
        """The answer to the last request sent (checked by its id)."""
        reply = self.read()
        if reply.get("id") != self.last_id:
            raise AssertionError(f"an answer to request {reply.get('id')} came for request {self.last_id}: {reply}")
        del reply["id"]
        return reply

    def read(self):
        """The next answer line, as it stands."""
        while b"\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the launcher closed the control socket")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def close(self):
        self.sock.close()


class Launcher:
    """The launcher with a firmware, on a state directory."""

    def __init__(self, launcher, firmware, state_dir, *args):
        self.state_dir = str(state_dir)
        self.proc = subprocess.Popen(
            [launcher, "--state", self.state_dir, "--firmware", firmware, *own_ports(args), *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.control = None
        deadline = time.monotonic() + 10
        path = os.path.join(self.state_dir, "control.sock")
        while self.control is None:
            try:
                self.control = Control(path)
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("the launcher did not open its control socket")
                time.sleep(0.02)

    def call(self, cmd, **fields):
        return self.control.call(cmd, **fields)

    def debug_log(self):
        try:
            with open(os.path.join(self.state_dir, "debug.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, text, count=1, timeout=WAIT):
        """Waits until the debug port has printed `text` `count` times."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.debug_log().count(text) >= count:
                return
            time.sleep(0.02)
        raise AssertionError(f"{text!r} x{count} not in the debug log:\n{self.debug_log()}")

    def wait_quiet(self, quiet=0.3, timeout=WAIT):
        """Waits until the debug port has printed nothing for `quiet` seconds. An interrupt handler's
        line is dropped while a thread is in the middle of one, so tests that need a handler's line
        wait for the boot's own lines to end first."""
        deadline = time.monotonic() + timeout
        size, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            now = len(self.debug_log())
            if now != size:
                size, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                return
            time.sleep(0.02)
        raise AssertionError(f"the debug port never went quiet:\n{self.debug_log()}")

    def wait_until(self, check, timeout=WAIT, what="the condition"):
        """Polls `check()` until it returns something true; returns that."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            result = check()
            if result:
                return result
            time.sleep(0.02)
        raise AssertionError(f"timed out waiting for {what}")

    # The co-processor simulator, through the launcher.

    def key(self, key, action="click"):
        """A button (ok, back, start) or an encoder step (up, down) of the co-processor."""
        return self.call("key", key=key, action=action)

    def switch(self, position):
        """The mode switch: 0-4, or tazu, custom, off, apps, settings."""
        return self.call("switch", position=position)

    def coproc_status(self):
        return self.call("coproc_status")

    def coproc_fault(self, fault, **fields):
        reply = self.call("coproc_fault", fault=fault, **fields)
        assert reply["ok"], reply
        return reply

    def coproc_send(self, channel, data=b""):
        return self.call("coproc_send", channel=channel, data_hex=bytes(data).hex())

    def coproc_received(self, channel, clear=False):
        """The payloads (bytes) the simulator received on a channel, oldest first."""
        reply = self.call("coproc_received", channel=channel, clear=clear)
        assert reply["ok"], reply
        return [bytes.fromhex(p) for p in reply["payloads"]]

    def wait_link_up(self, link_ups=1, timeout=WAIT):
        """Waits for the simulator's `link_ups`-th handshake and for the device's Input channel."""
        def up():
            status = self.coproc_status()
            ok = (status.get("link") == "up" and status["link_ups"] >= link_ups
                  and 0 in status["announced_by_device"])
            return status if ok else None
        return self.wait_until(up, timeout, f"link-up {link_ups}")

    def wait_exit(self, timeout=WAIT):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.call("stop")
            except (OSError, ConnectionError):
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.control:
            self.control.close()
        out, err = self.proc.communicate()
        return out.decode(errors="replace"), err.decode(errors="replace")


# ---- The USB cable (the launcher's computer on the cable) ----

_given_ports = set()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now, and that this run has not handed
    out before: the kernel may offer a just-closed port again, and two forwards on one port make
    the launcher refuse to start."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _given_ports:
            _given_ports.add(port)
            return port


def own_ports(args):
    """Free ports for the device's web and shell forwards (over the cable and over Wi-Fi), unless `args` names them: the default
    ones may be another device's on this machine."""
    ports = []
    for option in ("--http-port", "--shell-port", "--wifi-http-port", "--wifi-shell-port"):
        if option not in args:
            ports += [option, str(free_port())]
    return ports


def usb(device, **fields):
    """The cable's state; `plug` and `suspend` change it first."""
    return device.call("usb", **fields)


def usb_device_serial(device):
    """The serial number the device's USB strings should carry: its unique id (the chip's id area
    in reversed order) in lower-case hex."""
    import os
    with open(os.path.join(device.state_dir, "uid.bin"), "rb") as f:
        return f.read(12)[::-1].hex()


def wait_usb_mounted(device, mounted=True, timeout=WAIT):
    device.wait_until(lambda: usb(device)["mounted"] == mounted, timeout=timeout,
                      what="the USB device %s" % ("mounted" if mounted else "unmounted"))
