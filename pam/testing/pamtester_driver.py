#!/usr/bin/python3
"""pamtester under libpam-wrapper, for the login modules' tests.

Runs inside a private mount namespace (re-executes itself under `unshare -m`)
with an empty tmpfs over /var, so the modules' fixed paths under /var/yrk can
be served by the stand-ins without touching the machine's own files.

A case file is a Python file defining `CASES`, a list of dicts:

    name      short label for the table
    service   module lines: [(stack, path, args), ...] or a path (all four stacks)
    store     the JSON store (dict) served by the credential cache stand-in
    fault     stand-in fault mode ("none", "close", "zero", "error", "badjson", "hang", ...)
    user      PAM user given to pamtester (None: not given)
    caller_uid  run pamtester with this real and effective uid instead of root's
              (the lab is handed to that uid for the run); skipped where the
              driver cannot take another uid
    ops       pamtester operations, e.g. ["authenticate", "acct_mgmt"]
    input     text fed to the conversation (one answer per line)
    ok        True when pamtester must succeed
    result    the libpam text of the final result ("Authentication failure"...)
    shows     texts that must appear among the informational messages (stdout)
    prompts   texts that must appear among the prompts (stderr)
    logs      texts that must appear among the module's log lines
    check     optional callable(lab, run) for more checks; raise AssertionError

Usage: pamtester_driver.py --build-dir DIR --cases FILE [--preload LIB]
Prints one table row per case and exits non-zero when any case failed.
"""

import argparse
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DAEMON_SOCKET = "/var/yrk/domain/credcache/credcache"
STATE_DIRS = ["/var/yrk/domain/credcache", "/var/yrk/domain/confstore", "/var/yrk/domain/authaudit"]


def enter_namespace():
    """Re-runs this script in a private mount namespace with /var on tmpfs."""
    if os.environ.get("PAMTESTER_DRIVER_NS") == "1":
        return
    env = dict(os.environ, PAMTESTER_DRIVER_NS="1")
    script = ('mount --make-rprivate / && mount -t tmpfs -o mode=0755 none /var && '
              'exec "$@"')
    argv = [sys.executable] + sys.argv
    for prefix in (["unshare", "-m"], ["unshare", "-Urm"]):
        probe = subprocess.run(prefix + ["true"], capture_output=True)
        if probe.returncode == 0:
            sys.exit(subprocess.call(prefix + ["sh", "-c", script, "sh"] + argv, env=env))
    print("pamtester_driver: no private mount namespace available; skipping")
    sys.exit(77)


class Run:
    def __init__(self, rc, out, err):
        self.rc = rc
        self.out = out
        self.err = err
        self.infos = [l for l in out.splitlines() if not l.startswith("pamtester: ")]
        self.logs = [l.split("SYSLOG(", 1)[1].split("): ", 1)[1]
                     for l in err.splitlines() if "SYSLOG(" in l and "): " in l]
        # pamtester reports success on stdout and failure on stderr, the latter
        # possibly right after a prompt on the same line.
        results = [m for m in re.findall(r"pamtester: (.*)", out + "\n" + err)
                   if not m.startswith(("invoking", "performing"))]
        self.result = results[-1] if results else ""


class PamLab:
    """A scratch directory with service files, the JSON store, the audit file
    and the credential cache stand-in."""

    def __init__(self, build_dir, preload=None):
        self.build_dir = build_dir
        self.preload = preload
        for d in STATE_DIRS:
            os.makedirs(d, mode=0o755, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="pamlab-", dir="/var/yrk")
        self.services = os.path.join(self.dir, "services")
        os.mkdir(self.services)
        self.store_file = os.path.join(self.dir, "store.json")
        self.audit_file = os.path.join(self.dir, "audit.log")
        self.request_log = os.path.join(self.dir, "requests.bin")
        self.daemon_proc = None

    def close(self):
        self.stop_daemon()
        shutil.rmtree(self.dir, ignore_errors=True)

    def service(self, name, lines):
        if isinstance(lines, str):
            lines = [(stack, lines, "") for stack in ("auth", "account", "session", "password")]
        with open(os.path.join(self.services, name), "w") as f:
            for stack, path, args in lines:
                f.write(f"{stack} required {path} {args}\n")

    def store(self, tree):
        with open(self.store_file, "w") as f:
            json.dump(tree, f)

    def read_store(self):
        with open(self.store_file) as f:
            return json.load(f)

    def daemon(self, fault="none"):
        self.stop_daemon()
        env = dict(os.environ, CONFSTORE_FILE=self.store_file, CREDCACHE_FAULT=fault,
                   CREDCACHE_REQUEST_LOG=self.request_log)
        env.pop("LD_PRELOAD", None)
        self.daemon_proc = subprocess.Popen(
            [os.path.join(self.build_dir, "platform/credcache_daemon/credcache")],
            env=env, stdout=subprocess.PIPE)
        line = self.daemon_proc.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("credential cache stand-in did not start")

    def stop_daemon(self):
        if self.daemon_proc is not None:
            self.daemon_proc.send_signal(signal.SIGTERM)
            self.daemon_proc.wait()
            self.daemon_proc.stdout.close()
            self.daemon_proc = None
        if os.path.exists(DAEMON_SOCKET):
            os.unlink(DAEMON_SOCKET)

    def can_run_as(self, uid):
        probe = subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "true"],
                               capture_output=True)
        return probe.returncode == 0

    def hand_to(self, uid):
        """Gives the lab's files to uid, so that a module run by it can read
        the services and write the store and the audit file."""
        for root, dirs, files in os.walk(self.dir):
            for name in [root] + [os.path.join(root, f) for f in dirs + files]:
                os.chown(name, uid, uid)

    def pamtester(self, service, user, ops, stdin="", timeout=30, uid=None):
        preload = ([self.preload] if self.preload else []) + ["libpam_wrapper.so"]
        env = dict(os.environ,
                   PAM_WRAPPER="1",
                   PAM_WRAPPER_SERVICE_DIR=self.services,
                   # the sanitizer runtime cannot follow libpam_wrapper's RTLD_DEEPBIND
                   UID_WRAPPER_DISABLE_DEEPBIND="1",
                   CONFSTORE_FILE=self.store_file,
                   AUTHAUDIT_FILE=self.audit_file)
        env.pop("LD_PRELOAD", None)
        argv = ["pamtester", "-v", service, user if user is not None else ""] + list(ops)
        # The preload applies to pamtester only, not to setpriv before it.
        argv = ["env", "LD_PRELOAD=" + ":".join(preload)] + argv
        if uid is not None:
            argv = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] + argv
        p = subprocess.run(argv, input=stdin.encode(), env=env, capture_output=True, timeout=timeout)
        return Run(p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace"))


def run_case(lab, case):
    lab.service(case.get("service_name", "qrvtest"), case["service"])
    lab.store(case.get("store", {}))
    if case.get("fault") is not None:
        lab.daemon(case["fault"])
    else:
        lab.stop_daemon()
    if os.path.exists(lab.request_log):
        os.unlink(lab.request_log)
    uid = case.get("caller_uid")
    if uid is not None:
        lab.hand_to(uid)
    started = time.monotonic()
    try:
        run = lab.pamtester(case.get("service_name", "qrvtest"), case.get("user", "alice"), case["ops"],
                            case.get("input", ""), uid=uid)
    finally:
        if uid is not None:
            lab.hand_to(0)
    run.seconds = time.monotonic() - started
    problems = []
    if (run.rc == 0) != case["ok"]:
        problems.append(f"exit {run.rc}, wanted {'success' if case['ok'] else 'failure'}")
    if "result" in case and case["result"] not in run.result:
        problems.append(f"result {run.result!r}, wanted {case['result']!r}")
    for text in case.get("shows", []):
        if text not in run.infos:
            problems.append(f"not shown: {text!r} (shown {run.infos})")
    for text in case.get("prompts", []):
        if text not in run.err:
            problems.append(f"no prompt {text!r}")
    for text in case.get("logs", []):
        if not any(text in l for l in run.logs):
            problems.append(f"no log line {text!r} (logs {run.logs})")
    if "AddressSanitizer" in run.err or "runtime error:" in run.err:
        problems.append("sanitizer report:\n" + run.err)
    if case.get("check"):
        try:
            case["check"](lab, run)
        except AssertionError as e:
            problems.append(f"check: {e}")
    return run, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cases", required=True)
    parser.add_argument("--preload", default="")
    args = parser.parse_args()
    enter_namespace()

    spec = importlib.util.spec_from_file_location("cases", args.cases)
    cases_module = importlib.util.module_from_spec(spec)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    spec.loader.exec_module(cases_module)
    cases = cases_module.make_cases(args.build_dir) if hasattr(cases_module, "make_cases") else cases_module.CASES

    lab = PamLab(args.build_dir, args.preload or None)
    failed = 0
    print("| case | operations | exit | result | shown | logged |")
    print("|---|---|---|---|---|---|")
    try:
        for case in cases:
            if case.get("caller_uid") is not None and not lab.can_run_as(case["caller_uid"]):
                print(f"| {case['name']} | {' '.join(case['ops'])} | | skipped: cannot take another uid here | | |")
                continue
            run, problems = run_case(lab, case)
            shown = "; ".join(run.infos)
            logged = "; ".join(l for l in run.logs if "no default config" not in l)
            print(f"| {case['name']} | {' '.join(case['ops'])} | {run.rc} | {run.result} | {shown} | {logged} |")
            for p in problems:
                print(f"    FAIL: {p}")
            failed += bool(problems)
    finally:
        lab.close()
    print(f"{len(cases) - failed} of {len(cases)} cases passed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
