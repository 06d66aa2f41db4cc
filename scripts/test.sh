#!/usr/bin/env bash
# Installs what is missing, builds the test configuration and runs every test.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
scripts/install-deps.sh
source scripts/ccache-env.sh
JOBS=$(nproc)
# The release build as scripts/run.sh and scripts/demo.sh make it (gcc, build/release,
# which they then reuse), with warnings as errors: a newcomer's first build prints none.
# The tests are not part of it: the test build below compiles them, warnings as errors too.
echo "test: the release build, warnings as errors (build/release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_TESTS=OFF -DZQ_WERROR=ON >/dev/null
cmake --build build/release -j "$JOBS"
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
# Tests that drive real-time media (fixed frame rates, live ffmpeg children, media
# clocks) judge what arrived in time: they run after the rest, on half the cores,
# so the sanitizer-built crowd of other tests cannot starve them. The demo's
# recordings run alone (RUN_SERIAL): among them, not in the parallel phase,
# which would first wait for every running test to end, cores idle.
REALTIME='^(RecorderProgram|WriterBacklogProgram|WriterPacingProgram|EndpointPriorityProgram|QuendaBalancer|AudioDecoderSrtpCalls|VideoRoad|VideoCanvasObject|MfRemoteTls|MfObjects|SyncPipeObject|SyncPipeFfmpeg|VideoEncoderPassthroughPeer|VideoEncoderRoad|ComposeRecorder|ComposeRecorderRoad|LiveVideo|RtpMuxerFfmpeg|AudioMixerRoad|VideoEncoderRtpPeer)\.|^QuendaEntryProcess\.(InviteFlood|SlowSetUpUnderTheLock)|^AudioDecoderObject\.EnergyReportsKeep|^MfTestDriver\.SpeexOverSrtpToTheSyncPipesFfmpeg$|^demo\.'
# The minute-long recordings judge every tenth of a second: they run last, by themselves,
# and on fewer than four cores one after the other, since together they starve each other.
MINUTE='^RecorderProgram/RecorderMinuteCall\.'
# The burst of calls is its own load (twenty children starting at once): it runs
# alone, last.
BURST='^RecorderBurst\.'
status=0
# Real-time tests judged on a machine seen loaded from outside the program under test
# say so here, one line each; the count is printed at the end.
export ZQ_LOAD_LOG="$PWD/load_path.txt"
: > "$ZQ_LOAD_LOG"
# Twice as many tests as cores, three times on fewer than four: many of them mostly
# wait on real peers and clocks (session timers, retransmission schedules), and on a
# small machine a few such waits would otherwise hold most of the slots.
MAIN_JOBS=$((JOBS < 4 ? JOBS * 3 : JOBS * 2))
# A failing test's own lines (its failed checks and sanitizer reports) are gathered
# from each phase's log and printed again at the very end, where a shortened copy
# of this output still shows them.
FAILURES="$PWD/failure_details.txt"
: > "$FAILURES"
note_failures() {
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3; shown = 0 }
       /: Failure$|ERROR: [A-Za-z]+Sanitizer|runtime error:/ {
         if (!shown) { print "== " name; shown = 1 }
         left = 6 }
       left > 0 { print; left-- }' Testing/Temporary/LastTest.log >> "$FAILURES" 2>/dev/null || true
}
phase() { ctest --output-on-failure "$@" || status=$?; note_failures; }
phase -j "$MAIN_JOBS" -E "$REALTIME|$MINUTE|$BURST" "$@"
echo "test: real-time media tests"
phase -j "$(((JOBS + 1) / 2))" -R "$REALTIME" "$@"
phase -j "$((JOBS >= 4 ? 2 : 1))" -R "$MINUTE" "$@"
phase -j 1 -R "$BURST" "$@"
if [ -s "$FAILURES" ]; then
  echo "test: failure details"
  head -n 300 "$FAILURES"
fi
echo "test: real-time tests judged as loaded: $(grep -c ' loaded (' "$ZQ_LOAD_LOG" || true) of $(wc -l < "$ZQ_LOAD_LOG") runs"
exit "$status"
