#pragma once
// Steps that the TCP and the UDP services take alike.

#include <new>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_interface/network_interface.h"
#include "common/zq_environment/zq_environment_mutex.h"

class NetworkSocket;

// A new service record for one descriptor on one address, already in the manager's list.
template <typename Service, typename Descriptor>
Service* network_service_create(NetworkInterface* manager, const IpAddress* address, const Descriptor* descriptor,
                                LinkedList<Service>* active, const char* tag)
{
    void* block = manager->m_parameters.memory_allocator->allocateDynamic(sizeof(Service), tag);
    if (block == nullptr)
        return nullptr;
    Service* service = new (block) Service();
    service->m_manager = manager;
    service->m_address = *address;
    service->m_descriptor = *descriptor;
    service->m_link.addToEnd(active);
    return service;
}

// The traffic class a service asks for on a fresh socket; 0 leaves the default.
void network_service_apply_traffic_class(NetworkSocket* socket, const IpAddress* address, uint32_t ipv4_dscp,
                                         uint32_t ipv6_tclass);

// The end of a service thread: its reference goes under the manager's mutex.
template <typename Service>
void network_service_thread_done(Service* service)
{
    NetworkInterface* manager = service->m_manager;
    zq_mutex_lock(manager->m_mutex, __FILE__, __LINE__);
    service->dereference();
    zq_mutex_unlock(manager->m_mutex, __FILE__, __LINE__);
    manager->m_service_threads.fetch_sub(1);
}
