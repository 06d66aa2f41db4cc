// libnice as the peer, through the small driver built beside these tests: RFC 5245 in
// both roles, and its OC2007R2 dialect against our Lync mode.
#include "server/common/ice_handler/tests/ice_handler_test_support.h"
#include "zq_test_paths.h"

namespace {

using namespace ice_handler_test;

// Runs a libnice-based driver (ZQ_NICE_PEER) as a child process against ServerIceAgent on
// loopback. Each NiceScenario sets the role, libnice compatibility mode, component count and our
// Lync flag. Offers are traded through readPeerOffer and sendOurOffer. The peer then reports one
// ready line per component, and the test waits for our nomination. With loopback capture it also
// checks the STUN traffic, and in Lync mode the attribute types of the peer's checks and the
// classes of its answers.
struct NiceScenario
{
    const char* name;
    bool peer_controlling;
    const char* compatibility;
    int components;
    bool lync;
};

class IceHandlerLibnice : public ::testing::TestWithParam<NiceScenario>
{
};

TEST_P(IceHandlerLibnice, BothSidesComplete)
{
    const NiceScenario s = GetParam();
    runtime();
    const IpAddress lo = loopback();
    ZqNetworkDataPort* media = loopbackPort();
    // A control port exists only for two-component scenarios.
    ZqNetworkDataPort* control = s.components == 2 ? loopbackPort() : nullptr;
    Capture capture;
    std::vector<uint16_t> ports = {media->getPortNumber()};
    if (control != nullptr)
        ports.push_back(control->getPortNumber());
    const bool capturing = canCapture();
    if (capturing) {
        ASSERT_TRUE(capture.start(ports));
    } else {
        fprintf(stderr, "no loopback capture here: the datagrams are not read back\n");
    }
    RecordingOwner owner;
    ServerIceAgent* agent = ServerIceAgent::Create(runtime(), testLogger(), dataLayer(), &lo, media, control, nullptr,
                                                   s.lync, false, false, false, &owner, nullptr, nullptr, "RtpSession");
    ASSERT_NE(nullptr, agent);
    // Roles are set up without a conflict: when the peer controls, our agent is made controlled
    // before any exchange.
    if (s.peer_controlling)
        agent->setStunControlling(false);
    PeerProcess peer;
    // The driver takes a role flag, the compatibility name and the component count.
    ASSERT_TRUE(peer.start({ZQ_NICE_PEER, s.peer_controlling ? "1" : "0", s.compatibility,
                            std::to_string(s.components)}));
    Ice::AgentAttributes remote;
    std::vector<IceCandidate> candidates[2];
    ASSERT_TRUE(readPeerOffer(peer, &remote, candidates));
    sendOurOffer(peer, agent, s.components);
    agent->setRemoteAgentAttributes(&remote);
    agent->configureRemoteCandidates(true, candidates[0].data(), uint32_t(candidates[0].size()));
    if (s.components == 2)
        agent->configureRemoteCandidates(false, candidates[1].data(), uint32_t(candidates[1].size()));

    uint16_t peer_port[2] = {};
    // Each "ready <component> <peer port> <our port>" line gives the peer's selected pair. The
    // last field must be the port that component uses on our side.
    for (int i = 0; i < s.components; i++) {
        auto w = words(peer.readLine());
        ASSERT_EQ(4u, w.size()) << (w.empty() ? std::string("no line") : w[0]);
        ASSERT_EQ("ready", w[0]);
        const int component = std::stoi(w[1]);
        peer_port[component - 1] = uint16_t(std::stoi(w[2]));
        EXPECT_EQ(component == 1 ? media->getPortNumber() : control->getPortNumber(), std::stoi(w[3]));
    }
    // Polled because nomination reaches the owner asynchronously.
    ASSERT_TRUE(waitUntil([&] { return owner.chosen.load() > 0; }));
    Ice::NominatedCandidateInformation information;
    ASSERT_TRUE(agent->nominatedCandidateInformationAvailable(&information));
    ASSERT_EQ(s.components, information.count);
    for (int i = 0; i < s.components; i++)
        EXPECT_EQ(peer_port[i], information.entries[i].destination_port);
    peer.writeLine("close");
    peer.stop();
    agent->Destroy();
    ZqNetworkDataPort::Destroy(media);
    if (control != nullptr)
        ZqNetworkDataPort::Destroy(control);
    if (!capturing)
        return;
    expectOnlyGoodStun(capture);
    if (s.lync) {
        // Its checks in the Microsoft format, and its success answers to ours.
        const auto requests = capture.peerField("stun.type == 0x0001", "stun.att.type");
        ASSERT_FALSE(requests.empty());
        for (const std::string& types : requests) {
            EXPECT_NE(std::string::npos, types.find("0x8054")) << types;  // CANDIDATE-IDENTIFIER
            EXPECT_NE(std::string::npos, types.find("0x8070")) << types;  // IMPLEMENTATION-VERSION
        }
        // 0x0101 is a Binding success response and 0x0111 a Binding error response, so the second
        // check rules out any error answer from the peer.
        EXPECT_FALSE(capture.peerField("stun.type == 0x0101", "stun.type").empty());
        EXPECT_TRUE(capture.peerField("stun.type == 0x0111", "stun.type").empty());
    }
}

// The first two cover both roles in plain RFC 5245 with two components; the third runs one
// component with our Lync mode on.
INSTANTIATE_TEST_SUITE_P(Peers, IceHandlerLibnice,
                         ::testing::Values(NiceScenario{"rfc5245_peer_controlled", false, "rfc5245", 2, false},
                                           NiceScenario{"rfc5245_peer_controlling", true, "rfc5245", 2, false},
                                           NiceScenario{"oc2007r2_against_lync_mode", false, "oc2007r2", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
