// The browser WebSocket module: every operation reaches the one server object
// that start creates and stop destroys.
#pragma once

#include <memory>

#include "clients/backend/modules/backend_modules.h"
#include "clients/backend/websocket/websocket_server.h"

namespace Client::Backend {

namespace Websocket {

class WebSocketImpl : public WebSocketInterface
{
public:
    bool startServer(AsyncServicePtr service, uint16_t port) override;
    void stop() override;
    std::string getDebug() override;
    uint32_t getWebsocketCount() const override;
    uint32_t getWebsocketPeak() const override;
    uint64_t getWebsocketTotal() const override;
    uint32_t getWebsocketPending() const override;
    bool forwardData(const ZqGuid& participant, std::string&& data) override;
    void websocketUnroutable(const ZqGuid& participant) override;
    void websocketActivationState(const ZqGuid& participant, bool activated) override;
    void hollowgateDisconnected(const H2LProtocol::PeerId& peer) override;
};

// Keep-alive times of the next start; tests shorten them.
void setTimings(const Timings& timings);

} // namespace Websocket

std::unique_ptr<WebSocketInterface> createWebsocket();

} // namespace Client::Backend
