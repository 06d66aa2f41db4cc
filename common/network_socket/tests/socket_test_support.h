/*
 * Starts and watches peer programs for the socket tests on loopback, makes the test certificates,
 * and sets up the socket layer that each test uses. ChildProcess forks a program with its standard
 * input on one pipe and its standard output and error on another, and collects what the program
 * prints into a buffer that waitForOutput searches. runQuietly builds on it to run a command to
 * its end. TestCertificates uses runQuietly to call openssl into a fresh temporary directory and
 * later to remove that directory. socketTestEnvironment must run before any socket is created, and
 * SocketPtr then frees each socket through destroy().
 */
#pragma once

// Test peers on loopback: child processes (openssl s_server and s_client)
// with piped standard input and output, certificates made at test time, and
// a logger that keeps its lines.

#include "cmake/zq_test_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging/logging_interface.h"
#include "common/logging/tests/capture_logger.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/network_socket/network_socket.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"

// Upper bound for a wait that must merely end: far beyond what a loaded machine needs, yet
// it still catches a time-out that is ignored or taken in the wrong unit.
constexpr std::chrono::milliseconds kLoadedWaitLimit{10000};

inline IpAddress loopbackV4()
{
    IpAddress address;
    ipAddressFromString(&address, "127.0.0.1", 9);
    return address;
}

inline uint16_t freeTcpPort()
{
    return ZqTestPorts::freePort();
}

// Owns one forked child and the parent's ends of its two pipes; -1 in any field means there is
// none, which lets stop run any number of times, including from the destructor.
class ChildProcess
{
public:
    ~ChildProcess() { stop(); }

    // Returns true once the fork succeeded; an exec failure is not seen here but only as the
    // child's output ending.
    bool start(const std::vector<std::string>& args)
    {
        // A restarted child's output starts afresh: a wait must not be met by
        // what the previous one said.
        m_output.clear();
        // in carries the test's writes to the child's standard input; out carries the child's
        // standard output and error back. O_CLOEXEC keeps these ends from leaking into other
        // children, while dup2 clears that flag on the copies, so descriptors 0, 1 and 2 survive
        // the exec.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        // execvp needs mutable char pointers, so they point into a local copy of the strings,
        // which lives until the exec.
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // Errors share the output pipe, so a wait also finds text the program prints on
            // standard error.
            dup2(out[1], 2);
            execvp(argv[0], argv.data());
            // _exit skips the parent's atexit handlers and stdio buffers that the fork copied; 127
            // is the shell's code for a command that could not be run.
            _exit(127);
        }
        // The parent must drop the child's ends: while the write end of out stays open here, a
        // read never sees end of file after the child exits.
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        return m_pid > 0;
    }

    void write(const std::string& text)
    {
        if (::write(m_stdin, text.data(), text.size()) < 0) {
        }
    }
    // Closing the write end gives the child end of input; later calls find -1 and do nothing.
    void closeInput()
    {
        if (m_stdin >= 0)
            close(m_stdin);
        m_stdin = -1;
    }

    // Reads output until it holds text; false after ms.
    bool waitForOutput(const std::string& text, int ms)
    {
        // One deadline for the whole wait, so repeated polls share a single budget instead of each
        // getting the full time.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_output.find(text) == std::string::npos) {
            // Time still left, recomputed on each pass: with 20000 ms and 12000 spent, the next
            // poll waits at most 8000.
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now())
                               .count());
            if (left <= 0)
                return false;
            pollfd entry = {m_stdout, POLLIN, 0};
            // A poll that timed out or was interrupted loops back, where the recomputed time left
            // ends the wait.
            if (poll(&entry, 1, left) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = read(m_stdout, buffer, sizeof(buffer));
            // Zero means the child closed its output, usually by exiting; the result is then just
            // whether the text already arrived.
            if (n <= 0)
                return m_output.find(text) != std::string::npos;
            // Output is kept across calls until the next start, so a later wait also matches text
            // read during an earlier one.
            m_output.append(buffer, size_t(n));
        }
        return true;
    }
    const std::string& output() const { return m_output; }
    // True only while waitpid with WNOHANG reports no change of state for the child.
    bool running() { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }

    // Input is closed first, then SIGTERM and a blocking waitpid reap the child so no zombie is
    // left, and the output end is closed last.
    void stop()
    {
        closeInput();
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
        if (m_stdout >= 0)
            close(m_stdout);
        m_stdout = -1;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_output;
};

// The result says only that the program was started; its exit status is not checked, so callers
// judge the outcome themselves, as makeOne does by looking for its files.
inline bool runQuietly(const std::vector<std::string>& args)
{
    ChildProcess child;
    if (!child.start(args))
        return false;
    child.closeInput();
    child.waitForOutput("\x01never", 20000);  // until it ends
    child.stop();
    return true;
}

// Self-signed EC certificates in a private directory.
class TestCertificates
{
public:
    bool make()
    {
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory with mode 0700.
        char pattern[] = "/tmp/zq_socket_test_XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return false;
        m_dir = pattern;
        // The && chain stops at the first certificate that could not be made.
        return makeOne("main", "localhost") && makeOne("alt", "alt.example") && makeOne("other", "other.example");
    }
    ~TestCertificates()
    {
        if (!m_dir.empty())
            runQuietly({"rm", "-rf", m_dir});
    }
    // Paths follow the name: cert("main") gives <dir>/main.pem and key("main") gives
    // <dir>/main.key.
    std::string cert(const std::string& name) const { return m_dir + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return m_dir + "/" + name + ".key"; }

private:
    bool makeOne(const std::string& name, const std::string& cn)
    {
        // One openssl call both makes the P-256 key and self-signs the certificate; -nodes leaves
        // the key unencrypted so it loads without a passphrase, and the subjectAltName repeats cn
        // so hostname checks can match by DNS name.
        runQuietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=" + cn, "-addext", "subjectAltName=DNS:" + cn, "-keyout", key(name),
                    "-out", cert(name)});
        // Success is judged by both files being readable, since runQuietly reports nothing about
        // how openssl ended.
        return access(cert(name).c_str(), R_OK) == 0 && access(key(name).c_str(), R_OK) == 0;
    }
    std::string m_dir;
};

// One socket layer per test process.
inline void socketTestEnvironment(LoggingInterface* logger)
{
    // The allocator is created on the first call only and reused by later ones for the rest of the
    // process.
    static MemoryAllocatorProviderBasic* allocator = nullptr;
    if (zq_environment_memory_allocator == nullptr)
        zq_environment_initialise_multithreading(nullptr, true);
    if (allocator == nullptr)
        allocator = MemoryAllocatorProviderBasic::Create(16);
    // Run on every call, so each test can hand the socket layer its own logger or none.
    NetworkSocket::initialise(allocator, logger);
    NetworkSocket::setErrorOutput(true);
    // Zeros leave SO_KEEPALIVE off, as the keepalive test checks, so values a test configured do
    // not carry into the next test.
    NetworkSocket::configureTcpKeepalive(0, 0, 0);
}

// Sockets are released through destroy() rather than delete.
struct SocketDeleter
{
    void operator()(NetworkSocket* socket) const
    {
        if (socket != nullptr)
            socket->destroy();
    }
};
template <typename T>
using SocketPtr = std::unique_ptr<T, SocketDeleter>;
