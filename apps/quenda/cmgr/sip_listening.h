#pragma once

// SIP over TCP and TLS on every local address: the process's one asynchronous
// service with its thread, the per-service state factories that hand accepted
// sockets to the call manager, and the listener made for each address and
// service by the local-interface manager.

#include "common/network_interface/network_interface.h"
#include "common/network_socket_async/async_server.h"
#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/ssl_context.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>

class LoggingInterface;
class MemoryAllocator;

namespace Quenda::Cmgr {

class Interface;

// The process's one asynchronous service and the thread that runs it.
class AsyncServiceContainer
{
public:
    // Null when the allocation fails; the running flag says whether the thread started.
    static AsyncServiceContainer* Create(MemoryAllocator* allocator, LoggingInterface* logger);

    async_network::AsyncServicePtr m_service;
    LoggingInterface* m_logger = nullptr;
    std::atomic<bool> m_running{false};
};

// Gives every socket a listener accepts its SIP connection state.
class SipSocketStateFactory final : public async_network::AsyncSocketStateFactory
{
public:
    // Null when the allocation fails. Lives for the process.
    static SipSocketStateFactory* Create(MemoryAllocator* allocator, LoggingInterface* logger, Interface* cmgr,
                                         AsyncServiceContainer* service, bool tls);

    boost::shared_ptr<async_network::AsyncSocketState> create() override;
    boost::shared_ptr<async_network::AsyncSocketState> create_for(const sockaddr_storage& peer) override;

    MemoryAllocator* m_allocator = nullptr;
    LoggingInterface* m_logger = nullptr;
    Interface* m_cmgr = nullptr;
    AsyncServiceContainer* m_service = nullptr;
    bool m_tls = false;
};

// One open listener; the local-interface manager deactivates it when its address goes.
class AsyncServerContainer final : public NetworkServiceTcpExternal
{
public:
    explicit AsyncServerContainer(boost::shared_ptr<async_network::AsyncServer> server) : m_server(std::move(server))
    {
    }
    void networkServiceTcpExternal_Deactivate() override;
    ~AsyncServerContainer() override;

    boost::shared_ptr<async_network::AsyncServer> m_server;
};

// The TLS settings of a SIP TLS listener from the "sip" policy and the local certificate.
async_network::SSLContext sipTlsListenerSettings();

// The activation callback of the two service descriptors (user data: the factory).
NetworkServiceTcpExternal* sipServiceActivate(void* factory, const IpAddress* address, uint32_t port, bool tls,
                                              uint32_t dscp);

// The descriptors for the SIP and SIPS ports (0: none of that kind), TCP first;
// a TLS service only with a valid local certificate. Returns how many were filled
// (out holds at least two).
unsigned sipServiceDescriptors(NetworkServiceTcpImplementation* out, uint16_t sipPort, uint16_t sipsPort,
                               bool haveCertificate, SipSocketStateFactory* tcpFactory,
                               SipSocketStateFactory* tlsFactory);

}  // namespace Quenda::Cmgr
