"""The supervisor end to end: battery and card warnings over both displays, driven through the
control socket. The texts come from the developer boot's debug lines; the panels (`screen` PNGs)
show that a warning covers each display: only its centred text lit, every other pixel dark (on
the back display the status bar's column too, which is lit whenever nothing covers it)."""
import base64
import json
import subprocess
import sys

from conftest import ROOT
from tazu_control import WAIT, free_port
from test_power import DEVELOPER, set_flags
from test_shell import STARTED, greeted
from test_storage import cut_out, partitions

sys.path.insert(0, str(ROOT / "tools"))
import bin_image  # noqa: E402

SECTOR = 512
SHOWING = '[Supervisor] \x1b[0mShowing "{}" / "{}"'
CLEARED = "[Supervisor] \x1b[0mNo warning shown"
BOOTED = "[Supervisor] \x1b[0mAll partitions are OK"


def showing(front, back):
    return SHOWING.format(front.replace("\n", "|"), back.replace("\n", "|"))


def panel(device, display):
    w, h, px = bin_image.read_png(base64.b64decode(device.call("screen", display=display)["png"]))
    return [[max(px[y * w + x][:3]) for x in range(w)] for y in range(h)]


STATUS_BAR = 12  # the back display's right-hand column


def covered(rows):
    """The lit text's row bands when the panel is a warning (text bright, the rest dark), or None."""
    if any(40 < v <= 127 for row in rows for v in row):
        return None
    back = len(rows[0]) == 160
    lit = [any(v > 127 for v in (row[:-STATUS_BAR] if back else row)) for row in rows]
    bands, start = [], None
    for y, on in enumerate(lit + [False]):
        if on and start is None:
            start = y
        elif not on and start is not None:
            bands.append((start, y))
            start = None
    if not bands:
        return None
    # The status bar's pictures lie above and below the text: dark under a warning.
    text_rows = {y for top, bottom in bands for y in range(top, bottom)}
    if back and any(v > 127 for y, row in enumerate(rows) if y not in text_rows for v in row[-STATUS_BAR:]):
        return None
    cols = [x for row in rows for x, v in enumerate(row) if v > 127]
    left, right = min(cols), len(rows[0]) - 1 - max(cols)
    return bands if abs(left - right) <= 3 else None


def wait_covered(device, back_lines):
    """Both panels show a warning, the back one with `back_lines` lines; returns the back's rows."""
    device.wait_until(lambda: covered(panel(device, "front")), what="the front covered by a warning")
    return device.wait_until(lambda: (lambda rows: rows if len(covered(rows) or []) == back_lines else None)(
        panel(device, "back")), what=f"a warning of {back_lines} lines on the back")


def band(rows, index):
    top, bottom = covered(rows)[index]
    return rows[top:bottom]


def developer_boot(launch, *args, **kw):
    """A booted device whose next starts log at debug level."""
    device = launch("--halt", "stop", *args, **kw)
    device.wait_log("Startup complete")
    device.wait_quiet()
    set_flags(device, DEVELOPER)
    return device


class Since:
    """The debug log from a point on: waits that the lines of earlier starts cannot meet."""

    def __init__(self, device):
        self.device, self.start = device, len(device.debug_log())

    def log(self):
        return self.device.debug_log()[self.start:]

    def wait(self, text, count=1, timeout=WAIT):
        self.device.wait_until(lambda: self.log().count(text) >= count, timeout, f"{text!r} x{count}")


def reboot(device, line=BOOTED):
    """Resets the device; the new start's log once it has logged `line`."""
    since = Since(device)
    device.call("reset")
    since.wait(line)
    return since


def test_missing_battery_warning_goes_when_the_battery_is_back(launch):
    device = developer_boot(launch)
    start = reboot(device)
    assert device.call("charger", battery=False)["ok"]
    start.wait("Battery not present warning received")
    start.wait(showing("Battery not present\nConnect battery", "Battery not present\nPlease connect battery\n>_<"))
    wait_covered(device, back_lines=3)
    assert device.call("charger", battery=True)["ok"]
    start.wait("Battery present event received")
    start.wait(CLEARED)
    # What runs is seen again: the back panel is no warning's.
    device.wait_until(lambda: covered(panel(device, "back")) is None, what="the back panel without the warning")


def test_low_battery_shows_for_a_while_and_clears_by_itself(launch):
    device = developer_boot(launch, "--usb", "none")
    assert device.call("battery", charge=15, discharge_pct_per_s=0)["ok"]  # 3213 mV: low
    start = reboot(device)
    start.wait("Battery low warning received")
    start.wait(showing("Battery low", "Battery low"))
    wait_covered(device, back_lines=1)
    # Gone after its time, though the battery is still low: the power service says it once.
    start.wait("Clearing battery low warning")
    start.wait(CLEARED)
    assert "Battery state transition: Low -> Normal" not in start.log()


def test_critical_battery_counts_down_stops_with_the_charger_and_powers_off(launch):
    device = developer_boot(launch, "--usb", "none")
    assert device.call("battery", charge=5, discharge_pct_per_s=0, charge_pct_per_s=0)["ok"]  # 2973 mV
    start = reboot(device)
    start.wait("Battery critical warning received")
    start.wait(showing("Connect charger\nPower off in 29 sec.",
                            "Battery critical\nPlease connect charger\nPower off in 29 sec."))
    first = wait_covered(device, back_lines=3)
    # The seconds change on the panel; the lines above them stay.
    later = device.wait_until(lambda: (lambda rows: rows if len(covered(rows) or []) == 3 and band(rows, 2) != band(
        first, 2) else None)(panel(device, "back")), what="the next second on the back")
    assert band(first, 0) == band(later, 0) and band(first, 1) == band(later, 1)

    # The charger ends the warning and its countdown.
    assert device.call("usb", plug=True, pd="5v")["ok"]
    start.wait("Clearing battery critical warning")
    start.wait(CLEARED)
    assert "Battery critical timeout reached" not in start.log()

    # Unplugged: a new countdown from the start, to the end, then the power goes off.
    assert device.call("usb", plug=False)["ok"]
    start.wait("Battery critical warning received", count=2)
    start.wait(showing("Connect charger\nPower off in 29 sec.",
                            "Battery critical\nPlease connect charger\nPower off in 29 sec."), count=2)
    start.wait(showing("Connect charger\nPower off in 0 sec.",
                            "Battery critical\nPlease connect charger\nPower off in 0 sec."), timeout=2 * WAIT)
    start.wait("Battery critical timeout reached")
    status = device.wait_until(lambda: (lambda s: s if s["state"] == "off" else None)(device.call("status")),
                               what="power-off")
    assert status["last_exit"] == "power_off"
    assert "Power off failed" not in start.log()


def test_power_off_refused_on_usb_power_is_tried_again_each_second(launch):
    port = free_port()
    device = developer_boot(launch, "--shell-port", str(port))
    assert device.call("battery", charge=5, discharge_pct_per_s=0, charge_pct_per_s=0)["ok"]
    start = reboot(device, STARTED)
    start.wait("Battery critical warning received")
    assert device.call("usb", plug=True, pd="5v")["ok"]
    start.wait("Clearing battery critical warning")
    # On USB power with the charger switched off: the battery runs critical again.
    greeted(port).run(b"power ch 0")
    start.wait("Battery critical warning received", count=2)
    start.wait("Battery critical timeout reached", timeout=2 * WAIT)
    start.wait("[Supervisor] \x1b[0mPower off failed", count=2)
    start.wait(showing("Connect charger\nPower off in 0 sec.",
                       "Battery critical\nPlease connect charger\nPower off in 0 sec."))
    assert device.call("status")["state"] == "running"
    # Off the cable, the next try succeeds.
    assert device.call("usb", plug=False)["ok"]
    status = device.wait_until(lambda: (lambda s: s if s["state"] == "off" else None)(device.call("status")),
                               what="power-off")
    assert status["last_exit"] == "power_off"


def set_card(state, **fields):
    """The card the next start finds (card.json)."""
    path = state / "card.json"
    card = json.loads(path.read_text())
    card.update(fields)
    path.write_text(json.dumps(card))


def fsck(image, part, work):
    """fsck of a partition by its type: exFAT (0x07) as provisioned, FAT32 (0x0C) as the storage formats."""
    out = work / "part.img"
    cut_out(image, part["start"], part["size"], out)
    tool = {"7": "fsck.exfat", "c": "fsck.vfat"}[part["type"]]
    result = subprocess.run([tool, "-n", str(out)], capture_output=True, text=True)
    out.unlink()
    assert result.returncode == 0, result.stdout + result.stderr


def test_unusable_card_asks_to_repartition_fails_and_the_warning_goes_with_a_card(launch, tmp_path):
    state = tmp_path / "state"
    device = developer_boot(launch, state_dir=state)
    # A card that refuses every block (locked) is as good as none to the storage.
    set_card(state, type="sd", locked=True)
    start = reboot(device, "[Supervisor] \x1b[0mNo partitions found")
    start.wait(showing("No partitions\nPress OK to format",
                       "Incorrect partitions\nPress OK to format\nDevice will reboot"))
    wait_covered(device, back_lines=3)

    # Ok tries to repartition; the failure is said with the storage's reason, and it reboots.
    boots = device.call("status")["boots"]
    device.wait_link_up(link_ups=device.coproc_status()["link_ups"])
    assert device.key("ok")["ok"]
    start.wait("OK pressed event received")
    start.wait("Creating filesystem...")
    start.wait("[Supervisor] \x1b[0mFailed to make filesystem: ")
    start.wait("Rebooting...")
    device.wait_until(lambda: device.call("status")["boots"] == boots + 1, what="the reboot")
    start.wait("[Supervisor] \x1b[0mNo partitions found", count=2)

    # With a good card again, the next start finds both partitions.
    set_card(state, locked=False)
    start = reboot(device)
    assert "No partitions found" not in start.log()


def test_lost_partition_table_is_made_again_on_ok(launch, tmp_path):
    state = tmp_path / "state"
    device = developer_boot(launch, state_dir=state)
    image = state / "card.img"
    with open(image, "r+b") as f:
        f.write(bytes(SECTOR))  # the partition table lost
    start = reboot(device, "[Supervisor] \x1b[0mNo partitions found")
    wait_covered(device, back_lines=3)
    device.wait_link_up(link_ups=device.coproc_status()["link_ups"])
    assert device.key("ok")["ok"]
    start.wait("Filesystem was successfully created")
    start.wait("Rebooting...")
    start.wait(BOOTED)
    device.wait_quiet()  # the new start's files written: a stop cuts the power
    device.stop()
    bkp, ext = partitions(image)
    fsck(image, bkp, tmp_path)
    fsck(image, ext, tmp_path)


def test_corrupted_main_partition_is_formatted_on_ok(launch, tmp_path):
    state = tmp_path / "state"
    device = developer_boot(launch, state_dir=state)
    device.stop()
    image = state / "card.img"
    ext = partitions(image)[1]
    with open(image, "r+b") as f:
        f.seek(ext["start"] * SECTOR)
        f.write(bytes(SECTOR))  # the main partition's boot sector lost

    device = launch("--halt", "stop", state_dir=state)
    start = Since(device)
    start.wait("[Supervisor] \x1b[0mExternal partition not found")
    start.wait(showing("Partition corrupted\nPress OK to format",
                       "Main partition corrupted\nPress OK to format\nDevice will reboot"))
    wait_covered(device, back_lines=3)
    device.wait_link_up()
    # Keys other than Ok are swallowed and do nothing.
    assert device.key("back")["ok"] and device.key("start")["ok"]
    assert device.key("ok")["ok"]
    start.wait("Formatting external partition...")
    start.wait("External partition formatted successfully")
    start.wait("Rebooting...")
    start.wait(BOOTED)
    device.wait_quiet()  # the new start's files written: a stop cuts the power
    device.stop()
    # The backup as it was; the main partition a sound new file system.
    bkp, ext = partitions(image)
    assert bkp["type"] == "7"
    fsck(image, bkp, tmp_path)
    fsck(image, ext, tmp_path)


def test_intercom_error_covers_both_displays(launch):
    device = developer_boot(launch)
    start = reboot(device)
    device.wait_link_up(link_ups=device.coproc_status()["link_ups"])
    device.coproc_fault("corrupt", count=1)
    device.key("ok", "press")  # the frame that carries it is damaged
    start.wait("Intercom error received")
    start.wait(showing("Intercom error\nReboot device", "Intercom error\nPlease reboot the device"))
    wait_covered(device, back_lines=2)
