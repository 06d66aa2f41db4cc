// One TCP connection over a plain or a TLS stream. Every completion and callback
// runs on the service thread; the socket lives while any pending operation holds it.
#pragma once

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <syslog.h>

#include <boost/asio/read.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include "common/network_socket_async/async_service_impl.h"
#include "common/network_socket_async/async_socket_base_impl.h"
#include "common/network_socket_async/async_stream_types.h"
#include "common/network_socket_async/async_syslog.h"
#include "common/network_socket_async/async_tcp.h"

namespace async_network {

// Stream is either plain TCP or TLS, and Traits::kTls picks each path at compile time. Every
// handler captures a shared pointer to the socket, which keeps it alive until completion, and
// results reach the owner only through m_state callbacks. m_closed marks the descriptor as being
// closed, so close can skip the TLS exchange and closed_under can recognise failures it caused.
template <class Stream>
class AsyncSocketImpl : public AsyncSocket, public AsyncSocketBaseImpl
{
public:
    using Traits = StreamTraits<Stream>;
    // read(size) always reads into this whole buffer and uses size only as the minimum.
    static constexpr size_t kReadBufferSize = 1500;

    // The lower layer is held in m_lower_layers, so it lives as long as this socket. Counters and
    // the write flag are reset so the object starts fresh.
    void Init(boost::shared_ptr<AsyncSocketState> state, boost::shared_ptr<Stream> stream,
              boost::shared_ptr<void> lower_layer, bool traversal, bool client);

    void connect(const sockaddr* remote, const sockaddr* local) override;
    void handshake() override;
    void read(size_t size) override;
    void read(void* buffer, size_t size, size_t minimum) override;
    void close() override;
    void shutdown() override;
    void upgrade_to_websocket(boost::shared_ptr<AsyncWebSocketState> state, const WSContext& context) override;
    int setsockopt(int level, int option, const void* value, size_t length) override;
    boost::shared_ptr<AsyncSocketState> state() override { return m_state; }
    bool local_address(sockaddr_storage* storage) override;
    bool foreign_address(sockaddr_storage* storage) override;

    // Both dispatch_step and post_step use this executor, so every step and completion runs on the
    // service that owns the TCP socket.
    Executor get_io_context_object() override { return Traits::tcp_layer(*m_stream).get_executor(); }
    void write_callback(const boost::system::error_code& ec, size_t count) override;
    void timer_callback(const boost::system::error_code& ec) override;
    void schedule_write(boost::asio::const_buffer buffer) override;

    // On a plain stream this does nothing; handshake never reaches it there.
    virtual void do_handshake();

private:
    // The cast holds because shared_from_this is called on an object created as this
    // AsyncSocketImpl.
    boost::shared_ptr<AsyncSocketImpl> self() { return boost::static_pointer_cast<AsyncSocketImpl>(shared_from_this()); }
    tcp::socket& tcp_layer() { return Traits::tcp_layer(*m_stream); }
    // A posted step never runs inside the caller, so its callback arrives only after the public
    // call has returned.
    void post_step(std::function<void()> step) { boost::asio::post(get_io_context_object(), std::move(step)); }

    void do_read(size_t size);
    void do_read(void* buffer, size_t size, size_t minimum);
    void handle_read(const void* buffer, const boost::system::error_code& ec, size_t count);
    void handle_connect(const boost::system::error_code& ec);
    void handle_handshake(const boost::system::error_code& ec);
    void do_shutdown();
    void handle_shutdown(const boost::system::error_code& ec);
    void do_close();
    void handle_close();
    void do_upgrade_to_websocket(boost::shared_ptr<AsyncWebSocketState> state, WSContext context);
    // A read or write begun while the socket was open and failed because close
    // then closed the descriptor between two of its steps reports the
    // cancellation, like one that close found waiting.
    boost::system::error_code closed_under(const boost::system::error_code& ec, bool began_open) const;
    template <class WsStreamPtr>
    void handle_upgrade_to_websocket(WsStreamPtr ws, const WSContext& context,
                                     boost::shared_ptr<AsyncWebSocketState> state, const boost::system::error_code& ec);

    boost::shared_ptr<AsyncSocketState> m_state;
    boost::shared_ptr<Stream> m_stream;
    unsigned char m_read_buffer[kReadBufferSize];
    // These are set by setsockopt and applied only at connect; 0 means nothing is applied.
    uint32_t m_ipv4_tos = 0;
    uint32_t m_ipv6_tclass = 0;
    // Bounds the TLS close exchange of shutdown; m_shutdown_done makes shutdown_cb run at most
    // once.
    boost::shared_ptr<boost::asio::deadline_timer> m_shutdown_timer;
    bool m_shutdown_done = false;
    // TLS: a close exchange of shutdown is under way (only one at a time on the stream).
    bool m_tls_shutdown_pending = false;
    // TLS: bounds the close exchange of close().
    boost::shared_ptr<boost::asio::deadline_timer> m_close_timer;
};

template <class Stream>
void AsyncSocketImpl<Stream>::Init(boost::shared_ptr<AsyncSocketState> state, boost::shared_ptr<Stream> stream,
                                   boost::shared_ptr<void> lower_layer, bool traversal, bool client)
{
    m_state = std::move(state);
    m_stream = std::move(stream);
    m_shutdown_done = false;
    m_lower_layers.clear();
    if (lower_layer)
        m_lower_layers.push_back(std::move(lower_layer));
    m_client = client;
    m_traversal = traversal;
    m_bytes_read = 0;
    m_bytes_written = 0;
    m_write_in_flight = false;
}

// Every failure before async_connect is posted, so connect_cb never runs inside connect. Binding
// opens the socket with the local address family, while the remote's family is used only if
// nothing opened it yet, either the bind or a descriptor given to the factory.
template <class Stream>
void AsyncSocketImpl<Stream>::connect(const sockaddr* remote, const sockaddr* local)
{
    boost::shared_ptr<AsyncSocketImpl> me = self();
    // fail returns void, so "return fail(ec)" both reports the error and leaves connect.
    auto fail = [this, me](boost::system::error_code ec) {
        post_step([me, ec]() { me->handle_connect(ec); });
    };
    const boost::system::error_code efault(EFAULT, boost::system::system_category());
    boost::system::error_code ec;
    tcp::socket& sock = tcp_layer();
    if (local != nullptr) {
        boost::optional<tcp::endpoint> endpoint = convert_sockaddr(local);
        if (!endpoint)
            return fail(efault);
        sock.open(local->sa_family == AF_INET ? tcp::v4() : tcp::v6(), ec);
        if (ec)
            return fail(ec);
        sock.bind(*endpoint, ec);
        if (ec)
            return fail(ec);
    }
    // This is checked after the bind, so a null remote can leave the socket opened and bound.
    if (remote == nullptr)
        return fail(efault);
    if (!sock.is_open()) {
        sock.open(remote->sa_family == AF_INET ? tcp::v4() : tcp::v6(), ec);
        if (ec)
            return fail(ec);
    }
    // The stored class goes only to the matching family; for example, an IP_TOS value set earlier
    // has no effect on an AF_INET6 remote.
    if (remote->sa_family == AF_INET && m_ipv4_tos != 0)
        log_setsockopt(sock.native_handle(), IPPROTO_IP, IP_TOS, &m_ipv4_tos, sizeof(m_ipv4_tos));
    else if (remote->sa_family == AF_INET6 && m_ipv6_tclass != 0)
        log_setsockopt(sock.native_handle(), IPPROTO_IPV6, IPV6_TCLASS, &m_ipv6_tclass, sizeof(m_ipv6_tclass));
    boost::optional<tcp::endpoint> endpoint = convert_sockaddr(remote);
    if (!endpoint)
        return fail(efault);
    sock.async_connect(*endpoint, [me](const boost::system::error_code& e) { me->handle_connect(e); });
}

// On success the value is 0 and the message is empty.
template <class Stream>
void AsyncSocketImpl<Stream>::handle_connect(const boost::system::error_code& ec)
{
    m_state->connect_cb(self(), ec.value(), error_message(ec));
}

// A plain stream reports EOPNOTSUPP through a posted callback. TLS uses dispatch, which runs
// inline on the loop thread and posts otherwise.
template <class Stream>
void AsyncSocketImpl<Stream>::handshake()
{
    boost::shared_ptr<AsyncSocketImpl> me = self();
    if constexpr (!Traits::kTls) {
        post_step([me]() {
            me->handle_handshake(boost::system::error_code(EOPNOTSUPP, boost::system::system_category()));
        });
    } else {
        boost::asio::dispatch(get_io_context_object(), [me]() { me->do_handshake(); });
    }
}

template <class Stream>
void AsyncSocketImpl<Stream>::do_handshake()
{
    if constexpr (Traits::kTls) {
        boost::shared_ptr<AsyncSocketImpl> me = self();
        // The role comes from the client flag given to Init.
        m_stream->async_handshake(m_client ? boost::asio::ssl::stream_base::client
                                           : boost::asio::ssl::stream_base::server,
                                  [me](const boost::system::error_code& ec) { me->handle_handshake(ec); });
    }
}

template <class Stream>
void AsyncSocketImpl<Stream>::handle_handshake(const boost::system::error_code& ec)
{
    m_state->handshake_cb(self(), ec.value(), error_message(ec));
    // Marking the socket closed after a failed handshake makes a later close skip the TLS close
    // exchange.
    if (ec)
        m_closed = true;
}

template <class Stream>
void AsyncSocketImpl<Stream>::read(size_t size)
{
    boost::shared_ptr<AsyncSocketImpl> me = self();
    dispatch_step([me, size]() { me->do_read(size); });
}

template <class Stream>
void AsyncSocketImpl<Stream>::read(void* buffer, size_t size, size_t minimum)
{
    valid_pointer(buffer);
    boost::shared_ptr<AsyncSocketImpl> me = self();
    dispatch_step([me, buffer, size, minimum]() { me->do_read(buffer, size, minimum); });
}

// The minimum is clamped to the buffer size: read(100) completes once at least 100 bytes have
// arrived, taking up to 1500, while read(4000) waits until all 1500 bytes are filled.
template <class Stream>
void AsyncSocketImpl<Stream>::do_read(size_t size)
{
    do_read(m_read_buffer, sizeof(m_read_buffer), size);
}

template <class Stream>
void AsyncSocketImpl<Stream>::do_read(void* buffer, size_t size, size_t minimum)
{
    boost::shared_ptr<AsyncSocketImpl> me = self();
    // This is captured before the read starts, so closed_under can tell whether close happened
    // during the read.
    const bool began_open = !m_closed;
    boost::asio::async_read(*m_stream, boost::asio::buffer(buffer, size),
                            boost::asio::transfer_at_least(minimum < size ? minimum : size),
                            slotted(slots(), [me, buffer, began_open](const boost::system::error_code& ec, size_t count) {
                                me->handle_read(buffer, me->closed_under(ec, began_open), count);
                            }));
}

template <class Stream>
boost::system::error_code AsyncSocketImpl<Stream>::closed_under(const boost::system::error_code& ec,
                                                                bool began_open) const
{
    // For example, a read that started while the socket was open sees close() close the
    // descriptor, and its next step fails with bad_descriptor; the caller then sees
    // operation_aborted instead.
    if (began_open && m_closed && ec == boost::asio::error::bad_descriptor)
        return boost::asio::error::operation_aborted;
    return ec;
}

template <class Stream>
void AsyncSocketImpl<Stream>::handle_read(const void* buffer, const boost::system::error_code& ec, size_t count)
{
    // Bytes are counted even when ec is set, so partial data before an error is included. The
    // buffer passed on is either m_read_buffer or the caller's own.
    m_bytes_read += count;
    m_state->read_cb(self(), ec.value(), buffer, count);
}

template <class Stream>
void AsyncSocketImpl<Stream>::schedule_write(boost::asio::const_buffer buffer)
{
    boost::shared_ptr<AsyncSocketImpl> me = self();
    // This has the same purpose as in do_read: a write cut short by close reports
    // operation_aborted.
    const bool began_open = !m_closed;
    boost::asio::async_write(*m_stream, buffer,
                             slotted(slots(), [me, began_open](const boost::system::error_code& ec, size_t count) {
                                 me->handle_write(me->closed_under(ec, began_open), count);
                             }));
}

template <class Stream>
void AsyncSocketImpl<Stream>::write_callback(const boost::system::error_code& ec, size_t count)
{
    m_state->write_cb(self(), ec.value(), count);
}

template <class Stream>
void AsyncSocketImpl<Stream>::timer_callback(const boost::system::error_code& ec)
{
    m_state->timer_cb(self(), ec.value());
}

// Cancelling at once makes pending reads and writes complete with operation_aborted; the rest of
// the close is posted.
template <class Stream>
void AsyncSocketImpl<Stream>::close()
{
    tcp::socket& sock = tcp_layer();
    if (sock.is_open()) {
        boost::system::error_code ignored;
        sock.cancel(ignored);
    }
    boost::shared_ptr<AsyncSocketImpl> me = self();
    post_step([me]() { me->do_close(); });
}

template <class Stream>
void AsyncSocketImpl<Stream>::do_close()
{
    if constexpr (!Traits::kTls) {
        handle_close();
    } else {
        // When the socket is already closed, after a failed handshake, a shutdown or an earlier
        // close, there is no close alert to exchange, so only the descriptor is closed.
        if (m_closed) {
            handle_close();
            return;
        }
        boost::shared_ptr<AsyncSocketImpl> me = self();
        // The exchange's error is ignored: completion and the timer both end in handle_close,
        // whichever comes first.
        m_stream->async_shutdown([me](const boost::system::error_code&) { me->handle_close(); });
        // A peer that never answers the close alert must not keep the connection open.
        m_close_timer.reset(new boost::asio::deadline_timer(get_io_context_object()));
        m_close_timer->expires_at(deadline_after_ms(g_tls_close_exchange_ms));
        boost::weak_ptr<AsyncSocketImpl> weak = me;
        // The weak pointer keeps the timer from holding the socket alive. A cancelled wait reports
        // an error code, so handle_close's cancel makes the handler do nothing.
        m_close_timer->async_wait([weak](const boost::system::error_code& ec) {
            boost::shared_ptr<AsyncSocketImpl> s = weak.lock();
            if (!ec && s)
                s->handle_close();
        });
    }
}

template <class Stream>
void AsyncSocketImpl<Stream>::handle_close()
{
    boost::system::error_code ignored;
    // handle_close can run twice, once for the timer and once for the shutdown completion; the
    // second time the timer is already reset and the shutdown and close errors are ignored.
    if (m_close_timer) {
        m_close_timer->cancel(ignored);
        m_close_timer.reset();
    }
    tcp::socket& sock = tcp_layer();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    // m_closed is set before the descriptor closes, so operations still in flight see a
    // bad_descriptor caused by close and report it as operation_aborted.
    m_closed = true;
    sock.close(ignored);
}

template <class Stream>
void AsyncSocketImpl<Stream>::shutdown()
{
    // Always posted, so shutdown_cb never runs inside this call.
    boost::shared_ptr<AsyncSocketImpl> me = self();
    post_step([me]() { me->do_shutdown(); });
}

template <class Stream>
void AsyncSocketImpl<Stream>::do_shutdown()
{
    boost::system::error_code ignored;
    if constexpr (!Traits::kTls) {
        // The plain path reports at once; no shutdown timer is armed on this path.
        if (m_shutdown_timer)
            m_shutdown_timer->cancel(ignored);
        handle_shutdown(boost::system::error_code());
    } else {
        boost::shared_ptr<AsyncSocketImpl> me = self();
        // Only one async_shutdown may run on a TLS stream at a time, so a repeated call while one
        // is pending only re-arms the timer.
        if (!m_tls_shutdown_pending) {
            m_tls_shutdown_pending = true;
            m_stream->async_shutdown([me](const boost::system::error_code& ec) {
                me->m_tls_shutdown_pending = false;
                me->handle_shutdown(ec);
            });
        }
        // The old timer is cancelled, so its handler sees an error and does nothing; only the new
        // deadline counts.
        if (m_shutdown_timer) {
            async_syslog(LOG_WARNING, "Calling multiple shutdowns on SSL network_async socket\n");
            m_shutdown_timer->cancel(ignored);
            m_shutdown_timer.reset();
        }
        m_shutdown_timer.reset(new boost::asio::deadline_timer(get_io_context_object()));
        m_shutdown_timer->expires_at(deadline_after_ms(g_tls_close_exchange_ms));
        boost::weak_ptr<AsyncSocketImpl> weak = me;
        // Expiry reports success, just like completion; handle_shutdown ignores the TLS result in
        // either case.
        m_shutdown_timer->async_wait([weak](const boost::system::error_code& ec) {
            boost::shared_ptr<AsyncSocketImpl> s = weak.lock();
            if (!ec && s)
                s->handle_shutdown(boost::system::error_code());
        });
    }
}

template <class Stream>
void AsyncSocketImpl<Stream>::handle_shutdown(const boost::system::error_code&)
{
    boost::system::error_code ignored;
    if (m_shutdown_timer)
        m_shutdown_timer->cancel(ignored);
    // Whichever comes first, completion or expiry, reports; the other returns here, so shutdown_cb
    // runs once per Init.
    if (m_shutdown_done)
        return;
    m_closed = true;
    m_shutdown_done = true;
    boost::system::error_code ec;
    // shutdown_cb receives this TCP shutdown result, not the result of the TLS exchange; for
    // example, an unconnected socket gives ENOTCONN's value.
    tcp_layer().shutdown(tcp::socket::shutdown_both, ec);
    m_state->shutdown_cb(self(), ec.value());
}

// length is ignored and sizeof(uint32_t) bytes are read from value. The values reach the socket
// only at the next connect, never an already connected one.
template <class Stream>
int AsyncSocketImpl<Stream>::setsockopt(int level, int option, const void* value, size_t)
{
    if (value != nullptr && level == IPPROTO_IP && option == IP_TOS) {
        memcpy(&m_ipv4_tos, value, sizeof(m_ipv4_tos));
        return 0;
    }
    if (value != nullptr && level == IPPROTO_IPV6 && option == IPV6_TCLASS) {
        memcpy(&m_ipv6_tclass, value, sizeof(m_ipv6_tclass));
        return 0;
    }
    errno = ENOSYS;
    return -1;
}

// Without an override, a closed socket reports false; the same holds for foreign_address.
template <class Stream>
bool AsyncSocketImpl<Stream>::local_address(sockaddr_storage* storage)
{
    tcp::socket& sock = tcp_layer();
    return report_address(m_local_override, sock.is_open() ? sock.native_handle() : -1, true, storage);
}

template <class Stream>
bool AsyncSocketImpl<Stream>::foreign_address(sockaddr_storage* storage)
{
    tcp::socket& sock = tcp_layer();
    return report_address(m_foreign_override, sock.is_open() ? sock.native_handle() : -1, false, storage);
}

} // namespace async_network
