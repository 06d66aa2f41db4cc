#pragma once
// The per-base record of a component: every transaction is sent from a base found
// through its allocation. Without a TURN server the allocation is Destroyed from the
// start and serves only as the base; the TURN work on it is added separately.

#include "common/include/linked_list/linked_list.h"
#include "protocols/ice/ice_types.h"

#include <cstdint>

class ZqTimer;

namespace Ice {

class ComponentImplementation;

class Allocation
{
public:
    // Null (and nothing left behind) when memory or a timer is refused.
    static Allocation* Create(ComponentImplementation* component, const ComponentHostCandidateConfiguration* entry);
    void destroy();

    bool usesTurnServer() const { return m_config.turn_port != 0 && ipAddressIsValid(&m_config.turn_address); }
    bool isTcpTransport() const;
    bool isMsEdgeServer() const { return m_config.ms_edge_server; }
    // Gives the allocation up: nothing to send without a server, reported at once.
    bool sendDestroyMessage();

    ComponentImplementation* m_component;
    IpAddress m_base_address;
    uint16_t m_base_port;
    ComponentHostCandidateConfiguration m_config;
    LinkedListLink<Allocation> m_link{this};
    LinkedListLink<Allocation> m_expired_link{this};
    TurnAllocationState m_state = Idle;
    IpAddress m_server_address;
    uint16_t m_server_port;
    ZqTimer* m_refresh_timer = nullptr;
    ZqTimer* m_permission_timer = nullptr;
    bool m_relayed_valid = false;
    IpAddress m_relayed_address{};
    uint16_t m_relayed_port = 0;
    bool m_mapped_valid = false;
    IpAddress m_mapped_address{};
    uint16_t m_mapped_port = 0;
    bool m_ms_bandwidth_valid = false;
    uint32_t m_ms_bandwidth = 0;

private:
    Allocation(ComponentImplementation* component, const ComponentHostCandidateConfiguration* entry);
    ~Allocation() = default;
};

} // namespace Ice
