#include "clients/backend/websocket/websocket_impl.h"

#include <sys/socket.h>

#include "common/async_comm/websocket.h"
#include "common/ip_address/ip_address.h"
#include "common/logging/logging_interface.h"

namespace Client::Backend::Websocket {

class Acceptor : public async_comm::ServerDelegate
{
public:
    explicit Acceptor(WebSocketImpl* owner) : m_owner(owner) {}
    void connectionCreated(boost::shared_ptr<async_comm::BaseConnection> connection) override
    {
        async_comm::WebSocketPtr websocket = async_comm::castToWebSocketPtr(connection);
        if (!websocket)
            return;
        ++m_owner->m_total;
        websocket->close();
    }

private:
    WebSocketImpl* m_owner;
};

WebSocketImpl::~WebSocketImpl()
{
    stop();
}

bool WebSocketImpl::startServer(AsyncServicePtr service, uint16_t port)
{
    if (modules.logging)
        m_logger = modules.logging->createLogger("WebSocket");
    m_acceptor = std::make_shared<Acceptor>(this);
    IpAddress loopback{};
    ipAddressFromString(&loopback, "127.0.0.1");
    async_network::WSContext ws;
    m_server = async_comm::server::startServer(service, m_acceptor, nullptr, port, AF_INET, nullptr, &ws,
                                               &loopback);
    if (!m_server && m_logger)
        m_logger->messageLog(LOG_LEVEL_ERROR, "Unable to start WebSocket server on port %u", unsigned(port));
    return bool(m_server);
}

void WebSocketImpl::stop()
{
    m_server.reset();
    m_acceptor.reset();
    m_logger.reset();
}

std::string WebSocketImpl::getDebug()
{
    return "{}";
}

} // namespace Client::Backend::Websocket

namespace Client::Backend {

std::unique_ptr<WebSocketInterface> createWebsocket()
{
    return std::make_unique<Websocket::WebSocketImpl>();
}

} // namespace Client::Backend
