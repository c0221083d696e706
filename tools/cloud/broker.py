#!/usr/bin/env python3
"""The test broker: mosquitto with the test PKI, on 127.0.0.1 only.

usage: broker.py DIR [--pki PKI] [--tls-port 8883] [--plain-port 1883] [--conf-only]

Makes the PKI (pki.py cloud, kept when there) in PKI, by default the one provisioning gives the
devices ($TAZU_CLOUD_PKI or build/cloud/pki), writes DIR/mosquitto.conf from
mosquitto.conf.in (log to DIR/mosquitto.log) and runs mosquitto in the foreground, unless
--conf-only. Tests use write_conf() and start() from Python.
"""
import argparse
import getpass
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pki  # noqa: E402


DEFAULT_PKI = os.environ.get("TAZU_CLOUD_PKI") or os.path.join(HERE, "..", "..", "build", "cloud", "pki")


def write_conf(dir_, tls_port=8883, plain_port=1883, pki_dir=None):
    """The PKI (made when missing) and the configuration; the configuration's path."""
    dir_ = os.path.abspath(dir_)
    pki_dir = os.path.abspath(pki_dir or DEFAULT_PKI)
    pki.cloud(pki_dir, pki.DEFAULT_BROKER)
    with open(os.path.join(HERE, "mosquitto.conf.in")) as f:
        text = f.read()
    for k, v in {"@PKI@": pki_dir, "@LOG@": os.path.join(dir_, "mosquitto.log"),
                 "@TLS_PORT@": str(tls_port), "@PLAIN_PORT@": str(plain_port),
                 "@USER@": getpass.getuser()}.items():
        text = text.replace(k, v)
    conf = os.path.join(dir_, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(text)
    return conf


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def start(conf, ports, timeout=10):
    """mosquitto on conf, once every port listens (bounded); the process."""
    proc = subprocess.Popen(["mosquitto", "-c", conf], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + timeout
    while not all(listening(p) for p in ports):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("mosquitto did not start: %s" % proc.stderr.read().decode(errors="replace"))
        time.sleep(0.05)
    return proc


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("dir")
    ap.add_argument("--pki", default=DEFAULT_PKI)
    ap.add_argument("--tls-port", type=int, default=8883)
    ap.add_argument("--plain-port", type=int, default=1883)
    ap.add_argument("--conf-only", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    conf = write_conf(a.dir, a.tls_port, a.plain_port, a.pki)
    print(conf)
    if not a.conf_only:
        os.execvp("mosquitto", ["mosquitto", "-c", conf])


if __name__ == "__main__":
    main()
