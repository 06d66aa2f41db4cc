// Datagrams from a socat peer reach the stack's datagram path through the
// application layer's UDP provider, one message each with the sender's
// address; the provider's sends leave from the application's socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/testing/sip_real_datagram.h"

namespace
{

using namespace std::chrono_literals;

// The fixture records every message the stack delivers, with its call id, remote port and provider
// appended in step, so index i of the three vectors always describes the same message.
class DatagramTransportTest : public SipStackTest::StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        ASSERT_NE(makeStack(2), nullptr);
        // The observer may run on another thread than the test, so it takes the same mutex as
        // count() and the checks; the context pointer is this fixture, cast back inside.
        stack->setMessageObserverForTest(
            [](void* context, Sip::MessageData* m) {
                auto* self = static_cast<DatagramTransportTest*>(context);
                std::lock_guard<std::mutex> guard(self->mutex);
                self->callIds.push_back(m->callId);
                self->remotePorts.push_back(m->remotePort);
                self->providers.push_back(m->provider);
            },
            this);
        // The transport is built on the fixture's stack and allocator only after the observer is
        // installed.
        udp = SipTesting::RealDatagramTransport::Create(stack, &allocator);
        ASSERT_NE(udp, nullptr);
    }
    void TearDown() override
    {
        // Dropping the transport first means it, having been handed the stack, is gone before the
        // fixture tears that stack down.
        udp.reset();
        StackFixture::TearDown();
    }
    // The size is read under the lock because the observer appends concurrently while the test
    // polls.
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return callIds.size();
    }

    std::unique_ptr<SipTesting::RealDatagramTransport> udp;
    std::mutex mutex;
    std::vector<std::string> callIds;
    std::vector<uint16_t> remotePorts;
    std::vector<Sip::NetworkProvider*> providers;
};

TEST_F(DatagramTransportTest, SocatDatagramBecomesOneMessage)
{
    // A complete OPTIONS with an empty body; its Call-ID udp1 is what the delivered message must
    // carry.
    const std::string message = "OPTIONS sip:u@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK1\r\n"
                                "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:u@127.0.0.1>\r\nCall-ID: udp1\r\n"
                                "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    // The message sits between single quotes and contains none, so the shell passes it verbatim
    // and printf '%s' writes its CR LF bytes unchanged; socat -u only sends, from stdin to the
    // transport's UDP port.
    std::string command = "printf '%s' '" + message + "' | socat -u STDIN UDP-SENDTO:127.0.0.1:" +
                          std::to_string(udp->port()) + " 2>&1";
    ASSERT_EQ(system(command.c_str()), 0);
    // Polls every 5 ms for up to 20 s, leaving as soon as one message is recorded; on timeout the
    // checks below report the failure.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (count() < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(callIds.size(), 1u);
    EXPECT_EQ(callIds[0], "udp1");
    // The sender is socat's own socket on a port the system picks, so only a nonzero value can be
    // checked.
    EXPECT_NE(remotePorts[0], 0);
    EXPECT_EQ(providers[0], udp->provider());
}

TEST_F(DatagramTransportTest, SendsReachThePeer)
{
    // Binding to port 0 lets the system choose the peer's port, which getsockname then reads back
    // into at.
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    socklen_t length = sizeof(at);
    getsockname(peer, reinterpret_cast<sockaddr*>(&at), &length);
    IpAddress remote{};
    ASSERT_TRUE(ipAddressFromString(&remote, "127.0.0.1", 9));
    IpAddress local{};
    unsigned short localPort = 0;
    auto* provider = static_cast<Sip::NetworkDatagramProvider*>(udp->provider());
    // The provider reports the local address it would use toward the peer; on loopback that is
    // expected to print as 127.0.0.1.
    ASSERT_TRUE(provider->getLocalAddress(&local, &localPort, &remote, ntohs(at.sin_port)));
    char text_address[64];
    // ipAddressToString returns the number of characters written, which bounds the compared
    // string.
    size_t used = ipAddressToString(text_address, sizeof(text_address), &local);
    EXPECT_EQ(std::string(text_address, used), "127.0.0.1");
    const std::string text = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(provider->sendMessage(&local, &remote, ntohs(at.sin_port), text.data(), text.size()));
    timeval limit{20, 0};
    // A 20 s receive timeout makes recvfrom return -1 instead of blocking forever, so the size
    // check fails rather than hanging.
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buffer[512];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    // One recvfrom takes one whole datagram; 512 bytes is larger than the response text.
    ssize_t n = recvfrom(peer, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_EQ(n, ssize_t(text.size()));
    EXPECT_EQ(ntohs(from.sin_port), udp->port()); // from the application's socket
    EXPECT_EQ(std::string(buffer, size_t(n)), text);
    close(peer);
}

} // namespace
