"""End to end: a new device's cloud identity. Provisioning makes the co-processor's TLS key and
chain in its own state (never the firmware's state or card) and puts the test broker's root CA on
the card as the device's CA bundle; the simulator finds them; the co-processor's information set
arrives at the firmware."""
import os
import subprocess

from tazu_control import WAIT

CARD_TOOL = os.environ["TAZU_CARD_TOOL"]  # set by conftest


def test_provisioned_cloud_identity_and_coprocessor_information(launch, tmp_path, monkeypatch):
    pki = tmp_path / "pki"
    monkeypatch.setenv("TAZU_CLOUD_PKI", str(pki))  # the launcher's provisioning inherits it
    state = tmp_path / "state"
    device = launch("--halt", "stop", state_dir=state)
    device.wait_log("Startup complete")
    device.wait_link_up()
    device.wait_log("[SlInfo] \x1b[0mData ready", timeout=WAIT)

    tls = device.coproc_status()["tls_crypto"]
    assert tls["provisioned"] and tls["dir"] == str(state / "coproc"), tls
    assert sorted(os.listdir(state / "coproc")) == ["tls_device.der", "tls_device_key.pem", "tls_intermediate.der"]
    # The chain leads to the devices' root, which the broker trusts.
    for name in ("tls_device", "tls_intermediate"):
        subprocess.run(["openssl", "x509", "-inform", "der", "-in", str(state / "coproc" / (name + ".der")),
                        "-out", str(tmp_path / (name + ".pem"))], check=True)
    verify = subprocess.run(["openssl", "verify", "-CAfile", str(pki / "device_root.pem"), "-untrusted",
                             str(tmp_path / "tls_intermediate.pem"), str(tmp_path / "tls_device.pem")],
                            capture_output=True, text=True)
    assert verify.returncode == 0, verify.stdout + verify.stderr

    card = state / "card.img"
    ca = subprocess.run([CARD_TOOL, "cat", str(card), "/ext/apps_assets/ca/cacert.pem"], capture_output=True, text=True)
    assert ca.returncode == 0 and ca.stdout == (pki / "broker_root.pem").read_text(), ca.stderr
    # No key of the device anywhere on the card.
    listing = subprocess.run([CARD_TOOL, "ls", str(card), "/", "-r"], capture_output=True, text=True).stdout
    assert ".key" not in listing and "tls_device" not in listing, listing
