// The gateway-side H2L service as the back end holds it: conference servers
// connect over TLS, their messages arrive as events, and L2H records go to a
// named server or to the first established one. Service thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/ip_address/ip_address.h"
#include "common/logging/logging_interface.h"
#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/ssl_context.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"
#include "protocols/h2l/h2l_lanthorne/lanthorne_events.h"

namespace H2LProtocol::Lanthorne
{
class Service
{
public:
    // Timing and listening address; the defaults are the production values.
    struct Settings
    {
        uint32_t firstPingDelayMs = 10000;
        uint32_t pingPeriodMs = 10000;
        // Null: every local IPv4 address.
        const IpAddress* bindAddress = nullptr;
    };

    virtual ~Service();
    // Whether listening began; stays true after stop.
    virtual bool started() const = 0;
    // Disconnects every conference server and empties the tables.
    virtual void stop() = 0;
    // The identifier the connection's peer sent; PeerNotFound for an unknown connection.
    virtual const std::string& getPeerByConnectionId(const ConnectionId& id) const = 0;
    virtual bool isPeerConnected(const PeerId& peer) const = 0;
    // std::out_of_range for a peer that is not registered.
    virtual const std::string& getPeerByPeerId(const PeerId& peer) const = 0;
    // Consumes the record in every case; the null peer means any peer. Returns
    // the peer it went to; H2LExceptions::PeerNotFound or SendFailure otherwise.
    virtual PeerId sendMessage(std::unique_ptr<L2H::Message> message, const PeerId& peer) = 0;
    virtual nlohmann::json getPeersDebugInfo() const = 0;
    virtual bool anyPeers() const = 0;

    // Starts listening on the port; ask started() for the outcome.
    static std::shared_ptr<Service> create(boost::shared_ptr<async_network::AsyncService> asyncService,
                                           std::weak_ptr<Events::Handler> handler,
                                           std::shared_ptr<LoggingInterface> logger, uint16_t port,
                                           const ZqGuid& gatewayId, const async_network::SSLContext* ssl,
                                           const Settings& settings);
    static std::shared_ptr<Service> create(boost::shared_ptr<async_network::AsyncService> asyncService,
                                           std::weak_ptr<Events::Handler> handler,
                                           std::shared_ptr<LoggingInterface> logger, uint16_t port,
                                           const ZqGuid& gatewayId, const async_network::SSLContext* ssl)
    {
        return create(std::move(asyncService), std::move(handler), std::move(logger), port, gatewayId, ssl,
                      Settings());
    }
};
} // namespace H2LProtocol::Lanthorne
