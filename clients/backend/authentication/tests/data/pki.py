#!/usr/bin/python3
"""Test certificates and tokens for the authentication handler.

pki.py make <dir>: key.pem, cert.pem (valid now), expired.pem, future.pem,
    other_key.pem and other.pem.
pki.py sign <key.pem> <alg> <claims json>: prints a signed token.
"""
import datetime
import json
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID


def certificate(key, not_before, not_after, name):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .sign(key, hashes.SHA256()))


def write_key(path, key):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def write_cert(path, cert):
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def make(directory):
    now = datetime.datetime.utcnow()
    hour = datetime.timedelta(hours=1)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    write_key(directory + "/key.pem", key)
    write_key(directory + "/other_key.pem", other)
    write_cert(directory + "/cert.pem", certificate(key, now - hour, now + 24 * hour, "hollowgate"))
    write_cert(directory + "/expired.pem", certificate(key, now - 48 * hour, now - hour, "expired"))
    write_cert(directory + "/future.pem", certificate(key, now + hour, now + 48 * hour, "future"))
    write_cert(directory + "/other.pem", certificate(other, now - hour, now + 24 * hour, "other"))


def sign(key_path, alg, claims):
    import jwt
    if alg == "none":
        print(jwt.encode(json.loads(claims), None, algorithm="none"))
        return
    if alg.startswith("HS"):
        print(jwt.encode(json.loads(claims), "a shared secret of some length", algorithm=alg))
        return
    with open(key_path, "rb") as f:
        key = f.read()
    print(jwt.encode(json.loads(claims), key, algorithm=alg))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        sign(sys.argv[2], sys.argv[3], sys.argv[4])
