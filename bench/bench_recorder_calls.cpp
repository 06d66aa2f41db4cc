// quenda as a recorder holding SIPp calls at rising counts, each recorded to
// MP4 by its ffmpeg child. The paths, keys and offer ports come from SIPp's
// injection file. The media are made once (ffmpeg: H.264 720p30 testsrc2;
// FDK: a 1 kHz AAC-LD tone as MP4A-LATM with the configuration in band) and a
// libsrtp2 replayer protects them with each call's key and sends them in real
// time; it also reads quenda's SRTCP receiver reports on the offer's RTCP
// ports with the answer's key.
//
// Reported per count: CPU (% of a core) per call over the hold window,
// quenda's threads and its ffmpeg children together and apart; RSS and PSS
// per call; the least complete file (video: pictures against 30 a second of
// the logged duration; audio: seconds against the child's life less its first
// second); sync pipe warnings; packets lost in quenda's receiver reports (the
// video's: the audio reports carry no report blocks) and SRTCP the replayer
// could not unprotect. "held" is 1 when every call was set up and recorded,
// every file is at least 99.5 % complete, no sync pipe warning and no loss.
//
// Beside it in the same run, ffmpeg records the same H.264 streams from an
// SDP each (libx264 ultrafast) at the same counts; the ratio quenda / ffmpeg
// of CPU per video call is the goal figure (at most 1.3).
//
// The machine's own bound for video calls, in the same run: the most plain
// `ffmpeg -f rawvideo ... -c:v libx264 -preset ultrafast` 720p30 encoders fed
// in real time that all keep up (95 % of the pictures taken), against the
// most quenda video calls recorded with audio whole and 95 % of their
// pictures; that ratio's goal is at least 0.8.
//
// Also reported: calls answered, calls quenda ended on a stalled or broken
// pipe, files at least 99.5 % complete, INVITE->200
// set-up p50/p99, quenda's RSS one minute into the hold and at its end, and
// lock watchdog reports.
//
// ZQ_BENCH_RECORDER_HOLD_S sets the hold window (default: 300 s audio only,
// 60 s video), ZQ_BENCH_RECORDER_RATE the calls set up a second (default 10).
// Audio-only 500 needs root or a raised fs.pipe-user-pages-soft.
#include <benchmark/benchmark.h>

#include <fdk-aac/aacenc_lib.h>
#include <srtp2/srtp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_call_support.h"
#include "bench/bench_rtp_pictures.h"
#include "bench/bench_recorder_replayer.h"
#include "bench/bench_sipp.h"

namespace {

using namespace bench_calls;
using namespace bench_replayer;

int holdSeconds(int fallback)
{
    return fromEnvironment("ZQ_BENCH_RECORDER_HOLD_S", fallback);
}

// Calls set up a second.
int setupRate()
{
    return fromEnvironment("ZQ_BENCH_RECORDER_RATE", 10);
}

// ---- processes ----

// CPU seconds (all threads), RSS and PSS (KiB) of a process. PSS shares the
// pages of the libraries that every ffmpeg child maps among them.
struct Usage
{
    double cpu = 0, rss = 0, pss = 0;
};

Usage usageOf(pid_t pid)
{
    Usage u;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t closing = stat.rfind(')');
    if (closing != std::string::npos) {
        std::istringstream rest(stat.substr(closing + 2));
        std::string field;
        for (int index = 3; index <= 15 && rest >> field; ++index)
            if (index == 14 || index == 15)
                u.cpu += atof(field.c_str()) / double(sysconf(_SC_CLK_TCK));
    }
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            u.rss = atof(line.c_str() + 6);
    std::istringstream rollup(readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Pss:", 0) == 0)
            u.pss = atof(line.c_str() + 4);
    return u;
}

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    FILE* list = popen(("ls " + tasks + " 2>/dev/null").c_str(), "r");
    if (list == nullptr)
        return children;
    char tid[32];
    while (fscanf(list, "%31s", tid) == 1) {
        std::istringstream ids(readFile(tasks + "/" + tid + "/children"));
        for (pid_t child; ids >> child;)
            children.push_back(child);
    }
    pclose(list);
    return children;
}

// CPU seconds per process id (the processes alive at both readings count).
std::map<pid_t, Usage> usageOf(const std::vector<pid_t>& pids)
{
    std::map<pid_t, Usage> all;
    for (pid_t pid : pids)
        all[pid] = usageOf(pid);
    return all;
}

// CPU seconds between two readings; only the process given, or all but it.
double cpuBetween(const std::map<pid_t, Usage>& before, const std::map<pid_t, Usage>& after, pid_t only = 0,
                  pid_t except = 0)
{
    double sum = 0;
    for (const auto& [pid, u] : after) {
        const auto b = before.find(pid);
        if (b != before.end() && (only == 0 || pid == only) && (except == 0 || pid != except))
            sum += u.cpu - b->second.cpu;
    }
    return sum;
}


// Per quenda call: the least complete file, from the console log and ffprobe;

// `whole` counts the files at least 99.5 % complete.
double leastComplete(const std::string& log, bool video, size_t* whole, size_t* wholeAv = nullptr)
{
    // One pass over the log (a search per call over hundreds of calls' lines takes
    // longer than the run): per call, its file, the child's start and teardown and
    // the recorded time.
    struct Seen
    {
        std::string path;
        long spawned = -1, torn = -1;
        double recordedMs = -1;
    };
    std::map<std::string, Seen> calls;
    std::istringstream lines(log);
    std::string call, rest;
    for (std::string line; std::getline(lines, line);) {
        if (!callLine(line, &call, &rest))
            continue;
        Seen& seen = calls[call];
        if (rest.rfind("recording available at ", 0) == 0)
            seen.path = rest.substr(23, rest.find_first_of(" \r", 23) - 23);
        else if (rest.rfind("new child process notified", 0) == 0)
            seen.spawned = stampMs(line);
        else if (rest.rfind("tearing down recorder", 0) == 0)
            seen.torn = stampMs(line);
        else if (rest.rfind("recorded for ", 0) == 0)
            seen.recordedMs = atof(rest.c_str() + 13);
    }
    double least = 100.0;
    *whole = 0;
    if (wholeAv != nullptr)
        *wholeAv = 0;
    for (const auto& [call, seen] : calls) {
        if (seen.path.empty())
            continue;
        double expected = 0, got = 0;
        const std::string probe = seen.path + ".probe";
        if (video) {
            if (seen.recordedMs < 0)
                return 0;
            expected = seen.recordedMs / 1000.0 * kFps;
            got = picturesIn(seen.path, probe);
        } else {
            // The child's life from start to teardown, less the second it
            // takes to get its first input.
            if (seen.spawned < 0 || seen.torn < 0)
                return 0;
            expected = double(seen.torn - seen.spawned) / 1000.0 - 1.0;
            shell("ffprobe -v error -select_streams a -show_entries stream=duration -of csv=p=0 '" + seen.path +
                  "' > '" + probe + "' 2>&1");
            got = atof(readFile(probe).c_str());
        }
        if (expected > 0) {
            least = std::min(least, 100.0 * got / expected);
            *whole += 100.0 * got / expected >= 99.5 ? 1 : 0;
        }
        // A video call recorded in real time: at least 95 % of its pictures
        // and its audio as long as the logged duration.
        if (video && wholeAv != nullptr && expected > 0 && 100.0 * got / expected >= 95.0) {
            shell("ffprobe -v error -select_streams a -show_entries stream=duration -of csv=p=0 '" + seen.path +
                  "' > '" + probe + "' 2>&1");
            *wholeAv += atof(readFile(probe).c_str()) * 1000.0 >= seen.recordedMs * 0.995 ? 1 : 0;
        }
        unlink(probe.c_str());
    }
    return least;
}

// quenda's CPU per video call by count, for the ratio beside ffmpeg's in the
// same run.
std::map<int, double>& quendaVideoCpu()
{
    static std::map<int, double> byCount;
    return byCount;
}

// The most video calls quenda recorded in real time in this run (every call
// with its audio whole and 95 % of its pictures), for the ratio beside the
// most plain encoders the machine holds.
int& quendaVideoBound()
{
    static int most = 0;
    return most;
}

// quenda recording `calls` calls; video or audio only.
void runQuenda(benchmark::State& state, int calls, bool video, int holdS)
{
    ScratchDir dir("zq_bench_recorder_");
    const std::string recordings = dir.file("rec");
    shell("mkdir -p '" + recordings + "'");
    const uint16_t sipPort = freePort();
    const pid_t quenda = startRecorder(ZQ_QUENDA_PATH, dir, recordings, video, sipPort);
    if (quenda < 0) {
        state.SkipWithError("quenda did not start");
        return;
    }
    const Usage idle = usageOf(quenda);

    Replayer replayer(media());
    writeOffers(dir.file("paths.csv"), replayer, calls, 0x20000, "20240101120000+0000");
    const int rate = setupRate();
    const int setupS = calls / rate + 30;
    const int holdMs = (setupS + 3 + holdS + 2) * 1000;
    std::ofstream(dir.file("call.xml")) << scenario(holdMs);

    SippRun caller([&] {
        return shell(sippBurstCommand(dir.path(), holdMs / 1000 + 300, sipPort, rate, calls,
                                      "-trace_rtt -rtt_freq 1 -trace_stat -fd 1"));
    });
    replayer.start();
    const auto setupEnd = Clock::now() + std::chrono::seconds(setupS);
    bool configured = false;
    while (Clock::now() < setupEnd && !caller.done()) {
        replayer.pickUpAnswers(dir.file("answers.log"), video);
        // One line per call once its recording is configured (its media graph is made at the answer).
        if (countOf(readFile(dir.file("quenda.txt")), "recording will be available at") >= size_t(calls)) {
            configured = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));

    // The hold window: quenda and its children.
    std::vector<pid_t> pids = childrenOf(quenda);
    const size_t children = pids.size();
    pids.push_back(quenda);
    const auto before = usageOf(pids);
    const auto windowStart = Clock::now();
    // quenda's own RSS one minute into the hold and at its end: the growth while held.
    double rssMinute = 0;
    for (int second = 0; second < holdS; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (second + 1 == std::min(60, holdS))
            rssMinute = usageOf(quenda).rss;
    }
    const auto after = usageOf(pids);
    const double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
    double rss = after.count(quenda) != 0 ? after.at(quenda).rss - idle.rss : 0;
    double pss = after.count(quenda) != 0 ? after.at(quenda).pss - idle.pss : 0;
    for (const auto& [pid, u] : after)
        if (pid != quenda) {
            rss += u.rss;
            pss += u.pss;
        }
    const Replayer::Totals sent = replayer.totals();

    const int status = caller.join();
    replayer.stop();
    // Calls refused with 503 while writers were still starting make no recording.
    const bool finished = waitForCount(dir.file("quenda.txt"), "recording available at", size_t(sent.streams), 120);
    const std::string log = readFile(dir.file("quenda.txt"));
    size_t whole = 0, wholeAv = 0;
    const double complete = leastComplete(log, video, &whole, &wholeAv);
    const bench_sipp::Run setUp = bench_sipp::readStatistics(dir.path(), status);
    const size_t warnings = countOf(log, "sync pipe report");
    const size_t signalled = countOf(log, "terminated by a signal");
    stopGroup(quenda);

    state.SetIterationTime(window);
    state.counters["calls"] = calls;
    state.counters["children"] = double(children);
    state.counters["answered"] = double(sent.streams);
    state.counters["refused_503"] = double(refusedCalls(log));
    state.counters["sipp_failed"] = setUp.failed;
    state.counters["recorded"] = double(countOf(log, "recording available at"));
    // Calls quenda ended itself because their pipe stalled or broke.
    state.counters["ended_by_pipe"] = double(countOf(log, "sync pipe report teardown"));
    state.counters["recorded_whole"] = double(whole);
    if (video) {
        state.counters["recorded_in_real_time"] = double(wholeAv);
        if (wholeAv == size_t(calls) && configured && status == 0)
            quendaVideoBound() = std::max(quendaVideoBound(), calls);
    }
    state.counters["setup_p50_ms"] = setUp.p50;
    state.counters["setup_p99_ms"] = setUp.p99;
    state.counters["rss_1min_kib"] = rssMinute;
    state.counters["rss_end_of_hold_kib"] = after.count(quenda) != 0 ? after.at(quenda).rss : 0;
    state.counters["lockup_reports"] = double(countOf(log, "lockup detected"));
    state.counters["cpu_pct_per_call"] = 100.0 * cpuBetween(before, after) / window / calls;
    if (video)
        quendaVideoCpu()[calls] = state.counters["cpu_pct_per_call"];
    state.counters["quenda_cpu_pct_per_call"] = 100.0 * cpuBetween(before, after, quenda) / window / calls;
    state.counters["child_cpu_pct_per_call"] = 100.0 * cpuBetween(before, after, 0, quenda) / window / calls;
    state.counters["rss_mib_per_call"] = rss / 1024.0 / calls;
    state.counters["pss_mib_per_call"] = pss / 1024.0 / calls;
    state.counters["least_complete_pct"] = complete;
    state.counters["fifo_warnings"] = double(warnings);
    state.counters["rr_lost"] = double(sent.lost);
    state.counters["rr_blocks"] = double(sent.reports);
    state.counters["rtcp_unreadable"] = double(sent.unreadable);
    state.counters["children_signalled"] = double(signalled);
    state.counters["held"] = configured && finished && status == 0 && complete >= 99.5 && warnings == 0 &&
                                     sent.lost == 0 && signalled == 0
                                 ? 1
                                 : 0;
    if (!configured || status != 0) {
        const std::string sippOut = readFile(dir.file("sipp.out"));
        // A run with errors shows no counters: they go to the error stream.
        for (const auto& [name, counter] : state.counters)
            fprintf(stderr, "%s=%g\n", name.c_str(), double(counter));
        fprintf(stderr, "%zu of %d calls configured; SIPp status %d:\n%s\n",
                countOf(log, "recording will be available at"), calls, status,
                sippOut.substr(sippOut.size() > 3000 ? sippOut.size() - 3000 : 0).c_str());
        state.SkipWithError(("calls not set up or not ended cleanly, SIPp status " + std::to_string(status)).c_str());
    }
}

// One `ffmpeg -i call.sdp -c:v libx264 -preset ultrafast` per call, fed the
// same video by the same replayer.
void runFfmpeg(benchmark::State& state, int calls, int holdS)
{
    ScratchDir dir("zq_bench_recorder_");
    Replayer replayer(media());
    std::vector<pid_t> children;
    for (int call = 1; call <= calls; ++call) {
        int rtcp = -1;
        const uint16_t port = offerPort(&rtcp);
        close(rtcp);
        const Bytes key = randomKey(uint32_t(call));
        replayer.expect(uint32_t(call), key, -1, -1);
        const std::string sdp = dir.file("call" + std::to_string(call) + ".sdp");
        std::ofstream(sdp) << "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           << "m=video " << port << " RTP/SAVP 116\r\na=rtpmap:116 H264/90000\r\n"
                           << "a=fmtp:116 packetization-mode=1\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"
                           << base64(key.data(), key.size()) << "\r\n";
        children.push_back(spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-protocol_whitelist",
                                  "file,udp,rtp,srtp,crypto", "-i", sdp, "-c:v", "libx264", "-preset", "ultrafast",
                                  "-r", "30", "-f", "mp4", "-y", dir.file("call" + std::to_string(call) + ".mp4")},
                                 dir.path(), dir.file("ffmpeg" + std::to_string(call) + ".txt")));
        replayer.answer(uint32_t(call), 0, port);
    }
    replayer.start();
    // ffmpeg probes its input for up to five seconds.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    const auto before = usageOf(children);
    const auto windowStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(holdS));
    const auto after = usageOf(children);
    const double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
    double rss = 0, pss = 0;
    for (const auto& [pid, u] : after) {
        rss += u.rss;
        pss += u.pss;
    }
    replayer.stop();
    for (pid_t child : children)
        stopGroup(child, SIGINT);
    // Its files: the pictures of the window at least.
    double least = 100.0;
    for (int call = 1; call <= calls; ++call) {
        const double pictures =
            picturesIn(dir.file("call" + std::to_string(call) + ".mp4"), dir.file("probe" + std::to_string(call)));
        least = std::min(least, 100.0 * pictures / (window * kFps));
    }
    state.SetIterationTime(window);
    state.counters["calls"] = calls;
    state.counters["cpu_pct_per_call"] = 100.0 * cpuBetween(before, after) / window / calls;
    state.counters["rss_mib_per_call"] = rss / 1024.0 / calls;
    state.counters["pss_mib_per_call"] = pss / 1024.0 / calls;
    state.counters["window_pictures_min_pct"] = least;
    // The goal figure: at most 1.3.
    const auto ours = quendaVideoCpu().find(calls);
    if (ours != quendaVideoCpu().end() && state.counters["cpu_pct_per_call"] > 0)
        state.counters["quenda_over_ffmpeg_cpu"] = ours->second / state.counters["cpu_pct_per_call"];
}

// The bound quenda's video calls are measured against: `processes` plain
// `ffmpeg -f rawvideo -s 1280x720 -r 30 -i pipe:0 -c:v libx264 -preset
// ultrafast` encoders, each fed 720p pictures at 30 a second from a thread of
// this program. One keeps up when it takes at least 95 % of the pictures of
// the window (a writer waits while an encoder's pipe is full).
void runRawEncoders(benchmark::State& state, int processes, int holdS)
{
    signal(SIGPIPE, SIG_IGN);  // an encoder that dies fails its writer, not this program
    ScratchDir dir("zq_bench_rawenc_");
    constexpr size_t kPicture = 1280 * 720 * 3 / 2;
    constexpr int kPictures = 30;
    // A second of moving pictures, made once and played round.
    static std::vector<uint8_t> pictures;
    if (pictures.empty()) {
        const std::string raw = dir.file("pictures.yuv");
        shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " +
              std::to_string(kPictures) + " -pix_fmt yuv420p -f rawvideo '" + raw + "'");
        const std::string bytes = readFile(raw);
        pictures.assign(bytes.begin(), bytes.end());
    }
    if (pictures.size() != kPicture * kPictures) {
        state.SkipWithError("ffmpeg did not make the pictures");
        return;
    }
    std::vector<pid_t> children;
    std::vector<int> inputs;
    for (int i = 0; i < processes; ++i) {
        int fds[2];
        if (pipe(fds) != 0)
            break;
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
            const std::string out = dir.file("enc" + std::to_string(i) + ".mp4");
            const std::string log = dir.file("enc" + std::to_string(i) + ".txt");
            if (freopen(log.c_str(), "w", stderr) == nullptr)
                _exit(127);
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                   "-s", "1280x720", "-r", "30", "-i", "pipe:0", "-c:v", "libx264", "-preset", "ultrafast", "-f", "mp4",
                   "-y", out.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        children.push_back(pid);
        inputs.push_back(fds[1]);
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> counting{false};
    std::vector<std::atomic<long>> taken(inputs.size());
    std::vector<std::thread> writers;
    for (size_t i = 0; i < inputs.size(); ++i)
        writers.emplace_back([&, i] {
            const auto start = Clock::now();
            for (long n = 0; !stop; ++n) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1000000 / kFps));
                const uint8_t* picture = pictures.data() + size_t(n % kPictures) * kPicture;
                for (size_t done = 0; done < kPicture && !stop;) {
                    const ssize_t w = write(inputs[i], picture + done, kPicture - done);
                    if (w <= 0)
                        return;
                    done += size_t(w);
                }
                if (counting)
                    taken[i]++;
            }
        });
    // x264 and the pipes settle first.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto before = usageOf(children);
    const auto windowStart = Clock::now();
    counting = true;
    std::this_thread::sleep_for(std::chrono::seconds(holdS));
    counting = false;
    const auto after = usageOf(children);
    const double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
    stop = true;
    for (int fd : inputs)
        close(fd);
    for (std::thread& t : writers)
        t.join();
    for (pid_t child : children)
        stopGroup(child, SIGTERM, 10);
    long least = -1;
    for (size_t i = 0; i < taken.size(); ++i) {
        least = least < 0 ? taken[i].load() : std::min(least, taken[i].load());
        if (double(taken[i].load()) < 0.95 * window * kFps)
            fprintf(stderr, "encoder %zu took %ld pictures: %s\n", i, taken[i].load(),
                    readFile(dir.file("enc" + std::to_string(i) + ".txt")).c_str());
    }
    const double leastPct = 100.0 * double(least) / (window * kFps);
    state.SetIterationTime(window);
    state.counters["processes"] = processes;
    state.counters["cpu_pct_per_process"] = 100.0 * cpuBetween(before, after) / window / processes;
    state.counters["least_pictures_pct"] = leastPct;
    state.counters["real_time"] = leastPct >= 95.0 ? 1 : 0;
    static int most = 0;
    if (leastPct >= 95.0)
        most = std::max(most, processes);
    state.counters["most_real_time_processes"] = most;
    // The goal figure: at least 0.8.
    if (most > 0)
        state.counters["quenda_calls_over_encoders"] = double(quendaVideoBound()) / most;
}

void BM_RecorderAudioOnlyCalls(benchmark::State& state)
{
    if (const char* error = prepareRun()) {
        state.SkipWithError(error);
        return;
    }
    for (auto _ : state)
        runQuenda(state, int(state.range(0)), false, holdSeconds(300));
}

void BM_Recorder720p30Calls(benchmark::State& state)
{
    if (const char* error = prepareRun()) {
        state.SkipWithError(error);
        return;
    }
    for (auto _ : state)
        runQuenda(state, int(state.range(0)), true, holdSeconds(60));
}

void BM_FfmpegSdp720p30Calls(benchmark::State& state)
{
    if (const char* error = prepareRun()) {
        state.SkipWithError(error);
        return;
    }
    for (auto _ : state)
        runFfmpeg(state, int(state.range(0)), holdSeconds(60));
}

void BM_FfmpegRawEncoders720p30(benchmark::State& state)
{
    for (auto _ : state)
        runRawEncoders(state, int(state.range(0)), holdSeconds(60));
}

}  // namespace

BENCHMARK(BM_RecorderAudioOnlyCalls)
    ->Arg(10)->Arg(50)->Arg(75)->Arg(100)->Arg(250)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Recorder720p30Calls)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(12)->Arg(16)->Arg(20)->Arg(24)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FfmpegSdp720p30Calls)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(12)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FfmpegRawEncoders720p30)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(12)->Arg(16)->Arg(24)->Arg(32)->Arg(40)->Arg(48)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);
