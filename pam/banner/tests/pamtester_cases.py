"""pamtester cases for libpam_banner.so (see pam/testing/pamtester_driver.py)."""

import os


def make_cases(build_dir):
    module = os.path.join(build_dir, "pam/banner/libpam_banner.so")
    warning = {"login_warning": "Authorised use only.\nActivity is logged."}
    cases = [
        dict(name="warning shown", store=warning, fault="none", ops=["authenticate"], ok=True,
             result="successfully authenticated", shows=["Authorised use only.", "Activity is logged."]),
        dict(name="percent signs shown as is", store={"login_warning": "100% %s %n"}, fault="none",
             ops=["authenticate"], ok=True, shows=["100% %s %n"]),
        dict(name="no warning key", store={}, fault="none", ops=["authenticate"], ok=True,
             check=lambda lab, run: _assert(run.infos == [], run.infos)),
        dict(name="no cache", store=warning, fault="close", ops=["authenticate"], ok=False,
             result="System error", logs=["pam_sm_authenticate: pamcache was unavailable"],
             check=lambda lab, run: _assert(run.infos == [], run.infos)),
        dict(name="other phases need no cache", store=warning, fault=None,
             ops=["acct_mgmt", "open_session", "close_session", "setcred", "chauthtok"], ok=True,
             result="authentication token altered successfully",
             check=lambda lab, run: _assert(run.infos == [], run.infos)),
    ]
    for c in cases:
        c["service"] = module
        c["service_name"] = "banner"
    return cases


def _assert(cond, what):
    if not cond:
        raise AssertionError(what)
