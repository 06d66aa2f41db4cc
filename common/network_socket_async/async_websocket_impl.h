// One WebSocket over a plain or TLS stream, and the upgrade of a socket to it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "common/network_socket_async/async_socket_impl.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_timer/zq_timer.h"

namespace async_network {

namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

// Largest message a read accepts; a larger one ends the read with an error.
constexpr uint64_t kMaxWebSocketMessageSize = 4 * 1024 * 1024;
// Largest upgrade request header a server reads.
constexpr uint32_t kMaxUpgradeRequestHeader = 16 * 1024;

// One upgraded connection: reads deliver whole messages to the state, a close is started once and
// reported once, and a server side runs its own ping cycle, closing itself when pongs stop. Every
// step runs on m_executor, and each handler captures a shared pointer that keeps the object alive
// until it completes.
template <class Stream>
class AsyncWebSocketImpl : public AsyncSocketBaseImpl, public AsyncWebSocket
{
public:
    using Traits = StreamTraits<Stream>;
    using WsStream = websocket::stream<Stream&>;

    // Runs only after a successful handshake, so the handshake timeout set here bounds just the
    // closing exchange; Beast's own idle timeout and pings are off because the server side pings
    // through its own timer.
    AsyncWebSocketImpl(boost::shared_ptr<WsStream> ws, boost::shared_ptr<AsyncWebSocketState> state, Executor executor,
                       std::vector<boost::shared_ptr<void>> lower_layers, bool client, bool traversal,
                       const WSContext& context);
    // Cancelling makes a pending keep-alive wait complete with operation_aborted; its weak pointer
    // no longer locks, and because the code is an error nothing is logged.
    ~AsyncWebSocketImpl() override;

    void read() override;
    boost::shared_ptr<AsyncWebSocketState> state() override { return m_state; }
    void close(const boost::optional<uint16_t>& code) override;
    void setNagleState(bool enabled) override;
    bool local_address(sockaddr_storage* storage) override;
    bool foreign_address(sockaddr_storage* storage) override;

    Executor get_io_context_object() override { return m_executor; }
    void write_callback(const boost::system::error_code& ec, size_t count) override;
    void timer_callback(const boost::system::error_code& ec) override;
    void schedule_write(boost::asio::const_buffer buffer) override;

    // Server side: started by the upgrade.
    void schedule_keep_alive_pings();
    void install_control_callback();

private:
    boost::shared_ptr<AsyncWebSocketImpl> self()
    {
        return boost::static_pointer_cast<AsyncWebSocketImpl>(shared_from_this());
    }
    tcp::socket& tcp_layer() { return Traits::tcp_layer(m_ws->next_layer()); }

    void handle_read(const boost::system::error_code& ec, size_t count);
    void do_close_websocket(const boost::optional<uint16_t>& code);
    void handle_close(const boost::system::error_code& ec);
    void keep_alive_check(const boost::system::error_code& ec);
    void handle_ping(const boost::system::error_code& ec);
    void on_control_callback(websocket::frame_type kind);

    Executor m_executor;
    boost::shared_ptr<AsyncWebSocketState> m_state;
    // References the socket's stream rather than owning it; the lower layers keep that stream
    // alive.
    boost::shared_ptr<WsStream> m_ws;
    // True while one read is outstanding; read() asserts fatally on a second.
    bool reading_ = false;
    boost::beast::flat_buffer m_read_buffer;
    // Replaced by a fresh timer at each keep-alive cycle.
    boost::shared_ptr<boost::asio::deadline_timer> m_keep_alive_timer;
    // Starts at construction time so the first check does not count the whole uptime as silence.
    uint64_t m_last_pong;
    WSContext m_context;
    bool m_closing = false;
    // The peer's close was reported: no second close_cb may follow.
    bool m_peer_closed = false;
};

template <class Stream>
AsyncWebSocketImpl<Stream>::AsyncWebSocketImpl(boost::shared_ptr<WsStream> ws,
                                               boost::shared_ptr<AsyncWebSocketState> state, Executor executor,
                                               std::vector<boost::shared_ptr<void>> lower_layers, bool client,
                                               bool traversal, const WSContext& context)
    : m_executor(std::move(executor)), m_state(std::move(state)), m_ws(std::move(ws)), m_last_pong(zq_timer_now()),
      m_context(context)
{
    m_lower_layers = std::move(lower_layers);
    m_client = client;
    m_traversal = traversal;
    m_ws->read_message_max(kMaxWebSocketMessageSize);
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = std::chrono::milliseconds(g_tls_close_exchange_ms);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    m_ws->set_option(limits);
}

template <class Stream>
AsyncWebSocketImpl<Stream>::~AsyncWebSocketImpl()
{
    if (m_keep_alive_timer) {
        boost::system::error_code ignored;
        m_keep_alive_timer->cancel(ignored);
    }
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::read()
{
    // Beast allows a single read in flight, so overlapping reads are treated as fatal.
    ZQ_FATAL_ASSERT(!reading_);
    reading_ = true;
    // Cleared so the buffer holds only the next message, which handle_read copies whole.
    m_read_buffer.clear();
    boost::shared_ptr<AsyncWebSocketImpl> me = self();
    m_ws->async_read(m_read_buffer,
                     [me](const boost::system::error_code& ec, size_t count) { me->handle_read(ec, count); });
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::handle_read(const boost::system::error_code& ec, size_t count)
{
    // Our own close is under way: an end of stream is its expected tail, and handle_close reports
    // the outcome instead.
    if (m_closing && ec == boost::asio::error::eof)
        return;
    // The peer's close frame ended the read; it is reported as a clean close, and m_peer_closed
    // makes a later close() do nothing.
    if (!m_closing && ec == websocket::error::closed) {
        m_peer_closed = true;
        m_state->close_cb(self(), boost::none);
        return;
    }
    m_bytes_read += count;
    // Cleared before the callback so read_cb can start the next read() without tripping the
    // assertion.
    reading_ = false;
    if (ec) {
        m_state->read_cb(self(), std::string(), ec.message());
        return;
    }
    // flat_buffer keeps its bytes contiguous, so the first buffer holds the whole message.
    std::string message(static_cast<const char*>(m_read_buffer.data().data()), m_read_buffer.size());
    m_state->read_cb(self(), std::move(message), boost::none);
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::schedule_write(boost::asio::const_buffer buffer)
{
    // The buffer is sent as one message; it must stay valid until completion, and Beast permits
    // only one write in flight per stream.
    boost::shared_ptr<AsyncWebSocketImpl> me = self();
    m_ws->async_write(buffer, [me](const boost::system::error_code& ec, size_t count) { me->handle_write(ec, count); });
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::write_callback(const boost::system::error_code& ec, size_t count)
{
    m_state->write_cb(self(), ec ? boost::optional<std::string>(ec.message()) : boost::none, count);
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::timer_callback(const boost::system::error_code& ec)
{
    // Passes the raw code, 0 when the timer simply expired.
    m_state->timer_cb(self(), ec.value());
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::close(const boost::optional<uint16_t>& code)
{
    // The optional is copied because the caller's reference may be gone when a posted step runs;
    // dispatch runs inline when already on the executor.
    boost::shared_ptr<AsyncWebSocketImpl> me = self();
    boost::optional<uint16_t> copy = code;
    boost::asio::dispatch(m_executor, [me, copy]() { me->do_close_websocket(copy); });
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::do_close_websocket(const boost::optional<uint16_t>& code)
{
    // A second close, or one after the peer closed, is dropped.
    if (m_closing || m_peer_closed)
        return;
    m_closing = true;
    boost::shared_ptr<AsyncWebSocketImpl> me = self();
    // No code means 1000 (normal closure); async_close sends the frame and waits for the peer's,
    // bounded by the handshake timeout set in the constructor.
    m_ws->async_close(websocket::close_reason(code ? *code : uint16_t(websocket::close_code::normal)),
                      [me](const boost::system::error_code& ec) { me->handle_close(ec); });
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::handle_close(const boost::system::error_code& ec)
{
    m_state->close_cb(self(), ec ? boost::optional<std::string>(ec.message()) : boost::none);
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::schedule_keep_alive_pings()
{
    // Each cycle arms a new timer for ping_interval; the wait holds only a weak pointer, so a
    // pending wait does not keep the WebSocket alive.
    m_keep_alive_timer = boost::make_shared<boost::asio::deadline_timer>(m_executor);
    m_keep_alive_timer->expires_at(deadline_after_ms(m_context.ping_interval));
    boost::weak_ptr<AsyncWebSocketImpl> weak = self();
    m_keep_alive_timer->async_wait([weak](const boost::system::error_code& ec) {
        boost::shared_ptr<AsyncWebSocketImpl> me = weak.lock();
        if (!me) {
            // A normal expiry after destruction is unexpected and logged; an aborted wait comes
            // from the destructor's cancel and stays silent.
            if (!ec)
                async_syslog(LOG_WARNING, "Trying to schedule ping for a destroyed websocket");
            return;
        }
        me->keep_alive_check(ec);
    });
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::keep_alive_check(const boost::system::error_code& ec)
{
    // Checked before the error, so even a cancelled wait closes a silent connection. With the
    // defaults, a pong last seen at 0 and checks near 10000, 20000 and 30000 in the same unit, the
    // third check finds 30000 >= 30000 and closes.
    uint64_t silence = zq_timer_now() - m_last_pong;
    if (silence >= m_context.keep_alive_timeout) {
        do_close_websocket(boost::none);
        return;
    }
    if (ec)
        return;
    boost::shared_ptr<AsyncWebSocketImpl> me = self();
    // An empty ping; its completion, not the pong, starts the next cycle.
    m_ws->async_ping(websocket::ping_data(), [me](const boost::system::error_code& e) { me->handle_ping(e); });
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::handle_ping(const boost::system::error_code& ec)
{
    // The cycle continues only after a ping went out; any failure ends the keep-alive for good,
    // logging all but a cancellation.
    if (!ec) {
        schedule_keep_alive_pings();
        return;
    }
    if (ec == boost::asio::error::operation_aborted)
        return;
    async_syslog(LOG_WARNING, "Failed to ping");
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::install_control_callback()
{
    // The stream belongs to this object, so the hook cannot outlive it.
    m_ws->control_callback(
        [this](websocket::frame_type kind, boost::beast::string_view) { on_control_callback(kind); });
}

// Beast invokes the control hook from inside a read, so pongs are recorded only while a read() is
// pending; pings and close frames leave the time unchanged.
template <class Stream>
void AsyncWebSocketImpl<Stream>::on_control_callback(websocket::frame_type kind)
{
    if (kind == websocket::frame_type::pong)
        m_last_pong = zq_timer_now();
}

template <class Stream>
void AsyncWebSocketImpl<Stream>::setNagleState(bool enabled)
{
    // Enabled Nagle means no_delay off. A closed TCP layer throws EBADF; a failed option throws
    // its own error.
    tcp::socket& sock = tcp_layer();
    if (!sock.is_open())
        throw boost::system::system_error(boost::system::error_code(EBADF, boost::system::system_category()),
                                          "set_option");
    boost::system::error_code ec;
    sock.set_option(tcp::no_delay(!enabled), ec);
    if (ec)
        throw boost::system::system_error(ec, "set_option");
}

template <class Stream>
bool AsyncWebSocketImpl<Stream>::local_address(sockaddr_storage* storage)
{
    tcp::socket& sock = tcp_layer();
    return report_address(m_local_override, sock.is_open() ? sock.native_handle() : -1, true, storage);
}

template <class Stream>
bool AsyncWebSocketImpl<Stream>::foreign_address(sockaddr_storage* storage)
{
    tcp::socket& sock = tcp_layer();
    return report_address(m_foreign_override, sock.is_open() ? sock.native_handle() : -1, false, storage);
}

// ---- the upgrade, a step of the socket ----

template <class Stream>
void AsyncSocketImpl<Stream>::upgrade_to_websocket(boost::shared_ptr<AsyncWebSocketState> state,
                                                   const WSContext& context)
{
    // The context is copied since the caller's reference may not outlive a posted step.
    boost::shared_ptr<AsyncSocketImpl> me = self();
    WSContext copy = context;
    boost::asio::dispatch(get_io_context_object(),
                          [me, state, copy]() { me->do_upgrade_to_websocket(state, copy); });
}

template <class Stream>
void AsyncSocketImpl<Stream>::do_upgrade_to_websocket(boost::shared_ptr<AsyncWebSocketState> state,
                                                      WSContext context)
{
    using WsStream = typename AsyncWebSocketImpl<Stream>::WsStream;
    boost::shared_ptr<AsyncSocketImpl> me = self();
    // The WebSocket wraps the socket's own stream by reference; no bytes are moved, and the
    // stream's shared pointer later joins the lower layers.
    boost::shared_ptr<WsStream> ws = boost::make_shared<WsStream>(*m_stream);
    if (m_client) {
        // Client side: ws and context are captured so they live until the handshake completes.
        ws->async_handshake(context.host, context.target,
                            [me, ws, context, state](const boost::system::error_code& ec) {
                                me->handle_upgrade_to_websocket(ws, context, state, ec);
                            });
        return;
    }
    // The request is read here so that the owner can refuse it before anything is answered.
    auto parser = boost::make_shared<http::request_parser<http::empty_body>>();
    // A header over 16 KiB fails the read, which reports the upgrade as failed.
    parser->header_limit(kMaxUpgradeRequestHeader);
    // Parser and buffer sit in shared pointers captured by the handler because they must outlive
    // the asynchronous read.
    auto buffer = boost::make_shared<boost::beast::flat_buffer>();
    http::async_read(*m_stream, *buffer, *parser,
                     [me, ws, context, state, parser, buffer](const boost::system::error_code& ec, size_t) {
                         if (ec) {
                             me->handle_upgrade_to_websocket(ws, context, state, ec);
                             return;
                         }
                         auto request = boost::make_shared<http::request<http::empty_body>>(parser->release());
                         WebSocketHeaders headers;
                         // Fields are copied in arrival order; repeated names stay as separate
                         // pairs.
                         for (const auto& field : *request)
                             headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
                         // A missing state refuses too. The 403 carries Connection: close and a
                         // zero Content-Length; once it is written, whatever the write's result,
                         // the upgrade fails with EACCES.
                         if (!state || !state->check_headers_cb(headers)) {
                             auto response = boost::make_shared<http::response<http::string_body>>(
                                 http::status::forbidden, request->version());
                             response->keep_alive(false);
                             response->prepare_payload();
                             http::async_write(*me->m_stream, *response,
                                               [me, ws, context, state, response](const boost::system::error_code&,
                                                                                  size_t) {
                                                   me->handle_upgrade_to_websocket(
                                                       ws, context, state,
                                                       boost::system::error_code(EACCES,
                                                                                 boost::system::system_category()));
                                               });
                             return;
                         }
                         // The parsed request is handed to accept, which answers it; the request
                         // is captured so it stays alive until then.
                         ws->async_accept(*request, [me, ws, context, state, request](
                                                        const boost::system::error_code& e) {
                             me->handle_upgrade_to_websocket(ws, context, state, e);
                         });
                     });
}

template <class Stream>
template <class WsStreamPtr>
void AsyncSocketImpl<Stream>::handle_upgrade_to_websocket(WsStreamPtr ws, const WSContext& context,
                                                          boost::shared_ptr<AsyncWebSocketState> state,
                                                          const boost::system::error_code& ec)
{
    // Failures go to the socket's own state with an empty WebSocket and the raw code.
    if (ec) {
        m_state->websocket_upgrade_cb(self(), AsyncWebSocketPtr(), ec.value());
        return;
    }
    std::vector<boost::shared_ptr<void>> lower;
    // The socket's stream comes first so the stream the WebSocket references lives as long as the
    // WebSocket; the socket's lower layers follow.
    lower.push_back(m_stream);
    lower.insert(lower.end(), m_lower_layers.begin(), m_lower_layers.end());
    boost::shared_ptr<AsyncWebSocketImpl<Stream>> websocket(new (std::nothrow) AsyncWebSocketImpl<Stream>(
        ws, std::move(state), get_io_context_object(), std::move(lower), m_client, m_traversal, context));
    // With nothrow allocation an out-of-memory result is reported as not_enough_memory instead of
    // throwing.
    if (!websocket) {
        m_state->websocket_upgrade_cb(self(), AsyncWebSocketPtr(),
                                      boost::system::errc::not_enough_memory);
        return;
    }
    // Only the server side pings and watches pongs; a client keeps no timer and no pong hook.
    if (!m_client) {
        websocket->schedule_keep_alive_pings();
        websocket->install_control_callback();
    }
    m_state->websocket_upgrade_cb(self(), websocket, 0);
}

} // namespace async_network
