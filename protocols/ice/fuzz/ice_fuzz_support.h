#pragma once
// What the ICE fuzzers share: owners that accept everything, the runtime
// set up once, and an agent with one component on a loopback host.

#include <cstring>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"

namespace ice_fuzz {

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

// The environment, timers and ICE on a basic allocator.
inline void initialise_runtime()
{
    zq_native_environment_initialise();
    zq_environment_initialise_multithreading(nullptr, true);
    zq_timer_init();
    Ice::initialise(MemoryAllocatorProviderBasic::Create(16), nullptr, nullptr, new Helper());
}

// A controlling agent.
inline Ice::Agent* make_agent(AgentOwner* owner)
{
    Ice::AgentConfiguration c{};
    c.initial_role_controlling = true;
    strcpy(c.software, "Orvel");
    c.keepalive_check_limit = 8;
    c.candidate_setup_timeout_ms = 3000;
    return Ice::Agent::createAgent(&c, owner);
}

// Component 1 with one host at the address, port 40000.
inline Ice::ComponentConfiguration one_host(const IpAddress& address)
{
    Ice::ComponentConfiguration cc{};
    cc.component_id = 1;
    cc.host_count = 1;
    cc.hosts[0].base_address = address;
    cc.hosts[0].base_port = 40000;
    return cc;
}

} // namespace ice_fuzz
