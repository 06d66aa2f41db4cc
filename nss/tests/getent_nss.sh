#!/bin/bash
# The module through the real C library: getent with a private nsswitch.conf
# ("passwd: files qrv", "shadow: files qrv"), and through nss_wrapper.
# Runs itself in a private mount namespace with /var on tmpfs, so the cache
# socket path and nsswitch.conf are never the machine's own.
#
#   getent_nss.sh BUILD_DIR [ASAN_RUNTIME]
set -u
build=$1
asan=${2:-}

if [ "${GETENT_NSS_NS:-}" != 1 ]; then
  if ! unshare -m true 2>/dev/null; then
    echo "no private mount namespace; skipping"
    exit 77
  fi
  GETENT_NSS_NS=1 exec unshare -m "$0" "$@"
fi
mount --make-rprivate /
mount -t tmpfs -o mode=0755 none /var
mkdir -p /var/yrk/domain/credcache /var/yrk/work
work=/var/yrk/work

hash='$5$saltsalt$0123456789abcdef'
cat > $work/store.json <<JSON
{"users": {"616c696365": {"password": "$hash", "uid": "3"},
           "626f62": {"uid": "5"}}}
JSON
printf 'passwd: files qrv\nshadow: files qrv\ngroup: files\n' > $work/nsswitch.conf
mount --bind $work/nsswitch.conf /etc/nsswitch.conf

CONFSTORE_FILE=$work/store.json "$build/platform/credcache_daemon/credcache" > $work/daemon.out &
daemon=$!
trap 'kill $daemon 2>/dev/null' EXIT
for _ in $(seq 50); do grep -q ready $work/daemon.out 2>/dev/null && break; sleep 0.1; done

# The module and libcredcache come from the build tree; the sanitizer runtime
# goes first into the unsanitized getent.
export LD_LIBRARY_PATH=$build/nss
export LD_PRELOAD=$asan
export ASAN_OPTIONS=detect_leaks=0

failures=0
# check NAME EXPECTED_STATUS EXPECTED_OUTPUT COMMAND...
check() {
  local name=$1 want_rc=$2 want_out=$3
  shift 3
  local out rc
  out=$("$@" 2>$work/stderr)
  rc=$?
  if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ] || grep -q 'Sanitizer\|runtime error' $work/stderr; then
    echo "FAIL: $name: exit $rc, output '$out' (wanted $want_rc, '$want_out')"
    cat $work/stderr
    failures=$((failures + 1))
  else
    echo "ok: $name: exit $rc '$out'"
  fi
}
as() { local name=$1; shift; bash -c 'name=$1; shift; exec -a "$name" "$@"' _ "$name" "$@"; }

check "sshd finds alice" 0 "alice:x:3:666:default:/home/default:/usr/sbin/cli" as sshd getent passwd alice
check "nginx-worker finds alice" 0 "alice:x:3:666:default:/home/default:/usr/sbin/cli" as nginx-worker getent passwd alice
check "plain getent does not" 2 "" getent passwd alice
check "sshd: user without password key" 2 "" as sshd getent passwd bob
check "sshd: unknown user" 2 "" as sshd getent passwd carol
check "files still answer first" 0 "root:x:0:0:root:/root:/bin/bash" as sshd getent passwd root
check "root reads the shadow entry" 0 "alice:$hash:13571:0:99999:7:::" as sshd getent shadow alice
check "plain getent reads no shadow entry" 2 "" getent shadow alice
check "others read no shadow entry" 2 "" setpriv --reuid=65534 --regid=65534 --clear-groups \
  bash -c 'exec -a sshd getent shadow alice'
check "others still see the passwd entry" 0 "alice:x:3:666:default:/home/default:/usr/sbin/cli" \
  setpriv --reuid=65534 --regid=65534 --clear-groups bash -c 'exec -a sshd getent passwd alice'

# Through nss_wrapper's module loading, with its own (empty) passwd file.
: > $work/passwd
: > $work/group
check "nss_wrapper module" 0 "alice:x:3:666:default:/home/default:/usr/sbin/cli" \
  env LD_PRELOAD="${asan:+$asan:}libnss_wrapper.so" NSS_WRAPPER_PASSWD=$work/passwd NSS_WRAPPER_GROUP=$work/group \
  NSS_WRAPPER_MODULE_SO_PATH=$build/nss/libnss_qrv.so.2 NSS_WRAPPER_MODULE_FN_PREFIX=qrv NSS_WRAPPER_DISABLE_DEEPBIND=1 \
  bash -c 'exec -a sshd getent passwd alice'

kill $daemon
wait $daemon 2>/dev/null
check "cache down: not found" 2 "" as sshd getent passwd alice

exit $((failures > 0))
