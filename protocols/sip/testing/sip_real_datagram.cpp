/*
 * Runs the server's datagram provider over a real UDP socket. Create binds the socket and builds
 * the provider, with send as its outgoing callback and this transport as its context. Only then
 * does it start a thread that feeds each received datagram to the provider. A pipe wakes that
 * thread for shutdown, and the destructor joins it before destroying the provider.
 */
#include "protocols/sip/testing/sip_real_datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "protocols/sip/sip_stack/sip_stack.h"
#include "server/common/sip_handler/server_sip_handler_network_datagram_provider.h"

namespace SipTesting
{

std::unique_ptr<RealDatagramTransport> RealDatagramTransport::Create(Sip::SipStack* stack, MemoryAllocator* allocator,
                                                                     const char* address)
{
    std::unique_ptr<RealDatagramTransport> transport(new RealDatagramTransport);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // Only a numeric IPv4 address parses; a hostname or an IPv6 address gives null.
    if (inet_pton(AF_INET, address, &at.sin_addr) != 1)
        return nullptr;
    transport->m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (transport->m_socket < 0 || pipe(transport->m_wake) != 0)
        return nullptr;
    // sin_port is left 0, so the system picks the port, and getsockname reads it back.
    if (bind(transport->m_socket, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0)
        return nullptr;
    socklen_t length = sizeof(at);
    if (getsockname(transport->m_socket, reinterpret_cast<sockaddr*>(&at), &length) != 0)
        return nullptr;
    sockaddr_storage storage{};
    memcpy(&storage, &at, sizeof(at));
    ipPortFromSockaddrStorage(&transport->m_localAddress, &transport->m_port, &storage);

    ServerSipNetworkDatagramHost host;
    host.stack = stack;
    host.allocator = allocator;
    transport->m_provider = ServerSipHandlerNetworkDatagramProvider::Create(host, &RealDatagramTransport::send,
                                                                            transport.get());
    if (transport->m_provider == nullptr)
        return nullptr;
    // setLocalAddresses gets the bound address as its first and third arguments, an invalid
    // address as its second, and a count of 1.
    IpAddress none{};
    ipAddressMakeInvalid(&none);
    transport->m_provider->setLocalAddresses(&transport->m_localAddress, &none, &transport->m_localAddress, 1);
    // Started last, because the loop uses m_provider, m_localAddress and m_port, which must
    // already be set.
    transport->m_thread = std::thread([t = transport.get()]() { t->receiveLoop(); });
    return transport;
}

RealDatagramTransport::~RealDatagramTransport()
{
    if (m_thread.joinable()) {
        // One byte on the pipe makes its read end readable, which ends receiveLoop.
        char stop = 0;
        if (write(m_wake[1], &stop, 1) != 1) {
            // The pipe cannot be full with one byte ever written.
        }
        m_thread.join();
    }
    // The provider is destroyed only after the join, so no datagram reaches it once it is gone.
    if (m_provider != nullptr)
        m_provider->Destroy();
    // Descriptors still at -1 after an early failure in Create are skipped.
    for (int fd : {m_socket, m_wake[0], m_wake[1]})
        if (fd >= 0)
            close(fd);
}

Sip::NetworkDatagramProvider* RealDatagramTransport::provider() const
{
    return m_provider;
}

void RealDatagramTransport::receiveLoop()
{
    // 65536 bytes holds any UDP payload, so no datagram is cut short.
    unsigned char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, simply tries again.
        if (poll(fds, 2, -1) < 0)
            continue;
        // The wake pipe is checked before the socket, so a stop request wins even while datagrams
        // are waiting.
        if (fds[1].revents)
            return;
        sockaddr_storage from{};
        socklen_t length = sizeof(from);
        ssize_t n = recvfrom(m_socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            continue;
        IpAddress remote{};
        uint16_t remotePort = 0;
        ipPortFromSockaddrStorage(&remote, &remotePort, &from);
        // Runs on the receive thread, and the buffer is overwritten by the next datagram once this
        // call returns.
        m_provider->datagramReceived(buffer, unsigned(n), &remote, remotePort, &m_localAddress, m_port);
    }
}

// The provider's outgoing callback: context is the transport given at Create, and the local
// address is ignored because the socket's bound address is used.
void RealDatagramTransport::send(void* context, const IpAddress*, const IpAddress* remote, uint16_t remote_port,
                                 const char* data, size_t length)
{
    auto* self = static_cast<RealDatagramTransport*>(context);
    sockaddr_storage to{};
    ipPortToSockaddrStorage(&to, remote, remote_port);
    // sendto needs a length that matches the address family the helper filled in.
    socklen_t size = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    sendto(self->m_socket, data, length, 0, reinterpret_cast<sockaddr*>(&to), size);
}

} // namespace SipTesting
