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

#include "bench/bench_nginx.h"
#include "common/logging/logging_interface.h"
#include "common/network_socket_async/async_service.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/include/fastcgi.h"

namespace {

using namespace std::chrono_literals;
using namespace bench_nginx;

const std::string& replyBody()
{
    static const std::string body = [] {
        std::string text = "{\"data\":\"";
        text.append(1024 - text.size() - 2, 'x');
        return text + "\"}";
    }();
    return body;
}

// wrk's requests per second and 99th-percentile latency in ms.
bool runWrk(uint16_t port, int connections, double* rps, double* p99)
{
    return bench_nginx::runWrk("http://127.0.0.1:" + std::to_string(port) + "/api/reply", "", connections, rps, p99);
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
        ready = m_pid > 0 && listening(port, 500);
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
    Nginx nginx("zq_bench_fcgi_", responder.port, keepConn);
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
