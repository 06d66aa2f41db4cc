// Name resolutions of outgoing connections in progress, kept in one module-wide
// table so that shutdown can stop them all.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "common/async_comm/base_connection_impl.h"
#include "common/dns_resolver/dns_resolver.h"
#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/ssl_context.h"

namespace async_comm {

// The resolver calls it on its own threads; each callback only posts its news to
// the service thread, where the table is looked up again, so a client removed in
// the meantime (or one whose address was already taken) is never touched.
class ResolverClient : public Dns::DnsClient
{
public:
    ResolverClient(boost::shared_ptr<BaseConnectionImpl> connection,
                   boost::shared_ptr<async_network::AsyncService> service, uint16_t port,
                   const async_network::SSLContext* ssl);
    ~ResolverClient() override = default;

    using Dns::DnsClient::result;
    void result(const IpAddress* address) override;
    void lookupComplete() override;
    void timeout() override;

    // On the service thread.
    void addressArrived(const IpAddress& address);
    void resolutionEnded();

    const uint64_t m_serial;
    boost::shared_ptr<BaseConnectionImpl> m_connection;
    boost::shared_ptr<async_network::AsyncService> m_service;
    Dns::DnsLookup* m_lookup = nullptr;
    uint16_t m_port;
    bool m_addressTaken = false;
    std::optional<async_network::SSLContext> m_ssl;
};

// Owns every client; touched only on the service thread.
extern std::map<Dns::DnsLookup*, std::unique_ptr<ResolverClient>> m_resolveClients;

// Creates the socket and starts its connect; a failure is only logged.
void startSocket(boost::shared_ptr<async_network::AsyncService> asyncService,
                 boost::shared_ptr<async_network::AsyncSocketState> state, const sockaddr* remote,
                 const async_network::SSLContext* ssl);
// Cancels the lookup and destroys its client.
void removeDnsLookupFromTrackedRequests(boost::shared_ptr<async_network::AsyncService> asyncService,
                                        Dns::DnsLookup* lookup);
void shutdownResolvers();

namespace client {
void setupSockAddrBase(boost::shared_ptr<BaseConnectionImpl> connection,
                       boost::shared_ptr<async_network::AsyncService> asyncService, const sockaddr* address,
                       const async_network::SSLContext* ssl);
bool attemptDNSResolution(boost::shared_ptr<BaseConnectionImpl> connection,
                          boost::shared_ptr<async_network::AsyncService> asyncService, const std::string& host,
                          uint16_t port, const async_network::SSLContext* ssl);
} // namespace client

} // namespace async_comm
