// quenda with the dummy consumer under SIPp: calls at 50 per second up to 500 held
// at once over TCP, each fed 50 SRTP audio packets a second by a libsrtp2 replayer
// from the moment it is answered. Reported: INVITE->200 set-up p50/p99, CPU per call
// and per thread (the kernel's per-thread clocks of quenda's tasks), RSS per held
// call, datagrams the kernel dropped on quenda's sockets (and on all the host's
// sockets over the run), failed calls. Beside it, in the same
// run, SIPp's caller against `sipp -sn uas` under the same rate and hold gives the
// set-up baseline. ZQ_BENCH_QUENDA_HOLD_S sets the hold (default 300 s).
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

namespace
{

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

uint16_t freePort(int type = SOCK_STREAM)
{
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    socklen_t length = sizeof(at);
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    close(fd);
    return ntohs(at.sin_port);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int shell(const std::string& command)
{
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> base64(const std::string& text)
{
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = strchr(alphabet, c);
        if (c == '=' || at == nullptr)
            break;
        bits = (bits << 6) | uint32_t(at - alphabet);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(uint8_t(bits >> count));
        }
    }
    return out;
}

// The conference server's call: SDES offer, the answer's audio port logged for the
// replayer, held, then ended with BYE.
std::string scenario(int holdMs)
{
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="held call">
  <send retrans="500">
    <![CDATA[
      INVITE sip:quenda@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:conference@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:quenda@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:conference@[local_ip]:[local_port];transport=[transport]>;x-vexin-rec="spaces_0f8fad5bd9cb469fa16570867728950e_20240101120000+0000"
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=- 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio 40000 RTP/SAVP 107
      a=rtpmap:107 MP4A-LATM/90000
      a=fmtp:107 bitrate=64000;profile-level-id=24;object=23
      a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:)" +
           std::string(kAudioKey) + R"(
      a=sendrecv
      m=video 40002 RTP/SAVP 116
      a=rtpmap:116 H264/90000
      a=fmtp:116 profile-level-id=42e01f;packetization-mode=1
      a=crypto:1 AEAD_AES_128_GCM inline:kwd0GPBX6h4Y+XwFqxTCRqmzzvCPhN6b9+/9Ww==
      a=content:main
      a=label:11
      a=sendrecv

    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rtd="true">
    <action>
      <ereg regexp="m=audio ([0-9]+) RTP/SAVP" search_in="body" check_it="true" assign_to="audio,audioport"/>
      <log message="answered [call_number] [$audioport]"/>
    </action>
  </recv>
  <Reference variables="audio"/>
  <send>
    <![CDATA[
      ACK sip:quenda@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:conference@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:quenda@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Contact: <sip:conference@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <pause milliseconds=")" +
           std::to_string(holdMs) + R"("/>
  <send retrans="500">
    <![CDATA[
      BYE sip:quenda@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:conference@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:quenda@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Contact: <sip:conference@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200" crlf="true"/>
</scenario>
)";
}

class ScratchDir
{
public:
    ScratchDir()
    {
        char pattern[] = "/tmp/zq_bench_quenda_XXXXXX";
        m_path = mkdtemp(pattern) != nullptr ? pattern : "";
    }
    ~ScratchDir()
    {
        if (!m_path.empty())
            shell("rm -rf '" + m_path + "'");
    }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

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
    std::vector<uint8_t> m_key = base64(kAudioKey);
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

struct SippRun
{
    int status = -1;
    double successful = 0, failed = 0, p50 = 0, p99 = 0;
};

// The round trips and the final counts from SIPp's files in the directory.
SippRun readSipp(const ScratchDir& dir, int status)
{
    SippRun run;
    run.status = status;
    shell("ls " + dir.path() + "/*_rtt.csv " + dir.path() + "/*_.csv 2>/dev/null > " + dir.file("files"));
    std::ifstream files(dir.file("files"));
    std::string file;
    std::vector<double> times;
    while (std::getline(files, file)) {
        std::ifstream in(file);
        std::string header, line, last;
        const bool rtt = file.find("_rtt.csv") != std::string::npos;
        std::getline(in, header);
        std::vector<std::string> names;
        std::stringstream split(header);
        for (std::string name; std::getline(split, name, ';');)
            names.push_back(name);
        while (std::getline(in, line)) {
            if (!rtt) {
                last = line;
                continue;
            }
            std::vector<std::string> fields;
            std::stringstream parts(line);
            for (std::string f; std::getline(parts, f, ';');)
                fields.push_back(f);
            if (fields.size() >= 3)
                times.push_back(atof(fields[2].c_str()));
        }
        if (rtt || last.empty())
            continue;
        std::vector<std::string> fields;
        std::stringstream parts(last);
        for (std::string f; std::getline(parts, f, ';');)
            fields.push_back(f);
        for (size_t i = 0; i < names.size() && i < fields.size(); ++i) {
            if (names[i] == "SuccessfulCall(C)")
                run.successful = atof(fields[i].c_str());
            else if (names[i] == "FailedCall(C)")
                run.failed = atof(fields[i].c_str());
        }
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        run.p50 = times[times.size() / 2];
        run.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    }
    return run;
}

std::string sippCaller(const std::string& scenarioArgument, uint16_t target, int holdMs)
{
    // One TCP connection per call: the answering stack closes a connection when its last call ends.
    return "timeout " + std::to_string(holdMs / 1000 + 300) + " sipp " + scenarioArgument +
           " -t tn -max_socket 2000 127.0.0.1:" + std::to_string(target) + " -i 127.0.0.1 -p " +
           std::to_string(freePort()) + " -r " + std::to_string(kRate) + " -m " + std::to_string(kCalls) + " -l " +
           std::to_string(kCalls) + " -nostdin -recv_timeout 30000 -trace_rtt -rtt_freq 1 -trace_stat -fd 1";
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& directory, const std::string& output)
{
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(directory.c_str()) != 0)
            _exit(127);
        if (freopen(output.c_str(), "w", stdout) == nullptr || dup2(fileno(stdout), 2) < 0)
            _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid)
{
    kill(-pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool waitForText(const std::string& path, const std::string& text, int seconds)
{
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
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
        ScratchDir dir;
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
                rssHeld = std::max(rssHeld, rssKiB(quenda));
                if (round % 5 == 0)
                    quendaDrops = std::max(quendaDrops, processUdpDrops(quenda));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            caller.join();
            run = readSipp(dir, status);
            state.counters["srtp_sent"] = double(replayer.sent());
            state.counters["srtp_send_errors"] = double(replayer.sendErrors());
            state.counters["srtp_streams"] = double(replayer.streams());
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
        ScratchDir dir;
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
