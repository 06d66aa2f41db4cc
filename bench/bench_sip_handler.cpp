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

class HeapAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 16; }
};

class QuietLogger : public LoggingInterface
{
public:
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

HeapAllocator* runtime()
{
    static HeapAllocator* allocator = [] {
        auto* made = new HeapAllocator;
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(made, true);
        zq_environment_initialise_mutex_debug(false, false);
        zq_timer_init();
        static QuietLogger socket_log;
        NetworkSocket::initialise(made, &socket_log);
        return made;
    }();
    return allocator;
}

uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at));
    socklen_t length = sizeof(at);
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    close(fd);
    return ntohs(at.sin_port);
}

int seconds()
{
    const char* text = getenv("ZQ_BENCH_SIP_SECONDS");
    int value = text != nullptr ? atoi(text) : 0;
    return value > 0 ? value : 30;
}

struct Run
{
    int status = -1;
    double successful = 0, failed = 0, p50 = 0, p99 = 0;
};

std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream parts(line);
    for (std::string f; std::getline(parts, f, ';');)
        fields.push_back(f);
    return fields;
}

// One SIPp caller run against the target; its counts and round trips.
Run call(uint16_t target, int rate, int duration)
{
    ApplicationScope application;
    char directory[] = "/tmp/zq_bench_sip_handler_XXXXXX";
    Run run;
    if (mkdtemp(directory) == nullptr)
        return run;
    const std::string dir = directory;
    const std::string command = "cd " + dir + " && timeout " + std::to_string(duration + 60) +
                                " sipp -sn uac -t t1 127.0.0.1:" + std::to_string(target) + " -i 127.0.0.1 -p " +
                                std::to_string(freePort()) + " -r " + std::to_string(rate) + " -m " +
                                std::to_string(rate * duration) +
                                " -l 500 -d 1000 -nostdin -trace_rtt -rtt_freq 1 -trace_stat -fd 1 > sipp.out 2>&1";
    const int status = system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The statistics file: the last line's cumulative successful and failed calls.
    const std::string listing = "ls " + dir + "/*_rtt.csv " + dir + "/*_.csv 2>/dev/null > " + dir + "/files";
    if (system(listing.c_str()) != 0)
        return run;
    std::ifstream files(dir + "/files");
    std::vector<double> times;
    for (std::string file; std::getline(files, file);) {
        std::ifstream in(file);
        const bool rtt = file.find("_rtt.csv") != std::string::npos;
        std::string header, line, last;
        std::getline(in, header);
        const std::vector<std::string> names = fieldsOf(header);
        while (std::getline(in, line)) {
            if (!rtt) {
                last = line;
                continue;
            }
            const std::vector<std::string> fields = fieldsOf(line);
            if (fields.size() >= 3)
                times.push_back(atof(fields[2].c_str()));
        }
        const std::vector<std::string> fields = fieldsOf(last);
        for (size_t i = 0; !rtt && i < names.size() && i < fields.size(); ++i) {
            if (names[i] == "SuccessfulCall(C)")
                run.successful = atof(fields[i].c_str());
            else if (names[i] == "FailedCall(C)")
                run.failed = atof(fields[i].c_str());
        }
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        run.p50 = times[times.size() / 2];
        run.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    }
    system(("rm -rf " + dir).c_str());
    return run;
}

void report(benchmark::State& state, const Run& run, int duration)
{
    state.SetIterationTime(duration);
    state.counters["calls_per_s"] = run.successful / duration;
    state.counters["failed"] = run.failed;
    state.counters["invite_200_p50_ms"] = run.p50;
    state.counters["invite_200_p99_ms"] = run.p99;
    if (run.status != 0 || run.failed > 0)
        state.SkipWithError("SIPp reported failed calls");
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
    const int duration = seconds();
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
    const int rate = int(state.range(0));
    const int duration = seconds();
    const uint16_t port = freePort();
    const pid_t answering = fork();
    if (answering == 0) {
        setpgid(0, 0);
        const std::string port_text = std::to_string(port);
        if (freopen("/dev/null", "w", stdout) == nullptr)
            _exit(127);
        execlp("sipp", "sipp", "-sn", "uas", "-t", "t1", "-i", "127.0.0.1", "-p", port_text.c_str(), "-nostdin",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (auto _ : state)
        report(state, call(port, rate, duration), duration);
    kill(-answering, SIGTERM);
    waitpid(answering, nullptr, 0);
}

} // namespace

// Rising rates; at 1 s per call the highest holds 500 calls at once.
BENCHMARK(BM_SipHandler)->Arg(100)->Arg(200)->Arg(300)->Arg(400)->Arg(500)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);
BENCHMARK(BM_SippAnswering)->Arg(100)->Arg(200)->Arg(300)->Arg(400)->Arg(500)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);
