// The adapter with a recording owner: components made from the ports, what reaches the
// agent from a port, the rebind rule for TURN Data indications and the completion record.
#include "server/common/ice_handler/tests/ice_handler_test_support.h"

#include "protocols/ice/ice_component.h"
#include "protocols/ice/stun_message_helper.h"

namespace {

using namespace ice_handler_test;

// Exercises ServerIceAgent directly with a RecordingOwner, feeding its components data by hand
// instead of through a remote agent. Made builds an agent over one loopback port, two ports, or
// the same port twice. Its destructor destroys the agent, then a separate control port, then the
// media port. The tests cover the component count per port layout and dropping the control
// component on an empty remote list. They also cover when a repeated TURN Data indication source
// asks for a rebind, which inbound datagrams count as STUN, and the completion, failure and
// disconnect records. A final test makes an agent with no local address.
struct Made
{
    RecordingOwner owner;
    ZqNetworkDataPort* media = nullptr;
    ZqNetworkDataPort* control = nullptr;
    ServerIceAgent* agent = nullptr;

    void make(bool second_port, bool control_is_media)
    {
        runtime();
        const IpAddress lo = loopback();
        media = loopbackPort();
        // control_is_media hands the same port in for both roles.
        control = second_port ? (control_is_media ? media : loopbackPort()) : nullptr;
        // The name is longer than the agent keeps, so the first test can check how it is cut.
        agent = ServerIceAgent::Create(runtime(), testLogger(), dataLayer(), &lo, media, control, nullptr, false, false,
                                       false, false, &owner, nullptr, nullptr, "RtpSession-with-a-name-longer-than-31");
    }
    ~Made()
    {
        if (agent != nullptr)
            agent->Destroy();
        // A control port that is the media port is destroyed once, through media.
        if (control != nullptr && control != media)
            ZqNetworkDataPort::Destroy(control);
        if (media != nullptr)
            ZqNetworkDataPort::Destroy(media);
    }
};

TEST(IceHandler, ComponentsFollowThePorts)
{
    struct Case
    {
        const char* name;
        bool second_port;
        bool control_is_media;
        uint32_t components;
    } cases[] = {
        {"media and control", true, false, 2},
        {"control is the media port", true, true, 1},
        {"no control port", false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Made m;
        m.make(c.second_port, c.control_is_media);
        ASSERT_NE(nullptr, m.agent);
        // Cut to its first 31 characters.
        EXPECT_STREQ("RtpSession-with-a-name-longer-t", m.agent->m_name);
        // The same port twice gives one component, as does no control port.
        EXPECT_EQ(c.components, m.agent->m_ice_agent->m_component_list.getLength());
        EXPECT_EQ(c.components == 2, m.agent->component(false) != nullptr);
        bool final = false;
        // Right after Create, gathering is done and final, and the owner has heard of it at least
        // once.
        EXPECT_TRUE(m.agent->candidateInformationGathered(&final));
        EXPECT_TRUE(final);
        EXPECT_GE(m.owner.gathered.load(), 1);
        IceCandidate candidates[4];
        ASSERT_EQ(1u, m.agent->getLocalCandidates(true, candidates, 4));
        EXPECT_EQ(m.media->getPortNumber(), candidates[0].port);
        EXPECT_EQ(c.components == 2 ? 1u : 0u, m.agent->getLocalCandidates(false, candidates, 4));
        IpAddress destination;
        uint32_t port;
        bool in_use;
        uint32_t channel;
        IpAddress peer;
        uint16_t peer_port;
        // There is no destination before nomination.
        EXPECT_FALSE(m.agent->getDestination(true, &destination, &port, &in_use, &channel, &peer, &peer_port));
    }
}

TEST(IceHandler, EmptyControlListDropsTheControlComponentForGood)
{
    Made m;
    m.make(true, false);
    Ice::AgentAttributes remote{};
    snprintf(remote.username_fragment, sizeof(remote.username_fragment), "peer");
    snprintf(remote.password, sizeof(remote.password), "peer-password");
    m.agent->setRemoteAgentAttributes(&remote);
    // An empty control list succeeds, but it removes the control component, so later calls for it
    // fail.
    EXPECT_TRUE(m.agent->configureRemoteCandidates(false, nullptr, 0));
    EXPECT_EQ(nullptr, m.agent->component(false));
    EXPECT_EQ(1u, m.agent->m_ice_agent->m_component_list.getLength());
    IceCandidate one{};
    EXPECT_FALSE(m.agent->configureRemoteCandidates(false, &one, 1));
    TextBuffer<char>* none = nullptr;
    EXPECT_FALSE(m.agent->writeRemoteCandidateInfo(false, none, ""));
}

TEST(IceHandler, SecondDataIndicationFromOneSourceAsksForOneRebind)
{
    Made m;
    m.make(false, false);
    ServerIceAgentComponent* c = m.agent->component(true);
    IpAddress a;
    ipAddressFromString(&a, "192.0.2.1", 9);
    IpAddress b;
    ipAddressFromString(&b, "192.0.2.2", 9);
    const uint8_t payload[] = {0x80, 0, 0, 1};
    struct Step
    {
        const IpAddress* source;
        uint16_t port;
        int rebinds_after;
    } steps[] = {{&a, 5000, 0}, {&a, 5000, 1}, {&a, 5000, 1}, {&b, 5000, 1}, {&a, 5001, 1}, {&a, 5001, 1}};
    for (const Step& s : steps) {
        c->dataIndicationPayloadReceived(payload, sizeof(payload), s.source, s.port);
        EXPECT_EQ(s.rebinds_after, m.owner.rebinds.load());
    }
    IpAddress where;
    uint32_t port = 0;
    // The reported port is the latest source's, 5001, not the 5000 that raised the request.
    EXPECT_TRUE(m.agent->rebindRequired(true, &where, &port));
    EXPECT_EQ(5001u, port);
    // The first query consumes the request.
    EXPECT_FALSE(m.agent->rebindRequired(true, &where, &port));
    // None of these payloads reaches the owner as data.
    EXPECT_EQ(0, m.owner.payloads.load());
}

TEST(IceHandler, TruncatedChannelDataNeverReachesTheAgent)
{
    Made m;
    m.make(false, false);
    // The counter is global, so it is compared with its value at the start, not with zero.
    const uint32_t before = ice_num_packets_received.load();
    ServerIceAgentComponent* c = m.agent->component(true);
    const IpAddress lo = loopback();
    // A ChannelData header for channel 0x4000 that claims 32 bytes but has only 3.
    const uint8_t truncated[] = {0x40, 0x00, 0x00, 0x20, 1, 2, 3};
    c->dataReceived(truncated, sizeof(truncated), &lo, 6000);
    // The same channel with a length of 2 and the 2 bytes present; it is still not counted as
    // STUN.
    const uint8_t whole[] = {0x40, 0x00, 0x00, 0x02, 1, 2};
    c->dataReceived(whole, sizeof(whole), &lo, 6000);
    EXPECT_EQ(before, ice_num_packets_received.load()) << "ChannelData is not counted as a received STUN datagram";
    uint8_t id[16];
    Stun::generateTransactionId(id);
    Stun::Message keepalive;
    // A Binding indication with no attributes is counted once and updates the activity time.
    keepalive.initialise(Stun::ClassIndication, Stun::MethodBinding, id, 0);
    keepalive.finalise();
    c->dataReceived(keepalive.data(), keepalive.size(), &lo, 6000);
    EXPECT_EQ(before + 1, ice_num_packets_received.load());
    EXPECT_NE(0u, m.agent->getLastActivityTime());
}

TEST(IceHandler, CompletionWithAZeroPriorityWarnsAndCompletes)
{
    Made m;
    m.make(false, false);
    Ice::NominatedCandidateInformation information{};
    information.count = 1;
    information.entries[0].component_id = 1;
    // A zero local priority is logged as a warning but does not stop completion.
    information.entries[0].local.priority = 0;
    information.entries[0].remote.priority = 7;
    information.entries[0].destination_port = 4242;
    ipAddressFromString(&information.entries[0].destination_address, "127.0.0.1", 9);
    m.agent->iceComplete(&information);
    EXPECT_TRUE(testLogger()->contains("iceComplete() with local / remote candidate priorities 0 / 7"));
    EXPECT_EQ(1, m.owner.chosen.load());
    Ice::NominatedCandidateInformation copy{};
    ASSERT_TRUE(m.agent->nominatedCandidateInformationAvailable(&copy));
    EXPECT_EQ(4242, copy.entries[0].destination_port);
    // A failure after completion is still recorded, with its reason.
    m.agent->iceFailure(Ice::FAILURE_REASON_CANDIDATES_EXHAUSTED);
    Ice::FAILURE_REASON reason = Ice::FAILURE_REASON_UNKNOWN;
    EXPECT_TRUE(m.agent->failed(&reason));
    EXPECT_EQ(Ice::FAILURE_REASON_CANDIDATES_EXHAUSTED, reason);
    // Neither completion nor failure disconnects; only initiateDisconnect does, and
    // asynchronously, hence the wait.
    EXPECT_EQ(0, m.owner.disconnected.load());
    m.agent->initiateDisconnect();
    EXPECT_TRUE(waitUntil([&] { return m.agent->disconnected(); }));
    EXPECT_EQ(1, m.owner.disconnected.load());
}

} // namespace

namespace {

using namespace ice_handler_test;

// Until the program's entry supplies its chosen address, an agent made without one has
// no base to gather on.
TEST(IceHandler, WithoutALocalAddressThereIsNoHostCandidate)
{
    runtime();
    IpAddress none;
    // The call must report no address and leave the out value invalid.
    EXPECT_FALSE(serverMediaGetLocalAddress(&none));
    EXPECT_FALSE(ipAddressIsValid(&none));
    ZqNetworkDataPort* media = loopbackPort();
    RecordingOwner owner;
    // With no address passed and none available, creation still succeeds.
    ServerIceAgent* agent = ServerIceAgent::Create(runtime(), testLogger(), dataLayer(), nullptr, media, nullptr,
                                                   nullptr, false, false, false, false, &owner, nullptr, nullptr, "x");
    ASSERT_NE(nullptr, agent);
    IceCandidate candidates[4];
    EXPECT_EQ(0u, agent->getLocalCandidates(true, candidates, 4));
    // Gathering still reports done even with no host candidate.
    EXPECT_TRUE(agent->candidateInformationGathered(nullptr));
    agent->Destroy();
    ZqNetworkDataPort::Destroy(media);
}

} // namespace
