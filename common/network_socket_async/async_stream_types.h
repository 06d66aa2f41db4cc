// The two stream kinds under sockets, servers and WebSockets.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace async_network {

using tcp = boost::asio::ip::tcp;
using PlainStream = tcp::socket;
using TlsStream = boost::asio::ssl::stream<tcp::socket>;

template <class Stream>
struct StreamTraits;

template <>
struct StreamTraits<PlainStream>
{
    static constexpr bool kTls = false;
    static tcp::socket& tcp_layer(PlainStream& stream) { return stream; }
};

template <>
struct StreamTraits<TlsStream>
{
    static constexpr bool kTls = true;
    static tcp::socket& tcp_layer(TlsStream& stream) { return stream.next_layer(); }
};

// The close exchange of TLS (shutdown and close alike) never waits longer than this.
extern uint32_t g_tls_close_exchange_ms; // milliseconds, 3000

} // namespace async_network
