/*
 * Supports tests that drive the stack's own usages against SIPp. OutgoingControl turns each stack
 * callback into a timestamped Event kept under a mutex, and test threads poll those events with
 * waitFor, count, values and times. Public flags set by the test choose what the callbacks answer.
 * The free helpers build SIPp XML: answer makes a response, expect makes a receive step with an
 * optional regex capture, and scenario wraps the steps. UsageFixture starts a stack over a real
 * loopback TCP transport, runs SIPp through the shell as callee or caller, and reads transaction
 * state with the call held. Teardown waits for calls and connections to drain before the transport
 * goes.
 */
#pragma once
// Shared by the tests of our own usages against SIPp: a call control that
// records what the client hears (and takes subscriptions and REFERs when
// told to), SIPp scenario pieces, and a stack on a loopback TCP transport
// whose usages SIPp answers or calls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/session_description/session_description.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sdp/sdp_writer.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/call_data.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/sip_subscription.h"
#include "protocols/sip/sip_stack/sip_usage_parameters.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/sip_stack/transaction.h"
#include "protocols/sip/testing/tests/peer_test_support.h"
#include "protocols/sip/testing/tests/real_tcp_transport.h"

namespace UsageTest
{

using namespace std::chrono_literals;

using namespace std::chrono_literals;

// One heard callback, stamped with the steady-clock time at which the Event is constructed, that
// is, when it is pushed.
struct Event
{
    std::string name;
    // What value means depends on the callback: a reason, a CSeq, an event type, or
    // type*10+reason; otherwise 0.
    uint32_t value;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

// Records what the client hears; the test acts on it from its own thread.
class OutgoingControl final : public Sip::CallControlProvider
{
public:
    // Answers false to every incoming call and records nothing.
    bool incomingCall(uint64_t, uint64_t*, const Sip::IncomingCallInformation*) override { return false; }
    // Frees the description it is handed, then records the event.
    void callAccepted(uint64_t, SessionDescription* description) override
    {
        SessionDescription::free(description);
        add("callAccepted", 0);
    }
    // Copies the address for local() and returns true.
    bool informLocalAddress(uint64_t, const IpAddress* address, Sip::NetworkProvider::NETWORK_PROVIDER_TYPE) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_local = *address;
        m_events.push_back({"informLocalAddress", 0});
        return true;
    }
    // The answer in a 200 stays with the received message; its text is kept.
    void newSessionDescription(uint64_t, SessionDescription* description) override
    {
        char text[4096] = {};
        if (description != nullptr)
            writeSdp(text, sizeof(text), description);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lastAnswer = text;
        m_events.push_back({"newSessionDescription", 0});
    }
    std::string lastAnswer()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lastAnswer;
    }
    // Frees the description and records the CSeq as the value.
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
    // Returns whatever the test set in ackPending.
    bool sendAckPending(uint64_t) override { return ackPending; }
    // Sets the user value to 91 and stores the handle for the test thread. It records the event
    // type and answers with acceptSubscriptions.
    bool incomingSubscription(uint64_t handle, uint64_t* user, const Sip::InboundSubscriptionData* data) override
    {
        *user = 91;
        subscriptionHandle = handle;
        add("incomingSubscription", data->eventType);
        return acceptSubscriptions;
    }
    void subscriptionEvent(uint64_t, Sip::SubscriptionEventType type, Sip::SubscriptionEventReason reason) override
    {
        // Packs both numbers into one value: type 2 with reason 3 gives 23. This reads back
        // unambiguously only while reason stays below 10.
        add("subscriptionEvent", type * 10 + reason);
    }
    // Keeps the Refer-To text for referTo() and answers with acceptRefer.
    bool performRefer(uint64_t, const Sip::CallControlProviderReferInformation* refer) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_referTo = refer->referTo;
        m_events.push_back({"performRefer", 0});
        return acceptRefer;
    }
    // Records the reason and answers with performReinvite.
    bool callShouldPerformReinvite(uint64_t, Sip::CALL_REINVITE_REASON reason) override
    {
        add("callShouldPerformReinvite", uint32_t(reason));
        return performReinvite;
    }
    void registerSuccess(uint64_t) override { add("registerSuccess", 0); }
    void registerFailure(uint64_t, Sip::RegistrationFailureReason reason) override
    {
        add("registerFailure", uint32_t(reason));
    }
    void registerEnded(uint64_t) override { add("registerEnded", 0); }
    void outboundSubscriptionSuccess(uint64_t) override { add("outboundSubscriptionSuccess", 0); }
    void outboundSubscriptionFailure(uint64_t, Sip::SubscriptionFailureReason reason) override
    {
        add("outboundSubscriptionFailure", uint32_t(reason));
    }
    void subscriptionEnded(uint64_t) override { add("subscriptionEnded", 0); }
    // Records the event and returns false.
    bool rfc4575conferenceInformationReceived(uint64_t, Rfc4575::ConferenceInfoData*) override
    {
        add("rfc4575conferenceInformationReceived", 0);
        return false;
    }
    // When each event of that name was heard.
    std::vector<std::chrono::steady_clock::time_point> times(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const Event& e : m_events)
            if (e.name == name)
                out.push_back(e.at);
        return out;
    }
    // A null text is kept as "".
    void instantMessageReceived(uint64_t, const Sip::InboundInstantMessageData* message) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lastText = message->text != nullptr ? message->text : "";
        m_events.push_back({"instantMessageReceived", 0});
    }
    std::string referTo()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_referTo;
    }
    std::string lastText()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lastText;
    }

    // The common recording path. Events are only ever appended, never removed.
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
    // Each matching name adds 1, since the bool converts to 0 or 1.
    int count(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        int n = 0;
        for (const Event& e : m_events)
            n += e.name == name;
        return n;
    }
    // The values of every event with that name, in recording order.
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

    // These flags are set by the test before the traffic they should steer; each is returned by
    // the matching callback.
    bool ackPending = false;
    bool acceptSubscriptions = true;
    bool acceptRefer = true;
    bool performReinvite = true;
    // Atomic because the stack's callback writes it while the test thread reads it.
    std::atomic<uint64_t> subscriptionHandle{0};

private:
    std::string m_referTo, m_lastText, m_lastAnswer;
    std::mutex m_mutex;
    std::vector<Event> m_events;
    IpAddress m_local{};
};

// A one-stream PCMU audio offer on port 40000 from 127.0.0.1.
inline const char* const kOffer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// Returns nullptr when the parser rejects the text. placeCall frees the description it gets with
// SessionDescription::free.
inline SessionDescription* parseSdp(const char* text)
{
    char scratch[512];
    SdpParser parser(scratch, sizeof(scratch), nullptr);
    if (!parser.writeData(text, strlen(text)))
        return nullptr;
    return parser.getSessionDescription();
}

// A response of SIPp's callee to the last request it received.
inline std::string answer(const std::string& status, const std::string& extra = "", bool sdp = false)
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

// With no regexp, the step only waits for the method. With one, ereg searches the whole message,
// fails the scenario when nothing matches (check_it), and stores the match in variable 1.
inline std::string expect(const std::string& method, const std::string& regexp = "")
{
    if (regexp.empty())
        return "<recv request=\"" + method + "\"/>\n";
    return "<recv request=\"" + method + "\"><action><ereg regexp=\"" + regexp +
           "\" search_in=\"msg\" check_it=\"true\" assign_to=\"1\"/></action></recv>\n";
}

// Declares variable 1 as referenced whenever any step assigns to it, since these scenarios set it
// but never read it.
inline std::string scenario(const std::string& body)
{
    std::string used = body.find("assign_to=\"1\"") != std::string::npos ? "<Reference variables=\"1\"/>\n" : "";
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"zq\">\n" + body + used +
           "</scenario>\n";
}

class UsageFixture : public SipStackTest::StackFixture
{
protected:
    // A stack of 8 calls and 8 semaphores over a real TCP transport on a loopback port. TCP is the
    // only network provider given, and the second listen port is 0.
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
        tcp = RealTcpTransport::Create(stack);
        ASSERT_TRUE(tcp);
        stack->setNetworkProviders(tcp->provider(), nullptr, nullptr);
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
        // A connection whose last call just ended is still being released: the
        // stack may only go once every connection has (connections that are
        // kept, like an OPTIONS peer's, go with the transport after the wait).
        deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            Sip::SipStack::NetworkCounters counters{};
            stack->getNetworkCounters(&counters);
            if (counters.active == 0 || std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(20ms);
        }
        // The transport goes only after both waits, and then the fixture's teardown runs and the
        // scratch directory is removed.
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
        std::string command = "cd " + directory + " && timeout 200 sipp " + scenarioArgument + " -t t1 -i 127.0.0.1 -p " +
                              std::to_string(sippPort) + " -m 1 -nostdin -trace_msg -message_file " + directory + "/" +
                              name + ".msg -trace_err -error_file " + directory + "/" + name + ".err > " + directory +
                              "/" + name + ".out 2>&1";
        auto result = std::async(std::launch::async, [command] { return PeerTest::run(command); });
        EXPECT_TRUE(PeerTest::waitForListener(sippPort));
        return result;
    }
    // SIPp calling our stack with a scenario of ours; its exit status.
    int runCaller(const std::string& xml, const std::string& name)
    {
        std::string file = directory + "/" + name + ".xml";
        FILE* out = fopen(file.c_str(), "w");
        fputs(xml.c_str(), out);
        fclose(out);
        std::string command = "cd " + directory + " && timeout 90 sipp -sf " + file + " -t t1 127.0.0.1:" +
                              std::to_string(tcp->port()) + " -i 127.0.0.1 -p " + std::to_string(PeerTest::freePort()) +
                              " -m 1 -nostdin -trace_msg -message_file " + directory + "/" + name +
                              ".msg -trace_err -error_file " + directory + "/" + name + ".err > " + directory + "/" +
                              name + ".out 2>&1";
        return PeerTest::run(command);
    }
    // All three SIPp outputs for name, joined for use in failure messages.
    std::string sippLog(const std::string& name)
    {
        return PeerTest::readFile(directory + "/" + name + ".msg") + PeerTest::readFile(directory + "/" + name + ".err") +
               PeerTest::readFile(directory + "/" + name + ".out");
    }

    // The To URI uses sippPort, so startCallee must have run first. The Contact carries the
    // stack's own TCP port, and userPointer is 77.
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

    // A call to SIPp with our offer; its handle.
    uint64_t placeCall()
    {
        // The offer is freed right after makeCall returns.
        SessionDescription* offer = parseSdp(kOffer);
        Sip::CallParameters p = parameters(offer);
        uint64_t handle = stack->makeCall(&p);
        SessionDescription::free(offer);
        return handle;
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

    // Polls SIPp's message log until it holds `count` requests of the method;
    // the time they were all seen, or nothing on time-out.
    bool waitForRequests(const std::string& name, const std::string& method, size_t count,
                         std::chrono::steady_clock::time_point* seen, std::chrono::seconds limit = 120s)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string log = PeerTest::readFile(directory + "/" + name + ".msg");
            size_t found = 0;
            for (size_t at = log.find(method + " sip:"); at != std::string::npos; at = log.find(method + " sip:", at + 1))
                ++found;
            if (found >= count) {
                *seen = std::chrono::steady_clock::now();
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Polls until the call has no live request of ours with that method
    // (answered, or the call is gone).
    bool waitUntilAnswered(uint64_t handle, Sip::MESSAGE_METHOD method)
    {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            Sip::CallData* call = stack->getCall(handle);
            if (call == nullptr)
                return true;
            bool live = false;
            for (Sip::Transaction* t : call->m_transactions)
                live |= !t->isServer() && t->getMethod() == method &&
                        t->getState() != Sip::TRANSACTION_STATE_TERMINATED;
            stack->releaseCall(call);
            if (!live)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    OutgoingControl control;
    // Created in SetUp and reset in TearDown before the fixture's own teardown.
    std::unique_ptr<SipTesting::RealStreamTransport> tcp;
    // Set by startCallee; parameters() reads it.
    uint16_t sippPort = 0;
    // A fresh scratch directory per fixture, holding the scenario and trace files and removed in
    // TearDown.
    std::string directory = PeerTest::scratchDirectory();
};


} // namespace UsageTest
