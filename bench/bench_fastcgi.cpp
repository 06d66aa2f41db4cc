// Requests per second and 99th-percentile latency of the FastCGI responder
// behind nginx, measured with wrk, against a one-thread libfcgi responder
// (FCGX_Accept_r loop) giving the same 1 KB JSON reply through the same nginx.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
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

// Built once. The prefix {"data":" has 9 characters, 1024 − 9 − 2 = 1013 x's follow, and "} closes
// it, so the body is exactly 1,024 bytes.
const std::string& replyBody()
{
    static const std::string body = [] {
        std::string text = "{\"data\":\"";
        text.append(1024 - text.size() - 2, 'x');
        return text + "\"}";
    }();
    return body;
}

// Discards every message, so logging adds no cost to the measured path. The using-declaration
// keeps the base class's other vMessageLog overloads visible next to this override.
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
    // Registered under "reply", which the server's "/api" prefix turns into the /api/reply path
    // that wrk requests.
    ReplyHandler() : SimpleApiHandler({"reply"}) {}
    void getFn(const FastCgi::Request&, const NoHeaders&, uint32_t, FastCgi::Response* response) override
    {
        // Every GET gets status 200 and the same 1 KB body.
        response->setJsonResponse(200, replyBody().c_str());
    }
};

// Our responder on a service thread of its own.
class OurResponder
{
public:
    OurResponder()
    {
        // The environment is initialised only if no earlier responder has done so.
        if (zq_environment_memory_allocator == nullptr)
            zq_environment_initialise_multithreading(nullptr, true);
        zq_timer_init();
        m_service = async_network::create_async_service(false);
        m_server = FastCgi::createServer(std::make_unique<NoHeadersFactory>(), std::make_shared<NullLogger>(), "/api");
        m_server->addApiHandler(std::make_unique<ReplyHandler>());
        port = freePort();
        // ready is false when start fails. throughNginx then skips the benchmark.
        ready = m_server->start(m_service, port);
        // The thread holds its own copy of the service pointer while it runs the service.
        m_thread = std::thread([s = m_service]() { async_network::run(s); });
    }
    ~OurResponder()
    {
        // The server is released on the service thread. The 50 ms sleep gives that posted job time
        // to run before the service is stopped, its thread joined and the service shut down.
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
struct ReferenceResponder : FcgiReference
{
    ReferenceResponder() : FcgiReference(replyBody(), false, 500) {}
};

template <class Responder>
void throughNginx(benchmark::State& state, bool keepConn)
{
    // The responder is built first so that nginx can be pointed at its port. At scope end nginx is
    // destroyed before the responder.
    Responder responder;
    Nginx nginx("zq_bench_fcgi_", responder.port, keepConn);
    if (!responder.ready || !nginx.ready) {
        state.SkipWithError("responder or nginx did not start");
        return;
    }
    measureWithWrk(state, nginx.port, "/api/reply", "");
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

// Each benchmark runs once for each argument 1, 50 and 200, as a single iteration because wk's own
// run is the measurement. Times are shown in seconds.
#define LOADS ->Arg(1)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond)
BENCHMARK(BM_Ours_KeepConnOff) LOADS;
BENCHMARK(BM_LibfcgiReference_KeepConnOff) LOADS;
BENCHMARK(BM_Ours_KeepConnOn) LOADS;

} // namespace
