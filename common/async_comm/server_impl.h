// A listening server and the factory that makes one connection per accepted socket.
#pragma once

#include "common/async_comm/server.h"
#include "common/network_socket_async/async_server.h"

namespace async_comm::server {

class ConnectionFactory : public async_network::AsyncSocketStateFactory
{
public:
    ConnectionFactory(std::weak_ptr<ServerDelegate> delegate, boost::shared_ptr<async_network::AsyncService> service,
                      bool tls, const async_network::WSContext* ws);
    boost::shared_ptr<async_network::AsyncSocketState> create() override;
    // Sockets still being accepted get no connection from now on.
    void shutdown() { m_delegate.reset(); }

private:
    std::weak_ptr<ServerDelegate> m_delegate;
    boost::shared_ptr<async_network::AsyncService> m_service;
    bool m_tls;
    bool m_websocket;
    async_network::WSContext m_context;
};

class ServerImpl : public Server
{
public:
    ~ServerImpl() override;

    boost::shared_ptr<async_network::AsyncServer> m_server;
    boost::shared_ptr<ConnectionFactory> m_factory;
};

} // namespace async_comm::server
