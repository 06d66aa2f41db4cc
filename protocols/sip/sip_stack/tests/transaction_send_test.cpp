// Sending of a call's transactions over fake transports: CSeq order across
// connections, refusal while the next hop is looked up, connection failure
// with and without UDP fall-back, a BYE whose connection fails after the call
// ended, the restart of a server transaction's response after its connection
// closed, and the actions of expired timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/dns_resolver/dns_resolver.h"
#include "common/dns_resolver/tests/dns_test_support.h"
#include "common/session_description/session_description.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace
{

using Sip::Transaction;

// Stands in for a connection's transport. Each sendMessage is appended to sent under mutex and
// always reports success, so text() returns every byte the connection carried. destroyRequests
// counts requestDestroy calls.
class FakeTransport : public Sip::NetworkConnectionInterface
{
public:
    bool sendMessage(const char* data, unsigned long length) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        sent.append(data, length);
        return true;
    }
    void requestDestroy() override { ++destroyRequests; }
    std::string text()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return sent;
    }
    std::mutex mutex;
    std::string sent;
    std::atomic<int> destroyRequests{0};
};

// A TCP provider that never connects by itself. createConnection stores the remote port, an owned
// FakeTransport and the stack's implementation at the same index. A test later calls
// outgoingConnectionSuccess or outgoingConnectionFailed on that implementation to finish the
// attempt.
class FakeProvider : public Sip::NetworkConnectionProvider
{
public:
    NETWORK_PROVIDER_TYPE getType() const override { return NETWORK_PROVIDER_TYPE_TCP; }
    Sip::NetworkConnectionInterface* createConnection(Sip::NetworkConnectionImplementation* implementation,
                                                      const Sip::NetworkConnectionCreateParameters* parameters) override
    {
        ports.push_back(parameters->remotePort);
        transports.push_back(std::make_unique<FakeTransport>());
        implementations.push_back(implementation);
        return transports.back().get();
    }
    // Incoming connections are made by the fixture's accept through the stack instead.
    void newIncomingConnection(Sip::SipStack*) override {}
    std::vector<uint16_t> ports;
    std::vector<std::unique_ptr<FakeTransport>> transports;
    std::vector<Sip::NetworkConnectionImplementation*> implementations;
};

// Records each datagram with its destination port and send time under mutex. The repeat test reads
// these under the same mutex while the stack keeps sending.
class FakeDatagrams : public Sip::NetworkDatagramProvider
{
public:
    NETWORK_PROVIDER_TYPE getType() const override { return NETWORK_PROVIDER_TYPE_UDP; }
    bool sendMessage(const IpAddress*, const IpAddress*, unsigned short port, const char* data,
                     unsigned long length) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        sent.emplace_back(data, length);
        ports.push_back(port);
        times.push_back(std::chrono::steady_clock::now());
        return true;
    }
    bool getLocalAddress(IpAddress* local, unsigned short* localPort, const IpAddress*, unsigned short) override
    {
        ipAddressFromString(local, "127.0.0.1", 9);
        *localPort = 5060;
        return true;
    }
    std::vector<std::string> sent;
    std::vector<unsigned short> ports;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::mutex mutex;
};

// Accepts calls and records how they ended.
class EndingProvider : public SipStackTest::MinimalProvider
{
public:
    // Accepts each incoming call and uses its handle as the user value. The handle and CSeq are
    // kept so a test can answer or end that call by handle.
    bool incomingCall(uint64_t handle, uint64_t* user, const Sip::IncomingCallInformation* information) override
    {
        *user = handle;
        lastHandle = handle;
        lastCseq = information->cseq;
        SessionDescription::free(information->offer); // the offer is ours now
        return true;
    }
    // Endings arrive under mutex. ended() returns a copy, so the tests compare its size before and
    // after an action to count new endings.
    void callEnded(uint64_t, Sip::CALL_DISCONNECT_REASON reason) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        reasons.push_back(reason);
    }
    std::vector<uint32_t> ended()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return reasons;
    }
    std::mutex mutex;
    std::vector<uint32_t> reasons;
    std::atomic<uint64_t> lastHandle{0};
    std::atomic<uint32_t> lastCseq{0};
};

// A parse failure is reported through EXPECT_TRUE, and the zero-initialised address is returned.
IpAddress address(const char* text)
{
    IpAddress out{};
    EXPECT_TRUE(ipAddressFromString(&out, text, strlen(text)));
    return out;
}

// The search resumes one character past each hit, so overlapping matches count: "aa" in "aaa"
// gives 2. The tests use it to check that a message was sent exactly once.
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class TransactionSendTest : public SipStackTest::StackFixture
{
protected:
    // The stack is built here rather than by makeStack so that it reports calls and endings to
    // EndingProvider. Only the TCP provider is set. Tests needing UDP set it themselves and put
    // TCP alone back afterwards.
    void SetUp() override
    {
        StackFixture::SetUp();
        Sip::SipStackParameters parameters{};
        parameters.allocator = &allocator;
        parameters.logger = &logger;
        parameters.callCount = 4;
        parameters.semaphoreCount = 16;
        stack = Sip::SipStack::Create(&ending, &parameters);
        ASSERT_NE(stack, nullptr);
        stack->setNetworkProviders(&tcp, nullptr, nullptr);
    }
    void TearDown() override
    {
        // Hand every connection back as the transport would.
        for (auto* implementation : tcp.implementations)
            accepted.push_back(static_cast<Sip::NetworkConnection*>(implementation));
        // Both accepted and outgoing connections go through here. Each is released while the
        // stack's connection lock is held, and destroyed once that lock is dropped.
        for (auto* connection : accepted) {
            stack->lockNetworkConnections(__FILE__, __LINE__);
            connection->release(false);
            stack->unlockNetworkConnections(__FILE__, __LINE__);
            connection->destroy();
        }
        StackFixture::TearDown();
    }
    // A dialog of our own with the peer at that port.
    Sip::CallData* dialog(const char* callId, uint16_t port)
    {
        // The new call stays held by this thread until a test calls releaseCall or deleteCall.
        Sip::CallData* call = stack->createCall(callId, Sip::METHOD_INVITE, false);
        EXPECT_NE(call, nullptr);
        call->setLocalUriLine("sip:us@127.0.0.1");
        call->setRemoteUriLine("sip:peer@127.0.0.1");
        call->setRemoteContactUri(("sip:peer@127.0.0.1:" + std::to_string(port) + ";transport=tcp").c_str());
        call->setState(Sip::CALL_STATE_CONNECTED);
        return call;
    }
    Sip::NetworkConnection* accept(FakeTransport* transport, uint16_t port)
    {
        Sip::NetworkConnectionIncomingParameters p{};
        p.remoteAddress = address("127.0.0.1");
        p.remotePort = port;
        p.localAddress = address("127.0.0.1");
        p.localPort = 5060;
        Sip::NetworkConnection* connection = stack->newIncomingConnection(&tcp, transport, &p);
        accepted.push_back(connection);
        return connection;
    }

    EndingProvider ending;
    FakeProvider tcp;
    std::vector<Sip::NetworkConnection*> accepted;
};

TEST_F(TransactionSendTest, LaterCSeqWaitsForTheEarlierEvenOnAReadyConnection)
{
    Sip::CallData* call = dialog("cseq-order", 5071);
    Transaction* first = call->createTransaction();
    first->generateRequest();
    // No connection to 5071 exists yet, so the provider is asked for one, and it stays connecting
    // until success is reported below.
    first->sendOptions();
    // The first waits for its connection to come up.
    ASSERT_EQ(tcp.implementations.size(), 1u);
    EXPECT_EQ(first->getMessageSendState(), Transaction::MESSAGE_SEND_STATE_CONNECTING);

    // The second goes to a peer whose connection is already up, yet waits.
    FakeTransport ready;
    // An already accepted connection from port 5072 serves as the ready path for the second
    // request.
    accept(&ready, 5072);
    call->setRemoteContactUri("sip:peer@127.0.0.1:5072;transport=tcp");
    Transaction* second = call->createTransaction();
    second->generateRequest();
    second->sendInfo(static_cast<const Sip::OutboundMediaControlData*>(nullptr));
    EXPECT_EQ(second->getCSeq(), first->getCSeq() + 1);
    EXPECT_EQ(ready.text(), "");
    // The second request is resolved but held back, because a request with a lower CSeq is still
    // unsent.
    EXPECT_EQ(second->getMessageSendState(), Transaction::MESSAGE_SEND_STATE_RESOLVED);

    stack->releaseCall(call);
    IpAddress local = address("127.0.0.1");
    // The call is let go before the first connection comes up, then taken back by handle with
    // getCall.
    tcp.implementations[0]->outgoingConnectionSuccess(&local, 50000);
    // Once the first is sent, the second follows on its own connection.
    EXPECT_EQ(occurrences(tcp.transports[0]->text(), "OPTIONS sip:peer@127.0.0.1:5071"), 1u);
    EXPECT_EQ(occurrences(ready.text(), "INFO sip:peer@127.0.0.1:5072"), 1u);
    EXPECT_EQ(occurrences(tcp.transports[0]->text(), "INFO "), 0u);
    call = stack->getCall(call->getHandle());
    ASSERT_NE(call, nullptr);
    call->destroyAllTransactions();
    stack->deleteCall(call);
}

TEST_F(TransactionSendTest, NothingIsSentWhileTheNextHopIsLookedUpAndItsTimeOutIsADnsFailure)
{
    SwallowSocket silent;
    // The resolver forwards to a socket that leaves the query unanswered here, so the look-up of
    // host.t.example stays running.
    ASSERT_TRUE(Dns::startResolver(nullptr, silent.forwarder().c_str()));
    Sip::CallData* call = dialog("pending-lookup", 5071);
    // A host name rather than a literal address forces a look-up before anything can be sent.
    call->setRemoteContactUri("sip:peer@host.t.example;transport=tcp");
    Transaction* bye = call->createTransaction();
    bye->generateRequest();
    bye->sendBye(Sip::CALL_END_REASON_ERROR);
    EXPECT_EQ(bye->getMessageSendState(), Transaction::MESSAGE_SEND_STATE_RESOLVING);
    EXPECT_TRUE(bye->dnsStateIsResolving());
    // Sends now are refused, not dropped in silence.
    EXPECT_FALSE(bye->transmitBye());
    EXPECT_FALSE(bye->sendMessage("x", 1));
    EXPECT_TRUE(tcp.implementations.empty());
    // Timed out with the look-up still running: the DNS reason.
    zq_mutex_lock(stack->timerMutex(), __FILE__, __LINE__);
    // The expiry is recorded under the stack's timer mutex. It is acted on when handleTimers runs
    // for the call.
    bye->timerFired(Sip::TIMER_F);
    zq_mutex_unlock(stack->timerMutex(), __FILE__, __LINE__);
    call->handleTimers();
    ASSERT_FALSE(ending.ended().empty());
    EXPECT_EQ(ending.ended().back(), uint32_t(Sip::CALL_DISCONNECT_REASON_DNS_FAILED));
    call->destroyAllTransactions();
    stack->deleteCall(call);
    // The resolver started by this test is stopped so it does not outlive the test.
    Dns::stopResolver();
}

TEST_F(TransactionSendTest, ConnectionFailureEndsTheCallUnlessUdpMayTakeOver)
{
    struct Case
    {
        const char* name;
        bool fallBack;
    };
    for (const Case& k : {Case{"no fall-back", false}, Case{"fall-back to UDP", true}}) {
        SCOPED_TRACE(k.name);
        FakeDatagrams udp;
        stack->setNetworkProviders(&tcp, &udp, nullptr);
        stack->configureUdpFallBackSupport(k.fallBack);
        // Connections and endings build up across cases on the shared fixture, so each case counts
        // from its own starting sizes.
        size_t before = tcp.implementations.size();
        size_t endedBefore = ending.ended().size();
        Sip::CallData* call = dialog(k.fallBack ? "fail-udp" : "fail-tcp", 5071);
        Transaction* bye = call->createTransaction();
        bye->generateRequest();
        bye->sendBye(Sip::CALL_END_REASON_ERROR);
        ASSERT_EQ(tcp.implementations.size(), before + 1);
        uint64_t handle = call->getHandle();
        stack->releaseCall(call);
        // The one connection the BYE opened reports failure. With fall-back allowed, the same BYE
        // must go out once over UDP to port 5071.
        tcp.implementations.back()->outgoingConnectionFailed();
        if (k.fallBack) {
            ASSERT_EQ(udp.sent.size(), 1u);
            // rfind with position 0 only matches at the start, so this checks the datagram begins
            // with the BYE request line.
            EXPECT_EQ(udp.sent[0].rfind("BYE sip:peer@127.0.0.1:5071", 0), 0u) << udp.sent[0];
            EXPECT_EQ(udp.ports[0], 5071);
            EXPECT_EQ(ending.ended().size(), endedBefore);
        } else {
            ASSERT_EQ(ending.ended().size(), endedBefore + 1);
            EXPECT_EQ(ending.ended().back(), uint32_t(Sip::CALL_DISCONNECT_REASON_CONNECTION_FAILED));
            EXPECT_TRUE(udp.sent.empty());
        }
        call = stack->getCall(handle);
        ASSERT_NE(call, nullptr);
        // With fall-back the call stays connected. Without it the connection failure has finished
        // the call.
        EXPECT_EQ(call->getState(), k.fallBack ? uint32_t(Sip::CALL_STATE_CONNECTED) : uint32_t(Sip::CALL_STATE_FINISHED));
        call->destroyAllTransactions();
        stack->deleteCall(call);
        // The UDP provider is removed before this iteration's FakeDatagrams goes out of scope.
        stack->setNetworkProviders(&tcp, nullptr, nullptr);
    }
}

TEST_F(TransactionSendTest, ByeWhoseConnectionFailsReportsTheEndOnceAndTheCallGoesBack)
{
    // The BYE leaves on a connection of its own that then fails. The
    // application hears of the end once: from that failure when it ended the
    // call itself, from the session timer when the stack ended it.
    struct Case
    {
        const char* name;
        bool byApplication;
        uint32_t reason;
    };
    for (const Case& k : {Case{"endCall", true, uint32_t(Sip::CALL_DISCONNECT_REASON_CONNECTION_FAILED)},
                          Case{"session timer", false, uint32_t(Sip::CALL_DISCONNECT_REASON_SESSION_TIMER_EXPIRED)}}) {
        SCOPED_TRACE(k.name);
        size_t before = tcp.implementations.size();
        size_t endedBefore = ending.ended().size();
        Sip::CallData* call = dialog(k.byApplication ? "bye-fails-app" : "bye-fails-timer", 5071);
        uint64_t handle = call->getHandle();
        if (k.byApplication) {
            stack->releaseCall(call);
            // The application ends the call itself, which sends a BYE on a new connection.
            ASSERT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
        } else {
            // The session timer ends the call from within the stack, while the call is still held.
            call->handleSessionTimerFiring();
            stack->releaseCall(call);
        }
        ASSERT_EQ(tcp.implementations.size(), before + 1);
        // The connection never came up, so no BYE bytes reached its transport.
        EXPECT_EQ(occurrences(tcp.transports.back()->text(), "BYE "), 0u);
        tcp.implementations.back()->outgoingConnectionFailed();

        ASSERT_EQ(ending.ended().size(), endedBefore + 1);
        EXPECT_EQ(ending.ended().back(), k.reason);
        Sip::Stats stats;
        stack->getStats(&stats);
        if (!k.byApplication) {
            // Ended by the stack: the usage waits for the application's end.
            EXPECT_EQ(stats.callsInUse, 1u);
            ASSERT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
            stack->getStats(&stats);
        }
        EXPECT_EQ(stats.callsInUse, 0u);
        EXPECT_EQ(stack->getCall(handle), nullptr);
        // The second endCall, in the timer case, adds no new ending, so each case reports exactly
        // one.
        EXPECT_EQ(ending.ended().size(), endedBefore + 1);
    }
}

TEST_F(TransactionSendTest, ResponseFollowsTheTopViaWhenItsConnectionCloses)
{
    FakeTransport inbound;
    Sip::NetworkConnection* connection = accept(&inbound, 40000);
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 6000 RTP/AVP 0\r\n";
    const std::string invite = "INVITE sip:us@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5062;branch=z9hG4bKv1\r\n"
                               "From: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:us@127.0.0.1>\r\nCall-ID: via-restart\r\n"
                               "CSeq: 7 INVITE\r\nContact: <sip:peer@127.0.0.1:5062;transport=tcp>\r\n"
                               "Content-Type: application/sdp\r\nContent-Length: " +
                               std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    connection->dataReceived(invite.data(), invite.size());
    // A non-zero handle shows that incomingCall ran and accepted the call.
    ASSERT_NE(ending.lastHandle, 0u);
    EXPECT_EQ(occurrences(inbound.text(), "SIP/2.0 100 "), 1u);

    // The connection the INVITE arrived on closes after the 100 response went out on it.
    connection->connectionClosed();
    // A new connection to the Via's address carries the response again.
    ASSERT_EQ(tcp.ports.size(), 1u);
    // The new connection goes to the Via port 5062, not to the closed connection's source port
    // 40000.
    EXPECT_EQ(tcp.ports[0], 5062);
    IpAddress local = address("127.0.0.1");
    tcp.implementations[0]->outgoingConnectionSuccess(&local, 50001);
    EXPECT_EQ(occurrences(tcp.transports[0]->text(), "SIP/2.0 100 "), 1u);
    // The repeated response keeps the Via's branch, so it still matches the peer's transaction.
    EXPECT_NE(tcp.transports[0]->text().find("branch=z9hG4bKv1"), std::string::npos);
    // And the answer the application gives goes there too.
    EXPECT_TRUE(stack->transmitRinging(ending.lastHandle));
    EXPECT_EQ(occurrences(tcp.transports[0]->text(), "SIP/2.0 180 "), 1u);
    EXPECT_TRUE(stack->endCall(ending.lastHandle, Sip::CALL_END_REASON_REJECTED));
    std::string rejected = tcp.transports[0]->text();
    // Rejecting with CALL_END_REASON_REJECTED produces a 403 response on the same connection.
    EXPECT_NE(rejected.find("SIP/2.0 403 Call Rejected\r\n"), std::string::npos) << rejected;
    // A second end changes nothing.
    EXPECT_TRUE(stack->endCall(ending.lastHandle, Sip::CALL_END_REASON_ERROR));
    EXPECT_EQ(tcp.transports[0]->text(), rejected);
    Sip::CallData* call = stack->getCall(ending.lastHandle);
    ASSERT_NE(call, nullptr);
    call->destroyAllTransactions();
    stack->deleteCall(call);
}

TEST_F(TransactionSendTest, AnswerOnAClosingConnectionGoesToTheViaNotToUs)
{
    FakeTransport inbound;
    Sip::NetworkConnection* connection = accept(&inbound, 40000);
    // The connection is released before data arrives, so it is already closing when the OPTIONS is
    // read.
    stack->lockNetworkConnections(__FILE__, __LINE__);
    connection->release(false);
    stack->unlockNetworkConnections(__FILE__, __LINE__);
    // Bytes still arrive while the transport closes it.
    const std::string options = "OPTIONS sip:us@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5062;branch=z9hG4bKc1\r\n"
                                "From: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:us@127.0.0.1>\r\nCall-ID: closing\r\n"
                                "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    connection->dataReceived(options.data(), options.size());
    // Nothing is written to the closing connection. Instead a new connection is opened to the Via
    // port 5062.
    EXPECT_EQ(inbound.text(), "");
    ASSERT_EQ(tcp.ports.size(), 1u);
    EXPECT_EQ(tcp.ports[0], 5062);
}

TEST_F(TransactionSendTest, RequestOnAConnectionItDidNotOpenIsSentAgainAfterItCloses)
{
    FakeTransport inbound;
    // The accepted connection comes from port 5071, the dialog's target, so the BYE reuses it
    // instead of opening one.
    Sip::NetworkConnection* connection = accept(&inbound, 5071);
    Sip::CallData* call = dialog("reopen", 5071);
    Sip::Transaction* bye = call->createTransaction();
    bye->generateRequest();
    bye->sendBye(Sip::CALL_END_REASON_ERROR);
    EXPECT_EQ(occurrences(inbound.text(), "BYE "), 1u); // the peer's own connection was reused
    uint64_t handle = call->getHandle();
    stack->releaseCall(call);
    connection->connectionClosed();
    // Not ours to mourn: a new connection to the same peer carries it again.
    ASSERT_EQ(tcp.ports.size(), 1u);
    // After the close, one new connection is made to the same peer port, and the BYE goes out on
    // it once.
    EXPECT_EQ(tcp.ports[0], 5071);
    IpAddress local = address("127.0.0.1");
    tcp.implementations[0]->outgoingConnectionSuccess(&local, 50002);
    EXPECT_EQ(occurrences(tcp.transports[0]->text(), "BYE "), 1u);
    call = stack->getCall(handle);
    ASSERT_NE(call, nullptr);
    call->destroyAllTransactions();
    stack->deleteCall(call);
}

TEST_F(TransactionSendTest, UnansweredRequestsOverUdpAreRepeatedOnTheDoublingSchedule)
{
    // A BYE (Timer E) and an INVITE (Timer A): after 0.5, 1, 2 and 4 s.
    for (Sip::MESSAGE_METHOD method : {Sip::METHOD_BYE, Sip::METHOD_INVITE}) {
        SCOPED_TRACE(Sip::getMethodName(method));
        FakeDatagrams udp;
        // Only UDP is available, so each repeat is one more datagram in udp.sent.
        stack->setNetworkProviders(nullptr, &udp, nullptr);
        Sip::CallData* call = dialog("udp-repeats", 5071);
        call->setRemoteContactUri("sip:peer@127.0.0.1:5071;transport=udp");
        Sip::Transaction* request = call->createTransaction();
        request->generateRequest();
        if (method == Sip::METHOD_BYE)
            request->sendBye(Sip::CALL_END_REASON_ERROR);
        else
            request->sendInvite(nullptr);
        uint64_t handle = call->getHandle();
        stack->releaseCall(call);
        // Polls every 20 ms for up to 20 s until five datagrams arrive: the first send plus four
        // repeats.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> guard(udp.mutex);
                if (udp.times.size() >= 5)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::vector<std::chrono::steady_clock::time_point> times;
        {
            std::lock_guard<std::mutex> guard(udp.mutex);
            times = udp.times;
            std::string start = std::string(method == Sip::METHOD_BYE ? "BYE" : "INVITE") +
                                " sip:peer@127.0.0.1:5071;transport=udp";
            // Every datagram, first send and repeats alike, must start with the same request line.
            for (const std::string& text : udp.sent)
                EXPECT_EQ(text.rfind(start, 0), 0u);
        }
        ASSERT_GE(times.size(), 5u);
        // These are the expected gaps between consecutive sends, in seconds. Each gap may be 50 ms
        // early to allow for clock and scheduling jitter.
        const double expected[] = {0.5, 1, 2, 4};
        for (size_t i = 1; i < 5; ++i) {
            double gap = std::chrono::duration<double>(times[i] - times[i - 1]).count();
            EXPECT_GE(gap, expected[i - 1] - 0.05) << i;
            EXPECT_LE(gap, expected[i - 1] + 1.5) << i; // late on a loaded machine, never early
        }
        call = stack->getCall(handle);
        ASSERT_NE(call, nullptr);
        call->destroyAllTransactions();
        stack->deleteCall(call);
        stack->setNetworkProviders(&tcp, nullptr, nullptr);
    }
}

TEST_F(TransactionSendTest, ExpiredTimersActOnlyInTheirStates)
{
    struct Case
    {
        const char* name;
        Sip::MESSAGE_METHOD method;
        Sip::TransactionState state;
        Sip::TransactionTimer timer;
        int reason; // -1: the call is not ended
    };
    // Timer B ends a calling INVITE but is ignored once a provisional arrived. Timer F ends the
    // call while trying or proceeding, each with its own reason, and does nothing once completed.
    const Case cases[] = {
        {"B while calling", Sip::METHOD_INVITE, Sip::TRANSACTION_STATE_CALLING, Sip::TIMER_B,
         Sip::CALL_DISCONNECT_REASON_INVITE_TIMEOUT},
        {"B after a provisional", Sip::METHOD_INVITE, Sip::TRANSACTION_STATE_PROCEEDING, Sip::TIMER_B, -1},
        {"F while trying", Sip::METHOD_BYE, Sip::TRANSACTION_STATE_TRYING, Sip::TIMER_F,
         Sip::CALL_DISCONNECT_REASON_REQUEST_TIMEOUT},
        {"F after a provisional", Sip::METHOD_INFO, Sip::TRANSACTION_STATE_PROCEEDING, Sip::TIMER_F,
         Sip::CALL_DISCONNECT_REASON_REQUEST_FAILED},
        {"F when completed", Sip::METHOD_INFO, Sip::TRANSACTION_STATE_COMPLETED, Sip::TIMER_F, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Sip::CallData* call = dialog("timers", 5071);
        // Each case builds its transaction directly and forces method and state, so no message is
        // sent before the timer fires.
        Transaction* t = Transaction::Create(stack, call, &tcp, nullptr);
        t->generateRequest();
        t->setMethod(k.method);
        t->setState(k.state, "test", __LINE__);
        size_t before = ending.ended().size();
        zq_mutex_lock(stack->timerMutex(), __FILE__, __LINE__);
        // The timer fires under the timer mutex, and handleTimers then applies its action to the
        // call.
        t->timerFired(k.timer);
        zq_mutex_unlock(stack->timerMutex(), __FILE__, __LINE__);
        call->handleTimers();
        if (k.reason < 0) {
            EXPECT_EQ(ending.ended().size(), before);
            EXPECT_NE(call->getState(), uint32_t(Sip::CALL_STATE_FINISHED));
        } else {
            ASSERT_EQ(ending.ended().size(), before + 1);
            EXPECT_EQ(ending.ended().back(), uint32_t(k.reason));
            EXPECT_EQ(call->getState(), uint32_t(Sip::CALL_STATE_FINISHED));
            // The timed-out transaction was terminated and cleaned away.
            EXPECT_FALSE(call->hasLiveTransaction(t));
        }
        call->destroyAllTransactions();
        stack->deleteCall(call);
    }
}

} // namespace
