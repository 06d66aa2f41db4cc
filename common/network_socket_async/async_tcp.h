// Address and option helpers shared by the sockets, the servers and the factories.
#pragma once

#include <cstdint>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>

namespace async_network {

// AF_INET and AF_INET6 only; anything else gives nothing.
boost::optional<boost::asio::ip::tcp::endpoint> convert_sockaddr(const sockaddr* address);

// True for the loopback SIP ports (5060, 5061 on 127.0.0.0/8 or ::1), where a local
// relay forwards connections with a traversal header.
bool local_sip(const boost::asio::ip::tcp::endpoint& endpoint);

// Sets the option; a failure is written to the system log and otherwise ignored.
void log_setsockopt(int descriptor, int level, int option, const void* value, uint32_t length);

} // namespace async_network
