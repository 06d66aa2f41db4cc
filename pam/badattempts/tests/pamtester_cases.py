"""pamtester cases for libpam_badattempts.so (see pam/testing/pamtester_driver.py).

A login is the lock check, then the password check (pam_deny for a wrong
password, pam_permit for a right one), then the recording pass."""

import os
import time

ALICE = "616c696365"
SECURITY = "/usr/lib/x86_64-linux-gnu/security/"


def _store(failed=None, lock_time=None, limit="3"):
    user = {"password": "x", "uid": "1000"}
    if failed is not None:
        user["failed_logins"] = str(failed)
    if lock_time is not None:
        user["lock_time"] = str(lock_time)
    return {"usersconfig": {"passwords": {"max_failed_logins": limit}}, "users": {ALICE: user}}


def _expect(count=None, events=0):
    def check(lab, run):
        if count is not None:
            stored = lab.read_store()["users"][ALICE].get("failed_logins")
            if stored != str(count):
                raise AssertionError(f"failed_logins {stored!r}, wanted {count}")
        lines = []
        if os.path.exists(lab.audit_file):
            with open(lab.audit_file) as f:
                lines = f.read().splitlines()
            os.unlink(lab.audit_file)
        wanted = ["event=LOCKED actor=system user=alice uid=1000"] * events
        if lines != wanted:
            raise AssertionError(f"audit {lines}, wanted {wanted}")
    return check


def make_cases(build_dir):
    module = os.path.join(build_dir, "pam/badattempts/libpam_badattempts.so")
    deny = SECURITY + "pam_deny.so"
    permit = SECURITY + "pam_permit.so"
    wrong = [("auth", module, "first"), ("auth", deny, ""), ("auth", module, "second")]
    right = [("auth", module, "first"), ("auth", permit, "")]
    if time.time() % 60 > 50:
        time.sleep(61 - time.time() % 60)  # all cases within one minute of `now`
    now = int(time.time()) // 60
    # The lock-out line is informational; pam_wrapper shows it from this level on.
    os.environ["PAM_WRAPPER_DEBUGLEVEL"] = "3"
    cases = [
        dict(name="second failure of 3", service=wrong, store=_store(failed=1, lock_time=now), ops=["authenticate"],
             ok=False, result="Authentication failure", check=_expect(count=2)),
        dict(name="third failure locks, one audit event", service=wrong, store=_store(failed=2, lock_time=now),
             ops=["authenticate"], ok=False, result="Authentication failure", check=_expect(count=3, events=1)),
        dict(name="fourth failure, no second event", service=wrong, store=_store(failed=3, lock_time=now),
             ops=["authenticate"], ok=False, logs=["User alice exceeded maximum failed logins 3"],
             check=_expect(count=4)),
        dict(name="locked: right password refused", service=right, store=_store(failed=3, lock_time=now),
             ops=["authenticate"], ok=False, result="Authentication failure",
             logs=["User alice exceeded maximum failed logins 3"]),
        dict(name="locked 15 minutes after the last failure", service=right,
             store=_store(failed=3, lock_time=now - 15), ops=["authenticate"], ok=False,
             result="Authentication failure"),
        dict(name="released 16 minutes after the last failure", service=right,
             store=_store(failed=3, lock_time=now - 16), ops=["authenticate"], ok=True,
             result="successfully authenticated", check=_expect(count=3)),
        dict(name="no limit never locks", service=wrong, store=_store(failed=9, lock_time=now, limit="0"),
             ops=["authenticate"], ok=False, check=_expect(count=10)),
        dict(name="session reports and resets", service=[("session", module, "")],
             store=_store(failed=3, lock_time=now), ops=["open_session", "close_session"], ok=True,
             shows=["Failed logins since last successful login 3"], check=_expect(count=0)),
        dict(name="session after no failures", service=[("session", module, "")], store=_store(),
             ops=["open_session"], ok=True, shows=["Failed logins since last successful login 0"],
             check=_expect(count=0)),
        dict(name="no cache, lock check", service=right, store=_store(), fault="close", ops=["authenticate"],
             ok=False, result="System error", logs=["pam_sm_authenticate_first: pamcache was unavailable"]),
        dict(name="no cache, recording", service=[("auth", module, "second")], store=_store(), fault="close",
             ops=["authenticate"], ok=False, result="System error",
             logs=["pam_sm_authenticate_second: pamcache was unavailable"]),
        dict(name="no argument", service=[("auth", module, "")], store=_store(), ops=["authenticate"], ok=False,
             result="System error"),
        dict(name="other phases need no cache",
             service=[(s, module, "first") for s in ("account", "session", "password")] + [("auth", permit, "")],
             store=_store(), fault=None, ops=["setcred", "acct_mgmt", "close_session", "chauthtok"], ok=True,
             result="authentication token altered successfully"),
    ]
    for c in cases:
        c.setdefault("fault", "none")
        c["service_name"] = "badattempts"
    return cases
