// One UDP service on one address, read by its own receive thread.
#include <new>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_interface/network_interface.h"
#include "common/network_interface/network_interface_service_support.h"
#include "common/network_socket/network_socket_udp.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"

// Like the TCP service but with no external path: every UDP service gets a receive thread. That
// thread holds an extra reference and is counted in m_service_threads, and both are undone if the
// start fails.
ActiveUdpService* ActiveUdpService::activate(NetworkInterface* manager, const IpAddress* address,
                                             const NetworkServiceUdpImplementation* descriptor)
{
    ActiveUdpService* service =
        network_service_create(manager, address, descriptor, &manager->m_active_udp, "ActiveUdpService");
    if (service == nullptr)
        return nullptr;
    service->m_ref_count++;
    manager->m_service_threads.fetch_add(1);
    if (!zq_thread_start_impl(receiveThread, service, nullptr, __FILE__, __LINE__, __func__)) {
        manager->m_service_threads.fetch_sub(1);
        service->m_ref_count--;
        service->deactivate();
        return nullptr;
    }
    return service;
}

void ActiveUdpService::deactivate()
{
    // Runs once. The shutdown wakes a blocked receiveFrom so the loop sees m_stop.
    if (m_stop)
        return;
    m_stop = true;
    m_link.remove();
    if (m_socket)
        m_socket->shutdown();
    dereference();
}

void ActiveUdpService::dereference()
{
    NetworkInterface* network_interface = m_manager;
    // Callers must hold the manager's mutex, and a mutex reported as definitely unlocked is fatal.
    // network_service_thread_done locks the mutex around its call for that reason.
    if (zq_mutex_get_status(network_interface->m_mutex) == ZqMutexStatus_DefinitelyNotLocked)
        zq_fatal_assert_fail("zq_mutex_get_status(network_interface->mutex) != ZqMutexStatus_DefinitelyNotLocked",
                             __FILE__, __LINE__, __PRETTY_FUNCTION__);
    if (--m_ref_count > 0)
        return;
    // The "no longer present" line is written only when the last reference goes, that is, after
    // both deactivate and the thread have let go.
    if (LoggingInterface* logger = m_manager->m_parameters.logging_interface)
        logger->messageInfo("UDP server for %#I:%u no longer present", &m_address, m_descriptor.port);
    MemoryAllocator* allocator = m_manager->m_parameters.memory_allocator;
    this->~ActiveUdpService();
    allocator->releaseDynamic(this);
}

ActiveUdpService::~ActiveUdpService()
{
    if (m_socket)
        m_socket->destroy();
    m_socket = nullptr;
    m_link.remove();
}

void ActiveUdpService::receiveThread(void* arg)
{
    static_cast<ActiveUdpService*>(arg)->receiveLoop();
}

void ActiveUdpService::receiveLoop()
{
    NetworkInterface* manager = m_manager;
    LoggingInterface* logger = manager->m_parameters.logging_interface;
    // One stack buffer is reused for every datagram, so receive_fn must copy anything it keeps.
    uint8_t buffer[8192];
    while (!m_stop) {
        if (m_socket == nullptr) {
            NetworkSocketUdp* socket = NetworkSocket::createUdp(m_descriptor.port, &m_address);
            if (socket == nullptr) {
                // A failure here goes to zq_printf rather than the logger; the creation is retried
                // every 200 ms.
                zq_printf("UDP server socket for %#I:%u failed\n", &m_address, m_descriptor.port);
                zq_sleep(200);
                continue;
            }
            network_service_apply_traffic_class(socket, &m_address, m_descriptor.ipv4_dscp, m_descriptor.ipv6_tclass);
            // Published under the mutex so that a deactivation sees it and shuts it down.
            zq_mutex_lock(manager->m_mutex, __FILE__, __LINE__);
            m_socket = socket;
            // Same race guard as the TCP loop: a stop seen here leaves the freshly published
            // socket for the destructor.
            const bool stopped = m_stop;
            zq_mutex_unlock(manager->m_mutex, __FILE__, __LINE__);
            if (stopped)
                break;
            if (logger)
                logger->messageInfo("UDP server for %#I:%u now present", &m_address, m_descriptor.port);
        }
        IpAddress from;
        uint16_t from_port = 0;
        // Only a positive length is delivered. Zero or an error pauses 100 ms unless the service
        // is stopping.
        const int received = m_socket->receiveFrom(buffer, sizeof(buffer), &from, &from_port);
        if (received > 0) {
            if (m_descriptor.receive_fn)
                m_descriptor.receive_fn(m_descriptor.user_data, buffer, static_cast<uint32_t>(received), &from,
                                        from_port, &m_address, m_descriptor.port);
        } else if (!m_stop) {
            zq_sleep(100);
        }
    }
    network_service_thread_done(this);
}
