// The listening server over the plain or the TLS stream.
#pragma once

#include <array>
#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/network_socket_async/async_server.h"
#include "common/network_socket_async/async_socket_impl.h"

namespace async_network {

// In traversal mode, a connection that has not sent its first byte, or its whole
// header, within this time is closed.
extern uint32_t g_traversal_silence_ms;
// Pause before accepting again after running out of descriptors or memory.
extern uint32_t g_accept_backoff_ms;

// The silence limit of one traversal connection. Cancelling the timer cannot
// stop an expiry whose step is already queued, so the expiry closes the
// connection only while it is still unsettled: neither handed out nor dropped.
struct SilenceWatchdog
{
    explicit SilenceWatchdog(boost::asio::io_context& io) : timer(io) {}
    // The connection's fate is decided: the limit no longer applies.
    void settle()
    {
        settled = true;
        boost::system::error_code ignored;
        timer.cancel(ignored);
    }

    boost::asio::deadline_timer timer;
    std::atomic<bool> settled{false};
};

template <class Stream>
class AsyncServerImpl : public AsyncServer
{
public:
    using Traits = StreamTraits<Stream>;

    // 0 success, 1 acceptor not created, 2 binding to the device failed,
    // 3 open, option, bind or listen failed (logged).
    int Init(boost::shared_ptr<AsyncSocketStateFactory> factory, boost::shared_ptr<AsyncService> service,
             const tcp::endpoint& endpoint, boost::shared_ptr<boost::asio::ssl::context> context,
             const char* device);

    void accept() override;
    void shutdown() override;
    uint16_t getPort() override;
    void traversal(bool value) override { m_traversal = value; }
    bool traversal() const override { return m_traversal; }
    int setsockopt(int level, int option, const void* value, size_t length) override;

private:
    using Connection = boost::shared_ptr<tcp::socket>;
    using Watchdog = boost::shared_ptr<SilenceWatchdog>;

    boost::shared_ptr<AsyncServerImpl> self()
    {
        return boost::static_pointer_cast<AsyncServerImpl>(shared_from_this());
    }
    // False when accepting must stop.
    bool accept_failed(const boost::system::error_code& ec);
    void handle_accept(const boost::system::error_code& ec, Connection connection);
    void handle_traversal(const boost::system::error_code& ec, Connection connection);
    void first_byte(const boost::system::error_code& ec, Connection connection, Watchdog watchdog);
    void handle_header(const boost::system::error_code& ec, Connection connection,
                       boost::shared_ptr<std::array<uint8_t, 56>> header);
    AsyncSocketPtr create_socket(Connection connection, boost::shared_ptr<AsyncSocketState> state, bool traversal);
    void hand_out(Connection connection, bool traversal, const sockaddr_storage* local,
                  const sockaddr_storage* foreign);
    void handle_shutdown();

    // Released by the destructor in reverse order: factory first, pending connection last.
    Connection m_pending;
    boost::shared_ptr<AsyncService> m_service;
    boost::shared_ptr<boost::asio::ssl::context> m_ssl;
    boost::shared_ptr<tcp::acceptor> m_acceptor;
    boost::shared_ptr<AsyncSocketStateFactory> m_factory;
    bool m_traversal = false;
    boost::shared_ptr<boost::asio::deadline_timer> m_backoff;
};

extern template class AsyncServerImpl<PlainStream>;
extern template class AsyncServerImpl<TlsStream>;
extern template class AsyncSocketImpl<PlainStream>;
extern template class AsyncSocketImpl<TlsStream>;

} // namespace async_network
