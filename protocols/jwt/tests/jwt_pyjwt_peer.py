"""PyJWT's side of the token comparison.

  jwt_pyjwt_peer.py encode ALG KEYFILE CLAIMS_JSON [X5C_CERT_PEM...]
      prints the compact token ("none": KEYFILE is ignored)
  jwt_pyjwt_peer.py decode ALG KEYFILE TOKEN
      prints "ok " and the claims as JSON, or the exception's class name
  jwt_pyjwt_peer.py rfc7515-a2-key
      prints the PEM public key of RFC 7515 appendix A.2, built from n and e
"""
import base64
import json
import sys

sys.dont_write_bytecode = True

import jwt  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

A2_N = ("ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS"
        "-pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2Ca"
        "pHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h"
        "4FRWyuXpoQ")
A2_E = "AQAB"


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main(argv):
    mode = argv[1]
    if mode == "rfc7515-a2-key":
        numbers = rsa.RSAPublicNumbers(int.from_bytes(b64url(A2_E), "big"), int.from_bytes(b64url(A2_N), "big"))
        sys.stdout.write(numbers.public_key().public_bytes(serialization.Encoding.PEM,
                                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode())
        return 0
    alg, key_path = argv[2], argv[3]
    key = None if alg == "none" else read(key_path)
    if mode == "encode":
        claims = json.loads(argv[4])
        headers = {}
        if len(argv) > 5:
            headers["x5c"] = [base64.b64encode(x509.load_pem_x509_certificate(read(p)).public_bytes(
                serialization.Encoding.DER)).decode() for p in argv[5:]]
        print(jwt.encode(claims, key, algorithm=alg, headers=headers or None))
        return 0
    if mode == "decode":
        try:
            claims = jwt.decode(argv[4], key, algorithms=[alg], options={"verify_aud": False})
            print("ok " + json.dumps(claims, sort_keys=True))
        except Exception as e:  # the class name is the answer
            print(type(e).__name__)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
