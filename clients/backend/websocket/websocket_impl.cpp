/*
 * Keeps the one Server, its logger and the timings for the next start in file-scope statics. Each
 * WebSocketImpl method forwards to that Server and answers "{}", zero or false while none exists.
 * startServer creates the logger before starting the server, so its start-up result can be logged;
 * stop logs first, then drops the server and the logger.
 */
#include "clients/backend/websocket/websocket_impl.h"

#include "common/logging/logging_interface.h"

namespace Client::Backend::Websocket {

namespace {

std::shared_ptr<Server> s_server;
std::shared_ptr<::LoggingInterface> s_logger;
Timings s_timings;

} // namespace

::LoggingInterface* websocketLogger()
{
    return s_logger.get();
}

void setTimings(const Timings& timings)
{
    // Only a later startServer reads these, so a server that is already running keeps the timings
    // it started with.
    s_timings = timings;
}

bool WebSocketImpl::startServer(AsyncServicePtr service, uint16_t port)
{
    // A second start replaces the earlier server, whose destructor detaches its connections once
    // its last reference is gone.
    s_server = std::make_shared<Server>();
    if (modules.logging)
        s_logger = modules.logging->createLogger("WebSocket");
    return s_server->start(std::move(service), port, s_timings);
}

void WebSocketImpl::stop()
{
    if (s_logger)
        s_logger->messageLog(LOG_LEVEL_INFO, "Stopping...");
    // The server goes before the logger, so that ~Server can run while websocketLogger still
    // returns one.
    s_server.reset();
    s_logger.reset();
}

std::string WebSocketImpl::getDebug()
{
    // "{}" keeps the debug output valid JSON while no server exists.
    return s_server ? s_server->getDebug() : std::string("{}");
}

uint32_t WebSocketImpl::getWebsocketCount() const
{
    return s_server ? s_server->count() : 0;
}

uint32_t WebSocketImpl::getWebsocketPeak() const
{
    return s_server ? s_server->peak() : 0;
}

uint64_t WebSocketImpl::getWebsocketTotal() const
{
    return s_server ? s_server->total() : 0;
}

uint32_t WebSocketImpl::getWebsocketPending() const
{
    return s_server ? s_server->pending() : 0;
}

bool WebSocketImpl::forwardData(const ZqGuid& participant, std::string&& data)
{
    return s_server && s_server->forwardData(participant, std::move(data));
}

void WebSocketImpl::websocketUnroutable(const ZqGuid& participant)
{
    if (s_server)
        s_server->websocketUnroutable(participant);
}

void WebSocketImpl::websocketActivationState(const ZqGuid& participant, bool activated)
{
    if (s_server)
        s_server->websocketActivationState(participant, activated);
}

void WebSocketImpl::hollowgateDisconnected(const H2LProtocol::PeerId& peer)
{
    if (s_server)
        s_server->hollowgateDisconnected(peer);
}

} // namespace Client::Backend::Websocket

namespace Client::Backend {

std::unique_ptr<WebSocketInterface> createWebsocket()
{
    return std::make_unique<Websocket::WebSocketImpl>();
}

} // namespace Client::Backend
