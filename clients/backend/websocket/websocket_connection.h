// One browser WebSocket: its first message logs the participant in, after which
// it relays texts both ways with the participant's conference server and
// writes the call's publish-subscribe items while the server has switched it on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/optional.hpp>
#include <nlohmann/json.hpp>

#include "clients/backend/modules/backend_modules.h"
#include "common/async_comm/websocket.h"
#include "common/network_socket_async/async_service.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

namespace Client::Backend {

enum WebsocketCloseCode : uint16_t
{
    WEBSOCKET_CLOSE_NONE = 0,
    // No login in time, or too many waiting for theirs from one address.
    WEBSOCKET_CLOSE_POLICY = 1008,
    // A newer connection of the same participant has logged in.
    WEBSOCKET_CLOSE_SUPERSEDED = 4000,
};

namespace Websocket {

class Server;

class WebSocketConnection : public async_comm::WebsocketDelegate,
                            public std::enable_shared_from_this<WebSocketConnection>,
                            public PubsubRelayInterface
{
public:
    WebSocketConnection(async_comm::WebSocketPtr websocket, Server* server);

    bool verifyCallback(bool, X509_STORE_CTX*) override { return true; }
    void connectionEstablished(async_comm::WebSocketPtr websocket) override;
    void connectionFailed(async_comm::WebSocketPtr websocket) override;
    void messageRead(async_comm::WebSocketPtr websocket, std::string&& message) override;
    void connectionClosed(async_comm::WebSocketPtr websocket, const boost::optional<std::string>& error) override;

    void sendPubsubData(const std::string& path, const char* method, const std::string& data) override;

    void sendData(std::string&& text);
    void setParticipationActivated(bool activated);
    void close(WebsocketCloseCode code = WEBSOCKET_CLOSE_NONE);
    nlohmann::json getDebug() const;
    const ZqGuid& handle() const { return m_handle; }
    // The server is going away: its tables are no longer ours to touch.
    void detach() { m_server = nullptr; }
    const H2LProtocol::PeerId& hollowgate() const { return m_hollowgate; }
    // Waiting for the login, counted against the address, until the deadline fires.
    void waitForLogin(std::string address, async_network::DelayedActionHandle deadline);
    // Ends the wait (deadline cancelled); the address it was counted against, if any.
    std::optional<std::string> stopWaiting();

private:
    void login(std::string&& text);
    void refuse(int32_t requestId, uint16_t status);

    async_comm::WebSocketPtr m_websocket;
    Server* m_server;
    ZqGuid m_handle;
    bool m_trace = false;
    H2LProtocol::PeerId m_hollowgate;
    ZqGuid m_participant{};
    ZqGuid m_call{};
    bool m_participationActivated = false;
    std::optional<std::string> m_waitingAddress;
    async_network::DelayedActionHandle m_loginDeadline;
};

} // namespace Websocket

} // namespace Client::Backend
