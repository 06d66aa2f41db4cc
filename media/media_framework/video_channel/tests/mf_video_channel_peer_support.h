/*
 * Shell helpers count a command as successful only when it exits normally with status 0. child
 * runs its command under sh -c and, on stop or destruction, sends SIGINT and waits for it; pid -1
 * then makes later stops do nothing. port_holder binds UDP port 0 on loopback so the system picks
 * a free port, which getsockname reads back.
 */
#pragma once
// Processes and sockets for the channel's tests with real peers: tool
// checks, shell commands, spawned children ended by SIGINT, and a bound
// loopback port that swallows what arrives.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Passed to posix_spawnp so the child gets the test's environment.
extern char** environ;

namespace mf_video_channel_test {

inline bool have(const char* program)
{
    return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool run(const std::string& command)
{
    const int rc = system(command.c_str());
    // -1 means no shell could be started. A command killed by a signal fails WIFEXITED.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

inline std::string read_text(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct child
{
    pid_t pid = -1;
    explicit child(const std::string& command)
    {
        const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
        // If the spawn fails, pid -1 makes stop do nothing.
        if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid = -1;
    }
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    ~child() { stop(); }
};

struct port_holder
{
    int fd = -1;
    uint16_t port = 0;
    port_holder()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        // If socket or bind fails, port stays 0.
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            socklen_t n = sizeof(a);
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
            port = ntohs(a.sin_port);
        }
    }
    ~port_holder()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace mf_video_channel_test
