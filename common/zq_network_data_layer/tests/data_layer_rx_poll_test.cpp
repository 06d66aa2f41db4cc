// The shared real-time receive group.
#include "common/zq_network_data_layer/tests/data_layer_test_support.h"
#include "common/zq_environment/tests/environment_test_support.h"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_HAVE_ASAN_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace {

// One group for the whole binary: in the program the group lives as long as the process.
ZqNetworkDataLayer* sharedLayer(LoggingInterface* logger)
{
    static ZqNetworkDataLayer* layer = nullptr;
    if (layer == nullptr) {
        ZqNetworkDataLayerParametersImplementation parameters;
        parameters.logger = logger;
        parameters.allocator = dataLayerTestAllocator();
        parameters.egress_helper_count = 64;
        parameters.use_rx_poll = true;
        layer = ZqNetworkDataLayer::Create(&parameters);
    }
    return layer;
}

CaptureLogger g_logger;

class DataLayerRxPoll : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_layer = sharedLayer(&g_logger);
        ASSERT_NE(nullptr, m_layer);
        ASSERT_NE(nullptr, m_layer->getRxPoll());
    }
    void TearDown() override
    {
        for (auto* ingress : m_ingresses)
            ingress->Destroy();
        for (auto* port : m_ports)
            ZqNetworkDataPort::Destroy(port);
    }
    ZqNetworkDataPort* newPort(bool shared = true)
    {
        IpAddress lo = loopback();
        ZqNetworkDataPort* port = m_layer->createPort(NetworkSocket::createUdp(0, &lo), shared);
        EXPECT_NE(nullptr, port);
        m_ports.push_back(port);
        return port;
    }
    ZqNetworkDataIngress* listen(ZqNetworkDataPort* port, uintptr_t value, bool rtp_only = false)
    {
        ZqNetworkDataIngressFilter f;
        f.rtp = rtp_only;
        f.any = !rtp_only;
        ZqNetworkDataIngress* ingress = port->createIngress(Recorder::callback, &m_recorder, value, f);
        m_ingresses.push_back(ingress);
        return ingress;
    }

    ZqNetworkDataLayer* m_layer = nullptr;
    std::vector<ZqNetworkDataPort*> m_ports;
    std::vector<ZqNetworkDataIngress*> m_ingresses;
    Recorder m_recorder;
};

TEST_F(DataLayerRxPoll, DeliversWholeDatagramsWithBatchTime)
{
    ZqNetworkDataPort* port = newPort();
    listen(port, 1);
    UdpSender sender;
    std::vector<uint8_t> big = rtpPacket(96, 1, 1, 5000 - 12);
    sender.send(port->getPortNumber(), big);
    ASSERT_TRUE(m_recorder.waitFor(1));
    auto d = m_recorder.deliveries();
    EXPECT_EQ(5000u, d[0].bytes.size());
    EXPECT_NE(0u, d[0].time_us);
    EXPECT_EQ(sender.port(), d[0].source_port);
}

TEST_F(DataLayerRxPoll, OneBatchSharesOneReceiveTime)
{
    ZqNetworkDataPort* port = newPort();
    // Queue datagrams before the port is registered so that the first wait finds them together.
    UdpSender sender;
    for (uint16_t i = 0; i < 5; i++)
        sender.send(port->getPortNumber(), rtpPacket(96, 1, i));
    usleep(20000);
    listen(port, 1);
    ASSERT_TRUE(m_recorder.waitFor(5));
    auto d = m_recorder.deliveries();
    for (auto& delivery : d)
        EXPECT_EQ(d[0].time_us, delivery.time_us);
}

TEST_F(DataLayerRxPoll, RegistrationIsOnceAndGoesToLeastLoadedThread)
{
    ZqNetworkDataRxPoll* group = m_layer->getRxPoll();
    ZqNetworkDataPort* port = newPort();
    listen(port, 1);
    const int32_t refs = port->m_ref_count.load();
    EXPECT_EQ(-1, group->portAdd(port));
    EXPECT_EQ(refs, port->m_ref_count.load());

    // Least loaded thread, lowest index among equals.
    std::vector<ZqNetworkDataPort*> extra;
    for (int i = 0; i < 9; i++) {
        int32_t loads[NETWORK_DATA_RX_POLL_THREADS];
        int32_t expected = 0;
        for (int t = 0; t < NETWORK_DATA_RX_POLL_THREADS; t++) {
            loads[t] = group->getThreadPortCount(t);
            if (loads[t] < loads[expected])
                expected = t;
        }
        ZqNetworkDataPort* p = newPort();
        listen(p, 2);
        int32_t thread = -1, slot = -1;
        group->getRegistration(p->getPortNumber(), &thread, &slot);
        EXPECT_EQ(expected, thread);
        EXPECT_GE(slot, 0);
    }
    // Removal clears the map and the reference.
    ZqNetworkDataPort* last = m_ports.back();
    const int32_t before = last->m_ref_count.load();
    EXPECT_EQ(0, group->portRemove(last));
    EXPECT_EQ(before - 1, last->m_ref_count.load());
    int32_t thread = 0;
    group->getRegistration(last->getPortNumber(), &thread, nullptr);
    EXPECT_EQ(-1, thread);
    EXPECT_EQ(-1, group->portRemove(last));
    // Destroy finds it unregistered and does not remove it twice.
}

// A spinning receive thread burns whatever CPU it is given; an idle one wakes once a
// millisecond (group) or blocks (own thread). Only the thread under test is measured, and
// against its own idle use in the same run, so other threads and a loaded machine do not
// count. A spinner given even a twentieth of a core over the window exceeds the margin.
constexpr int kCpuWindowMs = 1000;
constexpr int64_t kSpinMarginUs = 20000;

// Sends one datagram to the port and returns the receive thread that delivered it.
pthread_t receiveThreadOf(ZqNetworkDataPort* port, ReceiveThreadProbe* probe,
                          std::vector<ZqNetworkDataIngress*>* ingresses)
{
    ZqNetworkDataIngressFilter any;
    any.any = true;
    ingresses->push_back(port->createIngress(ReceiveThreadProbe::callback, probe, 0, any));
    UdpSender sender;
    sender.send(port->getPortNumber(), rtpPacket(96, 1));
    EXPECT_TRUE(waitUntil([&] { return probe->seen.load(); }));
    return probe->thread;
}

// Notes the thread that delivered each datagram and when, on the steady clock.
struct WakeProbe
{
    std::atomic<pid_t> tid{0};
    std::atomic<int64_t> delivered_ns{0};

    static void callback(void* context, uintptr_t, const uint8_t*, uint32_t, const IpAddress*, uint32_t, uint64_t)
    {
        WakeProbe* self = static_cast<WakeProbe*>(context);
        self->tid.store(static_cast<pid_t>(gettid()));
        self->delivered_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
    }
};

// Times a lone datagram after a quiet spell, from send to delivery: the wake-up path of an
// idle receive thread.
std::vector<int64_t> idleDeliveryDelaysUs(ZqNetworkDataPort* port, WakeProbe* probe, int samples)
{
    UdpSender sender;
    std::vector<int64_t> delays;
    for (int i = 0; i < samples; i++) {
        usleep(20000);
        probe->delivered_ns.store(0);
        const int64_t sent = std::chrono::steady_clock::now().time_since_epoch().count();
        sender.send(port->getPortNumber(), rtpPacket(96, 1, uint16_t(i)));
        if (!waitUntil([&] { return probe->delivered_ns.load() != 0; }))
            break;
        delays.push_back((probe->delivered_ns.load() - sent) / 1000);
    }
    std::sort(delays.begin(), delays.end());
    return delays;
}

// Wake-ups a thread of this process chose to sleep for (each idle epoll timeout is one).
long voluntarySwitches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// An idle group thread blocks until a datagram or its wake-up arrives: over two quiet
// seconds it neither wakes (a 1 ms poll would wake about 2000 times, however loaded the
// machine) nor uses CPU. A datagram at the idle port is still delivered as fast as a port
// whose own thread blocks in a receive, measured side by side in the same run.
TEST_F(DataLayerRxPoll, IdleGroupThreadSleepsAndWakesForADatagramAtOnce)
{
    ZqNetworkDataPort* shared = newPort();
    ZqNetworkDataPort* own = newPort(false);
    WakeProbe shared_probe;
    WakeProbe own_probe;
    ZqNetworkDataIngressFilter any;
    any.any = true;
    m_ingresses.push_back(shared->createIngress(WakeProbe::callback, &shared_probe, 0, any));
    m_ingresses.push_back(own->createIngress(WakeProbe::callback, &own_probe, 0, any));
    ReceiveThreadProbe thread_probe;
    const pthread_t thread = receiveThreadOf(shared, &thread_probe, &m_ingresses);
    ASSERT_TRUE(waitUntil([&] { return shared_probe.tid.load() != 0; }));
    const pid_t tid = shared_probe.tid.load();

    usleep(100000);
    const long switches_before = voluntarySwitches(tid);
    const int64_t idle_us = threadCpuUsOver(thread, 2000);
    const long switches = voluntarySwitches(tid) - switches_before;
    ASSERT_GE(switches_before, 0);
    ASSERT_GE(idle_us, 0);
    EXPECT_LT(switches, 20) << "an idle receive thread woke up";
    // The goal is under 1 % of a core for the whole process: 20 ms over 2 s.
    EXPECT_LT(idle_us, 20000) << "idle receive thread used CPU";

    constexpr int kSamples = 25;
    const std::vector<int64_t> own_us = idleDeliveryDelaysUs(own, &own_probe, kSamples);
    const std::vector<int64_t> shared_us = idleDeliveryDelaysUs(shared, &shared_probe, kSamples);
    ASSERT_EQ(size_t(kSamples), own_us.size());
    ASSERT_EQ(size_t(kSamples), shared_us.size());
    EXPECT_LE(shared_us[kSamples / 2], own_us[kSamples / 2] + 1000)
        << "median " << shared_us[kSamples / 2] << " us against a blocking receive's " << own_us[kSamples / 2];
}

TEST_F(DataLayerRxPoll, HungUpSocketDoesNotSpin)
{
    ZqNetworkDataPort* port = newPort();
    listen(port, 1);
    ReceiveThreadProbe probe;
    const pthread_t thread = receiveThreadOf(port, &probe, &m_ingresses);
    ASSERT_TRUE(probe.seen.load());
    const int64_t idle_us = threadCpuUsOver(thread, kCpuWindowMs);
    ASSERT_GE(idle_us, 0);
    // Shut down under the group's feet: the descriptor reports hang-up for ever.
    port->getSocket()->shutdown();
    EXPECT_TRUE(waitUntil([] { return g_logger.contains("hung up"); }));
    const int64_t hung_us = threadCpuUsOver(thread, kCpuWindowMs);
    EXPECT_LT(hung_us, 3 * idle_us + kSpinMarginUs) << "idle " << idle_us << " us";
}

TEST_F(DataLayerRxPoll, OwnThreadBacksOffOnShutDownSocket)
{
    ZqNetworkDataPort* port = newPort(false);
    listen(port, 1);
    ReceiveThreadProbe probe;
    const pthread_t thread = receiveThreadOf(port, &probe, &m_ingresses);
    ASSERT_TRUE(probe.seen.load());
    const int64_t idle_us = threadCpuUsOver(thread, kCpuWindowMs);
    ASSERT_GE(idle_us, 0);
    // Behind the port's back: every receive now returns 0 at once.
    port->getSocket()->shutdown();
    const int64_t shut_us = threadCpuUsOver(thread, kCpuWindowMs);
    EXPECT_LT(shut_us, 3 * idle_us + kSpinMarginUs) << "idle " << idle_us << " us";
    // The thread still ends when the port is destroyed (fixture tear-down).
}

// Empty datagrams are ignored at once: a flood of them beside a steady RTCP stream loses
// and delays nothing. Backing off after each one would let the socket's buffer fill with
// them and drop the stream.
TEST_F(DataLayerRxPoll, EmptyDatagramsDoNotStarveOwnThread)
{
    ZqNetworkDataPort* port = newPort(false);
    listen(port, 1);
    const uint16_t number = port->getPortNumber();
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> empties{0};
    std::thread flood([&] {
        UdpSender sender;
        const std::vector<uint8_t> nothing;
        while (!stop.load()) {
            for (int i = 0; i < 10; i++)
                sender.send(number, nothing);
            empties += 10;
            usleep(2000);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return empties.load() >= 500; }));
    UdpSender rtcp;
    constexpr size_t kReports = 100;
    for (size_t i = 0; i < kReports; i++) {
        rtcp.send(number, rtcpPacket());
        usleep(5000);
    }
    // Every report arrives while the flood goes on, and nothing empty is delivered.
    EXPECT_TRUE(m_recorder.waitFor(kReports)) << m_recorder.count() << " of " << kReports;
    const uint32_t flooded = empties.load();
    stop = true;
    flood.join();
    EXPECT_GE(flooded, 1000u);
    EXPECT_EQ(kReports, m_recorder.count());
    for (const Delivery& d : m_recorder.deliveries())
        EXPECT_EQ(rtcpPacket(), d.bytes);
}

TEST_F(DataLayerRxPoll, DestroyWhileTrafficFlowsIsSafe)
{
    UdpSender sender;
    constexpr uint32_t kRounds = 20;
    const uint32_t destroyed_before = network_data_layer_num_ports_destroyed.load();
    for (uint32_t round = 0; round < kRounds; round++) {
        IpAddress lo = loopback();
        ZqNetworkDataPort* port = m_layer->createPort(NetworkSocket::createUdp(0, &lo), true);
        ASSERT_NE(nullptr, port);
        ZqNetworkDataIngressFilter any;
        any.any = true;
        ZqNetworkDataIngress* ingress = port->createIngress(Recorder::callback, &m_recorder, 1, any);
        ASSERT_NE(nullptr, ingress);
        const uint16_t number = port->getPortNumber();
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            while (!stop)
                sender.send(number, rtpPacket(96, 1));
        });
        usleep(2000);
        ingress->Destroy();
        ZqNetworkDataPort::Destroy(port);
        stop = true;
        flood.join();
    }
    // Every port is freed once the receive threads let go of the datagrams in flight.
    EXPECT_TRUE(waitUntil([&] { return network_data_layer_num_ports_destroyed.load() - destroyed_before >= kRounds; }))
        << network_data_layer_num_ports_destroyed.load() - destroyed_before << " of " << kRounds << " ports freed";
}

TEST_F(DataLayerRxPoll, IngressAddedAfterDestroyDoesNotKeepThePortForEver)
{
    IpAddress lo = loopback();
    ZqNetworkDataPort* port = m_layer->createPort(NetworkSocket::createUdp(0, &lo), true);
    ASSERT_NE(nullptr, port);
    const uint16_t number = port->getPortNumber();
    // The egress keeps the port alive past Destroy.
    ZqNetworkDataEgress* egress = port->createEgress(&lo, 9);
    ASSERT_NE(nullptr, egress);
    ZqNetworkDataPort::Destroy(port);
    ZqNetworkDataIngressFilter any;
    any.any = true;
    ZqNetworkDataIngress* ingress = port->createIngress(Recorder::callback, &m_recorder, 1, any);
    ASSERT_NE(nullptr, ingress);
    int32_t thread = 0;
    m_layer->getRxPoll()->getRegistration(number, &thread, nullptr);
    EXPECT_EQ(-1, thread);
    const uint32_t destroyed = network_data_layer_num_ports_destroyed.load();
    ingress->Destroy();
    egress->Destroy();
    // The last user let go: the port (and its socket) is gone.
    EXPECT_EQ(destroyed + 1, network_data_layer_num_ports_destroyed.load());
}

TEST_F(DataLayerRxPoll, OwnThreadPortsAndSharedPortsCoexist)
{
    ZqNetworkDataPort* shared = newPort(true);
    ZqNetworkDataPort* own = newPort(false);
    listen(shared, 1);
    listen(own, 2);
    own->configureForMedia();
    EXPECT_TRUE(g_logger.contains("configureForMedia() when ingress thread running"));
    EXPECT_GE(own->getSocket()->getReceiveBufferSize(), 32000);
    UdpSender sender;
    sender.send(shared->getPortNumber(), rtpPacket(96, 1));
    sender.send(own->getPortNumber(), rtpPacket(96, 1));
    ASSERT_TRUE(m_recorder.waitFor(2));
    EXPECT_EQ(1u, m_recorder.countFor(1));
    EXPECT_EQ(1u, m_recorder.countFor(2));
}

#if ZQ_HAVE_ASAN_HOOKS
std::atomic<pthread_t> g_counted_thread{0};
std::atomic<uint64_t> g_allocations{0};

void countMalloc(const volatile void*, size_t)
{
    if (pthread_equal(pthread_self(), g_counted_thread.load()))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}
void ignoreFree(const volatile void*) {}

struct AllocationProbe
{
    std::atomic<uint32_t> calls{0};
    static void callback(void* context, uintptr_t, const uint8_t*, uint32_t, const IpAddress*, uint32_t, uint64_t)
    {
        AllocationProbe* self = static_cast<AllocationProbe*>(context);
        // Count from the receive thread from here on.
        if (self->calls.fetch_add(1) == 0)
            g_counted_thread = pthread_self();
    }
};

TEST_F(DataLayerRxPoll, ReceivePathAllocatesNothing)
{
    __sanitizer_install_malloc_and_free_hooks(countMalloc, ignoreFree);
    ZqNetworkDataPort* port = newPort();
    AllocationProbe probe;
    ZqNetworkDataIngressFilter f;
    f.rtp = true;
    f.timestamp = true;
    m_ingresses.push_back(port->createIngress(AllocationProbe::callback, &probe, 0, f));
    ZqNetworkDataIngressFilter stun;
    stun.stun = true;
    m_ingresses.push_back(port->createIngress(AllocationProbe::callback, &probe, 0, stun));
    UdpSender sender;
    sender.send(port->getPortNumber(), rtpPacket(96, 1));
    ASSERT_TRUE(waitUntil([&] { return probe.calls.load() != 0; }));
    ASSERT_EQ(1u, probe.calls.load());
    g_allocations = 0;
    // RTP, a Data indication (two STUN parses, two deliveries) and ChannelData, 100 rounds;
    // each round is taken in before the next is sent, so that a loaded
    // machine's receive buffer never drops one.
    for (int i = 0; i < 100; i++) {
        sender.send(port->getPortNumber(), rtpPacket(96, 1, static_cast<uint16_t>(i)));
        sender.send(port->getPortNumber(), dataIndication(rtpPacket(96, 1)));
        sender.send(port->getPortNumber(), channelData(0x4000, rtpPacket(96, 1)));
        const uint32_t due = 1 + 4 * uint32_t(i + 1);
        ASSERT_TRUE(waitUntil([&] { return probe.calls.load() >= due; })) << "round " << i;
    }
    EXPECT_EQ(401u, probe.calls.load());
    EXPECT_EQ(0u, g_allocations.load());
    g_counted_thread = 0;
}
#endif

// epollStatFn writes a fixed system path, so it runs in a fresh process of
// this binary whose root is a private tmpfs holding /secure/logs. The mount
// namespace and root are set up while that process is still single-threaded;
// only then are the group's threads started.
const char kStatisticsChildVariable[] = "ZQ_EPOLL_STATISTICS_CHILD";
const char kStatisticsMarker[] = "statistics line: ";

[[noreturn]] void statisticsChildFail(const char* what)
{
    printf("child failed: %s (errno %d)\n", what, errno);
    fflush(stdout);
    _exit(1);
}

TEST(DataLayerRxPollChild, StatisticsFile)
{
    const char* dir = getenv(kStatisticsChildVariable);
    if (dir == nullptr)
        GTEST_SKIP() << "runs only when started by DataLayerRxPoll.StatisticsFileInPrivateNamespace";
    if (thread_count() != 1)
        statisticsChildFail("more than one thread before the namespace set-up");
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir, "tmpfs", 0, "size=1m") != 0)
        statisticsChildFail("mount namespace refused");
    const std::string logs = std::string(dir) + "/secure/logs";
    if (mkdir((std::string(dir) + "/secure").c_str(), 0700) != 0 || mkdir(logs.c_str(), 0700) != 0)
        statisticsChildFail("mkdir");

    // The group's threads inherit the private namespace.
    ZqNetworkDataLayer* layer = sharedLayer(&g_logger);
    if (layer == nullptr || layer->getRxPoll() == nullptr)
        statisticsChildFail("no receive group");
    IpAddress lo = loopback();
    ZqNetworkDataPort* port = layer->createPort(NetworkSocket::createUdp(0, &lo), true);
    if (port == nullptr)
        statisticsChildFail("no port");
    Recorder recorder;
    ZqNetworkDataIngressFilter any;
    any.any = true;
    if (port->createIngress(Recorder::callback, &recorder, 1, any) == nullptr)
        statisticsChildFail("no ingress");
    UdpSender sender;
    sender.send(port->getPortNumber(), rtpPacket(96, 1));
    if (!recorder.waitFor(1, 10000))
        statisticsChildFail("no delivery");

    if (chroot(dir) != 0 || chdir("/") != 0)
        statisticsChildFail("chroot");
    std::thread([layer] { ZqNetworkDataRxPoll::epollStatFn(layer->getRxPoll()); }).detach();
    // The first line is written at once; the file is rewritten every second,
    // so take only a complete one.
    std::string text;
    for (int i = 0; i < 1000; i++) {
        std::ifstream file("/secure/logs/epoll.log");
        std::stringstream content;
        content << file.rdbuf();
        text = content.str();
        if (!text.empty() && text.back() == '\n')
            break;
        text.clear();
        usleep(10000);
    }
    if (text.empty())
        statisticsChildFail("no statistics file");
    printf("%s%s", kStatisticsMarker, text.c_str());
    fflush(stdout);
    // The group's threads never end; leave without tearing anything down.
    _exit(0);
}

// Runs the child above on a fresh temporary directory and returns what it printed.
std::string runStatisticsChild(const std::string& dir, int* status)
{
    bool timed_out = false;
    // The child ends with its threads still running.
    const std::string output =
        runTestInFreshProcess("DataLayerRxPollChild.StatisticsFile",
                              {std::string(kStatisticsChildVariable) + "=" + dir, "ASAN_OPTIONS=detect_leaks=0"},
                              kLoadedWaitMs * 3, status, &timed_out);
    return timed_out ? output + "\n(child killed after its time limit)" : output;
}

TEST_F(DataLayerRxPoll, StatisticsFileInPrivateNamespace)
{
    char dir[] = "/tmp/zq_epoll_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    int status = 0;
    const std::string output = runStatisticsChild(dir, &status);
    rmdir(dir);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    const size_t at = output.find(kStatisticsMarker);
    ASSERT_NE(std::string::npos, at) << "no statistics line\n" << output;
    const std::string text = output.substr(at + strlen(kStatisticsMarker));
    // Eight "[packets@ports]" groups, one line, counting the one port and its datagram.
    EXPECT_EQ('[', text[0]) << text;
    size_t groups = 0;
    unsigned long long packets = 0;
    long ports = 0;
    const char* p = text.c_str();
    unsigned long long group_packets = 0;
    int group_ports = 0;
    int used = 0;
    while (sscanf(p, "[%llu@%d]%n", &group_packets, &group_ports, &used) == 2 && used > 0) {
        groups++;
        packets += group_packets;
        ports += group_ports;
        p += used;
        used = 0;
    }
    EXPECT_EQ(8u, groups) << text;
    EXPECT_EQ('\n', *p) << text;
    EXPECT_EQ(1, ports) << text;
    EXPECT_GE(packets, 1u) << text;
    // The host has no such file.
    EXPECT_NE(0, access("/secure/logs/epoll.log", F_OK));
}

} // namespace
