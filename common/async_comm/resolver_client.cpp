/*
 * Resolves host names for outgoing connections and starts the socket once the first address is
 * known. attemptDNSResolution makes a ResolverClient, hands it to the resolver and files it in
 * m_resolveClients under the lookup handle, which owns it. The resolver's callbacks carry only the
 * client's serial and the news onto the service thread. There the client is found again by serial:
 * the first address starts the socket, and an ending without an address reports resolutionFailed
 * to the connection. Either outcome removes the lookup, which cancels it and destroys the client.
 * shutdownResolvers cancels and destroys all of them at once.
 */
#include "common/async_comm/resolver_client.h"

#include <atomic>

#include "common/zq_environment/zq_environment_assert.h"

namespace async_comm {

// Erasing an entry destroys its client. Any code still running inside that client must not touch
// its members afterwards.
std::map<Dns::DnsLookup*, std::unique_ptr<ResolverClient>> m_resolveClients;

namespace {

// Each client gets its own number, so that news for a client that is gone (and a
// handle the resolver has since reused) finds nothing.
std::atomic<uint64_t> g_nextSerial{1};

// A linear search by serial rather than a lookup by handle, because a handle may have been reused
// by a newer lookup. Returns null once the client has been erased.
ResolverClient* findClient(uint64_t serial)
{
    for (auto& entry : m_resolveClients)
        if (entry.second->m_serial == serial)
            return entry.second.get();
    return nullptr;
}

// The resolver checks deadlines every 500 ms, so a time-out may come a little later.
constexpr unsigned long kResolveTimeoutMs = 3000;

} // namespace

// Post-increment on the atomic gives the first client 1, the next 2, and so on, even when clients
// are made on different threads.
ResolverClient::ResolverClient(boost::shared_ptr<BaseConnectionImpl> connection,
                               boost::shared_ptr<async_network::AsyncService> service, uint16_t port,
                               const async_network::SSLContext* ssl)
    : m_serial(g_nextSerial++), m_connection(std::move(connection)), m_service(std::move(service)), m_port(port)
{
    // The context is copied, so the caller's copy need not outlive the lookup. An empty m_ssl
    // later means plain TCP.
    if (ssl != nullptr)
        m_ssl = *ssl;
}

void ResolverClient::result(const IpAddress* ip)
{
    ZQ_FATAL_ASSERT(ip!=NULL);
    // Serial and address are captured by value, because the client and the resolver's IpAddress
    // may both be gone before the posted task runs.
    const uint64_t serial = m_serial;
    const IpAddress address = *ip;
    async_network::post(m_service, [serial, address]() {
        if (ResolverClient* client = findClient(serial))
            client->addressArrived(address);
    });
}

void ResolverClient::lookupComplete()
{
    const uint64_t serial = m_serial;
    // Only the serial is carried. A client that was erased in the meantime is simply not found.
    async_network::post(m_service, [serial]() {
        if (ResolverClient* client = findClient(serial))
            client->resolutionEnded();
    });
}

void ResolverClient::timeout()
{
    // A time-out takes the same path as a completion. It becomes a resolution failure only if no
    // address has been taken.
    lookupComplete();
}

void ResolverClient::addressArrived(const IpAddress& address)
{
    // The first address wins; no other is tried.
    if (m_addressTaken)
        return;
    // Set before the socket starts, so later addresses and the completion for this lookup return
    // early.
    m_addressTaken = true;
    sockaddr_storage remote;
    ipPortToSockaddrStorage(&remote, &address, m_port);
    // Passes the stored context when there is one, so the socket is TLS exactly when the caller
    // gave an SSL context.
    startSocket(m_service, m_connection, reinterpret_cast<const sockaddr*>(&remote), m_ssl ? &*m_ssl : nullptr);
    // This erases the table entry and so destroys this client. It must stay the last statement.
    removeDnsLookupFromTrackedRequests(m_service, m_lookup);
}

void ResolverClient::resolutionEnded()
{
    // A completion or time-out after an address was taken changes nothing.
    if (m_addressTaken)
        return;
    // Local copies, because the removal below destroys this client. The local shared pointer also
    // keeps the connection alive while resolutionFailed runs.
    boost::shared_ptr<BaseConnectionImpl> connection = m_connection;
    boost::shared_ptr<async_network::AsyncService> service = m_service;
    Dns::DnsLookup* lookup = m_lookup;
    // Removed first: the delegate may shut the framework down from its callback.
    removeDnsLookupFromTrackedRequests(service, lookup);
    connection->resolutionFailed();
}

void startSocket(boost::shared_ptr<async_network::AsyncService> asyncService,
                 boost::shared_ptr<async_network::AsyncSocketState> state, const sockaddr* remote,
                 const async_network::SSLContext* ssl)
{
    // A TLS socket when a context is given, a plain one otherwise. Either way the socket is bound
    // to the connection as its state.
    async_network::AsyncSocketPtr socket =
        ssl != nullptr ? async_network::AsyncSocket::create_async_socket(state, asyncService, ssl)
                       : async_network::AsyncSocket::create_async_socket(state, asyncService);
    if (!socket) {
        std::string description = "NULL";
        if (ssl != nullptr) {
            // The log names every file and setting of the context, to show which one made the
            // creation fail.
            description = "version=" + std::to_string(ssl->min_tls_version) +
                          " mode=" + std::to_string(uint32_t(ssl->verify_mode)) + " verify_file=" + ssl->ca_file +
                          " certificate_file=" + ssl->certificate_file +
                          " certificate_chain_file=" + ssl->chain_file + " private_key_file=" +
                          ssl->private_key_file + " fullchain_file=" + ssl->full_chain_file;
        }
        logError("async_comm::startSocket: creation of socket failed! (ctx: %s)", description.c_str());
        return;
    }
    socket->connect(remote, nullptr);
}

void removeDnsLookupFromTrackedRequests(boost::shared_ptr<async_network::AsyncService>, Dns::DnsLookup* lookup)
{
    ZQ_FATAL_ASSERT(lookup);
    // An unknown handle returns here, so removing the same lookup twice does nothing.
    auto it = m_resolveClients.find(lookup);
    if (it == m_resolveClients.end())
        return;
    // The resolver may already be gone. The client is then erased without a cancel.
    if (Dns::AsyncDnsResolver* resolver = Dns::getResolver())
        resolver->cancelLookup(lookup);
    m_resolveClients.erase(it);
}

void shutdownResolvers()
{
    Dns::AsyncDnsResolver* resolver = Dns::getResolver();
    // Every lookup is cancelled before the table is cleared. Tasks already posted then find no
    // client by serial and do nothing.
    for (auto& entry : m_resolveClients)
        if (resolver != nullptr)
            resolver->cancelLookup(entry.first);
    m_resolveClients.clear();
}

void shutdown()
{
    shutdownResolvers();
}

namespace client {

// For a caller that already has an address: no lookup, the socket starts at once.
void setupSockAddrBase(boost::shared_ptr<BaseConnectionImpl> connection,
                       boost::shared_ptr<async_network::AsyncService> asyncService, const sockaddr* address,
                       const async_network::SSLContext* ssl)
{
    ZQ_FATAL_ASSERT(asyncService);
    connection->setIpAddress(address);
    startSocket(asyncService, connection, address, ssl);
}

bool attemptDNSResolution(boost::shared_ptr<BaseConnectionImpl> connection,
                          boost::shared_ptr<async_network::AsyncService> asyncService, const std::string& host,
                          uint16_t port, const async_network::SSLContext* ssl)
{
    ZQ_FATAL_ASSERT(asyncService);
    // The host name is recorded even when this returns false below.
    connection->setHostname(host);
    Dns::AsyncDnsResolver* resolver = Dns::getResolver();
    if (resolver == nullptr)
        return false;
    std::unique_ptr<ResolverClient> client(new ResolverClient(connection, asyncService, port, ssl));
    // The client itself is the callback object for the resolver. It asks for both IPv4 and IPv6
    // results and gives up after kResolveTimeoutMs.
    Dns::DnsLookup* lookup =
        resolver->resolveDns(client.get(), host.c_str(), Dns::RESULT_IPV4_AND_IPV6, kResolveTimeoutMs);
    // No resolver or a refused lookup returns false. The client is destroyed by its unique_ptr and
    // nothing is filed.
    if (lookup == nullptr)
        return false;
    // Filed only after the handle is known, because the handle is the table key and is needed to
    // cancel the lookup.
    client->m_lookup = lookup;
    m_resolveClients[lookup] = std::move(client);
    return true;
}

} // namespace client
} // namespace async_comm
