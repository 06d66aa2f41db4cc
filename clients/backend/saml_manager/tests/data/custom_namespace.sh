#!/bin/sh
# Runs a command in a private mount namespace (start it under unshare -m) in
# which /etc/yrk/custom is the given directory. /etc itself is overlaid on a
# tmpfs so the machine's own /etc is never written.
# Usage: custom_namespace.sh <custom dir> <scratch dir> <command...>
set -e
custom=$1
scratch=$2
shift 2
mount --make-rprivate /
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
mkdir -p /etc/yrk/custom
mount --bind "$custom" /etc/yrk/custom
exec "$@"
