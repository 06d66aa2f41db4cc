// WebSocket parameters and the callback interface of a WebSocket's user.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "common/network_socket_async/async_socket_state.h"

namespace async_network {

struct WSContext
{
    // A server-side WebSocket without a pong for this long closes itself at its next check.
    uint64_t keep_alive_timeout = 30000;
    // From the start of one keep-alive cycle to its check.
    uint64_t ping_interval = 10000;
    // Host field and request target of a client handshake.
    std::string host;
    std::string target;
};

using WebSocketHeaders = std::vector<std::pair<std::string, std::string>>;

// Error texts are the libraries' own messages; an empty optional means success.
class AsyncWebSocketState
{
public:
    virtual ~AsyncWebSocketState() = default;

    // Asked with the upgrade request's fields before a server answers it; false refuses with 403.
    virtual bool check_headers_cb(const WebSocketHeaders& headers);
    virtual void timer_cb(AsyncWebSocketPtr websocket, int code);
    virtual void write_cb(AsyncWebSocketPtr websocket, const boost::optional<std::string>& error, size_t count);
    virtual void read_cb(AsyncWebSocketPtr websocket, std::string&& message,
                         const boost::optional<std::string>& error);
    virtual void close_cb(AsyncWebSocketPtr websocket, const boost::optional<std::string>& error);
};

} // namespace async_network
