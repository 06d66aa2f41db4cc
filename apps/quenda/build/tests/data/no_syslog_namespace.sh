#!/bin/sh
# Runs a command in a private mount namespace where no syslog daemon listens
# (/dev/log, when there is one, is a plain empty file) and the system console
# is a file of ours, so that what a program writes to the console can be read.
# Usage: no_syslog_namespace.sh <console file> <command...>
set -e
console=$1
shift
mount --make-rprivate /
: > "$console"
# A machine without a console device gives a program none to write to.
if [ -e /dev/console ]; then
    mount --bind "$console" /dev/console
fi
if [ -e /dev/log ] || [ -L /dev/log ]; then
    : > "$console.log"
    mount --bind "$console.log" /dev/log
fi
exec "$@"
