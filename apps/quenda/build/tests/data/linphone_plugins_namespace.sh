#!/bin/sh
# Runs a command in a private mount namespace whose media-streamer plugin folder
# is a tmpfs holding only the given plugin; the real folder is not touched.
# Usage: linphone_plugins_namespace.sh <plugin.so> <command...>
set -e
plugin=$1
shift
dir=$(ls -d /usr/lib/*/mediastreamer/plugins | head -n 1)
mount --make-rprivate /
mount -t tmpfs tmpfs "$dir"
cp "$plugin" "$dir/"
exec "$@"
