// Connections as the transport drives them: accepted and outgoing ones, their
// users, reuse by address, closing and failing, release with the OPTIONS
// keep-alive rule, the clean-up sweep and the stamps on received messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/text_utils/text_writer.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"

namespace
{

using Sip::NetworkConnection;

// One transport connection: records what the stack asks of it.
class FakeTransport : public Sip::NetworkConnectionInterface
{
public:
    bool sendMessage(const char* data, unsigned long length) override
    {
        sent.append(data, length);
        return true;
    }
    void requestDestroy() override { ++destroyRequests; }
    std::string sent;
    int destroyRequests = 0;
};

// Hands out one FakeTransport per connection and keeps the stack's implementation pointer beside
// it, so a test can reach `transports[i]` for the i-th connection made, counting only connections
// that were not refused.
class FakeProvider : public Sip::NetworkConnectionProvider
{
public:
    NETWORK_PROVIDER_TYPE getType() const override { return type; }
    Sip::NetworkConnectionInterface* createConnection(Sip::NetworkConnectionImplementation* implementation,
                                                      const Sip::NetworkConnectionCreateParameters* parameters) override
    {
        // The parameters are copied before the refusal check, so `lastParameters` shows what the
        // stack asked for even when no transport is made.
        lastParameters = *parameters;
        // A null return is how the stack learns the transport refused; the getConnection test
        // expects no connection and no `created` flag from it.
        if (refuse)
            return nullptr;
        // Owned by the provider, so each transport outlives its connection until the fixture ends.
        transports.push_back(std::make_unique<FakeTransport>());
        implementations.push_back(implementation);
        return transports.back().get();
    }
    void newIncomingConnection(Sip::SipStack*) override {}
    bool refuse = false;
    NETWORK_PROVIDER_TYPE type = NETWORK_PROVIDER_TYPE_TCP;
    // Value-initialised so a `peerName` the stack never fills reads as an empty string in the TLS
    // checks.
    Sip::NetworkConnectionCreateParameters lastParameters{};
    std::vector<std::unique_ptr<FakeTransport>> transports;
    std::vector<Sip::NetworkConnectionImplementation*> implementations;
};

// A copy of the fields the stack stamps on each received message, taken inside the observer so
// they can be checked after the message data has gone.
struct Received
{
    Sip::MESSAGE_METHOD method;
    Sip::NetworkConnection* connection;
    Sip::NetworkProvider* provider;
    IpAddress local, remote;
    uint16_t localPort, remotePort;
    bool traversal, secure;
    // Indexed as the tests use them: 0 is the From URI, 1 the To URI and 2 the `ms-fe` value.
    std::string peerTexts[3];
};

IpAddress address(const char* text)
{
    IpAddress out{};
    // A parse failure marks the test failed but still returns the zeroed address, so the test goes
    // on.
    EXPECT_TRUE(ipAddressFromString(&out, text, strlen(text)));
    return out;
}

std::string request(const char* method, const char* extra = "")
{
    // `extra` lands at the end of the To header, so `;ms-fe=fe1.example` becomes a To parameter;
    // Content-Length 0 makes each string one complete message.
    return std::string(method) + " sip:u@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5062;branch=z9hG4bK1\r\n"
                                 "From: <sip:alice@127.0.0.1>;tag=1\r\nTo: <sip:bob@127.0.0.1>" +
           extra + "\r\nCall-ID: x\r\nCSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n";
}

// Gives each test a stack, a TCP provider and a record of every message the stack hands to its
// observer.
class NetworkConnectionTest : public SipStackTest::StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        // The first test creates four calls and treats that as every call being in use.
        ASSERT_NE(makeStack(4), nullptr);
        // Registers a static function with `this` as the context, since the observer is a plain
        // function pointer plus a void pointer.
        stack->setMessageObserverForTest(&NetworkConnectionTest::observe, this);
    }

    static void observe(void* context, Sip::MessageData* m)
    {
        Received r{};
        r.method = m->method;
        r.connection = m->connection;
        r.provider = m->provider;
        r.local = m->localAddress;
        r.remote = m->remoteAddress;
        r.localPort = m->localPort;
        r.remotePort = m->remotePort;
        r.traversal = m->traversal;
        r.secure = m->secure;
        for (int i = 0; i < 3; ++i)
            r.peerTexts[i] = m->peerTexts[i];
        static_cast<NetworkConnectionTest*>(context)->received.push_back(r);
    }

    NetworkConnection* accept(FakeTransport* transport, const char* remote = "127.0.0.1", uint16_t port = 40000)
    {
        Sip::NetworkConnectionIncomingParameters p{};
        p.remoteAddress = address(remote);
        p.remotePort = port;
        p.localAddress = address("127.0.0.1");
        p.localPort = 5060;
        p.traversal = 1;
        p.secure = 1;
        // The connection goes into the address tree, which is why `hasExistingConnection` finds it
        // right after.
        return stack->newIncomingConnection(&tcp, transport, &p);
    }

    // All bytes go in one call, so several requests fed together arrive in one read.
    void feed(NetworkConnection* c, const std::string& bytes) { c->dataReceived(bytes.data(), bytes.size()); }

    // What the transport does once asked: close and hand the connection back.
    void finish(NetworkConnection* c, FakeTransport* t)
    {
        // Exactly one destroy request must have reached the transport before the connection is
        // handed back; a second request or none fails here.
        ASSERT_EQ(t->destroyRequests, 1);
        c->destroy();
    }

    Sip::SipStack::NetworkCounters counters()
    {
        Sip::SipStack::NetworkCounters n{};
        stack->getNetworkCounters(&n);
        return n;
    }

    FakeProvider tcp;
    std::vector<Received> received;
};

// The four messages arrive in order OPTIONS, NEGOTIATE, INFO, NEGOTIATE, as indices 0 to 3 of
// `received`.
TEST_F(NetworkConnectionTest, AcceptedConnectionStampsEveryMessageAndKeepsTheFirstNegotiatePeerTexts)
{
    FakeTransport transport;
    NetworkConnection* c = accept(&transport);
    ASSERT_NE(c, nullptr);
    IpAddress remote = address("127.0.0.1");
    EXPECT_TRUE(stack->hasExistingConnection(&remote, 40000));

    // With every call in use each message is answered at once without a
    // call, so nothing stays on the connection.
    std::vector<Sip::CallData*> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(stack->createCall(("held-" + std::to_string(i)).c_str(), Sip::METHOD_INVITE, false));
    feed(c, request("OPTIONS") + request("NEGOTIATE", ";ms-fe=fe1.example") + request("INFO"));
    // A second NEGOTIATE naming another front end; indices 2 and 3 below still show `fe1.example`,
    // so the first value is kept.
    feed(c, request("NEGOTIATE", ";ms-fe=other"));
    // Deleted only after feeding, so the calls stay in use while the messages are handled.
    for (Sip::CallData* call : held)
        stack->deleteCall(call);
    // At least one reply must be a 488.
    EXPECT_NE(transport.sent.find("SIP/2.0 488 "), std::string::npos);
    ASSERT_EQ(received.size(), 4u);
    for (const Received& r : received) {
        EXPECT_EQ(r.connection, c);
        EXPECT_EQ(r.provider, &tcp);
        EXPECT_TRUE(ipAddressesEqual(&r.remote, &remote));
        EXPECT_EQ(r.remotePort, 40000);
        EXPECT_EQ(r.localPort, 5060);
        EXPECT_TRUE(r.traversal);
        EXPECT_TRUE(r.secure);
    }
    // The first NEGOTIATE carries what was held before it: nothing.
    EXPECT_EQ(received[1].peerTexts[0], "");
    for (int i : {2, 3}) {
        EXPECT_EQ(received[i].peerTexts[0], "sip:alice@127.0.0.1");
        EXPECT_EQ(received[i].peerTexts[1], "sip:bob@127.0.0.1");
        EXPECT_EQ(received[i].peerTexts[2], "fe1.example");
    }
    stack->lockNetworkConnections(__FILE__, __LINE__);
    // Nonzero because an OPTIONS came in; zero pending bytes because every fed message was
    // complete.
    EXPECT_NE(c->lastOptionsReceived(), 0u);
    EXPECT_EQ(c->bytesSinceLastMessage(), 0u);
    // With no users left the release asks the transport to close and takes the connection out of
    // the tree.
    c->release(false);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    EXPECT_FALSE(stack->hasExistingConnection(&remote, 40000));
    finish(c, &transport);
    // Counted only after `destroy`: the connection is active until the transport hands it back.
    EXPECT_EQ(counters().active, 0u);
    EXPECT_EQ(counters().destroyed, 1u);
}

TEST_F(NetworkConnectionTest, LastCallKeepsTheConnectionOnlyWhenThePeerSentOptions)
{
    // Runs twice on fresh connections, so each pass must end with its connection destroyed.
    for (bool options : {false, true}) {
        SCOPED_TRACE(options ? "with OPTIONS" : "without OPTIONS");
        FakeTransport transport;
        NetworkConnection* c = accept(&transport);
        ASSERT_NE(c, nullptr);
        if (options)
            feed(c, request("OPTIONS"));
        Sip::CallData* call = stack->createCall(Sip::METHOD_INVITE);
        ASSERT_NE(call, nullptr);
        stack->lockNetworkConnections(__FILE__, __LINE__);
        // Setting the connection on the call makes the call its one user.
        call->setNetworkConnection(c);
        EXPECT_EQ(c->userCount(), 1u);
        c->release(false); // a used connection stays
        stack->unlockNetworkConnections(__FILE__, __LINE__);
        EXPECT_EQ(transport.destroyRequests, 0);

        // Deleting the last user applies the keep rule: without an earlier OPTIONS the transport
        // is asked to close at once.
        stack->deleteCall(call);
        EXPECT_EQ(transport.destroyRequests, options ? 0 : 1);
        if (options) {
            // Events and the sweep release without the keep rule.
            stack->lockNetworkConnections(__FILE__, __LINE__);
            EXPECT_EQ(c->userCount(), 0u);
            c->release(false);
            stack->unlockNetworkConnections(__FILE__, __LINE__);
        }
        finish(c, &transport);
    }
}

// The limits seen here are 120 s between messages and 60 s inside one; a connection with a user is
// never asked to close, though its partial message state is still dropped.
TEST_F(NetworkConnectionTest, CleanUpSweepReleasesIdleConnectionsByTheirLimits)
{
    struct Case
    {
        const char* name;
        uint64_t idleMs;
        bool midMessage;
        bool withUser;
        bool released;
        bool staleCounted;
        bool messageCounted;
    };
    const Case cases[] = {
        {"between messages, 119 s", 119000, false, false, false, false, false},
        {"between messages, 121 s", 121000, false, false, true, true, false},
        {"between messages with a user, 200 s", 200000, false, true, false, false, false},
        {"inside a message, 59 s", 59000, true, false, false, false, false},
        {"inside a message, 61 s", 61000, true, false, true, false, true},
        {"inside a message with a user, 61 s", 61000, true, true, false, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Sip::SipStack::NetworkCounters before = counters();
        FakeTransport transport;
        NetworkConnection* c = accept(&transport);
        ASSERT_NE(c, nullptr);
        // The mid-message bytes stop after the headers begun, with no blank line, so the
        // connection holds an unfinished message.
        feed(c, k.midMessage ? std::string("INVITE sip:u@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 1.2.3.4\r\n")
                             : request("INFO"));
        Sip::CallData* call = nullptr;
        if (k.withUser) {
            call = stack->createCall(Sip::METHOD_INVITE);
            stack->lockNetworkConnections(__FILE__, __LINE__);
            call->setNetworkConnection(c);
            stack->unlockNetworkConnections(__FILE__, __LINE__);
        }
        stack->lockNetworkConnections(__FILE__, __LINE__);
        uint64_t last = c->lastDataReceived();
        stack->unlockNetworkConnections(__FILE__, __LINE__);
        // The sweep takes a time in milliseconds, so idle time is simulated by passing the last
        // receive time plus the case's delay.
        stack->sweepNetworkConnections(last + k.idleMs);
        EXPECT_EQ(transport.destroyRequests, k.released ? 1 : 0);
        Sip::SipStack::NetworkCounters after = counters();
        // Differences against `before`, since counters keep growing across the cases on one stack.
        EXPECT_EQ(after.staleUnusedReleased - before.staleUnusedReleased, k.staleCounted ? 1u : 0u);
        EXPECT_EQ(after.incomingMessageStatesReleased - before.incomingMessageStatesReleased,
                  k.messageCounted ? 1u : 0u);
        if (call)
            stack->deleteCall(call); // no OPTIONS: the connection goes with its last call
        // A connection neither swept nor tied to a call still needs a release, so that `finish`
        // sees exactly one destroy request.
        if (!k.released && !call) {
            stack->lockNetworkConnections(__FILE__, __LINE__);
            c->release(false);
            stack->unlockNetworkConnections(__FILE__, __LINE__);
        }
        finish(c, &transport);
    }
}

// A connection that never received data is timed from its creation, not from any earlier clock
// value.
TEST_F(NetworkConnectionTest, SilentConnectionIsIdleFromItsAccept)
{
    FakeTransport transport;
    NetworkConnection* c = accept(&transport);
    ASSERT_NE(c, nullptr);
    stack->lockNetworkConnections(__FILE__, __LINE__);
    uint64_t created = c->createdTime();
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    // The process has run far beyond 120 s, the connection only 100 s.
    stack->sweepNetworkConnections(created + 100000);
    EXPECT_EQ(transport.destroyRequests, 0);
    // 121 s past creation crosses the 120 s limit for a connection between messages.
    stack->sweepNetworkConnections(created + 121000);
    EXPECT_EQ(transport.destroyRequests, 1);
    finish(c, &transport);
}

TEST_F(NetworkConnectionTest, GetConnectionReusesDirectOnesAndNeverMakesAProxiedOneByAddress)
{
    IpAddress target = address("127.0.0.2");
    IpAddress proxy = address("127.0.0.3");
    stack->lockNetworkConnections(__FILE__, __LINE__);
    bool created = false;
    // A TCP provider with no outgoing verification configured: the name `h.t.test` is passed but
    // not forwarded, as the checks below show.
    NetworkConnection* first =
        stack->getConnection(&tcp, &target, 5070, true, &created, false, nullptr, 0, "h.t.test", true, true);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(created);
    // Verification details go out only when the stack asks for outgoing TLS checks.
    EXPECT_STREQ(tcp.lastParameters.peerName, "");
    EXPECT_EQ(tcp.lastParameters.addressCheck, 0);
    EXPECT_EQ(tcp.lastParameters.localCertificate, 1);
    // Same provider, address and port find the connection made above; `created` turns false and no
    // second transport is made.
    EXPECT_EQ(stack->getConnection(&tcp, &target, 5070, true, &created, false, nullptr, 0, nullptr, false, false),
              first);
    EXPECT_FALSE(created);
    EXPECT_EQ(tcp.transports.size(), 1u);

    // Through a proxy, by destination: only found, never made here.
    EXPECT_EQ(stack->getConnection(&tcp, &target, 5070, false, &created, true, &proxy, 5099, nullptr, false, false),
              nullptr);
    EXPECT_FALSE(created);
    // A new connection to the proxy itself stays out of the tree.
    NetworkConnection* toProxy =
        stack->getConnection(&tcp, &proxy, 5099, false, &created, true, nullptr, 0, nullptr, false, false);
    ASSERT_NE(toProxy, nullptr);
    EXPECT_TRUE(created);
    EXPECT_FALSE(toProxy->inTree());

    // A refused transport leaves nothing behind.
    tcp.refuse = true;
    IpAddress other = address("127.0.0.4");
    EXPECT_EQ(stack->getConnection(&tcp, &other, 5060, false, &created, false, nullptr, 0, nullptr, false, false),
              nullptr);
    EXPECT_FALSE(created);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    // Two outgoing connections: the first one and the one to the proxy; the refused attempt is not
    // counted.
    EXPECT_EQ(counters().outgoing, 2u);

    // Bytes on the proxied connection before any proxy exchange are refused.
    toProxy->dataReceived("SIP/2.0 200 OK\r\n", 16);
    stack->lockNetworkConnections(__FILE__, __LINE__);
    EXPECT_EQ(toProxy->bytesSinceLastMessage(), 0u);
    stack->unlockNetworkConnections(__FILE__, __LINE__);

    // Outcomes: a failure leaves the tree and, unused, the connection goes.
    first->outgoingConnectionFailed();
    EXPECT_FALSE(stack->hasExistingConnection(&target, 5070));
    EXPECT_EQ(tcp.transports[0]->destroyRequests, 1);
    first->destroy();
    IpAddress local = address("127.0.0.1");
    // The reported local address and port are stored on the connection and read back under the
    // lock.
    toProxy->outgoingConnectionSuccess(&local, 45000);
    stack->lockNetworkConnections(__FILE__, __LINE__);
    IpAddress seen{};
    toProxy->getLocalAddress(&seen);
    EXPECT_TRUE(ipAddressesEqual(&seen, &local));
    EXPECT_EQ(toProxy->localPort(), 45000);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    EXPECT_EQ(tcp.transports[1]->destroyRequests, 1); // no users: released after the report
    toProxy->destroy();
    EXPECT_EQ(counters().active, 0u);
}

// Needs a stack built with `outgoingTlsVerification`, so the fixture's stack is destroyed and a
// new one made with it set.
TEST_F(NetworkConnectionTest, OutgoingTlsVerificationPassesThePeerName)
{
    stack->Destroy();
    Sip::SipStackParameters parameters{};
    parameters.allocator = &allocator;
    parameters.logger = &logger;
    parameters.callCount = 2;
    parameters.semaphoreCount = 4;
    parameters.outgoingTlsVerification = true;
    stack = Sip::SipStack::Create(&provider, &parameters);
    ASSERT_NE(stack, nullptr);
    IpAddress target = address("127.0.0.2");
    bool created = false;
    stack->lockNetworkConnections(__FILE__, __LINE__);
    NetworkConnection* c =
        stack->getConnection(&tcp, &target, 5061, false, &created, false, nullptr, 0, "h.t.test", true, true);
    ASSERT_NE(c, nullptr);
    // Unlike the fixture's stack, the same TCP request now forwards the name and sets both the
    // address check and the host-name flag.
    EXPECT_STREQ(tcp.lastParameters.peerName, "h.t.test");
    EXPECT_EQ(tcp.lastParameters.addressCheck, 1);
    EXPECT_EQ(tcp.lastParameters.hostNameFlag, 1);
    c->release(false);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    c->destroy();
}

// For a TLS provider the stack sends either the peer name or, when none is given, the address
// check instead.
TEST_F(NetworkConnectionTest, OutgoingTlsAlwaysCarriesAPeerNameOrTheAddressCheck)
{
    // Verification is off in this stack; TLS is checked all the same.
    FakeProvider tls;
    tls.type = Sip::NetworkProvider::NETWORK_PROVIDER_TYPE_TLS;
    IpAddress target = address("127.0.0.2");
    IpAddress other = address("127.0.0.3");
    bool created = false;
    stack->lockNetworkConnections(__FILE__, __LINE__);
    // With a name: the name goes out and the address check stays off.
    NetworkConnection* named =
        stack->getConnection(&tls, &target, 5061, false, &created, false, nullptr, 0, "h.t.test", false, false);
    ASSERT_NE(named, nullptr);
    EXPECT_STREQ(tls.lastParameters.peerName, "h.t.test");
    EXPECT_EQ(tls.lastParameters.addressCheck, 0);
    NetworkConnection* unnamed =
        stack->getConnection(&tls, &other, 5061, false, &created, false, nullptr, 0, nullptr, false, false);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(tls.lastParameters.peerName, "");
    EXPECT_EQ(tls.lastParameters.addressCheck, 1);
    // Both connections are released under the lock, then each needs its own `destroy` after the
    // unlock.
    named->release(false);
    unnamed->release(false);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    named->destroy();
    unnamed->destroy();
}

TEST_F(NetworkConnectionTest, ClosureDetachesTheCallAndReleasesTheConnection)
{
    FakeTransport transport;
    NetworkConnection* c = accept(&transport);
    ASSERT_NE(c, nullptr);
    Sip::CallData* call = stack->createCall(Sip::METHOD_INVITE);
    ASSERT_NE(call, nullptr);
    uint64_t handle = call->getHandle();
    stack->lockNetworkConnections(__FILE__, __LINE__);
    call->setNetworkConnection(c);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    // The call is released here but stays reachable by its handle, which is how it is fetched
    // again after the closure.
    stack->releaseCall(call);

    // A partial request, so closing has unfinished message state to discard.
    feed(c, "INVITE sip:u@127.0.0.1 SIP/2.0\r\n"); // half a message in flight
    // Closure asks the transport to close once and clears the call's link to the connection.
    c->connectionClosed();
    EXPECT_EQ(transport.destroyRequests, 1);
    call = stack->getCall(handle);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->getNetworkConnection(), nullptr);

    // Between the request and destroy the connection still takes transport calls.
    c->dataTransmitted(10);
    std::vector<char> buffer(16384);
    // The buffer only has to hold the whole dump; the checks look for fixed substrings in it.
    TextBuffer<char> dump(buffer.data(), uint32_t(buffer.size()));
    stack->writeNetworkDebug(&dump);
    std::string text(dump.getBuffer(), dump.getUsed());
    // The connection is still counted as active and incoming, since `destroy` has not yet been
    // called.
    EXPECT_NE(text.find("--= Network connections =--\n    active: 1\n      incoming: 1\n"), std::string::npos);
    EXPECT_NE(text.find("          closed:1\n"), std::string::npos);
    EXPECT_NE(text.find("          total bytes sent:10\n"), std::string::npos);
    EXPECT_NE(text.find("          destroyRequested:1\n"), std::string::npos);
    EXPECT_NE(text.find(" signalled: 1\n"), std::string::npos);
    // The call is deleted after `destroy`; it no longer refers to the connection.
    c->destroy();
    stack->deleteCall(call);
}

TEST_F(NetworkConnectionTest, DuplicateTreeKeyIsLoggedAndLeftOut)
{
    FakeTransport a, b;
    // Both connections use the same remote address and port, so the second collides with the first
    // in the tree.
    NetworkConnection* first = accept(&a, "127.0.0.5", 41000);
    NetworkConnection* second = accept(&b, "127.0.0.5", 41000);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The test logger formats with the C library, which knows no %I: match around the address.
    bool logged = false;
    // `rfind` with position 0 tests that the line starts with the prefix.
    for (const std::string& line : logger.lines())
        logged |= line.rfind("1 problem adding connection (", 0) == 0 &&
                  line.find("to network connection tree") != std::string::npos;
    EXPECT_TRUE(logged);
    stack->lockNetworkConnections(__FILE__, __LINE__);
    // The first connection keeps its tree entry and the second is left out, yet both work and must
    // each be released and destroyed.
    EXPECT_TRUE(first->inTree());
    EXPECT_FALSE(second->inTree());
    second->release(false);
    first->release(false);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    second->destroy();
    first->destroy();
}

} // namespace
