"""End to end: the outside chips on the control socket. The light sensor follows the lux set
there (the service powered it and reads it every second); an unplugged sensor is reported once
and the firmware runs on; the audio read-back says what the amplifier hears."""
import time


def test_light_sensor_follows_the_socket_and_survives_unplugging(launch):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    assert device.call("lux", value=1000, ir_ratio=0.3)["ok"]
    # The service switched the sensor on: integrations go on, one every 102.6 ms.
    first = device.call("lux")["integrations"]
    device.wait_until(lambda: device.call("lux")["integrations"] > first + 3, what="integrations")

    for bad in ({"value": -1}, {"value": "bright"}, {"ir_ratio": 11}, {"present": 1}):
        reply = device.call("lux", **bad)
        assert not reply["ok"] and reply["error"], bad

    assert device.call("lux", present=False)["present"] is False
    device.wait_log("Failed to read light sensor")
    # Later failed ticks are not said again (the count cannot grow however long the wait).
    time.sleep(2.5)
    assert device.debug_log().count("Failed to read light sensor") == 1
    assert device.call("lux", present=True)["ok"]
    device.wait_log("Light sensor answers again")
    assert "halted" not in device.debug_log()


def test_audio_read_back_while_idle(launch):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    reply = device.call("audio")
    assert reply["ok"]
    # 160 MHz / (14 x 256): the divider the output computes from its clock.
    assert reply["rate"] == 44642
    assert reply["playing"] is False and reply["amplifier_on"] is False and reply["mode"] == 0
    assert reply["frames"] == 0 and reply["samples"] == 0


def test_charger_world_on_the_socket(launch):
    device = launch("--halt", "stop")
    device.wait_log("Startup complete")
    assert device.call("charger")["int_low"] is False
    # VBUS arriving raises the charger's flag: INT is held low until the flags are read.
    reply = device.call("charger", vbus=True, battery_mv=3700)
    assert reply["ok"] and reply["vbus"] is True and reply["battery_mv"] == 3700 and reply["int_low"] is True
    for bad in ({"battery_mv": -5}, {"vbus": "yes"}, {"part": 9}):
        reply = device.call("charger", **bad)
        assert not reply["ok"] and reply["error"], bad
