/*
 * Turns raw socket addresses into Boost endpoints, recognises the loopback SIP ports, and sets
 * socket options with failures logged rather than returned.
 */
#include "common/network_socket_async/async_tcp.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <syslog.h>

#include "common/network_socket_async/async_syslog.h"

namespace async_network {

boost::optional<boost::asio::ip::tcp::endpoint> convert_sockaddr(const sockaddr* address)
{
    if (address == nullptr)
        return boost::none;
    if (address->sa_family == AF_INET) {
        sockaddr_in in;
        // Copying into a family-specific struct reads the fields without casting the caller's
        // generic pointer.
        memcpy(&in, address, sizeof(in));
        // ntohl turns the network-order address into the host-order integer that address_v4 takes.
        boost::asio::ip::address_v4 a(ntohl(in.sin_addr.s_addr));
        return boost::asio::ip::tcp::endpoint(a, ntohs(in.sin_port));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        memcpy(&in6, address, sizeof(in6));
        boost::asio::ip::address_v6::bytes_type bytes;
        memcpy(bytes.data(), &in6.sin6_addr, 16);
        boost::asio::ip::address_v6 a(bytes, in6.sin6_scope_id);
        return boost::asio::ip::tcp::endpoint(a, ntohs(in6.sin6_port));
    }
    return boost::none;
}

bool local_sip(const boost::asio::ip::tcp::endpoint& endpoint)
{
    if (endpoint.port() != 5060 && endpoint.port() != 5061)
        return false;
    const boost::asio::ip::address& a = endpoint.address();
    if (a.is_v4())
        return a.to_v4().to_bytes()[0] == 127;
    return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

void log_setsockopt(int descriptor, int level, int option, const void* value, uint32_t length)
{
    if (::setsockopt(descriptor, level, option, value, length) != 0) {
        // errno is saved first because the logging call may overwrite it.
        int error = errno;
        async_syslog(LOG_ERR, "setsockopt(%d, %d, %d, %p, %d) failed: %s", descriptor, level, option, value,
                     int(length), strerror(error));
    }
}

} // namespace async_network
