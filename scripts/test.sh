#!/usr/bin/env bash
# Installs what is missing, builds the test configuration and runs every test.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
scripts/install-deps.sh
source scripts/ccache-env.sh
JOBS=$(nproc)
# The benchmarks are configured, not built or run, so a library they need and this
# machine lacks stops CI here rather than scripts/bench.sh later.
echo "test: configuring the benchmarks (build/bench)"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_TESTS=OFF -DZQ_BENCH=ON >/dev/null
cmake -S . -B build/test -G Ninja \
  -DCMAKE_BUILD_TYPE=ZqTest \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZQ_SANITIZE=ON -DZQ_FUZZ=ON -DZQ_WERROR=ON -DZQ_TESTS=ON >/dev/null
cmake --build build/test -j "$JOBS"
cd build/test
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Twice as many tests as cores: many of them mostly wait on real peers and clocks.
ctest --output-on-failure -j "$((JOBS * 2))" "$@"
