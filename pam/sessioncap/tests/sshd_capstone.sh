#!/bin/bash
# End to end through a real sshd on a loopback port, in private mount and
# network namespaces: the NSS module makes alice known to sshd, the login
# modules run in its PAM stack, and sshd writes the login records.
#
#   sshd_capstone.sh BUILD_DIR [ASAN_RUNTIME]
set -u
build=$1
asan=${2:-}

if [ "${SSHD_CAPSTONE_NS:-}" != 1 ]; then
  for tool in /usr/sbin/sshd sshpass ssh ssh-keygen openssl; do
    command -v $tool >/dev/null || { echo "$tool missing; skipping"; exit 77; }
  done
  unshare -mn true 2>/dev/null || { echo "no private namespaces; skipping"; exit 77; }
  SSHD_CAPSTONE_NS=1 exec unshare -mn "$0" "$@"
fi
set -e
ip link set lo up
mount --make-rprivate /
mount -t tmpfs -o mode=0755 none /var
mount -t tmpfs -o mode=0755 none /run
mkdir -p /var/yrk/domain/credcache /var/yrk/domain/confstore /var/yrk/domain/authaudit /var/yrk/work /var/run /run/sshd
: > /var/run/utmp
work=/var/yrk/work
module() { echo "$build/pam/$1/libpam_$1.so"; }

# alice's shell must exist for sshd: /usr/sbin/cli, in a copy of /usr/sbin.
mkdir $work/sbin
cp -a /usr/sbin/. $work/sbin/
printf '#!/bin/sh\nexec /bin/sh "$@"\n' > $work/sbin/cli
chmod 755 $work/sbin/cli
mount --bind $work/sbin /usr/sbin

hash=$(openssl passwd -5 -salt saltsalt Secret-12)
cat > $work/store.json <<JSON
{"usersconfig": {"passwords": {"max_sessions": "5", "max_failed_logins": "3", "max_idle": "30"}},
 "login_warning": "Authorised use only",
 "users": {"616c696365": {"password": "$hash", "salt": "\$5\$saltsalt", "uid": "1000", "reset": "false",
                          "date": "2099-Jan-01", "lastchange": "$(date +%Y-%b-%d)"}}}
JSON
printf 'passwd: files qrv\nshadow: files qrv\ngroup: files\n' > $work/nsswitch.conf
mount --bind $work/nsswitch.conf /etc/nsswitch.conf
cat > $work/pam_sshd <<PAM
auth     optional  $(module banner)
auth     requisite $(module badattempts) first
auth     [success=2 default=ignore] $build/pam/qrv/libpam_qrv.so
auth     optional  $(module badattempts) second
auth     requisite /usr/lib/x86_64-linux-gnu/security/pam_deny.so
account  required  $(module priorlogin)
session  required  $(module sessioncap) SSH
session  required  $(module priorlogin) ssh
session  required  $(module badattempts)
PAM
mount --bind $work/pam_sshd /etc/pam.d/sshd

export CONFSTORE_FILE=$work/store.json AUTHAUDIT_FILE=$work/audit.log
"$build/platform/credcache_daemon/credcache" > $work/daemon.out &
daemon=$!
for _ in $(seq 50); do grep -q ready $work/daemon.out 2>/dev/null && break; sleep 0.1; done

ssh-keygen -q -t ed25519 -N '' -f $work/host_key
cat > $work/sshd_config <<CONF
ListenAddress 127.0.0.1
Port 2222
HostKey $work/host_key
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitRootLogin no
PrintMotd no
PrintLastLog no
PidFile none
StrictModes no
MaxStartups 20
MaxSessions 20
CONF
# The modules are built with the sanitizers; sshd is not.
LD_LIBRARY_PATH=$build/nss LD_PRELOAD=$asan ASAN_OPTIONS=detect_leaks=0 \
  /usr/sbin/sshd -D -e -f $work/sshd_config 2> $work/sshd.log &
sshd_pid=$!
sessions=""
trap 'kill $sessions $sshd_pid $daemon 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q 'Server listening' $work/sshd.log && break; sleep 0.1; done

ssh_as_alice() {
  sshpass -p "$1" ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    -p 2222 "${@:2}"
}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
stored() { /usr/bin/python3 -c "import json,sys; print(json.load(open('$work/store.json'))['users']['616c696365'].get('$1',''))"; }

set +e
ssh_as_alice Secret-12 alice@127.0.0.1 true && pass "alice logs in" || fail "alice cannot log in"
line=$(stored last_login)
[[ "$line" =~ ^Last\ login\ [0-9]{4}-[A-Z][a-z]{2}-[0-9]{2}\ [0-9:]{8}\ using\ ssh\ remote\ host\ 127\.0\.0\.1$ ]] \
  && pass "last-login line stored: $line" || fail "last-login line '$line'"
# sshd shows the session's messages on an interactive login (none with a command).
out=$(echo exit | ssh_as_alice Secret-12 -tt alice@127.0.0.1 2>&1 | tr -d '\r')
grep -qxF "$line" <<<"$out" && pass "next login shows the last-login line" || fail "not shown: '$out'"
grep -qx "Failed logins since last successful login 0" <<<"$out" && pass "failed-login count shown" \
  || fail "no failed-login count: '$out'"

# Five concurrent shell sessions with a terminal (sshd records them in utmp), then the sixth.
for i in 1 2 3 4 5; do
  ssh_as_alice Secret-12 -tt alice@127.0.0.1 sleep 30 > $work/session$i.out 2>&1 &
  sessions="$sessions $!"
done
for _ in $(seq 100); do
  n=$(/usr/bin/python3 -c "
import struct
d=open('/var/run/utmp','rb').read()
print(sum(1 for i in range(0,len(d),384) if struct.unpack_from('<h',d,i)[0]==7 and d[i+44:i+76].rstrip(b'\0')==b'alice'))")
  [ "$n" -ge 5 ] && break
  sleep 0.1
done
[ "$n" = 5 ] && pass "five sessions in utmp" || fail "$n sessions in utmp"
# sshd answers a refused PAM session by restricting it: the command never runs.
out=$(ssh_as_alice Secret-12 -tt alice@127.0.0.1 echo reached 2>&1)
rc=$?
if grep -q "pam_open_session(): Permission denied" $work/sshd.log && ! grep -q reached <<<"$out" && [ $rc != 0 ]; then
  pass "sixth session refused"
else
  fail "sixth session not refused (exit $rc, '$out')"
fi
kill $sessions 2>/dev/null
wait $sessions 2>/dev/null
sessions=""

# Three wrong passwords lock alice; the right one is then refused.
for i in 1 2 3; do ssh_as_alice wrong -o NumberOfPasswordPrompts=1 alice@127.0.0.1 true 2>/dev/null; done
[ "$(stored failed_logins)" = 3 ] && pass "three failures counted" || fail "failed_logins $(stored failed_logins)"
grep -c "event=LOCKED actor=system user=alice uid=1000" $work/audit.log | grep -qx 1 \
  && pass "one audit event" || fail "audit: $(cat $work/audit.log 2>/dev/null)"
ssh_as_alice Secret-12 alice@127.0.0.1 true 2>/dev/null && fail "locked alice logged in" || pass "locked alice refused"

if grep -q 'AddressSanitizer\|runtime error:' $work/sshd.log; then fail "sanitizer report"; cat $work/sshd.log; fi
[ $failures = 0 ] || { echo "--- sshd log"; cat $work/sshd.log; }
exit $((failures > 0))
