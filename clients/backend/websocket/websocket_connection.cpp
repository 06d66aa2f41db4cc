/*
 * Drives one browser WebSocket from its upgrade to its close. connectionEstablished reports the
 * upgrade to the Server, which may start a login wait; while no participant is set, each message
 * read goes to login, which parses and verifies the token, asks the hollowgate connection module
 * to open a session, and only then records the participant with the Server and the pubsub relay.
 * Messages after that are handed to websocketDataReceived, and a false answer closes the socket.
 * refuse and connectionClosed both ask the Server to drop the connection from its pending set.
 */
#include "clients/backend/websocket/websocket_connection.h"

#include <utility>

#include "clients/backend/websocket/login_request.h"
#include "clients/backend/websocket/websocket_server.h"
#include "common/json_helpers/guid_json.h"
#include "common/logging/logging_interface.h"
#include "protocols/jwt/jwt.h"

namespace Client::Backend::Websocket {

namespace {

// Messages are dropped while no logger exists, which is before startServer creates one or after
// stop resets it.
template <class... Args>
void log(LOG_LEVEL level, const char* format, Args... args)
{
    if (::LoggingInterface* logger = websocketLogger())
        logger->messageLog(level, format, args...);
}

} // namespace

// The handle names this connection in the Server's debug listing, both before and after login.
WebSocketConnection::WebSocketConnection(async_comm::WebSocketPtr websocket, Server* server)
    : m_websocket(std::move(websocket)), m_server(server)
{
    zq_guid_generate(&m_handle);
}

// The address taken from CLIENT_ADDRESS_HEADER is the key the Server counts waiting logins
// against.
void WebSocketConnection::connectionEstablished(async_comm::WebSocketPtr websocket)
{
    if (m_server)
        m_server->connectionUpgraded(shared_from_this(), websocket->getRequestHeader(CLIENT_ADDRESS_HEADER));
}

void WebSocketConnection::waitForLogin(std::string address, async_network::DelayedActionHandle deadline)
{
    m_waitingAddress = std::move(address);
    m_loginDeadline = std::move(deadline);
}

// Clears the address, so a second call returns nullopt and the Server lowers an address count at
// most once per wait.
std::optional<std::string> WebSocketConnection::stopWaiting()
{
    async_network::cancelDelayedAction(m_loginDeadline);
    m_loginDeadline = {};
    return std::exchange(m_waitingAddress, std::nullopt);
}

void WebSocketConnection::connectionFailed(async_comm::WebSocketPtr)
{
    if (m_server)
        m_server->connectionRejected(this);
}

void WebSocketConnection::messageRead(async_comm::WebSocketPtr, std::string&& message)
{
    // A null participant means no login has succeeded yet; login sets it only after every check
    // passes.
    if (zq_guid_null(&m_participant)) {
        login(std::move(message));
        return;
    }
    if (m_trace)
        log(LOG_LEVEL_TRACE, "[%G] Websocket data from browser: %u bytes", &m_participant, unsigned(message.size()));
    HollowgateConnectionInterface* hollowgates = modules.hollowgateConnection.get();
    // With no module, or a false answer from it, the socket is closed.
    if (!hollowgates || !hollowgates->websocketDataReceived(m_hollowgate, m_participant, std::move(message), m_trace))
        close();
}

void WebSocketConnection::login(std::string&& text)
{
    // A detached connection has no Server to record it with, so it closes without an answer.
    if (!m_server)
        return close();
    Jwt::Jwt jwt;
    const LoginRequest request = parseLoginRequest(text, jwt);
    // A nonzero status from parsing (400 or 401) is sent back as is.
    if (request.status != 0)
        return refuse(request.requestId, request.status);

    std::string username;
    if (!modules.authenticationHandler || !modules.authenticationHandler->verifyIdentity(&username, jwt))
        return refuse(request.requestId, 401);

    m_trace = jwt.getGenericBoolParameter("trace");
    ZqGuid hollowgate{}, call{}, participant{};
    // Issuer, callGuid and participantGuid must all parse as GUIDs; if any one fails, the answer
    // is 401.
    if (!zq_guid_from_string(&hollowgate, jwt.getIssuer()) ||
        !zq_guid_from_string(&call, jwt.getGenericStringParameter("callGuid")) ||
        !zq_guid_from_string(&participant, jwt.getGenericStringParameter("participantGuid")))
        return refuse(request.requestId, 401);
    m_hollowgate = H2LProtocol::PeerId(hollowgate);
    m_call = call;

    log(LOG_LEVEL_INFO, "Got authenticated JWT for %s hollowgate %G call %G participant %G tracing %u",
        username.c_str(), &m_hollowgate, &m_call, &participant, unsigned(m_trace));
    HollowgateConnectionInterface* hollowgates = modules.hollowgateConnection.get();
    if (!hollowgates || !hollowgates->websocketOpened(m_hollowgate, m_call, participant, request.requestId, m_trace)) {
        log(LOG_LEVEL_INFO, "Rejecting websocket requests as hollowgate %G is not connected", &m_hollowgate);
        return refuse(request.requestId, 401);
    }
    // Logged in from here: later messages are relayed.
    m_participant = participant;
    // shared_from_this needs this object to be owned by a shared_ptr, as it is from
    // Server::connectionCreated onward.
    std::shared_ptr<WebSocketConnection> self = shared_from_this();
    // The Server ends the login wait here and closes any earlier connection of the same
    // participant.
    m_server->connectionAccepted(m_participant, self);
    if (modules.pubsub)
        modules.pubsub->registerForCall(self, m_hollowgate, m_call);
}

void WebSocketConnection::refuse(int32_t requestId, uint16_t status)
{
    // Request number 0 means none could be read from the message, so the socket is closed without
    // a refusal text.
    if (requestId != 0) {
        try {
            m_websocket->writeMessage(refusalText(requestId, status));
        } catch (const async_comm::WebsocketWriteFailure& error) {
            log(LOG_LEVEL_WARNING, "Failed to send the login refusal over websocket: %s", error.what());
        }
    }
    log(LOG_LEVEL_INFO, "Rejected websocket connection");
    close();
    // May release this object: nothing may follow.
    if (m_server)
        m_server->connectionRejected(this);
}

void WebSocketConnection::connectionClosed(async_comm::WebSocketPtr, const boost::optional<std::string>& error)
{
    // Tables may hold the last reference to this object.
    std::shared_ptr<WebSocketConnection> self = shared_from_this();
    if (m_trace && error)
        log(LOG_LEVEL_WARNING, "[%G] Websocket error seen, closing call %G error: %s", &m_participant, &m_call,
            error->c_str());
    if (m_server) {
        // connectionRejected does nothing unless the connection is still pending; connectionClosed
        // returns true only while the participant's entry is still this connection, so a
        // superseded connection does not report the newer one as closed.
        m_server->connectionRejected(this);
        if (m_server->connectionClosed(m_participant, this) && modules.hollowgateConnection)
            modules.hollowgateConnection->websocketClosed(m_hollowgate, m_participant, m_trace);
    }
    // Only a logged-in connection registered with the relay.
    if (modules.pubsub && !zq_guid_null(&m_participant))
        modules.pubsub->deregisterFromCall(self, m_hollowgate, m_call);
}

void WebSocketConnection::sendData(std::string&& text)
{
    if (m_trace)
        log(LOG_LEVEL_TRACE, "[%G] Websocket data to browser: %u bytes", &m_participant, unsigned(text.size()));
    try {
        m_websocket->writeMessage(std::move(text));
    } catch (const async_comm::WebsocketWriteFailure& error) {
        log(LOG_LEVEL_WARNING, "Failed to send data over websocket: %s\n", error.what());
    }
}

void WebSocketConnection::setParticipationActivated(bool activated)
{
    const bool wasActivated = m_participationActivated;
    m_participationActivated = activated;
    // Only a switch from off to on asks for a refresh; repeated calls with true send nothing more.
    if (!wasActivated && activated && modules.pubsub)
        modules.pubsub->requestRefresh(shared_from_this(), m_hollowgate, m_call);
}

void WebSocketConnection::sendPubsubData(const std::string& path, const char* method, const std::string& data)
{
    // Items that arrive before activation are dropped, not queued.
    if (!m_participationActivated)
        return;
    sendData(nlohmann::json{{"data", data}, {"http-method", method}, {"path", path}}.dump());
}

void WebSocketConnection::close(WebsocketCloseCode code)
{
    // WEBSOCKET_CLOSE_NONE closes without a status code.
    if (code == WEBSOCKET_CLOSE_NONE)
        m_websocket->close(boost::none);
    else
        m_websocket->close(uint16_t(code));
}

nlohmann::json WebSocketConnection::getDebug() const
{
    // The hollowgate is viewed as a ZqGuid so it goes through the same JSON conversion as call and
    // participant.
    return nlohmann::json{{"call", m_call}, {"hollowgate", static_cast<const ZqGuid&>(m_hollowgate)},
                          {"participant", m_participant}};
}

} // namespace Client::Backend::Websocket
