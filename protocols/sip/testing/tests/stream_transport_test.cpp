// The stack's connections over the application layer's TCP on loopback: a
// socat peer streams messages and hangs up; a raw peer gets bytes sent on its
// connection; an outgoing connection reports its outcome. Every connection
// ends destroyed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/testing/tests/real_tcp_transport.h"

namespace
{

using namespace std::chrono_literals;

// Builds a SIP request whose Call-ID and branch carry n, so request("OPTIONS", 3) yields Call-ID
// "call3" and CSeq "1 OPTIONS"; the method string fills both the request line and the CSeq.
std::string request(const char* method, int n, const std::string& body = "")
{
    std::string m = std::string(method) + " sip:u@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5062;branch=z9hG4bK" +
                    std::to_string(n) + "\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:u@127.0.0.1>\r\nCall-ID: call" +
                    std::to_string(n) + "\r\nCSeq: 1 " + method + "\r\n";
    // Content-Type is added only for a non-empty body, and Content-Length is always the body's
    // byte count, 0 when it is empty.
    if (!body.empty())
        m += "Content-Type: application/sdp\r\n";
    return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Polls for a condition with a deadline generous enough for a loaded machine.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit = 20s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline, so a condition that became true during the final 5 ms
    // sleep still counts as met.
    return condition();
}

// Collects the Call-ID, whether SDP was present, the remote port and the connection of each
// message the stack observes, and the test threads read them back through count() and the
// counters.
class StreamTransportTest : public SipStackTest::StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        ASSERT_NE(makeStack(4), nullptr);
        stack->setMessageObserverForTest(&StreamTransportTest::observe, this);
        transport = UsageTest::RealTcpTransport::Create(stack);
        ASSERT_NE(transport, nullptr);
        // The real transport is given as the only network provider; the other two slots stay null.
        stack->setNetworkProviders(transport->provider(), nullptr, nullptr);
    }
    void TearDown() override
    {
        // The transport is destroyed before the fixture's own teardown runs.
        transport.reset();
        StackFixture::TearDown();
    }

    // Runs on the stack's threads, so the vectors are filled under the mutex; the three vectors
    // grow together, so index i describes the i-th observed message, and lastConnection keeps only
    // the newest one.
    static void observe(void* context, Sip::MessageData* m)
    {
        auto* self = static_cast<StreamTransportTest*>(context);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->callIds.push_back(m->callId);
        self->hadSdp.push_back(m->sessionDescription != nullptr);
        self->remotePorts.push_back(m->remotePort);
        self->lastConnection = m->connection;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return callIds.size();
    }
    // Every connection made or accepted has been handed back.
    bool allReleased()
    {
        Sip::SipStack::NetworkCounters n = counters();
        // Both must hold: no connection is active and every created one has been destroyed.
        return n.active == 0 && n.destroyed == n.created;
    }
    Sip::SipStack::NetworkCounters counters()
    {
        // Value-initialized, so the counters start at zero before getNetworkCounters fills them.
        Sip::SipStack::NetworkCounters n{};
        stack->getNetworkCounters(&n);
        return n;
    }

    std::unique_ptr<SipTesting::RealStreamTransport> transport;
    std::mutex mutex;
    std::vector<std::string> callIds;
    std::vector<bool> hadSdp;
    std::vector<uint16_t> remotePorts;
    Sip::NetworkConnection* lastConnection = nullptr;
};

const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

TEST_F(StreamTransportTest, SocatPeerStreamsMessagesAndHangsUp)
{
    // mkstemp rewrites the XXXXXX in place, so path then holds the real file name that socat opens
    // and unlink removes.
    char path[] = "/tmp/sip_stream_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string stream;
    // Even i sends INFO with kSdp and odd i sends OPTIONS without a body, which is why hadSdp[i]
    // is expected true only for even i.
    for (int i = 0; i < 50; ++i)
        // Requests outside any call, so each is answered and nothing stays on the connection.
        stream += request(i % 2 ? "OPTIONS" : "INFO", i, i % 2 ? "" : kSdp);
    ASSERT_EQ(write(fd, stream.data(), stream.size()), ssize_t(stream.size()));
    close(fd);

    // socat hangs up as soon as the file is sent, reading none of our answers:
    // every message it sent before is still handled.
    std::string command = "socat -u OPEN:" + std::string(path) + " TCP:127.0.0.1:" +
                          std::to_string(transport->port()) + " >/dev/null 2>&1";
    // system returns socat's exit status, which is expected to be 0.
    const int status = system(command.c_str());
    unlink(path);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(waitFor([&] { return count() == 50; })) << count();
    // The peer hung up: the unused connection is closed, released and handed back.
    ASSERT_TRUE(waitFor([&] { return counters().destroyed == 1 && allReleased(); }));
    // The lock is held while the vectors are read, so this test thread does not read them while
    // the observer writes them.
    std::lock_guard<std::mutex> guard(mutex);
    for (int i = 0; i < 50; ++i) {
        // Messages are expected to be observed in stream order: entry i must carry "call" followed
        // by i.
        EXPECT_EQ(callIds[i], "call" + std::to_string(i));
        EXPECT_EQ(hadSdp[i], i % 2 == 0);
        EXPECT_NE(remotePorts[i], 0);
    }
    EXPECT_EQ(counters().active, 0u);
}

TEST_F(StreamTransportTest, BytesSentOnAnAcceptedConnectionReachThePeer)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(transport->port());
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // A plain client socket on loopback connects to the transport's listening port.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    std::string options = request("OPTIONS", 1);
    ASSERT_EQ(send(fd, options.data(), options.size(), 0), ssize_t(options.size()));
    // Once the OPTIONS has been observed, lastConnection points at the connection the stack
    // accepted for this socket.
    ASSERT_TRUE(waitFor([&] { return count() == 1; }));

    // The stack answers the OPTIONS itself (on its own thread: read that
    // answer first); bytes then sent on the connection follow it.
    std::string got;
    char buffer[256];
    timeval limit{20, 0};
    // With a 20-second receive timeout, recv returns -1 instead of blocking forever, and readUntil
    // then stops.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // Appends whatever arrives to got until done() holds or recv reports closure, an error or a
    // timeout.
    auto readUntil = [&](const std::function<bool()>& done) {
        while (!done()) {
            ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            got.append(buffer, size_t(n));
        }
    };
    const std::string end = "\r\n\r\n";
    // The OPTIONS answer is taken as read once the received data ends in a blank line.
    readUntil([&] { return got.size() >= end.size() && got.compare(got.size() - end.size(), end.size(), end) == 0; });
    // rfind with position 0 checks that got starts with this text.
    EXPECT_EQ(got.rfind("SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP", 0), 0u) << got;
    EXPECT_NE(got.find("CSeq: 1 OPTIONS\r\n"), std::string::npos) << got;
    // Marks where the extra bytes will begin in got.
    const size_t answered = got.size();
    const std::string extra = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(lastConnection->sendMessage(extra.data(), extra.size()));
    readUntil([&] { return got.size() >= answered + extra.size(); });
    EXPECT_EQ(got.substr(answered), extra);
    close(fd);
    // Closing the client socket should lead the stack to destroy its accepted connection.
    ASSERT_TRUE(waitFor([&] { return allReleased(); }));
    EXPECT_EQ(counters().destroyed, 1u);
}

TEST_F(StreamTransportTest, OutgoingConnectionReportsSuccessAndRefusal)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    // sin_port is still zero, so bind takes a free port, and getsockname reads it back into at.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof(at);
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
    IpAddress target{};
    ASSERT_TRUE(ipAddressFromString(&target, "127.0.0.1", 9));

    // A call uses the new connection, so it stays after connecting.
    Sip::CallData* call = stack->createCall(Sip::METHOD_INVITE);
    ASSERT_NE(call, nullptr);
    bool created = false;
    // The lookup and the attachment of the call both happen under the connections lock.
    stack->lockNetworkConnections(__FILE__, __LINE__);
    Sip::NetworkConnection* c = stack->getConnection(transport->provider(), &target, ntohs(at.sin_port), false, &created,
                                                     false, nullptr, 0, nullptr, false, false);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(created);
    call->setNetworkConnection(c);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    // The handle is kept because releaseCall drops this test's pointer; getCall(handle) fetches
    // the call again later.
    uint64_t handle = call->getHandle();
    stack->releaseCall(call);
    // accept blocks until the stack's outgoing connect reaches the listener.
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(waitFor([&] {
        stack->lockNetworkConnections(__FILE__, __LINE__);
        // The connection counts as connected only once it also reports a non-zero local port, read
        // under the lock.
        bool connected = c->connected() && c->localPort() != 0;
        stack->unlockNetworkConnections(__FILE__, __LINE__);
        return connected;
    }));
    EXPECT_TRUE(stack->hasExistingConnection(&target, ntohs(at.sin_port)));
    // The peer closes: the call is detached and the connection goes.
    close(peer);
    ASSERT_TRUE(waitFor([&] { return allReleased(); }));
    call = stack->getCall(handle);
    ASSERT_NE(call, nullptr);
    // The call outlives its connection, and only its link to the connection is cleared.
    EXPECT_EQ(call->getNetworkConnection(), nullptr);
    stack->deleteCall(call);

    // Nobody listens any more: the connection fails and is released.
    close(listener);
    stack->lockNetworkConnections(__FILE__, __LINE__);
    // This uses the same address and port as before, but the listener is closed, so the connect
    // attempt is expected to fail.
    Sip::NetworkConnection* refused = stack->getConnection(transport->provider(), &target, ntohs(at.sin_port), false,
                                                           &created, false, nullptr, 0, nullptr, false, false);
    ASSERT_NE(refused, nullptr);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    ASSERT_TRUE(waitFor([&] { return allReleased(); }));
    // After the failure, no connection to this target remains for the stack to reuse.
    EXPECT_FALSE(stack->hasExistingConnection(&target, ntohs(at.sin_port)));
    EXPECT_EQ(counters().active, 0u);
}

} // namespace
