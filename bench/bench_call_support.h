#pragma once
// What the benchmarks that hold SIPp calls on quenda share: files, shell
// commands, loopback ports, child processes in their own process groups,
// scratch directories, base64 keys and the conference server's held-call
// scenario.

#include "cmake/zq_test_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bench_calls {

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline int shell(const std::string& command)
{
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port free on loopback for the socket type just now.
inline uint16_t freePort(int /*type*/ = SOCK_STREAM)
{
    return ZqTestPorts::freePort();
}

// Bytes as base64 text, padded.
inline std::string base64(const uint8_t* bytes, size_t size)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (i + 1 < size ? uint32_t(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < size ? bytes[i + 2] : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < size ? alphabet[v & 63] : '=';
    }
    return out;
}

// The bytes of base64 text, up to its padding or the first character outside the alphabet.
inline std::vector<uint8_t> unbase64(const std::string& text)
{
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = c != 0 ? strchr(alphabet, c) : nullptr;
        if (at == nullptr)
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

// A child in its own process group, run in the directory, its standard
// output and error to the file.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& directory, const std::string& output)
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

inline bool waitExit(pid_t pid, int seconds)
{
    for (int i = 0; i < seconds * 20; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The signal to the child's process group; SIGKILL when it has not ended within the time.
inline void stopGroup(pid_t pid, int signal = SIGTERM, int seconds = 30)
{
    kill(-pid, signal);
    if (!waitExit(pid, seconds)) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

inline size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Whether the file holds the text `count` times within the time, looked at every poll_ms.
inline bool waitForCount(const std::string& path, const std::string& text, size_t count, int seconds,
                         int poll_ms = 200)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (countOf(readFile(path), text) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return false;
}

// A directory /tmp/<prefix>XXXXXX, removed with what it holds.
class ScratchDir
{
public:
    explicit ScratchDir(const char* prefix)
    {
        std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
        m_path = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~ScratchDir()
    {
        // ZQ_BENCH_KEEP_SCRATCH=1 keeps the logs and recordings for a look after the run.
        const char* keep = getenv("ZQ_BENCH_KEEP_SCRATCH");
        if (keep != nullptr && *keep == '1')
            fprintf(stderr, "kept %s\n", m_path.c_str());
        else if (!m_path.empty())
            shell("rm -rf '" + m_path + "'");
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The conference server's call as a SIPp scenario: an INVITE whose Contact
// carries the recording name and whose offer has the media lines given,
// the actions on the 200 answer and the variables they set, held for
// holdMs, then ended with BYE.
inline std::string heldCallScenario(const std::string& name, const std::string& recording, const std::string& media,
                                    const std::string& answerActions, const std::string& variables, int holdMs)
{
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name=")" +
           name + R"(">
  <send retrans="500">
    <![CDATA[
      INVITE sip:quenda@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:conference@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:quenda@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:conference@[local_ip]:[local_port];transport=[transport]>;x-vexin-rec=")" +
           recording + R"("
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=- 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
)" + media + R"(
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rrs="true" rtd="true">
    <action>
)" + answerActions +
           R"(    </action>
  </recv>
  <Reference variables=")" +
           variables + R"("/>
  <send>
    <![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:conference@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:quenda@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      [routes]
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
      BYE [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:conference@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:quenda@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      [routes]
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

} // namespace bench_calls
