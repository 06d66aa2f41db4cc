// A whole outgoing call through a NAT proxy: a Python stand-in on loopback
// (tests/data/nat_proxy_standin.py) receives our connect request for SIPp's
// address first, answers it and relays the call; a refusing proxy fails the
// call's connection.
#include <fstream>

#include "protocols/sip/testing/tests/usage_test_support.h"
#include "zq_test_paths.h"

namespace
{

using namespace std::chrono_literals;
using namespace UsageTest;
using NatProxyCall = UsageFixture;

std::string expectedConnectRequest(uint16_t port)
{
    char text[32];
    snprintf(text, sizeof(text), "04047f000001%02x%02x", port >> 8, port & 0xFF);
    return text;
}

std::vector<std::string> logLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

TEST_F(NatProxyCall, CallRunsThroughTheProxyAfterItsConnectAnswer)
{
    uint16_t proxyPort = PeerTest::freePort();
    std::string log = directory + "/proxy.log";
    PeerTest::Background proxy("/usr/bin/python3 " + std::string(ZQ_TEST_DATA_DIR) + "/nat_proxy_standin.py " +
                               std::to_string(proxyPort) + " accept " + log);
    ASSERT_TRUE(PeerTest::waitForListener(proxyPort));

    const std::string xml = expect("INVITE") + answer("180 Ringing") + answer("200 OK", "", true) + expect("ACK") +
                            expect("BYE") + answer("200 OK");
    auto callee = startCallee(scenario(xml), "proxied");
    SessionDescription* offer = parseSdp(kOffer);
    Sip::CallParameters p = parameters(offer);
    snprintf(p.natProxyAddress, sizeof(p.natProxyAddress), "127.0.0.1:%u", proxyPort);
    uint64_t handle = stack->makeCall(&p);
    SessionDescription::free(offer);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(control.waitFor("callAccepted")) << sippLog("proxied");
    EXPECT_EQ(control.count("callRinging"), 1);
    EXPECT_TRUE(stack->endCall(handle, Sip::CALL_END_REASON_NONE));
    EXPECT_EQ(callee.get(), 0) << sippLog("proxied");
    // The proxy's first bytes on every connection are our connect request for
    // SIPp's address: nothing reaches SIPp around the proxy. The BYE normally
    // reuses the proxied connection; when that one has gone meanwhile (seen
    // once on a loaded machine) it opens a second one, again through the proxy.
    std::vector<std::string> requests = logLines(log);
    ASSERT_FALSE(requests.empty());
    for (const std::string& request : requests)
        EXPECT_EQ(request, expectedConnectRequest(sippPort));
    EXPECT_LE(requests.size(), 2u);
}

TEST_F(NatProxyCall, RefusingProxyFailsTheConnection)
{
    uint16_t proxyPort = PeerTest::freePort();
    std::string log = directory + "/proxy.log";
    PeerTest::Background proxy("/usr/bin/python3 " + std::string(ZQ_TEST_DATA_DIR) + "/nat_proxy_standin.py " +
                               std::to_string(proxyPort) + " refuse " + log);
    ASSERT_TRUE(PeerTest::waitForListener(proxyPort));
    sippPort = PeerTest::freePort(); // nobody listens: the proxy never connects onward
    SessionDescription* offer = parseSdp(kOffer);
    Sip::CallParameters p = parameters(offer);
    snprintf(p.natProxyAddress, sizeof(p.natProxyAddress), "127.0.0.1:%u", proxyPort);
    uint64_t handle = stack->makeCall(&p);
    SessionDescription::free(offer);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(control.waitFor("callEnded"));
    EXPECT_EQ(control.values("callEnded"), std::vector<uint32_t>{10});
    EXPECT_EQ(logLines(log), std::vector<std::string>{expectedConnectRequest(sippPort)});
    stack->endCall(handle, Sip::CALL_END_REASON_NONE);
}

} // namespace
