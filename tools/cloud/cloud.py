#!/usr/bin/python3
"""The test cloud: an MQTT 5 client (paho) of the test broker that plays the cloud service's part.

usage: cloud.py [--broker-host 127.0.0.1] [--broker-port 1883] [--auto-confirm]
       cloud.py --with-broker DIR [--tls-port 8883] [--plain-port 1883] [--auto-confirm]

What it does, on the topics the devices use:
- devices/<serial>/up/v1/link/request: answers with a 4-digit PIN on .../down/v1/link/otp.
- confirm(PIN): what the owner typing the PIN into the web site does: a new session (id, token,
  user and e-mail) goes to that device on .../down/v1/link/token. --auto-confirm does it at once.
- sessions/<id>/up/v1/tazu/...: relayed to the same path under down/ of every other session of
  the same user (the timer's sync between two devices).
- sessions/<id>/up/v1/displays/front: frames collected per session, with their arrival times.
- gone(session), http_request(session, raw request), stream_request(session, seconds or stop).

From the command line it reads commands on standard input, one a line:
  confirm PIN [USER [EMAIL]] | gone SESSION | http SESSION METHOD PATH [BODY] |
  stream SESSION [SECONDS] | stop SESSION | sessions | quit
With --with-broker it first starts the test broker (broker.py) with its configuration and log in
DIR. Tests import Cloud and drive it directly.
"""
import argparse
import itertools
import json
import os
import random
import secrets
import sys
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

HERE = os.path.dirname(os.path.abspath(__file__))
PIN_LIFETIME_S = 300


class Cloud:
    def __init__(self, host="127.0.0.1", port=1883, auto_confirm=False, log=None):
        self.auto_confirm = auto_confirm
        self.log = log or (lambda text: None)
        self.lock = threading.Condition()
        self.pins = {}         # PIN -> (serial, expires_at)
        self.pin_requests = []  # serials, in arrival order
        self.sessions = {}     # session id -> {"serial", "user_id", "email", "token"}
        self.frames = {}       # session id -> [(monotonic time, payload)]
        self.responses = {}    # correlation data -> (topic, payload)
        self.up = []           # (topic, payload) of every session publication but frames
        self.relayed = []      # (from topic, to topic)
        self._ids = itertools.count(1)
        self.client = mqtt.Client(client_id="tazu-test-cloud", protocol=mqtt.MQTTv5)
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.connected = threading.Event()
        self._loop_thread = None
        self.host, self.port = host, port

    # ---- connection ----

    def start(self, timeout=10):
        self.client.connect(self.host, self.port, clean_start=True)
        self.client.loop_start()
        if not self.connected.wait(timeout):
            self.stop()
            raise RuntimeError("the cloud did not reach the broker at %s:%d" % (self.host, self.port))
        return self

    def stop(self):
        self.client.disconnect()
        self.client.loop_stop()

    def _on_connect(self, client, userdata, flags, reason, properties=None):
        self._loop_thread = threading.get_ident()
        client.subscribe([("devices/+/up/v1/#", 2), ("sessions/+/up/v1/#", 2)])
        self.connected.set()

    def publish(self, topic, payload, qos, properties=None):
        info = self.client.publish(topic, payload, qos=qos, properties=properties)
        # The network thread itself (a message callback) cannot wait for its own acknowledgements.
        if threading.get_ident() != self._loop_thread:
            info.wait_for_publish(10)

    # ---- incoming ----

    def _on_message(self, client, userdata, msg):
        parts = msg.topic.split("/", 4)
        if len(parts) < 5 or parts[2] != "up" or parts[3] != "v1":
            return
        root, ident, short = parts[0], parts[1], parts[4]
        if root == "devices" and short == "link/request":
            self._pin_requested(ident)
        elif root == "sessions":
            self._session_message(ident, short, msg)

    def _pin_requested(self, serial):
        code = "%04d" % random.randrange(10000)
        expires_at = int(time.time()) + PIN_LIFETIME_S
        with self.lock:
            self.pins[code] = (serial, expires_at)
            self.pin_requests.append(serial)
            self.lock.notify_all()
        self.log("PIN %s for device %s" % (code, serial))
        self.publish("devices/%s/down/v1/link/otp" % serial,
                      json.dumps({"code": code, "expires_at": expires_at}), 2)
        if self.auto_confirm:
            self.confirm(code)

    def _session_message(self, session, short, msg):
        now = time.monotonic()
        with self.lock:
            known = self.sessions.get(session)
            if short == "displays/front":
                self.frames.setdefault(session, []).append((now, msg.payload))
            else:
                self.up.append((msg.topic, msg.payload))
            cd = getattr(msg.properties, "CorrelationData", None) if msg.properties else None
            if cd is not None:
                self.responses[bytes(cd)] = (msg.topic, msg.payload)
            targets = []
            if short.startswith("tazu/") and known:
                targets = [sid for sid, s in self.sessions.items()
                           if sid != session and s["user_id"] == known["user_id"]]
            for sid in targets:
                self.relayed.append((msg.topic, "sessions/%s/down/v1/%s" % (sid, short)))
            self.lock.notify_all()
        for sid in targets:
            self.publish("sessions/%s/down/v1/%s" % (sid, short), msg.payload, 1)
        if short == "unlink" and known:
            self.log("session %s unlinked by its device" % session)

    # ---- what the cloud's users and operators do ----

    def confirm(self, code, user_id="u-owner", email="owner@example.com"):
        """The owner typed the PIN: the device gets its session; the session id."""
        with self.lock:
            serial, expires_at = self.pins.pop(code)
            if expires_at < time.time():
                raise ValueError("PIN %s expired" % code)
            session = "s-%d-%s" % (next(self._ids), secrets.token_hex(4))
            token = secrets.token_urlsafe(24)
            self.sessions[session] = {"serial": serial, "user_id": user_id, "email": email, "token": token}
        self.log("session %s for device %s" % (session, serial))
        self.publish("devices/%s/down/v1/link/token" % serial,
                      json.dumps({"session_id": session, "token": token, "email": email, "user_id": user_id}), 2)
        return session

    def gone(self, session):
        with self.lock:
            self.sessions.pop(session, None)
        self.publish("sessions/%s/down/v1/gone" % session, "{}", 1)

    def http_request(self, session, raw, correlation=None, respond=True):
        """Publishes a raw request; the correlation data that its answer will carry."""
        if correlation is None:
            correlation = ("req-%d" % next(self._ids)).encode()
        props = Properties(PacketTypes.PUBLISH)
        if respond:
            props.ResponseTopic = "sessions/%s/up/v1/http-response/%s" % (session, correlation.hex())
            props.CorrelationData = correlation
        self.publish("sessions/%s/down/v1/http-request" % session, raw, 2, props)
        return correlation

    def stream_request(self, session, seconds=None, stop=False):
        props = None
        if seconds is not None:
            props = Properties(PacketTypes.PUBLISH)
            props.MessageExpiryInterval = seconds
        self.publish("sessions/%s/down/v1/stream-request" % session, b"" if stop else b"start", 1, props)

    # ---- for tests ----

    def wait(self, check, timeout, what):
        """Until check() (called under the lock) is true; its value."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                value = check()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the cloud waited in vain for " + what)
                self.lock.wait(min(left, 0.5))

    def wait_pin(self, count, timeout):
        """The PIN of the count-th link request (1 = first)."""
        self.wait(lambda: len(self.pin_requests) >= count, timeout, "%d PIN requests" % count)
        return self.pin_requests[count - 1]

    def wait_response(self, correlation, timeout):
        return self.wait(lambda: self.responses.get(correlation), timeout, "the response %r" % correlation)

    def frame_times(self, session):
        with self.lock:
            return [t for t, _ in self.frames.get(session, [])]


def run_commands(cloud):
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        try:
            if cmd == "quit":
                break
            elif cmd == "confirm":
                print(cloud.confirm(*args[:3]), flush=True)
            elif cmd == "gone":
                cloud.gone(args[0])
            elif cmd == "http":
                body = " ".join(args[3:])
                raw = "%s %s HTTP/1.1\r\nHost: device\r\nContent-Length: %d\r\n\r\n%s" % (
                    args[1], args[2], len(body), body)
                cd = cloud.http_request(args[0], raw.encode())
                _, payload = cloud.wait_response(cd, 10)
                print(payload.decode(errors="replace"), flush=True)
            elif cmd == "stream":
                cloud.stream_request(args[0], int(args[1]) if len(args) > 1 else None)
            elif cmd == "stop":
                cloud.stream_request(args[0], stop=True)
            elif cmd == "sessions":
                with cloud.lock:
                    for sid, s in cloud.sessions.items():
                        print(sid, s["serial"], s["user_id"], len(cloud.frames.get(sid, [])), "frames", flush=True)
            else:
                print("unknown command " + cmd, flush=True)
        except (IndexError, KeyError, ValueError, AssertionError) as e:
            print("error: %r" % (e,), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--broker-host", default="127.0.0.1")
    ap.add_argument("--broker-port", type=int, default=1883)
    ap.add_argument("--with-broker", metavar="DIR")
    ap.add_argument("--tls-port", type=int, default=8883)
    ap.add_argument("--plain-port", type=int, default=1883)
    ap.add_argument("--auto-confirm", action="store_true")
    a = ap.parse_args()
    proc = None
    if a.with_broker:
        sys.path.insert(0, HERE)
        import broker
        os.makedirs(a.with_broker, exist_ok=True)
        conf = broker.write_conf(a.with_broker, a.tls_port, a.plain_port)
        proc = broker.start(conf, [a.tls_port, a.plain_port])
        a.broker_port = a.plain_port
        print("broker: TLS %d, plain %d, log %s" % (a.tls_port, a.plain_port,
                                                   os.path.join(os.path.abspath(a.with_broker), "mosquitto.log")),
              flush=True)
    cloud = Cloud(a.broker_host, a.broker_port, a.auto_confirm, log=lambda t: print(t, flush=True)).start()
    try:
        run_commands(cloud)
    except KeyboardInterrupt:
        pass
    finally:
        cloud.stop()
        if proc:
            proc.terminate()
            proc.wait(10)


if __name__ == "__main__":
    main()
