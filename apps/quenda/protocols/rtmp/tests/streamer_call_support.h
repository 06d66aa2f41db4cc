#pragma once

// Pieces shared by the tests that run quenda in streamer mode with SIPp as the
// conference server: helper programs in the background and what quenda's
// answer says.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apps/quenda/build/tests/quenda_process.h"

namespace streamer_test {

using namespace quenda_test;
using Bytes = std::vector<uint8_t>;

// A helper program in the background, its output in a file; killed and reaped at the end.
class Background
{
public:
    ~Background() { stop(); }
    void start(const std::vector<std::string>& argv, const std::string& out)
    {
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    // The exit status once ended within the limit; -1 otherwise.
    int wait(std::chrono::milliseconds limit)
    {
        int status = 0;
        if (m_pid <= 0 || !waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit))
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            if (wait(10000ms) == -1 && m_pid > 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// SIPp as the conference server placing one call, on a thread of its own;
// the thread is joined when the call goes out of scope.
class SippCall
{
public:
    SippCall(const ScratchDir& dir, const std::string& arguments, uint16_t sipPort, unsigned receiveTimeoutMs)
        : m_thread([this, &dir, arguments, sipPort, receiveTimeoutMs] {
              m_result = sipp(dir, arguments, sipPort, "127.0.0.1", "sipp", receiveTimeoutMs);
          })
    {
    }
    ~SippCall() { m_thread.join(); }
    SippCall(const SippCall&) = delete;
    SippCall& operator=(const SippCall&) = delete;

    // True once SIPp has ended within the limit.
    bool ended(std::chrono::milliseconds limit) const
    {
        return waitFor([&] { return m_result.load() != -1; }, limit);
    }
    // SIPp's exit status; -1 while it runs.
    int result() const { return m_result.load(); }

private:
    std::atomic<int> m_result{-1};
    std::thread m_thread;
};

// A UDP port whose next port is free too, for an RTP and RTCP pair.
inline uint16_t freeUdpPair()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint16_t port = freePort(SOCK_DGRAM);
        if (port == 0 || port == 65535)
            continue;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port + 1));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        if (free)
            return port;
    }
    return 0;
}

// 150 testsrc pictures at 30 a second of `size` as H.264 (a key frame each
// second, no B-frames) in v.h264; `options` add to the encoding. 0 when made.
inline int makeTestVideo(const ScratchDir& dir, const std::string& size, const std::string& options = "")
{
    return run("ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=" + size + ":rate=30 -frames:v 150 "
               "-c:v libx264 -preset ultrafast -bf 0 -g 30 " + options + "-pix_fmt yuv420p -f h264 '" +
               dir.file("v.h264") + "'");
}

// `seconds` of a 440 Hz tone at 32 kHz as AAC at `bitRate`, in `format` to
// `file`. 0 when made.
inline int makeTone(const ScratchDir& dir, const std::string& seconds, const std::string& bitRate,
                    const std::string& format, const std::string& file)
{
    return run("ffmpeg -nostdin -y -loglevel error -f lavfi -i sine=frequency=440:sample_rate=32000 -t " + seconds +
               " -c:a aac -b:a " + bitRate + " -f " + format + " '" + dir.file(file) + "'");
}

// quenda in streamer mode on loopback, SIP on sipPort and no SIP over TLS.
inline std::vector<std::string> streamerArguments(uint16_t sipPort)
{
    return {quendaBinary(), "-streamer", "-local-address", "127.0.0.1", "-sip-port", std::to_string(sipPort),
            "-sips-port", "0"};
}

// True once quenda's SIP server on sipPort is up.
inline bool sipServerUp(const QuendaProcess& quenda, uint16_t sipPort)
{
    return quenda.waitForOutput("TCP async SIP server for 127.0.0.1:" + std::to_string(sipPort) + " now present");
}

// The far end's SRTP master key and salt for the offer: 30 bytes, a pattern of its own per test.
inline Bytes offerKey(unsigned step, unsigned start)
{
    Bytes key(30);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(i * step + start);
    return key;
}

inline std::string base64(const Bytes& bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// SIPp's injection file for one call: the stream address for the Contact, the
// offer's audio and video ports and its key.
inline void writeCallCsv(const ScratchDir& dir, const std::string& url, uint16_t audioPort, const Bytes& key,
                         uint16_t videoPort)
{
    writeFile(dir.file("call.csv"), "SEQUENTIAL\n" + url + ";" + std::to_string(audioPort) + ";" + base64(key) +
                                        ";" + std::to_string(videoPort) + ";\n");
}

// quenda in streamer mode and one call from SIPp that lasts until quenda ends
// it with a BYE, which SIPp answers. The offer's video goes to a free RTP and
// RTCP pair (videoLocal) where the test's own peer listens.
class EndedStreamerCall
{
public:
    explicit EndedStreamerCall(const ScratchDir& dir) : quenda(dir), m_dir(dir) {}

    // Starts quenda (with extra arguments), then the call that publishes to url.
    void start(const std::string& url, const Bytes& key, const std::vector<std::string>& extra = {})
    {
        sipPort = freePort();
        std::vector<std::string> argv = streamerArguments(sipPort);
        argv.insert(argv.end(), extra.begin(), extra.end());
        quenda.start(argv);
        ASSERT_TRUE(sipServerUp(quenda, sipPort)) << quenda.output();
        videoLocal = freeUdpPair();
        ASSERT_NE(videoLocal, 0);
        writeCallCsv(m_dir, url, freePort(SOCK_DGRAM), key, videoLocal);
        m_call.emplace(m_dir,
                       "-sf " + scenario("streamer_ended_call.xml") + " -inf " + m_dir.file("call.csv") + " -m 1",
                       sipPort, 120000);
    }
    const SippCall& call() const { return *m_call; }

    QuendaProcess quenda;
    uint16_t sipPort = 0;
    uint16_t videoLocal = 0;

private:
    const ScratchDir& m_dir;
    // Last, so that SIPp's thread is joined before quenda is stopped.
    std::optional<SippCall> m_call;
};

inline bool waitForTcpPort(uint16_t port)
{
    return waitFor([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(fd);
        return up;
    });
}

// The RTP and RTCP ports of quenda's answer (the SDP of its 200 OK) for one
// kind of media; RTCP is on the next port unless an a=rtcp line says otherwise.
inline bool answeredPorts(const std::string& messages, const char* kind, uint16_t* rtp, uint16_t* rtcp)
{
    const size_t ok = messages.find("SIP/2.0 200 OK");
    if (ok == std::string::npos)
        return false;
    std::smatch match;
    const std::string rest = messages.substr(ok);
    if (!std::regex_search(rest, match, std::regex(std::string("m=") + kind + " ([0-9]+) RTP/SAVP")))
        return false;
    *rtp = uint16_t(std::stoul(match[1]));
    *rtcp = uint16_t(*rtp + 1);
    std::string section = match.suffix().str();
    section = section.substr(0, section.find("m="));
    if (std::regex_search(section, match, std::regex("a=rtcp:([0-9]+)")))
        *rtcp = uint16_t(std::stoul(match[1]));
    return *rtp != 0;
}

// The SRTP master key and salt of quenda's answer for one kind of media, base64.
inline std::string answeredKey(const std::string& messages, const char* kind)
{
    const size_t ok = messages.find("SIP/2.0 200 OK");
    if (ok == std::string::npos)
        return "";
    std::string rest = messages.substr(ok);
    const size_t media = rest.find(std::string("m=") + kind + " ");
    if (media == std::string::npos)
        return "";
    rest = rest.substr(media + 2);
    rest = rest.substr(0, rest.find("m="));
    std::smatch match;
    if (!std::regex_search(rest, match, std::regex("a=crypto:[0-9]+ AES_CM_128_HMAC_SHA1_80 inline:([A-Za-z0-9+/=]+)")))
        return "";
    return match[1];
}

}  // namespace streamer_test
