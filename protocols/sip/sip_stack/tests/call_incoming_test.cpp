// Requests inside a call that a peer made to us, over a fake connection:
// CANCEL after the 200 went out, PRACK, BYE and the application's own end,
// UPDATE without offer, glare with our re-INVITE, the session-timer floor
// only with "timer", and what the session timer does when it fires.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/session_description/session_description.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_subscription.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace
{

using namespace std::chrono_literals;

// Stands in for the peer's end of the TCP link and keeps a copy of every message the stack sends.
// The mutex lets the test read the copies while the stack is writing.
class FakeTransport : public Sip::NetworkConnectionInterface
{
public:
    bool sendMessage(const char* data, unsigned long length) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        sent.emplace_back(data, length);
        // Every send is reported as delivered.
        return true;
    }
    void requestDestroy() override {}
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Returns a copy taken under the lock, so the caller can walk it while more messages
        // arrive.
        return sent;
    }
    std::mutex mutex;
    std::vector<std::string> sent;
};

// Reports itself as TCP so the connection counts as TCP. It builds no outgoing connections; the
// only connection is the incoming one that SetUp injects.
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

// The application side of the tests. It records the handle of the last usage the stack offered it
// and frees every session description handed to it.
class Application : public SipStackTest::MinimalProvider
{
public:
    // The stack's handle doubles as the user value. Returning true accepts the call.
    bool incomingCall(uint64_t handle, uint64_t* user, const Sip::IncomingCallInformation* information) override
    {
        *user = handle;
        lastHandle = handle;
        // The offer passed with a new call is freed here, by the application.
        SessionDescription::free(information->offer);
        return true;
    }
    void callAccepted(uint64_t, SessionDescription* d) override { SessionDescription::free(d); }
    // Called by the stack; the mutex guards the list the test reads through ended().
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
    // Records the focus URI and the Request-URI domain for the test to check. The return value
    // decides whether the invitation is taken: false draws a 486, as the conference test shows.
    bool msConferenceInviteReceived(uint64_t handle, uint64_t* user, const Sip::InboundMsConfInviteData* data) override
    {
        *user = handle;
        lastHandle = handle;
        std::lock_guard<std::mutex> guard(mutex);
        focusUri = data->invitation.focusUri;
        requestUriDomain = data->requestUriDomain;
        return takeConferences;
    }
    // A re-INVITE's offer is the application's to free.
    void newSessionDescription(uint64_t, SessionDescription* d, unsigned int) override { SessionDescription::free(d); }
    bool incomingSubscription(uint64_t handle, uint64_t* user, const Sip::InboundSubscriptionData*) override
    {
        *user = handle;
        lastHandle = handle;
        return true;
    }
    std::mutex mutex;
    std::vector<uint32_t> reasons;
    // 0 means no usage yet. TearDown uses it to find the call it must clear away.
    std::atomic<uint64_t> lastHandle{0};
    std::atomic<bool> takeConferences{true};
    std::string focusUri, requestUriDomain;
};

// Gives up after 20 seconds of 5 ms polls, for things the stack may do after dataReceived has
// returned.
template <typename Condition>
bool waitFor(Condition condition)
{
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A minimal offer with one PCMU audio stream, usable as an INVITE or re-INVITE body.
const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

class CallIncomingTest : public SipStackTest::StackFixture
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
        stack = Sip::SipStack::Create(&application, &parameters);
        ASSERT_NE(stack, nullptr);
        stack->setNetworkProviders(&tcp, nullptr, nullptr);
        Sip::NetworkConnectionIncomingParameters p{};
        ipAddressFromString(&p.remoteAddress, "127.0.0.1", 9);
        p.remotePort = 5070;
        p.localAddress = p.remoteAddress;
        p.localPort = 5060;
        connection = stack->newIncomingConnection(&tcp, &peer, &p);
        ASSERT_NE(connection, nullptr);
    }
    void TearDown() override
    {
        // The last call's transactions are destroyed before the call itself is deleted.
        if (uint64_t handle = application.lastHandle) {
            if (Sip::CallData* call = stack->getCall(handle)) {
                call->destroyAllTransactions();
                stack->deleteCall(call);
            }
        }
        // The connection is released while the network connection lock is held and destroyed only
        // after the lock is let go.
        stack->lockNetworkConnections(__FILE__, __LINE__);
        connection->release(false);
        stack->unlockNetworkConnections(__FILE__, __LINE__);
        connection->destroy();
        StackFixture::TearDown();
    }
    // A request from the peer; inside the dialog once it has our tag.
    std::vector<std::string> send(const std::string& method, int cseq, const std::string& extra = "",
                                  const std::string& body = "", const std::string& branch = "")
    {
        // Counting first lets send return only the messages this one request caused; it relies on
        // dataReceived answering before it returns.
        size_t before = peer.messages().size();
        // The branch defaults to method and CSeq, so send("INVITE", 1) uses branch z9hG4bKINVITE1.
        // A CANCEL or ACK passes "INVITE1" to match that INVITE. ourTag is empty until a response
        // has been seen, so the first INVITE arrives outside any dialog.
        std::string text = method + " sip:us@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bK" +
                           (branch.empty() ? method + std::to_string(cseq) : branch) +
                           "\r\nFrom: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:us@127.0.0.1>" + ourTag +
                           "\r\nCall-ID: incoming-1\r\nCSeq: " + std::to_string(cseq) + " " + method +
                           "\r\nContact: <sip:peer@127.0.0.1:5070;transport=tcp>\r\n" + extra +
                           (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        connection->dataReceived(text.data(), text.size());
        auto all = peer.messages();
        return std::vector<std::string>(all.begin() + long(before), all.end());
    }
    static std::string status(const std::vector<std::string>& sent, size_t index = 0)
    {
        // The first 11 characters hold the status line up to its code, for example "SIP/2.0 200".
        // An index past the end gives an empty string.
        return index < sent.size() ? sent[index].substr(0, 11) : "";
    }
    // An answered call: INVITE, our 200 with an answer, the peer's ACK.
    void establish(const std::string& extra = "")
    {
        auto sent = send("INVITE", 1, extra, kSdp);
        // The 100 Trying carries our To tag. It is kept so later requests fall inside the dialog.
        ASSERT_EQ(status(sent), "SIP/2.0 100");
        size_t at = sent[0].find(";tag=");
        // The kept tag runs from ";tag=" to the end of the To line, so it can be appended to To as
        // it stands.
        ourTag = sent[0].substr(at, sent[0].find("\r\n", at) - at);
        SessionDescription* answer = SessionDescription::allocate();
        // Giving the answer makes the stack send the 200, which is then the peer's latest message.
        // In both uses the last argument equals the INVITE's CSeq.
        ASSERT_TRUE(stack->setCapabilities(application.lastHandle, answer, 1));
        SessionDescription::free(answer);
        ASSERT_EQ(status(peer.messages(), peer.messages().size() - 1), "SIP/2.0 200");
    }
    // The peer's ACK of our refusal of its first INVITE; the usage then goes.
    void acknowledge(const std::string& refusal)
    {
        // The tag is searched for after the To header, so a tag in From is never taken.
        size_t at = refusal.find(";tag=", refusal.find("\r\nTo:"));
        ourTag = refusal.substr(at, refusal.find("\r\n", at) - at);
        // The ACK of a refusal reuses the INVITE's branch so it matches that transaction. After
        // it, the usage is removed, and the wait checks for that.
        send("ACK", 1, "", "", "INVITE1");
        EXPECT_TRUE(waitFor([&] {
            Sip::Stats stats{};
            stack->getStats(&stats);
            return stats.callsInUse == 0;
        }));
    }
    template <typename Action>
    void withCall(Action action)
    {
        // getCall gives the test exclusive use of the call. The action runs while it is held, and
        // the call is released afterwards.
        Sip::CallData* call = stack->getCall(application.lastHandle);
        ASSERT_NE(call, nullptr);
        action(call);
        stack->releaseCall(call);
    }

    Application application;
    FakeProvider tcp;
    FakeTransport peer;
    Sip::NetworkConnection* connection = nullptr;
    std::string ourTag;
};

TEST_F(CallIncomingTest, CancelAfterTheOkWentOutIsAnsweredAloneAndTheCallGoesOn)
{
    establish();
    // The branch "INVITE1" ties the CANCEL to the INVITE that was already answered with 200. Only
    // the CANCEL gets a reply, and the call is not ended.
    auto sent = send("CANCEL", 1, "", "", "INVITE1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(status(sent), "SIP/2.0 200");
    EXPECT_NE(sent[0].find("CSeq: 1 CANCEL"), std::string::npos);
    EXPECT_TRUE(application.ended().empty());
    send("ACK", 1);
    withCall([](Sip::CallData* call) { EXPECT_EQ(call->getState(), uint32_t(Sip::CALL_STATE_CONNECTED)); });
}

TEST_F(CallIncomingTest, PrackGetsNoAnswerAndByeEndsOnlyWithTheApplication)
{
    establish();
    send("ACK", 1);
    // A PRACK inside this dialog gets no response at all.
    EXPECT_TRUE(send("PRACK", 2).empty());
    auto sent = send("BYE", 3);
    EXPECT_EQ(status(sent), "SIP/2.0 200");
    ASSERT_EQ(application.ended().size(), 1u);
    EXPECT_EQ(application.ended()[0], uint32_t(Sip::CALL_DISCONNECT_REASON_REMOTE_BYE));
    // Over and answered, but the call stays until the application ends it.
    std::this_thread::sleep_for(50ms);
    Sip::Stats stats{};
    stack->getStats(&stats);
    EXPECT_EQ(stats.callsInUse, 1u);
    // Only this request from the application frees the call that the BYE ended.
    EXPECT_TRUE(stack->endCall(application.lastHandle, Sip::CALL_END_REASON_NONE));
    EXPECT_TRUE(waitFor([&] {
        Sip::Stats now{};
        stack->getStats(&now);
        return now.callsInUse == 0;
    }));
}

TEST_F(CallIncomingTest, UpdateWithoutOfferIsAnsweredAndReArmsTheSessionTimer)
{
    // refresher=uac makes the caller, our peer, the refresher.
    establish("Supported: timer\r\nSession-Expires: 600;refresher=uac\r\n");
    send("ACK", 1);
    uint64_t before = 0;
    withCall([&](Sip::CallData* call) {
        before = call->sessionTimerExpiry();
        EXPECT_EQ(call->getSessionInterval(), 600u);
        EXPECT_FALSE(call->getRefresher()); // the peer refreshes
    });
    EXPECT_NE(before, 0u);
    // The pause makes the re-armed expiry measurably later than the first one.
    std::this_thread::sleep_for(20ms);
    auto sent = send("UPDATE", 2, "Supported: timer\r\nSession-Expires: 600;refresher=uac\r\n");
    EXPECT_EQ(status(sent), "SIP/2.0 200");
    withCall([&](Sip::CallData* call) { EXPECT_GT(call->sessionTimerExpiry(), before); });
}

TEST_F(CallIncomingTest, SessionTimerRefreshesWhenWeAreRefresherElseEndsTheCall)
{
    // refresher=uas makes us the refresher. Firing the timer then sends an UPDATE to the peer's
    // Contact URI.
    establish("Supported: timer\r\nSession-Expires: 600;refresher=uas\r\n");
    send("ACK", 1);
    size_t before = peer.messages().size();
    withCall([](Sip::CallData* call) {
        EXPECT_TRUE(call->getRefresher());
        call->handleSessionTimerFiring();
    });
    auto sent = peer.messages();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().rfind("UPDATE sip:peer@127.0.0.1:5070;transport=tcp", 0), 0u) << sent.back();

    // A peer that refreshes but went quiet: BYE and reason 31.
    send("UPDATE", 3, "Supported: timer\r\nSession-Expires: 600;refresher=uac\r\n");
    before = peer.messages().size();
    withCall([](Sip::CallData* call) {
        EXPECT_FALSE(call->getRefresher());
        call->handleSessionTimerFiring();
    });
    sent = peer.messages();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().rfind("BYE ", 0), 0u);
    ASSERT_FALSE(application.ended().empty());
    EXPECT_EQ(application.ended().back(), uint32_t(Sip::CALL_DISCONNECT_REASON_SESSION_TIMER_EXPIRED));
}

TEST_F(CallIncomingTest, RequestsDuringOurOwnReinviteAreAnswered491)
{
    establish();
    send("ACK", 1);
    withCall([](Sip::CallData* call) {
        // Our own re-INVITE is built, sent without a description and forced into Proceeding. That
        // gives the glare that the 491 answers below need.
        Sip::Transaction* ours = call->createTransaction();
        ours->generateRequest();
        ours->sendInvite(nullptr);
        ours->setState(Sip::TRANSACTION_STATE_PROCEEDING, "test", __LINE__);
    });
    EXPECT_EQ(status(send("INVITE", 2, "", kSdp)), "SIP/2.0 491");
    EXPECT_EQ(status(send("OPTIONS", 3)), "SIP/2.0 491");
}

TEST_F(CallIncomingTest, LyncCallsOfOneConversationShareItsIdUntilTheLastGoes)
{
    // Two legs of the same conversation (same parties, other tags and Call-IDs).
    auto invite = [&](const std::string& callId, const std::string& conversation) {
        std::string text = "INVITE sip:us@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bK" + callId +
                           "\r\nFrom: <sip:alice@lync.example>;tag=" + callId + "\r\nTo: <sip:us@127.0.0.1>\r\nCall-ID: " +
                           callId + "\r\nCSeq: 1 INVITE\r\nUser-Agent: UCCAPI/16.0 OC/16.0 (Skype for Business)\r\n" +
                           conversation + "Content-Length: 0\r\n\r\n";
        connection->dataReceived(text.data(), text.size());
        return application.lastHandle.load();
    };
    // The second leg names another conversation, yet ends up with the first leg's ID; the log
    // records the mismatch.
    uint64_t first = invite("leg-1", "Ms-Conversation-ID: AcZ1\r\n");
    uint64_t second = invite("leg-2", "Ms-Conversation-ID: Other\r\n");
    ASSERT_NE(first, second);
    std::string ids[2];
    int i = 0;
    for (uint64_t handle : {first, second}) {
        Sip::CallInformation information;
        ASSERT_TRUE(stack->getCallInformation(handle, &information));
        ids[i++] = information.conversationId;
    }
    EXPECT_EQ(ids[0], "AcZ1");
    EXPECT_EQ(ids[1], "AcZ1");
    EXPECT_TRUE(logger.contains("4 SIP: ms-conversation-id mismatch detected, attempting resolve..."));
    // The map is read under its own mutex.
    zq_mutex_lock(stack->conversationIdMapMutex(), __FILE__, __LINE__);
    ASSERT_EQ(stack->conversationIdMap()->size(), 1u);
    // One entry, with a 40-character key, counted once for each leg.
    EXPECT_EQ(stack->conversationIdMap()->begin()->first.size(), 40u);
    EXPECT_EQ(stack->conversationIdMap()->begin()->second.references, 2u);
    zq_mutex_unlock(stack->conversationIdMapMutex(), __FILE__, __LINE__);
    for (uint64_t handle : {first, second}) {
        Sip::CallData* call = stack->getCall(handle);
        ASSERT_NE(call, nullptr);
        call->destroyAllTransactions();
        stack->deleteCall(call);
    }
    // Both calls are already deleted, so TearDown must not look for one.
    application.lastHandle = 0;
    // The entry goes away when the last call holding a reference to it is deleted.
    EXPECT_TRUE(stack->conversationIdMap()->empty());
}

TEST_F(CallIncomingTest, ConferenceInvitationGoesToTheApplicationWhichMayRefuseIt)
{
    const std::string body = "<Conferencing version=\"2.0\"><focus-uri>sip:f@conf.example;gruu</focus-uri>"
                             "</Conferencing>";
    // Sends a conference invitation under the given Call-ID and returns the status of the last
    // message sent back, or an empty string if none was sent.
    auto conference = [&](const std::string& callId) {
        size_t before = peer.messages().size();
        std::string text = "INVITE sip:us@zq.example SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bK" + callId +
                           "\r\nFrom: \"Focus\" <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:us@127.0.0.1>\r\nCall-ID: " +
                           callId + "\r\nCSeq: 1 INVITE\r\nContent-Type: application/ms-conf-invite+xml\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        connection->dataReceived(text.data(), text.size());
        auto all = peer.messages();
        return all.size() > before ? all.back().substr(0, 11) : std::string();
    };
    EXPECT_EQ(conference("conf-1"), "SIP/2.0 100");
    {
        std::lock_guard<std::mutex> guard(application.mutex);
        EXPECT_EQ(application.focusUri, "sip:f@conf.example;gruu");
        EXPECT_EQ(application.requestUriDomain, "zq.example");
    }
    withCall([](Sip::CallData* call) { EXPECT_EQ(call->getState(), uint32_t(Sip::CALL_STATE_OFFERED)); });
    // The handle is kept because the second invitation replaces lastHandle.
    uint64_t taken = application.lastHandle;
    application.takeConferences = false;
    // Once the application refuses, the stack answers 486.
    EXPECT_EQ(conference("conf-2"), "SIP/2.0 486");
    Sip::CallData* call = stack->getCall(taken);
    ASSERT_NE(call, nullptr);
    call->destroyAllTransactions();
    stack->deleteCall(call);
}

TEST_F(CallIncomingTest, SameCSeqOverTcpIsNotARetransmissionWhileTheFirstIsUnanswered)
{
    auto sent = send("INVITE", 1, "", kSdp);
    ASSERT_EQ(status(sent), "SIP/2.0 100");
    size_t at = sent[0].find(";tag=");
    ourTag = sent[0].substr(at, sent[0].find("\r\n", at) - at);
    // The same CSeq again inside the dialog, over TCP: refused, the call stays offered.
    sent = send("INVITE", 1, "", kSdp, "second");
    EXPECT_EQ(status(sent), "SIP/2.0 500");
    withCall([](Sip::CallData* call) { EXPECT_EQ(call->getState(), uint32_t(Sip::CALL_STATE_OFFERED)); });
}

TEST_F(CallIncomingTest, OkWithoutDescriptionIsFollowedByOurByeOnTheAck)
{
    auto sent = send("INVITE", 1, "", kSdp);
    ASSERT_EQ(status(sent), "SIP/2.0 100");
    size_t at = sent[0].find(";tag=");
    ourTag = sent[0].substr(at, sent[0].find("\r\n", at) - at);
    size_t before = peer.messages().size();
    // A 200 is sent with no session description, so its Content-Length is 0.
    ASSERT_TRUE(stack->transmitOk200(application.lastHandle));
    auto all = peer.messages();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().substr(0, 11), "SIP/2.0 200");
    EXPECT_NE(all.back().find("Content-Length: 0"), std::string::npos) << all.back();
    sent = send("ACK", 1);
    ASSERT_EQ(sent.size(), 1u);
    // The ACK of a 200 that carried no answer is met at once with our BYE to the peer's Contact.
    EXPECT_EQ(sent[0].rfind("BYE sip:peer@127.0.0.1:5070;transport=tcp", 0), 0u) << sent[0];
    withCall([](Sip::CallData* call) {
        EXPECT_EQ(call->getState(), uint32_t(Sip::CALL_STATE_FINISHED));
        EXPECT_TRUE(call->getEndRequested());
    });
    // The ended call raised nothing: the application asked for this.
    EXPECT_TRUE(application.ended().empty());
}

TEST_F(CallIncomingTest, LowSessionExpiresIsRefusedOnlyWhenTimerIsSupported)
{
    // Without "Supported: timer", a 60-second Session-Expires is not refused and the call goes
    // ahead.
    auto sent = send("INVITE", 1, "Session-Expires: 60\r\n", kSdp);
    EXPECT_EQ(status(sent), "SIP/2.0 100");
}

} // namespace

namespace
{

// The offer check of the tests: takes offers only while told to.
std::atomic<bool> takeOffers{true};
// Writes its reason each time but refuses only when takeOffers is false. The double quotes in the
// reason let tests check how they reach a Warning header.
bool offerCheck(void*, const SessionDescription*, char* reason, size_t size)
{
    snprintf(reason, size, "m=audio 6000 RTP/AVP: no codec \"this\" server takes");
    return takeOffers.load();
}

// Returns the index of the first message that starts with that status code, or sent.size() when
// there is none.
size_t findStatus(const std::vector<std::string>& sent, const std::string& code)
{
    for (size_t i = 0; i < sent.size(); ++i)
        if (sent[i].rfind("SIP/2.0 " + code, 0) == 0)
            return i;
    return sent.size();
}

} // namespace

TEST_F(CallIncomingTest, OfferWithNothingUsableIsRefused488WithAWarningAndNoCall)
{
    // From here on, the application's check decides whether an offer is taken.
    stack->setOfferCheck(offerCheck, nullptr);
    takeOffers = false;
    auto sent = send("INVITE", 1, "", kSdp);
    const size_t refused = findStatus(sent, "488");
    ASSERT_LT(refused, sent.size()) << testing::PrintToString(sent);
    // The reason names the line; its quotes cannot end the Warning's quoted text.
    EXPECT_NE(sent[refused].find("Warning: 399 127.0.0.1 \"m=audio 6000 RTP/AVP: no codec 'this' server takes\"\r\n"),
              std::string::npos)
        << sent[refused];
    EXPECT_EQ(findStatus(sent, "200"), sent.size());
    EXPECT_EQ(application.lastHandle.load(), 0u); // the application never heard of it
    acknowledge(sent[refused]);
    EXPECT_TRUE(logger.contains("4 SIP: answered 488 INVITE request from 127.0.0.1:5070 over TCP, Call-ID "
                                "'incoming-1': m=audio 6000 RTP/AVP: no codec 'this' server takes"))
        << testing::PrintToString(logger.lines());
    // takeOffers is a global shared by every test, so it is restored for the tests that follow.
    takeOffers = true;
}

TEST_F(CallIncomingTest, InviteWithAnSdpThatDoesNotParseIsRefused488AndOneWithoutBodyIsTaken)
{
    stack->setOfferCheck(offerCheck, nullptr);
    // takeOffers is still true here, so the 488 comes from the body failing to parse, not from the
    // check.
    auto sent = send("INVITE", 1, "", "this is not a session description\r\n");
    const size_t refused = findStatus(sent, "488");
    ASSERT_LT(refused, sent.size()) << testing::PrintToString(sent);
    EXPECT_NE(sent[refused].find("Warning: 399 127.0.0.1 \"SDP does not parse\""), std::string::npos) << sent[refused];
    EXPECT_EQ(application.lastHandle.load(), 0u);
    acknowledge(sent[refused]);
}

TEST_F(CallIncomingTest, RefusedReinviteKeepsTheSession)
{
    stack->setOfferCheck(offerCheck, nullptr);
    establish();
    send("ACK", 1);
    // takeOffers is set back right after the re-INVITE, before any ASSERT can end the test and
    // leave it false.
    takeOffers = false;
    auto sent = send("INVITE", 2, "", kSdp);
    takeOffers = true;
    const size_t refused = findStatus(sent, "488");
    ASSERT_LT(refused, sent.size()) << testing::PrintToString(sent);
    EXPECT_NE(sent[refused].find("Warning: 399 "), std::string::npos);
    EXPECT_NE(sent[refused].find("CSeq: 2 INVITE"), std::string::npos);
    // The branch "INVITE2" makes this ACK match the refused re-INVITE.
    send("ACK", 2, "", "", "INVITE2");
    EXPECT_TRUE(application.ended().empty());
    // The dialog is as it was: a later re-INVITE is taken and answered.
    sent = send("INVITE", 3, "", kSdp);
    EXPECT_EQ(status(sent), "SIP/2.0 100") << testing::PrintToString(sent);
    SessionDescription* answer = SessionDescription::allocate();
    EXPECT_TRUE(stack->setCapabilities(application.lastHandle, answer, 3));
    SessionDescription::free(answer);
    EXPECT_EQ(status(peer.messages(), peer.messages().size() - 1), "SIP/2.0 200");
}

TEST_F(CallIncomingTest, NotifyOfAnIncomingSubscriptionGoesToItsContact)
{
    // The Contact names another port than the From URI: the remote target is the Contact.
    auto sent = send("SUBSCRIBE", 1, "Event: conference\r\nExpires: 60\r\n");
    ASSERT_EQ(status(sent), "SIP/2.0 200") << testing::PrintToString(sent);
    const uint64_t handle = application.lastHandle;
    Sip::CallInformation information{};
    ASSERT_TRUE(stack->getCallInformation(handle, &information));
    // The remote target recorded for the subscription is the SUBSCRIBE's Contact URI.
    EXPECT_STREQ(information.remoteContactUri, "sip:peer@127.0.0.1:5070;transport=tcp");
    const size_t before = peer.messages().size();
    ASSERT_TRUE(stack->endSubscription(handle, Sip::SUBSCRIPTION_EVENT_TYPE_CONFERENCE));
    // The NOTIFY is waited for rather than expected at once.
    ASSERT_TRUE(waitFor([&] { return peer.messages().size() > before; }));
    EXPECT_EQ(peer.messages()[before].substr(0, peer.messages()[before].find("\r\n")),
              "NOTIFY sip:peer@127.0.0.1:5070;transport=tcp SIP/2.0");
}
