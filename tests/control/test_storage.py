"""The card on a fresh state directory: the firmware partitions and formats it on its first start,
mounts it without formatting on the next, and leaves file systems that fsck accepts."""
import json
import subprocess

SECTOR = 512


def partitions(image):
    table = json.loads(subprocess.run(["sfdisk", "--json", str(image)], check=True,
                                      capture_output=True, text=True).stdout)["partitiontable"]
    return table["partitions"]


def fsck_partition(image, start, size, out):
    # Each partition cut out sparsely, so that fsck sees a plain volume.
    subprocess.run(["dd", f"if={image}", f"of={out}", f"bs={SECTOR}", f"skip={start}", f"count={size}",
                    "conv=sparse", "status=none"], check=True)
    with open(out, "r+b") as f:
        f.truncate(size * SECTOR)  # dd skips the trailing zero blocks
    return subprocess.run(["fsck.exfat", "-n", str(out)], capture_output=True, text=True)


def test_fresh_card_is_partitioned_once_and_passes_fsck(launch, tmp_path):
    state = tmp_path / "state"
    device = launch("--halt", "stop", state_dir=state)
    device.wait_log('Card partitioned and formatted, label "Zembrik SD"')
    device.wait_quiet()
    log = device.debug_log()
    assert "mount failed" not in log and "Backup partition is too big" not in log, log
    device.stop()

    again = launch("--halt", "stop", state_dir=state)
    again.wait_log("Startup complete", count=2)
    again.wait_quiet()
    log = again.debug_log()
    assert log.count("Blank card") == 1 and "mount failed" not in log, log
    again.stop()

    parts = partitions(state / "card.img")
    assert [p["type"] for p in parts] == ["7", "7"]
    assert parts[0]["size"] == 0x80000
    for i, p in enumerate(parts):
        result = fsck_partition(state / "card.img", p["start"], p["size"], tmp_path / f"part{i}.img")
        assert result.returncode == 0, result.stdout + result.stderr
