#!/usr/bin/env bash
# Installs what is missing, builds in release mode and starts quenda with working defaults.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
scripts/install-deps.sh
source scripts/ccache-env.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
if [ "${1:-}" = lanthorne3 ]; then
  shift
  exec "$ROOT/clients/configuration/run_lanthorne3.sh" "$ROOT/build/release/clients/backend/lanthorne3" "$@"
fi
if [ "${1:-}" = quenda ]; then
  shift
fi
BIN="$ROOT/build/release/apps/quenda/build/quenda"
# The default configuration (no call limit, tracing off, loopback peers) and a
# self-signed certificate for SIP over TLS, each made once and kept.
RUN="$ROOT/run"
mkdir -p "$RUN/recordings" "$RUN/quenda_config"
[ -f "$RUN/quenda_config/live.json" ] || cp "$ROOT/apps/quenda/config/live.json" "$RUN/quenda_config/live.json"
if [ ! -f "$RUN/cacert.pem" ] || [ ! -f "$RUN/privkey.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$RUN/privkey.pem" -out "$RUN/cacert.pem" -days 3650 \
    -subj /CN=quenda >/dev/null 2>&1
  chmod 600 "$RUN/privkey.pem"
fi
cd "$RUN"
exec "$BIN" -recorder -recording-dir "$RUN/recordings" -local-address 127.0.0.1 "$@"
