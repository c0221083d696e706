"""The card of a state directory: the provisioning partitions and formats it before the firmware
first starts, the firmware mounts it and never formats, a card that does not mount keeps its
files for a repair, and the file systems pass fsck."""
import json
import os
import re
import subprocess
import sys

SECTOR = 512
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROVISION = os.path.join(ROOT, "tools", "provision.py")
CARD_TOOL = os.environ["TAZU_CARD_TOOL"]  # set by conftest


def partitions(image):
    table = json.loads(subprocess.run(["sfdisk", "--json", str(image)], check=True,
                                      capture_output=True, text=True).stdout)["partitiontable"]
    return table["partitions"]


def cut_out(image, start, size, out):
    """The partition as a file of its own, copying only the image's data extents (it is sparse)."""
    first, end = start * SECTOR, (start + size) * SECTOR
    with open(image, "rb") as src, open(out, "wb") as dst:
        dst.truncate(end - first)
        at = first
        while at < end:
            try:
                data = os.lseek(src.fileno(), at, os.SEEK_DATA)
            except OSError:
                break  # no data after `at`
            if data >= end:
                break
            hole = min(os.lseek(src.fileno(), data, os.SEEK_HOLE), end)
            src.seek(data)
            dst.seek(data - first)
            while data < hole:
                chunk = src.read(min(1 << 20, hole - data))
                dst.write(chunk)
                data += len(chunk)
            at = hole


def fsck_partition(image, start, size, out):
    cut_out(image, start, size, out)
    result = subprocess.run(["fsck.exfat", "-n", str(out)], capture_output=True, text=True)
    os.unlink(out)
    return result


def assert_card_is_sound(image, work):
    parts = partitions(image)
    assert [p["type"] for p in parts] == ["7", "7"]
    assert parts[0]["start"] == 2048 and parts[0]["size"] == 0x80000
    for i, p in enumerate(parts):
        result = fsck_partition(image, p["start"], p["size"], work / f"part{i}.img")
        assert result.returncode == 0, result.stdout + result.stderr


def card(*args):
    return subprocess.run([CARD_TOOL, *map(str, args)], capture_output=True, text=True)


def serials(info):
    return re.findall(r"serial ([0-9A-F]{8})", info)


def boot_and_stop(launch, state, mounted=True):
    """One start on the state directory until it settles; returns that start's log."""
    old = (state / "debug.log").read_text(errors="replace") if (state / "debug.log").exists() else ""
    line = "Startup complete" if mounted else "Backup mount failed"
    device = launch("--halt", "stop", state_dir=state)
    device.wait_log(line, count=old.count(line) + 1)
    device.wait_quiet()
    log = device.debug_log()[len(old):]
    device.stop()
    return log


def test_provisioning_formats_the_card_before_the_first_start(launch, tmp_path):
    state = tmp_path / "state"
    # The launcher's first-run step, alone: the card exists, partitioned, labelled and clean
    # before any firmware has run on it.
    subprocess.run([sys.executable, PROVISION, "--state", str(state)], check=True, capture_output=True)
    image = state / "card.img"
    assert image.stat().st_size == 8388608 * SECTOR  # the board's default card
    assert_card_is_sound(image, tmp_path)
    info = card("info", image)
    assert info.returncode == 0 and info.stdout.count('exFAT label "Zembrik SD"') == 2, info
    assert card("put", image, state / "card.json", "/ext/kept.json").returncode == 0

    # Two starts mount it as it is: same volumes (serials), the file there, nothing formatted.
    for _ in range(2):
        log = boot_and_stop(launch, state)
        assert "mount failed" not in log and "too big" not in log, log
    assert serials(card("info", image).stdout) == serials(info.stdout)
    assert card("cat", image, "/ext/kept.json").stdout == (state / "card.json").read_text()
    assert_card_is_sound(image, tmp_path)

    # Provisioning again keeps the card whatever it holds.
    subprocess.run([sys.executable, PROVISION, "--state", str(state), "--force"], check=True, capture_output=True)
    assert card("cat", image, "/ext/kept.json").returncode == 0


def test_card_with_a_damaged_first_sector_keeps_its_files(launch, tmp_path):
    state = tmp_path / "state"
    boot_and_stop(launch, state)  # a fresh directory, provisioned by the launcher
    image = state / "card.img"
    assert card("put", image, state / "card.json", "/ext/kept.json").returncode == 0
    table = subprocess.run(["sfdisk", "-d", str(image)], check=True, capture_output=True, text=True).stdout
    with open(image, "r+b") as f:
        head = f.read(4 << 20)
        f.seek(0)
        f.write(bytes(SECTOR))  # the partition table lost

    log = boot_and_stop(launch, state, mounted=False)
    assert "Backup mount failed" in log, log
    with open(image, "rb") as f:
        after = f.read(4 << 20)
    assert after[:SECTOR] == bytes(SECTOR) and after[SECTOR:] == head[SECTOR:], "the start wrote to the card"

    # Repaired with the partition tool from the saved table: every file is there.
    subprocess.run(["sfdisk", "--no-reread", "--no-tell-kernel", str(image)], input=table, check=True,
                   capture_output=True, text=True)
    assert card("cat", image, "/ext/kept.json").stdout == (state / "card.json").read_text()
    assert_card_is_sound(image, tmp_path)
    log = boot_and_stop(launch, state)
    assert "mount failed" not in log, log
