// Session timers of our outgoing calls against SIPp as the callee (slow:
// each waits out part of a 90 s session): with us as the refresher an UPDATE
// half-way through, with the peer as refresher a BYE and reason 31 when it
// never refreshes, a peer without UPDATE asks the client for a re-INVITE,
// and a 491 to our re-INVITE is retried 2.1 to 4 s later.
#include "protocols/sip/testing/tests/usage_test_support.h"

namespace
{

using namespace std::chrono_literals;
using namespace UsageTest;
using SessionTimer = UsageFixture;

// Elapsed time in whole milliseconds, truncated; to must not be earlier than from for a positive
// result.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

// A 150 s recv timeout lets SIPp wait beyond a full 90 s session plus margin.
const char* kWait = " timeout=\"150000\"";

// Waits for a request with the long timeout instead of SIPp's default.
std::string recvLong(const std::string& method)
{
    return "<recv request=\"" + method + "\"" + kWait + "/>\n";
}

TEST_F(SessionTimer, AsRefresherWeSendUpdateHalfWay)
{
    const std::string xml = expect("INVITE") +
                            answer("200 OK", "Supported: timer\nRequire: timer\nSession-Expires: 90;refresher=uac\n", true) +
                            expect("ACK") + recvLong("UPDATE") + answer("200 OK", "Session-Expires: 90;refresher=uac\n") +
                            expect("BYE") + answer("200 OK");
    auto callee = startCallee(scenario(xml), "refresher");
    uint64_t handle = placeCall();
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(control.waitFor("callAccepted")) << sippLog("refresher");
    auto accepted = control.times("callAccepted")[0];
    std::chrono::steady_clock::time_point updated;
    ASSERT_TRUE(waitForRequests("refresher", "UPDATE", 1, &updated)) << sippLog("refresher");
    // Half of the 90 s session is 45 s; the lower bound leaves 0.5 s of slack for measurement.
    EXPECT_GE(since(accepted, updated), 44500ms);
    EXPECT_LT(since(accepted, updated), 60000ms);
    // The UPDATE must be answered before the call is ended, so the BYE follows the refresh in the
    // scenario.
    EXPECT_TRUE(waitUntilAnswered(handle, Sip::METHOD_UPDATE));
    EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
    EXPECT_EQ(callee.get(), 0) << sippLog("refresher");
    // A call ended through endCall is expected to produce no callEnded event.
    EXPECT_EQ(control.count("callEnded"), 0);
}

TEST_F(SessionTimer, PeerThatNeverRefreshesIsHungUpWithReason31)
{
    const std::string xml = expect("INVITE") +
                            answer("200 OK", "Supported: timer\nRequire: timer\nSession-Expires: 90;refresher=uas\n", true) +
                            expect("ACK") + recvLong("BYE") + answer("200 OK");
    auto callee = startCallee(scenario(xml), "expiry");
    uint64_t handle = placeCall();
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(control.waitFor("callAccepted")) << sippLog("expiry");
    auto accepted = control.times("callAccepted")[0];
    ASSERT_TRUE(control.waitFor("callEnded", 150s));
    // With refresher=uas the peer must refresh; its silence ends the call at expiry with reason
    // 31.
    EXPECT_EQ(control.values("callEnded"), std::vector<uint32_t>{31});
    auto ended = control.times("callEnded")[0];
    // Expiry is expected near the 90 s Session-Expires, between 89.5 s and 110 s after acceptance.
    EXPECT_GE(since(accepted, ended), 89500ms);
    EXPECT_LT(since(accepted, ended), 110000ms);
    EXPECT_EQ(callee.get(), 0) << sippLog("expiry");
    // Cleanup only; the call has already ended, so the result is not checked.
    stack->endCall(handle, Sip::CALL_END_REASON_NONE);
}

TEST_F(SessionTimer, PeerWithoutUpdateAsksTheClientForAReinvite)
{
    // The Allow header lacks UPDATE, so a refresh can only be a re-INVITE, which the stack leaves
    // to the client.
    const std::string xml =
        expect("INVITE") +
        answer("200 OK", "Allow: INVITE, ACK, BYE, CANCEL\nSupported: timer\nSession-Expires: 90;refresher=uac\n", true) +
        expect("ACK") + recvLong("BYE") + answer("200 OK");
    auto callee = startCallee(scenario(xml), "noupdate");
    uint64_t handle = placeCall();
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(control.waitFor("callAccepted")) << sippLog("noupdate");
    auto accepted = control.times("callAccepted")[0];
    ASSERT_TRUE(control.waitFor("callShouldPerformReinvite", 90s));
    // Value 1 marks a refresh request, and it comes half-way, like the UPDATE in the first test.
    EXPECT_EQ(control.values("callShouldPerformReinvite"), std::vector<uint32_t>{1});
    EXPECT_GE(since(accepted, control.times("callShouldPerformReinvite")[0]), 44500ms);
    EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
    // No UPDATE went out: the callee's next request is the BYE.
    EXPECT_EQ(callee.get(), 0) << sippLog("noupdate");
}

TEST_F(SessionTimer, Glare491IsRetriedAfterTwoToFourSeconds)
{
    // The second INVITE (our re-INVITE) is refused with 491 and ACKed; the third waits long for
    // the retry and is answered 200.
    const std::string xml = expect("INVITE") + answer("200 OK", "", true) + expect("ACK") + expect("INVITE") +
                            answer("491 Request Pending") + expect("ACK") + recvLong("INVITE") +
                            answer("200 OK", "", true) + expect("ACK") + expect("BYE") + answer("200 OK");
    auto callee = startCallee(scenario(xml), "glare");
    uint64_t handle = placeCall();
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(control.waitFor("callAccepted")) << sippLog("glare");
    // Our re-INVITE, refused with 491.
    SessionDescription* offer = parseSdp(kOffer);
    // A new offer on an established call makes the stack send the re-INVITE that the callee
    // refuses.
    EXPECT_TRUE(stack->setCapabilities(handle, offer));
    std::chrono::steady_clock::time_point refused;
    // The time at which the callee got the second INVITE stands for the moment of refusal.
    ASSERT_TRUE(waitForRequests("glare", "INVITE", 2, &refused));
    ASSERT_TRUE(control.waitFor("callShouldPerformReinvite", 30s));
    // Value 2 marks a retry after glare rather than a refresh, which is value 1.
    EXPECT_EQ(control.values("callShouldPerformReinvite"), std::vector<uint32_t>{2});
    auto due = control.times("callShouldPerformReinvite")[0];
    // The bounds of 2 s and 6 s leave slack around the 2.1 to 4 s window.
    EXPECT_GE(since(refused, due), 2000ms);
    EXPECT_LT(since(refused, due), 6000ms);
    // The client retries as asked.
    EXPECT_TRUE(stack->setCapabilities(handle, offer));
    // The same offer served both attempts and is freed only after the second.
    SessionDescription::free(offer);
    EXPECT_TRUE(waitUntilAnswered(handle, Sip::METHOD_INVITE));
    std::chrono::steady_clock::time_point retried;
    // The third ACK confirms the 200 to the retried INVITE.
    EXPECT_TRUE(waitForRequests("glare", "ACK", 3, &retried, 30s));
    EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
    EXPECT_EQ(callee.get(), 0) << sippLog("glare");
}

} // namespace
