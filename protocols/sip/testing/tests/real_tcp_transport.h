#pragma once
// The application layer's SIP over TCP and TLS for the stack's tests: one
// connection provider for the program (it lives for the process; its TLS side
// presents the run's test certificate), a component of it per test stack and
// transport, and a loopback listener that hands accepted sockets to it.
// Outgoing TLS is verified against the file named with setTrustedCertificates.
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/make_shared.hpp>

#include "common/logging/logging_interface.h"
#include "common/network_socket_async/async_server.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"
#include "protocols/sip/testing/tests/peer_test_support.h"
#include "server/common/sip_network_connection_provider/server_sip_network_connection_provider.h"

namespace UsageTest
{

// Names the CA file outgoing TLS is verified against ("" for the system store).
void setTrustedCertificates(const std::string& file);

class RealTcpTransport
{
public:
    static std::unique_ptr<RealTcpTransport> Create(Sip::SipStack* stack, bool tls = false)
    {
        ServerSipNetworkConnectionProvider* provider = shared();
        if (provider == nullptr)
            return nullptr;
        std::unique_ptr<RealTcpTransport> transport(new RealTcpTransport);
        transport->m_component = provider->addComponent(tls, transport->m_service);
        if (transport->m_component == nullptr)
            return nullptr;
        sockaddr_in at{};
        at.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
        transport->m_server = async_network::AsyncServer::create_async_server(
            boost::make_shared<Factory>(transport->m_component, stack), transport->m_service,
            reinterpret_cast<const sockaddr*>(&at), nullptr);
        if (!transport->m_server)
            return nullptr;
        transport->m_server->accept();
        return transport;
    }
    ~RealTcpTransport()
    {
        if (m_server)
            m_server->shutdown();
        async_network::stop(m_service);
        m_thread.join();
        async_network::shutdown(m_service);
    }
    Sip::NetworkConnectionProvider* provider() const { return m_component; }
    uint16_t port() const { return m_server->getPort(); }

private:
    class Factory : public async_network::AsyncSocketStateFactory
    {
    public:
        Factory(ServerSipNetworkConnectionComponent* component, Sip::SipStack* stack)
            : m_component(component), m_stack(stack)
        {
        }
        boost::shared_ptr<async_network::AsyncSocketState> create() override
        {
            return m_component->newIncomingConnectionState(m_stack);
        }

    private:
        ServerSipNetworkConnectionComponent* m_component;
        Sip::SipStack* m_stack;
    };
    class QuietLogger : public LoggingInterface
    {
    public:
        void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
    };

    RealTcpTransport() = default;
    static ServerSipNetworkConnectionProvider* shared()
    {
        static ServerSipNetworkConnectionProvider* provider = [] {
            static QuietLogger logger;
            ServerSipNetworkConnectionProviderParameters parameters;
            static SipStackTest::HeapAllocator* allocator = new SipStackTest::HeapAllocator;
            parameters.allocator = allocator;
            parameters.logger = &logger;
            parameters.num_connections = 600;
            parameters.tx_buffer_num = 750;
            parameters.tx_buffer_size = 1200;
            const PeerTest::Certificate& certificate = PeerTest::Certificate::get();
            snprintf(parameters.certificate_file, sizeof(parameters.certificate_file), "%s", certificate.cert.c_str());
            snprintf(parameters.private_key_file, sizeof(parameters.private_key_file), "%s", certificate.key.c_str());
            return ServerSipNetworkConnectionProvider::Create(&parameters);
        }();
        return provider;
    }

    boost::shared_ptr<async_network::AsyncService> m_service = async_network::create_async_service(false);
    std::thread m_thread{[s = m_service]() { async_network::run(s); }};
    ServerSipNetworkConnectionComponent* m_component = nullptr;
    boost::shared_ptr<async_network::AsyncServer> m_server;
};

} // namespace UsageTest
