// Publish throughput to one nginx RTMP server on loopback: the same FLV
// content (720p H.264 + AAC, made once by ffmpeg) sent as fast as it is taken,
// by our client with every body already due, and by `ffmpeg -i in.flv -c copy
// -f flv rtmp://...`. Reported: MB/s and CPU ms per MB (our process's CPU
// over the publish against the ffmpeg child's rusage).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "apps/quenda/protocols/rtmp/tests/rtmp_test_support.h"
#include "bench/bench_rtmp_nginx.h"
#include "common/zq_timer/zq_timer.h"

using namespace Quenda::Cmgr;
using namespace rtmp_test;

namespace {

// One audio or video tag from the FLV file: its kind, its timestamp in milliseconds and its body
// without the 11-byte tag header.
struct FlvTag
{
    bool video;
    uint32_t time_ms;
    Bytes body;
};

// User and system time are added up, with seconds and microseconds summed separately. For example,
// 1 s 600000 µs user plus 0 s 500000 µs system gives 1 + 1.1 = 2.1 s.
double cpuSeconds(const rusage& r)
{
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Runs a program to its end with its output discarded; its exit status, wall time and CPU.
int runMeasured(const std::vector<std::string>& args, double* wall_s, double* cpu_s)
{
    // execvp needs mutable char pointers, so the arguments are copied and argv points into the
    // copy. The copy outlives the fork.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // The child sends stdin, stdout and stderr to /dev/null. If execvp returns, the child
        // exits with 127.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    rusage usage{};
    // wait4 yields the child's own rusage, so the CPU reported is the child's, not this process's.
    wait4(pid, &status, 0, &usage);
    if (wall_s)
        *wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cpu_s)
        *cpu_s = cpuSeconds(usage);
    // A child that is killed by a signal, rather than exiting, is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


// The audio and video tags of an FLV file; script data is left out.
bool readFlv(const std::string& path, std::vector<FlvTag>* tags)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string data = s.str();
    const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
    if (data.size() < 13 || data.compare(0, 3, "FLV") != 0)
        return false;
    // Bytes 5–8 hold the big-endian header size, and 4 more skip PreviousTagSize0. With the usual
    // 9-byte header, the first tag starts at i = 13.
    size_t i = (uint32_t(d[5]) << 24 | uint32_t(d[6]) << 16 | uint32_t(d[7]) << 8 | d[8]) + 4;
    while (i + 11 <= data.size()) {
        // The low five bits are the tag type. Only 8 (audio) and 9 (video) are kept, so other tags
        // such as script data are skipped.
        uint8_t type = d[i] & 0x1F;
        size_t size = size_t(d[i + 1]) << 16 | size_t(d[i + 2]) << 8 | d[i + 3];
        // Bytes 4–6 give the low 24 bits of the timestamp, and byte 7 gives the top 8 bits. For
        // example, bytes 00 EA 60 01 give 0x0100EA60.
        uint32_t time = uint32_t(d[i + 7]) << 24 | uint32_t(d[i + 4]) << 16 | uint32_t(d[i + 5]) << 8 | d[i + 6];
        // A tag whose body runs past the end of the file fails the whole read.
        if (i + 11 + size > data.size())
            return false;
        if ((type == 8 || type == 9) && size > 0)
            tags->push_back({type == 9, time, Bytes(d + i + 11, d + i + 11 + size)});
        // Each step moves past the 11-byte header, the body and the 4-byte previous-tag-size
        // field.
        i += 11 + size + 4;
    }
    // A file with no audio or video tags counts as a failure.
    return !tags->empty();
}

// One nginx and the content, shared by both runs.
struct Environment
{
    // ready is set only after every setUp step has succeeded. Both benchmarks check it and skip
    // otherwise.
    bool ready = false;
    CaptureLogger logger;
    MemoryAllocator* allocator = nullptr;
    std::string dir;
    uint16_t port = 0;
    ChildProcess nginx;
    std::vector<FlvTag> tags;
    // The size of the whole FLV file in units of 1e6 bytes, header and script data included. Both
    // runs report against this same figure.
    double megabytes = 0;

    bool setUp()
    {
        allocator = testEnvironment(&logger);
        // mkdtemp replaces the XXXXXX in place, so the pattern then holds the directory's name.
        char pattern[] = "/tmp/zq_rtmp_bench_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return false;
        dir = pattern;
        port = freeTcpPort();
        if (!bench_rtmp::startNginx(nginx, dir, port, "info", ""))
            return false;
        // 60 s of 720p30 H.264 at 4 Mb/s with 128 kb/s AAC.
        if (runMeasured({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                         "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                         "-t", "60", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "60", "-b:v", "4M",
                         "-threads", "4", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-f", "flv",
                         dir + "/in.flv"},
                        nullptr, nullptr) != 0)
            return false;
        struct stat st;
        if (stat((dir + "/in.flv").c_str(), &st) != 0 || !readFlv(dir + "/in.flv", &tags))
            return false;
        // The figure comes from stat's file size, not from the sum of the tag bodies.
        megabytes = double(st.st_size) / 1e6;
        ready = true;
        return true;
    }
};

// Both benchmarks share one Environment, built on the first call, so nginx and the content are
// made only once.
Environment& environment()
{
    return bench_rtmp::environment<Environment>();
}

void report(benchmark::State& state, double megabytes, double wall_s, double cpu_s)
{
    state.SetIterationTime(wall_s);
    state.counters["MB"] = megabytes;
    state.counters["MB/s"] = megabytes / wall_s;
    state.counters["cpu_ms_per_MB"] = cpu_s * 1000 / megabytes;
}

void BM_PublishOurClient(benchmark::State& state)
{
    Environment& env = environment();
    if (!env.ready) {
        state.SkipWithError("nginx or the content could not be set up");
        return;
    }
    for (auto _ : state) {
        // Bodies ready before the clock starts; all of them due already.
        std::vector<QuendaByteBuffer> bodies;
        // Reserving first means emplace_back never reallocates, so the &bodies[i] pointers handed
        // to the client stay valid.
        bodies.reserve(env.tags.size());
        for (const FlvTag& tag : env.tags) {
            bodies.emplace_back(uint32_t(tag.body.size()));
            memcpy(bodies.back().data(), tag.body.data(), tag.body.size());
        }
        Owner owner;
        RtmpClientParameters parameters;
        parameters.allocator = env.allocator;
        parameters.logger = &env.logger;
        parameters.name = "bench:";
        parameters.local_ipv4 = loopbackV4();
        ipAddressMakeInvalid(&parameters.local_ipv6);

        // The rusage and clock readings start after the bodies are copied, so the copying is not
        // counted.
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        auto start = std::chrono::steady_clock::now();
        std::shared_ptr<RtmpClient> client = RtmpClient::Create(std::move(parameters), &owner);
        RtmpClientConnectParameters connect;
        connect.stream_address = "rtmp://127.0.0.1:" + std::to_string(env.port) + "/live/ours";
        if (!client || !client->connect(std::move(connect)) ||
            !owner.waitFor([&] { return owner.connected == 1; })) {
            state.SkipWithError("publish did not start");
            return;
        }
        // Every tag is stamped base + time_ms, so the last tag falls 1000 ms before now and every
        // earlier one further back. For example, with now at 1,000,000 and the last tag at 59,960,
        // base is 939,040.
        const uint64_t base = zq_timer_now() - env.tags.back().time_ms - 1000;
        size_t refused = 0;
        for (size_t i = 0; i < env.tags.size(); ++i) {
            const FlvTag& tag = env.tags[i];
            uint32_t length = uint32_t(tag.body.size());
            bool accepted = tag.video ? client->sendVideo(&bodies[i], length, base + tag.time_ms)
                                      : client->sendAudio(&bodies[i], length, base + tag.time_ms);
            // A refused tag is counted rather than retried, and any refusal at all fails the run
            // below.
            refused += accepted ? 0 : 1;
        }
        client->clearQueue();
        // The weak pointer watches for the moment the client's last reference goes, once this
        // thread has dropped its own.
        std::weak_ptr<RtmpClient> weak = client;
        client->markForDelete();
        client.reset();
        // The response thread unpublishes and ends; its last reference goes with it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The loop polls every 200 µs and gives up after 60 s, so a stuck teardown ends as a
        // skipped run rather than a hang.
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // RUSAGE_SELF covers every thread of this process, including the client's connection
        // threads.
        getrusage(RUSAGE_SELF, &after);
        if (!weak.expired() || refused != 0) {
            state.SkipWithError("publish did not end cleanly");
            return;
        }
        waitForConnectionThreads();
        report(state, env.megabytes, wall, cpuSeconds(after) - cpuSeconds(before));
        // teardowns is read from the owner's atomic count after the threads have been waited for.
        state.counters["teardowns"] = double(owner.teardowns.load());
    }
}
// Exactly one publish per run, timed by the wall time passed to SetIterationTime, in milliseconds.
BENCHMARK(BM_PublishOurClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PublishFfmpegCopy(benchmark::State& state)
{
    Environment& env = environment();
    if (!env.ready) {
        state.SkipWithError("nginx or the content could not be set up");
        return;
    }
    for (auto _ : state) {
        double wall = 0, cpu = 0;
        // ffmpeg publishes the same file to its own stream name. runMeasured supplies its wall
        // time and the CPU from its rusage.
        int status = runMeasured({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", env.dir + "/in.flv", "-c", "copy",
                                  "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(env.port) + "/live/ffmpeg"},
                                 &wall, &cpu);
        if (status != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        report(state, env.megabytes, wall, cpu);
    }
}
BENCHMARK(BM_PublishFfmpegCopy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
