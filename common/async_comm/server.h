// Listening servers: every accepted socket becomes a connection handed to the
// server's owner.
#pragma once

#include <cstdint>
#include <memory>

#include "common/async_comm/connection.h"
#include "common/async_comm/websocket.h"
#include "common/ip_address/ip_address.h"
#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/async_websocket_state.h"
#include "common/network_socket_async/ssl_context.h"

namespace async_comm {

class ServerDelegate
{
public:
    virtual ~ServerDelegate() = default;
    // Before the connection's socket exists: set its delegate here.
    virtual void connectionCreated(boost::shared_ptr<BaseConnection> connection) = 0;
};

// Valid only for a server started without a WebSocket context.
ConnectionPtr castToConnectionPtr(const boost::shared_ptr<BaseConnection>& connection);
// Valid only for a server started with a WebSocket context.
WebSocketPtr castToWebSocketPtr(const boost::shared_ptr<BaseConnection>& connection);

namespace server {

// Destroying the handle stops accepting; connections already made live on.
class Server
{
public:
    virtual ~Server() = default;
};

// Listens on the any-address of addressFamily (2 IPv4, 10 IPv6), bound to the
// network interface interfaceName when it is not null. With bindAddress, listens
// on that address instead (its kind must match the family; no interface binding).
// TLS with ssl, WebSocket connections with ws. Empty when the listener cannot be
// set up. Call on the service thread or before it runs.
std::unique_ptr<Server> startServer(boost::shared_ptr<async_network::AsyncService> asyncService,
                                    std::weak_ptr<ServerDelegate> delegate, const char* interfaceName, uint16_t port,
                                    int addressFamily, const async_network::SSLContext* ssl,
                                    const async_network::WSContext* ws, const IpAddress* bindAddress = nullptr);

} // namespace server

// Fills the certificate, key and chain files from the process's TLS files,
// clears the empty-fragment flag and sets the cipher list.
void populateSSLContextFromZqSsl(async_network::SSLContext& context);

} // namespace async_comm
