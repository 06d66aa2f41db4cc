// MS-TURN (edge server) messages have no peer here: their bytes are checked against the
// layout, the sequence numbers, and classic integrity keyed with the quoted NONCE, which
// Python's own hmac recomputes.
#include "common/data_structures/zq_md5.h"
#include "protocols/ice/tests/ice_turn_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace turn_test;
using stun_test::toHex;

// user "u", NONCE "\"abc\"" (quotes and trailing NULs dropped), password "p".
Bytes edgeKey()
{
    // The key is the MD5 of the 7 bytes "u:abc:p" (user, unquoted nonce and password joined by
    // colons), giving the 16-byte key that every signed answer and every pythonCheck below uses.
    uint8_t key[16];
    zq_md5_ctx_t ctx;
    zq_MD5_Init(&ctx);
    zq_MD5_Update(&ctx, "u:abc:p", 7);
    zq_MD5_Final(key, &ctx);
    return Bytes(key, key + 16);
}

struct Edge
{
    FakeAgentOwner owner;
    FakeComponentOwner component_owner;
    Ice::Agent* agent = nullptr;
    Ice::ComponentImplementation* component = nullptr;
    const IpAddress server = address("127.0.0.9");
    const IpAddress local = address("127.0.0.1");
    // Bytes of the most recent datagram taken by next(); answer() reads its id and method from
    // here, so next() must run before each answer().
    Bytes last;

    void create()
    {
        iceForTests();
        Ice::AgentConfiguration c = agentConfiguration(true);
        agent = Ice::Agent::createAgent(&c, &owner);
        ASSERT_NE(nullptr, agent);
        Ice::ComponentConfiguration cc = componentConfiguration(1, "127.0.0.1", 41200);
        cc.hosts[0].turn_address = server;
        cc.hosts[0].turn_port = 3478;
        // This flag switches the component to the MS layout checked below.
        cc.hosts[0].ms_edge_server = true;
        // The credentials are copied without a terminator; the explicit lengths are what count.
        memcpy(cc.hosts[0].turn_username, "u", 1);
        cc.hosts[0].turn_username_length = 1;
        memcpy(cc.hosts[0].turn_password, "p", 1);
        cc.hosts[0].turn_password_length = 1;
        component = static_cast<Ice::ComponentImplementation*>(agent->registerComponent(&cc, &component_owner));
        ASSERT_NE(nullptr, component);
        agent->activate();
    }
    // The pointers stay null if an ASSERT in create() returned early, so only what exists is torn
    // down, component before agent.
    ~Edge()
    {
        if (component != nullptr)
            component->deregister();
        if (agent != nullptr)
            agent->destroy();
    }
    Ice::Allocation* allocation() { return component->m_allocations.getStart(); }
    bool next(Stun::Message* m)
    {
        // All queued datagrams are taken and only the last is kept; earlier ones are dropped, and
        // an empty queue returns false.
        std::vector<Datagram> sent = component_owner.take();
        if (sent.empty())
            return false;
        last = sent.back().bytes;
        return m->parse(last.data(), uint32_t(last.size()));
    }
    // An answer in the MS layout to the last request.
    template <typename Fill>
    void answer(uint16_t code, Fill fill, bool sign)
    {
        Stun::Message request;
        ASSERT_TRUE(request.parse(last.data(), uint32_t(last.size())));
        uint8_t id[16];
        request.getId(&id);
        Stun::Message m;
        m.configureForMsTurn();
        // A code of 0 builds a success response, any other code an error; reusing the request's id
        // and method lets the component match it to its transaction.
        ASSERT_TRUE(m.initialise(code == 0 ? Stun::ClassResponse : Stun::ClassError, request.getMethod(), id, 0));
        m.addAttributeU32(Stun::MagicCookie, Stun::kMsTurnMagicCookie);
        if (code != 0)
            m.addAttributeError(code);
        fill(m);
        // The 401 challenge is sent unsigned because the key depends on the realm and nonce it
        // delivers.
        if (sign) {
            const Bytes key = edgeKey();
            m.addAttributeMessageIntegrity(key.data(), 16, true);
        }
        ASSERT_TRUE(m.finalise());
        component->dataReceived(m.data(), m.size(), &local, 41200, &server, 3478);
    }
    void allocate()
    {
        Stun::Message initial;
        ASSERT_TRUE(next(&initial));
        // The nonce is 7 bytes: the quoted abc plus two NULs, which edgeKey's comment says are
        // dropped when keying.
        answer(401, [](Stun::Message& m) {
            m.addAttributeBytes(Stun::Realm, reinterpret_cast<const uint8_t*>("edge"), 4);
            m.addAttributeBytes(Stun::Nonce, reinterpret_cast<const uint8_t*>("\"abc\"\0\0"), 7);
        }, false);
        Stun::Message credential;
        ASSERT_TRUE(next(&credential));
        // The signed success carries the relayed port 50002, a 20-byte connection id 0xC0..0xD3,
        // bandwidth 1500 and lifetime 600.
        answer(0, [](Stun::Message& m) {
            const IpAddress relay = address("127.0.0.9");
            m.addAttributeAddress(Stun::MappedAddress, &relay, 50002);
            uint8_t connection[20];
            for (int i = 0; i < 20; i++)
                connection[i] = uint8_t(0xC0 + i);
            m.addAttributeMsSequenceNumber(connection, 1);
            m.addAttributeU32(Stun::Bandwidth, 1500);
            m.addAttributeU32(Stun::Lifetime, 600);
        }, true);
        // After the success the allocation is already waiting on a Refresh it queued, which is why
        // tests drain or read that datagram next.
        ASSERT_EQ(Ice::RefreshTurnAllocationPending, allocation()->m_state);
    }
};

// Hex of the bytes between two offsets.
std::string hexAt(const Bytes& b, size_t from, size_t to)
{
    // from must not exceed to, and both must lie within b.
    return toHex(b.data() + from, to - from);
}

TEST(TurnMsEdge, AllocateExchangeInTheEdgeLayout)
{
    Edge e;
    e.create();
    Stun::Message initial;
    ASSERT_TRUE(e.next(&initial));
    // Header, MAGIC-COOKIE, MS-VERSION 1, REQUESTED-TRANSPORT UDP, LIFETIME 600; nothing else.
    ASSERT_EQ(20u + 8 + 8 + 8 + 8, e.last.size());
    EXPECT_EQ("00030020", hexAt(e.last, 0, 4));
    // 20 header bytes plus four 8-byte attributes end at offset 52, the span compared here.
    EXPECT_EQ("000f000472c64bc6" "8008000400000001" "0019000411000000" "000d000400000258", hexAt(e.last, 20, 52));

    e.answer(401, [](Stun::Message& m) {
        m.addAttributeBytes(Stun::Realm, reinterpret_cast<const uint8_t*>("edge"), 4);
        m.addAttributeBytes(Stun::Nonce, reinterpret_cast<const uint8_t*>("\"abc\"\0\0"), 7);
    }, false);
    // The span checked next is 20 + 16 (cookie, version) + 5 (USERNAME header and one unpadded
    // byte) + 8 (REALM) + 11 (NONCE header and 7 bytes) = 60.
    Stun::Message credential;
    ASSERT_TRUE(e.next(&credential));
    // MS header, then raw USERNAME, REALM and NONCE without padding, then classic integrity.
    EXPECT_EQ("000f000472c64bc6" "8008000400000001" "0006000175" "0014000465646765" "00150007226162632200" "00",
              hexAt(e.last, 20, 20 + 16 + 5 + 8 + 11));
    // Python recomputes the integrity over the sent bytes with the same key; "mi=ok" means it
    // matched.
    EXPECT_EQ("mi=ok", stun_test::pythonCheck(e.last, edgeKey(), true, false));

    e.answer(0, [](Stun::Message& m) {
        const IpAddress relay = address("127.0.0.9");
        m.addAttributeAddress(Stun::MappedAddress, &relay, 50002);
        uint8_t connection[20];
        for (int i = 0; i < 20; i++)
            connection[i] = uint8_t(0xC0 + i);
        m.addAttributeMsSequenceNumber(connection, 1);
        m.addAttributeU32(Stun::Bandwidth, 1500);
        m.addAttributeU32(Stun::Lifetime, 600);
    }, true);
    Ice::Allocation* a = e.allocation();
    ASSERT_EQ(Ice::RefreshTurnAllocationPending, a->m_state);
    EXPECT_TRUE(a->m_relayed_valid);
    EXPECT_EQ(50002, a->m_relayed_port);
    EXPECT_TRUE(a->m_ms_connection_id_valid);
    // These fields are copied from the success answer's attributes.
    EXPECT_EQ(1500u, a->m_ms_bandwidth);

    // The Refresh uses the Allocate method, carries the connection id with sequence 1, then 2.
    for (uint32_t sequence : {1u, 2u}) {
        // Sequence 1 is the Refresh queued by the success answer itself; only the second pass
        // forces one with refresh().
        if (sequence == 2)
            a->refresh();
        Stun::Message refresh;
        ASSERT_TRUE(e.next(&refresh));
        EXPECT_EQ(Stun::MethodAllocate, refresh.getMethod());
        const uint8_t* value = nullptr;
        uint16_t length = 0;
        ASSERT_TRUE(refresh.findAttribute(Stun::MsSequenceNumber, &value, &length));
        // 24 bytes: the 20-byte connection id followed by a 4-byte big-endian sequence number.
        ASSERT_EQ(24, length);
        // The connection id must echo the one the allocate answer handed out.
        EXPECT_EQ("c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3", toHex(value, 20));
        EXPECT_EQ(sequence, uint32_t(value[20] << 24 | value[21] << 16 | value[22] << 8 | value[23]));
        uint32_t lifetime = 0;
        EXPECT_TRUE(refresh.findAttributeU32(Stun::Lifetime, &lifetime));
        EXPECT_EQ("mi=ok", stun_test::pythonCheck(e.last, edgeKey(), true, false));
    }
}

TEST(TurnMsEdge, ChannelOpensWithAnEmptySendAndChecksTravelWrapped)
{
    Edge e;
    e.create();
    e.allocate();
    // Drops the queued Refresh so that next() returns the Send this binding produces.
    e.component_owner.take();
    const IpAddress peer = address("192.0.2.5");
    ASSERT_TRUE(e.component->bindRemoteAddress(&e.local, &peer, 7000));
    Stun::Message send;
    ASSERT_TRUE(e.next(&send));
    // Send request (method 4, MS layout): DESTINATION-ADDRESS plain, DATA empty.
    EXPECT_EQ(Stun::MethodRefresh, send.getMethod());
    IpAddress destination;
    uint16_t destination_port = 0;
    ASSERT_TRUE(send.findAttributeAddress(Stun::DestinationAddress, &destination, &destination_port));
    EXPECT_EQ(7000, destination_port);
    const uint8_t* data = nullptr;
    // Starting at 1 proves that findAttribute really wrote the zero length checked below.
    uint16_t data_length = 1;
    ASSERT_TRUE(send.findAttribute(Stun::Data, &data, &data_length));
    EXPECT_EQ(0, data_length);
    EXPECT_EQ("mi=ok", stun_test::pythonCheck(e.last, edgeKey(), true, false));
    Ice::Channel* channel = e.allocation()->findChannel(&peer, 7000);
    ASSERT_NE(nullptr, channel);
    // The channel is usable right after the empty Send, with no answer from the server.
    EXPECT_TRUE(channel->usable());

    // A message for the channel leaves inside a Send request of its own id.
    Ice::Transaction* keepalive = e.component->createBindingIndicationKeepalive(&e.server, 3478, channel->m_number);
    ASSERT_NE(nullptr, keepalive);
    keepalive->setLocalAddress(&e.local, 41200);
    keepalive->sendData(false);
    Stun::Message wrapper;
    ASSERT_TRUE(e.next(&wrapper));
    EXPECT_EQ(Stun::MethodRefresh, wrapper.getMethod());
    ASSERT_TRUE(wrapper.findAttribute(Stun::Data, &data, &data_length));
    Stun::Message inner;
    ASSERT_TRUE(inner.parse(data, data_length));
    EXPECT_EQ(Stun::ClassIndication, inner.getClass());
    EXPECT_EQ(Stun::MethodBinding, inner.getMethod());
    // In the MS layout the 16-byte id starts at byte 4, so this shows the inner indication does
    // not reuse the wrapper's id.
    EXPECT_FALSE(inner.matchesId(e.last.data() + 4));

    // Set Active Destination names the channel's peer.
    e.agent->lock(__FILE__, __LINE__);
    ASSERT_TRUE(e.component->setActiveDestinationForChannel(&e.local, 41200, channel->m_number));
    e.agent->unlock(__FILE__, __LINE__);
    Stun::Message active;
    ASSERT_TRUE(e.next(&active));
    EXPECT_EQ(Stun::MethodIndicationSend, active.getMethod());
    ASSERT_TRUE(active.findAttributeAddress(Stun::DestinationAddress, &destination, &destination_port));
    EXPECT_TRUE(ipAddressesEqual(&peer, &destination));
    EXPECT_EQ(7000, destination_port);
    EXPECT_EQ("mi=ok", stun_test::pythonCheck(e.last, edgeKey(), true, false));
    // An empty signed success answers the Set Active Destination request.
    e.answer(0, [](Stun::Message&) {}, true);
    EXPECT_NE(0u, e.allocation()->m_set_active_destination_succeeded);
}

// The first component learns the edge server's alternate from its 401 and hands it to
// the second, which waited for it; both then talk to the alternate.
TEST(TurnMsEdge, AlternateServerFromTheChallengeMovesBothComponents)
{
    iceForTests();
    FakeAgentOwner owner;
    FakeComponentOwner owners[2];
    Ice::AgentConfiguration c = agentConfiguration(true);
    // With this mode set, only the first component contacts the server; the second waits to learn
    // an alternate from it.
    c.alternate_server_mode = true;
    Ice::Agent* agent = Ice::Agent::createAgent(&c, &owner);
    ASSERT_NE(nullptr, agent);
    const IpAddress server = address("127.0.0.9");
    const IpAddress alternate = address("127.0.0.10");
    const IpAddress local = address("127.0.0.1");
    Ice::ComponentImplementation* components[2];
    for (uint16_t i = 0; i < 2; i++) {
        Ice::ComponentConfiguration cc = componentConfiguration(uint16_t(i + 1), "127.0.0.1", uint16_t(41300 + i));
        cc.hosts[0].turn_address = server;
        cc.hosts[0].turn_port = 3478;
        cc.hosts[0].ms_edge_server = true;
        memcpy(cc.hosts[0].turn_username, "u", 1);
        cc.hosts[0].turn_username_length = 1;
        memcpy(cc.hosts[0].turn_password, "p", 1);
        cc.hosts[0].turn_password_length = 1;
        components[i] = static_cast<Ice::ComponentImplementation*>(agent->registerComponent(&cc, &owners[i]));
        ASSERT_NE(nullptr, components[i]);
    }
    agent->activate();
    // The second component holds back entirely until the first one's challenge arrives.
    EXPECT_EQ(Ice::WaitingForAlternateServer, components[1]->m_allocations.getStart()->m_state);
    EXPECT_TRUE(owners[1].take().empty());
    std::vector<Datagram> sent = owners[0].take();
    ASSERT_EQ(1u, sent.size());
    Stun::Message request;
    ASSERT_TRUE(request.parse(sent[0].bytes.data(), uint32_t(sent[0].bytes.size())));
    uint8_t id[16];
    request.getId(&id);
    Stun::Message challenge;
    challenge.configureForMsTurn();
    challenge.initialise(Stun::ClassError, Stun::MethodAllocate, id, 0);
    challenge.addAttributeU32(Stun::MagicCookie, Stun::kMsTurnMagicCookie);
    challenge.addAttributeError(401);
    challenge.addAttributeBytes(Stun::Realm, reinterpret_cast<const uint8_t*>("edge"), 4);
    // This nonce has 5 bytes and no trailing NULs, unlike the one in Edge::allocate.
    challenge.addAttributeBytes(Stun::Nonce, reinterpret_cast<const uint8_t*>("\"abc\""), 5);
    challenge.addAttributeAddress(Stun::AlternateServer, &alternate, 3479);
    challenge.finalise();
    components[0]->dataReceived(challenge.data(), challenge.size(), &local, 41300, &server, 3478);
    for (int i = 0; i < 2; i++) {
        Ice::Allocation* a = components[i]->m_allocations.getStart();
        EXPECT_TRUE(a->isServer(&alternate, 3479)) << i;
        // Each restarts with a fresh initial Allocate and sends exactly one datagram to the
        // alternate.
        EXPECT_EQ(Ice::InitialTurnAllocationPending, a->m_state) << i;
        sent = owners[i].take();
        ASSERT_EQ(1u, sent.size()) << i;
        EXPECT_TRUE(ipAddressesEqual(&alternate, &sent[0].to)) << i;
        EXPECT_EQ(3479, sent[0].to_port) << i;
    }
    // Components are deregistered before the agent is destroyed, the same order as Edge's
    // destructor.
    components[0]->deregister();
    components[1]->deregister();
    agent->destroy();
}

} // namespace
