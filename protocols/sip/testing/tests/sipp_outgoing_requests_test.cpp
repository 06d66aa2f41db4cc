// Requests the client sends through a usage, to SIPp over TCP: inside our
// call an INFO with a picture-update request and a MESSAGE with its text; an
// OPTIONS probe that ends its own usage once answered; and the re-INVITE
// prompts that only reach the client.
#include "protocols/sip/sip_stack/sip_request_data.h"
#include "protocols/sip/testing/tests/usage_test_support.h"

namespace
{

using namespace std::chrono_literals;
using namespace UsageTest;
using OutgoingRequests = UsageFixture;

// Builds a SIPp step that waits for a request of this method. The regexp is checked only against
// the body, and a failed match fails the scenario. The match is stored under the variable name so
// a Reference step can name it.
std::string expectBody(const std::string& method, const std::string& regexp, const std::string& variable)
{
    return "<recv request=\"" + method + "\"><action><ereg regexp=\"" + regexp +
           "\" search_in=\"body\" check_it=\"true\" assign_to=\"" + variable + "\"/></action></recv>\n";
}

TEST_F(OutgoingRequests, InfoAndMessageInsideOurCall)
{
    // SIPp checks the INFO body before the MESSAGE body. Each must be answered before the next
    // step, so the test sends them in that order.
    const std::string xml = expect("INVITE") + answer("200 OK", "", true) + expect("ACK") +
                            expectBody("INFO", "picture_fast_update", "2") + answer("200 OK") +
                            expectBody("MESSAGE", "see you at ten", "3") + answer("200 OK") + expect("BYE") +
                            answer("200 OK") + "<Reference variables=\"2,3\"/>\n";
    auto callee = startCallee(scenario(xml), "requests");
    uint64_t handle = placeCall();
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(control.waitFor("callAccepted")) << sippLog("requests");

    Sip::OutboundMediaControlData picture{};
    picture.pictureFastUpdate = true;
    // A picture-fast-update request goes out as an INFO whose body contains picture_fast_update.
    EXPECT_TRUE(stack->transmitMediaControl(handle, &picture));
    // SIPp takes one request at a time.
    EXPECT_TRUE(waitUntilAnswered(handle, Sip::METHOD_INFO));
    Sip::OutboundInstantMessageData text{};
    snprintf(text.text, sizeof(text.text), "see you at ten");
    // Sent only after the INFO was answered, so it arrives as the scenario's next step.
    EXPECT_TRUE(stack->transmitInstantMessage(handle, &text));
    // Only the client hears these.
    EXPECT_TRUE(stack->provokeReinviteRequest(handle));
    // The prompt is recorded once for the client, with the value 0, and puts nothing on the wire.
    EXPECT_EQ(control.values("callShouldPerformReinvite"), std::vector<uint32_t>{0});
    // Neither a presence NOTIFY nor a BENOTIFY goes out without its subscription.
    Sip::PresenceMsRtc presence{};
    // Without a subscription the presence request is refused outright and logged.
    EXPECT_FALSE(stack->transmitPresence(handle, &presence));
    EXPECT_TRUE(logger.contains("3 no active subscription for presence NOTIFY request"));
    uint32_t value = 1;
    // This call still returns true. The log line is the only sign that nothing was sent.
    EXPECT_TRUE(stack->transmitBenotify(handle, &value));
    EXPECT_TRUE(logger.contains("3 no active subscription for conference BENOTIFY request"));

    // The BYE from endCall must follow SIPp's answer to the MESSAGE.
    EXPECT_TRUE(waitUntilAnswered(handle, Sip::METHOD_MESSAGE));
    EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
    EXPECT_EQ(callee.get(), 0) << sippLog("requests");
}

TEST_F(OutgoingRequests, SecurityStatusReachesAPeerThatUnderstandsIt)
{
    // The Supported header in SIPp's 200 shows the peer understands the extension. SIPp then
    // expects an UPDATE whose Call-Info carries security=Encrypted, and each dot in the regexp
    // matches the single character on either side of the URN.
    const std::string xml =
        expect("INVITE") + answer("200 OK", "Supported: x-vexin-callinfo\n", true) + expect("ACK") +
        "<recv request=\"UPDATE\"><action><ereg regexp=\"Call-Info: .urn:X-vexin-remotecc:callinfo.;security=Encrypted\" "
        "search_in=\"msg\" check_it=\"true\" assign_to=\"2\"/></action></recv>\n" +
        answer("200 OK", "Supported: x-vexin-callinfo\n") + expect("BYE") + answer("200 OK") +
        "<Reference variables=\"2\"/>\n";
    auto callee = startCallee(scenario(xml), "security");
    uint64_t handle = placeCall();
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(control.waitFor("callAccepted")) << sippLog("security");
    EXPECT_TRUE(stack->setVexinCallSecurityStatus(handle, Sip::VEXIN_CALL_SECURITY_ENCRYPTED));
    // The same status again sends nothing.
    EXPECT_TRUE(stack->setVexinCallSecurityStatus(handle, Sip::VEXIN_CALL_SECURITY_ENCRYPTED));
    // Only one UPDATE is in the scenario, so the repeated status must not add a second before the
    // BYE.
    EXPECT_TRUE(waitUntilAnswered(handle, Sip::METHOD_UPDATE));
    EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
    EXPECT_EQ(callee.get(), 0) << sippLog("security");
}

TEST_F(OutgoingRequests, OptionsProbeEndsItsUsageWhenAnswered)
{
    // SIPp answers one OPTIONS with 200 and exits.
    auto peer = startCallee(scenario(expect("OPTIONS") + answer("200 OK")), "probe");
    Sip::CallParameters p = parameters(nullptr);
    uint64_t handle = stack->transmitOptions(&p);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(peer.get(), 0) << sippLog("probe");
    ASSERT_TRUE(control.waitFor("callEnded"));
    // The answer ends the usage with the reason for a finished probe.
    EXPECT_EQ(control.values("callEnded"), std::vector<uint32_t>{Sip::CALL_DISCONNECT_REASON_OPTIONS_FINISHED});
    // The client still ends the usage it was told about.
    stack->endCall(handle, Sip::CALL_END_REASON_NONE);

    p.toUri[0] = '\0';
    // An empty To URI makes transmitOptions return 0 and log the same line makeCall logs.
    EXPECT_EQ(stack->transmitOptions(&p), 0u);
    EXPECT_TRUE(logger.contains("1 To URI too long to send invite"));
}

} // namespace
