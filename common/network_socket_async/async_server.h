// The listening end of the layer: one new AsyncSocket per accepted connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/async_socket_state.h"
#include "common/network_socket_async/ssl_context.h"

namespace async_network {

class AsyncServer : public boost::enable_shared_from_this<AsyncServer>
{
public:
    // Starts accepting; call once, right after creation.
    virtual void accept() = 0;
    // Stops accepting; callable from any thread.
    virtual void shutdown() = 0;
    // 0 when there is no acceptor; throws boost::system::system_error ("local_endpoint").
    virtual uint16_t getPort() = 0;
    virtual void traversal(bool value) = 0;
    virtual bool traversal() const = 0;
    // Applied at once to the listening descriptor; the platform call's result.
    virtual int setsockopt(int level, int option, const void* value, size_t length) = 0;
    virtual ~AsyncServer() = default;

    // settings null: plain TCP. Empty on failure (the reason goes to the system log).
    static boost::shared_ptr<AsyncServer> create_async_server(boost::shared_ptr<AsyncSocketStateFactory> factory,
                                                              boost::shared_ptr<AsyncService> service,
                                                              const sockaddr* address, const SSLContext* settings);
    // Any-address of family 2 (AF_INET) or 10 (AF_INET6); device may be null.
    static boost::shared_ptr<AsyncServer> create_async_server(boost::shared_ptr<AsyncSocketStateFactory> factory,
                                                              boost::shared_ptr<AsyncService> service,
                                                              const char* device, uint16_t port, int family,
                                                              const SSLContext* settings);
};

} // namespace async_network
