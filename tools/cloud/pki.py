#!/usr/bin/env python3
"""The test cloud's PKI, made on this machine and never committed.

usage:
  pki.py cloud DIR [--broker-name NAME]   the broker's and the devices' CAs, and the broker's
                                          certificate (kept when already there)
  pki.py device DIR OUT [--name NAME]     one device's key and chain from DIR's CAs, into OUT as the
                                          co-processor simulator reads them

Files of DIR (PEM; keys unencrypted, mode 0600):
  broker_root.pem/.key  the broker's root CA: the devices trust it (the card's
                        /ext/apps_assets/ca/cacert.pem)
  broker.pem/.key       the broker's certificate for NAME (default broker.zadidiz.sim, which the
                        simulated network resolves to the host alias), localhost and 127.0.0.1
  device_root.pem/.key  the devices' root CA: the broker's cafile
  device_ca.pem/.key    the intermediate CA that signs device certificates
Files of OUT:
  tls_device_key.pem    the device's P-256 key (the co-processor's, never the firmware's)
  tls_device.der        its certificate; tls_intermediate.der the intermediate's (DER, each
                        well under the 800 bytes the intercom carries: names and extensions short)

Every key is P-256 and every signature ECDSA with SHA-256.
"""
import argparse
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

DEFAULT_BROKER = "broker.zadidiz.sim"
CERT_MAX = 800  # what one TlsCrypto response carries
# Valid from the earliest date the device's calendar holds: a device whose clock is not set yet
# (no time server reached) still takes the test broker.
EARLIEST = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def write(path, data, secret=False):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600 if secret else 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def save_key(path, key):
    write(path, key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()), secret=True)


def load(dir_, stem):
    with open(os.path.join(dir_, stem + ".key"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    with open(os.path.join(dir_, stem + ".pem"), "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    return key, cert


def issue(subject, key, issuer_key, issuer_cert=None, ca=False, path_len=None, sans=(), server=False,
          client=False, days=3650):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder()
         .subject_name(name(subject))
         .issuer_name(issuer_cert.subject if issuer_cert else name(subject))
         .public_key(key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(EARLIEST)
         .not_valid_after(now + datetime.timedelta(days=days)))
    b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=path_len if ca else None), critical=True)
    if ca:
        b = b.add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
    else:
        b = b.add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True)
        usages = ([ExtendedKeyUsageOID.SERVER_AUTH] if server else []) + ([ExtendedKeyUsageOID.CLIENT_AUTH] if client else [])
        if usages:
            b = b.add_extension(x509.ExtendedKeyUsage(usages), critical=False)
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(list(sans)), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def new_key():
    return ec.generate_private_key(ec.SECP256R1())


def make_ca(dir_, stem, cn, parent=None, path_len=None):
    if os.path.exists(os.path.join(dir_, stem + ".pem")):
        return load(dir_, stem)
    key = new_key()
    cert = issue(cn, key, parent[0] if parent else key, parent[1] if parent else None, ca=True, path_len=path_len)
    save_key(os.path.join(dir_, stem + ".key"), key)
    write(os.path.join(dir_, stem + ".pem"), cert.public_bytes(serialization.Encoding.PEM))
    return key, cert


def cloud(dir_, broker_name):
    os.makedirs(dir_, exist_ok=True)
    broker_root = make_ca(dir_, "broker_root", "Tazu test broker root")
    make_ca(dir_, "device_ca", "Tazu dev CA", parent=make_ca(dir_, "device_root", "Tazu dev root", path_len=1), path_len=0)
    if not os.path.exists(os.path.join(dir_, "broker.pem")):
        key = new_key()
        sans = [x509.DNSName(broker_name), x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
        cert = issue(broker_name, key, broker_root[0], broker_root[1], sans=sans, server=True)
        save_key(os.path.join(dir_, "broker.key"), key)
        write(os.path.join(dir_, "broker.pem"), cert.public_bytes(serialization.Encoding.PEM))


def device(dir_, out, cn):
    os.makedirs(out, exist_ok=True)
    ca_key, ca_cert = load(dir_, "device_ca")
    key = new_key()
    cert = issue(cn, key, ca_key, ca_cert, client=True)
    chain = {"tls_device.der": cert.public_bytes(serialization.Encoding.DER),
             "tls_intermediate.der": ca_cert.public_bytes(serialization.Encoding.DER)}
    for file, der in chain.items():
        if len(der) > CERT_MAX:
            sys.exit("pki: %s is %d bytes, more than the %d the co-processor sends" % (file, len(der), CERT_MAX))
    save_key(os.path.join(out, "tls_device_key.pem"), key)
    for file, der in chain.items():
        write(os.path.join(out, file), der)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    c = sub.add_parser("cloud")
    c.add_argument("dir")
    c.add_argument("--broker-name", default=DEFAULT_BROKER)
    d = sub.add_parser("device")
    d.add_argument("dir")
    d.add_argument("out")
    d.add_argument("--name", default="tazu-device")
    a = ap.parse_args()
    if a.what == "cloud":
        cloud(a.dir, a.broker_name)
    else:
        device(a.dir, a.out, a.name)


if __name__ == "__main__":
    main()
