/*
 * Keeps browser WebSocket connections in two tables: a pending set from creation until login,
 * rejection or closure, and a map from participant GUID to that participant's logged-in
 * connection. Once upgraded, a pending connection is counted against its client address; when the
 * count is already at MAX_PENDING_PER_ADDRESS it is closed with 1008, otherwise a timer closes it
 * with 1008 if it is still pending after loginMs. connectionAccepted moves a connection from the
 * set to the map, closing any older connection of the same participant, and updates peak and
 * total. Calls made by participant GUID look the participant up in the map and forward data, close
 * or toggle activation.
 */
#include "clients/backend/websocket/websocket_server.h"

#include <sys/socket.h>

#include "clients/backend/websocket/websocket_connection.h"
#include "common/ip_address/ip_address.h"
#include "common/logging/logging_interface.h"
#include "common/network_socket_async/async_service.h"

namespace Client::Backend::Websocket {

// Detached connections that close after this point no longer call back into the destroyed Server.
Server::~Server()
{
    for (const auto& [participant, connection] : m_connections)
        connection->detach();
    for (const ConnectionPtr& connection : m_pending)
        connection->detach();
}

bool Server::start(AsyncServicePtr service, uint16_t port, const Timings& timings)
{
    m_service = service;
    m_timings = timings;
    async_network::WSContext context;
    context.keep_alive_timeout = timings.idleMs;
    context.ping_interval = timings.pingMs;
    // Browsers reach us through the web server on this host; tokens travel
    // here without TLS, so the listener stays on loopback.
    IpAddress loopback{};
    ipAddressFromString(&loopback, "127.0.0.1");
    // weak_from_this keeps the listener from holding the Server alive; it needs the Server to be
    // owned by a shared_ptr, as startServer makes it.
    m_listener = async_comm::server::startServer(std::move(service), weak_from_this(), nullptr, port, AF_INET,
                                                 nullptr, &context, &loopback);
    if (::LoggingInterface* logger = websocketLogger()) {
        if (m_listener)
            logger->messageLog(LOG_LEVEL_INFO, "Started server");
        else
            logger->messageLog(LOG_LEVEL_ERROR, "Unable to start server");
    }
    return bool(m_listener);
}

// Connections that are not WebSockets are ignored. The pending set holds the strong reference to
// the new connection from here on.
void Server::connectionCreated(boost::shared_ptr<async_comm::BaseConnection> connection)
{
    async_comm::WebSocketPtr websocket = async_comm::castToWebSocketPtr(connection);
    if (!websocket)
        return;
    auto created = std::make_shared<WebSocketConnection>(websocket, this);
    m_pending.insert(created);
    websocket->setDelegate(created);
}

void Server::connectionUpgraded(const ConnectionPtr& connection, const std::string& address)
{
    // A connection that was already rejected is not counted.
    if (m_pending.count(connection) == 0)
        return;
    // operator[] starts a new address at 0; the limit check below only sees existing entries at a
    // nonzero count, so no empty entry is left behind.
    uint32_t& waiting = m_pendingPerAddress[address];
    // With 16 as the limit, which the flood test expects, the 17th waiting connection from one
    // address is closed; it is never counted and leaves the pending set when its closure arrives.
    if (waiting >= MAX_PENDING_PER_ADDRESS) {
        connection->close(WEBSOCKET_CLOSE_POLICY);
        return;
    }
    ++waiting;
    // Weak pointers let a timer still waiting outlive both the connection and the Server; the
    // callback does nothing if either is gone.
    std::weak_ptr<WebSocketConnection> weak = connection;
    std::weak_ptr<Server> server = weak_from_this();
    connection->waitForLogin(address, async_network::delay(
                                          m_service,
                                          [weak, server] {
                                              auto self = server.lock();
                                              if (auto late = weak.lock(); self && late)
                                                  self->loginDeadlinePassed(late);
                                          },
                                          m_timings.loginMs));
}

void Server::stopWaiting(WebSocketConnection& connection)
{
    std::optional<std::string> address = connection.stopWaiting();
    if (!address)
        return;
    auto entry = m_pendingPerAddress.find(*address);
    // An entry is erased at 0, so the map only holds addresses with someone still waiting.
    if (entry != m_pendingPerAddress.end() && --entry->second == 0)
        m_pendingPerAddress.erase(entry);
}

void Server::loginDeadlinePassed(const ConnectionPtr& connection)
{
    // A connection that has logged in or been rejected before the timer fired is left alone.
    if (m_pending.count(connection) == 0)
        return;
    stopWaiting(*connection);
    // Its closure takes it out of the pending set.
    connection->close(WEBSOCKET_CLOSE_POLICY);
}

void Server::connectionAccepted(const ZqGuid& participant, const ConnectionPtr& connection)
{
    stopWaiting(*connection);
    m_pending.erase(connection);
    // operator[] inserts an empty pointer for a participant seen for the first time.
    ConnectionPtr& entry = m_connections[participant];
    if (entry) {
        if (::LoggingInterface* logger = websocketLogger())
            logger->messageLog(LOG_LEVEL_INFO,
                               "Closing a websocket connection that got overriden by a newer one (participant=%G)",
                               &participant);
        // Its own closure finds the entry taken and leaves it.
        entry->close(WEBSOCKET_CLOSE_SUPERSEDED);
    }
    entry = connection;
    // Peak is the most logged-in participants seen at once; total counts every login, including
    // the ones that superseded another.
    if (m_connections.size() > m_peak)
        m_peak = uint32_t(m_connections.size());
    ++m_total;
}

void Server::connectionRejected(const WebSocketConnection* connection)
{
    // Only a raw pointer is given, so the set is scanned. The erase may drop the last reference to
    // the connection, so the loop returns at once.
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (it->get() == connection) {
            stopWaiting(**it);
            m_pending.erase(it);
            return;
        }
    }
}

bool Server::connectionClosed(const ZqGuid& participant, const WebSocketConnection* connection)
{
    auto entry = m_connections.find(participant);
    // An entry that now holds a newer connection of the same participant is kept.
    if (entry == m_connections.end() || entry->second.get() != connection)
        return false;
    m_connections.erase(entry);
    return true;
}

WebSocketConnection* Server::find(const ZqGuid& participant) const
{
    auto entry = m_connections.find(participant);
    return entry == m_connections.end() ? nullptr : entry->second.get();
}

bool Server::forwardData(const ZqGuid& participant, std::string&& data)
{
    WebSocketConnection* connection = find(participant);
    if (!connection)
        return false;
    connection->sendData(std::move(data));
    return true;
}

void Server::websocketUnroutable(const ZqGuid& participant)
{
    if (WebSocketConnection* connection = find(participant))
        connection->close();
}

void Server::websocketActivationState(const ZqGuid& participant, bool activated)
{
    if (WebSocketConnection* connection = find(participant))
        connection->setParticipationActivated(activated);
}

void Server::hollowgateDisconnected(const H2LProtocol::PeerId& peer)
{
    bool closed = false;
    for (const auto& [participant, connection] : m_connections) {
        // Every logged-in connection of that hollowgate is closed, not only the first one found.
        if (connection->hollowgate() == peer) {
            connection->close();
            closed = true;
        }
    }
    if (closed) {
        if (::LoggingInterface* logger = websocketLogger())
            logger->messageLog(LOG_LEVEL_WARNING, "Destroyed websocket connections for hollowgate %G", &peer);
    }
}

std::string Server::getDebug() const
{
    // Pending connections have no participant yet, so only their handles are listed.
    nlohmann::json connecting = nlohmann::json::array();
    for (const ConnectionPtr& connection : m_pending)
        connecting.push_back({{"handle", zq_guid_to_std_string(&connection->handle())}});
    nlohmann::json connected = nlohmann::json::array();
    for (const auto& [participant, connection] : m_connections)
        connected.push_back({{"data", connection->getDebug()}, {"handle", zq_guid_to_std_string(&connection->handle())}});
    return nlohmann::json{{"connected", connected}, {"connecting", connecting}, {"peak", m_peak}, {"total", m_total}}
        .dump();
}

} // namespace Client::Backend::Websocket
