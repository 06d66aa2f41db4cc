// The adapter with a TURN relay (coturn on loopback, turnutils_peer as the far end):
// relayed candidate, bind to the peer through channel 0x4000 and the destination it
// gives, media in ChannelData through our egress echoed back unwrapped at the general
// ingress, release on disconnect; the same relay named by media relay service data.
#include "cmake/zq_test_ports.h"
#include "server/common/ice_handler/tests/ice_handler_test_support.h"

#include "protocols/ice/tests/stun_test_support.h"
#include "protocols/sip/sip_message/sip_body_data.h"

#include <fstream>

namespace {

using namespace ice_handler_test;

// Each test gets a coturn server with long-term credentials u and p, a turnutils_peer on loopback
// and a media port. SetUp waits until both children answer. TearDown destroys the agent before the
// media port it was created with.
class IceHandlerTurn : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // After GTEST_SKIP, TearDown still runs with m_dir empty, so no files are removed.
        if (access("/usr/bin/turnserver", X_OK) != 0 || access("/usr/bin/turnutils_peer", X_OK) != 0)
            GTEST_SKIP() << "coturn is not installed";
        runtime();
        char pattern[] = "/tmp/zq_ice_handler_turn_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_dir = pattern;
        // coturn listens on TCP as well as UDP: a kernel-picked UDP port may be an
        // outgoing TCP connection's port already, and coturn then never answers.
        m_port = ZqTestPorts::freePort("127.0.0.1");
        // The relay range follows the listening port and is always even, from 30000 to 49998. For
        // example m_port 40001 gives 40001 % 20000 = 1, then 1 / 2 * 2 = 0, so the relay range is
        // 30000 to 30200.
        const uint16_t relay = uint16_t(30000 + (m_port % 20000) / 2 * 2);
        ASSERT_TRUE(m_server.start({"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                    "--listening-port=" + std::to_string(m_port),
                                    "--min-port=" + std::to_string(relay), "--max-port=" + std::to_string(relay + 200),
                                    "--lt-cred-mech", "--user=u:p", "--realm=zq.test", "--no-tls", "--no-dtls",
                                    "--no-cli", "--allow-loopback-peers", "--pidfile=" + m_dir + "/pid",
                                    "--userdb=" + m_dir + "/db", "--log-file=stdout", "--simple-log"},
                                   m_dir + "/log"));
        m_peer_port = stun_test::freeUdpPort();
        ASSERT_TRUE(m_peer.start({"/usr/bin/turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(m_peer_port)},
                                 "/dev/null"));
        // Both answer once they listen.
        stun_test::LoopbackUdp probe;
        const uint8_t ping[] = {1, 2, 3};
        ASSERT_TRUE(waitUntil([&] {
            // The peer echoes what it receives, so any reply to the three bytes shows it is
            // listening.
            probe.sendTo(ping, sizeof(ping), m_peer_port);
            return !probe.receive(100).empty();
        }));
        ASSERT_TRUE(waitUntil([&] {
            Stun::Message m;
            uint8_t id[16];
            Stun::generateTransactionId(id);
            // A bare Binding request with a fresh transaction id each try is enough to show that
            // coturn's UDP listener is answering.
            m.initialise(Stun::ClassRequest, Stun::MethodBinding, id, 0);
            m.finalise();
            probe.sendTo(m.data(), m.size(), m_port);
            return !probe.receive(100).empty();
        })) << log();
        m_media = loopbackPort();
        ASSERT_NE(nullptr, m_media);
    }
    // The agent goes first, then the port it sends through, then the children. The three files
    // coturn wrote are removed so that rmdir can remove the directory.
    void TearDown() override
    {
        if (m_agent != nullptr)
            m_agent->Destroy();
        if (m_media != nullptr)
            ZqNetworkDataPort::Destroy(m_media);
        m_server.stop();
        m_peer.stop();
        if (!m_dir.empty()) {
            for (const char* f : {"/pid", "/log", "/db"})
                unlink((m_dir + f).c_str());
            rmdir(m_dir.c_str());
        }
    }
    std::string log() const
    {
        std::ifstream in(m_dir + "/log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Searches only component 1's list, up to 8 candidates, and stays false until a relayed
    // candidate shows up.
    bool relayedCandidate(IceCandidate* out)
    {
        IceCandidate list[8];
        const uint32_t n = m_agent->getLocalCandidates(true, list, 8);
        for (uint32_t i = 0; i < n; i++)
            if (list[i].type == IceCandidate::CANDIDATE_TYPE_RELAY) {
                *out = list[i];
                return true;
            }
        return false;
    }

    std::string m_dir;
    uint16_t m_port = 0;
    uint16_t m_peer_port = 0;
    stun_test::Child m_server;
    stun_test::Child m_peer;
    ZqNetworkDataPort* m_media = nullptr;
    ServerIceAgent* m_agent = nullptr;
    RecordingOwner m_owner;
};

TEST_F(IceHandlerTurn, BindThroughTheRelayCarriesMediaAndReleasesOnDisconnect)
{
    ServerTurnDetailsImplementation turn{};
    turn.address = loopback();
    turn.port = m_port;
    strcpy(turn.username, "u");
    strcpy(turn.password, "p");
    const IpAddress lo = loopback();
    m_agent = ServerIceAgent::Create(runtime(), testLogger(), dataLayer(), &lo, m_media, nullptr, &turn, false, false,
                                     false, false, &m_owner, nullptr, nullptr, "turn");
    ASSERT_NE(nullptr, m_agent);
    IceCandidate relayed;
    ASSERT_TRUE(waitUntil([&] { return relayedCandidate(&relayed); })) << log();
    EXPECT_EQ("127.0.0.1", ipAddressToStdString(&relayed.address));
    ASSERT_TRUE(waitUntil([&] { return m_owner.gathered.load() > 0; }));

    // The echo peer is named as the remote binding address on component 1.
    ASSERT_TRUE(m_agent->supplyRemoteBindingAddress(true, &lo, m_peer_port));
    ASSERT_TRUE(waitUntil([&] { return m_owner.bound.load() == 1; })) << log();
    IpAddress destination, peer;
    uint32_t port = 0, channel = 0;
    uint16_t peer_port = 0;
    bool channel_in_use = false;
    // The destination is the relay itself, not the peer: media goes to coturn's listening port on
    // the channel bound for the peer.
    ASSERT_TRUE(m_agent->getDestination(true, &destination, &port, &channel_in_use, &channel, &peer, &peer_port));
    EXPECT_EQ("127.0.0.1", ipAddressToStdString(&destination));
    EXPECT_EQ(m_port, port);
    EXPECT_TRUE(channel_in_use);
    EXPECT_EQ(0x4000u, channel);

    // Media framed for the channel leaves through our egress; the echo comes back to the
    // general ingress without its ChannelData header.
    Received received;
    ZqNetworkDataIngressFilter any;
    any.any = true;
    ZqNetworkDataIngress* ingress = m_media->createIngress(Received::callback, &received, 0, any);
    ASSERT_NE(nullptr, ingress);
    ZqNetworkDataEgress* egress = m_media->createEgress(&destination, port);
    ASSERT_NE(nullptr, egress);
    const std::string payload = "media through the relay";
    // The ChannelData header is channel 0x4000 in two bytes, then the payload's length alone (23
    // here). The resulting 27 bytes are padded to 28, a multiple of four.
    std::vector<uint8_t> frame = {0x40, 0x00, 0x00, uint8_t(payload.size())};
    frame.insert(frame.end(), payload.begin(), payload.end());
    while (frame.size() % 4 != 0)
        frame.push_back(0);
    // Resent on each round of up to 200 ms in case early datagrams are lost. The echo must equal
    // the payload exactly, without header or padding.
    ASSERT_TRUE(waitUntil([&] {
        egress->sendData(frame.data(), uint32_t(frame.size()));
        return waitUntil([&] { return received.contains(payload); }, 200);
    })) << log();
    egress->Destroy();
    ingress->Destroy();

    // A disconnect that the agent starts itself is reported as disconnected but not as failed.
    m_agent->initiateDisconnect();
    ASSERT_TRUE(waitUntil([&] { return m_owner.disconnected.load() > 0; })) << log();
    EXPECT_TRUE(m_agent->disconnected());
    Ice::FAILURE_REASON reason;
    EXPECT_FALSE(m_agent->failed(&reason));
}

TEST_F(IceHandlerTurn, RelayServiceDataNamesTheRelayAndItsCredentials)
{
    // Of the two relays, the first has no UDP port and is passed over, so the relayed candidate
    // must come from the second, the coturn server.
    Sip::MrasResponseData relay{};
    relay.relayCount = 2;
    relay.relays[0].udpPort = 0; // no UDP: passed over
    strcpy(relay.relays[0].hostName, "192.0.2.1");
    relay.relays[1].udpPort = m_port;
    strcpy(relay.relays[1].hostName, "127.0.0.1");
    strcpy(relay.username, "dQ=="); // "u"
    strcpy(relay.password, "cA=="); // "p"
    const IpAddress lo = loopback();
    // No TURN details are passed, so the relay and its credentials come from the service data
    // alone.
    m_agent = ServerIceAgent::Create(runtime(), testLogger(), dataLayer(), &lo, m_media, nullptr, nullptr, false, false,
                                     false, false, &m_owner, &relay, nullptr, "mras");
    ASSERT_NE(nullptr, m_agent);
    IceCandidate relayed;
    ASSERT_TRUE(waitUntil([&] { return relayedCandidate(&relayed); })) << log();
    Ice::FAILURE_REASON reason;
    EXPECT_FALSE(m_agent->failed(&reason));
}

} // namespace
