// The gateway-side H2L service: listens, makes one connection per accepted
// socket, identifies the gateway first on each, registers conference servers
// by their Identification and delivers their messages as events.
#pragma once

#include <memory>

#include "common/async_comm/server.h"
#include "protocols/h2l/h2l_lanthorne/lanthorne_service.h"
#include "protocols/h2l/h2l_service_base/h2l_service_base.h"

namespace H2LProtocol::Lanthorne
{
// Implements Service over the inherited connection table, peer table, logger and send path, and
// serves as the async server's delegate for accepted sockets.
class ServiceImpl : public Service, public ServiceBase, public async_comm::ServerDelegate
{
public:
    // The most outgoing records one connection may hold before further sends to it fail; passed to
    // every Connection this service makes.
    static constexpr uint64_t MAX_QUEUED_MESSAGES = 1000;

    // Keeps its own copy of the bind address; nothing listens until start.
    ServiceImpl(boost::shared_ptr<async_network::AsyncService> asyncService, std::weak_ptr<Events::Handler> handler,
                std::shared_ptr<LoggingInterface> logger, uint16_t port, const ZqGuid& gatewayId,
                const Settings& settings);
    // Stops first, so a final ClientDisconnected can still reach a live handler.
    ~ServiceImpl() override;

    // Listens unless already listening.
    void start(const async_network::SSLContext* ssl);

    // m_server is set only by a successful start and is never reset by stop.
    bool started() const override { return bool(m_server); }
    void stop() override;
    const std::string& getPeerByConnectionId(const ConnectionId& id) const override;
    bool isPeerConnected(const PeerId& peer) const override;
    const std::string& getPeerByPeerId(const PeerId& peer) const override;
    PeerId sendMessage(std::unique_ptr<L2H::Message> message, const PeerId& peer) override;
    nlohmann::json getPeersDebugInfo() const override;
    bool anyPeers() const override;

    // Called by the server for every accepted socket; the socket joins the connection table before
    // it has identified.
    void connectionCreated(boost::shared_ptr<async_comm::BaseConnection> connection) override;

protected:
    // Sends the gateway's own Identification as soon as the connection is established.
    void connectionEstablished(ConnectionPtr connection) override;
    // The service ignores disconnectFlag.
    void connectionDisconnected(ConnectionPtr connection, bool wasEstablished, bool disconnectFlag) override;

    // A non-null previousPeerId means the connection already identified, which closes it.
    void messageReceived(ConnectionPtr connection, std::unique_ptr<Messages::Identification> message,
                         const PeerId& previousPeerId) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::ApiResponse> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::AuthResponse> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::Certificate> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::Configuration> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::ServiceRegistration> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::FileUpload> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::ConferenceLookupSuccess> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::ConferenceLookupFailure> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::JoinFailResponse> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::JoinRedirectResponse> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::JoinSuccessResponse> message) override;
    // These two take base message types and rebuild them as the H2L records their events carry.
    void messageReceived(ConnectionPtr connection,
                         std::unique_ptr<Messages::WebSocketDataMessageBase> message) override;
    void messageReceived(ConnectionPtr connection,
                         std::unique_ptr<Messages::WebSocketUnroutableMessageBase> message) override;
    void messageReceived(ConnectionPtr connection,
                         std::unique_ptr<H2L::WebSocketActivationStatusMessage> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::PubsubConfigure> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::PubsubItem> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::PubsubItemRemoved> message) override;
    void messageReceived(ConnectionPtr connection,
                         std::unique_ptr<H2L::JwtValidationQueryResponse> message) override;
    void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::JwtInvalidationResponse> message) override;
    void messageReceived(ConnectionPtr connection,
                         std::unique_ptr<H2L::InvalidatedJwtsNotification> message) override;

private:
    // Hands an event to the handler if the handler still exists.
    template <typename EventType>
    void deliver(EventType event);
    // Wraps a record in its event, stamped with the connection's peer and connection ids.
    template <typename EventType, typename Record>
    void deliverRecord(const ConnectionPtr& connection, std::unique_ptr<Record> message);
    // The peer entry that names the connection, or the end of the table.
    PeerTable::iterator registrationOf(const ConnectionId& id);
    // Whether a first Identification may register the connection under its peer id.
    bool mayTakePeer(const ConnectionPtr& connection);

    // Weak, so the service never keeps the back end alive; events that arrive after it is gone are
    // dropped.
    std::weak_ptr<Events::Handler> m_handler;
    // Null until start succeeds, so it doubles as the started flag.
    std::unique_ptr<async_comm::server::Server> m_server;
    uint16_t m_port;
    ZqGuid m_gatewayId;
    // A copy of the caller's settings, except that a set bindAddress is repointed at
    // m_bindAddress.
    Settings m_settings;
    // Holds the bind address for the life of the service; unused when settings.bindAddress was
    // null.
    IpAddress m_bindAddress{};
};
} // namespace H2LProtocol::Lanthorne
