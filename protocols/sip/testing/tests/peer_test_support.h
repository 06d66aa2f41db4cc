#pragma once
// Helpers of the peer tests: free loopback ports, running a peer program
// with a time limit, reading its message trace.

#include "cmake/zq_test_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace PeerTest
{

// A free loopback port, not handed to any other test process (see zq_test_ports.h).
inline uint16_t freePort(int /*type*/ = SOCK_STREAM, const char* address = "127.0.0.1")
{
    return ZqTestPorts::freePort(address);
}

// A free port whose next port is free too, for peers (baresip) that put TLS one above:
// every port handed out keeps its neighbour free.
inline uint16_t freePortPair()
{
    return freePort();
}

// linphonecsh reaches its daemon through one fixed socket in /tmp, so two tests driving
// linphone that way at once would drive each other's daemon: each holds this lock.
class LinphoneCshLock
{
public:
    LinphoneCshLock() : m_fd(open("/tmp/zq-linphonecsh.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600))
    {
        if (m_fd >= 0)
            flock(m_fd, LOCK_EX);
    }
    ~LinphoneCshLock()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    LinphoneCshLock(const LinphoneCshLock&) = delete;
    LinphoneCshLock& operator=(const LinphoneCshLock&) = delete;

private:
    int m_fd;
};

inline std::string scratchDirectory()
{
    char path[] = "/tmp/zq_sip_peer_XXXXXX";
    return mkdtemp(path) != nullptr ? path : "/tmp";
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The command's exit status (-1 when it did not exit normally).
inline int run(const std::string& command)
{
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The SIP messages of a SIPp message trace, each from its start line.
inline std::vector<std::string> tracedMessages(const std::string& trace)
{
    std::vector<std::string> messages;
    std::istringstream in(trace);
    std::string line, current;
    bool inMessage = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        bool start = line.rfind("SIP/2.0 ", 0) == 0 ||
                     (line.size() > 8 && line.compare(line.size() - 8, 8, " SIP/2.0") == 0);
        if (start && line.find("----") == std::string::npos) {
            if (inMessage)
                messages.push_back(current);
            current = line + "\n";
            inMessage = true;
        } else if (line.rfind("----", 0) == 0 || line.find("message sent") != std::string::npos ||
                   line.find("message received") != std::string::npos) {
            if (inMessage)
                messages.push_back(current);
            inMessage = false;
            current.clear();
        } else if (inMessage) {
            current += line + "\n";
        }
    }
    if (inMessage)
        messages.push_back(current);
    return messages;
}

// The value of a header line of one traced message ("" when absent).
inline std::string header(const std::string& message, const std::string& name)
{
    std::istringstream in(message);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
    }
    return "";
}

// A throwaway certificate for localhost and 127.0.0.1, made once per run.
struct Certificate
{
    std::string dir, cert, key;
    bool ok = false;
    static const Certificate& get()
    {
        static Certificate c = [] {
            Certificate made;
            char dir[] = "/tmp/sip_peer_tls_XXXXXX";
            if (mkdtemp(dir) == nullptr)
                return made;
            made.dir = dir;
            static std::string removal = "rm -rf " + made.dir;
            atexit([] { run(removal); });
            made.cert = made.dir + "/cert.pem";
            made.key = made.dir + "/key.pem";
            made.ok = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                          made.key + " -out " + made.cert + " >/dev/null 2>&1") == 0;
            return made;
        }();
        return c;
    }
};

// A program started in the background, stopped (by its own id) when this goes.
class Background
{
public:
    explicit Background(const std::string& command)
    {
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Background()
    {
        if (m_pid > 0) {
            kill(-m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// Polls the socket table (without connecting) until a TCP port on the
// loopback address listens.
inline bool waitForListener(uint16_t port, int attempts = 1200) // 30 s: a peer starts slowly on a loaded machine
{
    std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "' | grep -q LISTEN";
    for (int i = 0; i < attempts; ++i) {
        if (run(command) == 0)
            return true;
        usleep(25000);
    }
    return false;
}

} // namespace PeerTest
