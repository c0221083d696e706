"""The timer service starts with the firmware: on a fresh card it writes both built-in profiles to
its settings files, and on the next start it reads them back instead.

Nothing that exists yet can drive a run (the timer application, the HTTP timer routes and the MQTT
client come later), so no state change is looked for here; the unit tests cover the run."""


def test_timer_service_starts_and_keeps_its_profiles(launch, tmp_path):
    state = tmp_path / "state"
    device = launch("--halt", "stop", state_dir=state)
    device.wait_log("Startup complete")
    device.wait_log("Using the built-in custom profile")
    log = device.debug_log()
    assert "Using the built-in tazu profile" in log, log
    assert log.index("Using the built-in tazu profile") < log.index("Using the built-in custom profile")
    assert "[CRASH]" not in log, log
    device.wait_quiet()  # the profile files are being written after that line
    device.stop()

    again = launch("--halt", "stop", state_dir=state)
    again.wait_log("Startup complete", count=2)
    again.wait_quiet()
    log = again.debug_log()
    # The second start finds both files: the built-ins were written once.
    assert log.count("Using the built-in tazu profile") == 1, log
    assert log.count("Using the built-in custom profile") == 1, log
    assert "[CRASH]" not in log, log
    again.stop()
