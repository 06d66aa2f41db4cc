/*
 * Implements the provider and its sub-providers. Create builds fixed pools of transmit buffers and
 * connection entries in static memory, and addComponent adds a sub-provider and starts its pending
 * thread. createConnection takes a free entry for an outgoing socket and starts the connect.
 * newIncomingConnectionState takes one for an accepted socket, or refuses it, and asks the stack
 * to close an idle connection when the table fills. Each pending thread drains its sub-provider's
 * queued connections and keeps retrying any owed room, while process-wide atomic counters record
 * allocations and releases.
 */
#include "server/common/sip_network_connection_provider/server_sip_network_connection_internal.h"

#include <netinet/in.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <new>

#include <boost/make_shared.hpp>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_timer/zq_timer.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"
#include "common/zq_ssl/tls_policy.h"
#include "common/zq_ssl/zq_ssl.h"
#include "protocols/sip/sip_stack/sip_stack.h"
#include "server/common/sip_logger/server_sip_logger.h"

// Pairs of allocated and released counters: their difference is the number in use, as takeTxBuffer
// computes for the high-water mark.
std::atomic<uint32_t> server_sip_network_num_connections_allocated{0};
std::atomic<uint32_t> server_sip_network_num_connections_released{0};
std::atomic<uint32_t> server_sip_network_num_async_created{0};
std::atomic<uint32_t> server_sip_network_num_async_destroyed{0};
std::atomic<uint32_t> server_sip_network_num_async_tx_buffer_created{0};
std::atomic<uint32_t> server_sip_network_num_async_tx_buffer_allocated{0};
std::atomic<uint32_t> server_sip_network_num_async_tx_buffer_released{0};
std::atomic<uint32_t> server_sip_network_num_async_tx_buffer_high_water_mark{0};

// When set, called at the start of every pending-thread pass, after the wait and before any lock
// is taken.
void (*ServerSipNetworkConnectionProvider::s_pending_pass_hook_for_tests)() = nullptr;

namespace {

// Makes buildTlsSettings log the configured minimum TLS version once per process: only the first
// exchange sees false.
std::atomic<bool> g_min_version_logged{false};

const char* orEmpty(const char* text)
{
    return text != nullptr ? text : "";
}

// "sip" minimum TLS version: the layer's 0 allows 1.0, 1 from 1.1, 2 only 1.2.
uint32_t minimumTlsVersion(const std::string& text)
{
    if (text == "1.0")
        return 0;
    if (text == "1.1")
        return 1;
    // Any other text, such as "1.3", falls through to 2.
    return 2;
}

} // namespace

// ---------------------------------------------------------------- provider

ServerSipNetworkConnectionProvider* ServerSipNetworkConnectionProvider::Create(
    const ServerSipNetworkConnectionProviderParameters* parameters)
{
    // A zero buffer count or zero buffer size stops the process here.
    ZQ_FATAL_ASSERT(parameters->tx_buffer_num > 0);
    ZQ_FATAL_ASSERT(parameters->tx_buffer_size > 0);
    MemoryAllocator* allocator = parameters->allocator;
    void* block = allocator->allocateStatic(sizeof(ServerSipNetworkConnectionProviderImplementation),
                                            "ServerSipNetworkConnectionProviderImplementation");
    // A failed provider allocation returns null before any mutex exists.
    if (block == nullptr)
        return nullptr;
    auto* provider = new (block) ServerSipNetworkConnectionProviderImplementation(*parameters);
    // Lock order, outermost first: provider->m_mutex, the stack's connection lock,
    // provider->m_call_up_mutex, provider->m_tx_buffer_free_list_mutex,
    // connection->m_cb_mutex, sub_provider->m_pending_connection_list_mutex.
    provider->m_mutex = zq_mutex_create("provider->m_mutex", __FILE__, __LINE__);
    provider->m_call_up_mutex = zq_mutex_create("provider->m_call_up_mutex", __FILE__, __LINE__);
    // The third mutex is made only when the first two exist. The single null check below therefore
    // catches a failure of any of them, and the destructor destroys just those that were made.
    if (provider->m_mutex != nullptr && provider->m_call_up_mutex != nullptr)
        provider->m_tx_buffer_free_list_mutex =
            zq_mutex_create("provider->m_tx_buffer_free_list_mutex", __FILE__, __LINE__);
    if (provider->m_tx_buffer_free_list_mutex == nullptr) {
        provider->~ServerSipNetworkConnectionProviderImplementation();
        return nullptr; // a static block is not given back
    }

    // Counts the buffers built. The loop stops at the first failed allocation, and the provider is
    // still returned with fewer than tx_buffer_num buffers.
    uint32_t made = 0;
    for (uint32_t i = 0; i < parameters->tx_buffer_num; ++i) {
        auto* bytes = static_cast<uint8_t*>(
            allocator->allocateStatic(parameters->tx_buffer_size, "SIP network connection buffer bytes"));
        if (bytes == nullptr) {
            provider->trace("unable to allocate SIP network provider tx buffer %u / %u (size %u)", i,
                            parameters->tx_buffer_num, parameters->tx_buffer_size);
            break;
        }
        void* record = allocator->allocateStatic(sizeof(ServerSipNetworkConnectionTxBuffer),
                                                 "ServerSipNetworkConnectionTxBuffer");
        if (record == nullptr) {
            provider->trace("unable to allocate SIP network provider tx buffer %u / %u", i, parameters->tx_buffer_num);
            break;
        }
        auto* buffer = new (record) ServerSipNetworkConnectionTxBuffer();
        buffer->m_bytes = bytes;
        buffer->m_size = parameters->tx_buffer_size;
        buffer->m_link.addToEnd(&provider->m_tx_buffer_free_list);
        ++server_sip_network_num_async_tx_buffer_created;
        ++made;
    }
    provider->trace("allocated %u SIP tx buffers of size %u", made, parameters->tx_buffer_size);

    // Each entry is built in place with its index j. As with the buffers, a failed allocation ends
    // the loop and the table keeps the entries already built.
    for (uint32_t j = 0; j < parameters->num_connections; ++j) {
        void* memory = allocator->allocateStatic(sizeof(ServerSipConnection), "ServerSipConnection");
        if (memory == nullptr) {
            provider->trace("unable to create SIP network provider connection %u / %u", j,
                            parameters->num_connections);
            break;
        }
        new (memory) ServerSipConnection(provider, j);
    }
    return provider;
}

// Only the mutexes are destroyed; the buffers and entries live in static memory.
ServerSipNetworkConnectionProviderImplementation::~ServerSipNetworkConnectionProviderImplementation()
{
    if (m_tx_buffer_free_list_mutex != nullptr)
        zq_mutex_destroy(m_tx_buffer_free_list_mutex, __FILE__, __LINE__);
    if (m_call_up_mutex != nullptr)
        zq_mutex_destroy(m_call_up_mutex, __FILE__, __LINE__);
    if (m_mutex != nullptr)
        zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
}

void ServerSipNetworkConnectionProviderImplementation::trace(const char* format, ...) const
{
    // A relaxed load is enough for this on/off check, which only gates logging.
    if (!server_async_trace_enabled.load(std::memory_order_relaxed) || m_parameters.logger == nullptr)
        return;
    va_list args;
    va_start(args, format);
    m_parameters.logger->vMessageLog(LOG_LEVEL_INFO, false, format, args);
    va_end(args);
}

void ServerSipNetworkConnectionProviderImplementation::traceWarning(const char* format, ...) const
{
    if (!server_async_trace_enabled.load(std::memory_order_relaxed) || m_parameters.logger == nullptr)
        return;
    va_list args;
    va_start(args, format);
    m_parameters.logger->vMessageLog(LOG_LEVEL_WARNING, false, format, args);
    va_end(args);
}

// True when traffic tracing is on globally or the SIP logger reports itself enabled, but never
// without a logger: callers log through m_parameters.logger once this returns true.
bool ServerSipNetworkConnectionProviderImplementation::trafficTracing() const
{
    if (m_parameters.logger == nullptr)
        return false;
    if (server_sip_traffic_trace_enabled.load(std::memory_order_relaxed))
        return true;
    return m_parameters.sip_logger != nullptr && m_parameters.sip_logger->sipLogger_isEnabled(nullptr);
}

ServerSipNetworkConnectionComponent* ServerSipNetworkConnectionProviderImplementation::addComponent(
    bool encrypted, boost::shared_ptr<async_network::AsyncService> service)
{
    // m_mutex is held throughout, so writeNetworkBuffersInfo, which walks m_sub_providers under
    // it, never sees a half-built sub-provider.
    ZQ_LOCK(m_mutex);
    void* block = m_parameters.allocator->allocateDynamic(sizeof(ServerSipNetworkConnectionSubProvider),
                                                          "ServerSipNetworkConnectionSubProvider");
    if (block == nullptr) {
        ZQ_UNLOCK(m_mutex);
        return nullptr;
    }
    auto* sub_provider = new (block) ServerSipNetworkConnectionSubProvider(this, encrypted, std::move(service));
    sub_provider->m_link.addToEnd(&m_sub_providers);
    sub_provider->m_pending_connection_list_mutex =
        zq_mutex_create("sub_provider->m_pending_connection_list_mutex", __FILE__, __LINE__);
    // Failure to make the mutex, the semaphore or the thread is fatal rather than reported through
    // a null return.
    ZQ_FATAL_ASSERT(sub_provider->m_pending_connection_list_mutex != NULL);
    sub_provider->m_pending_connection_semaphore = zq_native_semaphore_create(0);
    ZQ_FATAL_ASSERT(sub_provider->m_pending_connection_semaphore != NULL);
    const bool thread_running = zq_thread_start_impl(ServerSipNetworkConnectionSubProvider::pendingThreadMain,
                                                     sub_provider, encrypted ? "sip_tls_pending" : "sip_tcp_pending",
                                                     __FILE__, __LINE__, __func__);
    ZQ_FATAL_ASSERT(thread_running);
    ZQ_UNLOCK(m_mutex);
    return sub_provider;
}

void ServerSipNetworkConnectionProviderImplementation::configureDscp(const ServerDscpSetting* setting)
{
    ZQ_LOCK(m_mutex);
    m_dscp = *setting;
    ZQ_UNLOCK(m_mutex);
}

bool ServerSipNetworkConnectionProviderImplementation::tableFull() const
{
    return m_free_connections.getLength() == 0;
}

ServerSipConnection* ServerSipNetworkConnectionProviderImplementation::takeFreeConnection()
{
    ServerSipConnection* connection = m_free_connections.getStart();
    if (connection != nullptr)
        connection->m_link.remove();
    return connection;
}

ServerSipNetworkConnectionTxBuffer* ServerSipNetworkConnectionProviderImplementation::takeTxBuffer()
{
    // An empty list gives null; otherwise the block's fill and acknowledge counts are reset and
    // the high-water mark of blocks in use may rise.
    ServerSipNetworkConnectionTxBuffer* buffer = m_tx_buffer_free_list.removeStart();
    if (buffer == nullptr)
        return nullptr;
    buffer->m_acknowledged = 0;
    buffer->m_filled = 0;
    const uint32_t allocated = ++server_sip_network_num_async_tx_buffer_allocated;
    const uint32_t in_use = allocated - server_sip_network_num_async_tx_buffer_released.load();
    uint32_t mark = server_sip_network_num_async_tx_buffer_high_water_mark.load();
    // The mark only moves up. Take 10 blocks taken and 7 returned: in_use is 3, so a stored mark
    // of 2 is swapped for 3. If another thread changed the mark meanwhile, compare_exchange_weak
    // reloads it and the loop retries only while 3 still exceeds it.
    while (in_use > mark && !server_sip_network_num_async_tx_buffer_high_water_mark.compare_exchange_weak(mark, in_use)) {
    }
    return buffer;
}

void ServerSipNetworkConnectionProviderImplementation::returnTxBuffer(ServerSipNetworkConnectionTxBuffer* buffer)
{
    buffer->m_link.addToEnd(&m_tx_buffer_free_list);
    ++server_sip_network_num_async_tx_buffer_released;
}

void ServerSipNetworkConnectionProviderImplementation::writeNetworkBuffersInfo()
{
    LoggingInterface* logger = m_parameters.logger;
    if (logger == nullptr)
        return;
    // Locks m_mutex, then m_call_up_mutex, with m_tx_buffer_free_list_mutex nested inside, keeping
    // the order set out in Create. m_call_up_mutex is held per sub-provider so entries cannot
    // change lists while that sub-provider is listed.
    ZQ_LOCK(m_mutex);
    ZQ_LOCK(m_call_up_mutex);
    const uint32_t free_connections = m_free_connections.getLength();
    ZQ_UNLOCK(m_call_up_mutex);
    ZQ_LOCK(m_tx_buffer_free_list_mutex);
    const uint32_t free_buffers = m_tx_buffer_free_list.getLength();
    ZQ_UNLOCK(m_tx_buffer_free_list_mutex);
    logger->messageInfo("SIP connections free = %u, tx buffers free = %u", free_connections, free_buffers);

    for (ServerSipNetworkConnectionSubProvider* sub_provider : m_sub_providers) {
        ZQ_LOCK(m_call_up_mutex);
        logger->messageInfo("  sub provider %p (%s): connections = %u", static_cast<void*>(sub_provider),
                            sub_provider->m_encrypted ? "encrypted" : "unencrypted",
                            sub_provider->m_connections.getLength());
        for (ServerSipConnection* connection : sub_provider->m_connections) {
            ZQ_LOCK(m_tx_buffer_free_list_mutex);
            const uint32_t queued = connection->m_tx_buffers.getLength();
            ZQ_UNLOCK(m_tx_buffer_free_list_mutex);
            // The remote part stays empty unless the entry holds a valid address.
            char remote[64] = "";
            if (ipAddressIsValid(&connection->m_remote_address))
                zq_sprintf(remote, sizeof(remote), " (%#I:%u)", &connection->m_remote_address,
                           unsigned(connection->m_remote_port));
            logger->messageInfo("    conn %s, state %u (%u/%u/%u), txBuffers=%u%s", connection->m_name,
                                connection->m_state, unsigned(connection->m_request_destroy_received != 0),
                                unsigned(connection->m_closed_reported != 0),
                                unsigned(connection->m_write_failed != 0), queued, remote);
        }
        ZQ_UNLOCK(m_call_up_mutex);
    }
    ZQ_UNLOCK(m_mutex);
}

// ---------------------------------------------------------------- sub-provider

ServerSipNetworkConnectionSubProvider::ServerSipNetworkConnectionSubProvider(
    ServerSipNetworkConnectionProviderImplementation* provider, bool encrypted,
    boost::shared_ptr<async_network::AsyncService> service)
    : m_provider(provider), m_link(this), m_encrypted(encrypted), m_service(std::move(service))
{
}

ServerSipNetworkConnectionSubProvider::~ServerSipNetworkConnectionSubProvider()
{
    // The sub-provider may be destroyed only after every entry has left both of its lists.
    ZQ_FATAL_ASSERT(m_connections.getLength() == 0);
    ZQ_FATAL_ASSERT(m_pending_connections.getLength() == 0);
    m_service.reset();
    m_link.remove();
}

Sip::NetworkProvider::NETWORK_PROVIDER_TYPE ServerSipNetworkConnectionSubProvider::getType() const
{
    return m_encrypted ? NETWORK_PROVIDER_TYPE_TLS : NETWORK_PROVIDER_TYPE_TCP;
}

bool ServerSipNetworkConnectionSubProvider::buildTlsSettings(const Sip::NetworkConnectionCreateParameters* parameters,
                                                             async_network::SSLContext* settings, const char* name)
{
    // The minimum version, ciphers, trusted file and flags are read again for every outgoing TLS
    // connection.
    const std::string min_version = crypto::tls::get_tls_min_version("sip");
    if (!g_min_version_logged.exchange(true) && m_provider->m_parameters.logger != nullptr)
        m_provider->m_parameters.logger->messageInfo("SIP Server Minimum TLS version configured to be %s",
                                                     min_version.c_str());
    settings->min_tls_version = minimumTlsVersion(min_version);
    settings->cipher_list = crypto::tls::get_cipher_string("sip");

    // The server is always checked: by the name the stack gives, else by its address;
    // against the configured trusted file, else the system's store.
    const std::string trusted = crypto::tls::get_trusted_certs("sip");
    // Reads the lowest bit of the "sip" TLS flags. When it is set, a missing or unreadable trusted
    // file refuses the connection instead of falling back to the OpenSSL default certificate file.
    const bool enforce = (crypto::tls::get_tls_flags("sip") & 1) != 0;
    if (!trusted.empty() && access(trusted.c_str(), R_OK) == 0) {
        settings->ca_file = trusted;
    } else if (enforce) {
        if (m_provider->m_parameters.logger != nullptr)
            m_provider->m_parameters.logger->messageWarning(
                "connection %s: outgoing TLS connection to %#I:%u refused - no readable trusted certificate file",
                name, &parameters->remoteAddress, unsigned(parameters->remotePort));
        return false;
    } else {
        settings->ca_file = X509_get_default_cert_file();
    }
    settings->verify_mode = async_network::SSL_VERIFY_MODE_PEER;
    if (parameters->peerName[0] != '\0')
        settings->verify_host.assign(parameters->peerName, strnlen(parameters->peerName, sizeof(parameters->peerName)));
    if (parameters->addressCheck || parameters->peerName[0] == '\0')
        settings->verify_ip = parameters->remoteAddress;
    if (parameters->hostNameFlag)
        settings->verify_purpose = 2;

    // A client certificate and key are configured only when the stack asks for a local
    // certificate.
    if (parameters->localCertificate) {
        const ServerSipNetworkConnectionProviderParameters& p = m_provider->m_parameters;
        // A configured full-chain file takes precedence, with the certificate and chain files
        // added only when set. Otherwise each path falls back to the process-wide one.
        if (p.full_chain_file[0] != '\0') {
            settings->full_chain_file = p.full_chain_file;
            if (p.certificate_file[0] != '\0')
                settings->certificate_file = p.certificate_file;
            if (p.chain_file[0] != '\0')
                settings->chain_file = p.chain_file;
        } else {
            // The process-wide paths are null when not set (no bundle file, say): left empty then.
            settings->certificate_file = orEmpty(p.certificate_file[0] != '\0' ? p.certificate_file : Ssl::crt_path());
            settings->chain_file = orEmpty(p.chain_file[0] != '\0' ? p.chain_file : Ssl::ca_bundle_path());
        }
        settings->private_key_file = orEmpty(p.private_key_file[0] != '\0' ? p.private_key_file : Ssl::key_path());
    }
    return true;
}

Sip::NetworkConnectionInterface* ServerSipNetworkConnectionSubProvider::createConnection(
    Sip::NetworkConnectionImplementation* implementation, const Sip::NetworkConnectionCreateParameters* parameters)
{
    ServerSipNetworkConnectionProviderImplementation* provider = m_provider;
    // The whole setup, up to starting the connect, runs under m_call_up_mutex, which is released
    // on every return path, giveBack included. An empty free list returns null at once, as no room
    // is made for outgoing connections.
    ZQ_LOCK(provider->m_call_up_mutex);
    ServerSipConnection* connection = provider->takeFreeConnection();
    if (connection == nullptr) {
        ZQ_UNLOCK(provider->m_call_up_mutex);
        return nullptr;
    }
    connection->resetForUse();
    connection->m_sub_provider = this;
    connection->m_link.addToEnd(&m_connections);
    connection->m_stack_connection = implementation;
    connection->m_remote_address = parameters->remoteAddress;
    connection->m_remote_port = parameters->remotePort;
    const char* kind = m_encrypted ? "encrypted " : "";
    provider->trace("connection %s: allocated for outgoing %sconnection to %#I:%u", connection->m_name, kind,
                    &connection->m_remote_address, unsigned(connection->m_remote_port));
    if (provider->trafficTracing())
        provider->m_parameters.logger->messageInfo("SIP trace #%s%c: allocated for outgoing %sconnection to %#I:%u",
                                                   connection->m_name, '>', kind, &connection->m_remote_address,
                                                   unsigned(connection->m_remote_port));
    connection->m_state = ServerSipConnectionState_Connecting;

    // Puts the entry back on the free list as Idle with released canaries and unlocks. It returns
    // null so each failure can be written as return giveBack().
    auto giveBack = [&]() {
        connection->m_async.reset();
        connection->m_stack_connection = nullptr;
        connection->m_sub_provider = nullptr;
        connection->m_state = ServerSipConnectionState_Idle;
        connection->m_canary_header = ServerSipConnection::SIP_CONNECTION_CANARY_HEADER_RELEASED;
        connection->m_canary_trailer = ServerSipConnection::SIP_CONNECTION_CANARY_TRAILER_RELEASED;
        connection->m_link.addToEnd(&provider->m_free_connections);
        ZQ_UNLOCK(provider->m_call_up_mutex);
        return nullptr;
    };

    connection->m_async = ServerSipConnectionAsync::Create(connection, provider->m_parameters.logger);
    if (!connection->m_async)
        return giveBack();

    async_network::AsyncSocketPtr socket;
    if (m_encrypted) {
        async_network::SSLContext settings;
        if (!buildTlsSettings(parameters, &settings, connection->m_name))
            return giveBack();
        socket = async_network::AsyncSocket::create_async_socket(connection->m_async, m_service, &settings);
    } else {
        socket = async_network::AsyncSocket::create_async_socket(connection->m_async, m_service);
    }
    if (!socket)
        return giveBack();
    connection->m_async->setSocket(socket);

    const ServerDscpSetting dscp = provider->m_dscp;
    if (parameters->remoteAddress.type == IpAddress::IP_ADDRESS_V4 && dscp.ipv4_dscp != 0) {
        provider->trace("connection %s: configuring IPv4 DSCP 0x%02X", connection->m_name, dscp.ipv4_dscp);
        // The DSCP value goes in the top six bits of the TOS byte: a setting of 0x0A becomes 0x28,
        // and the mask keeps the result to one byte.
        const int value = int((dscp.ipv4_dscp * 4) & 0xFF);
        // A failed setsockopt is only logged as a warning; the connection still proceeds.
        if (socket->setsockopt(IPPROTO_IP, IP_TOS, &value, sizeof(value)) != 0) {
            const int error = errno;
            provider->traceWarning("connection %s: unable to set IPv4 DSCP: %s", connection->m_name, strerror(error));
        }
    } else if (parameters->remoteAddress.type == IpAddress::IP_ADDRESS_V6 && dscp.ipv6_traffic_class != 0) {
        provider->trace("connection %s: configuring IPv6 TClass 0x%02X", connection->m_name, dscp.ipv6_traffic_class);
        const int value = int((dscp.ipv6_traffic_class * 4) & 0xFF);
        socket->setsockopt(IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof(value));
    }

    sockaddr_storage remote{};
    ipPortToSockaddrStorage(&remote, &parameters->remoteAddress, parameters->remotePort);
    // Starts an asynchronous connect; its result arrives later through connect_cb on the
    // connection's async object.
    socket->connect(reinterpret_cast<const sockaddr*>(&remote), nullptr);
    ZQ_UNLOCK(provider->m_call_up_mutex);
    // Counted only once the connect has been started, so setups that failed are not counted as
    // allocations.
    ++server_sip_network_num_connections_allocated;
    return connection;
}

boost::shared_ptr<async_network::AsyncSocketState> ServerSipNetworkConnectionSubProvider::newIncomingConnectionState(
    Sip::SipStack* stack, const IpAddress* peer, uint16_t peerPort)
{
    ServerSipNetworkConnectionProviderImplementation* provider = m_provider;
    provider->trace("$RED$ServerSipNetworkConnectionSubProvider: new async connection");
    // The entry is taken under m_mutex and m_call_up_mutex. The inner lock is dropped while the
    // async object is created and taken again to list the entry, and an empty return refuses the
    // socket.
    ZQ_LOCK(provider->m_mutex);
    ZQ_LOCK(provider->m_call_up_mutex);
    ServerSipConnection* connection = provider->takeFreeConnection();
    if (connection != nullptr) {
        connection->resetForUse();
        connection->m_state = ServerSipConnectionState_Accepting;
        connection->m_sub_provider = this;
        connection->m_sip_stack = stack;
        // Kept off every list until its state object exists.
    }
    // Room is made once this one has taken the last entry, not later, since a closure
    // frees its entry only once the transport has gone: the newcomer after this one
    // finds room. While an entry is free nothing is closed.
    const bool makeRoom = provider->tableFull();
    ZQ_UNLOCK(provider->m_call_up_mutex);
    if (connection == nullptr) {
        ZQ_UNLOCK(provider->m_mutex);
        const uint64_t now = zq_timer_now();
        // No entry is left, so the stack is asked to close one idle connection straight away. Room
        // is owed to the pending thread when none can go, and this socket is refused either way.
        if (stack != nullptr && !stack->closeIdleConnectionForRoom(now))
            oweRoom(stack);
        uint32_t held = 0;
        LoggingInterface* logger = provider->m_parameters.logger;
        IpAddress unknown{};
        ipAddressMakeInvalid(&unknown);
        // The rate-limited warning prints an invalid address when the caller gave no peer.
        if (logger != nullptr && provider->m_limit_log.admit(now, &held))
            logger->messageWarning("SIP: connection limit reached: every one of the %u connections is in use, "
                                   "no new %sconnection is taken from %#I:%u (%u more not logged)",
                                   unsigned(provider->m_parameters.num_connections), m_encrypted ? "TLS " : "",
                                   peer != nullptr ? peer : &unknown, unsigned(peerPort), held);
        return {};
    }
    connection->m_async = ServerSipConnectionAsync::Create(connection, provider->m_parameters.logger);
    // Relocked both to return the entry on failure and to list it on success.
    ZQ_LOCK(provider->m_call_up_mutex);
    if (!connection->m_async) {
        connection->m_sub_provider = nullptr;
        connection->m_sip_stack = nullptr;
        connection->m_state = ServerSipConnectionState_Idle;
        connection->m_canary_header = ServerSipConnection::SIP_CONNECTION_CANARY_HEADER_RELEASED;
        connection->m_canary_trailer = ServerSipConnection::SIP_CONNECTION_CANARY_TRAILER_RELEASED;
        connection->m_link.addToEnd(&provider->m_free_connections);
        ZQ_UNLOCK(provider->m_call_up_mutex);
        ZQ_UNLOCK(provider->m_mutex);
        return {};
    }
    connection->m_link.addToEnd(&m_connections);
    ZQ_UNLOCK(provider->m_call_up_mutex);
    provider->trace("connection %s: allocated for incoming %sconnection", connection->m_name,
                    m_encrypted ? "encrypted " : "");
    ++server_sip_network_num_connections_allocated;
    boost::shared_ptr<async_network::AsyncSocketState> state = connection->m_async;
    ZQ_UNLOCK(provider->m_mutex);
    // The newcomer is not in the stack yet, and within its grace period once it is.
    if (makeRoom && stack != nullptr && !stack->closeIdleConnectionForRoom(zq_timer_now()))
        oweRoom(stack);
    return state;
}

void ServerSipNetworkConnectionSubProvider::oweRoom(Sip::SipStack* stack)
{
    // exchange stores the newest stack and posts only when none was owed before: two refusals in a
    // row post once, and the second's stack replaces the first.
    if (m_room_owed.exchange(stack) == nullptr)
        zq_native_semaphore_post(m_pending_connection_semaphore);
}

void ServerSipNetworkConnectionSubProvider::pendingThreadMain(void* argument)
{
    auto* self = static_cast<ServerSipNetworkConnectionSubProvider*>(argument);
    ServerSipNetworkConnectionProviderImplementation* provider = self->m_provider;
    // The loop has no exit. While room is owed, the wait times out after kRoomRetryMs, so the debt
    // is retried even without a post.
    for (;;) {
        if (self->m_room_owed.load() != nullptr)
            zq_native_semaphore_timed_wait(self->m_pending_connection_semaphore, kRoomRetryMs);
        else
            zq_native_semaphore_wait(self->m_pending_connection_semaphore);
        if (ServerSipNetworkConnectionProvider::s_pending_pass_hook_for_tests != nullptr)
            ServerSipNetworkConnectionProvider::s_pending_pass_hook_for_tests();
        ZQ_LOCK(provider->m_mutex);
        for (;;) {
            // Each removal holds the list mutex alone, so the list can take new entries while
            // performDeferredProcessing runs under m_mutex.
            ZQ_LOCK(self->m_pending_connection_list_mutex);
            ServerSipConnection* connection = self->m_pending_connections.removeStart();
            ZQ_UNLOCK(self->m_pending_connection_list_mutex);
            if (connection == nullptr)
                break;
            connection->performDeferredProcessing();
        }
        ZQ_LOCK(provider->m_call_up_mutex);
        // Fullness is read after the drain, since the deferred processing just done may have
        // changed it.
        const bool full = provider->tableFull();
        ZQ_UNLOCK(provider->m_call_up_mutex);
        ZQ_UNLOCK(provider->m_mutex);
        // Room owed: the accepts just handled, or the time passed, may have given the
        // stack a connection it may close. Once an entry is free, the debt is void.
        Sip::SipStack* owed = self->m_room_owed.exchange(nullptr);
        if (owed != nullptr && full && !owed->closeIdleConnectionForRoom(zq_timer_now()))
            self->m_room_owed.store(owed);
    }
}
