// A transaction on a connection takes the connection's remote end as its next
// hop and counts as one of its users; the local address it sends from reaches
// the application, from the connection or from the datagram provider.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace
{

// Records each local-address report as "user address type", with the provider type written as its
// integer value.
class Reporter : public SipStackTest::MinimalProvider
{
public:
    bool informLocalAddress(uint64_t user, const IpAddress* address, Sip::NetworkProvider::NETWORK_PROVIDER_TYPE type) override
    {
        reports.push_back(std::to_string(user) + " " + ipAddressToStdString(address) + " " + std::to_string(int(type)));
        return true;
    }
    std::vector<std::string> reports;
};

// Sends succeed without doing anything. `requests` counts destroy requests, so a test can see when
// the connection asks its transport to be torn down.
class Transport : public Sip::NetworkConnectionInterface
{
public:
    bool sendMessage(const char*, unsigned long) override { return true; }
    void requestDestroy() override { ++requests; }
    int requests = 0;
};

// A TCP-typed provider whose `createConnection` returns null; connections here come only through
// `newIncomingConnection`.
class Tcp : public Sip::NetworkConnectionProvider
{
public:
    NETWORK_PROVIDER_TYPE getType() const override { return NETWORK_PROVIDER_TYPE_TCP; }
    Sip::NetworkConnectionInterface* createConnection(Sip::NetworkConnectionImplementation*,
                                                      const Sip::NetworkConnectionCreateParameters*) override
    {
        return nullptr;
    }
    void newIncomingConnection(Sip::SipStack*) override {}
};

class Udp : public Sip::NetworkDatagramProvider
{
public:
    NETWORK_PROVIDER_TYPE getType() const override { return NETWORK_PROVIDER_TYPE_UDP; }
    bool sendMessage(const IpAddress*, const IpAddress*, unsigned short, const char*, unsigned long) override
    {
        return true;
    }
    bool getLocalAddress(IpAddress* local, unsigned short* port, const IpAddress*, unsigned short) override
    {
        EXPECT_TRUE(ipAddressFromString(local, "10.9.8.7", 8));
        *port = 5060;
        return true;
    }
};

// Parses the text and expects success. A failed parse leaves the zeroed address.
IpAddress address(const char* text)
{
    IpAddress out{};
    EXPECT_TRUE(ipAddressFromString(&out, text, strlen(text)));
    return out;
}

class TransactionConnectionTest : public SipStackTest::StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        Sip::SipStackParameters parameters{};
        parameters.allocator = &allocator;
        parameters.logger = &logger;
        parameters.callCount = 2;
        parameters.semaphoreCount = 4;
        // `reporter` is the stack's provider, so local-address reports arrive in its list.
        stack = Sip::SipStack::Create(&reporter, &parameters);
        ASSERT_NE(stack, nullptr);
        call = stack->createCall("conn-call", Sip::METHOD_INVITE, false);
        ASSERT_NE(call, nullptr);
        // 77 is the user value each report begins with.
        call->setUserPointer(77);
    }
    void TearDown() override
    {
        // Transactions go before the call is deleted.
        call->destroyAllTransactions();
        stack->deleteCall(call);
        StackFixture::TearDown();
    }
    Reporter reporter;
    Sip::CallData* call = nullptr;
};

TEST_F(TransactionConnectionTest, AttachedConnectionGivesNextHopAndLocalAddress)
{
    Tcp tcp;
    Transport transport;
    Sip::NetworkConnectionIncomingParameters p{};
    p.remoteAddress = address("127.0.0.9");
    p.remotePort = 40001;
    p.localAddress = address("127.0.0.1");
    p.localPort = 5060;
    Sip::NetworkConnection* c = stack->newIncomingConnection(&tcp, &transport, &p);
    ASSERT_NE(c, nullptr);
    Sip::Transaction* t = Sip::Transaction::Create(stack, call, &tcp, nullptr);
    ASSERT_NE(t, nullptr);

    // Attaching and reading the user count happen under the stack's connection lock.
    stack->lockNetworkConnections(__FILE__, __LINE__);
    t->setNetworkConnection(c, true);
    EXPECT_EQ(c->userCount(), 1u);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    // The next hop is the connection's remote end, and DNS counts as resolved without any lookup.
    EXPECT_TRUE(ipAddressesEqual(t->getRemoteAddress(), &p.remoteAddress));
    EXPECT_EQ(t->getRemotePort(), 40001);
    EXPECT_EQ(t->getDnsState(), Sip::DNS_STATE_RESOLVED);

    t->signalLocalAddressToApplication();
    ASSERT_EQ(reporter.reports.size(), 1u);
    // The connection's local address, for user 77, with the TCP type, whose integer value the
    // expectation fixes at 1.
    EXPECT_EQ(reporter.reports[0], "77 127.0.0.1 1");

    // Leaving a connection it opened, the transaction forgets that next hop.
    stack->lockNetworkConnections(__FILE__, __LINE__);
    // Detaching drops the user count to 0 and clears the remote port and DNS state.
    t->setNetworkConnection(nullptr, true);
    EXPECT_EQ(c->userCount(), 0u);
    EXPECT_EQ(t->getRemotePort(), 0);
    EXPECT_EQ(t->getDnsState(), Sip::DNS_STATE_IDLE);
    c->release(false);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    // Releasing the last user made exactly one destroy request to the transport.
    EXPECT_EQ(transport.requests, 1);
    c->destroy();
}

TEST_F(TransactionConnectionTest, DestroyedTransactionLeavesItsConnection)
{
    Tcp tcp;
    Transport transport;
    Sip::NetworkConnectionIncomingParameters p{};
    p.remoteAddress = address("127.0.0.9");
    p.remotePort = 40002;
    Sip::NetworkConnection* c = stack->newIncomingConnection(&tcp, &transport, &p);
    ASSERT_NE(c, nullptr);
    Sip::Transaction* t = Sip::Transaction::Create(stack, call, &tcp, nullptr);
    ASSERT_NE(t, nullptr);
    stack->lockNetworkConnections(__FILE__, __LINE__);
    // Attached with false as the second argument this time; only the user count is checked after
    // destroy.
    t->setNetworkConnection(c, false);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    t->destroy(__FILE__, __LINE__);
    stack->lockNetworkConnections(__FILE__, __LINE__);
    // Destroying the transaction gave up its use of the connection.
    EXPECT_EQ(c->userCount(), 0u);
    c->release(false);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    c->destroy();
}

TEST_F(TransactionConnectionTest, DatagramProviderReportsTheLocalAddress)
{
    Udp udp;
    Sip::Transaction* t = Sip::Transaction::Create(stack, call, &udp, nullptr);
    ASSERT_NE(t, nullptr);
    // With no connection, the local address comes from the datagram provider's `getLocalAddress`.
    // The UDP type reports as 0.
    t->signalLocalAddressToApplication();
    ASSERT_EQ(reporter.reports.size(), 1u);
    EXPECT_EQ(reporter.reports[0], "77 10.9.8.7 0");
}

} // namespace
