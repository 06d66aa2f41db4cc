// Datagrams from outside as a component receives them: checks, answers, indications.
#include "protocols/ice/fuzz/ice_fuzz_support.h"

#include <cstring>

namespace {

using namespace ice_fuzz;

// One agent with a single loopback host component, remote credentials and one remote candidate on
// port 40001. Inputs are fed into this component.
struct Setup
{
    AgentOwner owner;
    ComponentOwner component_owner;
    Ice::ComponentImplementation* component = nullptr;
    IpAddress lo{};

    // The remote credentials and candidate are set up so that checks and answers have a known peer
    // to match against.
    Setup()
    {
        initialise_runtime();
        ipAddressFromString(&lo, "127.0.0.1", 9);
        Ice::Agent* agent = make_agent(&owner);
        Ice::ComponentConfiguration cc = one_host(lo);
        component = static_cast<Ice::ComponentImplementation*>(agent->registerComponent(&cc, &component_owner));
        agent->activate();
        Ice::AgentAttributes remote{};
        strcpy(remote.username_fragment, "peer");
        strcpy(remote.password, "peer-password");
        agent->setRemoteAgentAttributes(&remote);
        IceCandidate candidate{};
        strcpy(candidate.foundation, "1");
        candidate.priority = 1000;
        candidate.address = lo;
        candidate.port = 40001;
        component->configureRemoteCandidates(&candidate, 1, nullptr);
    }
};

} // namespace

// Each input is handed to the component as one datagram arriving from loopback on port 40000.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built once and shared across all runs, so component state carries over from one input to the
    // next.
    static Setup setup;
    // Inputs longer than 65535 bytes are ignored.
    if (size > 65535)
        return 0;
    // The low bit of the first byte picks the source port. 40001 is the configured remote
    // candidate and 40002 is an unknown source. An empty input uses 40002.
    const uint16_t port = size > 0 && (data[0] & 1) ? 40001 : 40002;
    setup.component->dataReceived(data, static_cast<uint32_t>(size), &setup.lo, 40000, &setup.lo, port);
    // Keep the pair count bounded across runs: new sources become peer-reflexive pairs.
    if (setup.component->m_all_pairs.getLength() > 16) {
        // The same candidate that Setup configured, given to the component again once more than 16
        // pairs exist.
        IceCandidate candidate{};
        strcpy(candidate.foundation, "1");
        candidate.priority = 1000;
        candidate.address = setup.lo;
        candidate.port = 40001;
        setup.component->configureRemoteCandidates(&candidate, 1, nullptr);
    }
    return 0;
}
