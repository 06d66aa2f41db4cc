/*
 * Test helpers that run a Python far end under /usr/bin/python3, either once to completion or as a
 * child process spoken to in lines. hexOf and bytesOf turn key bytes into lowercase hex and back
 * for command lines. An SrtpPeer holds one child at a time. start forks it with pipes on its
 * standard input and output. writeLine and sendKeys write lines to it, and readLine collects its
 * replies in a buffer. stop, which the destructor also runs, closes both pipes and then kills and
 * reaps the child.
 */
#pragma once

// Drives tests/data/srtp_peer.py, a libsrtp far end under /usr/bin/python3.

#include "common/text_utils/zq_random.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zq_test_paths.h"

namespace Quenda::Cmgr::Testing {

inline std::string hexOf(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes)
    {
        // The high nibble comes first, so the byte 0x3A becomes "3a".
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

inline std::vector<uint8_t> bytesOf(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // Digits are read in pairs, so a trailing odd digit is dropped: "abc" gives the single byte
    // 0xab. Text that is not hex makes std::stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

class SrtpPeer
{
public:
    static std::string script() { return std::string(ZQ_TEST_DATA_DIR) + "/srtp_peer.py"; }
    // system returns 0 only when the interpreter exits with status 0, that is, only when pylibsrtp
    // imports.
    static bool available() { return system("/usr/bin/python3 -c 'import pylibsrtp' >/dev/null 2>&1") == 0; }
    static std::vector<uint8_t> randomKey(size_t length)
    {
        std::vector<uint8_t> key(length);
        ZqRandom::generateBytes(key.data(), key.size());
        return key;
    }

    ~SrtpPeer() { stop(); }

    // Runs the script to its end; true when it exited 0.
    bool sendSenderReports(uint16_t port, const std::string& suite, const std::vector<uint8_t>& key, uint32_t ssrc,
                           int count)
    {
        char ssrcText[16];
        // The SSRC is sent as 0x plus eight upper-case hex digits, for example 0x0000ABCD.
        snprintf(ssrcText, sizeof(ssrcText), "0x%08X", ssrc);
        std::string command = "/usr/bin/python3 " + script() + " sr " + std::to_string(port) + " " + suite + " " +
                              hexOf(key) + " " + ssrcText + " " + std::to_string(count);
        // Blocks until the script exits. Arguments are joined with single spaces and no quoting,
        // so each one is expected to hold no spaces.
        return system(command.c_str()) == 0;
    }

    // Any helper program, talking in lines on its standard input and output.
    bool start(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        // execv needs mutable char pointers; the copied strings keep them valid until execv runs
        // in the child.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0)
        {
            // In the child the pipe ends become standard input and output. If execv fails, the
            // child leaves with status 127.
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent keeps only the write end of the child's input and the read end of its output.
        // Once m_in is closed, the child sees end of file.
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return m_pid > 0;
    }

    void writeLine(const std::string& line)
    {
        std::string text = line + "\n";
        ssize_t written = write(m_in, text.data(), text.size());
        (void)written;
    }

    // The conference-server side: returns the RTCP port it bound, 0 on failure.
    uint16_t startConference()
    {
        if (!start({"/usr/bin/python3", script(), "conference"}))
            return 0;
        // Waits up to 20 s for a first line beginning "port "; any other line, or none, gives 0.
        std::string line = readLine(20000);
        if (line.rfind("port ", 0) != 0)
            return 0;
        // substr(5) skips "port ", so "port 40000" gives 40000.
        return uint16_t(std::stoul(line.substr(5)));
    }

    void sendKeys(const std::string& suite, const std::vector<uint8_t>& theirs, const std::vector<uint8_t>& ours,
                  bool reply, int most, int seconds, const std::string& path = "-", const std::string& url = "-")
    {
        // One line carries the suite, both keys in hex, the reply flag as 1 or 0, the two counts,
        // and then path and url, which default to "-".
        std::string line = "keys " + suite + " " + hexOf(theirs) + " " + hexOf(ours) + " " + (reply ? "1" : "0") +
                           " " + std::to_string(most) + " " + std::to_string(seconds) + " " + path + " " + url + "\n";
        ssize_t written = write(m_in, line.data(), line.size());
        (void)written;
    }

    // One output line without its newline; empty at the time-out or the end.
    std::string readLine(int ms)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;)
        {
            // A line already buffered is returned before anything else is read, so one read can
            // serve several calls.
            size_t newline = m_buffer.find('\n');
            if (newline != std::string::npos)
            {
                std::string line = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return line;
            }
            // The time left is recomputed on each pass, so empty polls never push back the overall
            // deadline.
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now())
                               .count());
            if (left <= 0 || m_out < 0)
                return std::string();
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(m_out, chunk, sizeof(chunk));
            // A read of 0 means the child closed its output. Any partial text without a newline
            // stays in m_buffer.
            if (n <= 0)
                return std::string();
            m_buffer.append(chunk, size_t(n));
        }
    }

    void stop()
    {
        // Both descriptors and the pid are reset, so a second call, such as the destructor's, does
        // nothing more.
        if (m_in >= 0)
            close(m_in);
        if (m_out >= 0)
            close(m_out);
        m_in = m_out = -1;
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

}  // namespace Quenda::Cmgr::Testing
