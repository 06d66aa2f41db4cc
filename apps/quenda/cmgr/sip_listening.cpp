/*
 * Serves SIP over TCP and TLS on the process's single asynchronous network service.
 * AsyncServiceContainer::Create starts the thread that runs that service. One
 * SipSocketStateFactory per transport turns each accepted socket into a SIP connection via the
 * call manager's cmgr_newSipTcpConnection. sipServiceDescriptors registers sipServiceActivate,
 * which for each local address builds a listener on the shared service with that factory, turns
 * off Nagle and wraps the listener in an AsyncServerContainer that deactivation deletes. TLS
 * listeners take their settings from sipTlsListenerSettings.
 */
#include "apps/quenda/cmgr/sip_listening.h"

#include "apps/quenda/cmgr/call_manager.h"
#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_ssl/tls_policy.h"
#include "common/zq_ssl/zq_ssl.h"
#include "server/common/sip_logger/server_sip_traffic_tracer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace Quenda::Cmgr {

namespace {

// The thread keeps its own reference, so the service outlives any container.
struct AsyncServiceThreadArgument
{
    async_network::AsyncServicePtr service;
    LoggingInterface* logger;
};

void asyncServiceThreadFn(void* arg)
{
    // The argument is consumed first: the service reference is moved out and the heap argument
    // deleted before run blocks.
    auto* argument = static_cast<AsyncServiceThreadArgument*>(arg);
    async_network::AsyncServicePtr service = std::move(argument->service);
    LoggingInterface* logger = argument->logger;
    delete argument;
    // run blocks while the service works. A std::exception ends the thread after being logged;
    // other exception types are not caught here.
    try {
        async_network::run(service);
    } catch (const std::exception& e) {
        if (logger != nullptr)
            logger->messageError("asynchronous service stopped: %s", e.what());
    }
}

// A shared pointer that never frees the process-lifetime factory.
struct NonOwning
{
    void operator()(void*) const {}
};

}  // namespace

// Builds the container with placement new in static allocator memory, so it is never deleted. The
// thread receives its own copy of the service pointer. If the thread cannot start, the argument is
// deleted here and m_running goes back to false, but the container is still returned.
AsyncServiceContainer* AsyncServiceContainer::Create(MemoryAllocator* allocator, LoggingInterface* logger)
{
    void* memory = allocator->allocateStatic(sizeof(AsyncServiceContainer), "AsyncServiceContainer");
    if (memory == nullptr)
        return nullptr;
    auto* container = new (memory) AsyncServiceContainer();
    container->m_service = async_network::create_async_service(false);
    container->m_logger = logger;
    container->m_running = true;
    auto* argument = new AsyncServiceThreadArgument{container->m_service, logger};
    if (!zq_thread_start_impl(asyncServiceThreadFn, argument, "async service", __FILE__, __LINE__, __func__)) {
        delete argument;
        container->m_running = false;
    }
    return container;
}

// The factory also lives in static memory and is never deleted, which the NonOwning deleter in
// sipServiceActivate depends on.
SipSocketStateFactory* SipSocketStateFactory::Create(MemoryAllocator* allocator, LoggingInterface* logger,
                                                     Interface* cmgr, AsyncServiceContainer* service, bool tls)
{
    void* memory = allocator->allocateStatic(sizeof(SipSocketStateFactory), "SipSocketStateFactory");
    if (memory == nullptr)
        return nullptr;
    auto* factory = new (memory) SipSocketStateFactory();
    factory->m_allocator = allocator;
    factory->m_logger = logger;
    factory->m_cmgr = cmgr;
    factory->m_service = service;
    factory->m_tls = tls;
    return factory;
}

boost::shared_ptr<async_network::AsyncSocketState> SipSocketStateFactory::create()
{
    if (server_async_trace_enabled && m_logger != nullptr)
        m_logger->messageInfo("SipSocketStateFactory::create(%s)", m_tls ? "encrypted" : "unencrypted");
    // Without a peer, the connection gets a null address and port 0.
    return m_cmgr->cmgr_newSipTcpConnection(m_tls, nullptr, 0);
}

boost::shared_ptr<async_network::AsyncSocketState> SipSocketStateFactory::create_for(const sockaddr_storage& peer)
{
    IpAddress address{};
    uint16_t port = 0;
    ipAddressMakeInvalid(&address);
    // Only IPv4 and IPv6 peers yield an address. Any other family passes the invalid address with
    // port 0.
    if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)
        ipPortFromSockaddrStorage(&address, &port, &peer);
    return m_cmgr->cmgr_newSipTcpConnection(m_tls, &address, port);
}

// Deactivation deletes the container, which is why sipServiceActivate allocates it with new.
void AsyncServerContainer::networkServiceTcpExternal_Deactivate()
{
    delete this;
}

AsyncServerContainer::~AsyncServerContainer()
{
    // The server is shut down before the reference is dropped, so the listener stops even if other
    // copies of the pointer keep the object alive.
    if (m_server)
        m_server->shutdown();
    m_server.reset();
}

async_network::SSLContext sipTlsListenerSettings()
{
    async_network::SSLContext settings;
    const std::string minimum = crypto::tls::get_tls_min_version("sip");
    // "1.0" maps to 0 and "1.1" to 1; any other text maps to 2.
    settings.min_tls_version = minimum == "1.0" ? 0 : minimum == "1.1" ? 1 : 2;
    const std::string trusted = crypto::tls::get_trusted_certs("sip");
    // Verification needs both bit 1 of the "sip" flags and a nonempty trusted file. With the bit
    // set but no file, the listener verifies nothing and sipPeerAllowed refuses the peer instead.
    const bool verify = (crypto::tls::get_tls_flags("sip") & 1) != 0 && !trusted.empty();
    settings.verify_mode = verify ? async_network::SSL_VERIFY_MODE_PEER : async_network::SSL_VERIFY_MODE_NONE;
    settings.ca_file = verify ? trusted : std::string();
    const char* certificate = Ssl::crt_path();
    const char* chain = Ssl::ca_bundle_path();
    const char* key = Ssl::key_path();
    // Null paths from Ssl become empty strings.
    settings.certificate_file = certificate != nullptr ? certificate : "";
    settings.chain_file = chain != nullptr ? chain : "";
    settings.full_chain_file.clear();
    settings.private_key_file = key != nullptr ? key : "";
    settings.cipher_list = crypto::tls::get_cipher_string("sip");
    settings.verify_host.clear();
    ipAddressMakeInvalid(&settings.verify_ip);
    settings.verify_purpose = 0;
    return settings;
}

NetworkServiceTcpExternal* sipServiceActivate(void* user, const IpAddress* address, uint32_t port, bool tls,
                                              uint32_t /*dscp*/)
{
    auto* factory = static_cast<SipSocketStateFactory*>(user);
    LoggingInterface* logger = factory->m_logger;
    // Settings stay default for plain TCP and are only built and logged for TLS; the dscp argument
    // is not used.
    async_network::SSLContext settings;
    if (tls) {
        settings = sipTlsListenerSettings();
        if (logger != nullptr)
            logger->messageInfo("Configuring SIP TLS version to be %s",
                                crypto::tls::get_tls_min_version("sip").c_str());
    }
    sockaddr_storage storage{};
    ipPortToSockaddrStorage(&storage, address, uint16_t(port));
    // The server holds the factory through this pointer. NonOwning keeps the server from freeing
    // the statically allocated factory when the server goes away.
    boost::shared_ptr<async_network::AsyncSocketStateFactory> shared(factory, NonOwning());
    boost::shared_ptr<async_network::AsyncServer> server = async_network::AsyncServer::create_async_server(
        shared, factory->m_service->m_service, reinterpret_cast<const sockaddr*>(&storage), tls ? &settings : nullptr);
    if (!server) {
        if (logger != nullptr)
            logger->messageWarning("failed to start %s async SIP server for %I:%u", tls ? "TLS" : "TCP", address,
                                   unsigned(port));
        return nullptr;
    }
    // Accepted connections take this from the listener. A SIP message is
    // written whole, and one often follows another at once (100 Trying, then
    // the 200): with Nagle's algorithm the second waits for the peer's delayed
    // acknowledgement of the first, up to 40 ms, on a connection that lives
    // on, such as a balancer's.
    const int noDelay = 1;
    // A failed setsockopt only warns, and the listener still opens with send delays on.
    if (server->setsockopt(IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) != 0 && logger != nullptr)
        logger->messageWarning("%s async SIP server for %I:%u: could not turn off send delays: %s", tls ? "TLS" : "TCP",
                               address, unsigned(port), strerror(errno));
    auto* container = new (std::nothrow) AsyncServerContainer(server);
    // If the container cannot be allocated, the new server is shut down so no listener is left
    // without an owner.
    if (container == nullptr) {
        server->shutdown();
        return nullptr;
    }
    // Accepting starts only after the container exists, so every accepting listener can be
    // deactivated.
    server->accept();
    if (logger != nullptr)
        logger->messageInfo("%s async SIP server for %I:%u now present", tls ? "TLS" : "TCP", address, unsigned(port));
    return container;
}

// Fills at most two entries, TCP first, each reset to defaults before its fields are set. Ports
// 5060 and 5061 with a certificate give 2, with TLS at out[1]. Port 5061 alone without a
// certificate gives 0.
unsigned sipServiceDescriptors(NetworkServiceTcpImplementation* out, uint16_t sipPort, uint16_t sipsPort,
                               bool haveCertificate, SipSocketStateFactory* tcpFactory,
                               SipSocketStateFactory* tlsFactory)
{
    unsigned count = 0;
    if (sipPort != 0) {
        out[count] = NetworkServiceTcpImplementation();
        out[count].port = sipPort;
        out[count].tls = false;
        out[count].external_fn = sipServiceActivate;
        out[count].external_user_data = tcpFactory;
        ++count;
    }
    if (sipsPort != 0 && haveCertificate) {
        out[count] = NetworkServiceTcpImplementation();
        out[count].port = sipsPort;
        out[count].tls = true;
        out[count].external_fn = sipServiceActivate;
        out[count].external_user_data = tlsFactory;
        ++count;
    }
    return count;
}

}  // namespace Quenda::Cmgr
