# Protects RTP packets with libsrtp through pylibsrtp, as a sending peer does.
# Usage: srtp_protect.py gcm128|gcm256|cm80 KEY_HEX IN OUT; packets are
# length-prefixed (4 bytes, big-endian) in both files.
import struct
import sys

import pylibsrtp

PROFILES = {
    "gcm128": pylibsrtp.Policy.SRTP_PROFILE_AEAD_AES_128_GCM,
    "gcm256": pylibsrtp.Policy.SRTP_PROFILE_AEAD_AES_256_GCM,
    "cm80": pylibsrtp.Policy.SRTP_PROFILE_AES128_CM_SHA1_80,
}

profile, key_hex, source, target = sys.argv[1:5]
policy = pylibsrtp.Policy(key=bytes.fromhex(key_hex), ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND,
                          srtp_profile=PROFILES[profile])
session = pylibsrtp.Session(policy=policy)
with open(source, "rb") as src, open(target, "wb") as dst:
    while True:
        head = src.read(4)
        if len(head) < 4:
            break
        packet = src.read(struct.unpack(">I", head)[0])
        protected = session.protect(packet)
        dst.write(struct.pack(">I", len(protected)) + protected)
