/*
 * Builds outgoing byte-stream and WebSocket connections, with TLS exactly when an SSL context is
 * given. The host-name overloads first try the text as an address literal and, if it parses, hand
 * over to the socket-address overloads. Otherwise they start a name resolution for the new
 * connection. Each builder sets the delegate before starting the connect or resolution, so it is
 * in place for the first callback.
 */
#include "common/async_comm/client.h"

#include <boost/make_shared.hpp>

#include "common/async_comm/connection_impl.h"
#include "common/async_comm/resolver_client.h"
#include "common/async_comm/websocket_impl.h"
#include "common/ip_address/ip_address.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace async_comm::client {

bool attemptIpAddressResolution(sockaddr_storage* storage, const std::string& text, uint16_t port)
{
    IpAddress address;
    if (!ipAddressFromString(&address, text.c_str(), text.size()))
        return false;
    ipPortToSockaddrStorage(storage, &address, port);
    return true;
}

ConnectionPtr openConnection(boost::shared_ptr<async_network::AsyncService> asyncService,
                             std::weak_ptr<ConnectionDelegate> delegate, const sockaddr* address,
                             const async_network::SSLContext* ssl)
{
    ZQ_FATAL_ASSERT(asyncService);
    // A non-null SSL context is what turns TLS on for the connection.
    boost::shared_ptr<ConnectionImpl> connection = boost::make_shared<ConnectionImpl>(ssl != nullptr);
    connection->setDelegate(std::move(delegate));
    setupSockAddrBase(connection, asyncService, address, ssl);
    return connection;
}

ConnectionPtr openConnection(boost::shared_ptr<async_network::AsyncService> asyncService,
                             std::weak_ptr<ConnectionDelegate> delegate, const std::string& host, uint16_t port,
                             const async_network::SSLContext* ssl)
{
    ZQ_FATAL_ASSERT(asyncService);
    sockaddr_storage address;
    // An address literal skips name resolution entirely.
    if (attemptIpAddressResolution(&address, host, port))
        return openConnection(asyncService, std::move(delegate), reinterpret_cast<const sockaddr*>(&address), ssl);
    boost::shared_ptr<ConnectionImpl> connection = boost::make_shared<ConnectionImpl>(ssl != nullptr);
    connection->setDelegate(std::move(delegate));
    // When resolution cannot be started the new connection is dropped and an empty pointer
    // returned, so callers must check it.
    if (!attemptDNSResolution(connection, asyncService, host, port, ssl))
        return ConnectionPtr();
    return connection;
}

WebSocketPtr openWebsocket(boost::shared_ptr<async_network::AsyncService> asyncService,
                           std::weak_ptr<WebsocketDelegate> delegate, const sockaddr* address,
                           const async_network::WSContext& ws, const async_network::SSLContext* ssl)
{
    ZQ_FATAL_ASSERT(asyncService);
    boost::shared_ptr<WebSocketImpl> connection = boost::make_shared<WebSocketImpl>(ssl != nullptr, ws, asyncService);
    connection->setDelegate(std::move(delegate));
    setupSockAddrBase(connection, asyncService, address, ssl);
    return connection;
}

WebSocketPtr openWebsocket(boost::shared_ptr<async_network::AsyncService> asyncService,
                           std::weak_ptr<WebsocketDelegate> delegate, const std::string& host, uint16_t port,
                           const async_network::WSContext& ws, const async_network::SSLContext* ssl)
{
    ZQ_FATAL_ASSERT(asyncService);
    sockaddr_storage address;
    // Same literal-first order as the byte-stream overload.
    if (attemptIpAddressResolution(&address, host, port))
        return openWebsocket(asyncService, std::move(delegate), reinterpret_cast<const sockaddr*>(&address), ws, ssl);
    boost::shared_ptr<WebSocketImpl> connection = boost::make_shared<WebSocketImpl>(ssl != nullptr, ws, asyncService);
    connection->setDelegate(std::move(delegate));
    // As with openConnection, an empty pointer means resolution never started.
    if (!attemptDNSResolution(connection, asyncService, host, port, ssl))
        return WebSocketPtr();
    return connection;
}

} // namespace async_comm::client
