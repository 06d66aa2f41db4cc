// SIPp's caller over TCP against the SIP handler over the real stack, beside
// SIPp's own answering side under the same load: calls per second held, failed
// calls, INVITE->200 round trips (p50, p99) and heap allocations per call after a
// warm-up run, the handler's, stack's and transport's apart from the benchmark
// application's own. What remains per call: the handler's call object, the
// offer's description handed to the application, the stack's copy of the answer
// its 200 keeps, and the asynchronous network layer's handler memory for each
// read and write the pending-connection thread hands to the service thread. The handler listens on loopback through AsyncServer; the
// application thread delivers changes and a worker answers each offer with SDES
// and releases each ended call. Each rate runs ZQ_BENCH_SIP_SECONDS seconds
// (default 30) with calls of 1 s, up to 500 at once.
#include "bench/bench_sip_handler_allocations.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/make_shared.hpp>

#include "bench/bench_sip_runtime.h"
#include "bench/bench_sipp.h"
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_socket/network_socket.h"
#include "common/network_socket_async/async_server.h"
#include "common/session_description/session_description.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sdp/sdp_parser.h"
#include "server/common/sip_handler/server_sip_handler.h"

namespace
{

using SipBenchAllocations::ApplicationScope;

using namespace bench_sip;
using namespace bench_sipp;

constexpr int kDefaultSeconds = 30;
constexpr int kMostCalls = 500;

HeapAllocator* runtime()
{
    static HeapAllocator* allocator = [] {
        HeapAllocator* made = heapRuntime();
        static QuietLogger socket_log;
        NetworkSocket::initialise(made, &socket_log);
        return made;
    }();
    return allocator;
}

// One SIPp caller run against the target; its counts and round trips.
Run call(uint16_t target, int rate, int duration)
{
    ApplicationScope application;
    return callerRun("zq_bench_sip_handler_", target, rate, duration, kMostCalls);
}

const char* kAnswer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                      "m=audio 40000 RTP/SAVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
                      "a=sendrecv\r\n";

class Application;

// One answered call: released through the worker when the peer's BYE arrives.
class Client final : public ServerSipHandlerClientCall
{
public:
    Client(Application* application, ServerSipHandlerCallInterface* call) : m_application(application), m_call(call) {}
    void sipHandlerCall_remoteTeardown(Sip::CALL_DISCONNECT_REASON) override;

private:
    Application* m_application;
    ServerSipHandlerCallInterface* m_call;
};

// The application: a delivery thread and a worker that answers and releases calls.
class Application final : public ServerSipHandlerChangeHandler
{
public:
    explicit Application(ServerSipHandlerInterface* handler) : m_handler(handler)
    {
        std::thread([this] {
            for (;;) {
                m_handler->awaitChanges();
                std::lock_guard<std::mutex> guard(m_lock);
                m_handler->processChanges(this);
            }
        }).detach();
        std::thread([this] { work(); }).detach();
    }
    ServerSipHandlerClientCall* newIncomingCall(ServerSipHandlerCallInterface* call, bool, bool, bool,
                                                uint32_t cseq) override
    {
        return accept(call, nullptr, cseq);
    }
    ServerSipHandlerClientCall* newIncomingCall(ServerSipHandlerCallInterface* call, bool, bool, bool,
                                                SessionDescription* offer, uint32_t cseq) override
    {
        return accept(call, offer, cseq);
    }
    void post(std::function<void()> job)
    {
        ApplicationScope application;
        {
            std::lock_guard<std::mutex> guard(m_work_mutex);
            m_work.push_back(std::move(job));
        }
        m_wake.notify_one();
    }
private:
    ServerSipHandlerClientCall* accept(ServerSipHandlerCallInterface* call, SessionDescription* offer, uint32_t cseq)
    {
        ApplicationScope application;
        m_clients.emplace_back(this, call);
        post([call, offer, cseq] {
            SessionDescription* local = nullptr;
            {
                ApplicationScope answering;
                char scratch[512];
                SdpParser parser(scratch, sizeof(scratch), nullptr);
                local = parser.writeData(kAnswer, strlen(kAnswer)) ? parser.getSessionDescription() : nullptr;
                if (local != nullptr && offer != nullptr)
                    local->answerOffer(offer);
            }
            call->sipHandlerCall_setCapabilities(local, cseq);
            SessionDescription::free(local);
            SessionDescription::free(offer);
        });
        return &m_clients.back();
    }
    void work()
    {
        std::unique_lock<std::mutex> lock(m_work_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_work.empty(); });
            std::function<void()> job;
            {
                ApplicationScope application;
                job = std::move(m_work.front());
                m_work.pop_front();
            }
            lock.unlock();
            job();
            {
                ApplicationScope application;
                job = nullptr;
            }
            lock.lock();
        }
    }

    ServerSipHandlerInterface* m_handler;
    std::mutex m_lock;
    // Under m_lock (deliveries); kept for the program's life, as the handler may
    // still name a client in the turn that ends its call.
    std::list<Client> m_clients;
    std::mutex m_work_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_work;
};

void Client::sipHandlerCall_remoteTeardown(Sip::CALL_DISCONNECT_REASON)
{
    ServerSipHandlerCallInterface* call = m_call;
    m_application->post([call] { call->DestroySipHandlerCall(Sip::CALL_END_REASON_NONE); });
}

class Factory : public async_network::AsyncSocketStateFactory
{
public:
    explicit Factory(ServerSipHandlerInterface* handler) : m_handler(handler) {}
    boost::shared_ptr<async_network::AsyncSocketState> create() override { return m_handler->newSipTcpConnection(false); }

private:
    ServerSipHandlerInterface* m_handler;
};

// The handler, its listener and the application: made once for the program.
struct Service
{
    boost::shared_ptr<async_network::AsyncService> async = async_network::create_async_service(false);
    std::thread loop{[s = async]() { async_network::run(s); }};
    QuietLogger logger;
    ServerSipHandlerInterface* handler = nullptr;
    Application* application = nullptr;
    boost::shared_ptr<async_network::AsyncServer> server;
    uint16_t port = 0;

    Service()
    {
        HeapAllocator* allocator = runtime();
        port = freePort();
        ServerSipHandlerParametersImplementation parameters;
        parameters.allocator = allocator;
        parameters.stack_allocator = allocator;
        parameters.logger = &logger;
        parameters.max_calls = 500;
        parameters.async_service = async;
        parameters.tcp_listen_port = port;
        handler = createServerSipHandler(&parameters);
        if (handler == nullptr)
            return;
        application = new Application(handler);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
        server = async_network::AsyncServer::create_async_server(boost::make_shared<Factory>(handler), async,
                                                                 reinterpret_cast<const sockaddr*>(&at), nullptr);
        if (server)
            server->accept();
    }
    static Service& get()
    {
        static Service* service = new Service; // lives until the program exits
        return *service;
    }
};

void BM_SipHandler(benchmark::State& state)
{
    const int rate = int(state.range(0));
    const int duration = seconds(kDefaultSeconds);
    Service& service = Service::get();
    if (service.handler == nullptr || !service.server) {
        state.SkipWithError("handler did not start");
        return;
    }
    // Warm-up: pools, connections and the first descriptions are made here.
    call(service.port, rate, 2);
    for (auto _ : state) {
        const SipBenchAllocations::Meter meter;
        const Run run = call(service.port, rate, duration);
        // The handler's, the stack's and the transport's; the application's beside them.
        const double ours = double(meter.ours()), application = double(meter.application());
        const double calls = run.successful > 0 ? run.successful : 1;
        report(state, run, duration);
        state.counters["allocations_per_call"] = ours / calls;
        state.counters["application_allocations_per_call"] = application / calls;
    }
}

void BM_SippAnswering(benchmark::State& state)
{
    sippAgainstItself(state, "zq_bench_sip_handler_", seconds(kDefaultSeconds), kMostCalls);
}

} // namespace

// Rising rates; at 1 s per call the highest holds 500 calls at once.
BENCHMARK(BM_SipHandler)->Arg(100)->Arg(200)->Arg(300)->Arg(400)->Arg(500)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);
BENCHMARK(BM_SippAnswering)->Arg(100)->Arg(200)->Arg(300)->Arg(400)->Arg(500)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);
