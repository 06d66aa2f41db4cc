// Runs lanthorne3 in a scratch directory and watches its console output.
#pragma once

#include "cmake/zq_test_ports.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zq_test_paths.h"

namespace lanthorne_test {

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

// A free loopback port, not handed out before nor to any other test process
// (a gateway given the same port for two of its services does not start).
inline uint16_t freePort()
{
    return ZqTestPorts::freePort();
}

// Polls every 100 ms until the condition holds, for up to the seconds given.
inline bool waitFor(const std::function<bool()>& condition, int seconds = 60)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

inline int runShell(const std::string& command)
{
    return system(command.c_str());
}

class ScratchDir
{
public:
    ScratchDir()
    {
        char pattern[] = "/tmp/lanthorne3-test-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    ~ScratchDir() { runShell("rm -rf '" + m_path + "'"); }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A CA, and a gateway key and certificate signed by it, made with openssl.
inline bool makePki(const ScratchDir& dir)
{
    const std::string d = dir.path();
    return runShell("cd '" + d +
                    "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 "
                    "-subj /CN=TestCA >/dev/null 2>&1"
                    " && openssl req -newkey rsa:2048 -nodes -keyout gw.key -out gw.csr -subj /CN=gateway "
                    ">/dev/null 2>&1"
                    " && openssl x509 -req -in gw.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out gw.crt "
                    "-days 30 >/dev/null 2>&1") == 0;
}

inline std::string qrvconfigWithPki(const ScratchDir& dir)
{
    return "{\"backend\":{\"h2l_key\":\"" + dir.file("gw.key") + "\",\"h2l_crt\":\"" + dir.file("gw.crt") +
           "\",\"h2l_trust_bundle\":\"" + dir.file("ca.crt") + "\"}}";
}

class GatewayProcess
{
public:
    // argv is the command; the gateway runs in dir with its output in out.txt.
    GatewayProcess(const ScratchDir& dir, std::vector<std::string> argv) : m_output(dir.file("out.txt"))
    {
        m_pid = fork();
        if (m_pid == 0) {
            if (chdir(dir.path().c_str()) != 0)
                _exit(120);
            int fd = open(m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(121);
        }
    }
    ~GatewayProcess()
    {
        if (m_pid > 0 && !m_exited) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    std::string output() const { return readFile(m_output); }

    // Polls the output for text with a deadline generous for a loaded machine.
    bool waitForOutput(const std::string& text, int seconds = 60) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (output().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The exit status, or -1 on a signal or when it does not end in time.
    int waitForExit(int seconds = 60)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    void signal(int number) const { kill(m_pid, number); }
    pid_t pid() const { return m_pid; }

private:
    std::string m_output;
    pid_t m_pid = -1;
    bool m_exited = false;
};

// CPU time a process has used so far (user and system, all threads), in ms.
inline double cpuMilliseconds(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += atof(field.c_str());
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

inline std::string gatewayBinary()
{
    return std::string(ZQ_BINARY_DIR) + "/clients/backend/lanthorne3";
}

} // namespace lanthorne_test
