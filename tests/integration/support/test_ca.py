"""A throwaway certificate authority for the TLS tests, made with python3-cryptography.

As a program: test_ca.py DIR writes into DIR
  ca.pem                 the test CA (what SSL_CERT_FILE names)
  <kind>.pem, <kind>.key a server certificate and its key for each kind below
and prints "ok". As a module: make(DIR) does the same and returns DIR.

Kinds:
  good        signed by the CA, valid for localhost, ctl.test, controller.test, 127.0.0.1,
              ::1 and 10.200.0.1
  wrong_name  signed by the CA, valid for other.test only
  wrong_ip    signed by the CA, valid for other.test and 127.0.0.2 only
  expired     signed by the CA, valid for localhost and 127.0.0.1, ended yesterday
  not_yet     signed by the CA, valid for localhost and 127.0.0.1, starts tomorrow
  self_signed valid for localhost and 127.0.0.1, signed by its own key
  unknown_ca  valid for localhost and 127.0.0.1, signed by a second CA nobody trusts
  cn_only     signed by the CA, common name localhost, no alternative names at all
  cn_ip       signed by the CA, common name localhost, valid for 127.0.0.1 only
  wildcard    signed by the CA, valid for *.wild.test
"""
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

DAY = datetime.timedelta(days=1)


def _key():
    return ec.generate_private_key(ec.SECP256R1())


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _ca(cn):
    key = _key()
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(_name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - DAY).not_valid_after(now + 30 * DAY)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def _leaf(issuer_key, issuer_cert, names, before, after, self_signed=False, cn=None):
    """A server certificate for `names` (its alternative names; none leaves the extension
    out), with `cn` (else the first name) as the subject's common name."""
    key = _key()
    sans = []
    for n in names:
        try:
            sans.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            sans.append(x509.DNSName(n))
    cn = cn or names[0]
    issuer = _name(cn) if self_signed else issuer_cert.subject
    builder = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(issuer)
               .public_key(key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(before).not_valid_after(after)
               .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False))
    if sans:
        builder = builder.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    cert = builder.sign(key if self_signed else issuer_key, hashes.SHA256())
    return key, cert


def _write(directory, stem, key, cert):
    with open(os.path.join(directory, stem + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if key is not None:
        with open(os.path.join(directory, stem + ".key"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))


def make(directory):
    now = datetime.datetime.utcnow()
    ca_key, ca = _ca("wgnode test CA")
    other_key, other = _ca("wgnode untrusted CA")
    _write(directory, "ca", None, ca)
    local = ["localhost", "127.0.0.1"]
    kinds = {
        "good": _leaf(ca_key, ca, ["localhost", "ctl.test", "controller.test", "127.0.0.1", "::1", "10.200.0.1"],
                      now - DAY, now + 7 * DAY),
        "wrong_name": _leaf(ca_key, ca, ["other.test"], now - DAY, now + 7 * DAY),
        "wrong_ip": _leaf(ca_key, ca, ["other.test", "127.0.0.2"], now - DAY, now + 7 * DAY),
        "expired": _leaf(ca_key, ca, local, now - 3 * DAY, now - DAY),
        "not_yet": _leaf(ca_key, ca, local, now + DAY, now + 3 * DAY),
        "self_signed": _leaf(None, None, local, now - DAY, now + 7 * DAY, self_signed=True),
        "unknown_ca": _leaf(other_key, other, local, now - DAY, now + 7 * DAY),
        "cn_only": _leaf(ca_key, ca, [], now - DAY, now + 7 * DAY, cn="localhost"),
        "cn_ip": _leaf(ca_key, ca, ["127.0.0.1"], now - DAY, now + 7 * DAY, cn="localhost"),
        "wildcard": _leaf(ca_key, ca, ["*.wild.test"], now - DAY, now + 7 * DAY),
    }
    for stem, (key, cert) in kinds.items():
        _write(directory, stem, key, cert)
    return directory


if __name__ == "__main__":
    make(sys.argv[1])
    print("ok", flush=True)
