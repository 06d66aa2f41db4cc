/*
 * Implements the gateway-side service. create builds the object under a shared_ptr and only then
 * starts the TLS listener, which calls connectionCreated for each accepted socket. Each socket
 * gets a Connection in the inherited connection table, and the gateway sends its own
 * Identification once the connection is established. The server's first Identification passes
 * mayTakePeer and enters the peer table, mapping peer id to connection id, before ClientConnected
 * is delivered. Later records are wrapped in their events and handed to the weakly held handler,
 * and connectionDisconnected reports ClientDisconnected only for the connection a peer is
 * currently registered to.
 */
#include "protocols/h2l/h2l_lanthorne/lanthorne_service_impl.h"

#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocols/h2l/h2l_lanthorne/lanthorne_connection.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_factory.h"

namespace H2LProtocol::Lanthorne
{
Service::~Service() = default;

Connection::~Connection() = default;

// make_shared comes before start because start calls shared_from_this, which needs an owning
// shared_ptr. A failed start still returns the object, with started() false.
std::shared_ptr<Service> Service::create(boost::shared_ptr<async_network::AsyncService> asyncService,
                                         std::weak_ptr<Events::Handler> handler,
                                         std::shared_ptr<LoggingInterface> logger, uint16_t port,
                                         const ZqGuid& gatewayId, const async_network::SSLContext* ssl,
                                         const Settings& settings)
{
    auto service = std::make_shared<ServiceImpl>(std::move(asyncService), std::move(handler), std::move(logger),
                                                 port, gatewayId, settings);
    service->start(ssl);
    return service;
}

// The base gets a FirstPeerStrategy and the ping period; the first-ping delay is read only by
// start.
ServiceImpl::ServiceImpl(boost::shared_ptr<async_network::AsyncService> asyncService,
                         std::weak_ptr<Events::Handler> handler, std::shared_ptr<LoggingInterface> logger,
                         uint16_t port, const ZqGuid& gatewayId, const Settings& settings)
    : ServiceBase(std::move(asyncService), std::move(logger), std::make_unique<FirstPeerStrategy>(),
                  settings.pingPeriodMs),
      m_handler(std::move(handler)), m_port(port), m_gatewayId(gatewayId), m_settings(settings)
{
    // The caller's address need not outlive the call.
    if (settings.bindAddress != nullptr)
    {
        m_bindAddress = *settings.bindAddress;
        // From here m_settings.bindAddress points into this object, so the address start passes to
        // the server lives as long as the service.
        m_settings.bindAddress = &m_bindAddress;
    }
}

// Stops while the tables and handler still exist, then drops the listener and the handler
// reference.
ServiceImpl::~ServiceImpl()
{
    stop();
    m_server.reset();
    m_handler.reset();
}

void ServiceImpl::start(const async_network::SSLContext* ssl)
{
    // A second start leaves the running server alone and does not schedule a second ping chain.
    if (m_server)
    {
        return;
    }
    // The server delegate and the ping callback both need a shared pointer of the derived type.
    auto self = std::static_pointer_cast<ServiceImpl>(shared_from_this());
    // The server holds the service only weakly as its delegate. A null bind address means every
    // local IPv4 address.
    m_server = async_comm::server::startServer(m_asyncService, std::weak_ptr<async_comm::ServerDelegate>(self),
                                               nullptr, m_port, 2, ssl, nullptr, m_settings.bindAddress);
    // When listening fails, for example because the port is in use, m_server stays null, started()
    // reports false and no pings are scheduled.
    if (!m_server)
    {
        m_logger->messageError("Unable to start server");
        return;
    }
    m_logger->messageInfo("Started server");
    m_running = true;
    // The callback holds self, so the service lives at least until the first ping runs, even if
    // every other owner lets go.
    async_network::delay(m_asyncService, [self]() { self->sendPings(); }, m_settings.firstPingDelayMs);
}

void ServiceImpl::stop()
{
    // Cleared first so the disconnect callbacks below skip postProcessEvents; stop empties the
    // tables itself afterwards.
    m_running = false;
    // Copied out so the loop does not walk m_connections itself while each disconnect calls back
    // into this service.
    std::vector<ConnectionPtr> connections;
    for (const auto& [id, connection] : m_connections)
    {
        connections.push_back(connection);
    }
    // The peer table is still full here, so registered peers hear ClientDisconnected.
    for (const ConnectionPtr& connection : connections)
    {
        connection->disconnect(false);
    }
    // m_server is kept, so started() stays true after stop.
    m_connections.clear();
    m_peers.clear();
}

const std::string& ServiceImpl::getPeerByConnectionId(const ConnectionId& id) const
{
    return getPeerByConnectionIdImpl(id);
}

bool ServiceImpl::isPeerConnected(const PeerId& peer) const
{
    // True as soon as the peer has a registration, whether or not its connection is still in the
    // connection table.
    return m_peers.find(peer) != m_peers.end();
}

const std::string& ServiceImpl::getPeerByPeerId(const PeerId& peer) const
{
    // The text the hash map's own at() has always given for a missing key.
    auto entry = m_peers.find(peer);
    // A registration whose connection is gone counts as missing, so both cases raise the same
    // out_of_range.
    auto connection = entry != m_peers.end() ? m_connections.find(entry->second) : m_connections.end();
    if (connection == m_connections.end())
    {
        throw std::out_of_range("_Map_base::at");
    }
    return connection->second->getIdentifier();
}

PeerId ServiceImpl::sendMessage(std::unique_ptr<L2H::Message> message, const PeerId& peer)
{
    // The L2H record converts to the base message type so it can be encoded; a null TLV means
    // there is no wire form, and the record is dropped with the exception.
    std::unique_ptr<Messages::Message> record(std::move(message));
    std::unique_ptr<Messages::TLV> tlv = Messages::generateInternalMessage(record, m_logger);
    if (!tlv)
    {
        throw H2LExceptions::SendFailure("H2LClient::ServiceImpl::sendMessage: The message has no wire form");
    }
    // Peer choice, queueing and the PeerNotFound and SendFailure cases are left to the base;
    // against a stalled peer, the tests see SendFailure once about 1000 records wait.
    return sendMessageByPeer(std::move(tlv), peer);
}

nlohmann::json ServiceImpl::getPeersDebugInfo() const
{
    return getPeersDebugInfoImpl();
}

bool ServiceImpl::anyPeers() const
{
    return anyPeersImpl();
}

void ServiceImpl::connectionCreated(boost::shared_ptr<async_comm::BaseConnection> accepted)
{
    async_comm::ConnectionPtr asyncCon = async_comm::castToConnectionPtr(accepted);
    ConnectionEventHandler& owner = *this;
    // Each Connection reports back through the ConnectionEventHandler side of this object and
    // queues at most MAX_QUEUED_MESSAGES outgoing records.
    auto connection = std::make_shared<Connection>(owner, MAX_QUEUED_MESSAGES);
    connection->setAsyncCon(asyncCon);
    // The socket holds its delegate only weakly; here the entry in m_connections is what keeps the
    // Connection alive.
    asyncCon->setDelegate(std::weak_ptr<async_comm::ConnectionDelegate>(connection));
    // Tabled before it identifies, so a connected but unidentified server appears in the debug
    // info yet cannot be sent to.
    m_connections.emplace(connection->getConnectionId(), connection);
}

void ServiceImpl::connectionEstablished(ConnectionPtr connection)
{
    // Sent before the server has identified; the identifier is the gateway id as UUID text, and
    // the name is empty.
    auto identification = std::make_unique<Messages::Identification>();
    identification->setIdentifier(zq_guid_to_std_string(&m_gatewayId));
    identification->setName("");
    (void)sendMessageByConnection(std::unique_ptr<Messages::TLV>(std::move(identification)), connection);
}

// A linear scan, because the table is keyed by peer id and the question is which peer names a
// given connection.
PeerTable::iterator ServiceImpl::registrationOf(const ConnectionId& id)
{
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it)
    {
        if (it->second == id)
        {
            return it;
        }
    }
    return m_peers.end();
}

bool ServiceImpl::mayTakePeer(const ConnectionPtr& connection)
{
    auto entry = m_peers.find(connection->getPeerId());
    if (entry == m_peers.end())
    {
        return true;
    }
    auto holder = m_connections.find(entry->second);
    // The peer may be taken if it has no registration, or if its registration points at a vanished
    // connection, at this same connection, or at one whose socket is gone.
    if (holder == m_connections.end() || holder->second == connection || !holder->second->hasAsyncCon())
    {
        return true;
    }
    // A live holder gives way only to the same client certificate.
    const std::string& held = holder->second->getPeerCertificate();
    // An empty certificate never matches, so two connections without certificates cannot take over
    // from each other.
    return !held.empty() && held == connection->getPeerCertificate();
}

void ServiceImpl::messageReceived(ConnectionPtr connection, std::unique_ptr<Messages::Identification>,
                                  const PeerId& previousPeerId)
{
    const ConnectionId connectionId = connection->getConnectionId();
    const PeerId peerId = connection->getPeerId();
    m_logger->messageInfo("New hollowgate connection %G", &connectionId);
    // Already identified: the connection is closed, and its existing registration is reported as
    // ClientDisconnected when the close arrives.
    if (!previousPeerId.isNull())
    {
        m_logger->messageError("H2L connection %G identified again as peer %G after peer %G; closing the connection",
                               &connectionId, &peerId, &previousPeerId);
        connection->disconnect(false);
        return;
    }
    if (!mayTakePeer(connection))
    {
        // mayTakePeer returns false only after finding this entry, so at() cannot throw here.
        const ConnectionId holder = m_peers.at(peerId);
        m_logger->messageError("H2L connection %G identified as peer %G, which connection %G holds with another "
                               "certificate; closing the connection",
                               &connectionId, &peerId, &holder);
        connection->disconnect(false);
        return;
    }
    // Overwrites any earlier registration of the peer, so after a takeover the old connection no
    // longer appears in m_peers.
    m_peers[peerId] = connectionId;
    deliver(Events::ClientConnected(peerId, connectionId));
}

void ServiceImpl::connectionDisconnected(ConnectionPtr connection, bool wasEstablished, bool)
{
    const ConnectionId connectionId = connection->getConnectionId();
    // Looked up by connection: a registration made under an earlier peer id counts too.
    auto registration = registrationOf(connectionId);
    // A connection displaced by a takeover, or one that never identified, finds no registration
    // and delivers no event.
    if (wasEstablished && registration != m_peers.end())
    {
        const PeerId peerId = registration->first;
        m_logger->messageInfo("Hollowgate connection %G peer %G disconnected", &connectionId, &peerId);
        deliver(Events::ClientDisconnected(peerId, connectionId));
    }
    // Skipped during stop, which clears the tables itself once every connection is down.
    if (m_running)
    {
        postProcessEvents();
    }
}

template <typename EventType>
void ServiceImpl::deliver(EventType event)
{
    // With the handler gone, the event and any record it owns are dropped, while registration and
    // sending carry on.
    if (std::shared_ptr<Events::Handler> handler = m_handler.lock())
    {
        (*handler)(std::move(event));
    }
}

template <typename EventType, typename Record>
void ServiceImpl::deliverRecord(const ConnectionPtr& connection, std::unique_ptr<Record> message)
{
    deliver(EventType(connection->getPeerId(), connection->getConnectionId(), std::move(message)));
}

void ServiceImpl::messageReceived(ConnectionPtr connection, std::unique_ptr<Messages::WebSocketDataMessageBase> message)
{
    // The base-typed message is rebuilt as the H2L record the event carries; participant and data
    // move over, and the source is released before the handler runs.
    auto record = std::make_unique<H2L::WebSocketDataMessage>();
    record->setParticipantGuid(message->getParticipantGuid());
    record->setData(std::move(message->takeData()));
    message.reset();
    deliverRecord<Events::WebSocketDataMessageReceived>(connection, std::move(record));
}

void ServiceImpl::messageReceived(ConnectionPtr connection,
                                  std::unique_ptr<Messages::WebSocketUnroutableMessageBase> message)
{
    auto record = std::make_unique<H2L::WebSocketUnroutableMessage>();
    record->setParticipantGuid(message->getParticipantGuid());
    // An unroutable notice carries only the participant.
    message.reset();
    deliverRecord<Events::WebSocketUnroutableMessageReceived>(connection, std::move(record));
}

// Every other record type already is the H2L record its event holds and is passed on unchanged.
#define H2L_RECORD_TO_EVENT(Record, EventName) \
    void ServiceImpl::messageReceived(ConnectionPtr connection, std::unique_ptr<Record> message) \
    { \
        deliverRecord<Events::EventName>(connection, std::move(message)); \
    }

H2L_RECORD_TO_EVENT(H2L::ApiResponse, ApiResponseReceived)
H2L_RECORD_TO_EVENT(H2L::AuthResponse, AuthResponseReceived)
H2L_RECORD_TO_EVENT(H2L::Certificate, CertificateReceived)
H2L_RECORD_TO_EVENT(H2L::Configuration, ConfigurationReceived)
H2L_RECORD_TO_EVENT(H2L::ServiceRegistration, ServiceRegistrationReceived)
H2L_RECORD_TO_EVENT(H2L::FileUpload, FileUploadReceived)
H2L_RECORD_TO_EVENT(H2L::ConferenceLookupSuccess, ConferenceLookupSuccessReceived)
H2L_RECORD_TO_EVENT(H2L::ConferenceLookupFailure, ConferenceLookupFailureReceived)
H2L_RECORD_TO_EVENT(H2L::JoinFailResponse, JoinFailResponseReceived)
H2L_RECORD_TO_EVENT(H2L::JoinRedirectResponse, JoinRedirectResponseReceived)
H2L_RECORD_TO_EVENT(H2L::JoinSuccessResponse, JoinSuccessResponseReceived)
H2L_RECORD_TO_EVENT(H2L::WebSocketActivationStatusMessage, WebSocketActivationStatusMessageReceived)
H2L_RECORD_TO_EVENT(H2L::PubsubConfigure, PubsubConfigureReceived)
H2L_RECORD_TO_EVENT(H2L::PubsubItem, PubsubItemReceived)
H2L_RECORD_TO_EVENT(H2L::PubsubItemRemoved, PubsubItemRemovedReceived)
H2L_RECORD_TO_EVENT(H2L::JwtValidationQueryResponse, JwtValidationQueryResponseReceived)
H2L_RECORD_TO_EVENT(H2L::JwtInvalidationResponse, JwtInvalidationResponseReceived)
H2L_RECORD_TO_EVENT(H2L::InvalidatedJwtsNotification, InvalidatedJwtsNotificationReceived)

#undef H2L_RECORD_TO_EVENT
} // namespace H2LProtocol::Lanthorne
