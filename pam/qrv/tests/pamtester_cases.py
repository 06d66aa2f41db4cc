"""libpam_qrv through pamtester under libpam-wrapper (run by pam/testing/pamtester_driver.py)."""

import datetime
import os
import subprocess


def sha256_crypt(password, salt):
    return subprocess.run(["openssl", "passwd", "-5", "-salt", salt, password],
                          capture_output=True, check=True, text=True).stdout.strip()


def day(offset):
    return (datetime.date.today() + datetime.timedelta(days=offset)).strftime("%Y-%b-%d")


ALICE = "616c696365"


def store(policy=None, **record):
    user = {"password": sha256_crypt("Secret-12", "saltsalt"), "salt": "$5$saltsalt", "uid": "1000",
            "reset": "false", "date": day(365), "lastchange": day(-30)}
    user.update(record)
    tree = {"motd": "Welcome to the appliance", "users": {ALICE: user}}
    if policy:
        tree["usersconfig"] = {"passwords": policy}
    return tree


def check_request_bytes(lab, run):
    with open(lab.request_log, "rb") as f:
        frames = f.read()
    assert frames[:6] == b"\x00\x00\x00\x02\x08\x00", frames
    decoded = subprocess.run(["protoc", "--decode_raw"], input=frames[4:6], capture_output=True).stdout
    assert decoded.strip() == b"1: 0", decoded


def check_changed(password):
    def check(lab, run):
        user = lab.read_store()["users"][ALICE]
        salt = user["password"].split("$")[2]
        assert len(salt) == 16, user["password"]
        assert sha256_crypt(password, salt) == user["password"], "stored hash does not verify"
        assert user["salt"] == user["password"] and user["reset"] == "false"
        history = lab.read_store()["usershistory"][ALICE]
        assert history["h_head"] == "1" and history["0"]["salt"] == "$5$saltsalt", history
        with open(lab.audit_file) as f:
            assert "event=PASSWD_CHANGE" in f.read()
    return check


def check_unchanged(lab, run):
    user = lab.read_store()["users"][ALICE]
    assert user["password"] == sha256_crypt("Secret-12", "saltsalt"), "the stored hash changed"


def all_checks(*checks):
    def check(lab, run):
        for c in checks:
            c(lab, run)
    return check


def not_asked(text):
    def check(lab, run):
        assert text not in run.err, f"asked {text!r}"
    return check


# An ordinary user running the change (a set-user-id passwd started by that user).
USER_UID = 1000
CURRENT = "Current password:"


def make_cases(build_dir):
    module = os.path.join(build_dir, "pam/qrv/libpam_qrv.so")
    probe = os.path.join(build_dir, "pam/qrv/libpam_qrv_token_probe.so")
    nochecks = [(s, module, "nochecks") for s in ("auth", "account", "session", "password")]
    rule_cases = [
        ("min_digits", {"min_digits": "2"}, "Abcdefg-1",
         "Password does not contain enough digits: found 1 digit, must be at least 2"),
        ("min_length", {"min_length": "12"}, "Abcdefg-1", "Password too short: was 9 characters, must be 12"),
        ("min_special", {"min_special": "2"}, "Abcdefg-1", "Too few special characters: counted 1, needed 2"),
        ("min_uppercase", {"min_uppercase": "2"}, "Abcdefg-1", "Too few uppercase characters: counted 1, needed 2"),
        ("min_lowercase", {"min_lowercase": "7"}, "Abcdefg-1", "Too few lowercase characters: counted 6, needed 7"),
        ("longest_digits_run", {"longest_digits_run": "3"}, "Abc-12345", "Run of too many digits: counted 5, max is 3"),
        ("max_repeated_char", {"max_repeated_char": "2"}, "Abccc-123",
         "Run of too many repeated characters: counted 3, max is 2"),
        ("no_username", {"no_username": "true"}, "my-Alice-1",
         "Password contains the username.  Administratively prohibited."),
        ("no_palindrome", {"no_palindrome": "true"}, "ab1-1ba", "Password is a palindrome.  Administratively prohibited."),
        ("only_ascii", {"only_ascii": "true"}, "Abc\u00e9-123",
         "Password contains non-ASCII characters.  Administratively prohibited"),
        ("max_history", {"max_history": "2"}, "Secret-12", "Password same as last password; administratively prohibited"),
        ("min_password_age", {"min_password_age": "31"}, "Abcdefg-1",
         "Too soon to change password; not allowed until " + day(1)),
    ]
    cases = [
        dict(name="right password", service=module, store=store(), fault="none",
             ops=["authenticate"], input="Secret-12\n", ok=True, result="successfully authenticated",
             prompts=["Please enter password:"], check=check_request_bytes),
        dict(name="wrong password", service=module, store=store(), fault="none",
             ops=["authenticate"], input="Secret-13\n", ok=False, result="Authentication failure"),
        dict(name="unknown user", service=module, store=store(), fault="none", user="mallory",
             ops=["authenticate"], input="Secret-12\n", ok=False, result="Authentication failure",
             logs=["Failed to retrieve credentials"]),
        dict(name="passwords off", service=module, store=dict(store(), cac={"nopasswords": "true"}), fault="none",
             ops=["authenticate"], input="Secret-12\n", ok=False, result="Authentication failure"),
        dict(name="daemon down", service=module, store=store(), fault=None,
             ops=["authenticate"], input="Secret-12\n", ok=False, result="System error",
             logs=["pam_sm_authenticate: pamcache was unavailable"]),
        dict(name="daemon closes", service=module, store=store(), fault="close",
             ops=["acct_mgmt"], ok=False, result="System error",
             logs=["pam_sm_acct_mgmt: pamcache was unavailable"]),
        dict(name="daemon error reply", service=module, store=store(), fault="error",
             ops=["open_session"], ok=False, result="System error",
             logs=["pam_sm_open_session: pamcache was unavailable"]),
        dict(name="account valid", service=module, store=store(), fault="none",
             ops=["acct_mgmt"], ok=True, result="account management done"),
        dict(name="expired password", service=module, store=store(date=day(0)), fault="none",
             ops=["acct_mgmt"], ok=False, result="new one required", shows=["Password has expired"]),
        dict(name="forced reset", service=module, store=store(reset="true"), fault="none",
             ops=["acct_mgmt"], ok=False, result="new one required",
             shows=["Password reset forced by administrator"]),
        dict(name="API user reset", service=module, store=store(reset="true", uid="4"), fault="none",
             ops=["acct_mgmt"], ok=True, result="account management done"),
        dict(name="motd", service=module, store=store(), fault="none",
             ops=["open_session"], ok=True, result="successfully opened a session",
             shows=["Welcome to the appliance"]),
        dict(name="login then change", service=module, store=store(policy={"min_length": "8"}), fault="none",
             ops=["authenticate", "acct_mgmt", "open_session", "chauthtok"],
             input="Secret-12\nNew-Secret-34\nNew-Secret-34\n", ok=True, result="authentication token altered successfully",
             prompts=["Please enter new password:", "Please enter new password again:"],
             check=all_checks(not_asked(CURRENT), check_changed("New-Secret-34"))),
        dict(name="expired then change", service=module, store=store(date=day(-1)), fault="none",
             ops=["chauthtok"], input="New-Secret-34\nNew-Secret-34\n", ok=True, result="authentication token altered successfully",
             check=all_checks(not_asked(CURRENT), check_changed("New-Secret-34"))),
        dict(name="user change, current password right", service=module, store=store(), fault="none",
             caller_uid=USER_UID, ops=["chauthtok"], input="Secret-12\nNew-Secret-34\nNew-Secret-34\n", ok=True,
             result="authentication token altered successfully", prompts=[CURRENT, "Please enter new password:"],
             check=check_changed("New-Secret-34")),
        dict(name="user change, current password wrong", service=module, store=store(), fault="none",
             caller_uid=USER_UID, ops=["chauthtok"], input="Secret-13\nNew-Secret-34\nNew-Secret-34\n", ok=False,
             result="Authentication token manipulation error", prompts=[CURRENT],
             check=all_checks(not_asked("Please enter new password:"), check_unchanged)),
        dict(name="user change, current password missing", service=module, store=store(), fault="none",
             caller_uid=USER_UID, ops=["chauthtok"], input="", ok=False, prompts=[CURRENT], check=check_unchanged),
        dict(name="user change after login", service=module, store=store(), fault="none", caller_uid=USER_UID,
             ops=["authenticate", "chauthtok"], input="Secret-12\nNew-Secret-34\nNew-Secret-34\n", ok=True,
             result="authentication token altered successfully",
             check=all_checks(not_asked(CURRENT), check_changed("New-Secret-34"))),
        dict(name="password from the token item, right", service=[("auth", probe, "set=Secret-12 noanswers"), ("auth", module, "")],
             store=store(), fault="none", ops=["authenticate"], input="", ok=True, result="successfully authenticated",
             logs=["No response"]),
        dict(name="password from the token item, wrong", service=[("auth", probe, "set=Secret-13 noanswers"), ("auth", module, "")],
             store=store(), fault="none", ops=["authenticate"], input="", ok=False, result="Authentication failure",
             logs=["No response"]),
        dict(name="passwords differ", service=module, store=store(), fault="none",
             ops=["chauthtok"], input="New-Secret-34\nNew-Secret-35\n", ok=False,
             shows=["Entered passwords don't match"]),
        dict(name="empty password", service=module, store=store(), fault="none",
             ops=["chauthtok"], input="\n\n", ok=False, shows=["Zero length password forbidden"]),
        dict(name="nochecks", service=nochecks, store=store(policy={"min_length": "30"}), fault="none",
             ops=["chauthtok"], input="Short-1\nShort-1\n", ok=True,
             shows=["Password too short: was 7 characters, must be 30"], check=check_changed("Short-1")),
    ]
    for key, policy, password, message in rule_cases:
        cases.append(dict(name="rule " + key, service=module, store=store(policy=policy), fault="none",
                          ops=["chauthtok"], input=f"{password}\n{password}\n", ok=False,
                          result="Failure setting user credentials", shows=[message]))
    return cases
