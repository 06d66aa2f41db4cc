#pragma once

// Pieces shared by the tests that run quenda in streamer mode with SIPp as the
// conference server: helper programs in the background and what quenda's
// answer says.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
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
