// The blocking UDP socket and its creation.
#include "common/network_socket/network_socket_udp.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/logging/logging_interface.h"
#include "common/network_socket/network_socket_udp_implementation.h"
#include "common/text_utils/zq_printf.h"

// Read only when createUdp opens a socket, so changing it affects sockets created later.
bool NetworkSocket::s_udp_v6_only_off = false;

namespace {

// The address length for bind and sendto follows the family. Any family other than IPv6 is given
// the IPv4 length.
socklen_t network_socket_udp_family_length(const sockaddr_storage& storage)
{
    return storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Closes the descriptor when allocation fails, so callers only need to check for null.
NetworkSocketUdp* network_socket_udp_wrap_descriptor(int fd)
{
    NetworkSocketUdpImplementation* socket =
        network_socket_allocate<NetworkSocketUdpImplementation>("NetworkSocketUDP", fd);
    if (socket == nullptr)
        close(fd);
    return socket;
}

} // namespace

NetworkSocketUdp* NetworkSocket::createUdp(unsigned long port, const IpAddress* address)
{
    // Ports above 65535 are rejected before the uint16_t cast, which would otherwise wrap 65536 to
    // 0.
    if (address == nullptr || !ipAddressIsValid(address) || port > 65535)
        return nullptr;
    sockaddr_storage storage;
    ipPortToSockaddrStorage(&storage, address, static_cast<uint16_t>(port));
    // Not inherited by child processes: a child would keep the media port bound.
    const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    // With IPV6_V6ONLY off, an IPv6 socket also receives IPv4-mapped traffic. The setsockopt
    // result is ignored.
    if (storage.ss_family == AF_INET6 && s_udp_v6_only_off) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), network_socket_udp_family_length(storage)) != 0) {
        zq_printf("bind() failed for UDP %I:%u error code %u\n", address, static_cast<uint32_t>(port),
                  static_cast<uint32_t>(errno));
        close(fd);
        return nullptr;
    }
    return network_socket_udp_wrap_descriptor(fd);
}

// Binds the unspecified address of the chosen family on the given port, limited to the named
// device.
NetworkSocketUdp* NetworkSocket::createUdp(unsigned long port, const char* device, IpAddress::IP_ADDRESS_TYPE type)
{
    if ((type != IpAddress::IP_ADDRESS_V4 && type != IpAddress::IP_ADDRESS_V6) || device == nullptr || port > 65535)
        return nullptr;
    const int fd = ::socket(type == IpAddress::IP_ADDRESS_V4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    if (!network_socket_bind_to_device(fd, device)) {
        close(fd);
        return nullptr;
    }
    IpAddress any;
    ipAddressMakeUnspecified(&any, type);
    sockaddr_storage storage;
    ipPortToSockaddrStorage(&storage, &any, static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), network_socket_udp_family_length(storage)) != 0) {
        close(fd);
        return nullptr;
    }
    return network_socket_udp_wrap_descriptor(fd);
}

bool NetworkSocket::createUdpPair(NetworkSocketUdp** rtp, NetworkSocketUdp** rtcp, const IpAddress* address)
{
    // The first socket takes an ephemeral port, and its neighbour completes an even/odd pair. For
    // example, 40001 gives rtp 40000 and rtcp 40001, while 40000 gives rtp 40000 and rtcp 40001.
    // If the neighbour is taken, the first socket is released and up to 16 rounds are tried.
    for (int round = 0; round < 16; round++) {
        NetworkSocketUdp* first = createUdp(0, address);
        if (first == nullptr)
            return false;
        const uint16_t port = first->getPortNumber();
        const bool odd = (port & 1) != 0;
        // An even port 65534 still has 65535 above it; an odd port 1 has nothing usable below.
        NetworkSocketUdp* second = nullptr;
        if (odd ? port > 1 : port < 65535)
            second = createUdp(odd ? port - 1u : port + 1u, address);
        if (second) {
            *rtp = odd ? second : first;
            *rtcp = odd ? first : second;
            return true;
        }
        first->destroy();
    }
    return false;
}

void NetworkSocket::setUdpV6OnlyOff(bool off)
{
    s_udp_v6_only_off = off;
}

// When recvfrom returns zero or less, from becomes invalid and from_port 0. A zero-length datagram
// therefore reports no sender.
int NetworkSocketUdpImplementation::receiveFrom(uint8_t* buffer, uint32_t size, IpAddress* from,
                                                uint16_t* from_port)
{
    sockaddr_storage storage;
    socklen_t length = sizeof(storage);
    memset(&storage, 0, sizeof(storage));
    const ssize_t rc = recvfrom(m_holder.fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&storage), &length);
    if (rc > 0) {
        IpAddress address;
        uint16_t port = 0;
        ipPortFromSockaddrStorage(&address, &port, &storage);
        if (from)
            *from = address;
        if (from_port)
            *from_port = port;
    } else {
        if (from)
            ipAddressMakeInvalid(from);
        if (from_port)
            *from_port = 0;
    }
    return static_cast<int>(rc);
}

int NetworkSocketUdpImplementation::sendTo(const uint8_t* data, uint32_t length, const IpAddress* to, uint16_t port,
                                           int flags)
{
    sockaddr_storage storage;
    memset(&storage, 0, sizeof(storage));
    ssize_t rc = -1;
    // A null or invalid destination never reaches sendto. rc stays -1 and errno is set to
    // EDESTADDRREQ, so the failure is logged like any other.
    if (to && ipAddressIsValid(to)) {
        ipPortToSockaddrStorage(&storage, to, port);
        rc = sendto(m_holder.fd, data, length, flags, reinterpret_cast<sockaddr*>(&storage), network_socket_udp_family_length(storage));
    } else {
        errno = EDESTADDRREQ;
    }
    // Only a full-length send counts as success. m_num_successes counts consecutive successes, is
    // shown in the next failure message, and is then reset.
    if (rc >= 0 && static_cast<uint32_t>(rc) == length) {
        m_num_successes++;
        return static_cast<int>(rc);
    }
    // A short send that set no errno is logged with error 0.
    const uint32_t error = rc < 0 ? static_cast<uint32_t>(errno) : 0;
    IpAddress local;
    const bool have_local = m_holder.getLocalAddress(&local) && ipAddressIsValid(&local);
    const uint16_t local_port = m_holder.getPortNumber();
    char suffix[32] = "";
    // With don't-fragment on, an oversized datagram fails silently. Otherwise the log line gets
    // the holder's MTU as a suffix.
    if (error == EMSGSIZE) {
        if (m_dont_fragment)
            return static_cast<int>(rc);
        zq_sprintf(suffix, sizeof(suffix), " - MTU %d", m_holder.getMtu());
    }
    IpAddress destination;
    if (to)
        destination = *to;
    else
        ipAddressMakeInvalid(&destination);
    if (LoggingInterface* logger = network_socket_logging_interface) {
        if (have_local)
            logger->messageInfo("UDP send to %I:%u (from %I:%u), send_rc=%d/%u (error %u, num_successes=%u)%s",
                                &destination, static_cast<uint32_t>(port), &local, static_cast<uint32_t>(local_port),
                                static_cast<int>(rc), length, error, m_num_successes, suffix);
        else
            logger->messageInfo("UDP send to %I:%u, send_rc=%d/%u (error %u, num_successes=%u)%s", &destination,
                                static_cast<uint32_t>(port), static_cast<int>(rc), length, error, m_num_successes,
                                suffix);
    }
    m_num_successes = 0;
    return static_cast<int>(rc);
}

bool NetworkSocketUdpImplementation::connect(const IpAddress* address, uint16_t port)
{
    if (address == nullptr || !ipAddressIsValid(address))
        return false;
    sockaddr_storage storage;
    ipPortToSockaddrStorage(&storage, address, port);
    return ::connect(m_holder.fd, reinterpret_cast<sockaddr*>(&storage), sizeof(storage)) == 0;
}

// Sets the IPv4 path-MTU mode: DO sets the don't-fragment bit. m_dont_fragment changes only when
// setsockopt succeeds, and the setsockopt result is returned.
int NetworkSocketUdpImplementation::configureDontFragment(bool on)
{
    const int value = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    const int rc = setsockopt(m_holder.fd, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof(value));
    if (rc == 0)
        m_dont_fragment = on;
    return rc;
}

void NetworkSocketUdpImplementation::destroy()
{
    // The tracked port is read before release, because the object may no longer be usable
    // afterwards. A negative value means the port is not tracked.
    const int tracked = m_tracked_port;
    network_socket_release(this);
    if (tracked >= 0)
        NetworkSocketReleaseTrackedUdpPortNumber(static_cast<uint32_t>(tracked));
}

// Blocks with no time-out until a socket is readable. Filling stops at ready_capacity, so further
// ready sockets are left out of the result.
int NetworkSocketUdp::udpSocketSelect(NetworkSocketUdp** sockets, uint32_t count, NetworkSocketUdp** ready,
                                      uint32_t ready_capacity)
{
    if (count == 0)
        return -1;
    std::vector<struct pollfd> fds(count);
    for (uint32_t i = 0; i < count; i++) {
        fds[i].fd = sockets[i]->getFd();
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }
    // Waits until one of them is readable.
    if (poll(fds.data(), count, -1) < 0)
        return -1;
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && n < ready_capacity; i++)
        if (fds[i].revents & POLLIN)
            ready[n++] = sockets[i];
    return static_cast<int>(n);
}
