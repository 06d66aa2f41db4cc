// Our conference SUBSCRIBE against SIPp as the focus over TCP: it leaves once
// the client gave its local details, a 200 with Expires 60 brings a refresh
// 30 s later, the focus's NOTIFY with conference information reaches the
// client, and ending the subscription sends Expires 0.
#include "protocols/sip/testing/tests/usage_test_support.h"

namespace
{

using namespace std::chrono_literals;
using namespace UsageTest;
using ConferenceSubscription = UsageFixture;

// The body of the focus's NOTIFY: a full-state document whose subject the client receives as
// conference information.
const char* kConferenceInfo = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
                              "entity=\"sip:conf@127.0.0.1\" state=\"full\" version=\"1\">\n"
                              "<conference-description><subject>weekly</subject></conference-description>\n"
                              "</conference-info>\n";

TEST_F(ConferenceSubscription, RefreshesHalfWayHearsTheFocusAndEnds)
{
    // The NOTIFY targets [$us], the Contact URI captured from our SUBSCRIBE, and puts [$from], our
    // whole From header with its tag, into To, so it matches our dialog.
    const std::string notify =
        std::string("<send><![CDATA[\nNOTIFY [$us] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                    "From: <sip:conf@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\nTo: [$from]\n"
                    "Call-ID: [call_id]\nCSeq: 1 NOTIFY\nContact: <sip:conf@[local_ip]:[local_port];transport=[transport]>\n"
                    "Max-Forwards: 70\nEvent: conference\nSubscription-State: active;expires=60\n"
                    "Content-Type: application/conference-info+xml\nContent-Length: [len]\n\n") +
        kConferenceInfo + "]]></send>\n";
    // The focus's order: take the SUBSCRIBE and check it carries Event: conference, grant 60 s,
    // send the NOTIFY, expect a 481 to it, then within 60 s a refresh that must not carry Expires
    // 0, grant it, and finally take the ending SUBSCRIBE with Expires 0; the Reference line marks
    // the captured variables as used.
    const std::string xml =
        "<recv request=\"SUBSCRIBE\"><action>"
        "<ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>"
        "<ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"us\"/>"
        "<ereg regexp=\"Event: conference\" search_in=\"msg\" check_it=\"true\" assign_to=\"2\"/>"
        "</action></recv>\n" +
        answer("200 OK", "Expires: 60\n") + notify +
        // The client does not keep the document: the NOTIFY is not taken.
        "<recv response=\"481\"/>\n" +
        "<recv request=\"SUBSCRIBE\" timeout=\"60000\"><action><ereg regexp=\"Expires: 0\" search_in=\"msg\" "
        "check_it_inverse=\"true\" assign_to=\"3\"/></action></recv>\n" +
        answer("200 OK", "Expires: 60\n") + expect("SUBSCRIBE", "Expires: 0") + answer("200 OK", "Expires: 0\n") +
        "<Reference variables=\"from,us,2,3\"/>\n";
    // SIPp runs the scenario under the name focus, whose message log is read below as focus.msg.
    auto focus = startCallee(scenario(xml), "focus");
    Sip::MakeSubscriptionParameters p{};
    p.userPointer = 12;
    p.eventType = Sip::SUBSCRIPTION_EVENT_TYPE_CONFERENCE;
    snprintf(p.toUri, sizeof(p.toUri), "sip:conf@127.0.0.1:%u;transport=tcp", sippPort);
    uint64_t handle = stack->makeSubscription(&p);
    // A nonzero handle only means the subscription exists; its request waits for the local details
    // given below.
    ASSERT_NE(handle, 0u);

    ASSERT_TRUE(control.waitFor("informLocalAddress"));
    Sip::InitialSubscriptionParameters initial{};
    initial.localSignallingAddress = control.local();
    // The contact uses the TCP transport's own port, so the focus's NOTIFY comes back to a
    // listening socket.
    initial.localSignallingPort = tcp->port();
    snprintf(initial.contactUri, sizeof(initial.contactUri), "sip:me@127.0.0.1:%u", tcp->port());
    snprintf(initial.localUri, sizeof(initial.localUri), "sip:me@127.0.0.1");
    EXPECT_TRUE(stack->transmitInitialSubscription(handle, &initial));

    ASSERT_TRUE(control.waitFor("outboundSubscriptionSuccess")) << sippLog("focus");
    ASSERT_TRUE(control.waitFor("rfc4575conferenceInformationReceived")) << sippLog("focus");
    // The time the grant was reported is the start of the refresh interval being measured.
    auto granted = control.times("outboundSubscriptionSuccess")[0];
    // The refresh is due 30 s after the grant; poll the focus's log for it.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The log file is reread whole on each pass, so the count restarts at zero and counts every
    // SUBSCRIBE request line so far.
    size_t subscribes = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string log = PeerTest::readFile(directory + "/focus.msg");
        subscribes = 0;
        for (size_t at = log.find("SUBSCRIBE sip:"); at != std::string::npos; at = log.find("SUBSCRIBE sip:", at + 1))
            ++subscribes;
        // Two means the initial request plus the refresh; the ending SUBSCRIBE cannot appear yet
        // because endSubscription is not called until later.
        if (subscribes >= 2)
            break;
        std::this_thread::sleep_for(100ms);
    }
    // With Expires 60 the refresh is due at 30 s; the poll sees it up to about 100 ms late, so
    // 29.5 s to 40 s accepts it while rejecting an early or a much delayed refresh.
    auto refreshed = std::chrono::steady_clock::now();
    ASSERT_EQ(subscribes, 2u) << sippLog("focus");
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(refreshed - granted);
    EXPECT_GE(gap, 29500ms);
    EXPECT_LT(gap, 40000ms);
    // The refresh must be answered before the subscription is ended.
    EXPECT_TRUE(waitUntilAnswered(handle, Sip::METHOD_SUBSCRIBE));

    EXPECT_TRUE(stack->endSubscription(handle, Sip::SUBSCRIPTION_EVENT_TYPE_CONFERENCE));
    // SIPp exits with 0 only when the whole scenario, including the 481 and the Expires 0 request,
    // matched.
    EXPECT_EQ(focus.get(), 0) << sippLog("focus");
    // The 481 to the NOTIFY must not count as a failure of the subscription itself.
    EXPECT_EQ(control.count("outboundSubscriptionFailure"), 0);
}

TEST_F(ConferenceSubscription, WithoutAToUriNothingStarts)
{
    // Zeroed parameters leave toUri empty, which makeSubscription refuses with a zero handle.
    Sip::MakeSubscriptionParameters p{};
    p.eventType = Sip::SUBSCRIPTION_EVENT_TYPE_CONFERENCE;
    EXPECT_EQ(stack->makeSubscription(&p), 0u);
    // The check matches the exact text the logger holds for this refusal.
    EXPECT_TRUE(logger.contains("1 To URI too long to send register"));
    // A handle never issued, with null parameters, is refused with false.
    EXPECT_FALSE(stack->transmitInitialSubscription(12345, nullptr));
}

} // namespace
