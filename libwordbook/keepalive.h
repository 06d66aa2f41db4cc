#pragma once
// TCP keep-alive set-up for the blocking protobuf clients.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace zq {

// Switches keep-alive on and sets its probe count, idle time and interval (seconds),
// in that order, stopping at the first option that cannot be set.
inline bool keepalive(boost::asio::ip::tcp::socket& socket, int probes, int idle, int interval)
{
    const int fd = socket.native_handle();
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        return false;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
        return false;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
        return false;
    }
    return setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

// A UNIX socket has no peer host that could vanish.
inline bool keepalive(boost::asio::local::stream_protocol::socket&, int, int, int)
{
    return true;
}

} // namespace zq
