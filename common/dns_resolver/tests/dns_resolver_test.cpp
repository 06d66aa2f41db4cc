// The resolver against a real dnsmasq on loopback, and against a UDP socket
// that never answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "common/dns_resolver/dns_resolver.h"
#include "common/dns_resolver/tests/dns_test_support.h"
#include "common/logging/tests/test_allocator.h"

namespace {

using Dns::AsyncDnsResolver;
using Dns::DnsLookup;
using Dns::RESULT_TYPE;

// dnsmasq options for the whole suite. The --server rule sends every query under slow.example to
// the swallowing socket, so those names never get an answer; the port must therefore be known
// before dnsmasq starts.
std::vector<std::string> testRecords(uint16_t swallowPort)
{
    std::vector<std::string> r = {
        "--host-record=both.example,10.0.0.1,fd00::1",
        "--host-record=both.example,10.0.0.2",
        "--host-record=v4.example,10.0.1.1",
        // Priorities and weights.
        "--srv-host=_sip._tcp.srv.example,a.srv.example,5060,10,60",
        "--srv-host=_sip._tcp.srv.example,b.srv.example,5061,10,40",
        "--srv-host=_sip._tcp.srv.example,c.srv.example,5062,20,0",
        "--host-record=a.srv.example,10.0.2.1,fd00::2:1",
        "--host-record=b.srv.example,10.0.2.2",
        "--host-record=c.srv.example,fd00::2:3",
        // One target with five addresses, one with none.
        "--srv-host=_sip._tcp.five.example,h.five.example,5070,1,1",
        "--srv-host=_sip._tcp.none.example,gone.none.example,5080,1,1",
        // Targets whose address queries go to the swallowing socket.
        "--srv-host=_sip._tcp.part.example,mixed.slow.example,5090,1,1",
        "--srv-host=_sip._tcp.part.example,x.slow.example,5091,2,1",
        "--host-record=mixed.slow.example,10.0.5.2",
        "--server=/slow.example/127.0.0.1#" + std::to_string(swallowPort),
        // TXT.
        "--txt-record=cfg.example,Mode=on",
        "--txt-record=cfg.example,other=1",
        "--txt-record=long.example,key=abc,def",
    };
    // h.five.example gets five IPv4 addresses, one more than an SRV target keeps.
    for (int i = 1; i <= 5; ++i)
        r.push_back("--host-record=h.five.example,10.0.4." + std::to_string(i));
    // Ten SRV targets for many.example, target i with priority i and weight 0, each with one
    // address, two more than an SRV lookup resolves.
    for (int i = 0; i < 10; ++i) {
        r.push_back("--srv-host=_sip._udp.many.example,t" + std::to_string(i) + ".many.example," + std::to_string(5000 + i) +
                    "," + std::to_string(i) + ",0");
        r.push_back("--host-record=t" + std::to_string(i) + ".many.example,10.0.3." + std::to_string(i));
    }
    // 25 addresses of each family for many.example, for the tests that share room between
    // families.
    for (int i = 1; i <= 25; ++i)
        r.push_back("--host-record=many.example,10.0.6." + std::to_string(i) + ",fd00::6:" + std::to_string(i));
    return r;
}

class DnsResolverTest : public testing::Test
{
protected:
    // One dnsmasq and one swallowing socket serve every test in the suite. The socket is created
    // first because the records name its port.
    static void SetUpTestSuite()
    {
        dnsTestEnvironment();
        s_swallow = new SwallowSocket();
        s_server = new DnsmasqServer();
        ASSERT_TRUE(s_server->start(testRecords(s_swallow->port()))) << "dnsmasq did not start";
    }
    // Deleting the server first stops dnsmasq with SIGTERM and reaps it before the socket it
    // forwards to is closed.
    static void TearDownTestSuite()
    {
        delete s_server;
        delete s_swallow;
        s_server = nullptr;
        s_swallow = nullptr;
    }
    // A fresh resolver per test, pointed at dnsmasq; ResolverPtr destroys it when the test ends.
    void SetUp() override
    {
        ASSERT_NE(s_server, nullptr);
        resolver = makeResolver(s_server->forwarder());
        ASSERT_NE(resolver, nullptr);
    }

    // A set, so comparisons ignore the order in which results arrived.
    static std::set<std::string> sorted(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

    static DnsmasqServer* s_server;
    static SwallowSocket* s_swallow;
    ResolverPtr resolver;
};

DnsmasqServer* DnsResolverTest::s_server = nullptr;
SwallowSocket* DnsResolverTest::s_swallow = nullptr;

// The 50 ms sleep after the end gives any stray callback time to arrive before the counts are
// checked; exactly one completion is expected once both families have answered.
TEST_F(DnsResolverTest, AddressLookupDeliversBothFamiliesThenOneCompletion)
{
    RecordingClient client;
    ASSERT_NE(resolver->resolveDns(&client, "both.example", Dns::RESULT_IPV4_AND_IPV6, 20000), nullptr);
    ASSERT_TRUE(client.wait(30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing may follow the end
    EXPECT_EQ(sorted(client.addresses), (std::set<std::string>{"10.0.0.1", "10.0.0.2", "fd00::1"}));
    EXPECT_EQ(client.completions, 1);
    EXPECT_EQ(client.timeouts, 0);
}

// Each single family must bring only its own addresses: both.example has two IPv4 addresses and
// one IPv6 address.
TEST_F(DnsResolverTest, AddressLookupAsksOnlyTheFamiliesWanted)
{
    struct Case
    {
        uint32_t type;
        std::set<std::string> expected;
    } cases[] = {
        {Dns::RESULT_IPV4, {"10.0.0.1", "10.0.0.2"}},
        {Dns::RESULT_IPV6, {"fd00::1"}},
    };
    for (const Case& c : cases) {
        RecordingClient client;
        ASSERT_NE(resolver->resolveDns(&client, "both.example", RESULT_TYPE(c.type), 20000), nullptr);
        ASSERT_TRUE(client.wait(30000));
        EXPECT_EQ(sorted(client.addresses), c.expected) << c.type;
        EXPECT_EQ(client.completions, 1);
    }
}

// A type of 0 or a null name, client, service or key is refused with a null handle, no lookup is
// counted, and wait(100) fails because no callback ever comes.
TEST_F(DnsResolverTest, NothingToAskGivesNoLookup)
{
    RecordingClient client;
    EXPECT_EQ(resolver->resolveDns(&client, "both.example", RESULT_TYPE(0), 20000), nullptr);
    EXPECT_EQ(resolver->resolveDns(&client, nullptr, Dns::RESULT_IPV4, 20000), nullptr);
    EXPECT_EQ(resolver->resolveDns(nullptr, "both.example", Dns::RESULT_IPV4, 20000), nullptr);
    EXPECT_EQ(resolver->resolveDnsSrv(&client, nullptr, "srv.example", Dns::RESULT_IPV4, 20000), nullptr);
    EXPECT_EQ(resolver->resolveDnsTxt(&client, "cfg", "example", nullptr, 20000), nullptr);
    EXPECT_EQ(resolver->outstandingLookups(), 0u);
    EXPECT_FALSE(client.wait(100));
}

// Unknown names end with one completion and no results, for address, SRV and TXT lookups alike.
TEST_F(DnsResolverTest, UnknownNameCompletesWithoutResults)
{
    RecordingClient address;
    RecordingClient srv;
    RecordingClient txt;
    ASSERT_NE(resolver->resolveDns(&address, "nowhere.example", Dns::RESULT_IPV4_AND_IPV6, 20000), nullptr);
    ASSERT_NE(resolver->resolveDnsSrv(&srv, "_sip._tcp", "nowhere.example", Dns::RESULT_IPV4, 20000), nullptr);
    ASSERT_NE(resolver->resolveDnsTxt(&txt, "nowhere", "example", "key", 20000), nullptr);
    for (RecordingClient* client : {&address, &srv, &txt}) {
        ASSERT_TRUE(client->wait(30000));
        EXPECT_EQ(client->completions, 1);
        EXPECT_TRUE(client->addresses.empty() && client->srvs.empty() && client->texts.empty());
    }
}

// Sorted by port because targets may be reported in any order. Each target keeps its priority and
// weight, weight 0 included, and carries only the families its host record has.
TEST_F(DnsResolverTest, SrvLookupResolvesEachTarget)
{
    RecordingClient client;
    ASSERT_NE(resolver->resolveDnsSrv(&client, "_sip._tcp", "srv.example", Dns::RESULT_IPV4_AND_IPV6, 20000), nullptr);
    ASSERT_TRUE(client.wait(30000));
    EXPECT_EQ(client.completions, 1);
    ASSERT_EQ(client.srvs.size(), 3u);
    std::sort(client.srvs.begin(), client.srvs.end(),
              [](const Dns::SrvResult& a, const Dns::SrvResult& b) { return a.port < b.port; });
    struct Expected
    {
        uint16_t port, priority, weight;
        std::set<std::string> addresses;
    } expected[] = {
        {5060, 10, 60, {"10.0.2.1", "fd00::2:1"}},
        {5061, 10, 40, {"10.0.2.2"}},
        {5062, 20, 0, {"fd00::2:3"}},
    };
    for (size_t i = 0; i < 3; ++i) {
        const Dns::SrvResult& r = client.srvs[i];
        EXPECT_EQ(r.port, expected[i].port);
        EXPECT_EQ(r.priority, expected[i].priority);
        EXPECT_EQ(r.weight, expected[i].weight);
        std::set<std::string> got;
        for (uint32_t k = 0; k < r.count; ++k)
            got.insert(ipAddressToStdString(&r.addresses[k]));
        EXPECT_EQ(got, expected[i].addresses) << r.port;
    }
}

// many.example has ten targets but only eight are reported, each with its one address.
TEST_F(DnsResolverTest, SrvLookupResolvesAtMostEightTargets)
{
    RecordingClient client;
    ASSERT_NE(resolver->resolveDnsSrv(&client, "_sip._udp", "many.example", Dns::RESULT_IPV4, 20000), nullptr);
    ASSERT_TRUE(client.wait(30000));
    EXPECT_EQ(client.completions, 1);
    ASSERT_EQ(client.srvs.size(), 8u);
    for (const Dns::SrvResult& r : client.srvs)
        EXPECT_EQ(r.count, 1u) << r.port;
}

// h.five.example has five addresses but only four distinct ones are kept; gone.none.example has
// none, yet its target is still reported with a count of 0 and the lookup completes.
TEST_F(DnsResolverTest, SrvTargetKeepsFourAddressesAndReportsTargetsWithout)
{
    RecordingClient five;
    RecordingClient none;
    ASSERT_NE(resolver->resolveDnsSrv(&five, "_sip._tcp", "five.example", Dns::RESULT_IPV4_AND_IPV6, 20000), nullptr);
    ASSERT_NE(resolver->resolveDnsSrv(&none, "_sip._tcp", "none.example", Dns::RESULT_IPV4, 20000), nullptr);
    ASSERT_TRUE(five.wait(30000));
    ASSERT_TRUE(none.wait(30000));
    ASSERT_EQ(five.srvs.size(), 1u);
    EXPECT_EQ(five.srvs[0].count, 4u);
    std::set<std::string> distinct;
    for (uint32_t k = 0; k < 4; ++k)
        distinct.insert(ipAddressToStdString(&five.srvs[0].addresses[k]));
    EXPECT_EQ(distinct.size(), 4u);
    ASSERT_EQ(none.srvs.size(), 1u);
    EXPECT_EQ(none.srvs[0].count, 0u);
    EXPECT_EQ(none.srvs[0].port, 5080);
    EXPECT_EQ(none.completions, 1);
}

// mixed.slow.example has its A answer, but its AAAA query goes to the swallowing socket;
// x.slow.example gets neither. After 3000 ms there is one time-out and no completion, and only the
// target with an address is reported.
TEST_F(DnsResolverTest, SrvTimeoutReportsTargetsWithAnAddress)
{
    RecordingClient client;
    ASSERT_NE(resolver->resolveDnsSrv(&client, "_sip._tcp", "part.example", Dns::RESULT_IPV4_AND_IPV6, 3000), nullptr);
    ASSERT_TRUE(client.wait(30000));
    EXPECT_EQ(client.timeouts, 1);
    EXPECT_EQ(client.completions, 0);
    // mixed.slow.example has its A answer but no AAAA answer; x.slow.example has nothing.
    ASSERT_EQ(client.srvs.size(), 1u);
    EXPECT_EQ(client.srvs[0].port, 5090);
    ASSERT_EQ(client.srvs[0].count, 1u);
    EXPECT_EQ(ipAddressToStdString(&client.srvs[0].addresses[0]), "10.0.5.2");
}

// Each case is a fresh lookup; a missing key completes without any text.
TEST_F(DnsResolverTest, TxtLookupReportsValuesOfTheKey)
{
    struct Case
    {
        const char* name;
        const char* key;
        std::vector<std::string> values;
    } cases[] = {
        {"cfg", "mode", {"on"}},   // keys compare ignoring case
        {"cfg", "other", {"1"}},
        {"cfg", "missing", {}},
        {"long", "key", {"abcdef"}},  // a record of several strings is one text
    };
    for (const Case& c : cases) {
        RecordingClient client;
        ASSERT_NE(resolver->resolveDnsTxt(&client, c.name, "example", c.key, 20000), nullptr);
        ASSERT_TRUE(client.wait(30000));
        EXPECT_EQ(client.texts, c.values) << c.key;
        EXPECT_EQ(client.completions, 1);
    }
}

// A cancelled lookup stops counting at once and never calls back. Cancelling the finished handle,
// the old cancelled one, a value never handed out and null must all leave the new lookup running,
// so it still ends in its own 400 ms time-out.
TEST_F(DnsResolverTest, CancelledLookupsStaySilentAndStaleHandlesMatchNothing)
{
    RecordingClient done;
    DnsLookup* finished = resolver->resolveDns(&done, "v4.example", Dns::RESULT_IPV4, 20000);
    ASSERT_NE(finished, nullptr);
    ASSERT_TRUE(done.wait(30000));

    RecordingClient cancelled;
    DnsLookup* pending = resolver->resolveDns(&cancelled, "never.slow.example", Dns::RESULT_IPV4, 400);
    ASSERT_NE(pending, nullptr);
    resolver->cancelLookup(pending);
    EXPECT_EQ(resolver->outstandingLookups(), 0u);

    RecordingClient later;
    DnsLookup* live = resolver->resolveDns(&later, "never.slow.example", Dns::RESULT_IPV4, 400);
    ASSERT_NE(live, nullptr);
    EXPECT_NE(live, pending);
    // Old handles, and one that was never handed out, must not reach the live lookup.
    resolver->cancelLookup(finished);
    resolver->cancelLookup(pending);
    resolver->cancelLookup(reinterpret_cast<DnsLookup*>(uintptr_t(0x1234)));
    resolver->cancelLookup(nullptr);
    ASSERT_TRUE(later.wait(30000));
    EXPECT_EQ(later.timeouts, 1);
    EXPECT_EQ(cancelled.ends(), 0);
    EXPECT_EQ(done.ends(), 1);
}

// On a resolver whose queries are never answered, a 300 ms lookup times out no sooner than 300 ms,
// while a lookup with time-out 0 is still outstanding after a further 700 ms until it is
// cancelled.
TEST_F(DnsResolverTest, SwallowedQueriesTimeOut)
{
    ResolverPtr deaf = makeResolver(s_swallow->forwarder());
    ASSERT_NE(deaf, nullptr);
    RecordingClient timed;
    RecordingClient untimed;
    auto start = std::chrono::steady_clock::now();
    ASSERT_NE(deaf->resolveDns(&timed, "both.example", Dns::RESULT_IPV4_AND_IPV6, 300), nullptr);
    DnsLookup* forever = deaf->resolveDnsTxt(&untimed, "cfg", "example", "mode", 0);
    ASSERT_NE(forever, nullptr);
    // Generous for a loaded machine: the check runs twice a second, so a
    // working time-out ends soon after 300 ms.
    ASSERT_TRUE(timed.wait(20000));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(timed.timeouts, 1);
    EXPECT_EQ(timed.completions, 0);
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    // A time-out of 0 never fires.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(untimed.ends(), 0);
    EXPECT_EQ(deaf->outstandingLookups(), 1u);
    deaf->cancelLookup(forever);
    EXPECT_EQ(deaf->outstandingLookups(), 0u);
}

// kMaxLookups lookups with time-out 0 stay open on a resolver whose queries are never answered;
// all handles must be distinct, one more is refused, and cancelling one frees a slot for the next.
TEST_F(DnsResolverTest, FullHandleTableRefusesLookups)
{
    ResolverPtr deaf = makeResolver(s_swallow->forwarder());
    ASSERT_NE(deaf, nullptr);
    RecordingClient client;
    std::set<DnsLookup*> handles;
    for (uint32_t i = 0; i < AsyncDnsResolver::kMaxLookups; ++i) {
        DnsLookup* handle = deaf->resolveDnsTxt(&client, "full", "slow.example", "k", 0);
        ASSERT_NE(handle, nullptr) << i;
        handles.insert(handle);
    }
    EXPECT_EQ(handles.size(), size_t(AsyncDnsResolver::kMaxLookups));
    EXPECT_EQ(deaf->resolveDnsTxt(&client, "full", "slow.example", "k", 0), nullptr);
    deaf->cancelLookup(*handles.begin());
    EXPECT_NE(deaf->resolveDnsTxt(&client, "full", "slow.example", "k", 0), nullptr);
    // Destroying the resolver ends the rest silently.
    deaf.reset();
    EXPECT_EQ(client.ends(), 0);
}

// A forwarder that cannot be parsed yields no resolver; the message goes to the logger and nothing
// goes to stderr.
TEST_F(DnsResolverTest, RefusedForwarderGivesNoResolverAndTellsTheLogger)
{
    CaptureLogger logger;
    testing::internal::CaptureStderr();
    EXPECT_EQ(makeResolver("not an address", &logger), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(logger.contains("DNS resolver: forwarder \"not an address\" refused")) << logger.size();
}

// Create fails with a refusing or null allocator. With a working one it makes exactly one
// allocation tagged "AsyncDnsResolver", and Destroy returns everything, leaving nothing live.
TEST_F(DnsResolverTest, CreateTakesItsMemoryFromTheAllocator)
{
    TestAllocator refusing;
    refusing.fail = true;
    EXPECT_EQ(AsyncDnsResolver::Create(&refusing, nullptr, s_server->forwarder().c_str()), nullptr);
    EXPECT_EQ(AsyncDnsResolver::Create(nullptr, nullptr, s_server->forwarder().c_str()), nullptr);

    TestAllocator allocator;
    AsyncDnsResolver* own = AsyncDnsResolver::Create(&allocator, nullptr, s_server->forwarder().c_str());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(allocator.countTagged("AsyncDnsResolver"), 1u);
    RecordingClient client;
    ASSERT_NE(own->resolveDns(&client, "v4.example", Dns::RESULT_IPV4, 20000), nullptr);
    ASSERT_TRUE(client.wait(30000));
    EXPECT_EQ(client.addresses, std::vector<std::string>{"10.0.1.1"});
    own->Destroy();
    EXPECT_EQ(allocator.live(), 0u);
}

// The process-wide resolver starts once; a second start fails while it runs. Trace lines reach the
// logger only between traceDns(true, 0) and traceDns(false, 0), and stopResolver leaves
// getResolver null.
TEST_F(DnsResolverTest, TraceMessagesGoToTheLoggerOnlyWhenOn)
{
    CaptureLogger logger;
    ASSERT_TRUE(Dns::startResolver(&logger, s_server->forwarder().c_str()));
    EXPECT_FALSE(Dns::startResolver(&logger, s_server->forwarder().c_str()));  // only once
    IpAddress addresses[2];
    EXPECT_EQ(Dns::resolveDns(addresses, 2, "v4.example", Dns::RESULT_IPV4, 20000), 1);
    EXPECT_FALSE(logger.contains("DNS lookup"));
    Dns::traceDns(true, 0);
    EXPECT_EQ(Dns::resolveDns(addresses, 2, "v4.example", Dns::RESULT_IPV4, 20000), 1);
    Dns::traceDns(false, 0);
    EXPECT_TRUE(logger.contains("DNS lookup type 1 for v4.example timeout 20000ms"));
    EXPECT_TRUE(logger.contains("DNS lookup underway with handle"));
    EXPECT_TRUE(logger.contains("complete"));
    Dns::stopResolver();
    EXPECT_EQ(Dns::getResolver(), nullptr);
}

// ---- blocking wrappers ----

class DnsBlockingTest : public DnsResolverTest
{
protected:
    // Each blocking test starts the process-wide resolver against dnsmasq and stops it afterwards.
    void SetUp() override { ASSERT_TRUE(Dns::startResolver(nullptr, s_server->forwarder().c_str())); }
    void TearDown() override { Dns::stopResolver(); }
};

// A v4 of -1 skips the family count. With room for 40 and both families, 20 of each are expected
// even though 25 of each exist; with IPv4 alone and room for 40, 20 are expected; room for 0 gives
// 0. An unknown name gives 0, while a type of 0 gives -1.
TEST_F(DnsBlockingTest, AddressesAreSharedBetweenFamilies)
{
    IpAddress addresses[40];
    struct Case
    {
        unsigned capacity;
        uint32_t type;
        int total;
        int v4;
    } cases[] = {
        {4, Dns::RESULT_IPV4_AND_IPV6, 4, -1},
        {40, Dns::RESULT_IPV4_AND_IPV6, 40, 20},  // 20 of each, not 25 of one
        {40, Dns::RESULT_IPV4, 20, 20},
        {0, Dns::RESULT_IPV4, 0, 0},
    };
    for (const Case& c : cases) {
        int n = Dns::resolveDns(addresses, c.capacity, "many.example", RESULT_TYPE(c.type), 20000);
        EXPECT_EQ(n, c.total) << c.capacity;
        if (c.v4 >= 0 && n > 0) {
            int v4 = 0;
            for (int i = 0; i < n; ++i)
                v4 += addresses[i].type == IpAddress::IP_ADDRESS_V4;
            EXPECT_EQ(v4, c.v4) << c.capacity;
        }
    }
    EXPECT_EQ(Dns::resolveDns(addresses, 4, "nowhere.example", Dns::RESULT_IPV4_AND_IPV6, 20000), 0);
    EXPECT_EQ(Dns::resolveDns(addresses, 4, "v4.example", RESULT_TYPE(0), 20000), -1);
}

// Room for two of the three srv.example targets gives 2. TXT keys compare ignoring case ("MODE"
// finds "on"), and a value longer than the buffer is cut to size - 1 characters plus the
// terminator: "abcdef" in 4 bytes is "abc". A missing key gives false.
TEST_F(DnsBlockingTest, SrvAndTxt)
{
    Dns::SrvResult results[2];
    EXPECT_EQ(Dns::resolveDnsSrv(results, 2, "_sip._tcp", "srv.example", Dns::RESULT_IPV4, 20000), 2);
    EXPECT_EQ(Dns::resolveDnsSrv(results, 2, "_sip._tcp", "nowhere.example", Dns::RESULT_IPV4, 20000), 0);

    char value[8];
    ASSERT_TRUE(Dns::resolveDnsTxt(value, sizeof(value), "cfg", "example", "MODE", 20000));
    EXPECT_STREQ(value, "on");
    char small[4];
    ASSERT_TRUE(Dns::resolveDnsTxt(small, sizeof(small), "long", "example", "key", 20000));
    EXPECT_STREQ(small, "abc");  // cut to size - 1
    EXPECT_FALSE(Dns::resolveDnsTxt(value, sizeof(value), "cfg", "example", "missing", 20000));
}

// Restarts the process-wide resolver against the swallowing socket, so the lookup can only end by
// its 200 ms time-out and returns 0.
TEST_F(DnsBlockingTest, TimeOutEndsTheWait)
{
    Dns::stopResolver();
    ASSERT_TRUE(Dns::startResolver(nullptr, s_swallow->forwarder().c_str()));
    IpAddress addresses[4];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Dns::resolveDns(addresses, 4, "both.example", Dns::RESULT_IPV4_AND_IPV6, 200), 0);
    // Not before the time-out; and well before libunbound would give up on
    // the silent server by itself, even on a loaded machine.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

// Not a fixture test, so it sets up the environment itself; with no resolver running, address and
// SRV lookups return -1 and TXT returns false.
TEST(DnsBlockingWithoutResolver, CannotStart)
{
    dnsTestEnvironment();
    Dns::stopResolver();
    IpAddress addresses[1];
    Dns::SrvResult results[1];
    char value[4];
    EXPECT_EQ(Dns::resolveDns(addresses, 1, "v4.example", Dns::RESULT_IPV4, 100), -1);
    EXPECT_EQ(Dns::resolveDnsSrv(results, 1, "_sip._tcp", "srv.example", Dns::RESULT_IPV4, 100), -1);
    EXPECT_FALSE(Dns::resolveDnsTxt(value, 4, "cfg", "example", "mode", 100));
}

}  // namespace
