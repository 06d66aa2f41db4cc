/*
 * Creates and destroys a component's Allocation records in memory from the ICE allocator. Create
 * builds the object in place, obtains its refresh and permission timers, and only then appends it
 * to the component's allocation list and counts it. destroy works in reverse: it tears down the
 * channels and TCP states, destroys the timers, and unlinks the expired-list link under the ICE
 * list lock and then the component link. Finally it runs the destructor, returns the memory and
 * counts the destruction.
 */
#include "protocols/ice/ice_allocation.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_timer/zq_timer.h"
#include "protocols/ice/ice_agent.h"
#include "protocols/ice/ice_component.h"
#include "protocols/ice/ice_globals.h"

#include <new>

namespace Ice {

Allocation::Allocation(ComponentImplementation* component, const ComponentHostCandidateConfiguration* entry)
    : m_component(component), m_base_address(entry->base_address), m_base_port(entry->base_port), m_config(*entry),
      m_server_address(entry->turn_address), m_server_port(entry->turn_port)
{
}

Allocation* Allocation::Create(ComponentImplementation* component, const ComponentHostCandidateConfiguration* entry)
{
    void* memory = ice_allocator->allocateDynamic(sizeof(Allocation), "ComponentImplmentation::Allocation");
    if (memory == nullptr)
        return nullptr;
    // Construction uses placement new on raw allocator memory, so teardown must call the
    // destructor explicitly and release the memory through the same allocator.
    Allocation* allocation = new (memory) Allocation(component, entry);
    allocation->m_refresh_timer = ice_timer_system->createTimer();
    allocation->m_permission_timer = ice_timer_system->createTimer();
    // If either timer was refused, whichever one was made is destroyed and the memory is freed.
    // The allocation is not yet on the component's list, so the list is left unchanged.
    if (allocation->m_refresh_timer == nullptr || allocation->m_permission_timer == nullptr) {
        if (allocation->m_refresh_timer != nullptr)
            allocation->m_refresh_timer->Destroy();
        if (allocation->m_permission_timer != nullptr)
            allocation->m_permission_timer->Destroy();
        allocation->~Allocation();
        ice_allocator->releaseDynamic(memory);
        return nullptr;
    }
    allocation->m_link.addToEnd(&component->m_allocations);
    ice_num_allocations_created.fetch_add(1);
    return allocation;
}

void Allocation::destroy()
{
    destroyChannels();
    destroyTcpStates();
    m_refresh_timer->Destroy();
    m_permission_timer->Destroy();
    ICE_LIST_LOCK();
    // Both links must be removed before the memory is released, so that no list still points at
    // it.
    m_expired_link.remove();
    ICE_LIST_UNLOCK();
    m_link.remove();
    this->~Allocation();
    ice_allocator->releaseDynamic(this);
    ice_num_allocations_destroyed.fetch_add(1);
}

bool Allocation::isTcpTransport() const
{
    // Both the agent's TURN-over-TCP setting and a nonzero transport in this entry are needed;
    // either one alone gives false.
    return m_component->m_agent->configuration().turn_over_tcp && m_config.transport != 0;
}

} // namespace Ice
