// Runs the quenda entry (the dummy-consumer program, or quenda itself) in a scratch
// directory on loopback, and SIPp against it.
#pragma once

#include "cmake/zq_test_ports.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zq_test_paths.h"

namespace quenda_test {

using namespace std::chrono_literals;

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

inline int run(const std::string& command)
{
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A free loopback port, not handed to any other test process.
inline uint16_t freePort(int /*type*/ = SOCK_STREAM)
{
    return ZqTestPorts::freePort();
}

// Polls the condition with a deadline generous enough for a loaded machine.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

inline std::string dummyBinary()
{
    return std::string(ZQ_BINARY_DIR) + "/apps/quenda/build/quenda_dummy";
}

inline std::string quendaBinary()
{
    return std::string(ZQ_BINARY_DIR) + "/apps/quenda/build/quenda";
}

inline std::string scenario(const char* name)
{
    return std::string(ZQ_TEST_DATA_DIR) + "/" + name;
}

class ScratchDir
{
public:
    ScratchDir()
    {
        char pattern[] = "/tmp/quenda-test-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~ScratchDir() { run("rm -rf '" + m_path + "'"); }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// One quenda process; its standard output and error go to out.txt in the scratch directory.
class QuendaProcess
{
public:
    explicit QuendaProcess(const ScratchDir& dir) : m_dir(dir) {}
    // SIGTERM first, so that a wrapper script passes it on and nothing is left behind.
    ~QuendaProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            if (waitExit(10000ms) == -1 && m_pid > 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
            }
        }
    }

    void setConfiguration(const std::string& json)
    {
        run("mkdir -p '" + m_dir.file("quenda_config") + "'");
        writeFile(m_dir.file("quenda_config/live.json"), json);
    }

    // argv[0] is the program; the process runs in the scratch directory.
    void start(const std::vector<std::string>& argv)
    {
        const std::string out = m_dir.file("out.txt");
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            if (chdir(m_dir.path().c_str()) != 0)
                _exit(127);
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            for (const auto& [name, value] : environment)
                setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }

    std::string output() const { return readFile(m_dir.file("out.txt")); }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 60000ms) const
    {
        return waitFor([&] { return output().find(text) != std::string::npos; }, limit);
    }
    size_t count(const std::string& text) const
    {
        const std::string all = output();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }

    void signal(int number) const { kill(m_pid, number); }

    // The exit status once the process has ended within the limit; -1 otherwise.
    int waitExit(std::chrono::milliseconds limit = 60000ms)
    {
        int status = 0;
        const bool ended = waitFor(
            [&] {
                const pid_t done = waitpid(m_pid, &status, WNOHANG);
                return done == m_pid;
            },
            limit);
        if (!ended)
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid() const { return m_pid; }

    // Set in the process before it starts.
    std::vector<std::pair<std::string, std::string>> environment;

private:
    const ScratchDir& m_dir;
    pid_t m_pid = -1;
};

// SIPp as the conference server on loopback, one TCP connection per call (the stack
// closes an incoming connection once its last call has ended), logs in the scratch directory.
inline int sipp(const ScratchDir& dir, const std::string& arguments, uint16_t port, const char* local = "127.0.0.1",
                const char* tag = "sipp", unsigned receiveTimeoutMs = 20000, const char* remote = "127.0.0.1")
{
    const std::string t = tag;
    // One connection per call, never shared: at its socket limit SIPp spreads
    // new calls over open connections, and a connection that quenda closes
    // after its call ended then breaks the later call that shares it.
    return run("cd '" + dir.path() + "' && timeout 180 sipp " + arguments + " -t tn -max_socket 400 " + remote + ":" +
               std::to_string(port) + " -i " + local + " -p " + std::to_string(freePort()) +
               " -nostdin -recv_timeout " + std::to_string(receiveTimeoutMs) + " -trace_err -error_file " +
               dir.file(t + ".errors") +
               " -trace_msg -message_file " + dir.file(t + ".messages") + " > " + dir.file(t + ".out") + " 2>&1");
}

// socat's TLS client in front of quenda's TLS port, a plain TCP port for SIPp;
// clientOptions add to socat's OPENSSL address (",cert=...,key=...").
class TlsBridge
{
public:
    TlsBridge(const ScratchDir& dir, uint16_t tlsPort, const std::string& clientOptions = "") : port(freePort())
    {
        m_pid = fork();
        if (m_pid == 0) {
            const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
            const std::string connect = "OPENSSL:127.0.0.1:" + std::to_string(tlsPort) + ",verify=0" + clientOptions;
            const int fd = open(dir.file("socat.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execlp("socat", "socat", listen.c_str(), connect.c_str(), (char*)nullptr);
            _exit(127);
        }
        waitFor([&] {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            close(fd);
            return up;
        });
    }
    ~TlsBridge()
    {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    const uint16_t port;

private:
    pid_t m_pid = -1;
};

inline std::string sippLog(const ScratchDir& dir, const char* tag = "sipp")
{
    const std::string t = tag;
    return readFile(dir.file(t + ".errors")) + readFile(dir.file(t + ".out"));
}

} // namespace quenda_test
