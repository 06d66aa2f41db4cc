// A transaction's look-up clients against dnsmasq on loopback: SRV targets by
// priority with a past target preferred (and its own port), host names with a
// port in the name, failures, and the mark that queues the transaction for
// the call-timer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/dns_resolver/tests/dns_test_support.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/sip_stack/transaction.h"
#include "protocols/sip/sip_stack/transaction_dns_client.h"

namespace
{

using Sip::TransactionDnsClientHelper;
using namespace std::chrono_literals;

class DnsClientTest : public SipStackTest::StackFixture
{
protected:
    static void SetUpTestSuite()
    {
        SipStackTest::initialiseRuntimeOnce();
        s_server = new DnsmasqServer;
        s_started = s_server->start({"--srv-host=_sip._tcp.t.example,h1.t.example,5070,10,10",
                                     "--srv-host=_sip._tcp.t.example,h2.t.example,5080,20,10",
                                     "--host-record=h1.t.example,127.0.0.2", "--host-record=h2.t.example,127.0.0.3",
                                     "--host-record=h.t.example,127.0.0.4"}) &&
                    Dns::startResolver(nullptr, s_server->forwarder().c_str());
    }
    static void TearDownTestSuite()
    {
        Dns::stopResolver();
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override
    {
        StackFixture::SetUp();
        ASSERT_TRUE(s_started);
        ASSERT_NE(makeStack(2), nullptr);
        stack->enableDnsLogging(true);
        call = stack->createCall("dns-call", Sip::METHOD_INVITE, false); // held by this thread throughout
        ASSERT_NE(call, nullptr);
        call->setTracingName("dns-test");
        transaction = Sip::Transaction::Create(stack, call, nullptr, nullptr);
        ASSERT_NE(transaction, nullptr);
    }
    void TearDown() override
    {
        call->destroyAllTransactions();
        stack->deleteCall(call);
        StackFixture::TearDown();
    }
    bool traced(const std::string& prefix)
    {
        auto end = std::chrono::steady_clock::now() + 20s;
        do {
            for (const auto& line : logger.lines())
                if (line.find(prefix) != std::string::npos)
                    return true;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < end);
        for (const auto& line : logger.lines())
            printf("logged: %s\n", line.c_str());
        return false;
    }
    static std::string text(const IpAddress& a)
    {
        return ipAddressToStdString(&a);
    }

    static DnsmasqServer* s_server;
    static bool s_started;
    Sip::CallData* call = nullptr;
    Sip::Transaction* transaction = nullptr;
};

DnsmasqServer* DnsClientTest::s_server = nullptr;
bool DnsClientTest::s_started = false;

TEST_F(DnsClientTest, SrvPicksByPriorityPrefersAPastTargetAndUsesThatTargetsPort)
{
    TransactionDnsClientHelper client(transaction, true, false);
    ASSERT_TRUE(client.srvLookup("t.example", "_sip._tcp", Dns::RESULT_IPV4));
    EXPECT_TRUE(client.performedLookup());
    ASSERT_TRUE(traced("resolution of \"t.example\" (SRV \"_sip._tcp\") for dns-test succeeded; results: 2"));
    // Completion queued the transaction for the call-timer thread (blocked on the held call);
    // the resolver thread does so just after the trace line.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!transaction->dnsUpdatePending() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(transaction->dnsUpdatePending());

    IpAddress address{};
    uint16_t port = 0;
    ASSERT_TRUE(client.getSrvRecordAddressPort(&address, &port));
    EXPECT_EQ(text(address), "127.0.0.2");
    EXPECT_EQ(port, 5070);

    IpAddress past{};
    ASSERT_TRUE(ipAddressFromString(&past, "127.0.0.3", 9));
    call->storePastRemoteIpAddress(&past);
    ASSERT_TRUE(client.getSrvRecordAddressPort(&address, &port));
    EXPECT_EQ(text(address), "127.0.0.3");
    EXPECT_EQ(port, 5080);
}

TEST_F(DnsClientTest, HostNameWithPortIsLookedUpWithoutItAndResetAllowsAnotherLookUp)
{
    TransactionDnsClientHelper client(transaction, false, false);
    ASSERT_TRUE(client.hostnameLookup("h.t.example:5090", Dns::RESULT_IPV4, false));
    ASSERT_TRUE(traced("resolution of \"h.t.example\" (tls:0) for dns-test succeeded; results: 1"));
    IpAddress address{};
    uint16_t port = 0;
    char host[64] = {};
    ASSERT_TRUE(client.getHostnameAddressPort(&address, &port, host, sizeof(host)));
    EXPECT_EQ(text(address), "127.0.0.4");
    EXPECT_EQ(port, 5090);
    EXPECT_STREQ(host, "h.t.example");

    client.reset();
    EXPECT_FALSE(client.performedLookup());
    EXPECT_FALSE(client.getHostnameAddressPort(&address, &port, nullptr, 0));
    ASSERT_TRUE(client.hostnameLookup("h1.t.example", Dns::RESULT_IPV4, true));
    ASSERT_TRUE(traced("resolution of \"h1.t.example\" (tls:1) for dns-test succeeded; results: 1"));
    ASSERT_TRUE(client.getHostnameAddressPort(&address, &port, nullptr, 0));
    EXPECT_EQ(text(address), "127.0.0.2");
    EXPECT_EQ(port, 5061); // no port given: the TLS default
}

TEST_F(DnsClientTest, NamesWithoutRecordsYieldNoAddress)
{
    TransactionDnsClientHelper srv(transaction, true, true);
    TransactionDnsClientHelper host(transaction, false, false);
    ASSERT_TRUE(srv.srvLookup("none.t.example", "_sips._tcp", Dns::RESULT_IPV4_AND_IPV6));
    ASSERT_TRUE(host.hostnameLookup("none.t.example", Dns::RESULT_IPV4_AND_IPV6, false));
    ASSERT_TRUE(traced("resolution of \"none.t.example\" (SRV \"_sips._tcp\") for dns-test failed"));
    ASSERT_TRUE(traced("resolution of \"none.t.example\" (tls:0) for dns-test failed"));
    IpAddress address{};
    uint16_t port = 0;
    EXPECT_FALSE(srv.getSrvRecordAddressPort(&address, &port));
    EXPECT_FALSE(host.getHostnameAddressPort(&address, &port, nullptr, 0));
}

TEST_F(DnsClientTest, CancelledLookUpDeliversNothingMore)
{
    TransactionDnsClientHelper client(transaction, false, false);
    ASSERT_TRUE(client.hostnameLookup("h.t.example", Dns::RESULT_IPV4, false));
    client.cancelLookup();
    // Either it had completed already or it never will; both leave the client usable.
    client.reset();
    ASSERT_TRUE(client.hostnameLookup("h2.t.example", Dns::RESULT_IPV4, false));
    ASSERT_TRUE(traced("resolution of \"h2.t.example\" (tls:0) for dns-test succeeded"));
    IpAddress address{};
    uint16_t port = 0;
    ASSERT_TRUE(client.getHostnameAddressPort(&address, &port, nullptr, 0));
    EXPECT_EQ(text(address), "127.0.0.3");
}

// A client that goes while the resolver is still inside its completion (which
// marks the lookup done, then signals the transaction under the timer mutex)
// must wait that call out, or the resolver goes on into freed memory.
TEST_F(DnsClientTest, ClientGoingWaitsOutACompletionStillRunning)
{
    auto* client = new TransactionDnsClientHelper(transaction, false, false);
    zq_mutex_lock(stack->timerMutex(), __FILE__, __LINE__); // holds the completion up
    // Started on a thread holding nothing: the resolver's lock is never taken under the timer mutex.
    bool started = false;
    std::thread([&] { started = client->hostnameLookup("h1.t.example", Dns::RESULT_IPV4, false); }).join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(traced("resolution of \"h1.t.example\" (tls:0) for dns-test succeeded"));
    std::atomic<bool> gone{false};
    std::thread destroyer([&] {
        delete client;
        gone = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(gone) << "the client went while the resolver was still calling into it";
    zq_mutex_unlock(stack->timerMutex(), __FILE__, __LINE__);
    destroyer.join();
    EXPECT_TRUE(gone);
}

} // namespace
