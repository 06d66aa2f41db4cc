// Our outgoing calls to SIPp as the callee over TCP: the first INVITE waits
// for the client's local details, ringing is heard once, the client's ACK of
// the 200 and our BYE; failure answers end the call with their reasons and
// are acknowledged; a 422 is retried with the larger interval; ending while
// ringing cancels; a first INVITE may carry a conference-control body.
#include "common/text_utils/text_writer.h"
#include "protocols/sip/conference_control/c3p_message.h"
#include "protocols/sip/testing/tests/usage_test_support.h"

namespace
{

using namespace std::chrono_literals;
using namespace UsageTest;
using SippOutgoingCallTest = UsageFixture;

TEST_F(SippOutgoingCallTest, InviteWaitsForLocalDetailsThenTheClientAcksAndHangsUp)
{
    auto callee = startCallee("", "uas");
    control.ackPending = true;
    Sip::CallParameters p = parameters(nullptr);
    uint64_t handle = stack->makeCall(&p);
    ASSERT_NE(handle, 0u);

    ASSERT_TRUE(control.waitFor("informLocalAddress"));
    IpAddress address = control.local();
    EXPECT_EQ(ipAddressToStdString(&address), "127.0.0.1");
    // Without an offer the INVITE stays until the client supplies its details.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inviteSendState(handle), uint32_t(Sip::Transaction::MESSAGE_SEND_STATE_AWAITING_INITIAL_INVITE));

    SessionDescription* offer = parseSdp(kOffer);
    ASSERT_NE(offer, nullptr);
    Sip::InitialInviteParameters initial{};
    initial.sessionDescription = offer;
    initial.localSignallingAddress = address;
    initial.localSignallingPort = tcp->port();
    snprintf(initial.contactUri, sizeof(initial.contactUri), "sip:caller@127.0.0.1:%u", tcp->port());
    EXPECT_TRUE(stack->transmitInitialInvite(handle, &initial));
    SessionDescription::free(offer); // the stack keeps its own copy

    ASSERT_TRUE(control.waitFor("callAccepted")) << sippLog("uas");
    EXPECT_EQ(control.count("callRinging"), 1);
    // The client sends the ACK itself; a second try finds nothing to send.
    EXPECT_TRUE(stack->transmitAck(handle, nullptr));
    EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
    // SIPp's own callee pauses after answering the BYE and counts our
    // closing of the connection in that pause as a failed call, so the
    // exchange is read from its message log instead of its exit status.
    callee.get();
    std::string log = sippLog("uas");
    std::vector<std::string> received;
    for (size_t at = log.find("TCP message received"); at != std::string::npos;
         at = log.find("TCP message received", at + 1)) {
        size_t start = log.find('\n', log.find('\n', at) + 1) + 1;
        received.push_back(log.substr(start, log.find(' ', start) - start));
    }
    EXPECT_EQ(received, (std::vector<std::string>{"INVITE", "ACK", "BYE"})) << log;
    EXPECT_NE(log.find("m=audio 40000 RTP/AVP 0"), std::string::npos) << log;
    size_t lastSent = log.rfind("TCP message sent");
    ASSERT_NE(lastSent, std::string::npos) << log;
    EXPECT_NE(log.find(" BYE", lastSent), std::string::npos) << "the BYE was not answered: " << log;
    // Nothing but the first INVITE has been released by hand.
    EXPECT_FALSE(stack->transmitInitialInvite(handle, &initial));
}

// CSeq numbers of the INVITEs SIPp received, in order.
std::vector<unsigned long> inviteCSeqs(const std::string& log)
{
    auto before = [&log](const char* marker, size_t at) {
        size_t found = log.rfind(marker, at);
        return found == std::string::npos ? -1L : long(found);
    };
    std::vector<unsigned long> out;
    for (size_t at = log.find("CSeq: "); at != std::string::npos; at = log.find("CSeq: ", at + 1)) {
        std::string value = log.substr(at + 6, log.find('\n', at) - at - 6);
        bool received = before("TCP message received", at) > before("TCP message sent", at);
        if (received && value.find(" INVITE") != std::string::npos)
            out.push_back(std::stoul(value));
    }
    return out;
}

struct AnswerCase
{
    const char* name;
    std::string callee; // SIPp's part after it received our INVITE
    std::vector<uint32_t> reasons;
    int ringing;
    bool endWhenRinging;
    bool retried = false; // a second INVITE with a higher CSeq
};

TEST_F(SippOutgoingCallTest, AnswersEndTheCallWithTheirReasons)
{
    const std::string ring = answer("180 Ringing") + answer("183 Session Progress");
    const AnswerCase cases[] = {
        {"486", ring + answer("486 Busy Here") + expect("ACK"), {16}, 1, false},
        {"403 rejected", answer("403 Call Rejected") + expect("ACK"), {17}, 0, false},
        {"403 forbidden", answer("403 Forbidden") + expect("ACK"), {21}, 0, false},
        {"404", answer("404 Not Found") + expect("ACK"), {19}, 0, false},
        {"302", answer("302 Moved Temporarily") + expect("ACK"), {22}, 0, false},
        {"500", answer("500 Server Internal Error") + expect("ACK"), {26}, 0, false},
        // A 422 without Min-SE: acknowledged, then asked again with the floor
        // interval and a higher CSeq.
        {"422",
         answer("422 Session Interval Too Small") + expect("ACK") +
             expect("INVITE", "Session-Expires: *90") +
             answer("486 Busy Here") + expect("ACK"),
         {16},
         0,
         false,
         true},
        // Ringing twice is heard once; the stack acknowledges the 200 itself.
        {"200 then BYE", ring + answer("200 OK", "", true) + expect("ACK") + expect("BYE") + answer("200 OK"),
         {},
         1,
         false},
        // Ended while ringing: CANCEL, whose refusal ends the call.
        {"cancel refused", answer("180 Ringing") + expect("CANCEL") + answer("500 Server Internal Error"), {4}, 1,
         true},
    };
    SessionDescription* offer = parseSdp(kOffer);
    ASSERT_NE(offer, nullptr);
    int index = 0;
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingControl& heard = control;
        std::string name = "case" + std::to_string(index++);
        auto callee = startCallee(scenario(expect("INVITE") + c.callee), name);
        size_t endedBefore = heard.values("callEnded").size();
        int ringingBefore = heard.count("callRinging");
        int acceptedBefore = heard.count("callAccepted");
        Sip::CallParameters p = parameters(offer);
        uint64_t handle = stack->makeCall(&p);
        ASSERT_NE(handle, 0u);
        if (c.endWhenRinging) {
            auto deadline = std::chrono::steady_clock::now() + 30s;
            while (heard.count("callRinging") == ringingBefore && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
        } else if (c.reasons.empty()) {
            auto deadline = std::chrono::steady_clock::now() + 30s;
            while (heard.count("callAccepted") == acceptedBefore && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(heard.count("callAccepted"), acceptedBefore + 1);
            EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
        }
        EXPECT_EQ(callee.get(), 0) << sippLog(name);
        if (!c.reasons.empty()) {
            auto deadline = std::chrono::steady_clock::now() + 30s;
            while (heard.values("callEnded").size() == endedBefore && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            std::vector<uint32_t> ended = heard.values("callEnded");
            EXPECT_EQ(std::vector<uint32_t>(ended.begin() + long(endedBefore), ended.end()), c.reasons) << sippLog(name);
            // The client ends the usage it was told about.
            stack->endCall(handle, Sip::CALL_END_REASON_NONE);
        }
        EXPECT_EQ(heard.count("callRinging") - ringingBefore, c.ringing);
        if (c.retried) {
            std::vector<unsigned long> cseqs = inviteCSeqs(sippLog(name));
            ASSERT_EQ(cseqs.size(), 2u) << sippLog(name);
            EXPECT_GT(cseqs[1], cseqs[0]);
        }
    }
    SessionDescription::free(offer);
}

// The text of the first request SIPp received, cut to the byte count its log gives.
std::string firstReceived(const std::string& log)
{
    size_t at = log.find("TCP message received [");
    if (at == std::string::npos)
        return "";
    size_t count = std::stoul(log.substr(at + 22));
    size_t start = log.find('\n', at) + 1;
    while (start < log.size() && (log[start] == '\n' || log[start] == '\r'))
        ++start;
    return log.substr(start, count);
}

// The conference-control body of a first INVITE goes out whole, typed and
// counted, whether it came with makeCall or with the client's local details;
// SIPp frames our INVITE by its Content-Length over TCP and answers it.
TEST_F(SippOutgoingCallTest, FirstInviteCarriesItsConferenceControlBody)
{
    C3p::Message message;
    memset(&message, 0, sizeof(message));
    message.type = C3p::TYPE_REQUEST;
    message.method = C3p::METHOD_DELETE_CONFERENCE;
    message.requestId = 9;
    strcpy(message.to, "sip:focus@conf.example;gruu");
    strcpy(message.from, "sip:caller@127.0.0.1");
    char text[2048];
    TextBuffer<char> written(text, sizeof(text));
    ASSERT_TRUE(C3p::writeMessage(&written, &message));
    const std::string body(text, written.getUsed());
    ASSERT_FALSE(body.empty());

    struct Case
    {
        const char* name;
        bool withMakeCall; // else given with the local details
    } cases[] = {{"makeCall", true}, {"transmitInitialInvite", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = std::string("c3p_") + c.name;
        auto callee = startCallee(scenario(expect("INVITE") + answer("486 Busy Here") + expect("ACK")), name);
        size_t endedBefore = control.values("callEnded").size();
        Sip::CallParameters p = parameters(nullptr);
        if (c.withMakeCall)
            p.c3pMessage = &message;
        uint64_t handle = stack->makeCall(&p);
        ASSERT_NE(handle, 0u);
        if (!c.withMakeCall) {
            ASSERT_TRUE(control.waitFor("informLocalAddress"));
            auto deadline = std::chrono::steady_clock::now() + 30s;
            while (inviteSendState(handle) != uint32_t(Sip::Transaction::MESSAGE_SEND_STATE_AWAITING_INITIAL_INVITE) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            Sip::InitialInviteParameters initial{};
            initial.c3pMessage = &message;
            initial.localSignallingAddress = control.local();
            initial.localSignallingPort = tcp->port();
            snprintf(initial.contactUri, sizeof(initial.contactUri), "sip:caller@127.0.0.1:%u", tcp->port());
            ASSERT_TRUE(stack->transmitInitialInvite(handle, &initial));
        }
        EXPECT_EQ(callee.get(), 0) << sippLog(name);
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (control.values("callEnded").size() == endedBefore && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::vector<uint32_t> ended = control.values("callEnded");
        EXPECT_EQ(std::vector<uint32_t>(ended.begin() + long(endedBefore), ended.end()), std::vector<uint32_t>{16});
        stack->endCall(handle, Sip::CALL_END_REASON_NONE);

        std::string invite = firstReceived(sippLog(name));
        ASSERT_EQ(invite.rfind("INVITE sip:", 0), 0u) << sippLog(name);
        size_t headEnd = invite.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << invite;
        std::string head = invite.substr(0, headEnd + 2);
        EXPECT_NE(head.find("\r\nContent-Type: application/cccp+xml\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("application/sdp"), std::string::npos) << head;
        EXPECT_EQ(invite.substr(headEnd + 4), body);
    }
}

TEST_F(SippOutgoingCallTest, BadParametersStartNoCall)
{
    Sip::CallParameters p = parameters(nullptr);
    p.toUri[0] = '\0';
    EXPECT_EQ(stack->makeCall(&p), 0u);
    EXPECT_TRUE(logger.contains("1 To URI too long to send invite"));
    p = parameters(nullptr);
    memset(p.fromUri, 'f', 600);
    p.fromUri[600] = '\0';
    EXPECT_EQ(stack->makeCall(&p), 0u);
    EXPECT_TRUE(logger.contains("1 From URI too long to send invite"));
    Sip::Stats stats{};
    stack->getStats(&stats);
    EXPECT_EQ(stats.callsInUse, 0u);
    EXPECT_FALSE(stack->transmitAck(12345, nullptr));
    EXPECT_FALSE(stack->setCapabilities(12345, nullptr));
}

} // namespace
