# SRTP peer for the SRTP context tests, on pylibsrtp.
#   protect|unprotect PROFILE KEYHEX [SSRC]: one hex packet per input line,
#     one hex result per output line ("FAIL" when refused); a given SSRC
#     makes a specific policy, otherwise a wildcard one
#   rollover PROFILE KEYHEX SSRC COUNT KEEP: protects COUNT packets of one
#     SSRC (sequence numbers from 0, wrapping) and prints the last KEEP
import sys

from pylibsrtp import Error, Policy, Session


def session(mode, profile, key, ssrc):
    if ssrc is not None:
        policy = Policy(key=key, ssrc_type=Policy.SSRC_SPECIFIC, ssrc_value=ssrc, srtp_profile=profile)
    else:
        kind = Policy.SSRC_ANY_OUTBOUND if mode != "unprotect" else Policy.SSRC_ANY_INBOUND
        policy = Policy(key=key, ssrc_type=kind, srtp_profile=profile)
    return Session(policy=policy)


mode, profile, key = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
if mode == "rollover":
    ssrc, count, keep = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    s = session(mode, profile, key, None)
    head = bytes([0x80, 96])
    tail = ssrc.to_bytes(4, "big") + bytes(range(100))
    for i in range(count):
        packet = head + (i & 0xFFFF).to_bytes(2, "big") + (i * 160 & 0xFFFFFFFF).to_bytes(4, "big") + tail
        out = s.protect(packet)
        if i >= count - keep:
            print(out.hex())
    sys.exit(0)

ssrc = int(sys.argv[4]) if len(sys.argv) > 4 else None
s = session(mode, profile, key, ssrc)
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    try:
        data = bytes.fromhex(line)
        print((s.protect(data) if mode == "protect" else s.unprotect(data)).hex())
    except Error:
        print("FAIL")
    sys.stdout.flush()
