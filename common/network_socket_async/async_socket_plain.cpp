// The socket and WebSocket over a plain TCP stream.
#include "common/network_socket_async/async_websocket_impl.h"

namespace async_network {
template class AsyncSocketImpl<PlainStream>;
template class AsyncWebSocketImpl<PlainStream>;
} // namespace async_network
