// Responses to our own INVITE and its CANCEL, as a peer on a fake connection
// sends them: ringing reported once, the ACK of a 200 along the reversed
// route set, failure statuses mapped to their reasons with an ACK on the
// INVITE's branch, the 422 retry, and ending while calling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/session_description/session_description.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_network_connection.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/sip_stack/transaction.h"

namespace
{

using Sip::Transaction;

// Records each outgoing message as its own string under the mutex and always reports success.
// messages() returns a copy, so a test can index it while the stack goes on sending.
class FakeTransport : public Sip::NetworkConnectionInterface
{
public:
    bool sendMessage(const char* data, unsigned long length) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        sent.emplace_back(data, length);
        return true;
    }
    void requestDestroy() override {}
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return sent;
    }
    std::mutex mutex;
    std::vector<std::string> sent;
};

// Reports TCP as its type but creates no connections. The one connection the tests use comes from
// newIncomingConnection in SetUp instead.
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

// Counts accepted and ringing callbacks and keeps each end reason in arrival order. The reasons
// are stored as uint32_t, so tests compare them against casts of the enum values.
class RecordingProvider : public SipStackTest::MinimalProvider
{
public:
    void callAccepted(uint64_t, SessionDescription* d) override
    {
        // The session description handed to callAccepted is freed here; the tests only count the
        // answer.
        SessionDescription::free(d);
        ++accepted;
    }
    void callRinging(uint64_t) override { ++ringing; }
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
    std::atomic<int> accepted{0}, ringing{0};
    std::mutex mutex;
    std::vector<uint32_t> reasons;
};

// Returns the first header line that starts with "name: ", with its trailing CR stripped, or an
// empty string if none does. Matching is an exact, case-sensitive prefix, so only full header
// names are found.
std::string line(const std::string& message, const std::string& name)
{
    std::istringstream in(message);
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        // rfind at position 0 only tests a prefix. For name "Route", a "Record-Route: ..." line
        // does not match because it does not start with "Route: ".
        if (l.rfind(name + ": ", 0) == 0)
            return l;
    }
    return "";
}

// Uses the same scan as line() but collects every matching line in message order, so a test can
// check the order of repeated headers such as Route.
std::vector<std::string> lines(const std::string& message, const std::string& name)
{
    std::vector<std::string> out;
    std::istringstream in(message);
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        if (l.rfind(name + ": ", 0) == 0)
            out.push_back(l);
    }
    return out;
}

class ClientResponseTest : public SipStackTest::StackFixture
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
        stack = Sip::SipStack::Create(&recording, &parameters);
        ASSERT_NE(stack, nullptr);
        stack->setNetworkProviders(&tcp, nullptr, nullptr);
        Sip::NetworkConnectionIncomingParameters p{};
        ipAddressFromString(&p.remoteAddress, "127.0.0.1", 9);
        p.remotePort = 5070;
        p.localAddress = p.remoteAddress;
        p.localPort = 5060;
        connection = stack->newIncomingConnection(&tcp, &peer, &p);
        ASSERT_NE(connection, nullptr);
        // The peer probes the connection, so it outlives each call.
        const std::string options = "OPTIONS sip:us@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bKo\r\n"
                                    "From: <sip:peer@127.0.0.1>;tag=o\r\nTo: <sip:us@127.0.0.1>\r\nCall-ID: probe\r\n"
                                    "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
        connection->dataReceived(options.data(), options.size());
    }
    void TearDown() override
    {
        // Only a call that still exists is torn down. Tests that delete their own call reset
        // handle to 0, so this is skipped.
        if (handle != 0) {
            if (Sip::CallData* call = stack->getCall(handle)) {
                call->destroyAllTransactions();
                stack->deleteCall(call);
            }
        }
        // The connection is released while the stack's connection lock is held and destroyed only
        // after unlocking. The stack itself is still alive until StackFixture::TearDown.
        stack->lockNetworkConnections(__FILE__, __LINE__);
        connection->release(false);
        stack->unlockNetworkConnections(__FILE__, __LINE__);
        connection->destroy();
        StackFixture::TearDown();
    }
    // Sends our INVITE to the peer; the call is left unheld.
    void call(const char* callId)
    {
        // The call is created in this test's thread, so the INVITE is on the transport by the time
        // sendInvite returns and can be read back at once.
        Sip::CallData* call = stack->createCall(callId, Sip::METHOD_INVITE, true);
        ASSERT_NE(call, nullptr);
        handle = call->getHandle();
        call->setLocalUriLine("sip:us@127.0.0.1");
        call->setRemoteUriLine("sip:peer@127.0.0.1");
        call->setRemoteContactUri("sip:peer@127.0.0.1:5070;transport=tcp");
        Transaction* invite = call->createTransaction();
        invite->generateRequest();
        invite->sendInvite(nullptr);
        EXPECT_EQ(call->getState(), uint32_t(Sip::CALL_STATE_CALLING));
        stack->releaseCall(call);
        ASSERT_FALSE(peer.messages().empty());
        // invite_ keeps the INVITE exactly as sent. respond() copies its Via, From, To, Call-ID
        // and CSeq, so the peer's responses match the INVITE's transaction.
        invite_ = peer.messages().back();
        ASSERT_EQ(invite_.rfind("INVITE ", 0), 0u) << invite_;
    }
    // The peer's response to a request we sent.
    void respond(const std::string& request, const std::string& status, const std::string& extra = "")
    {
        // Builds the peer's response from the request's own headers and appends ";tag=peer1" to
        // To, so every response in a test names the same dialog. The extra headers must each end
        // in CRLF, and the body is always empty. For example, respond(invite_, "180 Ringing")
        // yields "SIP/2.0 180 Ringing" followed by the INVITE's Via, From, To;tag=peer1, Call-ID
        // and CSeq.
        std::string text = "SIP/2.0 " + status + "\r\n" + line(request, "Via") + "\r\n" + line(request, "From") +
                           "\r\n" + line(request, "To") + ";tag=peer1\r\n" + line(request, "Call-ID") + "\r\n" +
                           line(request, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
        connection->dataReceived(text.data(), text.size());
    }
    std::vector<std::string> sentSince(size_t index)
    {
        auto all = peer.messages();
        return std::vector<std::string>(all.begin() + long(index), all.end());
    }
    uint32_t callState()
    {
        // Returns 0xFFFF when the handle no longer names a call, and otherwise gives back the hold
        // that getCall took.
        Sip::CallData* call = stack->getCall(handle);
        uint32_t state = call != nullptr ? call->getState() : 0xFFFF;
        if (call != nullptr)
            stack->releaseCall(call);
        return state;
    }

    RecordingProvider recording;
    FakeProvider tcp;
    FakeTransport peer;
    Sip::NetworkConnection* connection = nullptr;
    uint64_t handle = 0;
    std::string invite_;
};

TEST_F(ClientResponseTest, RingingOnceThenAckAlongTheReversedRouteSet)
{
    call("out-ok");
    respond(invite_, "180 Ringing");
    respond(invite_, "183 Session Progress");
    EXPECT_EQ(recording.ringing, 1);
    size_t before = peer.messages().size();
    respond(invite_, "200 OK",
            "Record-Route: <sip:127.0.0.9:5080;lr>\r\nRecord-Route: <sip:127.0.0.1:5070;lr>\r\n"
            "Contact: <sip:peer@127.0.0.1:5070;transport=tcp>\r\n");
    EXPECT_EQ(recording.accepted, 1);
    auto sent = sentSince(before);
    ASSERT_EQ(sent.size(), 1u);
    const std::string& ack = sent[0];
    EXPECT_EQ(ack.rfind("ACK sip:peer@127.0.0.1:5070;transport=tcp SIP/2.0\r\n", 0), 0u) << ack;
    auto routes = lines(ack, "Route");
    ASSERT_EQ(routes.size(), 2u) << ack;
    EXPECT_NE(routes[0].find("127.0.0.1:5070"), std::string::npos);
    EXPECT_NE(routes[1].find("127.0.0.9:5080"), std::string::npos);
    EXPECT_NE(line(ack, "To").find("tag=peer1"), std::string::npos);
    EXPECT_NE(line(ack, "Via"), line(invite_, "Via")); // a 2xx ACK is a transaction of its own
    EXPECT_NE(line(ack, "Via").find("SIP/2.0/TCP 127.0.0.1:"), std::string::npos) << ack;
    EXPECT_NE(line(invite_, "Via").find("SIP/2.0/TCP 127.0.0.1:"), std::string::npos) << invite_;
    EXPECT_EQ(callState(), uint32_t(Sip::CALL_STATE_CONNECTED));
}

TEST_F(ClientResponseTest, PeerThatBeginsToReadOurSecurityStatusIsToldByUpdate)
{
    // Runs one call per status. Each pass deletes its call and zeroes handle, so the next call()
    // starts fresh and TearDown finds nothing left.
    for (auto status : {Sip::VEXIN_CALL_SECURITY_NONE, Sip::VEXIN_CALL_SECURITY_ENCRYPTED}) {
        SCOPED_TRACE(int(status));
        call(status == Sip::VEXIN_CALL_SECURITY_NONE ? "out-plain" : "out-secure");
        EXPECT_TRUE(stack->setVexinCallSecurityStatus(handle, status));
        size_t before = peer.messages().size();
        // The peer lists x-vexin-callinfo in Supported. With the encrypted status set before the
        // answer, an UPDATE follows the ACK; with NONE, only the ACK goes out.
        respond(invite_, "200 OK", "Supported: x-vexin-callinfo\r\nContact: <sip:peer@127.0.0.1:5070;transport=tcp>\r\n");
        auto sent = sentSince(before);
        ASSERT_GE(sent.size(), 1u);
        EXPECT_EQ(sent[0].rfind("ACK ", 0), 0u);
        if (status == Sip::VEXIN_CALL_SECURITY_NONE) {
            EXPECT_EQ(sent.size(), 1u);
        } else {
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[1].rfind("UPDATE ", 0), 0u);
        }
        Sip::CallData* call = stack->getCall(handle);
        call->destroyAllTransactions();
        stack->deleteCall(call);
        handle = 0;
    }
}

TEST_F(ClientResponseTest, FailureStatusesEndTheCallWithTheirReasonAndAreAcknowledged)
{
    struct Case
    {
        const char* status;
        Sip::CALL_DISCONNECT_REASON reason;
    };
    // Pairs each status line with the reason expected in callEnded. 403 appears twice, with the
    // reason phrase telling REJECTED from FORBIDDEN, and 499 is expected to give REFUSED_OTHER.
    const Case cases[] = {
        {"400 Bad Request", Sip::CALL_DISCONNECT_REASON_BAD_REQUEST},
        {"486 Busy Here", Sip::CALL_DISCONNECT_REASON_BUSY},
        {"403 Call Rejected", Sip::CALL_DISCONNECT_REASON_REJECTED},
        {"403 Forbidden", Sip::CALL_DISCONNECT_REASON_FORBIDDEN},
        {"603 Decline", Sip::CALL_DISCONNECT_REASON_DECLINED},
        {"404 Not Found", Sip::CALL_DISCONNECT_REASON_NOT_FOUND},
        {"488 Not Acceptable Here", Sip::CALL_DISCONNECT_REASON_NOT_ACCEPTABLE_HERE},
        {"480 Temporarily Unavailable", Sip::CALL_DISCONNECT_REASON_TEMPORARILY_UNAVAILABLE},
        {"500 Server Internal Error", Sip::CALL_DISCONNECT_REASON_SERVER_ERROR},
        {"502 Bad Gateway", Sip::CALL_DISCONNECT_REASON_BAD_GATEWAY},
        {"504 Server Time-out", Sip::CALL_DISCONNECT_REASON_GATEWAY_TIMEOUT},
        {"499 Other", Sip::CALL_DISCONNECT_REASON_REFUSED_OTHER},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.status);
        // A distinct Call-ID per case (out-fail-0, out-fail-1, ...) keeps a case from touching the
        // previous, already deleted call.
        call(("out-fail-" + std::to_string(n++)).c_str());
        size_t before = peer.messages().size();
        respond(invite_, k.status);
        ASSERT_FALSE(recording.ended().empty());
        EXPECT_EQ(recording.ended().back(), uint32_t(k.reason));
        auto sent = sentSince(before);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].rfind("ACK ", 0), 0u);
        EXPECT_NE(line(sent[0], "Via").find("SIP/2.0/TCP 127.0.0.1:"), std::string::npos) << sent[0];
        // The ACK of a failure belongs to the INVITE's transaction.
        EXPECT_EQ(line(sent[0], "Via").substr(0, line(sent[0], "Via").find(";branch=")),
                  line(invite_, "Via").substr(0, line(invite_, "Via").find(";branch=")));
        EXPECT_EQ(callState(), uint32_t(Sip::CALL_STATE_FINISHED));
        // A retransmitted final response is acknowledged again, not reported again.
        size_t reported = recording.ended().size();
        respond(invite_, k.status);
        EXPECT_EQ(recording.ended().size(), reported);
        Sip::CallData* call = stack->getCall(handle);
        call->destroyAllTransactions();
        stack->deleteCall(call);
        handle = 0;
    }
}

// The 422 carries no Min-SE header, since respond adds none. The stack sends the ACK, then a new
// INVITE with another CSeq and a Session-Expires of 90, logs at level 3 that it assumed 90s, and
// reports no end.
TEST_F(ClientResponseTest, SessionIntervalTooSmallIsRetriedWithANewInvite)
{
    call("out-422");
    size_t before = peer.messages().size();
    respond(invite_, "422 Session Interval Too Small");
    auto sent = sentSince(before);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].rfind("ACK ", 0), 0u);
    EXPECT_EQ(sent[1].rfind("INVITE ", 0), 0u);
    EXPECT_NE(line(sent[1], "CSeq"), line(invite_, "CSeq"));
    EXPECT_NE(line(sent[1], "Session-Expires").find("90"), std::string::npos) << sent[1];
    EXPECT_TRUE(recording.ended().empty());
    EXPECT_TRUE(logger.contains("3 422 Response does not contain Min-SE value, assuming 90s"))
        << testing::PrintToString(logger.lines());
}

// endCall while ringing sends a CANCEL with the INVITE's own Via and leaves the call CANCELLING. A
// 200 that arrives afterwards is then ACKed and followed by a BYE, and the end is reported as
// LOCAL_CANCEL.
TEST_F(ClientResponseTest, EndWhileRingingCancelsAndALate200IsAcknowledgedAndByed)
{
    call("out-cancel");
    respond(invite_, "180 Ringing");
    size_t before = peer.messages().size();
    EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
    auto sent = sentSince(before);
    ASSERT_EQ(sent.size(), 1u);
    const std::string cancel = sent[0];
    EXPECT_EQ(cancel.rfind("CANCEL ", 0), 0u);
    EXPECT_EQ(line(cancel, "Via"), line(invite_, "Via"));
    EXPECT_EQ(callState(), uint32_t(Sip::CALL_STATE_CANCELLING));

    // The peer answered before it saw the CANCEL: ACK, then BYE.
    before = peer.messages().size();
    respond(invite_, "200 OK", "Contact: <sip:peer@127.0.0.1:5070;transport=tcp>\r\n");
    sent = sentSince(before);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].rfind("ACK ", 0), 0u);
    EXPECT_EQ(sent[1].rfind("BYE ", 0), 0u);
    ASSERT_FALSE(recording.ended().empty());
    EXPECT_EQ(recording.ended().back(), uint32_t(Sip::CALL_DISCONNECT_REASON_LOCAL_CANCEL));
}

TEST_F(ClientResponseTest, CancelRefusedWith481IsFollowedByABye)
{
    call("out-481");
    respond(invite_, "180 Ringing");
    size_t before = peer.messages().size();
    EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
    // at(0) throws if endCall sent nothing, so the test stops there instead of reading past the
    // end.
    std::string cancel = sentSince(before).at(0);
    before = peer.messages().size();
    // The 481 is built from the CANCEL's headers, so it answers the CANCEL transaction and not the
    // INVITE. The stack then sends a BYE and the call finishes.
    respond(cancel, "481 Call/Transaction Does Not Exist");
    auto sent = sentSince(before);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind("BYE ", 0), 0u);
    EXPECT_EQ(callState(), uint32_t(Sip::CALL_STATE_FINISHED));
}

} // namespace
