// Datagrams from outside as the adapter's STUN receiver hands them on: ChannelData
// frames (whole or truncated) and STUN messages, to an agent with a remote candidate.
#include "common/memory_allocator/memory_allocator.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_network_data_layer/zq_network_data_layer.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_globals.h"
#include "server/common/ice_handler/server_ice_agent.h"

#include <cstring>

namespace {

// Ignores every report, so the agent's own flags are the only effect of an input; the rebind
// callback keeps the base class's empty body.
class Owner : public ServerIceAgentOwner
{
public:
    void iceAgentOwnerCandidateInformationGathered() override {}
    void iceAgentOwnerDestinationChosen() override {}
    void iceAgentOwnerDisconnected() override {}
    void iceAgentOwnerRemoteAddressBindSucceeded() override {}
    void iceAgentOwnerDataIndicationPayloadReceived(const uint8_t*, uint16_t) override {}
};

struct Setup
{
    Owner owner;
    ServerIceAgent* agent = nullptr;
    NetworkSocketUdp* sink = nullptr;
    uint16_t sink_port = 0;
    IpAddress lo{};

    // Runs once, on the first input, because the instance is a function-local static; every later
    // input reaches the same agent, so state left by one input carries into the next.
    Setup()
    {
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(nullptr, true);
        MemoryAllocator* allocator = MemoryAllocatorProviderBasic::Create(16);
        NetworkSocket::initialise(allocator, nullptr);
        zq_timer_init();
        Ice::initialise(allocator, nullptr, nullptr, nullptr);
        ipAddressFromString(&lo, "127.0.0.1", 9);
        ZqNetworkDataLayerParametersImplementation parameters;
        parameters.allocator = allocator;
        parameters.egress_helper_count = 8;
        ZqNetworkDataLayer* layer = ZqNetworkDataLayer::Create(&parameters);
        // Media port on loopback; port 0 is passed, and the number actually used is read back with
        // getPortNumber for the sink below.
        ZqNetworkDataPort* port = layer->createPort(NetworkSocket::createUdp(0, &lo), false);
        // Answers go to a socket of our own on loopback, never read.
        ZqNetworkDataPort* sink_data_port = layer->createPort(NetworkSocket::createUdp(0, &lo), false);
        sink_port = sink_data_port->getPortNumber();
        // Only a media port is given, so component(false) stays null; there is no TURN and no
        // relay service, so the component gets a bare host candidate.
        agent = ServerIceAgent::Create(allocator, nullptr, layer, &lo, port, nullptr, nullptr, false, false, false,
                                       false, &owner, nullptr, nullptr, "fuzz");
        Ice::AgentAttributes remote{};
        strcpy(remote.username_fragment, "peer");
        strcpy(remote.password, "peer-password");
        // Remote credentials are set so that incoming STUN has a remote username and password to
        // be checked against.
        agent->setRemoteAgentAttributes(&remote);
        IceCandidate candidate{};
        strcpy(candidate.foundation, "1");
        candidate.priority = 1000;
        candidate.address = lo;
        candidate.port = sink_port;
        // A single remote host candidate at loopback and the sink port, the same source that every
        // input claims below, so each datagram comes from a known candidate.
        agent->configureRemoteCandidates(true, &candidate, 1);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    // Inputs larger than any UDP datagram are skipped, which also keeps the cast to uint32_t below
    // exact.
    if (size > 65535)
        return 0;
    // Bypasses the data layer's STUN ingress, so every input reaches the ChannelData and STUN
    // parsing whatever its first bytes are.
    setup.agent->component(true)->dataReceived(data, static_cast<uint32_t>(size), &setup.lo, setup.sink_port);
    return 0;
}
