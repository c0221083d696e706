#!/usr/bin/env python3
"""Keeps <state>/front.png and <state>/back.png current while the device runs: polls the
launcher's control socket (<state>/control.sock) for each panel's frame and replaces a file
whole (written beside it, then renamed) when its frame changed, so an image viewer that reloads
the file never reads half of one.

    tools/panel_viewer.py build/state            # until stopped (Ctrl+C)
    tools/panel_viewer.py build/state --count 1  # one round, then exit
"""
import argparse
import base64
import json
import os
import socket
import sys
import time

PANELS = ("front", "back")


class Control:
    def __init__(self, path, timeout):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.pending = b""
        self.last_id = 0

    def call(self, cmd, **fields):
        self.last_id += 1
        self.sock.sendall(json.dumps(dict(fields, cmd=cmd, id=self.last_id)).encode() + b"\n")
        while True:
            while b"\n" not in self.pending:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("the launcher closed the control socket")
                self.pending += chunk
            line, self.pending = self.pending.split(b"\n", 1)
            reply = json.loads(line)
            if reply.get("id") == self.last_id:
                return reply


def replace(path, data):
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("state", help="the launcher's state directory")
    parser.add_argument("--interval", type=float, default=0.2, help="seconds between polls (0.2)")
    parser.add_argument("--count", type=int, default=0, help="rounds to make, 0 for ever")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for an answer")
    args = parser.parse_args()
    control = Control(os.path.join(args.state, "control.sock"), args.timeout)
    written = {}
    rounds = 0
    try:
        while True:
            for name in PANELS:
                reply = control.call("screen", display=name)
                if not reply.get("ok"):
                    continue  # no frame yet, or the firmware is restarting
                png = base64.b64decode(reply["png"])
                if written.get(name) != png:
                    replace(os.path.join(args.state, f"{name}.png"), png)
                    written[name] = png
            rounds += 1
            if args.count and rounds >= args.count:
                return 0 if len(written) == len(PANELS) else 1
            time.sleep(args.interval)
    except KeyboardInterrupt:
        return 0
    except (OSError, ConnectionError) as e:
        print(f"panel_viewer: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
