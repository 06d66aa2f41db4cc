/*
 * Acts as the stack's UDP network provider itself. Create binds a socket, learns its port and
 * starts a receive thread that passes each datagram to SipStack::dataReceived, naming this object
 * as the provider. sendMessage writes from the caller's thread. The destructor wakes the thread
 * through a pipe, joins it and closes the descriptors.
 */
#include "protocols/sip/testing/sip_test_datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/ip_address/ip_address.h"
#include "protocols/sip/sip_stack/sip_stack.h"

namespace SipTesting
{

std::unique_ptr<DatagramTransport> DatagramTransport::Create(Sip::SipStack* stack, const char* address, uint16_t port)
{
    std::unique_ptr<DatagramTransport> transport(new DatagramTransport(stack));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // Port 0 lets the system choose, and getsockname then reads the real port back into m_port.
    at.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &at.sin_addr) != 1)
        return nullptr;
    transport->m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (transport->m_socket < 0 || pipe(transport->m_wake) != 0)
        return nullptr;
    if (bind(transport->m_socket, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0)
        return nullptr;
    socklen_t length = sizeof(at);
    if (getsockname(transport->m_socket, reinterpret_cast<sockaddr*>(&at), &length) != 0)
        return nullptr;
    sockaddr_storage storage{};
    memcpy(&storage, &at, sizeof(at));
    ipPortFromSockaddrStorage(&transport->m_localAddress, &transport->m_port, &storage);
    // Started last, once the socket, address and port the loop uses are set.
    transport->m_thread = std::thread([t = transport.get()]() { t->receiveLoop(); });
    return transport;
}

DatagramTransport::~DatagramTransport()
{
    // Writing one byte to the pipe ends receiveLoop, and the join comes before the descriptors are
    // closed so the loop never polls a closed one.
    if (m_thread.joinable()) {
        char stop = 0;
        if (write(m_wake[1], &stop, 1) != 1) {
            // The pipe cannot be full with one byte ever written.
        }
        m_thread.join();
    }
    for (int fd : {m_socket, m_wake[0], m_wake[1]})
        if (fd >= 0)
            close(fd);
}

void DatagramTransport::receiveLoop()
{
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // A failed poll tries again, and the wake pipe is checked before the socket so a stop
        // request wins over waiting datagrams.
        if (poll(fds, 2, -1) < 0)
            continue;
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
        // The stack sees this object as the provider the datagram came through, with the bound
        // address and port as the local end.
        m_stack->dataReceived(this, &remote, remotePort, &m_localAddress, m_port, buffer, static_cast<size_t>(n));
    }
}

bool DatagramTransport::sendMessage(const IpAddress*, const IpAddress* remote, unsigned short port, const char* data,
                                    unsigned long length)
{
    sockaddr_storage to{};
    ipPortToSockaddrStorage(&to, remote, port);
    socklen_t size = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // Returns true only when the whole datagram was sent; the local address argument is ignored.
    return sendto(m_socket, data, length, 0, reinterpret_cast<sockaddr*>(&to), size) == ssize_t(length);
}

// Always reports the bound address and port, whatever the remote end, and always returns true.
bool DatagramTransport::getLocalAddress(IpAddress* local, unsigned short* localPort, const IpAddress*, unsigned short)
{
    *local = m_localAddress;
    *localPort = m_port;
    return true;
}

} // namespace SipTesting
