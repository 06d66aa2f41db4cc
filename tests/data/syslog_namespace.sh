#!/bin/sh
# Runs a command in a private mount namespace whose /dev/log is a datagram
# socket of our own; every datagram lands as one line in <scratch>/syslog.txt.
# The command's pid goes to <scratch>/command.pid and its exit status to
# <scratch>/rc.txt; a TERM to this script is passed on to the command. With
# -o the command's output goes to that file, else to this script's own.
# Usage: syslog_namespace.sh [-o <output file>] <scratch dir> <command...>
set -e
output=
if [ "$1" = "-o" ]; then
    output=$2
    shift 2
fi
scratch=$1
shift
mount --make-rprivate /
mkdir -p "$scratch/olddev"
mount --rbind /dev "$scratch/olddev"
mount -t tmpfs tmpfs /dev
for node in null zero random urandom tty; do
    touch "/dev/$node"
    mount --bind "$scratch/olddev/$node" "/dev/$node"
done
/usr/bin/python3 - "$scratch/syslog.txt" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
with open(sys.argv[1], "ab", buffering=0) as out:
    while True:
        data = s.recv(65536)
        out.write(data.replace(b"\n", b" ") + b"\n")
PY
listener=$!
tries=0
while [ ! -S /dev/log ] && [ $tries -lt 600 ]; do sleep 0.1; tries=$((tries + 1)); done
cd "$scratch"
trap 'kill -TERM $command 2>/dev/null' TERM
set +e
if [ -n "$output" ]; then
    "$@" > "$output" 2>&1 &
else
    "$@" &
fi
command=$!
echo $command > "$scratch/command.pid"
# A TERM passed on ends the first wait early; the second one has the status.
wait $command
wait $command
echo $? > "$scratch/rc.txt"
# Leave time for the logger child to hand over its last lines.
sleep 1
kill $listener
