// Another ICE agent as the peer: aioice on 127.0.0.1 against ServerIceAgent on two
// data-layer ports, in both roles, with a role conflict either way, with a peer-reflexive
// pair only, and with RTCP dropped.
#include "server/common/ice_handler/tests/ice_handler_test_support.h"

#include "common/zq_network_data_layer/zq_network_data_layer.h"
#include "zq_test_paths.h"

namespace {

using namespace ice_handler_test;

// Runs an aioice peer script as a child process and drives ServerIceAgent against it over
// loopback. The two sides trade credentials and candidates as text lines on the child's pipes.
// Each Scenario sets the peer's role, component count, tie-breaker and whether it offers
// candidates, whether we open a control port, and the role we must end in. After nomination one
// tagged datagram goes each way per component and the peer reports what it got. Where loopback
// capture works, the captured STUN traffic and any 487 role-conflict answers are checked too.
const char kPeerScript[] = ZQ_TEST_DATA_DIR "/aioice_peer.py";

struct Scenario
{
    const char* name;
    bool peer_controlling;
    // The number of components the peer gathers and reports; it can be fewer than our ports give,
    // as in rtcp_dropped.
    int peer_components;
    // Passed as-is on the peer's command line; "0" and the largest unsigned 64-bit value make the
    // peer lose or win a role conflict.
    const char* peer_tie_breaker; // "-": aioice's own
    // With no remote candidates, the only pair possible is one learned from the peer's incoming
    // checks.
    bool peer_offers;             // false: we are given no candidates
    // When false the agent gets no control port, so our side has only component 1.
    bool our_control_port;
    // The peer reports its own role as the opposite flag on its "connected" line.
    bool we_end_controlling;
};

// No state of its own; each scenario runs the single test below.
class IceHandlerAioice : public ::testing::TestWithParam<Scenario>
{
};

TEST_P(IceHandlerAioice, CompletesAndCarriesMediaBothWays)
{
    const Scenario s = GetParam();
    // Called only for its effect, ahead of the ports and the agent that use it.
    runtime();
    const IpAddress lo = loopback();
    ZqNetworkDataPort* media = loopbackPort();
    ZqNetworkDataPort* control = s.our_control_port ? loopbackPort() : nullptr;
    ASSERT_NE(nullptr, media);
    Capture capture;
    std::vector<uint16_t> ports = {media->getPortNumber()};
    if (control != nullptr)
        ports.push_back(control->getPortNumber());
    // Without loopback capture the exchange still runs, but the test returns before the packet
    // checks at the end.
    const bool capturing = canCapture();
    if (capturing) {
        ASSERT_TRUE(capture.start(ports));
    } else {
        fprintf(stderr, "no loopback capture here: the datagrams are not read back\n");
    }
    RecordingOwner owner;
    // Loopback is the local base. The first false flag leaves Lync mode off, and the owner records
    // the events that the test polls.
    ServerIceAgent* agent = ServerIceAgent::Create(runtime(), testLogger(), dataLayer(), &lo, media, control, nullptr,
                                                   false, false, false, false, &owner, nullptr, nullptr, "RtpSession");
    ASSERT_NE(nullptr, agent);
    Received received;
    ZqNetworkDataIngressFilter any;
    any.any = true;
    // A catch-all ingress on the media port collects the peer's plain data, which is checked near
    // the end.
    ZqNetworkDataIngress* general = media->createIngress(Received::callback, &received, 0, any);
    ASSERT_NE(nullptr, general);
    // Gathering must be complete before our offer is sent, which happens straight after the
    // peer's.
    EXPECT_TRUE(agent->candidateInformationGathered(nullptr));

    PeerProcess peer;
    // The role flag, component count, tie-breaker and offer flag, all as strings for the script.
    ASSERT_TRUE(peer.start({"/usr/bin/python3", kPeerScript, s.peer_controlling ? "1" : "0",
                            std::to_string(s.peer_components), s.peer_tie_breaker, s.peer_offers ? "1" : "0"}));
    Ice::AgentAttributes remote{};
    std::vector<IceCandidate> remote_candidates[2];
    // Reads the peer's offer until "end". ufrag and pwd lines set the remote credentials, and each
    // "cand <component> <foundation> <priority> <address> <port>" line adds to that component's
    // list.
    for (;;) {
        const std::string line = peer.readLine();
        // An empty line is taken as the peer having ended, which stops the test instead of looping
        // again.
        ASSERT_FALSE(line.empty()) << "peer ended early";
        auto w = words(line);
        if (w[0] == "end")
            break;
        if (w[0] == "ufrag")
            snprintf(remote.username_fragment, sizeof(remote.username_fragment), "%s", w[1].c_str());
        else if (w[0] == "pwd")
            snprintf(remote.password, sizeof(remote.password), "%s", w[1].c_str());
        else if (w[0] == "cand") {
            IceCandidate c{};
            snprintf(c.foundation, sizeof(c.foundation), "%s", w[2].c_str());
            c.priority = uint32_t(std::stoul(w[3]));
            ipAddressFromString(&c.address, w[4]);
            c.port = uint16_t(std::stoi(w[5]));
            // Component 1 goes to index 0 (media) and component 2 to index 1 (control).
            remote_candidates[std::stoi(w[1]) - 1].push_back(c);
        }
    }
    Ice::AgentAttributes ours;
    agent->getLocalAgentAttributes(&ours);
    peer.writeLine(std::string("ufrag ") + ours.username_fragment);
    peer.writeLine(std::string("pwd ") + ours.password);
    for (int component = 1; component <= s.peer_components; component++) {
        IceCandidate local[8];
        // true selects the media component and false the control one.
        const uint32_t n = agent->getLocalCandidates(component == 1, local, 8);
        ASSERT_EQ(1u, n);
        char line[128];
        snprintf(line, sizeof(line), "cand %d %s %u 127.0.0.1 %u", component, local[0].foundation, local[0].priority,
                 local[0].port);
        peer.writeLine(line);
    }
    peer.writeLine("end");
    agent->setRemoteAgentAttributes(&remote);
    // With peer_offers false this list is empty, and the call must still succeed for the media
    // component.
    EXPECT_TRUE(agent->configureRemoteCandidates(true, remote_candidates[0].data(), uint32_t(remote_candidates[0].size())));
    // In rtcp_dropped the peer sent no component 2 lines, so this empty list drops our control
    // component.
    if (s.our_control_port) {
        EXPECT_TRUE(agent->configureRemoteCandidates(false, remote_candidates[1].data(),
                                                     uint32_t(remote_candidates[1].size())));
    }
    // Two components are negotiated only when both sides have a second one; rtcp_dropped has our
    // control port but a one-component peer, so it gives 1.
    const int components = s.our_control_port && s.peer_components == 2 ? 2 : 1;

    // The line is "connected <peer controlling flag>", which must be the opposite of our final
    // role.
    const auto connected = words(peer.readLine());
    ASSERT_EQ(2u, connected.size());
    EXPECT_EQ("connected", connected[0]);
    EXPECT_EQ(s.we_end_controlling ? "0" : "1", connected[1]);
    uint16_t peer_port[2] = {};
    uint16_t our_port[2] = {};
    // Each "pair <component> <peer port> <our port>" line is the selected pair as the peer sees
    // it.
    for (int i = 0; i < s.peer_components; i++) {
        auto w = words(peer.readLine());
        ASSERT_EQ(4u, w.size());
        ASSERT_EQ("pair", w[0]);
        peer_port[std::stoi(w[1]) - 1] = uint16_t(std::stoi(w[2]));
        our_port[std::stoi(w[1]) - 1] = uint16_t(std::stoi(w[3]));
    }
    EXPECT_EQ(media->getPortNumber(), our_port[0]);
    // Nomination reaches the owner asynchronously, so the test polls before reading the agent's
    // record.
    ASSERT_TRUE(waitUntil([&] { return owner.chosen.load() > 0; }));
    Ice::NominatedCandidateInformation information;
    ASSERT_TRUE(agent->nominatedCandidateInformationAvailable(&information));
    ASSERT_EQ(components, information.count);
    IceCandidate control_candidates[8];
    // After nomination the control component keeps a local candidate only if it took part in the
    // session.
    EXPECT_EQ(components == 2 ? 1u : 0u, agent->getLocalCandidates(false, control_candidates, 8));
    for (int i = 0; i < components; i++) {
        EXPECT_EQ(uint32_t(i + 1), information.entries[i].component_id);
        EXPECT_EQ(peer_port[i], information.entries[i].destination_port);
        EXPECT_EQ("127.0.0.1", ipAddressToStdString(&information.entries[i].destination_address));
    }
    // Here both sides start controlling in the conflict scenarios, and the larger tie-breaker
    // keeps the role. A peer with "0" yields, and one with the largest value wins.
    EXPECT_EQ(s.we_end_controlling, agent->m_ice_agent->isControlling());
    if (!s.peer_offers) {
        // With no candidates offered, our agent only learns the peer's address from its checks, so
        // the destination is peer-reflexive.
        EXPECT_EQ(uint32_t(IceCandidate::CANDIDATE_TYPE_PRFLX), information.entries[0].destination_type);
    }

    // Media both ways: through our egress to recvfrom(), and sendto() to our ingress.
    for (int i = 0; i < components; i++) {
        IpAddress destination;
        uint32_t port = 0;
        // Preset to values the call must overwrite, so the false expectation below shows it wrote
        // them.
        bool channel_in_use = true;
        uint32_t channel = 1;
        IpAddress peer_address;
        uint16_t peer_address_port = 1;
        ASSERT_TRUE(agent->getDestination(i == 0, &destination, &port, &channel_in_use, &channel, &peer_address,
                                          &peer_address_port));
        EXPECT_EQ(peer_port[i], port);
        EXPECT_FALSE(channel_in_use);
        // Each component's text leaves from that component's own port.
        ZqNetworkDataPort* from = i == 0 ? media : control;
        ZqNetworkDataEgress* egress = from->createEgress(&destination, port);
        ASSERT_NE(nullptr, egress);
        // Tagged with the component number so the peer's "recv" line can be matched to it.
        const std::string text = "zq-media-" + std::to_string(i + 1);
        EXPECT_TRUE(egress->sendData(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size())));
        egress->Destroy();
    }
    // For each of its components the peer sends "recv <component> <payload hex>". The expected hex
    // is rebuilt from the tag as two lowercase digits per byte.
    for (int i = 0; i < s.peer_components; i++) {
        auto w = words(peer.readLine());
        ASSERT_EQ(3u, w.size());
        EXPECT_EQ("recv", w[0]);
        const std::string expected = "zq-media-" + w[1];
        std::string hex;
        for (unsigned char c : expected) {
            char two[3];
            snprintf(two, sizeof(two), "%02x", c);
            hex += two;
        }
        EXPECT_EQ(hex, w[2]);
    }
    // The peer then sends its own data; its component 1 text must reach the catch-all ingress on
    // our media port.
    EXPECT_EQ("sent", peer.readLine());
    EXPECT_TRUE(waitUntil([&] { return received.contains("peer-data-1"); }));
    // The peer stops first, then the ingress and agent go, and the ports they were made on go
    // last.
    peer.writeLine("close");
    peer.stop();
    general->Destroy();
    agent->Destroy();
    ZqNetworkDataPort::Destroy(media);
    if (control != nullptr)
        ZqNetworkDataPort::Destroy(control);
    if (!capturing)
        return;
    expectOnlyGoodStun(capture, "7a712d6d65646961");
    // A role conflict is refused only by the side with the larger tie-breaker.
    if (s.peer_controlling) {
        const auto ours = capture.errorCodes(true);
        const auto theirs = capture.errorCodes(false);
        // The side that ends controlled had the smaller tie-breaker. It must have sent no error
        // answer, and every error from the winner must be 487.
        const auto& loser = s.we_end_controlling ? theirs : ours;
        EXPECT_TRUE(loser.empty()) << "487 from the smaller tie-breaker";
        for (int code : s.we_end_controlling ? ours : theirs)
            EXPECT_EQ(487, code);
    }
}

// Each case is named after its scenario; the two tie-breaker cases force a role conflict that the
// peer loses and wins.
INSTANTIATE_TEST_SUITE_P(
    Peers, IceHandlerAioice,
    ::testing::Values(Scenario{"peer_controlled_two_components", false, 2, "-", true, true, true},
                      Scenario{"peer_controlling_smallest_tie_breaker", true, 2, "0", true, true, true},
                      Scenario{"peer_controlling_largest_tie_breaker", true, 2, "18446744073709551615", true, true, false},
                      Scenario{"peer_reflexive_only", false, 1, "-", false, false, true},
                      Scenario{"rtcp_dropped", false, 1, "-", true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
