import os
import pathlib
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from tazu_control import Launcher  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
LAUNCHER = os.environ.get("TAZU_LAUNCHER", str(ROOT / "build/host64/launcher/tazu_launcher"))
FIRMWARE = os.environ.get("TAZU_FIRMWARE", str(next(
    (p for p in (ROOT / "build/fw32/tazu_firmware", ROOT / "build/fw64/tazu_firmware") if p.exists()),
    ROOT / "build/fw64/tazu_firmware")))
# The launcher's first-run provisioning makes the card with the card tool of the same build.
os.environ.setdefault("TAZU_CARD_TOOL", str(pathlib.Path(FIRMWARE).parent / "platform/fat/tazu_card"))


@pytest.fixture
def launch(tmp_path):
    """Starts the launcher on a fresh state directory; stopped at the end of the test."""
    started = []

    def start(*args, state_dir=None):
        device = Launcher(LAUNCHER, FIRMWARE, state_dir or tmp_path / "state", *args)
        started.append(device)
        return device

    yield start
    for device in started:
        out, err = device.stop()
        if err:
            print(err, file=sys.stderr)
