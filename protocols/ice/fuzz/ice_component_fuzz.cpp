// Datagrams from outside as a component receives them: checks, answers, indications.
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"

#include <cstring>

namespace {

class Helper : public Ice::IceThreadHelper
{
public:
    void notifyTimeout() override {}
};

class AgentOwner : public Ice::AgentOwner
{
public:
    void iceDisconnected(Ice::DISCONNECT_REASON) override {}
    void iceCandidateInformationGathered(bool) override {}
    void iceLogMessage(const char*) override {}
};

class ComponentOwner : public Ice::ComponentOwner
{
public:
    bool sendData(const uint8_t*, uint32_t, const IpAddress*, uint16_t, const IpAddress*, uint16_t) override
    {
        return true;
    }
};

struct Setup
{
    AgentOwner owner;
    ComponentOwner component_owner;
    Ice::ComponentImplementation* component = nullptr;
    IpAddress lo{};

    Setup()
    {
        zq_native_environment_initialise();
        zq_environment_initialise_multithreading(nullptr, true);
        zq_timer_init();
        Ice::initialise(MemoryAllocatorProviderBasic::Create(16), nullptr, nullptr, new Helper());
        ipAddressFromString(&lo, "127.0.0.1", 9);
        Ice::AgentConfiguration c{};
        c.initial_role_controlling = true;
        strcpy(c.software, "Orvel");
        c.keepalive_check_limit = 8;
        c.candidate_setup_timeout_ms = 3000;
        Ice::Agent* agent = Ice::Agent::createAgent(&c, &owner);
        Ice::ComponentConfiguration cc{};
        cc.component_id = 1;
        cc.host_count = 1;
        cc.hosts[0].base_address = lo;
        cc.hosts[0].base_port = 40000;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size > 65535)
        return 0;
    const uint16_t port = size > 0 && (data[0] & 1) ? 40001 : 40002;
    setup.component->dataReceived(data, static_cast<uint32_t>(size), &setup.lo, 40000, &setup.lo, port);
    // Keep the pair count bounded across runs: new sources become peer-reflexive pairs.
    if (setup.component->m_all_pairs.getLength() > 16) {
        IceCandidate candidate{};
        strcpy(candidate.foundation, "1");
        candidate.priority = 1000;
        candidate.address = setup.lo;
        candidate.port = 40001;
        setup.component->configureRemoteCandidates(&candidate, 1, nullptr);
    }
    return 0;
}
