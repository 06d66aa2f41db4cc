// TLS connections of the stack over the application layer's TLS on loopback:
// socat streams messages through TLS into an accepted connection; outgoing
// connections check their peer by the name or, without one, by the address the
// stack asks for, and a peer that fails the check ends as a failed connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/testing/tests/real_tcp_transport.h"

namespace
{

using namespace std::chrono_literals;

template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit = 20s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

class TlsTransportTest : public SipStackTest::StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        const PeerTest::Certificate& c = PeerTest::Certificate::get();
        ASSERT_TRUE(c.ok);
        UsageTest::setTrustedCertificates(c.cert);
        ASSERT_NE(makeStack(4), nullptr);
        stack->setMessageObserverForTest(
            [](void* context, Sip::MessageData* m) {
                auto* self = static_cast<TlsTransportTest*>(context);
                std::lock_guard<std::mutex> guard(self->mutex);
                self->callIds.push_back(m->callId);
            },
            this);
        // One TLS transport accepts the connections the other opens.
        listener = UsageTest::RealTcpTransport::Create(stack, true);
        client = UsageTest::RealTcpTransport::Create(stack, true);
        ASSERT_NE(listener, nullptr);
        ASSERT_NE(client, nullptr);
        stack->setNetworkProviders(nullptr, nullptr, client->provider());
    }
    void TearDown() override
    {
        client.reset();
        listener.reset();
        UsageTest::setTrustedCertificates("");
        StackFixture::TearDown();
    }
    // Every connection made or accepted has been handed back.
    bool allReleased()
    {
        Sip::SipStack::NetworkCounters n{};
        stack->getNetworkCounters(&n);
        return n.active == 0 && n.destroyed == n.created;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return callIds.size();
    }

    std::unique_ptr<SipTesting::RealStreamTransport> listener, client;
    std::mutex mutex;
    std::vector<std::string> callIds;
};

TEST_F(TlsTransportTest, SocatStreamsMessagesThroughTls)
{
    std::string path = PeerTest::Certificate::get().dir + "/stream.txt";
    std::string stream;
    for (int i = 0; i < 20; ++i)
        stream += "OPTIONS sip:u@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:5063;branch=z9hG4bK" +
                  std::to_string(i) + "\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:u@127.0.0.1>\r\nCall-ID: tls" +
                  std::to_string(i) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(stream.data(), 1, stream.size(), f);
    fclose(f);
    // socat hangs up as soon as the file is sent, reading none of our answers:
    // every message it sent before is still handled.
    std::string command = "socat -u OPEN:" + path + " OPENSSL:127.0.0.1:" + std::to_string(listener->port()) +
                          ",verify=0 >/dev/null 2>&1";
    EXPECT_EQ(system(command.c_str()), 0);
    ASSERT_TRUE(waitFor([&] { return count() == 20; })) << count();
    ASSERT_TRUE(waitFor([&] { return allReleased(); }));
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(callIds.front(), "tls0");
    EXPECT_EQ(callIds.back(), "tls19");
}

TEST_F(TlsTransportTest, OutgoingPeerIsCheckedByNameOrAddress)
{
    IpAddress target{};
    ASSERT_TRUE(ipAddressFromString(&target, "127.0.0.1", 9));
    struct Case
    {
        const char* name;
        const char* peerName; // null: the stack asks for the address check
        bool connects;
    };
    const Case cases[] = {
        {"by name", "localhost", true},
        {"by address", nullptr, true},
        {"wrong name", "wrong.test", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A call keeps the connection while the outcome is awaited.
        Sip::CallData* call = stack->createCall(Sip::METHOD_INVITE);
        ASSERT_NE(call, nullptr);
        uint64_t handle = call->getHandle();
        bool created = false;
        stack->lockNetworkConnections(__FILE__, __LINE__);
        Sip::NetworkConnection* c = stack->getConnection(client->provider(), &target, listener->port(), false, &created,
                                                         false, nullptr, 0, k.peerName, false, false);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(created);
        call->setNetworkConnection(c);
        stack->unlockNetworkConnections(__FILE__, __LINE__);
        stack->releaseCall(call);
        // Connected with the call still on it, or failed and the call let go.
        int outcome = 0; // 1 connected, 2 failed
        ASSERT_TRUE(waitFor([&] {
            Sip::CallData* held = stack->getCall(handle);
            stack->lockNetworkConnections(__FILE__, __LINE__);
            if (held->getNetworkConnection() == nullptr)
                outcome = 2;
            else if (c->connected())
                outcome = 1;
            stack->unlockNetworkConnections(__FILE__, __LINE__);
            stack->releaseCall(held);
            return outcome != 0;
        }));
        EXPECT_EQ(outcome, k.connects ? 1 : 2);
        stack->deleteCall(stack->getCall(handle)); // the last user goes: so does the connection
        ASSERT_TRUE(waitFor([&] { return allReleased(); }));
    }
}

} // namespace
