// The ICE agent's per-packet work on a receive thread: answering a peer's check (verify
// USERNAME and MESSAGE-INTEGRITY, build and sign the answer), and a whole completion of
// two agents on one host pair, set against answering the same check with libnice's STUN
// usage code.
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"
#include "protocols/ice/stun_message_helper.h"

#include <benchmark/benchmark.h>
#include <stun/usages/ice.h>

#include <cstring>
#include <vector>

namespace {

// Passed to Ice::initialise. Its timeout notification does nothing, so the benchmarks move the
// agents only through dataReceived.
class Helper : public Ice::IceThreadHelper
{
public:
    void notifyTimeout() override {}
};

// Counts completions. BM_IceCompletion keeps delivering packets until each side's count is
// nonzero.
class AgentOwner : public Ice::AgentOwner
{
public:
    void iceDisconnected(Ice::DISCONNECT_REASON) override {}
    void iceCandidateInformationGathered(bool) override {}
    void iceLogMessage(const char*) override {}
    void iceComplete(const Ice::NominatedCandidateInformation*) override { completes++; }
    int completes = 0;
};

// One outgoing datagram with both of its endpoints, kept so it can be handed to the other agent's
// dataReceived later.
struct Wire
{
    std::vector<uint8_t> bytes;
    IpAddress to;
    uint16_t to_port;
    IpAddress from;
    uint16_t from_port;
};

class ComponentOwner : public Ice::ComponentOwner
{
public:
    // Adds to the byte total on every send but copies the datagram only when keep is set, so the
    // answer benchmark does not grow a vector on each iteration. It reports every send as sent.
    bool sendData(const uint8_t* data, uint32_t length, const IpAddress* from, uint16_t fromPort, const IpAddress* to,
                  uint16_t toPort) override
    {
        if (keep)
            sent.push_back(Wire{std::vector<uint8_t>(data, data + length), *to, toPort, *from, fromPort});
        bytes += length;
        return true;
    }
    bool keep = false;
    std::vector<Wire> sent;
    uint64_t bytes = 0;
};

IpAddress loopback()
{
    IpAddress a;
    ipAddressFromString(&a, "127.0.0.1", 9);
    return a;
}

// Every benchmark calls this first. The static flag makes the environment, timer and Ice set-up
// run once per process, in this order.
void initialiseOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    zq_native_environment_initialise();
    zq_environment_initialise_multithreading(nullptr, true);
    zq_timer_init();
    Ice::initialise(MemoryAllocatorProviderBasic::Create(16), nullptr, nullptr, new Helper());
}

// One agent with a single component on one loopback host port. create must come before destroy,
// and destroy deregisters the component before destroying the agent.
struct Side
{
    AgentOwner owner;
    ComponentOwner component_owner;
    Ice::Agent* agent = nullptr;
    Ice::ComponentImplementation* component = nullptr;

    void create(bool controlling, uint16_t port)
    {
        Ice::AgentConfiguration c{};
        c.initial_role_controlling = controlling;
        strcpy(c.software, "Orvel");
        c.keepalive_check_limit = 8;
        c.candidate_setup_timeout_ms = 3000;
        agent = Ice::Agent::createAgent(&c, &owner);
        Ice::ComponentConfiguration cc{};
        cc.component_id = 1;
        cc.host_count = 1;
        cc.hosts[0].base_address = loopback();
        cc.hosts[0].base_port = port;
        component = static_cast<Ice::ComponentImplementation*>(agent->registerComponent(&cc, &component_owner));
        agent->activate();
    }
    void destroy()
    {
        component->deregister();
        agent->destroy();
    }
};

// Builds the binding request a controlled peer would send to us: USERNAME is our fragment followed
// by ":peer", and MESSAGE-INTEGRITY is keyed with our password. FINGERPRINT is added after the
// integrity attribute, then the message is finalised. The bytes come from one fixed transaction
// id, so each call site replays identical bytes.
std::vector<uint8_t> peerCheck(const Ice::AgentAttributes& ours)
{
    uint8_t id[16];
    Stun::generateTransactionId(id);
    Stun::Message m;
    m.initialise(Stun::ClassRequest, Stun::MethodBinding, id, 0);
    m.addAttributeU32(Stun::Priority, 1853824767);
    m.addAttributeU64(Stun::IceControlled, 42);
    const std::string username = std::string(ours.username_fragment) + ":peer";
    m.addAttributeString(Stun::Username, username.c_str());
    m.addAttributeMessageIntegrity(reinterpret_cast<const uint8_t*>(ours.password), uint32_t(strlen(ours.password)),
                                   false);
    m.addAttributeFingerprint();
    m.finalise();
    return std::vector<uint8_t>(m.data(), m.data() + m.size());
}

void BM_IceAnswerCheck(benchmark::State& state)
{
    initialiseOnce();
    Side side;
    side.create(true, 45000);
    Ice::AgentAttributes peer{};
    strcpy(peer.username_fragment, "peer");
    strcpy(peer.password, "peer-password-0123456789");
    side.agent->setRemoteAgentAttributes(&peer);
    const IpAddress lo = loopback();
    IceCandidate remote{};
    strcpy(remote.foundation, "1");
    remote.priority = 1000;
    remote.address = lo;
    remote.port = 45001;
    side.component->configureRemoteCandidates(&remote, 1, nullptr);
    Ice::AgentAttributes ours;
    side.agent->getLocalAgentAttributes(&ours);
    // The check is built once, outside the timed loop, so only receiving and answering it is
    // measured.
    const std::vector<uint8_t> check = peerCheck(ours);
    for (auto _ : state)
        side.component->dataReceived(check.data(), uint32_t(check.size()), &lo, 45000, &lo, 45001);
    state.SetItemsProcessed(state.iterations());
    side.destroy();
}
BENCHMARK(BM_IceAnswerCheck);

// The same answer by libnice's STUN usage: validate the request and build the reply.
void BM_LibniceAnswerCheck(benchmark::State& state)
{
    initialiseOnce();
    // The validater at 524 uses lengths 9 and 22, which are the lengths of "abcd:peer" and of this
    // password.
    Ice::AgentAttributes ours{};
    strcpy(ours.username_fragment, "abcd");
    strcpy(ours.password, "abcdefghijklmnopqrstuv");
    const std::vector<uint8_t> check = peerCheck(ours);
    StunAgent agent;
    // The list of attributes the libnice agent is told it knows ends with 0.
    static const uint16_t known[] = {STUN_ATTRIBUTE_USERNAME, STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                     STUN_ATTRIBUTE_FINGERPRINT, STUN_ATTRIBUTE_PRIORITY,
                                     STUN_ATTRIBUTE_ICE_CONTROLLED, STUN_ATTRIBUTE_ICE_CONTROLLING,
                                     STUN_ATTRIBUTE_USE_CANDIDATE, 0};
    // Short-term credentials and fingerprint use, matching the attributes peerCheck puts in the
    // request.
    stun_agent_init(&agent, known, STUN_COMPATIBILITY_RFC5389,
                    static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                                     STUN_AGENT_USAGE_USE_FINGERPRINT));
    struct sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(45001);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    StunValidationStatus status = STUN_VALIDATION_SUCCESS;
    for (auto _ : state) {
        // Fresh messages and a 1024-byte buffer on each iteration, with length reset, so each
        // reply is built from the start.
        StunMessage request;
        StunMessage response;
        uint8_t buffer[1024];
        size_t length = sizeof(buffer);
        static uint8_t username[] = "abcd:peer";
        StunDefaultValidaterData validater = {username, 9, reinterpret_cast<uint8_t*>(ours.password), 22};
        status = stun_agent_validate(&agent, &request, check.data(), check.size(), stun_agent_default_validater,
                                     &validater);
        bool control = true;
        stun_usage_ice_conncheck_create_reply(&agent, &request, &response, buffer, &length,
                                              reinterpret_cast<const struct sockaddr_storage*>(&from), sizeof(from),
                                              &control, 7, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
        benchmark::DoNotOptimize(length);
    }
    // Only the status of the last iteration is checked.
    if (status != STUN_VALIDATION_SUCCESS)
        state.SkipWithError("libnice refused the check");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibniceAnswerCheck);

// Two agents, one host pair each, from the remote candidates to both completions.
void BM_IceCompletion(benchmark::State& state)
{
    initialiseOnce();
    const IpAddress lo = loopback();
    // Both agents are created and destroyed inside the loop, so set-up, the exchange and teardown
    // are all timed together.
    for (auto _ : state) {
        Side a;
        Side b;
        a.create(true, 46000);
        b.create(false, 46001);
        // From here on, sent datagrams are queued so they can be delivered to the other side.
        a.component_owner.keep = b.component_owner.keep = true;
        Ice::AgentAttributes aa;
        Ice::AgentAttributes ba;
        a.agent->getLocalAgentAttributes(&aa);
        b.agent->getLocalAgentAttributes(&ba);
        // Each agent gets the other's credentials, then below each gets the other's candidates;
        // getLocalCandidates fills at most 4 and returns the count.
        a.agent->setRemoteAgentAttributes(&ba);
        b.agent->setRemoteAgentAttributes(&aa);
        IceCandidate ac[4];
        IceCandidate bc[4];
        const uint32_t an = a.component->getLocalCandidates(ac, 4);
        const uint32_t bn = b.component->getLocalCandidates(bc, 4);
        a.component->configureRemoteCandidates(bc, bn, nullptr);
        b.component->configureRemoteCandidates(ac, an, nullptr);
        // Within a round, a's queue goes to b, and then b's queue goes to a, including what b just
        // sent in reply. A request and its answer can therefore cross in one round. The loop stops
        // after 20 rounds or when both sides have completed.
        for (int round = 0; round < 20 && (a.owner.completes == 0 || b.owner.completes == 0); round++) {
            for (Side* from : {&a, &b}) {
                Side* to = from == &a ? &b : &a;
                std::vector<Wire> wires;
                // The queue is taken out before delivery, so packets sent in reaction to delivery
                // land in an empty vector rather than in the one being walked.
                wires.swap(from->component_owner.sent);
                for (Wire& w : wires)
                    to->component->dataReceived(w.bytes.data(), uint32_t(w.bytes.size()), &lo, w.to_port, &lo,
                                                w.from_port);
            }
        }
        // A run without completion is flagged, and both sides are still destroyed.
        if (a.owner.completes == 0 || b.owner.completes == 0)
            state.SkipWithError("no completion");
        a.destroy();
        b.destroy();
    }
}
BENCHMARK(BM_IceCompletion);

} // namespace
