// The browser WebSocket listener and its tables: connections waiting for their
// login, and the logged-in connection of each participant.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "clients/backend/modules/backend_modules.h"
#include "common/async_comm/server.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

namespace Client::Backend::Websocket {

class WebSocketConnection;
using ConnectionPtr = std::shared_ptr<WebSocketConnection>;

// The module's "WebSocket" logger; null outside start and stop.
::LoggingInterface* websocketLogger();

// Byte-wise order of the sixteen bytes.
struct LessGuid
{
    bool operator()(const ZqGuid& a, const ZqGuid& b) const { return memcmp(a.bytes, b.bytes, sizeof(a.bytes)) < 0; }
};

// Keep-alive of accepted WebSockets: a ping every pingMs, closed after idleMs
// without an answer; one that has not logged in loginMs after its upgrade is closed.
struct Timings
{
    uint64_t idleMs = 30000;
    uint64_t pingMs = 10000;
    uint32_t loginMs = 10000;
};

// WebSockets waiting for their login from one client address; more are closed at once.
constexpr uint32_t MAX_PENDING_PER_ADDRESS = 16;
// The request field in which the web server in front names the browser's address.
constexpr const char* CLIENT_ADDRESS_HEADER = "X-Real-IP";

class Server : public async_comm::ServerDelegate, public std::enable_shared_from_this<Server>
{
public:
    // Connections that outlive the server (the relay may still hold them) forget it.
    ~Server() override;
    // True when the listener is up.
    bool start(AsyncServicePtr service, uint16_t port, const Timings& timings);

    void connectionCreated(boost::shared_ptr<async_comm::BaseConnection> connection) override;
    // The upgrade is done: counted against its address and given its login deadline.
    void connectionUpgraded(const ConnectionPtr& connection, const std::string& address);
    void connectionAccepted(const ZqGuid& participant, const ConnectionPtr& connection);
    void connectionRejected(const WebSocketConnection* connection);
    bool connectionClosed(const ZqGuid& participant, const WebSocketConnection* connection);

    uint32_t count() const { return uint32_t(m_connections.size()); }
    uint32_t pending() const { return uint32_t(m_pending.size()); }
    uint32_t peak() const { return m_peak; }
    uint32_t total() const { return m_total; }
    bool forwardData(const ZqGuid& participant, std::string&& data);
    void websocketUnroutable(const ZqGuid& participant);
    void websocketActivationState(const ZqGuid& participant, bool activated);
    void hollowgateDisconnected(const H2LProtocol::PeerId& peer);
    std::string getDebug() const;

private:
    WebSocketConnection* find(const ZqGuid& participant) const;
    // The connection no longer waits for its login: its address count and deadline go.
    void stopWaiting(WebSocketConnection& connection);
    void loginDeadlinePassed(const ConnectionPtr& connection);

    AsyncServicePtr m_service;
    Timings m_timings;
    std::map<std::string, uint32_t> m_pendingPerAddress;

    // Destroyed in reverse: the participant map, the pending set, then the listener.
    std::unique_ptr<async_comm::server::Server> m_listener;
    std::set<ConnectionPtr> m_pending;
    std::map<ZqGuid, ConnectionPtr, LessGuid> m_connections;
    uint32_t m_peak = 0;
    uint32_t m_total = 0;
};

} // namespace Client::Backend::Websocket
