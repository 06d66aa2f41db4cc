// The base of an H2L service: owner of its connections, the table of
// identified peers, sending by connection or by peer, the sweep of dead
// connections, the periodic health checks and the peers' debug JSON. Runs on
// the asynchronous service's thread only; owned by a shared pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/network_socket_async/async_service.h"
#include "protocols/h2l/h2l_con_base/h2l_connection_base.h"
#include "protocols/h2l/h2l_con_base/h2l_connection_event_handler.h"
#include "protocols/h2l/h2l_service_base/h2l_peer_chooser.h"

class LoggingInterface;

namespace H2LProtocol
{
class ServiceBase : public std::enable_shared_from_this<ServiceBase>, protected ConnectionEventHandler
{
public:
    static constexpr uint32_t DEFAULT_PING_PERIOD_MS = 10000;

    ServiceBase(boost::shared_ptr<async_network::AsyncService> asyncService, std::shared_ptr<LoggingInterface> logger,
                std::unique_ptr<PeerChooserStrategy> peerChooser, uint32_t pingPeriodMs = DEFAULT_PING_PERIOD_MS);
    virtual ~ServiceBase();

    // Queues on that connection and posts a sweep; false when refused.
    bool sendMessageByConnection(OutgoingMessage message, const ConnectionPtr& connection);
    // Queues on the peer's registered connection (the null peer: the chooser's
    // pick) and returns the peer it went to. PeerNotFound or SendFailure otherwise.
    PeerId sendMessageByPeer(OutgoingMessage message, const PeerId& peer);
    // Drops disconnected connections with their peer entries, then starts
    // the next write on every established connection.
    void processEvents();
    // One health check per established connection; re-armed while running.
    void sendPings();

    // The identifier the connection's peer sent; PeerNotFound for an unknown id.
    const std::string& getPeerByConnectionIdImpl(const ConnectionId& id) const;
    bool anyPeersImpl() const { return !m_peers.empty(); }
    nlohmann::json getPeersDebugInfoImpl() const;

protected:
    LoggingInterface* logger() override { return m_logger.get(); }
    void connectionFailed(ConnectionPtr connection) override;
    void enqueueMessage(ConnectionPtr connection, std::unique_ptr<Messages::TLV> message) override;

    void postProcessEvents();

    boost::shared_ptr<async_network::AsyncService> m_asyncService;
    ConnectionTable m_connections;
    PeerTable m_peers;
    std::shared_ptr<LoggingInterface> m_logger;
    std::unique_ptr<PeerChooserStrategy> m_peerChooser;
    bool m_running = false;
    uint32_t m_pingPeriodMs;
};
} // namespace H2LProtocol
