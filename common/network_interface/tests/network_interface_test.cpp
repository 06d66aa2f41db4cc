// The local-interface manager: scans, the override list, service refreshes, the accept
// and receive threads, and a dummy interface whose address comes and goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging/logging_interface.h"
#include "common/logging/tests/capture_logger.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/network_interface/network_interface.h"
#include "common/network_socket/network_socket.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_mutex.h"

namespace {

// Sets up the native environment once and builds a single basic allocator shared by every test,
// with NetworkSocket initialised on it. The static pointer makes later calls return the same
// allocator.
MemoryAllocator* allocator()
{
    static MemoryAllocatorProviderBasic* basic = nullptr;
    if (zq_environment_memory_allocator == nullptr) {
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(nullptr, true);
    }
    if (basic == nullptr) {
        basic = MemoryAllocatorProviderBasic::Create(16);
        NetworkSocket::initialise(basic, nullptr);
    }
    return basic;
}

IpAddress address(const char* text)
{
    IpAddress a;
    ipAddressFromString(&a, text, strlen(text));
    return a;
}

// Polls every 2 ms and gives up once the deadline passes. For example, ms = 30000 returns false
// after about 30 s without the condition holding.
bool waitUntil(const std::function<bool()>& condition, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(2000);
    }
    return true;
}

// An external listener that only counts.
class FakeListener : public NetworkServiceTcpExternal
{
public:
    // Counts deactivations so checks can prove each listener was deactivated exactly once.
    void networkServiceTcpExternal_Deactivate() override { deactivations++; }
    int deactivations = 0;
};

// Listeners are made on the manager's rescan thread while a test watches:
// count() and whereAt() read under the same lock the maker holds.
struct ListenerFactory
{
    std::mutex lock;
    std::vector<std::unique_ptr<FakeListener>> made;
    std::vector<std::string> where;
    std::vector<uint32_t> traffic;
    static NetworkServiceTcpExternal* make(void* user, const IpAddress* a, uint32_t port, bool tls, uint32_t tc)
    {
        auto* self = static_cast<ListenerFactory*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->where.push_back(ipAddressToStdString(a) + ":" + std::to_string(port) + (tls ? "s" : ""));
        self->traffic.push_back(tc);
        self->made.push_back(std::make_unique<FakeListener>());
        return self->made.back().get();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return made.size();
    }
    std::string whereAt(size_t i)
    {
        std::lock_guard<std::mutex> guard(lock);
        // An index past the end yields an empty string, so a check made before the listener exists
        // fails on the comparison instead of reading out of range.
        return i < where.size() ? where[i] : std::string();
    }
};

NetworkInterfaceParametersImplementation parameters(CaptureLogger* lines, bool ipv6)
{
    NetworkInterfaceParametersImplementation p;
    p.memory_allocator = allocator();
    p.logging_interface = lines;
    p.allow_ipv6 = ipv6;
    return p;
}

// Only the address is set; the other InterfaceStatus fields keep their defaults.
InterfaceStatus status(const char* text)
{
    InterfaceStatus s;
    s.address = address(text);
    return s;
}

// Scans the real interfaces. Loopback must appear as "lo", marked wired, not wireless, and not
// preferred when there is no owner.
TEST(LocalAddressScan, FindsLoopbackAndFlags)
{
    InterfaceStatus table[20];
    // Starting first_ipv4 at 99 shows whether the scan wrote an index inside the table.
    unsigned first_ipv4 = 99;
    const unsigned n = get_local_addresses(table, 20, &first_ipv4, nullptr, nullptr);
    ASSERT_GT(n, 0u);
    const IpAddress lo = address("127.0.0.1");
    bool found = false;
    for (unsigned i = 0; i < n; i++) {
        if (ipAddressesEqual(&table[i].address, &lo)) {
            found = true;
            EXPECT_STREQ("lo", table[i].name);
            EXPECT_TRUE(table[i].wired);
            EXPECT_FALSE(table[i].wireless);
            EXPECT_FALSE(table[i].preferred);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_LT(first_ipv4, n == 0 ? 1u : n);
    // Capacity bounds the scan.
    EXPECT_EQ(1u, get_local_addresses(table, 1, nullptr, nullptr, nullptr));
}

// Rejects every interface and prefers only "lo".
class RefusingOwner : public NetworkInterfaceOwner
{
public:
    bool isInterfaceValid(const char*) override { return false; }
    bool isInterfacePreferred(const char* name) override { return strcmp(name, "lo") == 0; }
};

TEST(LocalAddressScan, OwnerNeverRefusesLoopback)
{
    RefusingOwner owner;
    CaptureLogger lines;
    InterfaceStatus table[20];
    const unsigned n = get_local_addresses(table, 20, nullptr, &owner, &lines);
    // Every entry returned must be loopback and preferred: the owner's refusal does not drop
    // loopback, and its preference is applied.
    for (unsigned i = 0; i < n; i++) {
        EXPECT_STREQ("lo", table[i].name);
        EXPECT_TRUE(table[i].preferred);
    }
}

TEST(NetworkInterfaceManager, OverrideListActivatesExternalListenersOnce)
{
    CaptureLogger lines;
    auto p = parameters(&lines, true);
    ListenerFactory factory;
    {
        NetworkInterface manager(&p);
        // A 20 ms rescan gives several passes during the later pause, and those passes must create
        // no further listeners.
        manager.m_rescan_interval_ms = 20;
        manager.setLocalAddressOverride(nullptr);
        std::vector<IpAddress> override = {address("127.0.0.1")};
        manager.setLocalAddressesOverride(override);
        NetworkServiceTcpImplementation services[2];
        services[0].port = 5060;
        services[0].external_fn = ListenerFactory::make;
        services[0].external_user_data = &factory;
        services[0].ipv4_dscp = 46;
        services[1] = services[0];
        services[1].port = 5061;
        services[1].tls = true;
        manager.configureTcpServices(services, 2);
        EXPECT_EQ(0u, factory.made.size());  // no addresses yet
        // Scanning starts here, so the listeners appear on the rescan thread and are awaited
        // through the locked count.
        ASSERT_TRUE(manager.configureAddressLocal());
        ASSERT_TRUE(waitUntil([&] { return factory.count() == 2; }, 30000));
        usleep(100000);  // several more passes
        // The repeated passes log the address only once.
        EXPECT_EQ(1u, lines.count("local IP address available: 127.0.0.1"));
        EXPECT_EQ(2u, factory.made.size());
        EXPECT_EQ("127.0.0.1:5060", factory.whereAt(0));
        EXPECT_EQ("127.0.0.1:5061s", factory.whereAt(1));
        EXPECT_EQ(46u, factory.traffic[0]);
        IpAddress current[4];
        EXPECT_EQ(1u, manager.getLocalAddresses(current, 4));
        // A DSCP change keeps the running services (descriptors compare equal).
        services[0].ipv4_dscp = 10;
        manager.configureTcpServices(services, 2);
        EXPECT_EQ(2u, factory.made.size());
        // Dropping a descriptor deactivates exactly its listener.
        manager.configureTcpServices(services, 1);
        EXPECT_EQ(0, factory.made[0]->deactivations);
        EXPECT_EQ(1, factory.made[1]->deactivations);
    }
    // Destroying the manager deactivates the remaining listener exactly once.
    EXPECT_EQ(1, factory.made[0]->deactivations);
}

TEST(NetworkInterfaceManager, Ipv6RulesAndLoopbackOnly)
{
    struct Case
    {
        bool allow_ipv6;
        const char* address;
        bool loopback_only;
        bool served;
    } cases[] = {
        {false, "::1", false, false},        {true, "::1", false, true},
        {true, "fe80::1", false, false},     {true, "2001:db8::1", false, true},
        {true, "2001:db8::1", true, false},  {false, "127.0.0.1", true, true},
        {false, "192.0.2.1", true, false},   {false, "192.0.2.1", false, true},
    };
    for (const auto& c : cases) {
        CaptureLogger lines;
        auto p = parameters(&lines, c.allow_ipv6);
        ListenerFactory factory;
        NetworkInterface manager(&p);
        NetworkServiceTcpImplementation service;
        service.port = 5060;
        service.external_fn = ListenerFactory::make;
        service.external_user_data = &factory;
        service.loopback_only = c.loopback_only;
        manager.configureTcpServices(&service, 1);
        InterfaceStatus s = status(c.address);
        // Calling set_local_addresses directly, with no scan thread, creates external listeners
        // before it returns, so the count is checked at once.
        manager.set_local_addresses(&s, 1);
        EXPECT_EQ(c.served ? 1u : 0u, factory.made.size()) << c.address;
        // The "for TCP/UDP services" messages appear only for an address refused on its own
        // merits, not for one skipped because of loopback_only.
        const bool ignored = !c.served && !c.loopback_only;
        EXPECT_EQ(ignored ? 1u : 0u, lines.count("for TCP services")) << c.address;
        EXPECT_EQ(ignored ? 1u : 0u, lines.count("for UDP services")) << c.address;
        // Every refresh writes the message again.
        manager.set_local_addresses(&s, 1);
        EXPECT_EQ(ignored ? 2u : 0u, lines.count("for TCP services")) << c.address;
    }
}

TEST(NetworkInterfaceManager, LimitsOnAddressesAndDescriptors)
{
    CaptureLogger lines;
    auto p = parameters(&lines, false);
    ListenerFactory factory;
    NetworkInterface manager(&p);
    NetworkServiceTcpImplementation services[12];
    for (int i = 0; i < 12; i++) {
        services[i].port = 6000 + i;
        services[i].external_fn = ListenerFactory::make;
        services[i].external_user_data = &factory;
    }
    manager.configureTcpServices(services, 12);
    InterfaceStatus table[22];
    for (int i = 0; i < 22; i++)
        table[i] = status(("192.0.2." + std::to_string(i + 1)).c_str());
    manager.set_local_addresses(table, 22);
    // The expected counts show the caps: 20 addresses kept out of 22 and 10 descriptors used out
    // of 12, giving 20 × 10 = 200 listeners rather than 22 × 12 = 264.
    EXPECT_EQ(200u, factory.made.size());
    IpAddress current[30];
    EXPECT_EQ(20u, manager.getLocalAddresses(current, 30));
}

TEST(NetworkInterfaceManager, AcceptThreadServesAndRejects)
{
    CaptureLogger lines;
    auto p = parameters(&lines, false);
    struct Accepts
    {
        std::atomic<int> calls{0};
        std::atomic<bool> keep{false};
        std::vector<NetworkSocketTcp*> kept;
        // Counts each accepted connection and returns keep. When it returns false, the accept
        // thread destroys the socket; kept sockets belong to the test.
        static bool fn(void* user, NetworkSocketTcp* socket, const IpAddress*, uint16_t)
        {
            auto* self = static_cast<Accepts*>(user);
            self->calls++;
            if (self->keep)
                self->kept.push_back(socket);
            return self->keep;
        }
    } accepts;
    // A free port for the listener.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length);
    close(probe);
    {
        NetworkInterface manager(&p);
        NetworkServiceTcpImplementation service;
        service.port = ntohs(a.sin_port);
        service.accept_fn = Accepts::fn;
        service.accept_user_data = &accepts;
        manager.configureTcpServices(&service, 1);
        InterfaceStatus s = status("127.0.0.1");
        manager.set_local_addresses(&s, 1);
        // The accept thread logs "now present" only after listen succeeds, so connects made after
        // this wait are not refused.
        ASSERT_TRUE(waitUntil([&] { return lines.count("TCP server for 127.0.0.1:") == 1; }, 30000));
        auto connectOnce = [&] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            const int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            return std::make_pair(fd, rc);
        };
        auto first = connectOnce();
        EXPECT_EQ(0, first.second);
        ASSERT_TRUE(waitUntil([&] { return accepts.calls == 1; }, 30000));
        // Rejected: the socket is closed by the thread.
        char byte;
        // A read of 0 is end-of-file: the thread destroyed the rejected socket.
        EXPECT_EQ(0, read(first.first, &byte, 1));
        close(first.first);
        accepts.keep = true;
        auto second = connectOnce();
        ASSERT_TRUE(waitUntil([&] { return accepts.calls == 2; }, 30000));
        close(second.first);
        // The address goes away: the listener closes.
        manager.set_local_addresses(nullptr, 0);
        EXPECT_EQ(0u, manager.getActiveTcpServiceCount());
        ASSERT_TRUE(waitUntil([&] { return connectOnce().second != 0; }, 30000));
    }
    // Sockets kept by accept_fn were handed to the test and are destroyed only after the manager
    // is gone.
    for (auto* socket : accepts.kept)
        socket->destroy();
}

// Copies each datagram under the mutex, because the receive thread reuses its buffer and calls in
// from another thread.
struct UdpInbox
{
    std::mutex mutex;
    std::vector<std::string> messages;
    static void fn(void* user, const uint8_t* data, uint32_t length, const IpAddress*, uint16_t, const IpAddress*,
                   uint32_t)
    {
        auto* self = static_cast<UdpInbox*>(user);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->messages.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return messages.size();
    }
};

// Binds port 0 on loopback to learn a free port, then releases it for the service.
uint16_t freeUdpPort()
{
    IpAddress lo = address("127.0.0.1");
    NetworkSocketUdp* s = NetworkSocket::createUdp(0, &lo);
    const uint16_t port = s->getPortNumber();
    s->destroy();
    return port;
}

TEST(NetworkInterfaceManager, UdpServiceReceivesSendsAndRestartsOnDscpChange)
{
    CaptureLogger lines;
    auto p = parameters(&lines, false);
    UdpInbox inbox;
    NetworkInterface manager(&p);
    NetworkServiceUdpImplementation service;
    service.port = freeUdpPort();
    service.receive_fn = UdpInbox::fn;
    service.user_data = &inbox;
    manager.configureUdpServices(&service, 1);
    InterfaceStatus s = status("127.0.0.1");
    manager.set_local_addresses(&s, 1);
    ASSERT_TRUE(waitUntil([&] { return lines.count("UDP server for 127.0.0.1:") == 1; }, 30000));

    IpAddress lo = address("127.0.0.1");
    NetworkSocketUdp* peer = NetworkSocket::createUdp(0, &lo);
    const uint8_t hello[] = {'h', 'i'};
    peer->sendTo(hello, 2, &lo, static_cast<uint16_t>(service.port), 0);
    ASSERT_TRUE(waitUntil([&] { return inbox.size() == 1; }, 30000));
    // sendDatagram goes out from the service's socket.
    ASSERT_TRUE(manager.sendDatagram(hello, 2, &lo, peer->getPortNumber(), &lo));
    uint8_t buffer[8];
    uint16_t from_port = 0;
    EXPECT_EQ(2, peer->receiveFrom(buffer, sizeof(buffer), nullptr, &from_port));
    // The reply's source port equals the service port, which shows sendDatagram used the service's
    // socket.
    EXPECT_EQ(service.port, from_port);
    IpAddress elsewhere = address("192.0.2.9");
    // A local address with no UDP service on it makes sendDatagram return false.
    EXPECT_FALSE(manager.sendDatagram(hello, 2, &lo, peer->getPortNumber(), &elsewhere));

    // The DSCP is part of a UDP descriptor: changing it restarts the service.
    service.ipv4_dscp = 46;
    manager.configureUdpServices(&service, 1);
    ASSERT_TRUE(waitUntil([&] { return lines.count("no longer present") == 1; }, 30000));
    // The prefix matches the first "now present" line, the "no longer present" line and the
    // restarted service's "now present" line, hence at least 3.
    ASSERT_TRUE(waitUntil([&] { return lines.count("UDP server for 127.0.0.1:") >= 3; }, 30000));
    EXPECT_EQ(1u, manager.getActiveUdpServiceCount());
    peer->destroy();
}

TEST(NetworkInterfaceManager, UdpServiceReleasedWithoutTheMutexIsFatal)
{
    CaptureLogger lines;
    auto p = parameters(&lines, false);
    NetworkInterface manager(&p);
    // A bare record whose manager mutex is not held. Mutex debugging is switched on inside the
    // death block, so only the child process that dies runs with it.
    ActiveUdpService service;
    service.m_manager = &manager;
    EXPECT_DEATH(
        {
            zq_environment_initialise_mutex_debug(true, false);
            service.dereference();
        },
        "Assertion `zq_mutex_get_status\\(network_interface->mutex\\) != ZqMutexStatus_DefinitelyNotLocked' failed");
}

TEST(NetworkInterfaceManager, InterfaceDebugListsLoopback)
{
    CaptureLogger lines;
    auto p = parameters(&lines, false);
    NetworkInterface manager(&p);
    struct Collect : TextWriter
    {
        std::string text;
        void newText(const char* t, uint32_t length) override { text.append(t, length); }
    } writer;
    manager.write_interface_debug(&writer);
    // The debug text must hold the lo adapter block and its loopback address line.
    EXPECT_NE(std::string::npos, writer.text.find("Adapter lo\n\tFlags: "));
    EXPECT_NE(std::string::npos, writer.text.find("\t127.0.0.1\n\n"));
}

// Runs the part of a test that needs a private network namespace in a child of this
// binary started under `unshare -n`; the child marks itself with ZQ_NETNS_CHILD.
bool inNetnsChild()
{
    return getenv("ZQ_NETNS_CHILD") != nullptr;
}

TEST(NetworkInterfaceNetns, ServicesFollowAnAddressThatComesAndGoes)
{
    // The parent re-runs this binary in a new network namespace, limited to these tests, with
    // output sent to a log file. Exit code 77 from the child means the namespace could not be
    // used, and the test is skipped.
    if (!inNetnsChild()) {
        if (system("command -v unshare >/dev/null && command -v ip >/dev/null") != 0)
            GTEST_SKIP() << "unshare or ip missing";
        char self[512];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        ASSERT_GT(n, 0);
        self[n] = 0;
        const std::string command = std::string("ZQ_NETNS_CHILD=1 unshare -n ") + self +
                                    " --gtest_filter=NetworkInterfaceNetns.* >/tmp/zq_netns_child.log 2>&1";
        const int rc = system(command.c_str());
        if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77)
            GTEST_SKIP() << "no private network namespace here";
        EXPECT_EQ(0, rc) << "see /tmp/zq_netns_child.log";
        return;
    }
    // Inside the child, loopback must come up or the child exits with 77 to ask the parent to
    // skip.
    if (system("ip link set lo up") != 0)
        exit(77);
    // A dummy interface where the kernel has one; the loopback device otherwise.
    std::string device = "zqdummy0";
    if (system("ip link add zqdummy0 type dummy 2>/dev/null && ip link set zqdummy0 up") != 0)
        device = "lo";
    CaptureLogger lines;
    auto p = parameters(&lines, false);
    ListenerFactory factory;
    NetworkInterface manager(&p);
    manager.m_rescan_interval_ms = 20;
    NetworkServiceTcpImplementation service;
    service.port = 5060;
    service.external_fn = ListenerFactory::make;
    service.external_user_data = &factory;
    manager.configureTcpServices(&service, 1);
    ASSERT_TRUE(manager.configureAddressLocal());
    // Loopback only at first (IPv6 loopback is not used: IPv6 is off).
    ASSERT_TRUE(waitUntil([&] { return factory.count() == 1; }, 30000));
    EXPECT_EQ("127.0.0.1:5060", factory.whereAt(0));
    // The 20 ms rescan picks up the added address and makes a second listener.
    ASSERT_EQ(0, system(("ip addr add 198.51.100.7/24 dev " + device).c_str()));
    ASSERT_TRUE(waitUntil([&] { return factory.count() == 2; }, 30000));
    EXPECT_EQ("198.51.100.7:5060", factory.whereAt(1));
    // Deleting the address must deactivate only its listener, once. The pause lets further passes
    // run to show there is no second deactivation and that the loopback listener stays.
    ASSERT_EQ(0, system(("ip addr del 198.51.100.7/24 dev " + device).c_str()));
    ASSERT_TRUE(waitUntil([&] { return factory.made[1]->deactivations == 1; }, 30000));
    usleep(100000);
    EXPECT_EQ(1, factory.made[1]->deactivations);
    EXPECT_EQ(0, factory.made[0]->deactivations);
    EXPECT_EQ(1u, manager.getActiveTcpServiceCount());
    InterfaceStatus current[20];
    const unsigned n = manager.getLocalAddresses(current, 20);
    const IpAddress gone = address("198.51.100.7");
    // The removed address must also be gone from the manager's own list.
    for (unsigned i = 0; i < n; i++)
        EXPECT_FALSE(ipAddressesEqual(&gone, &current[i].address));
}

} // namespace
