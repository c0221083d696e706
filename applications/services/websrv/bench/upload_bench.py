#!/usr/bin/env python3
"""Uploads through the storage route on the simulated device, reached as `make run` reaches it
(the launcher's user-mode USB cable, 127.0.0.1:PORT to the device's port 80): the throughput of
a 10 MiB POST /api/storage/write (best of 3), and the memory of the firmware process before,
during and after a 100 MiB upload. The device's heap lives in the board's SRAM mapping: its
resident size is every heap page the firmware has touched so far, so a body held whole would
show there (and exhaust the heap) where a streamed one leaves it flat.

Options other than its own (make bench passes the benchmark library's) are ignored."""
import glob
import http.client
import os
import pathlib
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[4] / "tools"))
from device_bench import arguments, device, free_port, wait_ready  # noqa: E402

NAME = "upload bench"
MIB = 1 << 20
SRAM_KB = 0x270000 // 1024  # the board's SRAM mapping at the default heap size


def firmware_pid(launcher_pid):
    for path in glob.glob(f"/proc/{launcher_pid}/task/*/children"):
        for pid in open(path).read().split():
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "tazu_firmware":
                return int(pid)
    return None


def memory(pid):
    """(resident kB of the SRAM mapping, process peak resident kB)."""
    sram = None
    size = None
    for line in open(f"/proc/{pid}/smaps"):
        if line.startswith("Size:"):
            size = int(line.split()[1])
        elif line.startswith("Rss:") and size == SRAM_KB and sram is None:
            sram = int(line.split()[1])
    hwm = next(int(line.split()[1]) for line in open(f"/proc/{pid}/status") if line.startswith("VmHWM:"))
    return sram, hwm


def upload(port, path, total, piece):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    conn.putrequest("POST", f"/api/storage/write?path={path}")
    conn.putheader("Content-Length", str(total))
    conn.endheaders()
    sent = 0
    while sent < total:
        n = min(len(piece), total - sent)
        conn.send(piece[:n])
        sent += n
    r = conn.getresponse()
    r.read()
    conn.close()
    if r.status != 200:
        sys.exit(f"{NAME}: the upload answered {r.status}")


def main():
    args = arguments(NAME)
    port = free_port()
    piece = os.urandom(256 * 1024)
    with device(args, ["--http-port", str(port)], name="upload") as proc:
        wait_ready(port, proc, NAME, timeout=90.0)
        pid = firmware_pid(proc.pid)
        if pid is None:
            sys.exit(f"{NAME}: no firmware process")
        runs = []
        for i in range(3):
            t = time.perf_counter()
            upload(port, f"/ext/bench/ten{i}.bin", 10 * MIB, piece)
            runs.append(time.perf_counter() - t)
        before = memory(pid)
        samples = []
        done = threading.Event()

        def watch():
            while not done.is_set():
                samples.append(memory(pid)[0])
                time.sleep(0.05)
        watcher = threading.Thread(target=watch)
        watcher.start()
        t = time.perf_counter()
        upload(port, "/ext/bench/hundred.bin", 100 * MIB, piece)
        hundred = time.perf_counter() - t
        done.set()
        watcher.join()
        after = memory(pid)
    print("uploads through POST /api/storage/write over the USB cable")
    print(f"  10 MiB write         {10 * MIB / min(runs) / 1e6:8.2f} MB/s (best of 3)")
    print(f"  100 MiB write        {100 * MIB / hundred / 1e6:8.2f} MB/s")
    if before[0] is not None:
        peak = max(s for s in samples if s is not None) if samples else after[0]
        print(f"  device heap pages    {before[0]:8d} kB touched before, {peak:8d} kB peak during the 100 MiB upload,"
              f" {after[0]:8d} kB after (of {SRAM_KB} kB SRAM)")
    print(f"  firmware peak RSS    {before[1]:8d} kB before, {after[1]:8d} kB after the 100 MiB upload")


if __name__ == "__main__":
    main()
