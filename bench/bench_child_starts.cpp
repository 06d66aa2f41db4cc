// How fast this machine starts the recorder's child, with no recorder
// running: K audio-only ffmpeg children (quenda's own command line and
// spawn) started at once, again and again, each timed from its spawn to its
// output appearing, which is when the recorder counts a child as started.
// A burst of calls needs a child started per call: at R calls a second the
// machine must start R children a second, whatever the recorder does, so
// the burst benchmark's start delays and refusals are read against this.
//
// Per K: starts_per_s (children started over the rounds' time),
// cpu_per_start_ms (each child's CPU time when its output appears: its
// loading and set-up) and wall_per_start_ms (spawn to output).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apps/quenda/cmgr/ffmpeg_child.h"
#include "apps/quenda/cmgr/writer_starts.h"
#include "bench/bench_call_support.h"
#include "common/logging/tests/capture_logger.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Quenda::Cmgr;

// One second of silence: enough for the child to open its input.
constexpr size_t kFeedBytes = 96000;

struct Child
{
    pid_t pid = -1;
    int writeEnd = -1;
    std::filesystem::path output;
    Clock::time_point spawned;
    bool started = false;
};

// quenda's own start of an audio-only child (pipes, command line, spawn),
// then a second of silence fed without waiting: a child that fails to read
// never holds the benchmark.
bool spawnChild(Child* child, const std::filesystem::path& output, LoggingInterface* logger)
{
    FfmpegSettings settings;
    settings.audioOnly = true;
    settings.temporaryPath = output.string();
    FfmpegPipes pipes;
    const pid_t pid = startFfmpeg(logger, "child", settings, &pipes);
    if (pid < 0)
        return false;
    fcntl(pipes.audio[1], F_SETFL, O_NONBLOCK);
    static const std::vector<char> silence(kFeedBytes, 0);
    if (write(pipes.audio[1], silence.data(), silence.size()) < 0) {
        // A child that cannot read is timed out below.
    }
    child->pid = pid;
    child->writeEnd = pipes.audio[1];
    child->output = output;
    child->spawned = Clock::now();
    return true;
}

void BM_RecorderChildStarts(benchmark::State& state)
{
    const int atOnce = int(state.range(0));
    signal(SIGPIPE, SIG_IGN);
    const bench_calls::ScratchDir scratch("zq_bench_child_starts_");
    if (scratch.path().empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::filesystem::path dir = scratch.path();
    // About 48 starts whatever K, so that each figure averages as many.
    const int rounds = std::max(3, 48 / atOnce);
    CaptureLogger logger;
    int started = 0, failed = 0;
    double cpuMs = 0, wallMs = 0, roundsS = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            auto children = std::vector<Child>(static_cast<size_t>(atOnce));
            const Clock::time_point begin = Clock::now();
            int left = 0;
            for (size_t i = 0; i < children.size(); ++i) {
                char name[32];
                snprintf(name, sizeof(name), "c%zu.temp", i);
                if (spawnChild(&children[i], dir / name, &logger))
                    ++left;
                else
                    ++failed;
            }
            // Each child's output looked for every 2 ms, for at most 30 s.
            Clock::time_point last = begin;
            while (left > 0 && Clock::now() - begin < std::chrono::seconds(30)) {
                for (Child& c : children) {
                    std::error_code error;
                    if (c.pid <= 0 || c.started || !std::filesystem::exists(c.output, error))
                        continue;
                    c.started = true;
                    last = Clock::now();
                    cpuMs += double(std::max<int64_t>(0, processCpuMs(c.pid)));
                    wallMs += std::chrono::duration<double, std::milli>(last - c.spawned).count();
                    ++started;
                    --left;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            roundsS += std::chrono::duration<double>(last - begin).count();
            for (Child& c : children) {
                if (c.writeEnd >= 0)
                    close(c.writeEnd);
                if (c.pid > 0) {
                    if (!c.started) {
                        ++failed;
                        kill(c.pid, SIGKILL);
                    }
                    waitpid(c.pid, nullptr, 0);
                }
                std::error_code error;
                std::filesystem::remove(c.output, error);
            }
        }
    }
    if (failed != 0) {
        std::string error = std::to_string(failed) + " children did not start";
        for (const std::string& line : logger.lines())
            if (line.find("spawning command") == std::string::npos)
                error += "; " + line;
        state.SkipWithError(error.c_str());
    }
    state.counters["at_once"] = atOnce;
    state.counters["starts"] = started;
    state.counters["starts_per_s"] = roundsS > 0 ? started / roundsS : 0;
    state.counters["cpu_per_start_ms"] = started > 0 ? cpuMs / started : 0;
    state.counters["wall_per_start_ms"] = started > 0 ? wallMs / started : 0;
}

}  // namespace

BENCHMARK(BM_RecorderChildStarts)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);
