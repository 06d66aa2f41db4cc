// Media data plane throughput and latency.
//   Receive: datagrams per second delivered across 1,000 loopback ports by the eight
//   receive threads, against a plain epoll + recvmmsg loop (eight threads) on the same
//   sockets in the same run; goal: at least 80 % of the plain loop's rate. The delivery
//   latency p99 (send to callback) is reported for both.
//   Send: one datagram by egress safe handle against a raw sendto on the same socket;
//   goal: under 10 % overhead. BM_SendBySafeHandleVsRaw alternates blocks of both on
//   the thread's CPU clock (its ratio counter is the figure); the four-thread runs
//   show whether senders on different egresses wait for each other.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_thread_clocks.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_network_data_layer/zq_network_data_layer.h"

namespace {

// Number of loopback sockets. Each sendRound sends one datagram to each of them, so one benchmark
// iteration stands for kPorts deliveries, and the rate is iterations × kPorts / seconds.
constexpr int kPorts = 1000;
// Used only by the plain loop. Socket i is handled by thread i % kThreads, so each of the eight
// threads epolls 125 of the 1,000 sockets.
constexpr int kThreads = 8;
// Length of every datagram sent. It must stay at least 16, or recordDelivery finds no time stamp
// in bytes 8..15 and records no latency.
constexpr size_t kPayload = 172;  // a 20 ms G.711 RTP packet
// Capacity of the latency store, 1,048,576 samples. Deliveries beyond it in one run are still
// counted but not sampled.
constexpr size_t kLatencySamples = 1 << 20;

// The same clock stamps the datagram in sendRound and is read again in recordDelivery on a receive
// thread, so their difference is the delivery time. p99us treats the units as nanoseconds.
uint64_t nowNs()
{
    return zq_native_clock_value();
}

// Sample store written at once by every receive thread without a lock. Each add claims its own
// slot, and p99us reads only the slots claimed so far.
struct Latencies
{
    std::vector<uint64_t> samples = std::vector<uint64_t>(kLatencySamples);
    std::atomic<size_t> count{0};
    void add(uint64_t ns)
    {
        // The relaxed fetch_add gives each caller a distinct index, so two threads never write the
        // same slot.
        const size_t i = count.fetch_add(1, std::memory_order_relaxed);
        // Once count passes the capacity, the sample is dropped but count keeps growing. This is
        // why p99us clamps with std::min.
        if (i < kLatencySamples)
            samples[i] = ns;
    }
    double p99us()
    {
        const size_t n = std::min(count.load(), kLatencySamples);
        if (n == 0)
            return 0;
        // Works on a copy so that samples keeps its slot order. nth_element only partly orders the
        // copy. For example, with n = 1000 the element at index 990 is the 991st smallest value.
        std::vector<uint64_t> sorted(samples.begin(), samples.begin() + n);
        std::nth_element(sorted.begin(), sorted.begin() + n * 99 / 100, sorted.end());
        // Divides by 1000 to turn nanoseconds into microseconds.
        return sorted[n * 99 / 100] / 1000.0;
    }
    // Only the count is cleared. Old values are overwritten by later adds, and p99us never reads
    // past count.
    void reset() { count = 0; }
};

// Shared state built once by world() and used by every benchmark. It holds the 1,000 sockets that
// both receive paths read, the one sender socket, the delivery counter that waiters poll, and the
// plain loop's rate that BM_ReceiveThreads compares against.
struct World
{
    MemoryAllocator* allocator = nullptr;
    ZqNetworkDataLayer* layer = nullptr;
    IpAddress loopback{};
    // sockets[i] and addresses[i] describe the same port; both are pushed in the same loop step.
    std::vector<NetworkSocketUdp*> sockets;
    std::vector<sockaddr_in> addresses;
    std::vector<ZqNetworkDataPort*> ports;
    // One unbound UDP socket from which sendRound reaches every port.
    int sender = -1;
    // Never reset across benchmarks. Each benchmark takes the current value as its baseline and
    // adds kPorts per round.
    std::atomic<uint64_t> delivered{0};
    Latencies latency;
    // Set only by BM_PlainRecvmmsgLoop. While it is still zero, BM_ReceiveThreads leaves out its
    // ratio counter.
    double plain_rate = 0;

    World()
    {
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(nullptr, true);
        allocator = MemoryAllocatorProviderBasic::Create(16);
        NetworkSocket::initialise(allocator, nullptr);
        ZqNetworkDataLayerParametersImplementation parameters;
        parameters.allocator = allocator;
        parameters.egress_helper_count = 10000;
        parameters.use_rx_poll = true;
        // The data layer is created here but gets its ports only in BM_ReceiveThreads. Until then
        // the sockets are read by nobody but the plain loop.
        layer = ZqNetworkDataLayer::Create(&parameters);
        ipAddressFromString(&loopback, "127.0.0.1", 9);
        for (int i = 0; i < kPorts; i++) {
            // The bound port is read back with getPortNumber below to build the address that
            // sendRound targets.
            NetworkSocketUdp* s = NetworkSocket::createUdp(0, &loopback);
            int size = 1 << 20;
            // Asks for a 1 MiB receive queue per socket. The kernel may cap it at its own limit.
            setsockopt(s->getFd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            sockets.push_back(s);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(s->getPortNumber());
            addresses.push_back(a);
        }
        sender = socket(AF_INET, SOCK_DGRAM, 0);
    }

    // One datagram to every port, sent in bursts of 50 with the send time stamped just
    // before each burst (bytes 8..15), so the latency is that of delivery, not of the round.
    void sendRound()
    {
        // Twenty sendmmsg bursts per round (1000 / 50). std::min trims a last, shorter burst when
        // kPorts is not a multiple of 50.
        constexpr int kBurst = 50;
        mmsghdr messages[kBurst];
        iovec vectors[kBurst];
        uint8_t stamped[kBurst][kPayload];
        for (int base = 0; base < kPorts; base += kBurst) {
            const int count = std::min(kBurst, kPorts - base);
            // One reading per burst. All 50 datagrams of a burst carry the same send time.
            const uint64_t t = nowNs();
            for (int i = 0; i < count; i++) {
                memset(stamped[i], 0x80, 8);
                memcpy(stamped[i] + 8, &t, 8);
                vectors[i].iov_base = stamped[i];
                vectors[i].iov_len = kPayload;
                memset(&messages[i], 0, sizeof(messages[i]));
                messages[i].msg_hdr.msg_name = &addresses[base + i];
                messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            int sent = 0;
            // sendmmsg may accept fewer messages than asked, so the loop resumes at the first
            // unsent one. On zero or error the rest of the burst is dropped, and waitDelivered
            // then times out.
            while (sent < count) {
                const int n = sendmmsg(sender, messages + sent, count - sent, 0);
                if (n <= 0)
                    break;
                sent += n;
            }
        }
    }

    // Waits until `target` deliveries, at most 2 s.
    bool waitDelivered(uint64_t target)
    {
        // 2,000,000,000 ns, that is 2 s from now.
        const uint64_t deadline = nowNs() + 2000000000ull;
        // Yields so that the waiting sender does not take a core from the receivers.
        while (delivered.load(std::memory_order_acquire) < target) {
            if (nowNs() > deadline)
                return false;
            sched_yield();
        }
        return true;
    }
};

World& world()
{
    // A function-local static is initialised once, even when first reached from several threads.
    // The World is never destroyed.
    static World* w = new World();
    return *w;
}

// Called by both receive paths for each datagram. Example: stamped at 1,000,000 ns and run at
// 1,045,000 ns gives a 45,000 ns sample, 45 µs.
void recordDelivery(const uint8_t* data, uint32_t length)
{
    World& w = world();
    // Datagrams shorter than 16 bytes are counted but give no latency sample.
    if (length >= 16) {
        uint64_t sent = 0;
        memcpy(&sent, data + 8, 8);
        w.latency.add(nowNs() - sent);
    }
    w.delivered.fetch_add(1, std::memory_order_release);
}

// Plain loop: eight threads, each epolls its share of the sockets and drains them with recvmmsg.
void BM_PlainRecvmmsgLoop(benchmark::State& state)
{
    World& w = world();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // stop and w are captured by reference; t is copied, so each thread keeps its own index.
        threads.emplace_back([&, t] {
            // The same scheduling as the receive group: the highest SCHED_FIFO priority when allowed.
            sched_param param{};
            param.sched_priority = sched_get_priority_max(SCHED_FIFO);
            (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
            // The size argument must be positive but does not limit how many sockets can be added.
            const int ep = epoll_create(256);
            for (int i = t; i < kPorts; i += kThreads) {
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.fd = w.sockets[i]->getFd();
                epoll_ctl(ep, EPOLL_CTL_ADD, e.data.fd, &e);
            }
            constexpr int kBatch = 64;
            // static thread_local keeps the 128 KiB of buffers (64 × 2048) off the thread's stack,
            // one set per thread.
            static thread_local uint8_t buffers[kBatch][2048];
            mmsghdr messages[kBatch];
            iovec vectors[kBatch];
            sockaddr_storage from[kBatch];
            epoll_event events[256];
            while (!stop) {
                // The 1 ms timeout lets the thread see stop within about a millisecond even when
                // no datagram arrives.
                const int n = epoll_wait(ep, events, 256, 1);
                for (int e = 0; e < n; e++) {
                    // Drains one ready socket batch by batch until recvmmsg finds nothing. With
                    // level-triggered epoll, anything left would simply be reported again.
                    for (;;) {
                        for (int b = 0; b < kBatch; b++) {
                            // Re-armed before every batch because recvmmsg overwrites msg_namelen
                            // and msg_len.
                            vectors[b] = {buffers[b], sizeof(buffers[b])};
                            memset(&messages[b], 0, sizeof(messages[b]));
                            messages[b].msg_hdr.msg_iov = &vectors[b];
                            messages[b].msg_hdr.msg_iovlen = 1;
                            messages[b].msg_hdr.msg_name = &from[b];
                            messages[b].msg_hdr.msg_namelen = sizeof(from[b]);
                        }
                        const int got = recvmmsg(events[e].data.fd, messages, kBatch, MSG_DONTWAIT, nullptr);
                        // With MSG_DONTWAIT an empty queue gives -1 instead of blocking, which
                        // ends the drain.
                        if (got <= 0)
                            break;
                        for (int b = 0; b < got; b++)
                            recordDelivery(buffers[b], messages[b].msg_len);
                    }
                }
            }
            close(ep);
        });
    }
    // Starts this benchmark's p99 from an empty store.
    w.latency.reset();
    uint64_t expected = w.delivered.load();
    const uint64_t start = nowNs();
    for (auto _ : state) {
        w.sendRound();
        expected += kPorts;
        // Waits for all 1,000 datagrams of a round before sending the next, so only one round is
        // ever in flight. A lost datagram ends the run with an error.
        if (!w.waitDelivered(expected)) {
            state.SkipWithError("datagrams lost");
            break;
        }
    }
    // Measured before the threads are stopped, so joining them does not count against the rate.
    const double seconds = (nowNs() - start) / 1e9;
    stop = true;
    for (auto& t : threads)
        t.join();
    // Example: 5,000 iterations in 2 s gives 5,000 × 1,000 / 2 = 2.5 M datagrams/s.
    w.plain_rate = state.iterations() * kPorts / seconds;
    state.counters["datagrams_per_s"] = w.plain_rate;
    state.counters["latency_p99_us"] = w.latency.p99us();
    state.SetItemsProcessed(state.iterations() * kPorts);
}
// The receive work runs on other threads, so wall time is measured rather than this thread's CPU
// time.
BENCHMARK(BM_PlainRecvmmsgLoop)->UseRealTime()->MinTime(1.0);

// Ingress callback for every port. Only the data and length are used.
void ingressCount(void*, uintptr_t, const uint8_t* data, uint32_t length, const IpAddress*, uint32_t, uint64_t)
{
    recordDelivery(data, length);
}

void BM_ReceiveThreads(benchmark::State& state)
{
    World& w = world();
    // Ports and ingresses are attached on the first run only, because the library may call a
    // benchmark function more than once. In registration order the plain loop has already run and
    // joined its threads, so the sockets are no longer read by it.
    if (w.ports.empty()) {
        ZqNetworkDataIngressFilter any;
        any.any = true;
        for (auto* s : w.sockets) {
            ZqNetworkDataPort* port = w.layer->createPort(s, true);
            port->createIngress(ingressCount, nullptr, 0, any);
            w.ports.push_back(port);
        }
    }
    w.latency.reset();
    uint64_t expected = w.delivered.load();
    const uint64_t start = nowNs();
    for (auto _ : state) {
        w.sendRound();
        expected += kPorts;
        if (!w.waitDelivered(expected)) {
            state.SkipWithError("datagrams lost");
            break;
        }
    }
    const double seconds = (nowNs() - start) / 1e9;
    const double rate = state.iterations() * kPorts / seconds;
    state.counters["datagrams_per_s"] = rate;
    state.counters["latency_p99_us"] = w.latency.p99us();
    // Example: 2.0 M/s against a plain 2.5 M/s gives 0.8, just at the goal.
    if (w.plain_rate > 0)
        state.counters["ratio_to_plain"] = rate / w.plain_rate;  // goal >= 0.8
    state.SetItemsProcessed(state.iterations() * kPorts);
}
BENCHMARK(BM_ReceiveThreads)->UseRealTime()->MinTime(1.0);

// Sends: a sink socket that nobody reads (the kernel drops what overflows its queue).
struct SendPair
{
    NetworkSocketUdp* from = nullptr;
    NetworkSocketUdp* sink = nullptr;
    ZqNetworkDataPort* port = nullptr;
    ZqNetworkDataEgress* egress = nullptr;
    // Safe handle of the egress. It is what sendEgressData takes in place of the egress pointer.
    uint32_t handle = 0;
    SendPair()
    {
        World& w = world();
        from = NetworkSocket::createUdp(0, &w.loopback);
        sink = NetworkSocket::createUdp(0, &w.loopback);
        port = w.layer->createPort(from, false);
        // The egress is aimed at the sink's port, the same destination that sinkAddress gives the
        // raw path.
        egress = port->createEgress(&w.loopback, sink->getPortNumber());
        handle = egress->getSafeHandle();
    }
};

SendPair& sendPair()
{
    // One pair shared by the three single-thread send benchmarks, so raw and handle sends use the
    // same socket.
    static SendPair* p = new SendPair();
    return *p;
}

sockaddr_in sinkAddress(const SendPair& p)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(p.sink->getPortNumber());
    return to;
}

// One datagram a round, by raw sendto on the pair's socket.
void rawSends(benchmark::State& state, SendPair& p)
{
    uint8_t payload[kPayload];
    memset(payload, 0x80, sizeof(payload));
    const sockaddr_in to = sinkAddress(p);
    const int fd = p.from->getFd();
    // MSG_DONTWAIT makes a full queue give an error rather than block. DoNotOptimize keeps each
    // call and its result.
    for (auto _ : state)
        benchmark::DoNotOptimize(
            sendto(fd, payload, sizeof(payload), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
    state.SetItemsProcessed(state.iterations());
}

// One datagram a round, by the pair's safe handle.
void handleSends(benchmark::State& state, SendPair& p)
{
    World& w = world();
    uint8_t payload[kPayload];
    memset(payload, 0x80, sizeof(payload));
    for (auto _ : state)
        benchmark::DoNotOptimize(w.layer->sendEgressData(p.handle, payload, sizeof(payload)));
    state.SetItemsProcessed(state.iterations());
}

void BM_RawSendto(benchmark::State& state)
{
    rawSends(state, sendPair());
}
BENCHMARK(BM_RawSendto);

void BM_SendBySafeHandle(benchmark::State& state)
{
    handleSends(state, sendPair());
}
BENCHMARK(BM_SendBySafeHandle);

void BM_SendBySafeHandleVsRaw(benchmark::State& state)
{
    // Each iteration times 64 raw sends and then 64 handle sends, so every clock reading is spread
    // over 64 sends.
    constexpr int kBlock = 64;
    SendPair& p = sendPair();
    World& w = world();
    uint8_t payload[kPayload];
    memset(payload, 0x80, sizeof(payload));
    const sockaddr_in to = sinkAddress(p);
    const int fd = p.from->getFd();
    uint64_t raw_ns = 0;
    uint64_t handle_ns = 0;
    for (auto _ : state) {
        // The thread CPU clock leaves out time the thread is not running, so both halves are
        // compared on the CPU they use.
        const uint64_t t0 = bench_clocks::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < kBlock; i++)
            benchmark::DoNotOptimize(
                sendto(fd, payload, sizeof(payload), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
        const uint64_t t1 = bench_clocks::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < kBlock; i++)
            benchmark::DoNotOptimize(w.layer->sendEgressData(p.handle, payload, sizeof(payload)));
        const uint64_t t2 = bench_clocks::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        raw_ns += t1 - t0;
        handle_ns += t2 - t1;
    }
    const double sends = double(state.iterations()) * kBlock;
    state.counters["raw_ns"] = double(raw_ns) / sends;
    state.counters["handle_ns"] = double(handle_ns) / sends;
    // Example: 64,000 ns raw and 70,400 ns by handle gives 1.1, that is 10 % overhead. A zero raw
    // total is replaced by 1 to avoid dividing by zero.
    state.counters["ratio"] = double(handle_ns) / double(raw_ns ? raw_ns : 1);
}
BENCHMARK(BM_SendBySafeHandleVsRaw);

// Four threads, each sending on a port and socket of its own, as the media
// threads of different calls do.
SendPair& threadSendPair(int thread)
{
    // All four pairs are made by whichever thread first reaches this line. Static initialisation
    // makes the others wait, and thread % 4 gives each of the four threads its own pair.
    static SendPair* pairs[4] = {new SendPair(), new SendPair(), new SendPair(), new SendPair()};
    return *pairs[thread % 4];
}

void BM_RawSendtoThreads(benchmark::State& state)
{
    rawSends(state, threadSendPair(state.thread_index()));
}
// Four threads each send on their own pair. Wall time shows whether they slow each other down.
BENCHMARK(BM_RawSendtoThreads)->Threads(4)->UseRealTime();

void BM_SendBySafeHandleThreads(benchmark::State& state)
{
    handleSends(state, threadSendPair(state.thread_index()));
}
BENCHMARK(BM_SendBySafeHandleThreads)->Threads(4)->UseRealTime();

} // namespace
