// Ingress callbacks run under the port lock and answer through egresses, as ICE and RTCP
// do, while other threads add, re-filter and remove ingresses of the same port. Each
// scenario runs in a fresh process with full mutex tracking and the lock-order detector
// set to abort, so that an inverted order fails at once and a real deadlock is killed at
// its time limit instead of hanging the suite.
#include "common/zq_network_data_layer/tests/data_layer_test_support.h"

#include "common/zq_environment/zq_environment_mutex.h"

namespace {

// Set only in the environment of the child process that the parent tests start; without it the
// child-only tests skip.
const char kChildVariable[] = "ZQ_DATA_LAYER_LOCK_CHILD";
// Printed by a child only after it finishes normally; the parent looks for it in the captured
// output.
const char kDoneMarker[] = "scenario complete";
// A scenario that stops making progress for this long is deadlocked.
constexpr int kStallMs = 10000;

void enableLockTracking()
{
    zq_environment_initialise_mutex_debug(true, false);
    ASSERT_TRUE(zq_mutex_debug_deadlock_detection_set(true));
    zq_mutex_debug_deadlock_detection_configure_behaviour(true);
}

// What the answering callback needs, and the counts that show progress.
struct Answerer
{
    ZqNetworkDataLayer* layer = nullptr;
    ZqNetworkDataEgress* egress = nullptr;
    std::atomic<uint32_t> answers{0};

    // Runs on the port's receive thread for each packet. It reads and re-sets the egress
    // destination, then sends the packet back both directly and by safe handle, so each of these
    // egress calls is made from inside an ingress callback.
    static void callback(void* context, uintptr_t, const uint8_t* data, uint32_t length, const IpAddress*, uint32_t,
                         uint64_t)
    {
        Answerer* self = static_cast<Answerer*>(context);
        ZqNetworkDataEgress* egress = self->egress;
        IpAddress destination;
        uint32_t port = 0;
        egress->getDestination(&destination, &port);
        egress->configureDestination(&destination, port);
        egress->sendData(data, length);
        self->layer->sendEgressData(egress->getSafeHandle(), data, length);
        self->answers.fetch_add(1);
    }
};

// The context is an std::atomic<uint32_t> that counts deliveries.
void countCall(void* context, uintptr_t, const uint8_t*, uint32_t, const IpAddress*, uint32_t, uint64_t)
{
    static_cast<std::atomic<uint32_t>*>(context)->fetch_add(1);
}

// The scenario itself; runs only in the child process.
TEST(DataLayerLockChild, AnswerWhileIngressesChange)
{
    if (getenv(kChildVariable) == nullptr)
        GTEST_SKIP() << "runs only when started by DataLayerCallbackLocks.AnswerWhileIngressesChange";
    MemoryAllocator* allocator = dataLayerTestAllocator();
    enableLockTracking();
    CaptureLogger logger;
    ZqNetworkDataLayerParametersImplementation parameters;
    parameters.logger = &logger;
    parameters.allocator = allocator;
    parameters.egress_helper_count = 8;
    ZqNetworkDataLayer* layer = ZqNetworkDataLayer::Create(&parameters);
    ASSERT_NE(nullptr, layer);
    IpAddress lo = loopback();
    // Read by a thread of its own, like a call's RTCP port.
    ZqNetworkDataPort* port = layer->createPort(NetworkSocket::createUdp(0, &lo), false);
    ASSERT_NE(nullptr, port);
    UdpSender sink;
    Answerer answerer;
    answerer.layer = layer;
    // Answers go to a sink socket that the test never reads.
    answerer.egress = port->createEgress(&lo, sink.port());
    ASSERT_NE(nullptr, answerer.egress);
    ZqNetworkDataIngressFilter any;
    any.any = true;
    // Matches every packet, so each RTP packet from the traffic thread reaches the answering
    // callback.
    ZqNetworkDataIngress* answering = port->createIngress(Answerer::callback, &answerer, 0, any);
    ASSERT_NE(nullptr, answering);

    const uint16_t number = port->getPortNumber();
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> changes{0};
    std::atomic<uint32_t> extra_calls{0};
    // Feeds the port a packet about every 100 microseconds until it is stopped.
    std::thread traffic([&] {
        UdpSender sender;
        const std::vector<uint8_t> packet = rtpPacket(96, 7);
        while (!stop.load()) {
            sender.send(number, packet);
            usleep(100);
        }
    });
    // Each round adds an ingress, changes its filter, creates and destroys an egress and removes
    // the ingress, all on the port whose lock the callback runs under.
    std::thread changer([&] {
        ZqNetworkDataIngressFilter rtcp;
        rtcp.rtcp = true;
        while (!stop.load()) {
            ZqNetworkDataIngress* ingress = port->createIngress(countCall, &extra_calls, 0, any);
            ingress->setFilter(rtcp);
            ZqNetworkDataEgress* egress = port->createEgress(&lo, sink.port());
            // createEgress can return null when the helper pool is full, so only an egress that
            // was created is destroyed.
            if (egress)
                egress->Destroy();
            ingress->Destroy();
            changes.fetch_add(1);
        }
    });

    // Enough of both, side by side; a stall for kStallMs is a deadlock.
    constexpr uint32_t kChanges = 2000;
    constexpr uint32_t kAnswers = 2000;
    uint32_t last_progress = 0;
    auto last_change = std::chrono::steady_clock::now();
    bool stalled = false;
    // Polls every 10 ms until both counts reach 2000; any increase in either count resets the
    // stall timer.
    while (changes.load() < kChanges || answerer.answers.load() < kAnswers) {
        usleep(10000);
        const uint32_t progress = changes.load() + answerer.answers.load();
        const auto now = std::chrono::steady_clock::now();
        if (progress != last_progress) {
            last_progress = progress;
            last_change = now;
        } else if (now - last_change > std::chrono::milliseconds(kStallMs)) {
            // Example: with kStallMs at 10000, the loop gives up once the sum has stayed the same
            // for just over 10 s, about 1000 polls.
            stalled = true;
            break;
        }
    }
    // The nonzero exit status and this message make the parent test fail, with the counts shown in
    // its output.
    if (stalled) {
        printf("no progress for %d ms: %u changes, %u answers\n", kStallMs, changes.load(), answerer.answers.load());
        fflush(stdout);
        _exit(3);  // the stuck threads cannot be joined
    }
    // The threads are stopped only after both targets have been met.
    stop = true;
    traffic.join();
    changer.join();

    // Port destruction is confirmed by this global counter changing, so its value is read before
    // Destroy.
    const uint32_t destroyed = network_data_layer_num_ports_destroyed.load();
    answering->Destroy();
    answerer.egress->Destroy();
    ZqNetworkDataPort::Destroy(port);
    EXPECT_TRUE(waitUntil([&] { return network_data_layer_num_ports_destroyed.load() != destroyed; }));
    ZqNetworkDataLayer::Destroy(layer);
    printf("%s: %u changes, %u answers\n", kDoneMarker, changes.load(), answerer.answers.load());
}

TEST(DataLayerCallbackLocks, AnswerWhileIngressesChange)
{
    dataLayerTestAllocator();
    int status = 0;
    bool timed_out = false;
    // Runs the child scenario in a new process with the child variable set, and kills it after six
    // loaded-machine waits.
    const std::string output =
        runTestInFreshProcess("DataLayerLockChild.AnswerWhileIngressesChange", {std::string(kChildVariable) + "=1"},
                              kLoadedWaitMs * 6, &status, &timed_out);
    EXPECT_FALSE(timed_out) << output;
    // The test passes only if the child exited normally with status 0; a lock-order abort, the
    // stall exit 3 or a timeout kill all fail it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(std::string::npos, output.find(kDoneMarker)) << output;
    // The detector's report text must be absent even when the child went on to finish.
    EXPECT_EQ(std::string::npos, output.find("potential mutex deadlock")) << output;
}

// The port lock is a tracked mutex: while a callback is stuck, the lock watchdog reports it.
struct StuckCallback
{
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};

    // Keeps the receive thread inside the callback, and so holding the port lock, until release is
    // set.
    static void callback(void* context, uintptr_t, const uint8_t*, uint32_t, const IpAddress*, uint32_t, uint64_t)
    {
        StuckCallback* self = static_cast<StuckCallback*>(context);
        self->entered = true;
        while (!self->release.load())
            usleep(1000);
    }
};

struct HeldLocks
{
    uint32_t port_locks = 0;

    // Counts the enumerated locks that are held under the port lock's name.
    static void count(void* user, void*, const char* name, uint32_t, const char*, uint32_t, const char*, uint32_t,
                      uint32_t, uint64_t, bool locked, uint64_t, const char*, uint32_t)
    {
        if (locked && name && strcmp(name, "network_data_port->m_port_lock") == 0)
            static_cast<HeldLocks*>(user)->port_locks++;
    }
};

TEST(DataLayerLockChild, WatchdogSeesStuckCallback)
{
    if (getenv(kChildVariable) == nullptr)
        GTEST_SKIP() << "runs only when started by DataLayerCallbackLocks.WatchdogSeesStuckCallback";
    MemoryAllocator* allocator = dataLayerTestAllocator();
    enableLockTracking();
    ZqNetworkDataLayerParametersImplementation parameters;
    parameters.allocator = allocator;
    parameters.egress_helper_count = 1;
    ZqNetworkDataLayer* layer = ZqNetworkDataLayer::Create(&parameters);
    ASSERT_NE(nullptr, layer);
    IpAddress lo = loopback();
    ZqNetworkDataPort* port = layer->createPort(NetworkSocket::createUdp(0, &lo), false);
    ASSERT_NE(nullptr, port);
    StuckCallback stuck;
    ZqNetworkDataIngressFilter any;
    any.any = true;
    ZqNetworkDataIngress* ingress = port->createIngress(StuckCallback::callback, &stuck, 0, any);
    ASSERT_NE(nullptr, ingress);

    // Mutex tracking uses this supplied clock; at time 1000 nothing is held, so no lock has been
    // held since before 2000.
    zq_mutex_supply_current_time(1000);
    EXPECT_FALSE(zq_mutex_any_locked_since(2000, 0));
    UdpSender sender;
    sender.send(port->getPortNumber(), rtpPacket(96, 1));
    ASSERT_TRUE(waitUntil([&] { return stuck.entered.load(); }));
    // Moves the tracked clock forward while the callback is still blocked, so the hold looks long.
    zq_mutex_supply_current_time(9000);
    HeldLocks held;
    zq_mutex_lock_enumerate(HeldLocks::count, &held);
    // Exactly one port lock is held: the one the stuck callback runs under.
    EXPECT_EQ(1u, held.port_locks);
    // Held since 1000, before the limit of 2000.
    EXPECT_TRUE(zq_mutex_any_locked_since(2000, 0));

    stuck.release = true;
    // After release the receive thread leaves the callback and drops the lock, and the check
    // clears once no lock taken before 2000 is still held.
    ASSERT_TRUE(waitUntil([] { return !zq_mutex_any_locked_since(2000, 0); }));
    const uint32_t destroyed = network_data_layer_num_ports_destroyed.load();
    ingress->Destroy();
    ZqNetworkDataPort::Destroy(port);
    EXPECT_TRUE(waitUntil([&] { return network_data_layer_num_ports_destroyed.load() != destroyed; }));
    ZqNetworkDataLayer::Destroy(layer);
    printf("%s\n", kDoneMarker);
}

TEST(DataLayerCallbackLocks, WatchdogSeesStuckCallback)
{
    dataLayerTestAllocator();
    int status = 0;
    bool timed_out = false;
    const std::string output =
        runTestInFreshProcess("DataLayerLockChild.WatchdogSeesStuckCallback", {std::string(kChildVariable) + "=1"},
                              kLoadedWaitMs * 3, &status, &timed_out);
    // The same checks as the scenario above apart from the deadlock-report search, with half its
    // time limit.
    EXPECT_FALSE(timed_out) << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(std::string::npos, output.find(kDoneMarker)) << output;
}

} // namespace
