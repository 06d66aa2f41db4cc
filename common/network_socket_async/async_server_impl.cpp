/*
 * Listens on a TCP endpoint and turns each accepted connection into an AsyncSocket over the plain
 * or TLS stream, giving it to a per-connection state from the factory through accept_cb. Init
 * opens, binds and listens; accept() then keeps one async_accept outstanding, and each completion
 * starts the next. In traversal mode a SilenceWatchdog guards each accepted connection while the
 * server peeks its first byte and, unless that byte marks a direct connection, reads a 56-byte
 * header supplying the local and foreign addresses. Running out of descriptors or memory pauses
 * accepting on a backoff timer, and shutdown() closes the acceptor on the loop thread, ending the
 * accept chain.
 */
#include "common/network_socket_async/async_server_impl.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <syslog.h>

#include "common/network_socket_async/async_syslog.h"
#include "common/network_socket_async/ssl_context_configure.h"
#include "common/network_socket_async/traversal_header.h"

namespace async_network {

// With 5000, a traversal peer has five seconds from acceptance to deliver its whole header.
uint32_t g_traversal_silence_ms = 5000;
uint32_t g_accept_backoff_ms = 100;

template <class Stream>
int AsyncServerImpl<Stream>::Init(boost::shared_ptr<AsyncSocketStateFactory> factory,
                                  boost::shared_ptr<AsyncService> service, const tcp::endpoint& endpoint,
                                  boost::shared_ptr<boost::asio::ssl::context> context, const char* device)
{
    m_service = service;
    m_ssl = context;
    m_traversal = false;
    m_acceptor.reset(new (std::nothrow) tcp::acceptor(service->m_io));
    if (!m_acceptor)
        return 1;
    try {
        m_acceptor->open(endpoint.protocol());
        // reuse_address must be set before bind so the port can be bound again while old
        // connections linger in TIME_WAIT.
        m_acceptor->set_option(tcp::acceptor::reuse_address(true));
        m_acceptor->bind(endpoint);
        // A backlog of 4096 is requested; the kernel may cap it.
        m_acceptor->listen(4096);
    } catch (const boost::system::system_error& e) {
        async_syslog(LOG_ERR, "Error configuring server connection! Error code = %d. Message: %s", e.code().value(),
                     e.code().message().c_str());
        return 3;
    } catch (const std::exception& e) {
        async_syslog(LOG_ERR, "Error configuring server connection! Message: %s", e.what());
        return 3;
    }
    // Device binding happens after listen, on the bound descriptor; failure returns 2 with
    // m_factory still unset.
    if (device != nullptr) {
        char request[40] = {};
        // At most 15 characters plus a terminator are copied, and the rest of the 40 zeroed bytes
        // are passed along, so "eth0" arrives as "eth0" followed by zeros.
        snprintf(request, 16, "%s", device);
        if (::setsockopt(m_acceptor->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, request, sizeof(request)) != 0)
            return 2;
    }
    // m_factory is set only on full success.
    m_factory = factory;
    return 0;
}

template <class Stream>
void AsyncServerImpl<Stream>::accept()
{
    // Each handler captures me, keeping the server alive while an accept, wait or timer is
    // pending.
    boost::shared_ptr<AsyncServerImpl> me = self();
    m_pending.reset(new (std::nothrow) tcp::socket(m_service->m_io));
    // A failed allocation is reported through a posted handle_accept with ENOMEM, so it takes the
    // same backoff path as a real accept error instead of recursing here.
    if (!m_pending) {
        boost::asio::post(m_service->m_io, [me]() {
            me->handle_accept(boost::system::error_code(ENOMEM, boost::system::system_category()), Connection());
        });
        return;
    }
    Connection connection = m_pending;
    // The mode is copied now, so changing traversal() affects only accepts started afterward.
    const bool traversal = m_traversal;
    m_acceptor->async_accept(*connection, [me, connection, traversal](const boost::system::error_code& ec) {
        if (traversal)
            me->handle_traversal(ec, connection);
        else
            me->handle_accept(ec, connection);
    });
}

template <class Stream>
bool AsyncServerImpl<Stream>::accept_failed(const boost::system::error_code& ec)
{
    // Only the closing of the acceptor ends accepting.
    if (ec == boost::asio::error::operation_aborted || !m_acceptor->is_open())
        return false;
    async_syslog(LOG_ERR, "Failed to accept connection: %s (%d)", ec.message().c_str(), ec.value());
    const int v = ec.value();
    // Resource exhaustion retries after g_accept_backoff_ms rather than at once, since an
    // immediate retry would likely fail again; EMFILE, for example, arms the timer for 100 ms and
    // returns false so the caller does not also accept now.
    if (ec.category() == boost::system::system_category() &&
        (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM)) {
        boost::shared_ptr<AsyncServerImpl> me = self();
        m_backoff.reset(new (std::nothrow) boost::asio::deadline_timer(m_service->m_io));
        if (m_backoff) {
            m_backoff->expires_at(deadline_after_ms(g_accept_backoff_ms));
            // A cancelled wait, as from handle_shutdown, leaves accepting stopped.
            m_backoff->async_wait([me](const boost::system::error_code& e) {
                if (!e)
                    me->accept();
            });
            return false;
        }
    }
    // Other errors, or a backoff timer that could not be allocated, make the caller accept again
    // right away.
    return true;
}

template <class Stream>
void AsyncServerImpl<Stream>::handle_accept(const boost::system::error_code& ec, Connection connection)
{
    if (ec) {
        if (accept_failed(ec))
            accept();
        return;
    }
    // The connection is handed out before the next accept starts, within the same loop step.
    hand_out(connection, false, nullptr, nullptr);
    accept();
}

template <class Stream>
void AsyncServerImpl<Stream>::hand_out(Connection connection, bool traversal, const sockaddr_storage* local,
                                       const sockaddr_storage* foreign)
{
    // peer stays all zero when remote_endpoint fails, for example after the peer has reset the
    // connection.
    sockaddr_storage peer{};
    if (foreign != nullptr) {
        peer = *foreign;
    } else {
        boost::system::error_code ec;
        const auto endpoint = connection->remote_endpoint(ec);
        if (!ec && endpoint.size() <= sizeof(peer))
            memcpy(&peer, endpoint.data(), endpoint.size());
    }
    // The state is created per connection from the peer address; an empty state makes
    // create_socket return empty, and the connection is released.
    boost::shared_ptr<AsyncSocketState> state = m_factory->create_for(peer);
    AsyncSocketPtr socket = create_socket(connection, state, traversal);
    if (!socket)
        return;
    if (local != nullptr)
        socket->set_local_address(local);
    if (foreign != nullptr)
        socket->set_foreign_address(foreign);
    // Addresses from a traversal header are set before accept_cb, so the callback already sees
    // them.
    state->accept_cb(socket, 0);
}

template <class Stream>
AsyncSocketPtr AsyncServerImpl<Stream>::create_socket(Connection connection, boost::shared_ptr<AsyncSocketState> state,
                                                      bool traversal)
{
    if (!state)
        return AsyncSocketPtr();
    boost::shared_ptr<AsyncSocketImpl<Stream>> socket(new (std::nothrow) AsyncSocketImpl<Stream>());
    if (!socket)
        return AsyncSocketPtr();
    // Plain sockets wrap the accepted tcp::socket directly; TLS sockets move it into a new
    // TlsStream, leaving the object behind connection moved-from.
    if constexpr (!Traits::kTls) {
        socket->Init(state, connection, boost::shared_ptr<void>(), traversal, false);
    } else {
        // A TLS server without a context cannot wrap the connection, so it is dropped.
        if (!m_ssl)
            return AsyncSocketPtr();
        boost::shared_ptr<TlsStream> stream(new (std::nothrow) TlsStream(std::move(*connection), *m_ssl));
        if (!stream)
            return AsyncSocketPtr();
        // Every accepted TLS stream, relayed or direct, is judged by the owner's verify_cb.
        if (!install_verify_hook(*stream, state))
            return AsyncSocketPtr();
        socket->Init(state, stream, boost::shared_ptr<void>(), traversal, false);
    }
    return socket;
}

template <class Stream>
void AsyncServerImpl<Stream>::handle_traversal(const boost::system::error_code& ec, Connection connection)
{
    if (ec) {
        if (accept_failed(ec))
            accept();
        return;
    }
    // A silent connection is closed; closing it ends the wait or the header read.
    Watchdog watchdog(new (std::nothrow) SilenceWatchdog(m_service->m_io));
    // A failed watchdog allocation drops this connection but keeps accepting.
    if (!watchdog) {
        accept();
        return;
    }
    watchdog->timer.expires_at(deadline_after_ms(g_traversal_silence_ms));
    // The expiry closes only an unsettled connection; a settled one is already handed out or
    // dropped.
    watchdog->timer.async_wait([connection, watchdog](const boost::system::error_code& e) {
        if (!e && !watchdog->settled) {
            boost::system::error_code ignored;
            connection->close(ignored);
        }
    });
    boost::shared_ptr<AsyncServerImpl> me = self();
    // Waiting for readability instead of reading lets first_byte peek without consuming anything.
    connection->async_wait(tcp::socket::wait_read, [me, connection, watchdog](const boost::system::error_code& e) {
        me->first_byte(e, connection, watchdog);
    });
    // Accepting resumes at once, so a slow traversal peer does not hold up later connections.
    accept();
}

template <class Stream>
void AsyncServerImpl<Stream>::first_byte(const boost::system::error_code& ec, Connection connection, Watchdog watchdog)
{
    // The error includes the abort caused by the watchdog's close; settling stops the timer either
    // way.
    if (ec || !connection->is_open()) {
        watchdog->settle();
        return;
    }
    uint8_t byte = 0;
    // MSG_PEEK leaves the byte in the socket, so a direct connection's stream, such as a TLS
    // handshake, still reads it; MSG_DONTWAIT keeps the loop thread from blocking.
    ssize_t n = ::recv(connection->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // A failed peek (0 after the peer closed, or -1) falls through to the header read, which then
    // fails and drops the connection.
    if (n == 1 && traversal_direct_first_byte(byte)) {
        watchdog->settle();
        hand_out(connection, false, nullptr, nullptr);
        return;
    }
    boost::shared_ptr<std::array<uint8_t, 56>> header(new (std::nothrow) std::array<uint8_t, 56>());
    if (!header) {
        watchdog->settle();
        return;
    }
    boost::shared_ptr<AsyncServerImpl> me = self();
    // async_read completes only after all 56 bytes arrive or on an error; the watchdog is settled
    // either way before handle_header runs.
    boost::asio::async_read(*connection, boost::asio::buffer(*header),
                            [me, connection, header, watchdog](const boost::system::error_code& e, size_t) {
                                watchdog->settle();
                                me->handle_header(e, connection, header);
                            });
}

template <class Stream>
void AsyncServerImpl<Stream>::handle_header(const boost::system::error_code& ec, Connection connection,
                                            boost::shared_ptr<std::array<uint8_t, 56>> header)
{
    // On error nothing is handed out, and the connection closes when this handler drops its last
    // reference.
    if (ec || !connection->is_open())
        return;
    sockaddr_storage local;
    sockaddr_storage foreign;
    // local and foreign are used only when parsing succeeds; both then go to hand_out as traversal
    // addresses.
    if (!parse_traversal_header(header->data(), header->size(), &local, &foreign)) {
        async_syslog(LOG_WARNING, "Malformed traversal header: connection dropped");
        return;
    }
    hand_out(connection, true, &local, &foreign);
}

template <class Stream>
uint16_t AsyncServerImpl<Stream>::getPort()
{
    if (!m_acceptor)
        return 0;
    boost::system::error_code ec;
    tcp::endpoint endpoint = m_acceptor->local_endpoint(ec);
    // Throwing instead of returning 0 keeps 0 meaning only that no acceptor exists.
    if (ec)
        throw boost::system::system_error(ec, "local_endpoint");
    return endpoint.port();
}

template <class Stream>
int AsyncServerImpl<Stream>::setsockopt(int level, int option, const void* value, size_t length)
{
    // Failure follows the platform call's convention: -1 with errno set.
    if (!m_acceptor || !m_acceptor->is_open()) {
        errno = EBADF;
        return -1;
    }
    return ::setsockopt(m_acceptor->native_handle(), level, option, value, socklen_t(length));
}

template <class Stream>
void AsyncServerImpl<Stream>::shutdown()
{
    boost::shared_ptr<AsyncServerImpl> me = self();
    // Posting moves the close onto the loop thread, where the acceptor and backoff timer are
    // otherwise used; me keeps the server alive until then.
    boost::asio::post(m_service->m_io, [me]() { me->handle_shutdown(); });
}

template <class Stream>
void AsyncServerImpl<Stream>::handle_shutdown()
{
    boost::system::error_code ignored;
    // A waiting backoff is cancelled so its retry does not restart accepting.
    if (m_backoff)
        m_backoff->cancel(ignored);
    // Closing aborts the pending async_accept; its completion sees operation_aborted,
    // accept_failed returns false, and the chain ends.
    if (m_acceptor && m_acceptor->is_open())
        m_acceptor->close(ignored);
}

// Explicit instantiations for the two stream types declared extern in the header.
template class AsyncServerImpl<PlainStream>;
template class AsyncServerImpl<TlsStream>;

} // namespace async_network
