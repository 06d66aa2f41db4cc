// The socket and WebSocket over a TLS stream.
#include "common/network_socket_async/async_websocket_impl.h"

namespace async_network {
template class AsyncSocketImpl<TlsStream>;
template class AsyncWebSocketImpl<TlsStream>;
} // namespace async_network
