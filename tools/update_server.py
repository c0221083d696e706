#!/usr/bin/env python3
"""A test update server: HTTPS (or plain HTTP) on 127.0.0.1 serving a folder, HTTP/1.0 with the
connection closed after each body, and fault modes chosen by the path's first component:

  /404/...       a 404 with a body
  /stall/...     the head and half the body, then silence (the connection stays open)
  /trickle/...   the body in small pieces with pauses (progress, aborts)
  /nolength/...  no Content-Length
  /truncate/...  a Content-Length, half the body, then the connection closes

The certificate is made for the given host names by a CA made on the spot (openssl); the CA's
PEM is what the device's CA bundle must hold.

usage: update_server.py DIR [--port N] [--name update.sim] [--plain]
"""
import argparse
import http.server
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time

FAULTS = ("404", "stall", "trickle", "nolength", "truncate")


def make_pki(directory, names):
    """CA and server key pair under directory; returns (ca_pem_path, cert_path, key_path)."""
    ca_key, ca_crt = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, crt = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(directory, "server.ext")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)  # noqa: E731
    run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ca_key)
    run("req", "-x509", "-new", "-key", ca_key, "-sha256", "-days", "2", "-subj", "/CN=TAZU test update CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-out", ca_crt)
    run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key)
    run("req", "-new", "-key", key, "-subj", f"/CN={names[0]}", "-out", csr)
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=" + ",".join(f"DNS:{n}" for n in names) + "\n")
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-days", "2", "-sha256",
        "-extfile", ext, "-out", crt)
    return ca_crt, crt, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        self.server.log.append((self.path, fmt % args))

    def do_GET(self):
        parts = self.path.split("?")[0].lstrip("/").split("/", 1)
        fault = parts[0] if parts[0] in FAULTS and len(parts) == 2 else None
        rel = parts[1] if fault else "/".join(parts)
        self.server.requests.append(self.path)
        path = os.path.realpath(os.path.join(self.server.root, rel))
        if not path.startswith(self.server.root + os.sep) or not os.path.isfile(path):
            return self.reply(404, b"not found\n")
        with open(path, "rb") as f:
            body = f.read()
        if fault == "404":
            return self.reply(404, b"<html>no such bundle</html>\n" + body[:64])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if fault != "nolength":
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if fault == "stall":
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                self.server.release.wait(60)
            elif fault == "trickle":
                for at in range(0, len(body), 1024):
                    self.wfile.write(body[at:at + 1024])
                    self.wfile.flush()
                    if self.server.release.wait(0.05):
                        break
            elif fault == "truncate":
                self.wfile.write(body[:len(body) // 2])
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def reply(self, code, body):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class UpdateServer:
    """The server in a thread of this process; `ca` is the CA's PEM path (None when plain)."""

    def __init__(self, root, pki_dir, port=0, names=("update.sim",), plain=False):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.httpd.daemon_threads = True
        self.httpd.root = os.path.realpath(root)
        self.httpd.requests, self.httpd.log = [], []
        self.httpd.release = threading.Event()
        self.ca = None
        if not plain:
            self.ca, crt, key = make_pki(pki_dir, list(names))
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(crt, key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def requests(self):
        return list(self.httpd.requests)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("dir")
    p.add_argument("--port", type=int, default=8443)
    p.add_argument("--name", action="append", default=None)
    p.add_argument("--plain", action="store_true")
    a = p.parse_args()
    pki = tempfile.mkdtemp(prefix="tazu-update-pki-")
    server = UpdateServer(a.dir, pki, a.port, a.name or ["update.sim"], a.plain).start()
    print(f"serving {a.dir} on 127.0.0.1:{server.port}" + (f", CA {server.ca}" if server.ca else ""), flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        server.stop()


if __name__ == "__main__":
    socket.setdefaulttimeout(None)
    main()
