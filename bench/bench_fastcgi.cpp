// Requests per second and 99th-percentile latency of the FastCGI responder
// behind nginx, measured with wrk, against a one-thread libfcgi responder
// (FCGX_Accept_r loop) giving the same 1 KB JSON reply through the same nginx.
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/logging/logging_interface.h"
#include "common/network_socket_async/async_service.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/include/fastcgi.h"

namespace {

using namespace std::chrono_literals;

const std::string& replyBody()
{
    static const std::string body = [] {
        std::string text = "{\"data\":\"";
        text.append(1024 - text.size() - 2, 'x');
        return text + "\"}";
    }();
    return body;
}

uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in));
    socklen_t len = sizeof(in);
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    close(fd);
    return ntohs(in.sin_port);
}

bool listening(uint16_t port)
{
    for (int i = 0; i < 500; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0;
        close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A child that dies with this process, however it ends.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out)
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
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// nginx on loopback in a private prefix, one process, passing /api/ to the backend.
class Nginx
{
public:
    Nginx(uint16_t backend, bool keepConn)
    {
        char pattern[] = "/tmp/zq_bench_fcgi_XXXXXX";
        m_dir = mkdtemp(pattern);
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
        ready = m_pid > 0 && listening(port);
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

// wrk's requests per second and 99th-percentile latency in ms.
bool runWrk(uint16_t port, int connections, double* rps, double* p99)
{
    int threads = connections < 4 ? connections : 4;
    std::string command = "wrk --latency -d 10s -t " + std::to_string(threads) + " -c " + std::to_string(connections) +
                          " http://127.0.0.1:" + std::to_string(port) + "/api/reply 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    size_t r = out.find("Requests/sec:");
    size_t p = out.find("99%");
    if (r == std::string::npos || p == std::string::npos || out.find("Non-2xx") != std::string::npos)
        return false;
    *rps = std::stod(out.substr(r + 13));
    double value = std::stod(out.substr(p + 3));
    size_t unit = out.find_first_not_of(" .0123456789", p + 3);
    std::string suffix = out.substr(unit, 2);
    *p99 = suffix == "us" ? value / 1000 : suffix == "s\n" || suffix[0] == 's' ? value * 1000 : value;
    return true;
}

class NullLogger : public LoggingInterface
{
public:
    using LoggingInterface::vMessageLog;
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

class NoHeaders : public FastCgi::HeaderData
{
};

class NoHeadersFactory : public FastCgi::HeaderDataFactory
{
public:
    std::unique_ptr<FastCgi::HeaderData> createHeaderData() const override { return std::make_unique<NoHeaders>(); }
};

class ReplyHandler : public FastCgi::SimpleApiHandler<NoHeaders>
{
public:
    ReplyHandler() : SimpleApiHandler({"reply"}) {}
    void getFn(const FastCgi::Request&, const NoHeaders&, uint32_t, FastCgi::Response* response) override
    {
        response->setJsonResponse(200, replyBody().c_str());
    }
};

// Our responder on a service thread of its own.
class OurResponder
{
public:
    OurResponder()
    {
        if (zq_environment_memory_allocator == nullptr)
            zq_environment_initialise_multithreading(nullptr, true);
        zq_timer_init();
        m_service = async_network::create_async_service(false);
        m_server = FastCgi::createServer(std::make_unique<NoHeadersFactory>(), std::make_shared<NullLogger>(), "/api");
        m_server->addApiHandler(std::make_unique<ReplyHandler>());
        port = freePort();
        ready = m_server->start(m_service, port);
        m_thread = std::thread([s = m_service]() { async_network::run(s); });
    }
    ~OurResponder()
    {
        async_network::post(m_service, [this]() { m_server.reset(); });
        std::this_thread::sleep_for(50ms);
        async_network::stop(m_service);
        m_thread.join();
        async_network::shutdown(m_service);
    }
    uint16_t port = 0;
    bool ready = false;

private:
    boost::shared_ptr<async_network::AsyncService> m_service;
    std::shared_ptr<FastCgi::Server> m_server;
    std::thread m_thread;
};

// The reference: libfcgi's accept loop in a process of its own, one thread.
class ReferenceResponder
{
public:
    ReferenceResponder()
    {
        port = freePort();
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
            const std::string reply = "Status: 200 OK\r\nContent-Length: " + std::to_string(replyBody().size()) +
                                      "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" + replyBody();
            while (FCGX_Accept_r(&request) >= 0) {
                FCGX_PutStr(reply.data(), int(reply.size()), request.out);
                FCGX_Finish_r(&request);
            }
            _exit(0);
        }
        ready = m_pid > 0 && listening(port);
    }
    ~ReferenceResponder() { stop(m_pid); }
    uint16_t port = 0;
    bool ready = false;

private:
    pid_t m_pid = -1;
};

template <class Responder>
void throughNginx(benchmark::State& state, bool keepConn)
{
    Responder responder;
    Nginx nginx(responder.port, keepConn);
    if (!responder.ready || !nginx.ready) {
        state.SkipWithError("responder or nginx did not start");
        return;
    }
    double rps = 0;
    double p99 = 0;
    for (auto _ : state) {
        if (!runWrk(nginx.port, int(state.range(0)), &rps, &p99)) {
            state.SkipWithError("wrk failed or saw errors");
            return;
        }
    }
    state.counters["requests_per_s"] = rps;
    state.counters["p99_ms"] = p99;
}

void BM_Ours_KeepConnOff(benchmark::State& state)
{
    throughNginx<OurResponder>(state, false);
}
void BM_LibfcgiReference_KeepConnOff(benchmark::State& state)
{
    throughNginx<ReferenceResponder>(state, false);
}
void BM_Ours_KeepConnOn(benchmark::State& state)
{
    throughNginx<OurResponder>(state, true);
}

#define LOADS ->Arg(1)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)
BENCHMARK(BM_Ours_KeepConnOff) LOADS;
BENCHMARK(BM_LibfcgiReference_KeepConnOff) LOADS;
BENCHMARK(BM_Ours_KeepConnOn) LOADS;

} // namespace
