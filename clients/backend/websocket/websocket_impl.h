// The browser WebSocket server. Until the relay is built it listens on
// 127.0.0.1 and closes every WebSocket it accepts.
#pragma once

#include <memory>

#include "clients/backend/modules/backend_modules.h"
#include "common/async_comm/server.h"

namespace Client::Backend {

namespace Websocket {

class Acceptor;

class WebSocketImpl : public WebSocketInterface
{
public:
    ~WebSocketImpl() override;
    bool startServer(AsyncServicePtr service, uint16_t port) override;
    void stop() override;
    std::string getDebug() override;
    uint32_t getWebsocketCount() const override { return 0; }
    uint32_t getWebsocketPeak() const override { return 0; }
    uint64_t getWebsocketTotal() const override { return m_total; }
    // No browser WebSocket stays open yet: nothing can take data.
    bool forwardData(const ZqGuid&, std::string&&) override { return false; }
    void websocketUnroutable(const ZqGuid&) override {}
    void websocketActivationState(const ZqGuid&, bool) override {}
    void hollowgateDisconnected(const H2LProtocol::PeerId&) override {}

private:
    std::shared_ptr<Acceptor> m_acceptor;
    std::unique_ptr<async_comm::server::Server> m_server;
    std::shared_ptr<::LoggingInterface> m_logger;
    uint64_t m_total = 0;
    friend class Acceptor;
};

} // namespace Websocket

std::unique_ptr<WebSocketInterface> createWebsocket();

} // namespace Client::Backend
