/*
 * Runs SIP over TCP or TLS through the server's connection provider. One provider is made for the
 * whole process, and each transport adds a component to it on an async service of its own. A
 * loopback listener hands every accepted socket to that component through Factory. Each transport
 * runs its service on its own thread; the destructor shuts the listener, then stops and joins that
 * thread.
 */
#include "protocols/sip/testing/sip_real_transport.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>

#include <boost/make_shared.hpp>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_socket_async/async_server.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "server/common/sip_network_connection_provider/server_sip_network_connection_provider.h"

namespace SipTesting
{

namespace
{

// Allocator for the shared provider, backed by malloc and free for both dynamic and static blocks,
// reporting an alignment of 16.
class HeapAllocator : public MemoryAllocator
{
public:
    void* allocateDynamic(uint32_t size, const char*) override { return malloc(size); }
    void releaseDynamic(void* block) override { free(block); }
    void* allocateStatic(uint32_t size, const char*) override { return malloc(size); }
    uint32_t getAlignment() override { return 16; }
};

// Discards every log message from the shared provider.
class QuietLogger : public LoggingInterface
{
public:
    void vMessageLog(LOG_LEVEL, bool, const char*, va_list) override {}
};

class Factory : public async_network::AsyncSocketStateFactory
{
public:
    Factory(ServerSipNetworkConnectionComponent* component, Sip::SipStack* stack)
        : m_component(component), m_stack(stack)
    {
    }
    // Each accepted socket gets its connection state from the component, bound to this transport's
    // stack.
    boost::shared_ptr<async_network::AsyncSocketState> create() override
    {
        return m_component->newIncomingConnectionState(m_stack);
    }

private:
    ServerSipNetworkConnectionComponent* m_component;
    Sip::SipStack* m_stack;
};

// Made on first use; a TLS transport asked for before it names the certificate.
ServerSipNetworkConnectionProvider* shared(const std::string& certificateFile, const std::string& privateKeyFile)
{
    // Function-local statics keep one provider for the whole process, and the mutex serialises its
    // first creation.
    static std::mutex mutex;
    static ServerSipNetworkConnectionProvider* provider = nullptr;
    std::lock_guard<std::mutex> guard(mutex);
    // Only the first successful call uses the file names; later callers get the same provider
    // whatever files they pass. If creation fails, the pointer stays null and the next call tries
    // again.
    if (provider == nullptr) {
        static HeapAllocator allocator;
        static QuietLogger logger;
        ServerSipNetworkConnectionProviderParameters parameters;
        parameters.allocator = &allocator;
        parameters.logger = &logger;
        parameters.num_connections = 600;
        parameters.tx_buffer_num = 750;
        parameters.tx_buffer_size = 1200;
        // snprintf cuts a path longer than the field to fit and always ends it with a terminator.
        snprintf(parameters.certificate_file, sizeof(parameters.certificate_file), "%s", certificateFile.c_str());
        snprintf(parameters.private_key_file, sizeof(parameters.private_key_file), "%s", privateKeyFile.c_str());
        provider = ServerSipNetworkConnectionProvider::Create(&parameters);
    }
    return provider;
}

} // namespace

// m_service is declared before m_thread, so it already exists when the thread copies it; the
// thread runs the service from construction on.
RealStreamTransport::RealStreamTransport()
    : m_service(async_network::create_async_service(false)), m_thread([s = m_service]() { async_network::run(s); })
{
}

std::unique_ptr<RealStreamTransport> RealStreamTransport::Create(Sip::SipStack* stack, bool tls,
                                                                 const std::string& certificateFile,
                                                                 const std::string& privateKeyFile)
{
    ServerSipNetworkConnectionProvider* provider = shared(certificateFile, privateKeyFile);
    if (provider == nullptr)
        return nullptr;
    std::unique_ptr<RealStreamTransport> transport(new RealStreamTransport);
    // The component lives in the shared provider and is served by this transport's own service.
    transport->m_component = provider->addComponent(tls, transport->m_service);
    if (transport->m_component == nullptr)
        return nullptr;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // sin_port stays 0, so the listener takes a port the system chooses, and port() reads it back.
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    // The listener does the TLS handshake with the certificate before the component sees the socket.
    async_network::SSLContext settings;
    settings.certificate_file = certificateFile;
    settings.private_key_file = privateKeyFile;
    transport->m_server = async_network::AsyncServer::create_async_server(
        boost::make_shared<Factory>(transport->m_component, stack), transport->m_service,
        reinterpret_cast<const sockaddr*>(&at), tls ? &settings : nullptr);
    if (!transport->m_server)
        return nullptr;
    // Starts accepting; connections then arrive on the service thread.
    transport->m_server->accept();
    return transport;
}

RealStreamTransport::~RealStreamTransport()
{
    // The listener shuts first so no new connection arrives while the service winds down, and the
    // thread is joined before the service is shut down.
    if (m_server)
        m_server->shutdown();
    async_network::stop(m_service);
    m_thread.join();
    async_network::shutdown(m_service);
}

Sip::NetworkConnectionProvider* RealStreamTransport::provider() const
{
    return m_component;
}

uint16_t RealStreamTransport::port() const
{
    // Requires a listener, which every transport returned by Create has.
    return m_server->getPort();
}

} // namespace SipTesting
