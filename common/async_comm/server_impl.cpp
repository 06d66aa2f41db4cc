/*
 * Starts listening servers and turns each accepted socket into a connection. startServer builds a
 * ServerImpl holding a ConnectionFactory, then creates an AsyncServer either on the any-address of
 * a family or on a given bind address, and starts it accepting. For every accepted socket the
 * AsyncServer asks the factory for a socket state. The factory makes a WebSocketImpl or a
 * ConnectionImpl, shows it to the delegate and returns it. Destroying the ServerImpl first cuts
 * the factory off from its delegate, then shuts the listener down.
 */
#include "common/async_comm/server_impl.h"

#include <netinet/in.h>

#include <boost/make_shared.hpp>

#include "common/async_comm/base_connection_impl.h"
#include "common/async_comm/connection_impl.h"
#include "common/async_comm/websocket_impl.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace async_comm {

ConnectionPtr castToConnectionPtr(const boost::shared_ptr<BaseConnection>& connection)
{
    // A null input gives a null result without tripping the assert. A connection of the other kind
    // asserts.
    ConnectionPtr result = boost::dynamic_pointer_cast<Connection>(connection);
    // A WebSocket taken for a byte stream is a programming error.
    ZQ_FATAL_ASSERT(result || !connection);
    return result;
}

WebSocketPtr castToWebSocketPtr(const boost::shared_ptr<BaseConnection>& connection)
{
    WebSocketPtr result = boost::dynamic_pointer_cast<WebSocket>(connection);
    ZQ_FATAL_ASSERT(result || !connection);
    return result;
}

namespace server {

ConnectionFactory::ConnectionFactory(std::weak_ptr<ServerDelegate> delegate,
                                     boost::shared_ptr<async_network::AsyncService> service, bool tls,
                                     const async_network::WSContext* ws)
    : m_delegate(std::move(delegate)), m_service(std::move(service)), m_tls(tls), m_websocket(ws != nullptr)
{
    if (ws != nullptr)
        m_context = *ws;
}

boost::shared_ptr<async_network::AsyncSocketState> ConnectionFactory::create()
{
    std::shared_ptr<ServerDelegate> delegate = m_delegate.lock();
    // With the delegate gone, an empty state is returned. The tests show the peer is then accepted
    // and dropped at once.
    if (!delegate)
        return boost::shared_ptr<async_network::AsyncSocketState>();
    if (m_websocket) {
        boost::shared_ptr<WebSocketImpl> connection = boost::make_shared<WebSocketImpl>(m_tls, m_context, m_service);
        // The delegate sees the connection before it is returned to the listener, so it can set
        // the connection's delegate before the socket runs.
        delegate->connectionCreated(connection);
        return connection;
    }
    boost::shared_ptr<ConnectionImpl> connection = boost::make_shared<ConnectionImpl>(m_tls);
    delegate->connectionCreated(connection);
    return connection;
}

ServerImpl::~ServerImpl()
{
    // The factory goes first, so sockets still being accepted during the server's shutdown get no
    // connection.
    if (m_factory)
        m_factory->shutdown();
    if (m_server)
        m_server->shutdown();
}

std::unique_ptr<Server> startServer(boost::shared_ptr<async_network::AsyncService> asyncService,
                                    std::weak_ptr<ServerDelegate> delegate, const char* interfaceName, uint16_t port,
                                    int addressFamily, const async_network::SSLContext* ssl,
                                    const async_network::WSContext* ws, const IpAddress* bindAddress)
{
    ZQ_FATAL_ASSERT(asyncService);
    std::unique_ptr<ServerImpl> server(new ServerImpl());
    server->m_factory = boost::make_shared<ConnectionFactory>(std::move(delegate), asyncService, ssl != nullptr, ws);
    if (bindAddress == nullptr) {
        server->m_server = async_network::AsyncServer::create_async_server(server->m_factory, asyncService,
                                                                           interfaceName, port, addressFamily, ssl);
    } else {
        // Any address kind other than V4 or V6 maps to -1, which never equals a family. A V4
        // loopback with AF_INET6 fails here.
        const int family = bindAddress->type == IpAddress::IP_ADDRESS_V4   ? AF_INET
                           : bindAddress->type == IpAddress::IP_ADDRESS_V6 ? AF_INET6
                                                                           : -1;
        if (family != addressFamily) {
            logError("async_comm::startServer: bind address %s is not of address family %d",
                     ipAddressToStdString(bindAddress).c_str(), addressFamily);
        } else if (interfaceName != nullptr) {
            logError("async_comm::startServer: a bind address and an interface name (%s) cannot be combined",
                     interfaceName);
        } else {
            sockaddr_storage address;
            ipPortToSockaddrStorage(&address, bindAddress, port);
            server->m_server = async_network::AsyncServer::create_async_server(
                server->m_factory, asyncService, reinterpret_cast<const sockaddr*>(&address), ssl);
        }
    }
    // Every error branch above leaves m_server empty and ends here. The factory is dropped and the
    // caller gets null.
    if (!server->m_server) {
        server->m_factory.reset();
        return nullptr;
    }
    // Accepting starts only after both members are set, so the factory is in place for the first
    // socket.
    server->m_server->accept();
    return server;
}

} // namespace server
} // namespace async_comm
