"""pamtester cases for libpam_sessioncap.so (see pam/testing/pamtester_driver.py).

The login records are written once, to the default utmp file inside the
driver's private /var."""

import os
import struct

USER_PROCESS, DEAD_PROCESS = 7, 8
# Longer than the 32 bytes a login record keeps of a user name.
LONG_NAME = "a-user-name-of-forty-bytes-0123456789abc"


def _record(kind, user, line, pid):
    # struct utmp on x86-64 glibc: 384 bytes.
    return struct.pack("<hxxi32s4s32s256shhiii4i20x", kind, pid, line.encode(), b"", user.encode(), b"",
                       0, 0, 0, 0, 0, 0, 0, 0, 0)


def _write_utmp():
    records = [(USER_PROCESS, "carol", f"pts/{i}") for i in range(5)]
    records += [(USER_PROCESS, "dave", f"pts/{i}") for i in range(4)] + [(USER_PROCESS, "dave", "ttyS0")]
    records += [(USER_PROCESS, "erin", "web"), (DEAD_PROCESS, "frank", "pts/7"), (DEAD_PROCESS, "frank", "web")]
    records += [(USER_PROCESS, LONG_NAME, "web")]
    os.makedirs("/var/run", exist_ok=True)
    with open("/var/run/utmp", "wb") as f:
        for pid, (kind, user, line) in enumerate(records, start=100):
            f.write(_record(kind, user, line, pid))


def _limit(n):
    return {"usersconfig": {"passwords": {"max_sessions": n}}}


def make_cases(build_dir):
    assert struct.calcsize("<hxxi32s4s32s256shhiii4i20x") == 384
    assert len(LONG_NAME) == 40
    _write_utmp()
    module = os.path.join(build_dir, "pam/sessioncap/libpam_sessioncap.so")
    shell = [("session", module, "SSH")]
    web = [("session", module, "web")]
    refused = dict(ok=False, result="Permission denied", shows=["Exceeded maximum sessions"])
    cases = [
        dict(name="sixth shell session of five", service=shell, store=_limit("5"), user="carol", **refused),
        dict(name="fifth shell session of five (serial console not counted)", service=shell, store=_limit("5"),
             user="dave", ok=True),
        dict(name="web session, shell records not counted", service=web, store=_limit("1"), user="carol", ok=True),
        dict(name="second web session of one", service=web, store=_limit("1"), user="erin", **refused),
        dict(name="shell session counts web records", service=shell, store=_limit("1"), user="erin", **refused),
        dict(name="40-byte name, second web session of one", service=web, store=_limit("1"), user=LONG_NAME,
             **refused),
        dict(name="40-byte name, second shell session of two", service=shell, store=_limit("2"), user=LONG_NAME,
             ok=True),
        dict(name="ended sessions not counted", service=shell, store=_limit("1"), user="frank", ok=True),
        dict(name="limit 0", service=web, store=_limit("0"), user="frank", **refused),
        dict(name="no limit", service=shell, store={}, user="carol", ok=True),
        dict(name="limit not a number", service=shell, store=_limit("two"), user="carol", ok=False,
             result="Cannot make/remove an entry for the specified session"),
        dict(name="no cache", service=shell, store=_limit("5"), user="carol", fault="close", ok=False,
             result="System error", logs=["pam_sm_open_session: pamcache was unavailable"]),
        dict(name="closing does nothing", service=shell, store=_limit("0"), user="carol", fault=None,
             ops=["close_session"], ok=True, result="session has successfully been closed"),
    ]
    for c in cases:
        c.setdefault("fault", "none")
        c.setdefault("ops", ["open_session"])
        c["service_name"] = "sessioncap"
    return cases
