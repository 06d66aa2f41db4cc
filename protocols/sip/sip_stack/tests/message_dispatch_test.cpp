// Dispatch of received messages: the answers without a call, the REGISTER
// path through an outside registrar (its answers from another thread too),
// and the UDP retransmission of an INVITE that its call absorbs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/registrar_provider.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace
{

using namespace std::chrono_literals;

// Appends everything sent into one string. clear() empties it, so answerTo returns only what one
// received message produced, and requestDestroy only counts requests.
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
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex);
        sent.clear();
    }
    std::mutex mutex;
    std::string sent;
    std::atomic<int> destroyRequests{0};
};

// Reports TCP but creates no connections; the fixture accepts its one connection through
// newIncomingConnection.
class FakeProvider : public Sip::NetworkConnectionProvider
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
        return true;
    }
    bool getLocalAddress(IpAddress* local, unsigned short* localPort, const IpAddress*, unsigned short) override
    {
        ipAddressFromString(local, "127.0.0.1", 9);
        *localPort = 5060;
        return true;
    }
    std::vector<std::string> datagrams()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return sent;
    }
    std::mutex mutex;
    std::vector<std::string> sent;
    std::vector<unsigned short> ports;
};

// Parses text using its strlen length. A parse failure is recorded as a non-fatal expectation and
// leaves the zero-initialised address.
IpAddress address(const char* text)
{
    IpAddress out{};
    EXPECT_TRUE(ipAddressFromString(&out, text, strlen(text)));
    return out;
}

std::string request(const std::string& method, const std::string& callId, const std::string& extra = "",
                    const std::string& via = "SIP/2.0/TCP 127.0.0.1:5062;branch=z9hG4bKd1")
{
    return method + " sip:bob@127.0.0.1:5060 SIP/2.0\r\nVia: " + via +
           "\r\nFrom: <sip:alice@127.0.0.1>;tag=a1\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// Accepts every call and keeps the offer's CSeq for the test.
class AcceptingProvider : public SipStackTest::MinimalProvider
{
public:
    // Stores the handle as the user value, counts the call and accepts it by returning true.
    bool incomingCall(uint64_t handle, uint64_t* user, const Sip::IncomingCallInformation*) override
    {
        *user = handle;
        ++incoming;
        lastHandle = handle;
        return true;
    }
    std::atomic<int> incoming{0};
    // Holds the handle of the latest accepted call, so a test can end or delete it.
    std::atomic<uint64_t> lastHandle{0};
};

class DispatchTest : public SipStackTest::StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        ASSERT_NE(makeStack(2), nullptr);
        stack->setNetworkProviders(&tcp, nullptr, nullptr);
        connection = accept();
        ASSERT_NE(connection, nullptr);
    }
    void TearDown() override
    {
        stack->lockNetworkConnections(__FILE__, __LINE__);
        connection->release(false);
        stack->unlockNetworkConnections(__FILE__, __LINE__);
        connection->destroy();
        StackFixture::TearDown();
    }
    Sip::NetworkConnection* accept()
    {
        Sip::NetworkConnectionIncomingParameters p{};
        p.remoteAddress = address("127.0.0.1");
        p.remotePort = 40000;
        p.localAddress = address("127.0.0.1");
        p.localPort = 5060;
        return stack->newIncomingConnection(&tcp, &transport, &p);
    }
    // Clears the transport and then feeds one message, so the result is exactly what the stack
    // sent while handling it, or empty. Answers the stack sends later, such as a registrar's, are
    // not seen here.
    std::string answerTo(const std::string& message)
    {
        transport.clear();
        connection->dataReceived(message.data(), message.size());
        return transport.text();
    }
    // Returns the text before the first CRLF. For an empty answer, find returns npos and the whole
    // empty string comes back.
    static std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

    FakeProvider tcp;
    FakeTransport transport;
    Sip::NetworkConnection* connection = nullptr;
};

TEST_F(DispatchTest, RequestsWithoutACallAreAnsweredByKind)
{
    struct Case
    {
        const char* name;
        std::string message;
        bool quiescent;
        const char* code; // empty: nothing is sent
    };
    // In quiescent mode an OPTIONS gets 503, but the case with Supported: timer and
    // Session-Expires 60 is expected to get 422 even there. Without Supported: timer, 60 is
    // accepted. A Session-Expires of 100 under the request's own Min-SE of 120 also gets 422.
    const Case cases[] = {
        {"options", request("OPTIONS", "o1"), false, "200"},
        {"options quiescent", request("OPTIONS", "o2"), true, "503"},
        {"options low timer", request("OPTIONS", "o3", "Supported: timer\r\nSession-Expires: 60\r\n"), true,
         "422"},
        {"options low without timer", request("OPTIONS", "o4", "Session-Expires: 60\r\n"), false, "200"},
        {"options under own min-se", request("OPTIONS", "o5", "Supported: timer\r\nSession-Expires: 100\r\nMin-SE: 120\r\n"),
         false, "422"},
        {"unknown method", request("FROBNICATE", "u1"), false, "405"},
        {"register without registrar", request("REGISTER", "r1"), false, "405"},
        {"presence subscribe", request("SUBSCRIBE", "s1", "Event: presence\r\n"), false,
         "405"},
        {"bye", request("BYE", "b1"), false, "481"},
        {"info", request("INFO", "i1"), false, "481"},
        {"ack", request("ACK", "a1"), false, ""},
        {"response", "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKx\r\nFrom: <sip:a@h>;tag=1\r\n"
                     "To: <sip:b@h>;tag=2\r\nCall-ID: r2\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n",
         false, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        stack->setQuiescentMode(k.quiescent);
        std::string answer = answerTo(k.message);
        // 11 characters are "SIP/2.0 " (8) plus a three-digit code, e.g. "SIP/2.0 405". An empty
        // answer is compared as empty to empty.
        EXPECT_EQ(answer.substr(0, answer.empty() ? 0 : 11), answer.empty() ? "" : std::string("SIP/2.0 ") + k.code)
            << answer;
        // An empty code string means nothing may be sent, for example in reply to an ACK or a
        // stray response.
        EXPECT_EQ(answer.empty(), k.code[0] == '\0');
        if (!answer.empty()) {
            // The answer is to this request: its Via, Call-ID and CSeq come back.
            EXPECT_NE(answer.find("branch=z9hG4bKd1"), std::string::npos);
            EXPECT_NE(answer.find("CSeq: 1 "), std::string::npos);
        }
    }
    // Quiescent mode is switched off again, so the rest of the test and TearDown run normally.
    stack->setQuiescentMode(false);
    // No call was kept for any of them.
    Sip::Stats stats{};
    stack->getStats(&stats);
    // Zero calls in use shows that no request in the table left a call allocated.
    EXPECT_EQ(stats.callsInUse, 0u);
}

// For an unknown call, a BYE is logged at level 4 with the Call-ID cut to 8 characters plus "..."
// ("0123456789abcdef" becomes "01234567...") and the URI cut after "sip:bob@". A stray ACK or
// response is logged with its full Call-ID.
TEST_F(DispatchTest, UnknownCallIsLoggedWithShortenedIdentifiers)
{
    answerTo(request("BYE", "0123456789abcdef"));
    answerTo(request("ACK", "ack-call"));
    answerTo("SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKx\r\nFrom: <sip:a@h>;tag=1\r\n"
             "To: <sip:b@h>;tag=2\r\nCall-ID: ok-call\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(logger.contains(
        "4 Received 'bye' SIP request for unknown call id '01234567...' - 'sip:bob@...' from 127.0.0.1:40000"))
        << testing::PrintToString(logger.lines());
    // A stray ACK or response: the dispatch table's line, with what came and from where; nothing more.
    EXPECT_TRUE(logger.contains("4 Received unexpected response/ACK for unknown call: ACK request from "
                                "127.0.0.1:40000 over TCP, Call-ID 'ack-call'"))
        << testing::PrintToString(logger.lines());
    EXPECT_TRUE(logger.contains("4 Received unexpected response/ACK for unknown call: 200 response from "
                                "127.0.0.1:40000 over TCP, Call-ID 'ok-call'"))
        << testing::PrintToString(logger.lines());
    // No line may contain "SIP: dropped" for any of the three messages.
    for (const std::string& line : logger.lines())
        EXPECT_EQ(line.find("SIP: dropped"), std::string::npos) << line;
}

// Each request refused without a call has its one line with the peer and the reason.
TEST_F(DispatchTest, RefusalsWithoutACallNameThePeer)
{
    answerTo(request("FROBNICATE", "u1"));
    answerTo(request("REGISTER", "r1"));
    answerTo(request("SUBSCRIBE", "s1", "Event: presence\r\n"));
    for (const char* line : {"SIP: answered 405 FROBNICATE request from 127.0.0.1:40000 over TCP, Call-ID 'u1': "
                             "method not served",
                             "SIP: answered 405 REGISTER request from 127.0.0.1:40000 over TCP, Call-ID 'r1': "
                             "no registrar serves it",
                             "SIP: answered 405 SUBSCRIBE request from 127.0.0.1:40000 over TCP, Call-ID 's1': "
                             "presence not served"})
    {
        const std::vector<std::string> lines = logger.lines();
        // Counting exact matches instead of using contains makes a duplicated log line fail as
        // well as a missing one.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("4 ") + line), 1)
            << line << testing::PrintToString(lines);
    }
}

TEST_F(DispatchTest, FullPoolRefusesInvitesWithTheCallCount)
{
    // Two held calls fill both slots of the two-call stack. A fresh INVITE then gets 486 with the
    // count, and a NEGOTIATE gets 488 because it has no call to negotiate.
    Sip::CallData* a = stack->createCall("held-1", Sip::METHOD_INVITE, false);
    Sip::CallData* b = stack->createCall("held-2", Sip::METHOD_INVITE, false);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(statusLine(answerTo(request("INVITE", "fresh"))), "SIP/2.0 486 maximum number of SIP calls reached: 2");
    EXPECT_EQ(statusLine(answerTo(request("NEGOTIATE", "fresh-2"))).substr(0, 11), "SIP/2.0 488");
    // Each refusal has its line with the peer.
    EXPECT_TRUE(logger.contains("4 SIP: answered 486 INVITE request from 127.0.0.1:40000 over TCP, Call-ID 'fresh': "
                                "maximum number of SIP calls reached: 2"))
        << testing::PrintToString(logger.lines());
    EXPECT_TRUE(logger.contains("4 SIP: answered 488 NEGOTIATE request from 127.0.0.1:40000 over TCP, Call-ID "
                                "'fresh-2': no call to negotiate"))
        << testing::PrintToString(logger.lines());
    // Both held calls are deleted here, so the pool is empty when the fixture tears down.
    stack->deleteCall(a);
    stack->deleteCall(b);
}

// A registrar that keeps what it is offered; answers come from the test.
class FakeRegistrar : public Sip::RegistrarProvider, public Sip::RegistrationResponseOwner
{
public:
    // Returns false while refuse is set, which the test expects to turn into a 500. Otherwise it
    // queues the request for take(); whoever takes it deletes it.
    bool passRegistration(Sip::RegistrationRequest* request) override
    {
        if (refuse)
            return false;
        std::lock_guard<std::mutex> guard(mutex);
        requests.push_back(request);
        return true;
    }
    bool authenticateDevice(const char*, const Sip::AuthorizationLine*, AuthenticationDone done,
                            uint64_t handle) override
    {
        return keep(done, handle, true);
    }
    bool lookUpDevice(const char*, AuthenticationDone done, uint64_t handle) override
    {
        return keep(done, handle, false);
    }
    // Stores the callback and handle for the test to call later, flagging whether credentials came
    // with the request. While startChecks is false it returns false, which the INVITE test expects
    // to let the call through unauthenticated.
    bool keep(AuthenticationDone done, uint64_t handle, bool credentials)
    {
        if (!startChecks)
            return false;
        std::lock_guard<std::mutex> guard(mutex);
        pendingDone = done;
        pendingHandle = handle;
        pendingWithCredentials = credentials;
        return true;
    }
    std::atomic<bool> startChecks{false};
    AuthenticationDone pendingDone = nullptr;
    uint64_t pendingHandle = 0;
    bool pendingWithCredentials = false;
    bool coversRequest(const Sip::MessageData*) override { return true; }
    void setResponder(Sip::SipStack*) override {}
    // Fills in a fixed realm, nonce and opaque. The 401 to an unauthenticated REGISTER must carry
    // realm "zq.test".
    bool getChallenge(Sip::RegistrarChallenge* challenge) override
    {
        strcpy(challenge->realm, "zq.test");
        strcpy(challenge->nonce, "n0nce");
        strcpy(challenge->opaque, "0paque");
        return true;
    }
    // Counts the responses the stack hands back, one per sendResponse call, even when the
    // transaction is no longer pending.
    void responseUsed(Sip::RegistrationResponse*) override { ++handedBack; }
    // Pops the oldest queued request, or returns null when none is queued; the answering thread
    // polls this.
    Sip::RegistrationRequest* take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (requests.empty())
            return nullptr;
        Sip::RegistrationRequest* r = requests.front();
        requests.pop_front();
        return r;
    }
    std::atomic<bool> refuse{false};
    std::mutex mutex;
    std::deque<Sip::RegistrationRequest*> requests;
    std::atomic<int> handedBack{0};
};

// A Digest Authorization whose realm and nonce match getChallenge, plus one Contact and Expires
// 600. These come back as contactCount 1 and expires 600 in the offered request.
const char* kAuthorization = "Authorization: Digest username=\"alice\", realm=\"zq.test\", nonce=\"n0nce\", "
                             "uri=\"sip:zq.test\", response=\"0123456789abcdef0123456789abcdef\"\r\n"
                             "Contact: <sip:alice@127.0.0.1:5062>\r\nExpires: 600\r\n";

TEST_F(DispatchTest, RegisterGoesToTheRegistrarWhichAnswersLater)
{
    FakeRegistrar registrar;
    stack->setRegistrarProvider(&registrar);

    // A REGISTER without credentials is answered at once with a 401 that carries the challenge.
    std::string challenge = answerTo(request("REGISTER", "reg-1"));
    EXPECT_EQ(statusLine(challenge).substr(0, 11), "SIP/2.0 401");
    EXPECT_NE(challenge.find("realm=\"zq.test\""), std::string::npos) << challenge;

    // With credentials nothing is sent yet. The request goes to the registrar and stays pending
    // until sendResponse is called.
    EXPECT_EQ(answerTo(request("REGISTER", "reg-2", kAuthorization)), "");
    ASSERT_EQ(stack->pendingRegistrations(), 1u);
    Sip::RegistrationRequest* offered = registrar.take();
    ASSERT_NE(offered, nullptr);
    EXPECT_STREQ(offered->callId, "reg-2");
    EXPECT_EQ(offered->contactCount, 1);
    EXPECT_TRUE(offered->expiresPresent);
    EXPECT_EQ(offered->expires, 600u);
    // The transaction pointer's value serves as the identifier. It resolves to itself while
    // pending and to 0 once answered.
    uint64_t id = reinterpret_cast<uint64_t>(offered->transaction);
    EXPECT_EQ(stack->registerTransactionForIdentifier(id), id);

    Sip::RegistrationResponse response{};
    response.statusCode = 200;
    response.transaction = offered->transaction;
    response.owner = &registrar;
    response.expires = 300;
    strcpy(response.registeredContact.uri, "sip:alice@127.0.0.1:5062");
    // sendResponse writes the 200 onto the same connection before it returns, so transport.text()
    // already holds it with the registered contact.
    stack->sendResponse(&response);
    std::string ok = transport.text();
    EXPECT_EQ(statusLine(ok).substr(0, 11), "SIP/2.0 200");
    EXPECT_NE(ok.find("sip:alice@127.0.0.1:5062"), std::string::npos) << ok;
    EXPECT_EQ(stack->pendingRegistrations(), 0u);
    EXPECT_EQ(stack->registerTransactionForIdentifier(id), 0u);
    EXPECT_EQ(registrar.handedBack, 1);

    // The same transaction again is not on the list any more: logged and handed back.
    stack->sendResponse(&response);
    EXPECT_EQ(registrar.handedBack, 2);
    EXPECT_TRUE(logger.contains("1 callback from registrar without invalid transaction reference"))
        << testing::PrintToString(logger.lines());
    stack->sendResponse(nullptr);
    EXPECT_TRUE(logger.contains("1 callback from registrar without response"));
    // The test owns the request it took from the registrar and deletes it after its last use.
    delete offered;

    // While the registrar refuses, a REGISTER with credentials gets 500 and nothing stays pending.
    registrar.refuse = true;
    EXPECT_EQ(statusLine(answerTo(request("REGISTER", "reg-3", kAuthorization))).substr(0, 11), "SIP/2.0 500");
    EXPECT_EQ(stack->pendingRegistrations(), 0u);
    stack->setRegistrarProvider(nullptr);
}

TEST_F(DispatchTest, RegistrarAnswersFromItsOwnThreadWhileRegistersArrive)
{
    FakeRegistrar registrar;
    stack->setRegistrarProvider(&registrar);
    constexpr int kCount = 300;
    std::atomic<int> answered{0};
    // Polls the registrar and answers each request with 403 from this thread while the test thread
    // feeds REGISTERs. It stops after kCount answers, so join returns only when all 300 are
    // answered.
    std::thread answering([&] {
        while (answered < kCount) {
            Sip::RegistrationRequest* offered = registrar.take();
            if (offered == nullptr) {
                std::this_thread::yield();
                continue;
            }
            Sip::RegistrationResponse response{};
            response.statusCode = 403;
            response.transaction = offered->transaction;
            response.owner = &registrar;
            stack->sendResponse(&response);
            delete offered;
            ++answered;
        }
    });
    for (int i = 0; i < kCount; ++i) {
        std::string message = request("REGISTER", "reg-" + std::to_string(i), kAuthorization);
        connection->dataReceived(message.data(), message.size());
    }
    answering.join();
    EXPECT_EQ(stack->pendingRegistrations(), 0u);
    EXPECT_EQ(registrar.handedBack, kCount);
    std::string all = transport.text();
    size_t forbidden = 0;
    // Searching on from at + 1 counts each "SIP/2.0 403 " once, so exactly 300 forbidden answers
    // are expected.
    for (size_t at = all.find("SIP/2.0 403 "); at != std::string::npos; at = all.find("SIP/2.0 403 ", at + 1))
        ++forbidden;
    EXPECT_EQ(forbidden, size_t(kCount));
    stack->setRegistrarProvider(nullptr);
}

// Runs a stack with four call slots, only a UDP provider, and AcceptingProvider taking every
// INVITE.
class DatagramDispatchTest : public SipStackTest::StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        Sip::SipStackParameters parameters{};
        parameters.allocator = &allocator;
        parameters.logger = &logger;
        parameters.callCount = 4;
        parameters.semaphoreCount = 16;
        stack = Sip::SipStack::Create(&accepting, &parameters);
        ASSERT_NE(stack, nullptr);
        stack->setNetworkProviders(nullptr, &udp, nullptr);
    }
    void receive(const std::string& text)
    {
        IpAddress remote = address("127.0.0.1");
        IpAddress local = address("127.0.0.1");
        stack->dataReceived(&udp, &remote, 5062, &local, 5060, text.data(), text.size());
    }
    AcceptingProvider accepting;
    FakeDatagrams udp;
};

TEST_F(DatagramDispatchTest, RetransmittedInviteGoesToItsCallAndIsAbsorbed)
{
    const std::string via = "SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKinv1";
    const std::string invite = request("INVITE", "udp-call", "", via);
    // The first INVITE creates a call and is answered with a single 100 Trying to port 5062.
    receive(invite);
    ASSERT_EQ(accepting.incoming, 1);
    auto first = udp.datagrams();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].rfind("SIP/2.0 100 Trying\r\n", 0), 0u) << first[0];
    EXPECT_EQ(udp.ports[0], 5062);

    // The same INVITE again (no To tag, the same branch): no new call, no 486.
    receive(invite);
    EXPECT_EQ(accepting.incoming, 1);
    EXPECT_EQ(udp.datagrams().size(), 1u);

    // A new INVITE with the same Call-ID but another branch is still refused.
    receive(request("INVITE", "udp-call", "", "SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bKinv2"));
    auto all = udp.datagrams();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].rfind("SIP/2.0 486 maximum number of SIP calls reached: 4\r\n", 0), 0u) << all[1];
    // Ends the one accepted call, so its transactions do not outlive the test.
    EXPECT_TRUE(stack->endCall(accepting.lastHandle, Sip::CALL_END_REASON_NONE));
}

TEST_F(DatagramDispatchTest, RegistrarDecidesWhetherAnInviteMustAuthenticate)
{
    FakeRegistrar registrar;
    stack->setRegistrarProvider(&registrar);
    auto invite = [&](const std::string& callId, const std::string& extra) {
        receive(request("INVITE", callId, extra, "SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK" + callId));
    };
    auto last = [&] { return udp.datagrams().empty() ? std::string() : udp.datagrams().back().substr(0, 11); };
    // The check cannot be started: the call goes on as unauthenticated.
    invite("reg-none", "");
    EXPECT_EQ(accepting.incoming, 1);
    EXPECT_EQ(last(), "SIP/2.0 100");
    EXPECT_TRUE(logger.contains(
        "3 Failed to look up SIP device in registrar - letting INVITE through as unauthenticated"));
    // Deletes the call if the handle still names one, and otherwise does nothing.
    auto drop = [&](uint64_t handle) {
        if (Sip::CallData* call = stack->getCall(handle)) {
            call->destroyAllTransactions();
            stack->deleteCall(call);
        }
    };
    drop(accepting.lastHandle);

    registrar.startChecks = true;
    struct Case
    {
        const char* callId;
        const char* extra;
        bool verdict; // must authenticate (look-up) or authenticated (credentials)
        bool credentials;
        const char* answer;
    };
    // Without credentials, a verdict of true from the look-up means the device must authenticate,
    // so the answer is 401. With credentials, true means authenticated, so the answer is 100, and
    // false gives 401.
    const Case cases[] = {
        {"reg-known", "", false, false, "SIP/2.0 100"},
        {"reg-must", "", true, false, "SIP/2.0 401"},
        {"reg-good", kAuthorization, true, true, "SIP/2.0 100"},
        {"reg-bad", kAuthorization, false, true, "SIP/2.0 401"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.callId);
        size_t sent = udp.datagrams().size();
        int incoming = accepting.incoming;
        invite(k.callId, k.extra);
        // Nothing until the registrar answers, which it does from its own thread.
        EXPECT_EQ(udp.datagrams().size(), sent);
        ASSERT_NE(registrar.pendingDone, nullptr);
        EXPECT_EQ(registrar.pendingWithCredentials, k.credentials);
        // The stored callback runs on another thread with the stored handle and the case's
        // verdict. join makes its answer visible before the checks.
        std::thread answer([&] { registrar.pendingDone(stack, registrar.pendingHandle, k.verdict); });
        answer.join();
        // Clearing it makes the next case's ASSERT_NE prove that a new callback was stored.
        registrar.pendingDone = nullptr;
        EXPECT_EQ(last(), k.answer);
        bool accepted = std::string(k.answer) == "SIP/2.0 100";
        EXPECT_EQ(accepting.incoming, incoming + (accepted ? 1 : 0));
        // The 401 cases may leave no call behind, and drop skips a handle that names none.
        drop(registrar.pendingHandle);
    }
    stack->setRegistrarProvider(nullptr);
}

} // namespace

TEST_F(DispatchTest, MalformedRequestsAreAnsweredWithTheFaultAndResponsesNever)
{
    const std::string good = request("OPTIONS", "v0");
    // Removes the first line starting with "header: ", including its CRLF. The header must be
    // present in good.
    auto without = [&](const std::string& header) {
        std::string m = good;
        size_t at = m.find(header + ": ");
        m.erase(at, m.find("\r\n", at) + 2 - at);
        return m;
    };
    // Replaces the first occurrence of from, which must be present in m.
    auto edited = [](std::string m, const std::string& from, const std::string& to) {
        m.replace(m.find(from), from.size(), to);
        return m;
    };
    auto replaced = [&](const std::string& from, const std::string& to) { return edited(good, from, to); };
    struct Case
    {
        const char* name;
        std::string message;
        const char* statusLine; // empty: dropped
    };
    // CSeq 2147483647 (2^31-1) is accepted and 2147483648 is refused. A second To in compact form
    // "t:" counts as repeated. Max-Forwards 0 on OPTIONS gets 200, while 256 is refused. Require:
    // timer is accepted and other extensions get 420. An empty status line means the message is
    // dropped: no Via, an ACK whose CSeq names another method, a response without a transaction.
    const Case cases[] = {
        {"sound", good, "SIP/2.0 200 OK"},
        {"no call-id", without("Call-ID"), "SIP/2.0 400 Missing Call-ID"},
        {"no from", without("From"), "SIP/2.0 400 Missing From"},
        {"no to", without("To"), "SIP/2.0 400 Missing To"},
        {"no cseq", without("CSeq"), "SIP/2.0 400 Missing CSeq"},
        {"two to", replaced("To: ", "To: <sip:x@h>\r\nt: "), "SIP/2.0 400 Repeated To"},
        {"cseq 2^31", replaced("CSeq: 1 ", "CSeq: 2147483648 "), "SIP/2.0 400 Bad CSeq"},
        {"cseq 2^31-1", replaced("CSeq: 1 ", "CSeq: 2147483647 "), "SIP/2.0 200 OK"},
        {"cseq method", replaced("CSeq: 1 OPTIONS", "CSeq: 1 INFO"), "SIP/2.0 400 CSeq Method Mismatch"},
        {"content-length text", replaced("Content-Length: 0", "Content-Length: zero"),
         "SIP/2.0 400 Bad Content-Length"},
        {"version", replaced("SIP/2.0\r\nVia", "SIP/3.0\r\nVia"), "SIP/2.0 505 Version Not Supported"},
        {"uri with <>", replaced("sip:bob@127.0.0.1:5060", "<sip:bob@127.0.0.1:5060>"),
         "SIP/2.0 400 Malformed Request-URI"},
        {"uri scheme", replaced("sip:bob@127.0.0.1:5060", "mailto:bob@example.com"),
         "SIP/2.0 416 Unsupported URI Scheme"},
        {"max-forwards 0 options", replaced("Max-Forwards: 70", "Max-Forwards: 0"), "SIP/2.0 200 OK"},
        {"max-forwards 256", replaced("Max-Forwards: 70", "Max-Forwards: 256"), "SIP/2.0 400 Bad Max-Forwards"},
        {"require", replaced("Max-Forwards: 70", "Max-Forwards: 70\r\nRequire: frobs"), "SIP/2.0 420 Bad Extension"},
        {"require timer", replaced("Max-Forwards: 70", "Max-Forwards: 70\r\nRequire: timer"), "SIP/2.0 200 OK"},
        {"no via", without("Via"), ""},
        {"bad ack", edited(request("ACK", "v3"), "CSeq: 1 ACK", "CSeq: 1 INFO"), ""},
        {"response without transaction",
         "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bKx\r\nFrom: <sip:a@h>;tag=1\r\n"
         "To: <sip:b@h>;tag=2\r\nCall-ID: r3\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string answer = answerTo(k.message);
        EXPECT_EQ(statusLine(answer), k.statusLine) << answer;
    }
    // 420 names what is not supported; 415 names what is read.
    EXPECT_NE(answerTo(replaced("Max-Forwards: 70", "Max-Forwards: 70\r\nRequire: frobs, 100rel")).find(
                  "Unsupported: frobs\r\n"),
              std::string::npos);
    const std::string invite = request("INVITE", "v1", "Content-Type: application/x-unknown\r\n");
    // Content-Length is raised to 3 and "abc" appended, so the INVITE carries a body of the
    // unknown type. It is refused with 415 and an Accept list.
    std::string body = invite.substr(0, invite.find("Content-Length: 0")) + "Content-Length: 3\r\n\r\nabc";
    const std::string refused = answerTo(body);
    EXPECT_EQ(statusLine(refused), "SIP/2.0 415 Unsupported Media Type");
    EXPECT_NE(refused.find("Accept: application/sdp, multipart/alternative, multipart/mixed\r\n"), std::string::npos)
        << refused;
    // Max-Forwards 0 refuses what would start a dialog.
    EXPECT_EQ(statusLine(answerTo(edited(request("INVITE", "v2"), "Max-Forwards: 70", "Max-Forwards: 0"))),
              "SIP/2.0 483 Too Many Hops");
    // A request without a Call-ID is logged with '-' in its place.
    EXPECT_TRUE(logger.contains("4 SIP: answered 400 OPTIONS request from 127.0.0.1:40000 over TCP, Call-ID '-': "
                                "Missing Call-ID"))
        << testing::PrintToString(logger.lines());
    EXPECT_TRUE(logger.contains("4 Received unexpected response/ACK for unknown call: 180 response from "
                                "127.0.0.1:40000 over TCP, Call-ID 'r3'"));
    Sip::Stats stats{};
    stack->getStats(&stats);
    // No malformed message left a call in use.
    EXPECT_EQ(stats.callsInUse, 0u);
}
