// Our REGISTER usage against SIPp as the registrar over TCP: a granted
// registration refreshes itself half-way through a short interval and is
// removed with Expires 0 when the client ends it, through the proxy it was
// made through when it has one; a 404 fails it.
#include "protocols/sip/testing/tests/usage_test_support.h"

namespace
{

using namespace std::chrono_literals;
using namespace UsageTest;

class Registration : public UsageFixture
{
protected:
    Sip::RegistrationParameters registration()
    {
        Sip::RegistrationParameters p{};
        p.userPointer = 5;
        snprintf(p.toUri, sizeof(p.toUri), "sip:alice@127.0.0.1:%u;transport=tcp", sippPort);
        snprintf(p.fromUri, sizeof(p.fromUri), "sip:alice@127.0.0.1");
        snprintf(p.contact, sizeof(p.contact), "<sip:alice@127.0.0.1:%u>", tcp->port());
        snprintf(p.userName, sizeof(p.userName), "alice@127.0.0.1");
        return p;
    }
};

TEST_F(Registration, GrantedRegistrationRefreshesHalfWayAndEndsWithExpiresZero)
{
    const std::string xml =
        expect("REGISTER", "Event: registration") + answer("200 OK", "Expires: 40\n") +
        // The refresh: a plain REGISTER again, not a removal.
        "<recv request=\"REGISTER\"><action><ereg regexp=\"Expires: 0\" search_in=\"msg\" "
        "check_it_inverse=\"true\" assign_to=\"2\"/></action></recv>\n" +
        answer("200 OK", "Expires: 40\n") + expect("REGISTER", "Expires: 0") + answer("200 OK", "Expires: 0\n") +
        "<Reference variables=\"2\"/>\n";
    auto registrar = startCallee(scenario(xml), "registrar");
    Sip::RegistrationParameters p = registration();
    uint64_t handle = stack->makeRegistration(&p);
    ASSERT_NE(handle, 0u);
    // The refresh is due 20 s after the grant.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (control.count("registerSuccess") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    auto times = control.times("registerSuccess");
    ASSERT_EQ(times.size(), 2u) << sippLog("registrar");
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[1] - times[0]);
    EXPECT_GE(gap, 19500ms);
    EXPECT_LT(gap, 30000ms);

    EXPECT_TRUE(stack->endRegistration(handle));
    EXPECT_EQ(registrar.get(), 0) << sippLog("registrar");
    EXPECT_TRUE(control.waitFor("registerEnded"));
    EXPECT_EQ(control.count("registerFailure"), 0);
}

// A registration made through a proxy keeps it: the removal goes to the proxy
// too, not to the address in the registration's URI (where nothing listens).
TEST_F(Registration, RemovalGoesThroughTheProxyTheRegistrationUsed)
{
    const std::string xml = expect("REGISTER", "Event: registration") + answer("200 OK", "Expires: 300\n") +
                            expect("REGISTER", "Expires: 0") + answer("200 OK", "Expires: 0\n");
    auto registrar = startCallee(scenario(xml), "proxied");
    Sip::RegistrationParameters p = registration();
    snprintf(p.toUri, sizeof(p.toUri), "sip:alice@127.0.0.1:%u;transport=tcp", PeerTest::freePort());
    snprintf(p.proxyAddress, sizeof(p.proxyAddress), "127.0.0.1:%u", sippPort);
    uint64_t handle = stack->makeRegistration(&p);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(control.waitFor("registerSuccess")) << sippLog("proxied");
    EXPECT_TRUE(stack->endRegistration(handle));
    EXPECT_EQ(registrar.get(), 0) << sippLog("proxied");
    EXPECT_TRUE(control.waitFor("registerEnded"));
    EXPECT_EQ(control.count("registerFailure"), 0);
}

TEST_F(Registration, RefusalsFailTheRegistration)
{
    auto registrar = startCallee(scenario(expect("REGISTER") + answer("404 Not Found")), "refused");
    Sip::RegistrationParameters p = registration();
    uint64_t handle = stack->makeRegistration(&p);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(registrar.get(), 0) << sippLog("refused");
    ASSERT_TRUE(control.waitFor("registerFailure"));
    EXPECT_EQ(control.values("registerFailure"), std::vector<uint32_t>{1});
    // The client ends the failed usage: nothing more is sent.
    EXPECT_TRUE(stack->endRegistration(handle));
    EXPECT_FALSE(stack->endRegistration(handle));
}

TEST_F(Registration, BadUserNamesStartNoRegistration)
{
    struct Case
    {
        const char* userName;
        const char* error;
    } cases[] = {
        {"alice", "1 REGISTER username must include an @ domain"},
        {"alice@", "1 REGISTER username must include a domain after @ symbol"},
    };
    for (const Case& c : cases) {
        Sip::RegistrationParameters p = registration();
        snprintf(p.userName, sizeof(p.userName), "%s", c.userName);
        EXPECT_EQ(stack->makeRegistration(&p), 0u) << c.userName;
        EXPECT_TRUE(logger.contains(c.error)) << c.userName;
    }
    Sip::RegistrationParameters p = registration();
    std::string longDomain = "alice@" + std::string(600, 'd');
    snprintf(p.userName, sizeof(p.userName), "%s", longDomain.c_str());
    EXPECT_EQ(stack->makeRegistration(&p), 0u);
    EXPECT_TRUE(logger.contains("1 REGISTER domain is too long (600 > 512)"));
    Sip::Stats stats{};
    stack->getStats(&stats);
    EXPECT_EQ(stats.callsInUse, 0u);
}

} // namespace
