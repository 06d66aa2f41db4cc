// Our outgoing calls to SIPp as the callee over TCP: the first INVITE waits
// for the client's local details, ringing is heard once, the client's ACK of
// the 200 and our BYE; failure answers end the call with their reasons and
// are acknowledged; a 422 is retried with the larger interval; ending while
// ringing cancels.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/session_description/session_description.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_usage_parameters.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/sip_stack/transaction.h"
#include "protocols/sip/testing/sip_test_transport.h"
#include "protocols/sip/testing/tests/peer_test_support.h"

namespace
{

using namespace std::chrono_literals;

struct Event
{
    std::string name;
    uint32_t value;
};

// Records what the client hears; the test acts on it from its own thread.
class OutgoingControl final : public Sip::CallControlProvider
{
public:
    bool incomingCall(uint64_t, uint64_t*, const Sip::IncomingCallInformation*) override { return false; }
    void callAccepted(uint64_t, SessionDescription* description) override
    {
        SessionDescription::free(description);
        add("callAccepted", 0);
    }
    bool informLocalAddress(uint64_t, const IpAddress* address, Sip::NetworkProvider::NETWORK_PROVIDER_TYPE) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_local = *address;
        m_events.push_back({"informLocalAddress", 0});
        return true;
    }
    // The answer in a 200 stays with the received message.
    void newSessionDescription(uint64_t, SessionDescription*) override { add("newSessionDescription", 0); }
    void newSessionDescription(uint64_t, SessionDescription* description, unsigned int cseq) override
    {
        SessionDescription::free(description);
        add("newSessionDescription", cseq);
    }
    void sessionDescriptionAccepted(uint64_t, unsigned int, SessionDescription* description) override
    {
        SessionDescription::free(description);
    }
    void callInformationChanged(uint64_t) override {}
    void callRinging(uint64_t) override { add("callRinging", 0); }
    void callEnded(uint64_t, Sip::CALL_DISCONNECT_REASON reason) override { add("callEnded", reason); }
    bool sendAckPending(uint64_t) override { return ackPending; }

    void add(const char* name, uint32_t value)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back({name, value});
    }
    // Polls until the event was heard (generous for a loaded machine).
    bool waitFor(const std::string& name, std::chrono::milliseconds limit = 30s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(name) > 0)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    int count(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        int n = 0;
        for (const Event& e : m_events)
            n += e.name == name;
        return n;
    }
    std::vector<uint32_t> values(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<uint32_t> out;
        for (const Event& e : m_events)
            if (e.name == name)
                out.push_back(e.value);
        return out;
    }
    IpAddress local()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_local;
    }

    bool ackPending = false;

private:
    std::mutex m_mutex;
    std::vector<Event> m_events;
    IpAddress m_local{};
};

const char* kOffer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

SessionDescription* parseSdp(const char* text)
{
    char scratch[512];
    SdpParser parser(scratch, sizeof(scratch), nullptr);
    if (!parser.writeData(text, strlen(text)))
        return nullptr;
    return parser.getSessionDescription();
}

// A response of SIPp's callee to the last request it received.
std::string answer(const std::string& status, const std::string& extra = "", bool sdp = false)
{
    std::string body = sdp ? "v=0\no=- 2 2 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
                             "m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n"
                           : "";
    return "<send><![CDATA[\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n"
           "[last_CSeq:]\nContact: <sip:callee@[local_ip]:[local_port];transport=[transport]>\n" +
           extra + (sdp ? "Content-Type: application/sdp\n" : "") + "Content-Length: [len]\n\n" + body +
           "]]></send>\n";
}

std::string expect(const std::string& method, const std::string& regexp = "")
{
    if (regexp.empty())
        return "<recv request=\"" + method + "\"/>\n";
    return "<recv request=\"" + method + "\"><action><ereg regexp=\"" + regexp +
           "\" search_in=\"msg\" check_it=\"true\" assign_to=\"1\"/></action></recv>\n";
}

std::string scenario(const std::string& body)
{
    std::string used = body.find("assign_to=\"1\"") != std::string::npos ? "<Reference variables=\"1\"/>\n" : "";
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"zq\">\n" + body + used +
           "</scenario>\n";
}

class SippOutgoingCallTest : public SipStackTest::StackFixture
{
protected:
    void SetUp() override
    {
        StackFixture::SetUp();
        Sip::SipStackParameters parameters{};
        parameters.allocator = &allocator;
        parameters.logger = &logger;
        parameters.callCount = 8;
        parameters.semaphoreCount = 8;
        stack = Sip::SipStack::Create(&control, &parameters);
        ASSERT_NE(stack, nullptr);
        tcp = SipTesting::StreamTransport::Create(stack, "127.0.0.1", 0);
        ASSERT_TRUE(tcp);
        stack->setNetworkProviders(tcp.get(), nullptr, nullptr);
        stack->setListenPorts(tcp->port(), 0);
    }
    void TearDown() override
    {
        // Every call must be back in the pool before the transport goes.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        Sip::Stats stats{};
        for (;;) {
            stack->getStats(&stats);
            if (stats.callsInUse == 0 || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(stats.callsInUse, 0u);
        tcp.reset();
        StackFixture::TearDown();
        PeerTest::run("rm -rf " + directory);
    }

    // SIPp as the callee on a free port: the built-in "uas" scenario or a file of ours.
    std::future<int> startCallee(const std::string& xml, const std::string& name)
    {
        sippPort = PeerTest::freePort();
        std::string scenarioArgument = "-sn uas";
        if (!xml.empty()) {
            std::string file = directory + "/" + name + ".xml";
            FILE* out = fopen(file.c_str(), "w");
            fputs(xml.c_str(), out);
            fclose(out);
            scenarioArgument = "-sf " + file;
        }
        std::string command = "cd " + directory + " && timeout 90 sipp " + scenarioArgument + " -t t1 -i 127.0.0.1 -p " +
                              std::to_string(sippPort) + " -m 1 -nostdin -trace_msg -message_file " + directory + "/" +
                              name + ".msg -trace_err -error_file " + directory + "/" + name + ".err > " + directory +
                              "/" + name + ".out 2>&1";
        auto result = std::async(std::launch::async, [command] { return PeerTest::run(command); });
        EXPECT_TRUE(PeerTest::waitForListener(sippPort));
        return result;
    }
    std::string sippLog(const std::string& name)
    {
        return PeerTest::readFile(directory + "/" + name + ".msg") + PeerTest::readFile(directory + "/" + name + ".err") +
               PeerTest::readFile(directory + "/" + name + ".out");
    }

    Sip::CallParameters parameters(const SessionDescription* offer)
    {
        Sip::CallParameters p{};
        p.userPointer = 77;
        p.vexinCallInfoSupported = true;
        snprintf(p.toUri, sizeof(p.toUri), "sip:callee@127.0.0.1:%u;transport=tcp", sippPort);
        snprintf(p.fromUri, sizeof(p.fromUri), "sip:caller@127.0.0.1");
        snprintf(p.contact, sizeof(p.contact), "<sip:caller@127.0.0.1:%u>", tcp->port());
        p.sessionDescription = offer;
        return p;
    }

    // The first INVITE's send state, read with the call held.
    uint32_t inviteSendState(uint64_t handle)
    {
        Sip::CallData* call = stack->getCall(handle);
        if (call == nullptr)
            return 0xFFFF;
        uint32_t state = 0xFFFF;
        for (Sip::Transaction* t : call->m_transactions)
            if (!t->isServer() && t->getMethod() == Sip::METHOD_INVITE)
                state = t->getMessageSendState();
        stack->releaseCall(call);
        return state;
    }

    OutgoingControl control;
    std::unique_ptr<SipTesting::StreamTransport> tcp;
    uint16_t sippPort = 0;
    std::string directory = PeerTest::scratchDirectory();
};

TEST_F(SippOutgoingCallTest, InviteWaitsForLocalDetailsThenTheClientAcksAndHangsUp)
{
    auto callee = startCallee("", "uas");
    control.ackPending = true;
    Sip::CallParameters p = parameters(nullptr);
    uint64_t handle = stack->makeCall(&p);
    ASSERT_NE(handle, 0u);

    ASSERT_TRUE(control.waitFor("informLocalAddress"));
    char local[64] = {};
    IpAddress address = control.local();
    ipAddressToString(local, sizeof(local), &address);
    EXPECT_STREQ(local, "127.0.0.1");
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
