// A burst of calls on quenda as a recorder: N calls set up by SIPp over TCP at
// R calls a second, each held H seconds, the recording path in the Contact
// (no configuration packets come, so each call waits out the configuration
// requests and falls back to it), SDES SRTP media from the replayer (a 1 kHz
// AAC-LD tone; with 720p also H.264 testsrc2 pictures at 30 a second), sent
// from the answer for exactly H seconds.
//
// Per call the table gives:
// - start_s: from the 200 answer (on the wire; see call_s) to the
//   recording file appearing on disk (the child writes its output's header
//   once it has its inputs), polled every 10 ms; child_s, quenda's own "new
//   child process notified" line against the same answer, for comparison; and
//   lost_s, how far into the call's media the recording begins (the media
//   sent less the tone recorded: the BYE cuts every call at a known point);
// - sent_s, audio_s, tone_s: the media sent, the audio the file holds and the
//   part of it at the tone, decoded by ffmpeg; "breaks" counts tenths of a
//   second inside the tone that are not the tone; call_s, the call's own
//   length on the wire, from quenda's 200 answering the INVITE to SIPp's BYE
//   (dumpcap on the loopback, so neither side's lateness in stamping counts;
//   SIPp's message trace stamps for a message the capture lacks). A starved SIPp
//   acknowledges and hangs up late, and a call then lasts longer than its
//   media: the recording rightly holds the silence around them. A recording
//   is whole by the call's own length: its audio within 0.5 s of call_s, its
//   tone within 0.5 s of what was sent and unbroken (with 720p also at least
//   98 % of the pictures sent); answer_ms, how long quenda took to answer
//   the INVITE on the wire;
// - late_ms: how far the replayer itself fell behind this call's clock; a call
//   whose media went out more than 40 ms late is reported apart;
// - the verdict. Calls SIPp saw refused (503) have no row but are counted.
//
// The goals: none refused, every recording whole and begun within 0.5 s of
// its answer plus the configuration wait (2.1 s: four status requests 500 ms
// apart from 100 ms after the ACK, then the Contact). The machine's load while
// the burst ran is reported beside it (run queue against the cores, load
// average, steal), seen from outside quenda, and what holding every call took
// once all had begun: the machine's busy share, quenda's CPU and its
// children's, so that a burst the machine cannot hold shows as such.
//
// ZQ_BENCH_BURST_HOLD_S overrides the hold (default 60 s audio only, 60 s 720p);
// ZQ_BENCH_BURST_CALLS and ZQ_BENCH_BURST_RATE the calls and calls a second
// (the same calls set up slowly show what the machine holds without a burst).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_call_support.h"
#include "bench/bench_process_cpu.h"
#include "bench/bench_recorder_replayer.h"
#include "bench/bench_sipp.h"

namespace {

using namespace bench_calls;
using namespace bench_replayer;

constexpr double kConfigurationWaitS = 2.1;
constexpr double kStartSlackS = 0.5;
constexpr double kWholeSlackS = 0.5;
constexpr double kPicturesGoalPct = 98.0;
const char* const kStamp = "20240101120000+0000";
// The conferences of this benchmark's calls are numbered from here.
constexpr uint32_t kFirstConference = 0x30000;

std::string recordingBase(const std::string& recordings, uint32_t call)
{
    return recordings + "/spaces/" + conferenceOf(kFirstConference, call) + "/" + kStamp;
}

// The machine's load while the burst runs, seen from outside quenda: the
// kernel's runnable tasks against the cores every 100 ms, the load average at
// the start and the end, and the CPU time stolen. And what holding the calls
// takes once they have all begun (a window of seconds after the last call's
// child started and before the first call ends): the machine's busy share,
// quenda's CPU and its children's, each process read from /proc.
class LoadSampler
{
public:
    LoadSampler(pid_t recorder, double heldFromS, double heldUntilS)
        : m_cores(int(sysconf(_SC_NPROCESSORS_ONLN))), m_recorder(recorder), m_heldFromS(heldFromS),
          m_heldUntilS(heldUntilS)
    {
        m_loadStart = loadAverage();
        m_cpu0 = machineCpu();
        m_thread = std::thread([this] {
            const auto began = std::chrono::steady_clock::now();
            while (!m_stop) {
                sample();
                const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                if (m_heldUntilS - m_heldFromS >= kLeastHeldWindowS) {
                    if (!m_heldStart.taken && elapsed >= m_heldFromS)
                        m_heldStart = held(elapsed);
                    else if (m_heldStart.taken && !m_heldEnd.taken && elapsed >= m_heldUntilS)
                        m_heldEnd = held(elapsed);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~LoadSampler() { stop(); }
    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_stop = true;
        m_thread.join();
        m_loadEnd = loadAverage();
        m_cpu1 = machineCpu();
    }
    void report(benchmark::State& state) const
    {
        state.counters["cores"] = m_cores;
        state.counters["load_avg_start"] = m_loadStart;
        state.counters["load_avg_end"] = m_loadEnd;
        state.counters["crowded_pct"] = m_samples == 0 ? 0 : 100.0 * m_crowded / m_samples;
        state.counters["runnable_mean"] = m_samples == 0 ? 0 : double(m_runnable) / m_samples;
        state.counters["runnable_peak"] = m_peak;
        state.counters["steal_pct"] =
            m_cpu1.total > m_cpu0.total
                ? 100.0 * double(m_cpu1.steal - m_cpu0.steal) / double(m_cpu1.total - m_cpu0.total)
                : 0;
        if (const HeldCpu h = heldCpu(); h.seconds > 0) {
            state.counters["held_busy_pct"] = h.busyPct;
            state.counters["held_quenda_cores"] = h.quendaCores;
            state.counters["held_children"] = h.children;
            state.counters["held_children_cores"] = h.childrenCores;
        }
    }
    std::string describe() const
    {
        char text[600];
        int n = snprintf(text, sizeof(text),
                         "load: %d cores, load average %.1f at the start and %.1f at the end, runnable tasks above the "
                         "cores in %.0f%% of samples (mean %.1f, peak %d)",
                         m_cores, m_loadStart, m_loadEnd, m_samples == 0 ? 0 : 100.0 * m_crowded / m_samples,
                         m_samples == 0 ? 0 : double(m_runnable) / m_samples, m_peak);
        const HeldCpu h = heldCpu();
        if (h.seconds > 0 && h.children > 0 && n > 0 && size_t(n) < sizeof(text))
            snprintf(text + n, sizeof(text) - size_t(n),
                     "\nheld, %.0f to %.0f s after the first call: machine busy %.0f%% of its %d cores; quenda %.2f "
                     "cores, its %d children %.2f cores (%.1f%% and %.1f%% of a core per call)",
                     h.fromS, h.fromS + h.seconds, h.busyPct, m_cores, h.quendaCores, h.children, h.childrenCores,
                     100.0 * h.quendaCores / h.children, 100.0 * h.childrenCores / h.children);
        return text;
    }

private:
    // A window shorter than this says little; none is reported then.
    static constexpr double kLeastHeldWindowS = 3.0;

    struct Snapshot
    {
        bool taken = false;
        double atS = 0;
        MachineCpu machine;
        std::map<pid_t, double> group;
    };
    struct HeldCpu
    {
        double fromS = 0, seconds = 0, busyPct = 0, quendaCores = 0, childrenCores = 0;
        int children = 0;
    };

    Snapshot held(double atS) const { return Snapshot{true, atS, machineCpu(), groupCpuByProcess(m_recorder)}; }

    // Children are the group's processes other than quenda alive at both ends.
    HeldCpu heldCpu() const
    {
        HeldCpu h;
        if (!m_heldStart.taken || !m_heldEnd.taken || m_heldEnd.atS <= m_heldStart.atS)
            return h;
        h.fromS = m_heldStart.atS;
        h.seconds = m_heldEnd.atS - m_heldStart.atS;
        const uint64_t total = m_heldEnd.machine.total - m_heldStart.machine.total;
        const uint64_t idle = m_heldEnd.machine.idle - m_heldStart.machine.idle;
        h.busyPct = total == 0 ? 0 : 100.0 * double(total - std::min(idle, total)) / double(total);
        for (const auto& [pid, end] : m_heldEnd.group) {
            const auto start = m_heldStart.group.find(pid);
            if (start == m_heldStart.group.end())
                continue;
            const double cores = (end - start->second) / h.seconds;
            if (pid == m_recorder)
                h.quendaCores = cores;
            else {
                h.childrenCores += cores;
                h.children++;
            }
        }
        return h;
    }

    static double loadAverage() { return atof(readFile("/proc/loadavg").c_str()); }
    void sample()
    {
        const std::string stat = readFile("/proc/stat");
        const size_t at = stat.find("procs_running ");
        if (at == std::string::npos)
            return;
        const int running = atoi(stat.c_str() + at + 14) - 1;  // less this sampler
        m_samples++;
        m_runnable += running;
        m_crowded += running > m_cores ? 1 : 0;
        m_peak = std::max(m_peak, running);
    }

    const int m_cores;
    const pid_t m_recorder;
    const double m_heldFromS, m_heldUntilS;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    double m_loadStart = 0, m_loadEnd = 0;
    int m_samples = 0, m_crowded = 0, m_peak = 0;
    long m_runnable = 0;
    MachineCpu m_cpu0, m_cpu1;
    Snapshot m_heldStart, m_heldEnd;
};

// A recording's audio per tenth of a second: '.' silent, 'T' the 1 kHz tone
// (about 200 zero crossings a tenth), '?' other sound; and its length.
struct Decoded
{
    std::string tenths;
    double seconds = 0;
};

Decoded decodeTone(const std::string& file, const std::string& scratch)
{
    Decoded d;
    std::string pcm;
    if (!decodeAudio(file, scratch, &pcm))
        return d;
    d.seconds = double(pcm.size() / 2) / 48000.0;
    d.tenths = toneTenths(pcm);
    return d;
}

struct Row
{
    uint32_t call = 0;
    double startS = NAN, childS = NAN, lostS = NAN;
    double sentS = 0, audioS = 0, toneS = 0, callS = NAN, answerMs = NAN;
    double picturesPct = NAN;
    double lateMs = 0;
    std::vector<std::pair<double, double>> stalls;  // the sender's late stretches: media time, most behind
    std::vector<double> breakAt;  // seconds into the recording of each broken tenth
    bool senderBehind = false, recorded = false, whole = false, inTime = false;
};

// Milliseconds of the local day of a wall-clock time, as quenda stamps its lines.
long msOfDay(WallClock::time_point t)
{
    const time_t seconds = WallClock::to_time_t(t);
    tm local{};
    localtime_r(&seconds, &local);
    const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
    return ((local.tm_hour * 60L + local.tm_min) * 60L + local.tm_sec) * 1000L + ms;
}

// Per recording path, the stamp of quenda's child start line for its call.
std::map<std::string, long> childStarts(const std::string& log)
{
    std::map<std::string, std::string> pathOfCall;
    std::map<std::string, long> spawnedOfCall;
    std::istringstream lines(log);
    std::string call, rest;
    for (std::string line; std::getline(lines, line);) {
        if (!callLine(line, &call, &rest))
            continue;
        if (rest.rfind("recording will be available at ", 0) == 0)
            pathOfCall[call] = rest.substr(31, rest.find_first_of(" \r", 31) - 31);
        else if (rest.rfind("new child process notified", 0) == 0 && spawnedOfCall.count(call) == 0 &&
                 stampMs(line) >= 0)  // a line cut into by another thread's output carries no stamp
            spawnedOfCall[call] = stampMs(line);
    }
    std::map<std::string, long> byPath;
    for (const auto& [call, path] : pathOfCall)
        if (spawnedOfCall.count(call) != 0)
            byPath[path] = spawnedOfCall[call];
    return byPath;
}

// The SIP exchange on the wire: per SIPp call number (its Call-IDs begin
// with it), when quenda's 200 answering the INVITE and SIPp's first BYE
// crossed the loopback, and how long after the INVITE the 200 came.
struct WireTimes
{
    std::map<uint32_t, double> invite, answered, bye;
};

// dumpcap on the loopback for the SIP port; stopped by the destructor.
class SipCapture
{
public:
    SipCapture(const ScratchDir& dir, uint16_t port) : m_file(dir.file("sip.pcapng")), m_port(port)
    {
        m_pid = spawn({"dumpcap", "-q", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w", m_file},
                      dir.path(), dir.file("dumpcap.txt"));
        // dumpcap says where it captures once its capture runs.
        m_running = m_pid > 0 && waitForCount(dir.file("dumpcap.txt"), "File:", 1, 10);
    }
    ~SipCapture() { stop(); }
    void stop()
    {
        if (m_pid > 0)
            stopGroup(m_pid, SIGINT, 10);
        m_pid = -1;
    }
    // Empty when nothing was captured (no dumpcap, or no right to capture).
    WireTimes read(const ScratchDir& dir)
    {
        stop();
        WireTimes times;
        if (!m_running)
            return times;
        const std::string fields = dir.file("sip.csv");
        shell("tshark -r '" + m_file + "' -d tcp.port==" + std::to_string(m_port) +
              ",sip -Y sip -T fields -E separator=, -e frame.time_epoch -e sip.Call-ID -e sip.Method "
              "-e sip.Status-Code -e sip.CSeq.method > '" + fields + "' 2>/dev/null");
        std::istringstream lines(readFile(fields));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::istringstream cells(line);
            for (std::string cell; std::getline(cells, cell, ',');)
                f.push_back(cell);
            if (f.size() < 2)
                continue;
            f.resize(5);
            const double at = atof(f[0].c_str());
            const uint32_t call = uint32_t(atol(f[1].c_str()));
            if (call == 0)
                continue;
            if (f[2] == "INVITE")
                times.invite.emplace(call, at);
            else if (f[2] == "BYE")
                times.bye.emplace(call, at);
            else if (f[3] == "200" && f[4] == "INVITE")
                times.answered.emplace(call, at);
        }
        return times;
    }

private:
    std::string m_file;
    uint16_t m_port;
    pid_t m_pid = -1;
    bool m_running = false;
};

double seconds(WallClock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

void runBurst(benchmark::State& state, int calls, int rate, int holdS, bool video)
{
    ScratchDir dir("zq_bench_burst_");
    const std::string recordings = dir.file("rec");
    shell("mkdir -p '" + recordings + "'");
    const uint16_t sipPort = freePort();
    const pid_t quenda = startRecorder(ZQ_QUENDA_PATH, dir, recordings, video, sipPort);
    if (quenda < 0) {
        state.SkipWithError("quenda did not start");
        return;
    }

    Replayer replayer(media());
    replayer.sendFor(holdS);
    writeOffers(dir.file("paths.csv"), replayer, calls, kFirstConference, kStamp);
    // The BYE follows the media's end by a fifth of a second.
    const int holdMs = holdS * 1000 + 200;
    std::ofstream(dir.file("call.xml")) << scenario(holdMs);

    SipCapture capture(dir, sipPort);
    // Every call held: its child started (within the ten seconds a call's
    // media is held for it) and the first call not yet ended.
    LoadSampler load(quenda, double(calls) / rate + 10.0, holdS - 1.0);
    const int setupS = calls / rate + 30;
    SippRun caller([&] {
        return shell(sippBurstCommand(dir.path(), setupS + holdMs / 1000 + 120, sipPort, rate, calls,
                                      "-trace_stat -fd 1 -trace_err -error_file errors.log -trace_msg -message_file "
                                      "messages.log"));
    });
    startAtHighestPriority(replayer);
    std::map<uint32_t, WallClock::time_point> fileSeen =
        watchRecordings(replayer, dir.file("answers.log"), video, caller,
                        [&](uint32_t call) { return recordingBase(recordings, call); });
    const int status = caller.join();
    replayer.stop();
    load.stop();
    std::map<uint32_t, Stream> streams = replayer.streams();
    waitForCount(dir.file("quenda.txt"), "recording available at", streams.size(), 180);
    const std::string log = readFile(dir.file("quenda.txt"));
    const std::map<std::string, long> children = childStarts(log);
    const bench_sipp::Run setUp = bench_sipp::readStatistics(dir.path(), status);
    const SippAnswers sipp = readSippAnswers(readFile(dir.file("messages.log")));
    const WireTimes wire = capture.read(dir);
    // Where the capture lacks a message, SIPp's own stamp stands in (late when
    // SIPp starves).
    std::map<uint32_t, double> answeredAt = wire.answered, byeAt = wire.bye;
    for (const auto& [call, at] : sipp.answered)
        answeredAt.emplace(call, seconds(at));
    for (const auto& [call, at] : sipp.byeSent)
        byeAt.emplace(call, seconds(at));

    std::vector<Row> rows;
    for (auto& [call, s] : streams) {
        Row row;
        row.call = call;
        const std::string final = recordingBase(recordings, call) + ".mp4";
        // From quenda's answer on the wire, or as SIPp saw it; without either,
        // from the call's first packet.
        const auto answer = answeredAt.find(call);
        const WallClock::time_point answered =
            answer == answeredAt.end() ? s.startWall
                                       : WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
                                             std::chrono::duration<double>(answer->second)));
        if (fileSeen.count(call) != 0)
            row.startS = std::chrono::duration<double>(fileSeen[call] - answered).count();
        const auto child = children.find(final);
        if (child != children.end()) {
            long ms = child->second - msOfDay(answered);
            if (ms < -12 * 3600 * 1000L)
                ms += 24 * 3600 * 1000L;  // past midnight
            row.childS = double(ms) / 1000.0;
        }
        row.sentS = double(s.audioSent) * 0.01;
        if (answeredAt.count(call) != 0 && byeAt.count(call) != 0)
            row.callS = byeAt[call] - answeredAt[call];
        if (wire.invite.count(call) != 0 && wire.answered.count(call) != 0)
            row.answerMs = 1000.0 * (wire.answered.at(call) - wire.invite.at(call));
        row.lateMs = s.mostLate * 1000.0;
        row.senderBehind = s.lateSends > 0;
        row.stalls = s.stalls;
        row.recorded = access(final.c_str(), R_OK) == 0;
        if (row.recorded) {
            const Decoded d = decodeTone(final, dir.file("pcm"));
            row.audioS = d.seconds;
            const size_t first = d.tenths.find('T'), last = d.tenths.rfind('T');
            if (first != std::string::npos) {
                row.toneS = 0.1 * double(std::count(d.tenths.begin(), d.tenths.end(), 'T'));
                // The tenths either side of the tone's ends straddle its edges.
                for (size_t i = first; i <= last; ++i) {
                    if (d.tenths[i] != 'T')
                        row.breakAt.push_back(0.1 * double(i));
                }
            }
            // The BYE cuts every call at a known point: what is missing of the
            // tone sent is missing from its start.
            row.lostS = row.sentS - row.toneS;
            if (video) {
                const double pictures = picturesIn(final, dir.file("probe"));
                row.picturesPct = s.videoSent == 0 ? 0 : 100.0 * pictures / double(s.videoSent);
            }
        }
        row.whole = row.recorded && std::fabs(row.audioS - row.callS) <= kWholeSlackS &&
                    std::fabs(row.toneS - row.sentS) <= kWholeSlackS && row.breakAt.empty() &&
                    (!video || row.picturesPct >= kPicturesGoalPct);
        row.inTime = !std::isnan(row.startS) && row.startS <= kConfigurationWaitS + kStartSlackS;
        rows.push_back(row);
    }
    stopGroup(quenda);

    // The table: calls whose sender kept its time first, the others apart.
    const size_t refused = refusedCalls(log);
    printf("\nburst of %d %s calls at %d/s held %d s: %zu answered, %zu refused with 503 (quenda's count), SIPp "
           "failed %g\n%s\ncall lengths from %s\n",
           calls, video ? "720p" : "audio-only", rate, holdS, streams.size(), refused, setUp.failed,
           load.describe().c_str(),
           wire.answered.empty() ? "SIPp's message trace (no capture)"
                                 : ("the loopback capture (" + std::to_string(wire.answered.size()) + " answers, " +
                                    std::to_string(wire.bye.size()) + " BYEs; SIPp's trace for the rest)")
                                       .c_str());
    for (const bool behind : {false, true}) {
        printf("%s\n", behind ? "calls whose sender fell behind (more than 40 ms late):"
                              : "calls whose sender kept its time:");
        printf("  call  answer_ms  start_s  child_s  lost_s  sent_s  call_s  audio_s  tone_s  breaks  pict_pct  late_ms  "
               "verdict\n");
        for (const Row& r : rows) {
            if (r.senderBehind != behind)
                continue;
            const std::string verdict = !r.recorded ? "no recording"
                                        : r.whole && r.inTime ? "ok"
                                        : !r.whole && !r.inTime ? "not whole, late"
                                        : !r.whole ? "not whole" : "late";
            printf("  %4u  %9.0f  %7.2f  %7.2f  %6.2f  %6.2f  %6.2f  %7.2f  %6.1f  %6d  %8.1f  %7.0f  %s\n", r.call,
                   r.answerMs, r.startS, r.childS, r.lostS, r.sentS, r.callS, r.audioS, r.toneS, int(r.breakAt.size()),
                   r.picturesPct, r.lateMs, verdict.c_str());
            // Where the recording breaks, beside where the sender fell behind
            // (both from the call's start), to tell the two apart.
            if (!r.breakAt.empty()) {
                printf("        tone broken at");
                for (size_t i = 0; i < r.breakAt.size() && i < 6; ++i)
                    printf(" %.1f s", r.breakAt[i]);
                printf("%s\n", r.breakAt.size() > 6 ? " ..." : "");
            }
            if (behind) {
                printf("        sender late at");
                for (size_t i = 0; i < r.stalls.size() && i < 6; ++i)
                    printf(" %.2f s (%.0f ms)", r.stalls[i].first, r.stalls[i].second * 1000.0);
                printf("%s\n", r.stalls.size() > 6 ? " ..." : "");
            }
        }
    }
    fflush(stdout);

    std::vector<double> starts, answerMs;
    size_t whole = 0, inTime = 0, behind = 0, wholeOnTime = 0, inTimeOnTime = 0;
    double leastPictures = 100.0;
    for (const Row& r : rows) {
        starts.push_back(std::isnan(r.startS) ? INFINITY : r.startS);
        if (!std::isnan(r.answerMs))
            answerMs.push_back(r.answerMs);
        whole += r.whole ? 1 : 0;
        inTime += r.inTime ? 1 : 0;
        behind += r.senderBehind ? 1 : 0;
        wholeOnTime += r.whole && !r.senderBehind ? 1 : 0;
        inTimeOnTime += r.inTime && !r.senderBehind ? 1 : 0;
        if (video)
            leastPictures = std::min(leastPictures, std::isnan(r.picturesPct) ? 0.0 : r.picturesPct);
    }
    state.SetIterationTime(holdS);
    state.counters["calls"] = calls;
    state.counters["rate"] = rate;
    state.counters["answered"] = double(streams.size());
    state.counters["refused_503"] = double(std::max<double>(double(refused), double(calls) - double(streams.size())));
    state.counters["sipp_failed"] = setUp.failed;
    state.counters["start_p50_s"] = percentile(starts, 0.5);
    state.counters["start_max_s"] = percentile(starts, 1.0);
    state.counters["answer_p50_ms"] = percentile(answerMs, 0.5);
    state.counters["answer_max_ms"] = percentile(answerMs, 1.0);
    state.counters["begun_in_time"] = double(inTime);
    state.counters["whole"] = double(whole);
    state.counters["senders_behind"] = double(behind);
    state.counters["whole_sender_on_time"] = double(wholeOnTime);
    state.counters["begun_in_time_sender_on_time"] = double(inTimeOnTime);
    if (video)
        state.counters["least_pictures_pct"] = leastPictures;
    load.report(state);
    state.counters["goals_met"] =
        streams.size() == size_t(calls) && refused == 0 && whole == rows.size() && inTime == rows.size() ? 1 : 0;
}

// Calls and calls set up a second from the arguments.
void burst(benchmark::State& state, bool video)
{
    if (const char* error = prepareRun()) {
        state.SkipWithError(error);
        return;
    }
    for (auto _ : state)
        runBurst(state, fromEnvironment("ZQ_BENCH_BURST_CALLS", int(state.range(0))),
                 fromEnvironment("ZQ_BENCH_BURST_RATE", int(state.range(1))), fromEnvironment("ZQ_BENCH_BURST_HOLD_S", 60),
                 video);
}

void BM_RecorderBurstAudioOnly(benchmark::State& state)
{
    burst(state, false);
}

void BM_RecorderBurst720p30(benchmark::State& state)
{
    burst(state, true);
}

}  // namespace

// Calls, calls set up a second.
BENCHMARK(BM_RecorderBurstAudioOnly)->Args({100, 20})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RecorderBurst720p30)->Args({12, 4})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
