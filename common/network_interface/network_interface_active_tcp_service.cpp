// One TCP or TLS service on one address: an external listener or an accept thread.
#include <new>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_interface/network_interface.h"
#include "common/network_interface/network_interface_service_support.h"
#include "common/network_socket/network_socket.h"
#include "common/zq_environment/zq_environment_mutex.h"

// Creates the service record, already linked into the manager's TCP list, then takes one of two
// paths. With an external_fn the listener is handed to that function and no thread is started.
// Otherwise an accept thread owns the socket. Returns null if the record cannot be allocated or
// the thread cannot start.
ActiveTcpService* ActiveTcpService::activate(NetworkInterface* manager, const IpAddress* address,
                                             const NetworkServiceTcpImplementation* descriptor)
{
    ActiveTcpService* service =
        network_service_create(manager, address, descriptor, &manager->m_active_tcp, "ActiveTcpService");
    if (service == nullptr)
        return nullptr;

    if (descriptor->external_fn) {
        const uint32_t traffic_class =
            address->type == IpAddress::IP_ADDRESS_V6 ? descriptor->ipv6_tclass : descriptor->ipv4_dscp;
        service->m_external =
            descriptor->external_fn(descriptor->external_user_data, address, descriptor->port, descriptor->tls,
                                    traffic_class);
        return service;
    }
    // The thread holds its own reference, which network_service_thread_done drops when the loop
    // ends. The thread counter rises before the start so the thread is counted from the outset. On
    // failure both are undone, and deactivate drops the list's reference, which frees the record.
    service->m_ref_count++;
    manager->m_service_threads.fetch_add(1);
    if (!zq_thread_start_impl(acceptThread, service, nullptr, __FILE__, __LINE__, __func__)) {
        manager->m_service_threads.fetch_sub(1);
        service->m_ref_count--;
        service->deactivate();
        return nullptr;
    }
    return service;
}

void ActiveTcpService::deactivate()
{
    // m_stop makes deactivation run once, so a second call cannot drop the list's reference twice.
    if (m_stop)
        return;
    m_stop = true;
    m_link.remove();
    if (m_external) {
        m_external->networkServiceTcpExternal_Deactivate();
        m_external = nullptr;
    }
    // Shutting down the listening socket wakes a blocked accept so the loop sees m_stop. The
    // socket itself is destroyed only in the destructor, once the last reference is gone.
    if (m_tcp_socket)
        m_tcp_socket->shutdown();
    if (m_tls_socket)
        m_tls_socket->shutdown();
    dereference();
}

void ActiveTcpService::dereference()
{
    if (--m_ref_count > 0)
        return;
    // The allocator is read before the destructor runs, because m_manager cannot be used
    // afterwards. The record was built with placement new in the allocator's block, so it is
    // destroyed by hand and then released.
    MemoryAllocator* allocator = m_manager->m_parameters.memory_allocator;
    this->~ActiveTcpService();
    allocator->releaseDynamic(this);
}

ActiveTcpService::~ActiveTcpService()
{
    if (m_tcp_socket)
        m_tcp_socket->destroy();
    if (m_tls_socket)
        m_tls_socket->destroy();
    m_tcp_socket = nullptr;
    m_tls_socket = nullptr;
    m_link.remove();
}

void ActiveTcpService::acceptThread(void* arg)
{
    static_cast<ActiveTcpService*>(arg)->acceptLoop();
}

void ActiveTcpService::acceptLoop()
{
    NetworkInterface* manager = m_manager;
    LoggingInterface* logger = manager->m_parameters.logging_interface;
    const char* kind = m_descriptor.tls ? "TLS" : "TCP";
    // The listening socket is made lazily and retried until it exists: 2000 ms after a creation
    // failure, and 200 ms after a listen failure, with a backlog of 10.
    while (!m_stop) {
        NetworkSocketTcp* listening = m_descriptor.tls ? m_tls_socket : m_tcp_socket;
        if (listening == nullptr) {
            NetworkSocketTcp* socket =
                m_descriptor.tls ? NetworkSocket::createTls(m_descriptor.port, &m_address, nullptr)
                                 : NetworkSocket::createTcp(m_descriptor.port, &m_address);
            if (socket == nullptr) {
                if (logger)
                    logger->messageWarning("creation of %s server socket for %I:%u failed", kind, &m_address,
                                           m_descriptor.port);
                zq_sleep(2000);
                continue;
            }
            network_service_apply_traffic_class(socket, &m_address, m_descriptor.ipv4_dscp, m_descriptor.ipv6_tclass);
            if (!socket->listen(10)) {
                if (logger)
                    logger->messageWarning("listen on %s server socket for %I:%u failed", kind, &m_address,
                                           m_descriptor.port);
                socket->destroy();
                zq_sleep(200);
                continue;
            }
            // Published under the mutex so that a deactivation sees it and shuts it down.
            zq_mutex_lock(manager->m_mutex, __FILE__, __LINE__);
            if (m_descriptor.tls)
                m_tls_socket = socket;
            else
                m_tcp_socket = socket;
            // If deactivate set m_stop before this socket was published, it could not shut the
            // socket down. The loop leaves here instead of blocking in accept, and the destructor
            // destroys the socket.
            const bool stopped = m_stop;
            zq_mutex_unlock(manager->m_mutex, __FILE__, __LINE__);
            if (stopped)
                break;
            if (logger)
                logger->messageInfo("%s server for %I:%u now present", kind, &m_address, m_descriptor.port);
            listening = socket;
        }
        IpAddress remote;
        uint16_t remote_port = 0;
        // A null result, from an error or from the shutdown, pauses 100 ms unless stopping.
        NetworkSocketTcp* accepted = listening->accept(&remote, &remote_port);
        if (accepted) {
            // A connection is kept only when accept_fn exists and returns true, and the callback
            // then owns the socket. Otherwise it is destroyed here and the loop pauses 100 ms.
            const bool kept =
                m_descriptor.accept_fn && m_descriptor.accept_fn(m_descriptor.accept_user_data, accepted, &remote,
                                                                 remote_port);
            if (!kept) {
                accepted->destroy();
                zq_sleep(100);
            }
        } else if (!m_stop) {
            zq_sleep(100);
        }
    }
    network_service_thread_done(this);
}
