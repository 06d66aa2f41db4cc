// Entry points: sockets for connecting out and listening servers, plain or TLS.
#include <cstring>
#include <netinet/in.h>
#include <syslog.h>

#include "common/network_socket_async/async_server_impl.h"
#include "common/network_socket_async/async_syslog.h"
#include "common/network_socket_async/async_tcp.h"
#include "common/network_socket_async/ssl_context_configure.h"

namespace async_network {

namespace {

// The family of a connected descriptor, or nothing when it is not a socket.
boost::optional<tcp> descriptor_protocol(int descriptor)
{
    // getsockname fills in the local address, whose family tells IPv4 from IPv6; sockaddr_storage
    // is large enough for either.
    sockaddr_storage address;
    socklen_t length = sizeof(address);
    // A descriptor that is closed or not a socket makes getsockname fail, so the caller gets no
    // protocol and returns an empty pointer.
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return boost::none;
    // Only AF_INET maps to v4; any other family reported for the socket is treated as v6.
    return address.ss_family == AF_INET ? tcp::v4() : tcp::v6();
}

} // namespace

// Builds an unconnected plain socket on the service's loop; an empty pointer means an allocation
// failed.
AsyncSocketPtr AsyncSocket::create_async_socket(boost::shared_ptr<AsyncSocketState> state,
                                                boost::shared_ptr<AsyncService> service)
{
    boost::shared_ptr<AsyncSocketImpl<PlainStream>> socket(new (std::nothrow) AsyncSocketImpl<PlainStream>());
    if (!socket)
        return AsyncSocketPtr();
    boost::shared_ptr<tcp::socket> stream(new (std::nothrow) tcp::socket(service->m_io));
    if (!stream)
        return AsyncSocketPtr();
    // The empty void pointer and the false/true flags are the same in every factory here, while
    // the server's accepted sockets pass false/false.
    socket->Init(state, stream, boost::shared_ptr<void>(), false, true);
    return socket;
}

AsyncSocketPtr AsyncSocket::create_async_socket(boost::shared_ptr<AsyncSocketState> state,
                                                boost::shared_ptr<AsyncService> service, int descriptor)
{
    boost::shared_ptr<AsyncSocketImpl<PlainStream>> socket(new (std::nothrow) AsyncSocketImpl<PlainStream>());
    if (!socket)
        return AsyncSocketPtr();
    boost::shared_ptr<tcp::socket> stream(new (std::nothrow) tcp::socket(service->m_io));
    if (!stream)
        return AsyncSocketPtr();
    // The family must be known before assign, since asio adopts the descriptor under a matching
    // protocol; a failed lookup leaves the descriptor untouched.
    boost::optional<tcp> protocol = descriptor_protocol(descriptor);
    if (!protocol)
        return AsyncSocketPtr();
    boost::system::error_code ec;
    // The error-code form of assign does not throw; on failure the objects built so far are
    // released and an empty pointer is returned.
    stream->assign(*protocol, descriptor, ec);
    if (ec)
        return AsyncSocketPtr();
    socket->Init(state, stream, boost::shared_ptr<void>(), false, true);
    return socket;
}

// Unlike create_async_server, a null settings pointer here is a failure, not a request for plain
// TCP.
AsyncSocketPtr AsyncSocket::create_async_socket(boost::shared_ptr<AsyncSocketState> state,
                                                boost::shared_ptr<AsyncService> service, const SSLContext* settings)
{
    boost::shared_ptr<AsyncSocketImpl<TlsStream>> socket(new (std::nothrow) AsyncSocketImpl<TlsStream>());
    if (!socket || settings == nullptr)
        return AsyncSocketPtr();
    // Each TLS socket gets a context of its own, configured from settings.
    boost::shared_ptr<boost::asio::ssl::context> context = make_tls_context();
    // configure_ssl_context returns an error code, which tests true on failure, so a configuration
    // error yields an empty pointer.
    if (!context || configure_ssl_context(*context, *settings))
        return AsyncSocketPtr();
    boost::shared_ptr<TlsStream> stream(new (std::nothrow) TlsStream(service->m_io, *context));
    if (!stream)
        return AsyncSocketPtr();
    // The verify hook ties certificate checks to state; if it cannot be installed, the socket is
    // not returned.
    if (!install_verify_hook(*stream, state))
        return AsyncSocketPtr();
    socket->Init(state, stream, boost::shared_ptr<void>(), false, true);
    return socket;
}

AsyncSocketPtr AsyncSocket::create_async_socket(boost::shared_ptr<AsyncSocketState> state,
                                                boost::shared_ptr<AsyncService> service, const SSLContext* settings,
                                                int descriptor)
{
    boost::shared_ptr<AsyncSocketImpl<TlsStream>> socket(new (std::nothrow) AsyncSocketImpl<TlsStream>());
    if (!socket || settings == nullptr)
        return AsyncSocketPtr();
    boost::shared_ptr<boost::asio::ssl::context> context = make_tls_context();
    if (!context || configure_ssl_context(*context, *settings))
        return AsyncSocketPtr();
    // The descriptor's family is read before the TLS stream is built, so a bad descriptor costs no
    // stream allocation.
    boost::optional<tcp> protocol = descriptor_protocol(descriptor);
    if (!protocol)
        return AsyncSocketPtr();
    boost::shared_ptr<TlsStream> stream(new (std::nothrow) TlsStream(service->m_io, *context));
    if (!stream)
        return AsyncSocketPtr();
    // The descriptor is adopted by the TCP socket beneath the TLS layer, which then reads and
    // writes through it.
    stream->next_layer().assign(*protocol, descriptor);
    // The owner's verify_cb judges this stream too.
    if (!install_verify_hook(*stream, state))
        return AsyncSocketPtr();
    socket->Init(state, stream, boost::shared_ptr<void>(), false, true);
    return socket;
}

namespace {

// Shared by plain and TLS servers: allocate, Init, then choose traversal mode from the endpoint;
// any nonzero Init code (1, 2 or 3) becomes an empty pointer.
template <class Stream>
boost::shared_ptr<AsyncServer> make_server(boost::shared_ptr<AsyncSocketStateFactory> factory,
                                           boost::shared_ptr<AsyncService> service, const tcp::endpoint& endpoint,
                                           boost::shared_ptr<boost::asio::ssl::context> context, const char* device)
{
    boost::shared_ptr<AsyncServerImpl<Stream>> server(new (std::nothrow) AsyncServerImpl<Stream>());
    if (!server)
        return boost::shared_ptr<AsyncServer>();
    if (server->Init(factory, service, endpoint, context, device) != 0)
        return boost::shared_ptr<AsyncServer>();
    // Traversal is set here, before the caller's first accept(), because accept() copies the mode
    // when it starts each wait.
    if (local_sip(endpoint))
        server->traversal(true);
    return server;
}

boost::shared_ptr<AsyncServer> create_server(boost::shared_ptr<AsyncSocketStateFactory> factory,
                                             boost::shared_ptr<AsyncService> service, const tcp::endpoint& endpoint,
                                             const SSLContext* settings, const char* device)
{
    // A null settings pointer selects plain TCP and passes no context.
    if (settings == nullptr)
        return make_server<PlainStream>(factory, service, endpoint, nullptr, device);
    boost::shared_ptr<boost::asio::ssl::context> context = make_tls_context();
    if (!context)
        return boost::shared_ptr<AsyncServer>();
    // Unlike the socket factories, a configuration failure is logged with its message and code
    // before the empty pointer is returned.
    boost::system::error_code ec = configure_ssl_context(*context, *settings);
    if (ec) {
        async_syslog(LOG_ERR, "Failed to configure SSL context while creating server socket: %s (%d)",
                     ec.message().c_str(), ec.value());
        return boost::shared_ptr<AsyncServer>();
    }
    return make_server<TlsStream>(factory, service, endpoint, context, device);
}

} // namespace

boost::shared_ptr<AsyncServer> AsyncServer::create_async_server(boost::shared_ptr<AsyncSocketStateFactory> factory,
                                                                boost::shared_ptr<AsyncService> service,
                                                                const sockaddr* address, const SSLContext* settings)
{
    // An address that convert_sockaddr cannot turn into an endpoint yields an empty pointer; this
    // path requests no device binding.
    boost::optional<tcp::endpoint> endpoint = convert_sockaddr(address);
    if (!endpoint)
        return boost::shared_ptr<AsyncServer>();
    return create_server(factory, service, *endpoint, settings, nullptr);
}

boost::shared_ptr<AsyncServer> AsyncServer::create_async_server(boost::shared_ptr<AsyncSocketStateFactory> factory,
                                                                boost::shared_ptr<AsyncService> service,
                                                                const char* device, uint16_t port, int family,
                                                                const SSLContext* settings)
{
    tcp::endpoint endpoint;
    if (family == AF_INET)
        endpoint = tcp::endpoint(tcp::v4(), port);
    else if (family == AF_INET6)
        endpoint = tcp::endpoint(tcp::v6(), port);
    else
        return boost::shared_ptr<AsyncServer>();
    return create_server(factory, service, endpoint, settings, device);
}

} // namespace async_network
