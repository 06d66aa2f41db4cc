// Requests SIPp sends us besides calls: SUBSCRIBE (refused below the
// smallest interval, for an unknown event and to end nothing; granted, then
// ended by its subscriber and closed by our NOTIFY), NEGOTIATE and SERVICE;
// and inside a call we made: NOTIFY, MESSAGE and REFER, whose outcome the
// client reports through a NOTIFY carrying a sipfrag.
#include "protocols/sip/testing/tests/usage_test_support.h"

namespace
{

using namespace std::chrono_literals;
using namespace UsageTest;
using SippIncomingRequestsTest = UsageFixture;

// A request of SIPp's caller outside any dialog.
std::string request(const std::string& method, const std::string& extra, int cseq = 1, const std::string& to = "")
{
    // Builds one SIPp <send> step whose bracketed keywords SIPp fills in at send time. The to text
    // is appended right after the To URI, so passing "[peer_tag_param]" adds the tag SIPp took
    // from our earlier answer, which places that SUBSCRIBE in the dialog the first one created.
    // The cseq parameter lets a follow-up request in that dialog use 2 after the first request's
    // default of 1. There is never a body, so Content-Length is always 0.
    return "<send><![CDATA[\n" + method +
           " sip:us@[remote_ip]:[remote_port];transport=tcp SIP/2.0\nVia: SIP/2.0/[transport] "
           "[local_ip]:[local_port];branch=[branch]\nFrom: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
           "To: <sip:us@[remote_ip]:[remote_port]>" +
           to + "\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method +
           "\nContact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\nMax-Forwards: 70\n" + extra +
           "Content-Length: 0\n\n]]></send>\n";
}

// Builds a SIPp step that waits for a response with this status code. When a regexp is given,
// check_it makes the scenario fail unless the whole message matches, and the match goes into
// variable 1.
std::string response(const std::string& code, const std::string& regexp = "")
{
    // With no regexp, only the status code is checked.
    if (regexp.empty())
        return "<recv response=\"" + code + "\"/>\n";
    return "<recv response=\"" + code + "\"><action><ereg regexp=\"" + regexp +
           "\" search_in=\"msg\" check_it=\"true\" assign_to=\"1\"/></action></recv>\n";
}

// One SIPp caller run, paired with the client events it must cause.
struct RequestCase
{
    const char* name;
    std::string xml;
    // Every name listed is waited for. An empty list means the run must add nothing to the
    // incomingSubscription and subscriptionEvent counts.
    std::vector<std::string> heard; // event names, in any order
};

TEST_F(SippIncomingRequestsTest, RequestsOutsideACallAreAnswered)
{
    // A conference subscription granted for 60 s. A second SUBSCRIBE with Expires 0 in the same
    // dialog is answered 200, and SIPp then waits for our NOTIFY saying terminated;reason=timeout
    // and answers it. Reference marks variable 2 as used.
    const std::string granted =
        request("SUBSCRIBE", "Event: conference\nExpires: 60\n") + response("200", "Expires: 60") +
        // The subscriber ends it; the expiry that follows closes it with our NOTIFY.
        request("SUBSCRIBE", "Event: conference\nExpires: 0\n", 2, "[peer_tag_param]") + response("200") +
        "<recv request=\"NOTIFY\"><action><ereg regexp=\"Subscription-State: terminated;reason=timeout\" "
        "search_in=\"msg\" check_it=\"true\" assign_to=\"2\"/></action></recv>\n" +
        answer("200 OK") + "<Reference variables=\"2\"/>\n";
    // Expires 3 is refused with 423, yet the client still hears incomingSubscription. The 489
    // refusals for Expires 0 outside any subscription and for an unknown event reach the client as
    // nothing, and neither do NEGOTIATE (405) or SERVICE (501).
    const RequestCase cases[] = {
        {"too brief", request("SUBSCRIBE", "Event: conference\nExpires: 3\n") + response("423"),
         {"incomingSubscription"}},
        {"ends nothing", request("SUBSCRIBE", "Event: conference\nExpires: 0\n") + response("489"), {}},
        {"unknown event", request("SUBSCRIBE", "Event: weather\nExpires: 60\n") + response("489"), {}},
        {"granted then ended", granted, {"incomingSubscription", "subscriptionEvent"}},
        {"negotiate", request("NEGOTIATE", "") + response("405"), {}},
        {"service", request("SERVICE", "") + response("501"), {}},
    };
    // Each run gets its own name, request0 to request5, so each has its own SIPp log to print on
    // failure.
    int index = 0;
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "request" + std::to_string(index++);
        int before = control.count("incomingSubscription") + control.count("subscriptionEvent");
        // runCaller gives SIPp's exit status. 0 means every step of the scenario, including each
        // check_it regexp, passed.
        EXPECT_EQ(runCaller(scenario(c.xml), name), 0) << sippLog(name);
        for (const std::string& event : c.heard)
            EXPECT_TRUE(control.waitFor(event)) << event;
        // The client ends a subscription it was told has ended.
        if (control.count("subscriptionEvent") > 0 && control.subscriptionHandle != 0) {
            EXPECT_TRUE(stack->endSubscription(control.subscriptionHandle, Sip::SUBSCRIPTION_EVENT_TYPE_CONFERENCE));
            // Clearing the handle stops a later case from ending the same subscription a second
            // time.
            control.subscriptionHandle = 0;
        }
        // Cases that expect no events must leave both counts exactly where they were.
        if (c.heard.empty())
            EXPECT_EQ(control.count("incomingSubscription") + control.count("subscriptionEvent"), before);
    }
    // The expiry told the client which subscription ended, and why.
    EXPECT_EQ(control.values("subscriptionEvent"), std::vector<uint32_t>{Sip::SUBSCRIPTION_EVENT_TYPE_CONFERENCE * 10});
    // The refusal of the weather event leaves this line in the log.
    EXPECT_TRUE(logger.contains("4 SUBSCRIBE event\"weather\" not yet supported"));
}

TEST_F(SippIncomingRequestsTest, SubscriptionsRefusedByTheClientAreAnswered489)
{
    // Makes the client decline the subscription it is offered, so the stack answers 489.
    control.acceptSubscriptions = false;
    EXPECT_EQ(runCaller(scenario(request("SUBSCRIBE", "Event: conference\nExpires: 60\n") + response("489")), "refused"),
              0)
        << sippLog("refused");
    // The client was still asked, exactly once.
    EXPECT_EQ(control.count("incomingSubscription"), 1);
}

// A request of SIPp's callee inside the dialog of our call; "us" is our
// Contact, "from" the From value of our INVITE.
std::string inDialog(const std::string& method, int cseq, const std::string& extra, const std::string& body = "",
                     const std::string& type = "")
{
    // Builds a request from SIPp's callee. [$us] and [$from] are the SIPp variables captured from
    // our INVITE, so the request targets our Contact URI and its To carries our From, tag
    // included. Its From tag (SIPpTag01) differs from that of request(). [len] lets SIPp count the
    // body, and a Content-Type line appears only when a type is given.
    return "<send><![CDATA[\n" + method +
           " [$us] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:callee@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\nTo: [$from]\n"
           "Call-ID: [call_id]\nCSeq: " +
           std::to_string(cseq) + " " + method +
           "\nContact: <sip:callee@[local_ip]:[local_port];transport=[transport]>\nMax-Forwards: 70\n" + extra +
           (type.empty() ? "" : "Content-Type: " + type + "\n") + "Content-Length: [len]\n\n" + body + "]]></send>\n";
}

TEST_F(SippIncomingRequestsTest, RequestsInsideOurCall)
{
    // After answering our INVITE, SIPp sends these requests in turn, each only after the previous
    // one is answered. A NOTIFY for an active subscription gets 481. A TERMINATED one is answered
    // 200, showing the state is read regardless of case. The MESSAGE text is accepted with 200. A
    // REFER with two Refer-To headers gets 400, and one with a single Refer-To gets 202. SIPp then
    // expects a NOTIFY with Event: refer whose body holds the sipfrag "SIP/2.0 200 OK".
    std::string xml =
        "<recv request=\"INVITE\"><action>"
        "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>"
        "<ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"us\"/>"
        "</action></recv>\n" +
        answer("200 OK", "", true) + expect("ACK") +
        inDialog("NOTIFY", 1, "Event: conference\nSubscription-State: active;expires=60\n") + response("481") +
        inDialog("NOTIFY", 2, "Event: conference\nSubscription-State: TERMINATED;reason=x\n") + response("200") +
        inDialog("MESSAGE", 3, "", "hello there", "text/plain") + response("200") +
        inDialog("REFER", 4, "Refer-To: <sip:one@127.0.0.1>\nRefer-To: <sip:two@127.0.0.1>\n") + response("400") +
        inDialog("REFER", 5, "Refer-To: <sip:third@127.0.0.1>\nReferred-By: <sip:callee@127.0.0.1>\n") +
        response("202") +
        "<recv request=\"NOTIFY\"><action><ereg regexp=\"SIP/2.0 200 OK\" search_in=\"body\" check_it=\"true\" "
        "assign_to=\"2\"/><ereg regexp=\"Event: refer\" search_in=\"msg\" check_it=\"true\" assign_to=\"3\"/>"
        "</action></recv>\n" +
        answer("200 OK") + expect("BYE") + answer("200 OK") + "<Reference variables=\"from,us,2,3\"/>\n";
    control.ackPending = false;
    auto callee = startCallee(scenario(xml), "dialog");
    SessionDescription* offer = parseSdp(kOffer);
    ASSERT_NE(offer, nullptr);
    Sip::CallParameters p = parameters(offer);
    uint64_t handle = stack->makeCall(&p);
    // The offer is freed as soon as makeCall returns.
    SessionDescription::free(offer);
    ASSERT_NE(handle, 0u);

    // SIPp sends requests one at a time, so once performRefer arrives the earlier NOTIFYs and the
    // MESSAGE have already been handled.
    ASSERT_TRUE(control.waitFor("performRefer")) << sippLog("dialog");
    // Only the single-target REFER reaches the client.
    EXPECT_EQ(control.referTo(), "sip:third@127.0.0.1");
    EXPECT_EQ(control.count("instantMessageReceived"), 1);
    EXPECT_EQ(control.lastText(), "hello there");
    // Reporting success makes the stack send the NOTIFY with the 200 OK sipfrag that SIPp checks.
    EXPECT_TRUE(stack->referCallAccepted(handle));
    // Waiting for SIPp to answer that NOTIFY keeps our BYE behind it, which is the order the
    // scenario expects.
    EXPECT_TRUE(waitUntilAnswered(handle, Sip::METHOD_NOTIFY));
    EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
    EXPECT_EQ(callee.get(), 0) << sippLog("dialog");
    EXPECT_EQ(control.count("performRefer"), 1) << "the REFER with two Refer-To reached the client";
}

TEST_F(SippIncomingRequestsTest, DeclinedReferIsReported486)
{
    std::string xml =
        "<recv request=\"INVITE\"><action>"
        "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>"
        "<ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"us\"/>"
        "</action></recv>\n" +
        answer("200 OK", "", true) + expect("ACK") + inDialog("REFER", 1, "Refer-To: <sip:third@127.0.0.1>\n") +
        response("202") +
        "<recv request=\"NOTIFY\"><action><ereg regexp=\"SIP/2.0 486 Busy Here\" search_in=\"body\" "
        "check_it=\"true\" assign_to=\"2\"/></action></recv>\n" +
        answer("200 OK") + expect("BYE") + answer("200 OK") + "<Reference variables=\"from,us,2\"/>\n";
    // The client turns the transfer down, so the sipfrag SIPp checks must be 486 Busy Here.
    control.acceptRefer = false;
    auto callee = startCallee(scenario(xml), "declined");
    SessionDescription* offer = parseSdp(kOffer);
    Sip::CallParameters p = parameters(offer);
    uint64_t handle = stack->makeCall(&p);
    SessionDescription::free(offer);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(control.waitFor("performRefer")) << sippLog("declined");
    // The stack answered for the client: nothing is left to report.
    EXPECT_TRUE(stack->referCallAccepted(handle));
    EXPECT_TRUE(waitUntilAnswered(handle, Sip::METHOD_NOTIFY));
    EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
    EXPECT_EQ(callee.get(), 0) << sippLog("declined");
}

} // namespace
