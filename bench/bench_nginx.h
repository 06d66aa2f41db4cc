#pragma once
// The FastCGI benchmarks' surroundings: loopback ports, child processes that
// die with the benchmark, nginx in a private prefix passing /api/ to a
// FastCGI backend, libfcgi's one-thread responder as the reference, and
// wrk's figures.

#include "cmake/zq_test_ports.h"

#include <benchmark/benchmark.h>

#include <fcgiapp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench_nginx {

inline uint16_t freePort()
{
    return ZqTestPorts::freePort();
}

inline int connectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether something accepts connections on the port within tries * 10 ms.
inline bool listening(uint16_t port, int tries)
{
    for (int i = 0; i < tries; ++i) {
        int fd = connectTo(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A child that dies with this process, however it ends; its output to `out`.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& directory = "")
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        if (!directory.empty() && chdir(directory.c_str()) != 0)
            _exit(1);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline void stop(pid_t pid, int signal = SIGKILL)
{
    if (pid > 0) {
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
    }
}

// A command's standard output without its trailing line ends.
inline std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// nginx on loopback in a private prefix (/tmp/<prefix>XXXXXX), one process,
// passing /api/ to the FastCGI backend; ready once it accepts within 30 s.
class Nginx
{
public:
    Nginx(const char* prefix, uint16_t backend, bool keepConn)
    {
        std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
        m_dir = mkdtemp(pattern.data());
        port = freePort();
        std::system(("cp /etc/nginx/fastcgi_params " + m_dir + "/").c_str());
        std::string upstream = keepConn ? "backend" : "127.0.0.1:" + std::to_string(backend);
        std::ofstream(m_dir + "/nginx.conf")
            << "master_process off;\npid " << m_dir << "/nginx.pid;\nerror_log " << m_dir << "/error.log;\n"
            << "events { worker_connections 4096; }\n"
            << "http {\n  access_log off;\n"
            << "  client_body_temp_path " << m_dir << "/body;\n  fastcgi_temp_path " << m_dir << "/fastcgi;\n"
            << "  proxy_temp_path " << m_dir << "/proxy;\n  uwsgi_temp_path " << m_dir << "/uwsgi;\n"
            << "  scgi_temp_path " << m_dir << "/scgi;\n"
            << "  upstream backend { server 127.0.0.1:" << backend << "; keepalive 64; }\n"
            << "  server {\n    listen 127.0.0.1:" << port << " backlog=4096;\n    location /api/ {\n"
            << "      include fastcgi_params;\n      fastcgi_pass " << upstream << ";\n"
            << "      fastcgi_keep_conn " << (keepConn ? "on" : "off") << ";\n    }\n  }\n}\n";
        m_pid = spawn({"/usr/sbin/nginx", "-p", m_dir, "-c", m_dir + "/nginx.conf", "-e", m_dir + "/error.log", "-g",
                       "daemon off;"},
                      m_dir + "/stdout.log");
        ready = m_pid > 0 && listening(port, 3000);
    }
    ~Nginx()
    {
        stop(m_pid);
        std::system(("rm -rf " + m_dir).c_str());
    }
    uint16_t port = 0;
    bool ready = false;

private:
    std::string m_dir;
    pid_t m_pid = -1;
};

// wrk for 10 s against the URL (extra: wrk's options before it): requests
// per second and the 99th-percentile latency in ms. False, with wrk's output
// on standard error, when it failed or saw a non-2xx answer.
inline bool runWrk(const std::string& url, const std::string& extra, int connections, double* rps, double* p99)
{
    int threads = connections < 4 ? connections : 4;
    std::string out = run("wrk --latency -d 10s -t " + std::to_string(threads) + " -c " + std::to_string(connections) +
                          " " + extra + url + " 2>&1");
    size_t r = out.find("Requests/sec:");
    size_t p = out.find("99%");
    if (r == std::string::npos || p == std::string::npos || out.find("Non-2xx") != std::string::npos) {
        fprintf(stderr, "%s\n", out.c_str());
        return false;
    }
    try {
        *rps = std::stod(out.substr(r + 13));
        double value = std::stod(out.substr(p + 3));
        size_t unit = out.find_first_not_of(" .0123456789", p + 3);
        std::string suffix = out.substr(unit, 2);
        *p99 = suffix == "us" ? value / 1000 : suffix == "s\n" || suffix[0] == 's' ? value * 1000 : value;
    } catch (const std::exception&) {
        fprintf(stderr, "%s\n", out.c_str());
        return false;
    }
    return true;
}

// wrk at the load of state.range(0) connections against the path on nginx's
// port (extra: wrk's options before the URL); the figures as counters.
inline void measureWithWrk(benchmark::State& state, uint16_t port, const std::string& path, const std::string& extra)
{
    double rps = 0;
    double p99 = 0;
    for (auto _ : state) {
        if (!runWrk("http://127.0.0.1:" + std::to_string(port) + path, extra, int(state.range(0)), &rps, &p99)) {
            state.SkipWithError("wrk failed or saw errors");
            return;
        }
    }
    state.counters["requests_per_s"] = rps;
    state.counters["p99_ms"] = p99;
}

// The reference: libfcgi's accept loop in a process of its own, one thread,
// giving the same JSON body to every request (its request body read first
// when asked); ready once it accepts within tries * 10 ms.
class FcgiReference
{
public:
    FcgiReference(const std::string& json, bool readBody, int tries)
    {
        port = freePort();
        const std::string reply = "Status: 200 OK\r\nContent-Length: " + std::to_string(json.size()) +
                                  "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + json;
        pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(1);
            FCGX_Init();
            std::string address = "127.0.0.1:" + std::to_string(port);
            int fd = FCGX_OpenSocket(address.c_str(), 4096);
            FCGX_Request request;
            FCGX_InitRequest(&request, fd, 0);
            char body[4096];
            while (FCGX_Accept_r(&request) >= 0) {
                while (readBody && FCGX_GetStr(body, sizeof(body), request.in) > 0) {
                }
                FCGX_PutStr(reply.data(), int(reply.size()), request.out);
                FCGX_Finish_r(&request);
            }
            _exit(0);
        }
        ready = m_pid > 0 && listening(port, tries);
    }
    ~FcgiReference() { stop(m_pid); }
    FcgiReference(const FcgiReference&) = delete;
    FcgiReference& operator=(const FcgiReference&) = delete;
    uint16_t port = 0;
    bool ready = false;

private:
    pid_t m_pid = -1;
};

} // namespace bench_nginx
