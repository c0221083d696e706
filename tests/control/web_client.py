"""Runs HTTP cases with python requests (inside a network namespace, started by the tests as
`ip netns exec NS python3 web_client.py`): a JSON list of cases on stdin, a JSON list of replies
on stdout. A case: {"method", "url", "headers", "body"}; a reply: {"status", "headers", "body"}
or {"error"}. With "slow_loris": [host, port] first, a connection that sends half a request head
and never the rest stays open while the cases run."""
import json
import socket
import sys

import requests


def main():
    job = json.load(sys.stdin)
    held = None
    if job.get("slow_loris"):
        host, port = job["slow_loris"]
        held = socket.create_connection((host, port), timeout=10)
        held.sendall(b"GET /index.html HTTP/1.1\r\nHost: d\r\nX-Slow: ")
    out = []
    session = requests.Session() if job.get("keep_alive") else None
    for case in job["cases"]:
        try:
            call = session.request if session else requests.request
            r = call(case["method"], case["url"], headers=case.get("headers") or {},
                     data=case.get("body"), timeout=10, allow_redirects=False)
            out.append({"status": r.status_code, "headers": dict(r.headers), "body": r.text})
        except requests.RequestException as e:
            out.append({"error": str(e)})
    if held:
        # The held connection is still open (the server did not give up on it while others ran).
        held.settimeout(0.2)
        try:
            held.recv(1)  # an answer or the close: the server gave up on it
            still_open = False
        except socket.timeout:
            still_open = True
        except OSError:
            still_open = False
        held.close()
        out.append({"slow_loris_open": still_open})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
