// Blocking TCP sockets.

#include "common/network_socket/network_socket_tcp.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/zq_environment/zq_environment_mutex.h"

namespace {
// The size limit of each send call in the TCP send loop.
constexpr uint32_t kSendPiece = 1000;
}

// ---- shared by TCP and TLS ----

bool network_socket_refuse_other_peer(bool connected, const IpAddress* peer, uint16_t peer_port,
                                      const IpAddress* address, uint16_t port)
{
    // Refused only when connected and the address or port differs; a socket that is not connected
    // always passes.
    if (connected && (!ipAddressesEqual(peer, address) || peer_port != port)) {
        printf("Already connected\n");
        return true;
    }
    return false;
}

bool network_socket_connect(int fd, const IpAddress* address, uint16_t port)
{
    sockaddr_storage storage{};
    ipPortToSockaddrStorage(&storage, address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), sizeof(storage)) != 0) {
        // errno is saved across printf and restored, so the caller still sees the connect error.
        int error = errno;
        if (NetworkSocket::s_error_logging_enabled)
            printf("Connect failed %d\n", error);
        errno = error;
        return false;
    }
    return true;
}

int network_socket_accept(int fd, IpAddress* remote, uint16_t* remote_port)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    // accept4 sets close-on-exec on the new descriptor as it is made.
    int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    if (accepted < 0)
        return -1;
    IpAddress peer;
    uint16_t port = 0;
    // A peer of another family leaves the outputs as an invalid address and port 0.
    ipAddressMakeInvalid(&peer);
    if (storage.ss_family == AF_INET || storage.ss_family == AF_INET6)
        ipPortFromSockaddrStorage(&peer, &port, &storage);
    if (remote != nullptr)
        *remote = peer;
    if (remote_port != nullptr)
        *remote_port = port;
    return accepted;
}

bool network_socket_apply_keepalive(int fd)
{
    // The values are copied under the lock and the lock is dropped before any system call.
    zq_mutex_lock(network_socket_configuration_mutex, __FILE__, __LINE__);
    int count = int(network_socket_tcp_keepalive_count);
    int idle = int(network_socket_tcp_keepalive_idle);
    int interval = int(network_socket_tcp_keepalive_interval);
    zq_mutex_unlock(network_socket_configuration_mutex, __FILE__, __LINE__);
    // All zero leaves the system's keep-alive settings untouched and counts as success.
    if (count == 0 && idle == 0 && interval == 0)
        return true;
    int on = 1;
    // All four are tried even after a failure.
    bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
    // The call comes before "&& ok", so it runs even when an earlier option failed.
    ok = (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) == 0) && ok;
    ok = (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0) && ok;
    ok = (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0) && ok;
    return ok;
}

void network_socket_add_to_fd_set(int fd, fd_set* set, int* max_fd)
{
    // select() takes the highest descriptor plus one: fd 7 with *max_fd at 5 raises it to 8; a
    // larger value already there is kept.
    FD_SET(fd, set);
    if (max_fd != nullptr && *max_fd < fd + 1)
        *max_fd = fd + 1;
}

// ---- creation ----

NetworkSocketTcp* NetworkSocket::createTcp(unsigned long port, const IpAddress* address)
{
    int fd = network_socket_open_bound_stream(port, address, false);
    if (fd < 0)
        return nullptr;
    // On allocation failure the descriptor is still open here, so it is closed.
    NetworkSocketTcpImplementation* socket = NetworkSocketTcpImplementation::Create(fd);
    if (socket == nullptr)
        close(fd);
    return socket;
}

NetworkSocketTcp* NetworkSocket::createTcp(unsigned long port, const char* device, IpAddress::IP_ADDRESS_TYPE type)
{
    // All inputs are checked before any descriptor is opened, and the port before it is narrowed.
    if ((type != IpAddress::IP_ADDRESS_V4 && type != IpAddress::IP_ADDRESS_V6) || device == nullptr || port > 0xffff)
        return nullptr;
    int fd = socket(type == IpAddress::IP_ADDRESS_V4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    IpAddress any;
    // The wildcard address of the chosen family, so the socket is limited by the device rather
    // than by an address.
    ipAddressMakeUnspecified(&any, type);
    sockaddr_storage storage{};
    ipPortToSockaddrStorage(&storage, &any, uint16_t(port));
    socklen_t length = type == IpAddress::IP_ADDRESS_V4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // The device is tied before bind; if either step fails the descriptor is closed and null
    // returned.
    if (!network_socket_bind_to_device(fd, device) ||
        bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        close(fd);
        return nullptr;
    }
    NetworkSocketTcpImplementation* socket = NetworkSocketTcpImplementation::Create(fd);
    if (socket == nullptr)
        close(fd);
    return socket;
}

NetworkSocketTcpImplementation* NetworkSocketTcpImplementation::Create(int fd)
{
    // The name labels the block for the allocator.
    return network_socket_allocate<NetworkSocketTcpImplementation>("NetworkSocketTcp", fd);
}

NetworkSocketTcpImplementation* NetworkSocketTcpImplementation::CreateConnected(int fd, const IpAddress* address,
                                                                               uint16_t port)
{
    NetworkSocketTcpImplementation* socket = Create(fd);
    if (socket != nullptr) {
        // An accepted socket starts connected to its peer, so send works at once and connect
        // refuses any other peer.
        socket->peer_address = *address;
        socket->peer_port = port;
        socket->connected = true;
    }
    return socket;
}

NetworkSocketTcpImplementation::NetworkSocketTcpImplementation(int fd) : m_socket(fd)
{
    // Invalid until connect() records a peer.
    ipAddressMakeInvalid(&peer_address);
}

void NetworkSocketTcpImplementation::destroy()
{
    // Runs the destructor, which closes the descriptor through m_socket, then returns the memory;
    // the pointer must not be used afterwards.
    network_socket_release(this);
}

// ---- operations ----

bool NetworkSocketTcpImplementation::connect(const IpAddress* address, uint16_t port)
{
    if (address == nullptr)
        return false;
    if (network_socket_refuse_other_peer(connected, &peer_address, peer_port, address, port))
        return false;
    // The result is ignored, so a keep-alive option that fails does not stop the connect.
    network_socket_apply_keepalive(m_socket.fd);
    // The peer is recorded before the attempt; connected stays false on failure, so a later
    // connect to another peer is not refused.
    peer_address = *address;
    peer_port = port;
    if (!network_socket_connect(m_socket.fd, address, port))
        return false;
    connected = true;
    return true;
}

int NetworkSocketTcpImplementation::send(const uint8_t* data, uint32_t length)
{
    // Refused without a system call, so errno is left unchanged.
    if (!connected) {
        printf("Socket not yet connected for send\n");
        return -1;
    }
    uint32_t sent = 0;
    while (sent < length) {
        // Pieces of at most kSendPiece bytes: 2500 bytes go as 1000, 1000 and 500.
        uint32_t piece = length - sent < kSendPiece ? length - sent : kSendPiece;
        int rc = m_socket.send(data + sent, piece);
        // 0 or -1 is returned as it is, even when earlier pieces were already sent.
        if (rc < 1)
            return rc;
        sent += uint32_t(rc);
    }
    return int(length);
}

bool NetworkSocketTcpImplementation::listen(uint32_t backlog)
{
    // A listening socket stays not connected, so send on it fails.
    return ::listen(m_socket.fd, int(backlog)) == 0;
}

NetworkSocketTcp* NetworkSocketTcpImplementation::accept(IpAddress* remote, uint16_t* remote_port)
{
    IpAddress peer;
    uint16_t port = 0;
    // Local outputs let the new socket record its peer even when the caller passes null pointers.
    int fd = network_socket_accept(m_socket.fd, &peer, &port);
    if (fd < 0)
        return nullptr;
    if (remote != nullptr)
        *remote = peer;
    if (remote_port != nullptr)
        *remote_port = port;
    NetworkSocketTcpImplementation* socket = CreateConnected(fd, &peer, port);
    // On allocation failure the accepted descriptor is closed here.
    if (socket == nullptr)
        close(fd);
    return socket;
}

void NetworkSocketTcpImplementation::addToFdSet(fd_set* set, int* max_fd)
{
    network_socket_add_to_fd_set(m_socket.fd, set, max_fd);
}

bool NetworkSocketTcpImplementation::isInFdSet(fd_set* set) const
{
    return FD_ISSET(m_socket.fd, set);
}
