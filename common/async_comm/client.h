// Outgoing connections to a socket address or to a host name. A host name that is
// not an address literal is resolved first through the process-wide resolver; the
// first address reported is the one connected to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/socket.h>

#include "common/async_comm/connection.h"
#include "common/async_comm/websocket.h"
#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/async_websocket_state.h"
#include "common/network_socket_async/ssl_context.h"

namespace async_comm {

namespace client {

// Everything here runs on the service thread (or before it runs). With TLS, the
// peer's certificate must carry the address, or the host name, connected to.

// The connect has been started.
ConnectionPtr openConnection(boost::shared_ptr<async_network::AsyncService> asyncService,
                             std::weak_ptr<ConnectionDelegate> delegate, const sockaddr* address,
                             const async_network::SSLContext* ssl);
// Empty when no name resolution could be started.
ConnectionPtr openConnection(boost::shared_ptr<async_network::AsyncService> asyncService,
                             std::weak_ptr<ConnectionDelegate> delegate, const std::string& host, uint16_t port,
                             const async_network::SSLContext* ssl);
// ws gives the host and target of the upgrade request.
WebSocketPtr openWebsocket(boost::shared_ptr<async_network::AsyncService> asyncService,
                           std::weak_ptr<WebsocketDelegate> delegate, const sockaddr* address,
                           const async_network::WSContext& ws, const async_network::SSLContext* ssl);
WebSocketPtr openWebsocket(boost::shared_ptr<async_network::AsyncService> asyncService,
                           std::weak_ptr<WebsocketDelegate> delegate, const std::string& host, uint16_t port,
                           const async_network::WSContext& ws, const async_network::SSLContext* ssl);

// True, with storage filled, when text is an IPv4 or IPv6 address literal.
bool attemptIpAddressResolution(sockaddr_storage* storage, const std::string& text, uint16_t port);

} // namespace client

// Cancels every name resolution still in progress; their connections hear nothing more.
void shutdown();

} // namespace async_comm
