// TURN allocation: the Allocate exchange, Refresh, release and the reservation-token
// pair against a real coturn, and the answers no server here gives (missing or
// oversized values, foreign or badly signed answers) against crafted responses.
#include "common/data_structures/zq_md5.h"
#include "common/text_utils/text_writer.h"
#include "protocols/ice/tests/ice_turn_test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using namespace turn_test;

// --- Crafted answers --------------------------------------------------------------------

// One agent, one component with a TURN server at 127.0.0.9:3478 and a recording owner.
struct Scripted
{
    FakeAgentOwner owner;
    FakeComponentOwner component_owner;
    Ice::Agent* agent = nullptr;
    Ice::ComponentImplementation* component = nullptr;
    // Requests sent to this address are never answered on a network; every answer is built and
    // handed to the component by the test.
    IpAddress server = address("127.0.0.9");
    uint16_t server_port = 3478;

    void create()
    {
        iceForTests();
        Ice::AgentConfiguration c = agentConfiguration(true);
        agent = Ice::Agent::createAgent(&c, &owner);
        ASSERT_NE(nullptr, agent);
        Ice::ComponentConfiguration cc = componentConfiguration(1, "127.0.0.1", 41000);
        // The credentials are given by length, without a terminator.
        cc.hosts[0].turn_address = server;
        cc.hosts[0].turn_port = server_port;
        memcpy(cc.hosts[0].turn_username, "u", 1);
        cc.hosts[0].turn_username_length = 1;
        memcpy(cc.hosts[0].turn_password, "p", 1);
        cc.hosts[0].turn_password_length = 1;
        component = static_cast<Ice::ComponentImplementation*>(agent->registerComponent(&cc, &component_owner));
        ASSERT_NE(nullptr, component);
        // Activation sends the first Allocate, which waits in component_owner for lastRequest.
        agent->activate();
    }
    ~Scripted()
    {
        if (component != nullptr)
            component->deregister();
        if (agent != nullptr)
            agent->destroy();
    }
    // With one TURN host configured, the first allocation is the only one.
    Ice::Allocation* allocation() { return component->m_allocations.getStart(); }
    // The last request sent, parsed into m.
    bool lastRequest(Stun::Message* m, std::vector<uint8_t>* keep)
    {
        // take removes every queued datagram, so only the newest is parsed and the earlier ones
        // are gone; tests push a request back onto sent to answer it again.
        std::vector<Datagram> sent = component_owner.take();
        if (sent.empty())
            return false;
        *keep = sent.back().bytes;
        // The bytes go into the caller's buffer, so the parsed message reads storage that outlives
        // this call.
        return m->parse(keep->data(), uint32_t(keep->size()));
    }
    // Answers the last request: error code (0 = success), attributes by the callback,
    // signed with the long-term key of u/zq.test/p when sign is set.
    template <typename Fill>
    void answer(uint16_t code, Fill fill, bool sign, const IpAddress* from = nullptr, uint16_t fromPort = 0)
    {
        Stun::Message request;
        std::vector<uint8_t> bytes;
        // The answer consumes the current request; answering again needs that request queued
        // again.
        ASSERT_TRUE(lastRequest(&request, &bytes));
        uint8_t id[16];
        // The response reuses the request's transaction id and method so the component can match
        // it.
        request.getId(&id);
        Stun::Message m;
        // Code 0 makes a success response, anything else an error response carrying that code.
        ASSERT_TRUE(m.initialise(code == 0 ? Stun::ClassResponse : Stun::ClassError, request.getMethod(), id, 0));
        if (code != 0)
            ASSERT_TRUE(m.addAttributeError(code));
        fill(m);
        if (sign) {
            // The long-term key is MD5 of "username:realm:password", here the 11 bytes
            // "u:zq.test:p".
            uint8_t key[16];
            zq_md5_ctx_t ctx;
            zq_MD5_Init(&ctx);
            zq_MD5_Update(&ctx, "u:zq.test:p", 11);
            zq_MD5_Final(key, &ctx);
            ASSERT_TRUE(m.addAttributeMessageIntegrity(key, 16, false));
        }
        // Finalised after the integrity attribute so the message is complete before delivery.
        ASSERT_TRUE(m.finalise());
        const IpAddress local = address("127.0.0.1");
        component->dataReceived(m.data(), m.size(), &local, 41000, from != nullptr ? from : &server,
                                from != nullptr ? fromPort : server_port);
    }
    void challenge(const char* nonce = "n1")
    {
        // A 401 carrying realm zq.test and, unless nonce is null, a nonce; it is never signed.
        answer(401, [&](Stun::Message& m) {
            m.addAttributeString(Stun::Realm, "zq.test");
            if (nonce != nullptr)
                m.addAttributeString(Stun::Nonce, nonce);
        }, false);
    }
    void grant(uint32_t lifetime, bool relay = true, bool sign = true)
    {
        answer(0, [&](Stun::Message& m) {
            const IpAddress r = address("127.0.0.9");
            if (relay)
                m.addAttributeXorAddress(Stun::XorRelayedAddress, &r, 50000);
            m.addAttributeXorAddress(Stun::XorMappedAddress, &r, 41000);
            m.addAttributeU32(Stun::Lifetime, lifetime);
        }, sign);
    }
};

TEST(TurnAllocationScripted, ChallengeWithoutNonceLeavesTheInitialAllocateUnanswered)
{
    Scripted s;
    s.create();
    ASSERT_EQ(Ice::InitialTurnAllocationPending, s.allocation()->m_state);
    // A 401 without a nonce leaves nothing to retry with.
    s.challenge(nullptr);
    EXPECT_EQ(Ice::InitialTurnAllocationPending, s.allocation()->m_state);
    // The Allocate no longer counts as pending, yet the state is unchanged and no request follows.
    EXPECT_FALSE(s.allocation()->m_allocate_pending);
    EXPECT_TRUE(s.component_owner.take().empty());
}

TEST(TurnAllocationScripted, OversizedRealmIsRefusedWithoutOverflow)
{
    Scripted s;
    s.create();
    // 600 characters, a realm the test treats as oversized; the challenge is refused and no realm
    // length is stored.
    const std::string realm(600, 'r');
    s.answer(401, [&](Stun::Message& m) {
        m.addAttributeString(Stun::Realm, realm.c_str());
        m.addAttributeString(Stun::Nonce, "n");
    }, false);
    EXPECT_EQ(Ice::InitialTurnAllocationPending, s.allocation()->m_state);
    EXPECT_EQ(0u, s.allocation()->m_realm_length);
}

TEST(TurnAllocationScripted, CredentialAllocateIsSignedWithTheLongTermKey)
{
    Scripted s;
    s.create();
    s.challenge();
    ASSERT_EQ(Ice::CredentialTurnAllocationPending, s.allocation()->m_state);
    Stun::Message request;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(s.lastRequest(&request, &bytes));
    EXPECT_EQ(Stun::MethodAllocate, request.getMethod());
    char text[64];
    // The credential Allocate carries the configured username and the nonce the challenge gave.
    ASSERT_GT(request.findAttributeString(Stun::Username, text, sizeof(text)), 0u);
    EXPECT_STREQ("u", text);
    ASSERT_GT(request.findAttributeString(Stun::Nonce, text, sizeof(text)), 0u);
    EXPECT_STREQ("n1", text);
    uint32_t transport = 0;
    ASSERT_TRUE(request.findAttributeU32(Stun::RequestedTransport, &transport));
    EXPECT_EQ(0x11000000u, transport);
    // The key is derived here independently, so the check does not rely on the component's own
    // derivation.
    uint8_t key[16];
    zq_md5_ctx_t ctx;
    zq_MD5_Init(&ctx);
    zq_MD5_Update(&ctx, "u:zq.test:p", 11);
    zq_MD5_Final(key, &ctx);
    EXPECT_TRUE(request.checkMessageIntegrity(key, 16, false));
}

TEST(TurnAllocationScripted, OnlyTheFirstStaleNonceRepeatsTheAllocate)
{
    Scripted s;
    s.create();
    s.challenge();
    // A 438 with a fresh nonce makes the component resend the Allocate using n2.
    s.answer(438, [](Stun::Message& m) { m.addAttributeString(Stun::Nonce, "n2"); }, false);
    Stun::Message repeated;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(s.lastRequest(&repeated, &bytes));
    char nonce[16];
    repeated.findAttributeString(Stun::Nonce, nonce, sizeof(nonce));
    EXPECT_STREQ("n2", nonce);
    // The repeated request is answered with a second 438: ignored, nothing sent.
    s.component_owner.sent.push_back(Datagram{bytes, {}, 0, {}, 0});
    s.answer(438, [](Stun::Message& m) { m.addAttributeString(Stun::Nonce, "n3"); }, false);
    EXPECT_TRUE(s.component_owner.take().empty());
    // The state is unchanged after the ignored 438.
    EXPECT_EQ(Ice::CredentialTurnAllocationPending, s.allocation()->m_state);
}

TEST(TurnAllocationScripted, SuccessWithoutRelayedAddressIsRefused)
{
    Scripted s;
    s.create();
    s.challenge();
    // Signed and otherwise complete, but without XOR-RELAYED-ADDRESS.
    s.grant(600, false);
    EXPECT_EQ(Ice::CredentialTurnAllocationPending, s.allocation()->m_state);
    EXPECT_FALSE(s.allocation()->m_relayed_valid);
}

// Refresh period by granted lifetime: a minute early above 60 s, half below, none under 2 s.
TEST(TurnAllocationScripted, RefreshPeriodFollowsTheGrantedLifetime)
{
    const struct
    {
        uint32_t lifetime;
        int64_t period_ms; // -1: no timer
    } cases[] = {{600, 540000}, {30, 15000}, {1, -1}};
    for (const auto& c : cases) {
        Scripted s;
        s.create();
        s.challenge();
        // Taken before the grant, it bounds the expiry from below; zq_timer_now after it bounds it
        // from above.
        const uint64_t before = zq_timer_now();
        s.grant(c.lifetime);
        ASSERT_EQ(Ice::RefreshTurnAllocationPending, s.allocation()->m_state) << c.lifetime;
        // Entering the refresh state sends the first Refresh at once.
        Stun::Message refresh;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(s.lastRequest(&refresh, &bytes));
        EXPECT_EQ(Stun::MethodRefresh, refresh.getMethod());
        uint64_t expiry = 0;
        // An expiry of 0 counts as unarmed, like a failed read.
        const bool armed = s.allocation()->m_refresh_timer->getExpiryTime(&expiry) && expiry != 0;
        if (c.period_ms < 0) {
            EXPECT_FALSE(armed) << c.lifetime;
        } else {
            ASSERT_TRUE(armed) << c.lifetime;
            EXPECT_GE(expiry, before + uint64_t(c.period_ms)) << c.lifetime;
            EXPECT_LE(expiry, zq_timer_now() + uint64_t(c.period_ms)) << c.lifetime;
        }
    }
}

TEST(TurnAllocationScripted, ReleaseBeforeTheChallengeSendsNothingAndDisconnects)
{
    Scripted s;
    s.create();
    // Discards the initial Allocate, so anything sent later comes from the disconnect.
    s.component_owner.take();
    // Before any challenge there is no allocation to release, so nothing is sent and the
    // disconnect is reported at once.
    s.agent->disconnect();
    EXPECT_TRUE(s.component_owner.take().empty());
    ASSERT_EQ(1u, s.owner.disconnects.size());
    EXPECT_EQ(Ice::DISCONNECT_REASON_ALLOCATIONS_RELEASED, s.owner.disconnects[0]);
}

// Only the server in use may answer, and a signed request's answer must carry its key.
TEST(TurnAllocationScripted, ForeignOrBadlySignedAnswersAreDropped)
{
    Scripted s;
    s.create();
    // The initial Allocate, kept so it can be answered twice.
    std::vector<uint8_t> first;
    {
        Stun::Message m;
        ASSERT_TRUE(s.lastRequest(&m, &first));
    }
    const IpAddress other = address("127.0.0.8");
    s.component_owner.sent.push_back(Datagram{first, {}, 0, {}, 0});
    s.answer(401, [](Stun::Message& m) {
        m.addAttributeString(Stun::Realm, "zq.test");
        m.addAttributeString(Stun::Nonce, "x");
    }, false, &other, 3478);
    EXPECT_EQ(Ice::InitialTurnAllocationPending, s.allocation()->m_state);
    EXPECT_TRUE(s.allocation()->m_allocate_pending);
    s.component_owner.sent.push_back(Datagram{first, {}, 0, {}, 0});
    // The genuine challenge to the same Allocate still works.
    s.challenge();
    ASSERT_EQ(Ice::CredentialTurnAllocationPending, s.allocation()->m_state);
    std::vector<uint8_t> credential;
    {
        Stun::Message m;
        ASSERT_TRUE(s.lastRequest(&m, &credential));
    }
    // Unsigned success, then one signed with another key: both dropped, reason 3 once.
    s.component_owner.sent.push_back(Datagram{credential, {}, 0, {}, 0});
    // Unsigned although the request was signed.
    s.grant(600, true, false);
    s.component_owner.sent.push_back(Datagram{credential, {}, 0, {}, 0});
    s.answer(0, [](Stun::Message& m) {
        const IpAddress r = address("127.0.0.9");
        m.addAttributeXorAddress(Stun::XorRelayedAddress, &r, 50000);
        m.addAttributeU32(Stun::Lifetime, 600);
        // Signed with the 5-byte key "wrong" instead of the long-term key.
        m.addAttributeMessageIntegrity(reinterpret_cast<const uint8_t*>("wrong"), 5, false);
    }, false);
    EXPECT_EQ(Ice::CredentialTurnAllocationPending, s.allocation()->m_state);
    EXPECT_FALSE(s.allocation()->m_relayed_valid);
    // Two answers are dropped, yet only one failure is recorded.
    ASSERT_EQ(1u, s.owner.failures.size());
    EXPECT_EQ(Ice::FAILURE_REASON_HMAC_VERIFICATION_FAILED, s.owner.failures[0]);
    // The right answer still counts afterwards.
    s.component_owner.sent.push_back(Datagram{credential, {}, 0, {}, 0});
    // The transaction is answered a third time, now with the right key.
    s.grant(600);
    EXPECT_EQ(Ice::RefreshTurnAllocationPending, s.allocation()->m_state);
    EXPECT_TRUE(s.allocation()->m_relayed_valid);
}

// --- Against coturn -------------------------------------------------------------------------

class TurnAllocationServer : public ::testing::Test
{
protected:
    void startServer(const std::vector<std::string>& extra = {})
    {
        // Skips rather than fails where coturn is missing.
        if (access("/usr/bin/turnserver", X_OK) != 0)
            GTEST_SKIP() << "turnserver is not installed";
        ASSERT_TRUE(m_server.start(extra)) << m_server.log();
    }
    TurnServer m_server;
};

TEST_F(TurnAllocationServer, RelayedCandidateRefreshThroughStaleNonceAndRelease)
{
    // The server caps lifetimes at 20 s and ages nonces after 5 s, so the timed Refresh meets a
    // stale nonce.
    startServer({"--max-allocate-lifetime=20", "--stale-nonce=5"});
    TurnAgent a;
    a.create(agentConfiguration(true), 1, m_server.port, "u", "p");
    a.agent->activate();
    Ice::Allocation* allocation = a.allocation(0);
    // The first Refresh success comes right after the grant, because entering the refresh state
    // sends one at once.
    ASSERT_TRUE(run({&a}, [&] { return allocation->m_last_refresh_success != 0; })) << m_server.log();
    // The server's cap replaces the lifetime requested.
    EXPECT_EQ(20u, allocation->m_lifetime);
    EXPECT_FALSE(a.owner.gathered.empty());
    std::vector<IceCandidate> candidates = a.candidates(0);
    // One host and one relayed candidate, in that order.
    ASSERT_EQ(2u, candidates.size());
    EXPECT_EQ(IceCandidate::CANDIDATE_TYPE_HOST, candidates[0].type);
    EXPECT_EQ(IceCandidate::CANDIDATE_TYPE_RELAY, candidates[1].type);
    EXPECT_EQ("127.0.0.1", ipAddressToStdString(&candidates[1].address));
    EXPECT_NE(0, candidates[1].port);
    // The timed Refresh (10 s on) meets a stale nonce and is repeated, successfully.
    const uint64_t first_success = allocation->m_last_refresh_success;
    ASSERT_TRUE(run({&a},
                    [&] {
                        return allocation->m_last_refresh_error != 0 &&
                               allocation->m_last_refresh_success > allocation->m_last_refresh_error;
                    },
                    40000))
        << m_server.log();
    // Half of the 20 s lifetime puts the timed Refresh about 10 s after the first success; 9 s
    // leaves room for timer slack.
    EXPECT_GE(allocation->m_last_refresh_error, first_success + 9000);
    EXPECT_EQ(Ice::RefreshTurnAllocationPending, allocation->m_state);
    // Release: Refresh with LIFETIME 0, then disconnected.
    a.agent->disconnect();
    ASSERT_TRUE(run({&a}, [&] { return !a.owner.disconnects.empty(); })) << m_server.log();
    EXPECT_EQ(Ice::DISCONNECT_REASON_ALLOCATIONS_RELEASED, a.owner.disconnects[0]);
    EXPECT_EQ(Ice::Destroyed, allocation->m_state);
    EXPECT_TRUE(a.owner.failures.empty());
    // The last Refresh sent is the release: LIFETIME 0.
    uint32_t last_lifetime = 1;
    // Each Refresh found overwrites the value, so the last one sent decides.
    for (const Bytes& b : a.sockets[0]->sent) {
        Stun::Message m;
        if (m.parse(b.data(), uint32_t(b.size())) && m.getMethod() == Stun::MethodRefresh)
            ASSERT_TRUE(m.findAttributeU32(Stun::Lifetime, &last_lifetime));
    }
    EXPECT_EQ(0u, last_lifetime);
}

TEST_F(TurnAllocationServer, WrongPasswordIsAnAuthenticationFailure)
{
    startServer();
    TurnAgent a;
    a.create(agentConfiguration(true), 1, m_server.port, "u", "wrong");
    a.agent->activate();
    ASSERT_TRUE(run({&a}, [&] { return !a.owner.failures.empty(); })) << m_server.log();
    EXPECT_EQ(Ice::FAILURE_REASON_AUTHENTICATION_FAILURE, a.owner.failures[0]);
    // An authentication failure destroys the allocation, leaving only the host candidate.
    EXPECT_EQ(Ice::Destroyed, a.allocation(0)->m_state);
    EXPECT_EQ(1u, a.candidates(0).size());
}

TEST_F(TurnAllocationServer, ReservationTokenGivesTheRtcpComponentTheNextPort)
{
    startServer();
    TurnAgent a;
    Ice::AgentConfiguration c = agentConfiguration(true);
    // With reservation tokens, the second component waits for the first one's allocation before
    // allocating.
    c.reservation_token_mode = true;
    a.create(c, 2, m_server.port, "u", "p");
    a.agent->activate();
    EXPECT_EQ(Ice::WaitingForReservationToken, a.allocation(1)->m_state);
    ASSERT_TRUE(run({&a},
                    [&] {
                        return a.allocation(0)->m_relayed_valid && a.allocation(1)->m_relayed_valid;
                    }))
        << m_server.log();
    EXPECT_TRUE(a.allocation(1)->m_reservation_token_known);
    // The first relay port is even and the second takes the next one.
    EXPECT_EQ(0, a.allocation(0)->m_relayed_port % 2);
    EXPECT_EQ(a.allocation(0)->m_relayed_port + 1, a.allocation(1)->m_relayed_port);
    // The borrowed nonce belongs to the other 5-tuple: one 438, one retry.
    EXPECT_NE(0u, a.allocation(1)->m_stale_nonce_retry);
    // Two Allocates on the second socket: the first is answered with 438, the second succeeds.
    EXPECT_EQ(2u, a.sockets[1]->sentRequests(Stun::MethodAllocate));
}

std::string debugDump(Ice::Agent* agent)
{
    // 64 KiB; a dump that does not fit fails the test through the truncation check.
    std::vector<char> text(65536);
    TextBuffer<char> out(text.data(), uint32_t(text.size()));
    agent->writeDebug(&out);
    EXPECT_FALSE(out.truncated());
    return std::string(text.data(), out.getUsed());
}

bool dumpHas(const std::string& dump, const std::string& pattern)
{
    // Matches anywhere in the dump; the patterns below begin and end with newlines to pin whole
    // lines.
    return std::regex_search(dump, std::regex(pattern));
}

// The dump after an allocation that succeeded and bound a channel: the TURN
// host with its resolved address, the allocation's state, request and
// response ages, relay and mapped transports, its channel, the keepalive
// times, the local candidates and the agent's ages.
TEST_F(TurnAllocationServer, DebugDumpShowsAGrantedAllocationWithItsChannel)
{
    startServer();
    TurnAgent a;
    a.create(agentConfiguration(true), 1, m_server.port, "u", "p", "127.0.0.1", "127.0.0.1", "127.0.0.1");
    a.agent->activate();
    Ice::Allocation* allocation = a.allocation(0);
    ASSERT_TRUE(run({&a}, [&] { return allocation->m_relayed_valid; })) << m_server.log();
    const IpAddress local = address("127.0.0.1");
    // A port with no listener; binding a channel to it needs only the TURN server, not a live
    // peer.
    const uint16_t peer_port = stun_test::freeUdpPort();
    ASSERT_TRUE(a.component[0]->bindRemoteAddress(&local, &local, peer_port));
    // Waits until one channel binding has been recorded on the socket.
    ASSERT_TRUE(run({&a}, [&] { return a.sockets[0]->binds == 1; })) << m_server.log();
    const std::string dump = debugDump(a.agent);
    const std::string base = "127.0.0.1:" + std::to_string(a.sockets[0]->socket.port());
    const std::string server = "127.0.0.1:" + std::to_string(m_server.port);
    const std::string relay = "127.0.0.1:" + std::to_string(allocation->m_relayed_port);
    const std::string mapped = "127.0.0.1:" + std::to_string(allocation->m_mapped_port);
    // Ages are matched as digits plus "ms"; the channel number is printed in hex, so the first
    // channel shows as 4000.
    for (const std::string& pattern :
         {std::string("\\n last nomination - never\\n"), std::string("\\n last significant remote change - never\\n"),
          std::string("\\n setup timer fired (- never|[0-9]+ms ago)\\n"),
          std::string("\\n    TURN host \"127.0.0.1\" IPv4 127.0.0.1 IPv6 unresolved address\\n"),
          std::string("\\n    Trans [0-9]+, Candidates 0, Allocations 1\\n"),
          "\\n      Allocation 0 base " + base + " state RefreshTurnAllocationPending\\n",
          "\\n        server " + server +
              " allocate first sent [0-9]+ms response [0-9]+ms error never stale nonce retry never\\n",
          std::string("\\n        refresh sent [0-9]+ms response [0-9]+ms success [0-9]+ms error never lifetime 600s\\n"),
          "\\n        MS bandwidth none relay " + relay + " mapped " + mapped + " channels 1\\n",
          "\\n        channel 4000 peer 127.0.0.1:" + std::to_string(peer_port) +
              " created [0-9]+ms request [0-9]+ms success [0-9]+ms usable [0-9]+ms\\n",
          std::string("\\n    Keepalive received never response received never\\n"),
          "\\n     00\\. type:h foundation:\"[^\"]+\"  " + base + " \\n",
          "\\n     01\\. type:r foundation:\"[^\"]+\"  " + relay + " \\n",
          std::string("\\n    ICE not yet completed\\n")})
        EXPECT_TRUE(dumpHas(dump, pattern)) << pattern << "\n" << dump;
}

// After an authentication failure the allocation is still shown, Destroyed,
// with the refused Allocate's age and code and neither transport.
TEST_F(TurnAllocationServer, DebugDumpShowsAnAllocationRefusedForItsCredentials)
{
    startServer();
    TurnAgent a;
    a.create(agentConfiguration(true), 1, m_server.port, "u", "wrong");
    a.agent->activate();
    ASSERT_TRUE(run({&a}, [&] { return !a.owner.failures.empty(); })) << m_server.log();
    const std::string dump = debugDump(a.agent);
    const std::string base = "127.0.0.1:" + std::to_string(a.sockets[0]->socket.port());
    // The TURN host has no name or resolved address here, and the refused Allocate's line carries
    // code 401.
    for (const std::string& pattern :
         {std::string("\\n    TURN host none IPv4 unresolved address IPv6 unresolved address\\n"),
          "\\n      Allocation 0 base " + base + " state Destroyed\\n",
          "\\n        server 127.0.0.1:" + std::to_string(m_server.port) +
              " allocate first sent [0-9]+ms response [0-9]+ms error [0-9]+ms \\(code 401\\)",
          std::string("\\n        MS bandwidth none relay none mapped none channels 0\\n"),
          "\\n     00\\. type:h foundation:\"[^\"]+\"  " + base + " \\n"})
        EXPECT_TRUE(dumpHas(dump, pattern)) << pattern << "\n" << dump;
    // No relayed candidate may appear anywhere in the dump.
    EXPECT_FALSE(dumpHas(dump, "type:r")) << dump;
}

TEST(TurnAllocationUnreachable, NineAllocatesThenTurnServerUnreachable)
{
    // A free port where nothing answers, so every Allocate goes unanswered.
    const uint16_t silent = stun_test::freeUdpPort();
    TurnAgent a;
    a.create(agentConfiguration(true), 1, silent, "u", "p");
    a.agent->activate();
    const auto unreachable = [&] {
        for (Ice::FAILURE_REASON r : a.owner.failures)
            if (r == Ice::FAILURE_REASON_TURNSERVER_UNREACHABLE)
                return true;
        return false;
    };
    ASSERT_TRUE(run({&a}, unreachable));
    // Nine Allocates are sent before the server is reported unreachable.
    EXPECT_EQ(9u, a.sockets[0]->sentRequests(Stun::MethodAllocate));
    EXPECT_EQ(Ice::Destroyed, a.allocation(0)->m_state);
    // Only the host candidate remains.
    EXPECT_EQ(1u, a.candidates(0).size());
}

} // namespace
