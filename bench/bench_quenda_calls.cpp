// quenda with the dummy consumer under SIPp: calls at 50 per second up to 500 held
// at once over TCP, each fed 50 SRTP audio packets a second by a libsrtp2 replayer
// from the moment it is answered. Reported: INVITE->200 set-up p50/p99, CPU per call
// and per thread (the kernel's per-thread clocks of quenda's tasks), RSS per held
// call, datagrams the kernel dropped on quenda's sockets (and on all the host's
// sockets over the run), failed calls. Beside it, in the same
// run, SIPp's caller against `sipp -sn uas` under the same rate and hold gives the
// set-up baseline. ZQ_BENCH_QUENDA_HOLD_S sets the hold (default 300 s). Also reported:
// calls answered, RSS one minute in and at the end of the hold, lock watchdog reports.
#include <benchmark/benchmark.h>

#include <srtp2/srtp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_call_support.h"
#include "bench/bench_sipp.h"

namespace
{

using namespace bench_calls;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 50;
constexpr int kCalls = 500;
constexpr int kPacketsPerSecond = 50;
// The audio key of the offer below; the caller encrypts what it sends with it.
constexpr const char* kAudioKey = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

int holdSeconds()
{
    const char* text = getenv("ZQ_BENCH_QUENDA_HOLD_S");
    const int value = text != nullptr ? atoi(text) : 0;
    return value > 0 ? value : 300;
}

// The conference server's call: SDES offer, the answer's audio port logged for the
// replayer, held, then ended with BYE.
std::string scenario(int holdMs)
{
    return heldCallScenario("held call", "spaces_0f8fad5bd9cb469fa16570867728950e_20240101120000+0000",
                            R"xml(      m=audio 40000 RTP/SAVP 107
      a=rtpmap:107 MP4A-LATM/90000
      a=fmtp:107 bitrate=64000;profile-level-id=24;object=23
      a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:)xml" +
                                std::string(kAudioKey) + R"xml(
      a=sendrecv
      m=video 40002 RTP/SAVP 116
      a=rtpmap:116 H264/90000
      a=fmtp:116 profile-level-id=42e01f;packetization-mode=1
      a=crypto:1 AEAD_AES_128_GCM inline:kwd0GPBX6h4Y+XwFqxTCRqmzzvCPhN6b9+/9Ww==
      a=content:main
      a=label:11
      a=sendrecv
)xml",
                            R"xml(      <ereg regexp="m=audio ([0-9]+) RTP/SAVP" search_in="body" check_it="true" assign_to="audio,audioport"/>
      <log message="answered [call_number] [$audioport]"/>
)xml",
                            "audio", holdMs);
}

// Sends 50 SRTP packets a second to every answered call's audio port, from the
// answer until shortly before the call's BYE.
class Replayer
{
public:
    Replayer(std::string log, int holdMs) : m_log(std::move(log)), m_holdMs(holdMs)
    {
        m_socket = socket(AF_INET, SOCK_DGRAM, 0);
        m_thread = std::thread([this] { run(); });
    }
    ~Replayer()
    {
        m_stop = true;
        m_thread.join();
        for (Stream& stream : m_streams)
            srtp_dealloc(stream.session);
        close(m_socket);
    }
    uint64_t sent() const { return m_sent; }
    uint64_t sendErrors() const { return m_errors; }
    size_t streams() const { return m_streams.size(); }

private:
    struct Stream
    {
        srtp_t session = nullptr;
        sockaddr_in to{};
        uint32_t ssrc = 0;
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        Clock::time_point end;
    };

    void pickUpAnswers()
    {
        std::ifstream in(m_log);
        in.seekg(m_offset);
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof())
                break; // a line still being written: read it next time
            m_offset += std::streamoff(line.size() + 1);
            unsigned call = 0, port = 0;
            if (sscanf(line.c_str(), "answered %u %u", &call, &port) != 2 || port == 0)
                continue;
            Stream stream;
            srtp_policy_t policy;
            memset(&policy, 0, sizeof(policy));
            srtp_crypto_policy_set_rtp_default(&policy.rtp);
            srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
            policy.ssrc.type = ssrc_any_outbound;
            policy.key = m_key.data();
            policy.window_size = 128;
            if (srtp_create(&stream.session, &policy) != srtp_err_status_ok)
                continue;
            stream.to.sin_family = AF_INET;
            stream.to.sin_port = htons(uint16_t(port));
            stream.to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            stream.ssrc = 0x51000000u + call;
            stream.end = Clock::now() + std::chrono::milliseconds(m_holdMs - 500);
            m_streams.push_back(stream);
        }
    }

    void run()
    {
        auto tick = Clock::now();
        const auto period = std::chrono::microseconds(1000000 / kPacketsPerSecond);
        while (!m_stop) {
            pickUpAnswers();
            const auto now = Clock::now();
            for (Stream& stream : m_streams) {
                if (now >= stream.end)
                    continue;
                uint8_t packet[12 + 160 + SRTP_MAX_TRAILER_LEN] = {};
                packet[0] = 0x80;
                packet[1] = 107;
                packet[2] = uint8_t(stream.sequence >> 8);
                packet[3] = uint8_t(stream.sequence);
                for (int i = 0; i < 4; ++i) {
                    packet[4 + i] = uint8_t(stream.timestamp >> (24 - 8 * i));
                    packet[8 + i] = uint8_t(stream.ssrc >> (24 - 8 * i));
                }
                ++stream.sequence;
                stream.timestamp += 90000 / kPacketsPerSecond;
                int length = 12 + 160;
                if (srtp_protect(stream.session, packet, &length) != srtp_err_status_ok) {
                    ++m_errors;
                    continue;
                }
                if (sendto(m_socket, packet, size_t(length), 0, reinterpret_cast<const sockaddr*>(&stream.to),
                           sizeof(stream.to)) == length)
                    ++m_sent;
                else
                    ++m_errors;
            }
            tick += period;
            std::this_thread::sleep_until(tick);
        }
    }

    const std::string m_log;
    const int m_holdMs;
    std::vector<uint8_t> m_key = unbase64(kAudioKey);
    std::streamoff m_offset = 0;
    int m_socket = -1;
    std::vector<Stream> m_streams;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_errors{0};
    std::thread m_thread;
};

// Per-thread CPU (ms) of a process by thread name (threads of one name summed), from
// its tasks' stat files; by task id too when asked.
std::map<std::string, double> threadCpuMs(pid_t pid, std::map<std::string, double>* byTask = nullptr)
{
    std::map<std::string, double> cpu;
    const double tick = double(sysconf(_SC_CLK_TCK));
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    FILE* list = popen(("ls " + tasks + " 2>/dev/null").c_str(), "r");
    if (list == nullptr)
        return cpu;
    char tid[32];
    while (fscanf(list, "%31s", tid) == 1) {
        const std::string stat = readFile(tasks + "/" + tid + "/stat");
        const size_t open = stat.find('(');
        const size_t closing = stat.rfind(')');
        if (open == std::string::npos || closing == std::string::npos)
            continue;
        const std::string name = stat.substr(open + 1, closing - open - 1);
        std::istringstream rest(stat.substr(closing + 2));
        std::string field;
        double user = 0, system = 0;
        // Fields 3.. follow the name; utime and stime are fields 14 and 15.
        for (int index = 3; index <= 15 && rest >> field; ++index) {
            if (index == 14)
                user = atof(field.c_str());
            else if (index == 15)
                system = atof(field.c_str());
        }
        cpu[name] += (user + system) * 1000.0 / tick;
        if (byTask != nullptr)
            (*byTask)[tid] = (user + system) * 1000.0 / tick;
    }
    pclose(list);
    return cpu;
}

double rssKiB(pid_t pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atof(line.c_str() + 6);
    return 0;
}

// The kernel's UDP receive errors (full buffers and others), all sockets.
double udpReceiveErrors()
{
    std::istringstream snmp(readFile("/proc/net/snmp"));
    std::string names, values, line;
    while (std::getline(snmp, line))
        if (line.rfind("Udp:", 0) == 0) {
            if (names.empty())
                names = line;
            else
                values = line;
        }
    std::istringstream n(names), v(values);
    std::string name, value;
    double errors = 0;
    while (n >> name && v >> value)
        if (name == "InErrors")
            errors = atof(value.c_str());
    return errors;
}

// Datagrams the kernel dropped on the process's own UDP sockets (full receive
// buffers), summed over the sockets open now.
double processUdpDrops(pid_t pid)
{
    std::vector<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    FILE* list = popen(("ls -l " + fds + " 2>/dev/null").c_str(), "r");
    if (list == nullptr)
        return 0;
    char line[512];
    while (fgets(line, sizeof(line), list) != nullptr) {
        const char* at = strstr(line, "socket:[");
        if (at != nullptr)
            inodes.emplace_back(at + 8, strcspn(at + 8, "]"));
    }
    pclose(list);
    std::sort(inodes.begin(), inodes.end());
    double drops = 0;
    std::istringstream table(readFile("/proc/" + std::to_string(pid) + "/net/udp") +
                             readFile("/proc/" + std::to_string(pid) + "/net/udp6"));
    std::string row;
    while (std::getline(table, row)) {
        std::istringstream fields(row);
        std::vector<std::string> f;
        for (std::string field; fields >> field;)
            f.push_back(field);
        // sl local remote st queues tr when retrnsmt uid timeout inode ref pointer drops
        if (f.size() >= 13 && std::binary_search(inodes.begin(), inodes.end(), f[9]))
            drops += atof(f.back().c_str());
    }
    return drops;
}

using SippRun = bench_sipp::Run;

// The round trips and the final counts from SIPp's files in the directory.
SippRun readSipp(const ScratchDir& dir, int status)
{
    return bench_sipp::readStatistics(dir.path(), status);
}

std::string sippCaller(const std::string& scenarioArgument, uint16_t target, int holdMs)
{
    // One TCP connection per call: the answering stack closes a connection when its last call ends.
    return "timeout " + std::to_string(holdMs / 1000 + 300) + " sipp " + scenarioArgument +
           " -t tn -max_socket 2000 127.0.0.1:" + std::to_string(target) + " -i 127.0.0.1 -p " +
           std::to_string(freePort()) + " -r " + std::to_string(kRate) + " -m " + std::to_string(kCalls) + " -l " +
           std::to_string(kCalls) + " -nostdin -recv_timeout 30000 -trace_rtt -rtt_freq 1 -trace_stat -fd 1";
}

void stop(pid_t pid)
{
    stopGroup(pid, SIGTERM, 10);
}

bool waitForText(const std::string& path, const std::string& text, int seconds)
{
    return waitForCount(path, text, 1, seconds, 50);
}

void reportSetUp(benchmark::State& state, const SippRun& run, double seconds)
{
    state.SetIterationTime(seconds);
    state.counters["calls"] = run.successful;
    state.counters["failed"] = run.failed;
    state.counters["setup_p50_ms"] = run.p50;
    state.counters["setup_p99_ms"] = run.p99;
    if (run.status != 0 || run.failed > 0 || run.successful < kCalls)
        state.SkipWithError("SIPp reported failed calls");
}

void BM_QuendaDummyHeldSrtpCalls(benchmark::State& state)
{
    const int holdMs = holdSeconds() * 1000;
    srtp_init();
    for (auto _ : state) {
        ScratchDir dir("zq_bench_quenda_");
        const uint16_t sipPort = freePort();
        const pid_t quenda = spawn({ZQ_QUENDA_DUMMY_PATH, "-local-address", "127.0.0.1", "-sip-port",
                                    std::to_string(sipPort), "-sips-port", "0"},
                                   dir.path(), dir.file("quenda.txt"));
        if (!waitForText(dir.file("quenda.txt"), "numMediaFrameworkActive = 1", 60)) {
            stop(quenda);
            state.SkipWithError("quenda did not start");
            break;
        }
        std::ofstream(dir.file("held.xml")) << scenario(holdMs);
        const double rssBefore = rssKiB(quenda);
        std::map<std::string, double> tasksBefore, tasksAfter;
        const auto cpuBefore = threadCpuMs(quenda, &tasksBefore);
        const double dropsBefore = udpReceiveErrors();
        const auto started = Clock::now();
        double rssHeld = rssBefore;
        // RSS one minute into the run (the calls all set up) and last seen before the calls
        // end: their difference is the growth while the calls are held.
        double rssMinute = 0;
        double rssLastHeld = 0;
        double quendaDrops = 0;
        SippRun run;
        {
            std::atomic<bool> done{false};
            int status = -1;
            std::thread caller([&] {
                status = shell("cd '" + dir.path() + "' && " + sippCaller("-sf held.xml -trace_logs -log_file " +
                                                                              dir.file("answers.log"),
                                                                          sipPort, holdMs) +
                               " > sipp.out 2>&1");
                done = true;
            });
            Replayer replayer(dir.file("answers.log"), holdMs);
            // Sockets go with their calls: the most seen while the calls are up is the count.
            for (int round = 0; !done; ++round) {
                const double rss = rssKiB(quenda);
                rssHeld = std::max(rssHeld, rss);
                const double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                if (rssMinute == 0 && elapsedMs >= 60000)
                    rssMinute = rss;
                if (elapsedMs < holdMs)
                    rssLastHeld = rss;
                if (round % 5 == 0)
                    quendaDrops = std::max(quendaDrops, processUdpDrops(quenda));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            caller.join();
            run = readSipp(dir, status);
            state.counters["srtp_sent"] = double(replayer.sent());
            state.counters["srtp_send_errors"] = double(replayer.sendErrors());
            state.counters["srtp_streams"] = double(replayer.streams());
            state.counters["answered"] = double(replayer.streams());
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const auto cpuAfter = threadCpuMs(quenda, &tasksAfter);
        // One thread near a whole core of the run is the first limit the load meets.
        double busiest = 0;
        for (const auto& [tid, ms] : tasksAfter) {
            const auto before = tasksBefore.find(tid);
            busiest = std::max(busiest, ms - (before != tasksBefore.end() ? before->second : 0));
        }
        state.counters["busiest_thread_core_share"] = busiest / (seconds * 1000.0);
        reportSetUp(state, run, seconds);
        state.counters["udp_rx_errors_all"] = udpReceiveErrors() - dropsBefore;
        state.counters["udp_drops_quenda"] = quendaDrops;
        state.counters["rss_per_call_kib"] = (rssHeld - rssBefore) / kCalls;
        state.counters["rss_1min_kib"] = rssMinute;
        state.counters["rss_end_of_hold_kib"] = rssLastHeld;
        state.counters["lockup_reports"] = double(countOf(readFile(dir.file("quenda.txt")), "lockup detected"));
        double total = 0;
        std::vector<std::pair<double, std::string>> threads;
        for (const auto& [name, ms] : cpuAfter) {
            const auto before = cpuBefore.find(name);
            const double used = ms - (before != cpuBefore.end() ? before->second : 0);
            total += used;
            threads.emplace_back(used, name);
        }
        state.counters["cpu_ms_per_call"] = total / kCalls;
        // The busiest threads by name, so the report shows where the time went.
        std::sort(threads.rbegin(), threads.rend());
        for (size_t i = 0; i < threads.size() && i < 6; ++i)
            state.counters["cpu_ms_" + threads[i].second] = threads[i].first;
        stop(quenda);
    }
}

void BM_SippUasHeldCalls(benchmark::State& state)
{
    const int holdMs = holdSeconds() * 1000;
    for (auto _ : state) {
        ScratchDir dir("zq_bench_quenda_");
        const uint16_t port = freePort();
        const pid_t uas = spawn({"sipp", "-sn", "uas", "-t", "tn", "-max_socket", "2000", "-i", "127.0.0.1", "-p",
                                 std::to_string(port), "-nostdin"},
                                dir.path(), dir.file("uas.txt"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double cpuBefore = [&] {
            double sum = 0;
            for (const auto& entry : threadCpuMs(uas))
                sum += entry.second;
            return sum;
        }();
        const auto started = Clock::now();
        const int status = shell("cd '" + dir.path() + "' && " +
                                 sippCaller("-sn uac -d " + std::to_string(holdMs), port, holdMs) +
                                 " > sipp.out 2>&1");
        const SippRun run = readSipp(dir, status);
        double cpuAfter = 0;
        for (const auto& entry : threadCpuMs(uas))
            cpuAfter += entry.second;
        reportSetUp(state, run, std::chrono::duration<double>(Clock::now() - started).count());
        state.counters["cpu_ms_per_call"] = (cpuAfter - cpuBefore) / kCalls;
        stop(uas);
    }
}

} // namespace

BENCHMARK(BM_QuendaDummyHeldSrtpCalls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SippUasHeldCalls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
