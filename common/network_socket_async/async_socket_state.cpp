/*
 * Default callbacks for socket and WebSocket owners: each event callback does nothing, so a
 * derived state overrides only what it needs. The verification and header checks default to
 * accepting.
 */
#include "common/network_socket_async/async_socket_state.h"
#include "common/network_socket_async/async_websocket_state.h"

namespace async_network {

void AsyncSocketState::timer_cb(AsyncSocketPtr, int) {}
void AsyncSocketState::connect_cb(AsyncSocketPtr, int, const std::string&) {}
// Keeps the library's own verification result, so a certificate that failed pre-verification stays
// rejected.
bool AsyncSocketState::verify_cb(bool preverified, boost::asio::ssl::verify_context&)
{
    return preverified;
}
void AsyncSocketState::handshake_cb(AsyncSocketPtr, int, const std::string&) {}
void AsyncSocketState::accept_cb(AsyncSocketPtr, int) {}
void AsyncSocketState::read_cb(AsyncSocketPtr, int, const void*, size_t) {}
void AsyncSocketState::write_cb(AsyncSocketPtr, int, size_t) {}
void AsyncSocketState::shutdown_cb(AsyncSocketPtr, int) {}
void AsyncSocketState::websocket_upgrade_cb(AsyncSocketPtr, AsyncWebSocketPtr, int) {}

// Accepts any headers, so every upgrade request passes this check unless a derived state overrides
// it.
bool AsyncWebSocketState::check_headers_cb(const WebSocketHeaders&)
{
    return true;
}
void AsyncWebSocketState::timer_cb(AsyncWebSocketPtr, int) {}
void AsyncWebSocketState::write_cb(AsyncWebSocketPtr, const boost::optional<std::string>&, size_t) {}
void AsyncWebSocketState::read_cb(AsyncWebSocketPtr, std::string&&, const boost::optional<std::string>&) {}
void AsyncWebSocketState::close_cb(AsyncWebSocketPtr, const boost::optional<std::string>&) {}

} // namespace async_network
