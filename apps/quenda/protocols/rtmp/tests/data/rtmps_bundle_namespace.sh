#!/bin/sh
# Runs a command in a private mount namespace whose root holds our test CA as
# /tls-rtmps-bundle.crt: the root is an overlay of the real one (nothing outside
# the namespace changes), with /dev, /proc, /sys, /tmp and /work bound in.
# Usage: rtmps_bundle_namespace.sh <scratch dir> <bundle file> <command...>
set -e
scratch=$1
bundle=$2
shift 2
mount --make-rprivate /
mkdir -p "$scratch/ns/overlay" "$scratch/ns/root"
mount -t tmpfs tmpfs "$scratch/ns/overlay"
mkdir -p "$scratch/ns/overlay/upper" "$scratch/ns/overlay/work"
mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$scratch/ns/overlay/upper,workdir=$scratch/ns/overlay/work" "$scratch/ns/root"
cp "$bundle" "$scratch/ns/root/tls-rtmps-bundle.crt"
for m in dev proc sys tmp work; do
    if [ -d "/$m" ]; then mount --rbind "/$m" "$scratch/ns/root/$m"; fi
done
exec chroot "$scratch/ns/root" /bin/sh -c 'cd "$0" && exec "$@"' "$scratch" "$@"
