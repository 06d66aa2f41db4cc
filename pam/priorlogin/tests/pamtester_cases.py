"""pamtester cases for libpam_priorlogin.so (see pam/testing/pamtester_driver.py)."""

import datetime
import os
import re

ALICE = "616c696365"
SET_ITEMS = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_set_items.so"
STAMP = r"\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}"


def _stamp(delta):
    return (datetime.datetime.now() - delta).strftime("%Y-%b-%d %H:%M:%S")


def _store(**alice):
    user = {"password": "x", "uid": "1000"}
    user.update(alice)
    return {"usersconfig": {"passwords": {"max_idle": "30"}}, "users": {ALICE: user}}


def _last_login(suffix):
    def check(lab, run):
        text = lab.read_store()["users"][ALICE].get("last_login")
        if text is None:
            raise AssertionError(f"no last_login stored ({run.err!r})")
        if not re.fullmatch("Last login " + STAMP + re.escape(suffix), text):
            raise AssertionError(f"stored last_login {text!r}")
    return check


def _nothing_shown(lab, run):
    if run.infos:
        raise AssertionError(f"shown {run.infos}")


def make_cases(build_dir):
    module = os.path.join(build_dir, "pam/priorlogin/libpam_priorlogin.so")
    os.environ["PAM_RHOST"] = "10.1.2.3"
    previous = "Last login 2024-Mar-05 14:03:27 using ssh remote host 10.1.2.3"
    cases = [
        dict(name="idle 29 days 23 hours of 30", store=_store(last_login_time=_stamp(datetime.timedelta(hours=719))),
             ops=["acct_mgmt"], ok=True, result="account management done", check=_nothing_shown),
        dict(name="idle exactly 30 days", store=_store(last_login_time=_stamp(datetime.timedelta(days=30))),
             ops=["acct_mgmt"], ok=False, result="User account has expired",
             shows=["Account is locked after exceeding max idle time"]),
        dict(name="never used, limit set", store=_store(), ops=["acct_mgmt"], ok=False,
             result="User account has expired", check=_nothing_shown),
        dict(name="user not in the image", store=_store(), user="bob", ops=["acct_mgmt"], ok=False,
             result="System error"),
        dict(name="no cache", store=_store(), fault="close", ops=["acct_mgmt"], ok=False, result="System error",
             logs=["pam_sm_acct_mgmt: pamcache was unavailable"]),
        dict(name="first session, ssh from 10.1.2.3", store=_store(), ops=["open_session"],
             args="ssh", rhost=True, ok=True, result="successfully opened a session", check=_last_login(" using ssh remote host 10.1.2.3")),
        dict(name="next session shows the previous line", store=_store(last_login=previous), ops=["open_session"],
             args="ssh", ok=True, shows=[previous], check=_last_login(" using ssh")),
        dict(name="remote session without argument", store=_store(), ops=["open_session"], rhost=True, ok=True,
             check=_last_login(" remote host 10.1.2.3")),
        dict(name="local session without argument", store=_store(last_login="Last login 2024-Mar-05 14:03:27"),
             ops=["open_session", "close_session"], ok=True, shows=["Last login 2024-Mar-05 14:03:27"],
             check=_last_login("")),
        dict(name="other phases need no cache", store={}, fault=None,
             ops=["authenticate", "setcred", "close_session", "chauthtok"], ok=True,
             result="authentication token altered successfully", check=_nothing_shown),
    ]
    for c in cases:
        c.setdefault("fault", "none")
        args = c.pop("args", "")
        lines = [(stack, module, args) for stack in ("auth", "account", "session", "password")]
        if c.pop("rhost", False):
            # pam_wrapper's helper sets PAM_RHOST from the environment.
            lines.insert(2, ("session", SET_ITEMS, ""))
        c["service"] = lines
        c["service_name"] = "priorlogin"
    return cases
