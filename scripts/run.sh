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
BIN=build/release/apps/quenda/build/quenda
if [ ! -x "$BIN" ]; then
  echo "run.sh: the libraries are built; the quenda program does not exist yet, so there is nothing to start."
  exit 0
fi
mkdir -p "$ROOT/run/recordings"
cd "$ROOT/run"
exec "$ROOT/$BIN" -recorder -recording-dir "$ROOT/run/recordings" "$@"
