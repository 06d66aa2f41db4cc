// TURN channels: numbering and reuse, the 100-second re-bind, the stale-nonce repeat and
// peer data from the server only (crafted answers); ChannelBind to an echo peer and media
// through the channel, and a full ICE exchange between relayed candidates (coturn).
#include "common/data_structures/zq_md5.h"
#include "common/text_utils/text_writer.h"
#include "protocols/ice/tests/ice_turn_test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using namespace turn_test;

// One component whose allocation the test grants by hand (server 127.0.0.9:3478).
struct Granted
{
    FakeAgentOwner owner;
    class Owner : public FakeComponentOwner
    {
    public:
        void remoteAddressBindSuccess() override { binds++; }
        int binds = 0;
    } component_owner;
    Ice::Agent* agent = nullptr;
    Ice::ComponentImplementation* component = nullptr;
    // The Data indication test relies on this address and port 3478 being the only source the
    // component accepts peer data from.
    const IpAddress server = address("127.0.0.9");
    const IpAddress local = address("127.0.0.1");

    void create()
    {
        iceForTests();
        Ice::AgentConfiguration c = agentConfiguration(true);
        agent = Ice::Agent::createAgent(&c, &owner);
        ASSERT_NE(nullptr, agent);
        Ice::ComponentConfiguration cc = componentConfiguration(1, "127.0.0.1", 41100);
        cc.hosts[0].turn_address = server;
        cc.hosts[0].turn_port = 3478;
        // The credentials are copied without a terminator; the explicit lengths are what count.
        memcpy(cc.hosts[0].turn_username, "u", 1);
        cc.hosts[0].turn_username_length = 1;
        memcpy(cc.hosts[0].turn_password, "p", 1);
        cc.hosts[0].turn_password_length = 1;
        component = static_cast<Ice::ComponentImplementation*>(agent->registerComponent(&cc, &component_owner));
        ASSERT_NE(nullptr, component);
        agent->activate();
        // The first Allocate is challenged with a 401 carrying realm and nonce, left unsigned; the
        // component is then expected to repeat the Allocate with credentials, which the next
        // answer replies to.
        answer(401, [](Stun::Message& m) {
            m.addAttributeString(Stun::Realm, "zq.test");
            m.addAttributeString(Stun::Nonce, "n1");
        }, false);
        answer(0, [](Stun::Message& m) {
            const IpAddress r = address("127.0.0.9");
            m.addAttributeXorAddress(Stun::XorRelayedAddress, &r, 50000);
            m.addAttributeXorAddress(Stun::XorMappedAddress, &r, 41100);
            m.addAttributeU32(Stun::Lifetime, 600);
        }, true);
        ASSERT_EQ(Ice::RefreshTurnAllocationPending, allocation()->m_state);
        // Clears the datagrams queued during the grant, so each test starts with an empty outgoing
        // queue.
        component_owner.take();
    }
    // The null checks cover an ASSERT that returned from create() early; the component is
    // deregistered before its agent is destroyed.
    ~Granted()
    {
        if (component != nullptr)
            component->deregister();
        if (agent != nullptr)
            agent->destroy();
    }
    Ice::Allocation* allocation() { return component->m_allocations.getStart(); }
    // Kept between calls, so lastRequest() called again with nothing new still parses the previous
    // request; answer() depends on this after a test has already inspected that request.
    std::vector<uint8_t> last_request;
    // Takes every datagram sent since the last call and keeps only the newest; returns false when
    // nothing was ever sent or the bytes do not parse.
    bool lastRequest(Stun::Message* m)
    {
        std::vector<Datagram> sent = component_owner.take();
        if (!sent.empty())
            last_request = sent.back().bytes;
        return !last_request.empty() && m->parse(last_request.data(), uint32_t(last_request.size()));
    }
    template <typename Fill>
    void answer(uint16_t code, Fill fill, bool sign)
    {
        Stun::Message request;
        ASSERT_TRUE(lastRequest(&request));
        uint8_t id[16];
        request.getId(&id);
        Stun::Message m;
        ASSERT_TRUE(m.initialise(code == 0 ? Stun::ClassResponse : Stun::ClassError, request.getMethod(), id, 0));
        if (code != 0)
            m.addAttributeError(code);
        fill(m);
        if (sign) {
            uint8_t key[16];
            zq_md5_ctx_t ctx;
            zq_MD5_Init(&ctx);
            // "u:zq.test:p" is 1 + 1 + 7 + 1 + 1 = 11 bytes.
            zq_MD5_Update(&ctx, "u:zq.test:p", 11);
            zq_MD5_Final(key, &ctx);
            m.addAttributeMessageIntegrity(key, 16, false);
        }
        ASSERT_TRUE(m.finalise());
        component->dataReceived(m.data(), m.size(), &local, 41100, &server, 3478);
    }
};

TEST(TurnChannelScripted, NumbersCountUpThenReuseTheLowestFree)
{
    Granted g;
    g.create();
    Ice::Allocation* a = g.allocation();
    const IpAddress peer = address("192.0.2.1");
    Ice::Channel* first = a->createChannel(&peer, 1);
    ASSERT_NE(nullptr, first);
    // Numbering starts at 0x4000, the bottom of the channel range.
    EXPECT_EQ(0x4000, first->m_number);
    first->destroy();
    Ice::Channel* second = a->createChannel(&peer, 2);
    ASSERT_NE(nullptr, second);
    // After 0x4000 is destroyed, the next channel still takes 0x4001: the counter moves on rather
    // than reusing at once.
    EXPECT_EQ(0x4001, second->m_number);
    // Together with 0x4001 this fills 0x4001..0x4FFF, 4095 live channels, so the counter reaches
    // the top of the range.
    for (uint32_t i = 0x4002; i <= 0x4FFF; i++)
        ASSERT_NE(nullptr, a->createChannel(&peer, uint16_t(i)));
    // Past 0x4FFF: the lowest number no live channel holds.
    Ice::Channel* reused = a->createChannel(&peer, 3);
    ASSERT_NE(nullptr, reused);
    EXPECT_EQ(0x4000, reused->m_number);
    // 0x4000..0x4FFF now holds all 4096 numbers, so creation fails.
    EXPECT_EQ(nullptr, a->createChannel(&peer, 4));
    // Freeing one number in the middle makes it the lowest free, and the next channel takes it.
    a->findChannelByNumber(0x4321)->destroy();
    Ice::Channel* again = a->createChannel(&peer, 5);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(0x4321, again->m_number);
}

TEST(TurnChannelScripted, BindSuccessTellsTheOwnerOnceAndRebindsAfterAHundredSeconds)
{
    Granted g;
    g.create();
    const IpAddress peer = address("127.0.0.1");
    ASSERT_TRUE(g.component->bindRemoteAddress(&g.local, &peer, 5004));
    Stun::Message bind;
    ASSERT_TRUE(g.lastRequest(&bind));
    EXPECT_EQ(Stun::MethodChannelBind, bind.getMethod());
    uint32_t number = 0;
    ASSERT_TRUE(bind.findAttributeU32(Stun::ChannelNumber, &number));
    // CHANNEL-NUMBER is 32 bits with the number in the high 16 and zeros below, so 0x40000000 is
    // channel 0x4000.
    EXPECT_EQ(0x40000000u, number);
    IpAddress bound_peer;
    uint16_t bound_port = 0;
    ASSERT_TRUE(bind.findAttributeXorAddress(Stun::XorPeerAddress, &bound_peer, &bound_port));
    EXPECT_EQ(5004, bound_port);
    // Until the server confirms the bind, no bound address is reported.
    EXPECT_EQ(0u, g.component->enumerateBoundAddresses(&g.local, nullptr));
    const uint64_t before = zq_timer_now();
    // A signed success completes the bind: the owner is told once and one bound address appears.
    g.answer(0, [](Stun::Message&) {}, true);
    EXPECT_EQ(1, g.component_owner.binds);
    EXPECT_EQ(1u, g.component->enumerateBoundAddresses(&g.local, nullptr));
    uint64_t expiry = 0;
    // The permission timer is due 100000 timer units later, the hundred seconds of the test name.
    ASSERT_TRUE(g.allocation()->m_permission_timer->getExpiryTime(&expiry));
    // The timer counts from its own clock reading, which may lag ours by a tick.
    EXPECT_GE(expiry + 10, before + 100000);
    EXPECT_LE(expiry, zq_timer_now() + 100000);
    // Binding again an already bound peer needs nothing new.
    EXPECT_TRUE(g.component->bindRemoteAddress(&g.local, &peer, 5004));
    EXPECT_TRUE(g.component_owner.take().empty());
    // The re-bind pass, run past the deadline, binds the channel again.
    Ice::Channel* channel = g.allocation()->findChannelByNumber(0x4000);
    // Moving both timestamps back by 100001, one past the 100000 deadline, makes the channel due
    // when refreshChannelPermissions() runs.
    channel->m_last_success -= 100001;
    channel->m_last_request -= 100001;
    g.allocation()->refreshChannelPermissions();
    Stun::Message rebind;
    ASSERT_TRUE(g.lastRequest(&rebind));
    EXPECT_EQ(Stun::MethodChannelBind, rebind.getMethod());
    g.answer(0, [](Stun::Message&) {}, true);
    // The re-bind's success does not notify the owner a second time.
    EXPECT_EQ(1, g.component_owner.binds);
}

TEST(TurnChannelScripted, StaleNonceRepeatsTheChannelBindWithTheNewNonce)
{
    Granted g;
    g.create();
    const IpAddress peer = address("127.0.0.1");
    ASSERT_TRUE(g.component->bindRemoteAddress(&g.local, &peer, 5004));
    // A 438 answer carries the new nonce "n2" and is left unsigned.
    g.answer(438, [](Stun::Message& m) { m.addAttributeString(Stun::Nonce, "n2"); }, false);
    Stun::Message repeated;
    ASSERT_TRUE(g.lastRequest(&repeated));
    EXPECT_EQ(Stun::MethodChannelBind, repeated.getMethod());
    // Eight bytes are ample for "n2" and its terminator.
    char nonce[8];
    repeated.findAttributeString(Stun::Nonce, nonce, sizeof(nonce));
    EXPECT_STREQ("n2", nonce);
    // Once the repeated bind succeeds, the owner is notified exactly once, as with a first-time
    // success.
    g.answer(0, [](Stun::Message&) {}, true);
    EXPECT_EQ(1, g.component_owner.binds);
}

TEST(TurnChannelScripted, PeerDataCountsOnlyFromTheServerInUse)
{
    Granted g;
    g.create();
    uint8_t id[16];
    Stun::generateTransactionId(id);
    Stun::Message data;
    data.initialise(Stun::ClassIndication, Stun::MethodIndicationData, id, 0);
    const IpAddress peer = address("192.0.2.7");
    data.addAttributeXorAddress(Stun::XorPeerAddress, &peer, 7000);
    const uint8_t payload[] = {0x80, 0x60, 1, 2, 3};
    data.addAttributeBytes(Stun::Data, payload, sizeof(payload));
    data.finalise();
    const IpAddress intruder = address("127.0.0.66");
    // Sent from a different address, then from the server's address on port 3479: both are
    // dropped.
    g.component->dataReceived(data.data(), data.size(), &g.local, 41100, &intruder, 3478);
    g.component->dataReceived(data.data(), data.size(), &g.local, 41100, &g.server, 3479);
    EXPECT_TRUE(g.component_owner.payloads.empty());
    g.component->dataReceived(data.data(), data.size(), &g.local, 41100, &g.server, 3478);
    ASSERT_EQ(1u, g.component_owner.payloads.size());
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 5), g.component_owner.payloads[0]);
    EXPECT_EQ(7000, g.component_owner.payload_peer_port);
}

// --- Against coturn ---------------------------------------------------------------------

class TurnChannelServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Tests skip when either coturn binary is missing rather than fail; a server that fails to
        // start prints its log.
        if (access("/usr/bin/turnserver", X_OK) != 0 || access("/usr/bin/turnutils_peer", X_OK) != 0)
            GTEST_SKIP() << "coturn is not installed";
        ASSERT_TRUE(m_server.start()) << m_server.log();
    }
    // turnutils_peer echoes every datagram; ready once it answers.
    void startPeer()
    {
        // The echo peer gets a free UDP port; until it answers, datagrams bound for it would be
        // lost.
        m_peer_port = stun_test::freeUdpPort();
        ASSERT_TRUE(m_peer.start({"/usr/bin/turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(m_peer_port)},
                                 "/dev/null"));
        stun_test::LoopbackUdp probe;
        const uint8_t ping[] = {1, 2, 3};
        // Probes every 250 ms for at most 30 seconds, returning on the first echo.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            probe.sendTo(ping, sizeof(ping), m_peer_port);
            if (!probe.receive(250).empty())
                return;
        }
        FAIL() << "turnutils_peer did not answer";
    }
    TurnServer m_server;
    stun_test::Child m_peer;
    uint16_t m_peer_port = 0;
};

class Visitor : public Ice::ComponentBoundAddressVisitor
{
public:
    // Copies each reported Info so the test can inspect it after enumeration ends.
    void visit(const Info* info) override { seen.push_back(*info); }
    std::vector<Info> seen;
};

TEST_F(TurnChannelServer, ChannelBindToAnEchoPeerCarriesMediaBothWays)
{
    startPeer();
    TurnAgent a;
    a.create(agentConfiguration(true), 1, m_server.port, "u", "p");
    a.agent->activate();
    // The channel bind needs the allocation granted first, so the test waits for a valid relayed
    // address.
    ASSERT_TRUE(run({&a}, [&] { return a.allocation(0)->m_relayed_valid; })) << m_server.log();
    const IpAddress local = address("127.0.0.1");
    const IpAddress peer = address("127.0.0.1");
    ASSERT_TRUE(a.component[0]->bindRemoteAddress(&local, &peer, m_peer_port));
    // Waits for the server's ChannelBind success, seen as one bind reported to the socket's owner.
    ASSERT_TRUE(run({&a}, [&] { return a.sockets[0]->binds == 1; })) << m_server.log();
    Visitor visitor;
    ASSERT_EQ(1u, a.component[0]->enumerateBoundAddresses(&local, &visitor));
    // The first channel of a fresh allocation takes 0x4000, as the scripted numbering test shows.
    EXPECT_EQ(0x4000, visitor.seen[0].channel_number);
    EXPECT_EQ(m_server.port, visitor.seen[0].turn_port);
    EXPECT_EQ(m_peer_port, visitor.seen[0].peer_port);
    // Media in a ChannelData frame comes back echoed on the same channel.
    const uint8_t frame[] = {0x40, 0x00, 0x00, 0x05, 0x80, 0x60, 0x11, 0x22, 0x33, 0x00, 0x00, 0x00};
    const IpAddress server = address("127.0.0.1");
    // Written straight to the socket, so the frame reaches the server without passing through the
    // component.
    ASSERT_TRUE(a.sockets[0]->socket.sendTo(frame, sizeof(frame), &server, m_server.port));
    ASSERT_TRUE(run({&a}, [&] { return !a.sockets[0]->channel_media.empty(); })) << m_server.log();
    EXPECT_EQ(0x4000, a.sockets[0]->channel_media[0].first);
    // The echo arrives on channel 0x4000 and carries only the five payload bytes, frame[4..9).
    EXPECT_EQ(Bytes(frame + 4, frame + 9), a.sockets[0]->channel_media[0].second);
}

// Two of our agents, each offering only its relayed candidate: the checks and their
// answers travel through channels, and the completion names the channel.
TEST_F(TurnChannelServer, IceBetweenRelayedCandidatesRunsThroughChannels)
{
    TurnAgent a, b;
    a.create(agentConfiguration(true), 1, m_server.port, "u", "p");
    b.create(agentConfiguration(false), 1, m_server.port, "u", "p");
    a.agent->activate();
    b.agent->activate();
    ASSERT_TRUE(run({&a, &b}, [&] { return a.allocation(0)->m_relayed_valid && b.allocation(0)->m_relayed_valid; }))
        << m_server.log();
    Ice::AgentAttributes aa, ba;
    a.agent->getLocalAgentAttributes(&aa);
    b.agent->getLocalAgentAttributes(&ba);
    a.agent->setRemoteAgentAttributes(&ba);
    b.agent->setRemoteAgentAttributes(&aa);
    // Returns a default IceCandidate when no relay candidate exists; the type assertions below
    // then fail.
    const auto relayed = [](TurnAgent& t) {
        for (const IceCandidate& c : t.candidates(0))
            if (c.type == IceCandidate::CANDIDATE_TYPE_RELAY)
                return c;
        return IceCandidate{};
    };
    const IceCandidate ar = relayed(a), br = relayed(b);
    ASSERT_EQ(IceCandidate::CANDIDATE_TYPE_RELAY, ar.type);
    ASSERT_EQ(IceCandidate::CANDIDATE_TYPE_RELAY, br.type);
    // Each agent gets only the other's relayed candidate, so every check must go relay to relay
    // through both allocations.
    a.component[0]->configureRemoteCandidates(&br, 1, nullptr);
    b.component[0]->configureRemoteCandidates(&ar, 1, nullptr);
    ASSERT_TRUE(run({&a, &b}, [&] { return a.owner.completes > 0 && b.owner.completes > 0; })) << m_server.log();
    for (TurnAgent* t : {&a, &b}) {
        const Ice::NominatedCandidateInformation& info = t->owner.last;
        ASSERT_GE(info.count, 1u);
        const auto& e = info.entries[0];
        EXPECT_TRUE(e.channel_in_use);
        // Any channel number from 0x4000 up is accepted, since each side allocates its own.
        EXPECT_GE(e.channel_number, 0x4000);
        EXPECT_EQ(IceCandidate::CANDIDATE_TYPE_RELAY, e.destination_type);
        EXPECT_EQ(m_server.port, e.destination_port);
    }
    // The peer port of each nominated entry is the other agent's relayed port.
    EXPECT_EQ(br.port, a.owner.last.entries[0].peer_port);
    EXPECT_EQ(ar.port, b.owner.last.entries[0].peer_port);
    // The completed agent's dump marks the selected pair and names the remote with its channel.
    std::vector<char> text(65536);
    TextBuffer<char> out(text.data(), uint32_t(text.size()));
    a.agent->writeDebug(&out);
    const std::string dump(text.data(), out.getUsed());
    // Dots are escaped because the string is used inside regular expressions.
    const std::string remote = "127\\.0\\.0\\.1:" + std::to_string(br.port);
    // Each pattern only needs to occur somewhere in the dump, not at a fixed position.
    for (const std::string& pattern :
         {std::string("\\n signalled ice complete\\n last nomination [0-9]+ms ago\\n"),
          std::string("\\n last significant remote change - never\\n"),  // the first list is not a change
          "\\n  \\*{6}  [0-9]{2}  l:3 [0-9.]+:[0-9]+   r:3 " + remote +
              "  val  state:3 \\(p:[0-9]+\\) nom:1 res:1 ch:4[0-9A-F]{3} rtt:[0-9]+\\n",
          std::string("\\n        first success [0-9]+ms keepalive sent "),
          "\\n    ICE remote " + remote + " type 3 channel 4[0-9A-F]{3}\\n"})
        EXPECT_TRUE(std::regex_search(dump, std::regex(pattern))) << pattern << "\n" << dump;

    // Released on disconnect; then everything both sent goes past the network analyser.
    a.agent->disconnect();
    b.agent->disconnect();
    ASSERT_TRUE(run({&a, &b}, [&] { return !a.owner.disconnects.empty() && !b.owner.disconnects.empty(); }))
        << m_server.log();
    std::vector<Bytes> sent = a.sockets[0]->sent;
    sent.insert(sent.end(), b.sockets[0]->sent.begin(), b.sockets[0]->sent.end());
    // One verdict per datagram; an empty list means tshark is absent and the rest is skipped.
    const std::vector<std::string> verdicts = tsharkVerdicts(sent, false);
    if (verdicts.empty())
        GTEST_SKIP() << "tshark is not installed";
    ASSERT_EQ(sent.size(), verdicts.size());
    size_t fingerprinted = 0;
    for (size_t i = 0; i < verdicts.size(); i++) {
        expectCleanDissection(verdicts[i], "datagram " + std::to_string(i));
        // A verdict ending in a tab and "1" counts as a verified FINGERPRINT; the bool adds 0 or
        // 1.
        fingerprinted += verdicts[i].size() >= 2 && verdicts[i].compare(verdicts[i].size() - 2, 2, "\t1") == 0;
    }
    EXPECT_GT(fingerprinted, 0u) << "the checks carry a FINGERPRINT the analyser verified";
    // Agent a must have sent at least one request of each method: Allocate, Refresh, ChannelBind
    // and Binding.
    for (Stun::Method method : {Stun::MethodAllocate, Stun::MethodRefresh, Stun::MethodChannelBind,
                                Stun::MethodBinding})
        EXPECT_GT(a.sockets[0]->sentRequests(method), 0u) << Stun::methodToString(method);
}

} // namespace
