#pragma once

#include "common/network_socket/network_socket_implementation.h"

class NetworkSocketTcpImplementation : public NetworkSocketTcp
{
public:
    // Null when the allocator refuses; the descriptor is then left to the caller.
    static NetworkSocketTcpImplementation* Create(int fd);
    static NetworkSocketTcpImplementation* CreateConnected(int fd, const IpAddress* address, uint16_t port);

    explicit NetworkSocketTcpImplementation(int fd);

    uint16_t getPortNumber() const override { return m_socket.getPortNumber(); }
    bool getLocalAddress(IpAddress* address) const override { return m_socket.getLocalAddress(address); }
    void addToFdSet(fd_set* set, int* max_fd) override;
    bool isInFdSet(fd_set* set) const override;
    void shutdown() override { m_socket.shutdown(); }
    void destroy() override;
    int send(const uint8_t* data, uint32_t length) override;
    int receive(uint8_t* buffer, uint32_t size) override { return m_socket.receive(buffer, size); }
    bool setSendTimeout(uint32_t ms) override { return m_socket.setSendTimeout(ms); }
    bool setReceiveTimeout(uint32_t ms) override { return m_socket.setReceiveTimeout(ms); }
    int getReceiveBufferSize() override { return m_socket.getReceiveBufferSize(); }
    int getTransmitBufferSize() override { return m_socket.getTransmitBufferSize(); }
    bool setReceiveBufferSize(uint32_t size) override { return m_socket.setReceiveBufferSize(size); }
    bool setTransmitBufferSize(uint32_t size) override { return m_socket.setTransmitBufferSize(size); }
    int getMtu() override { return m_socket.getMtu(); }
    int ioctl(int request, char* argument) override { return m_socket.ioctl(request, argument); }
    int setIPV4dscp(int dscp) override { return m_socket.setIPV4dscp(dscp); }
    int setIPV6tclass(int value) override { return m_socket.setIPV6tclass(value); }

    bool connect(const IpAddress* address, uint16_t port) override;
    bool listen(uint32_t backlog) override;
    NetworkSocketTcp* accept(IpAddress* remote, uint16_t* remote_port) override;
    int getFd() const override { return m_socket.fd; }

    NetworkSocketImplementation m_socket;
    IpAddress peer_address;
    uint16_t peer_port = 0;
    bool connected = false;
};

// Shared by the TCP and TLS sockets.
// "Already connected" when connected to another peer; false then.
bool network_socket_refuse_other_peer(bool connected, const IpAddress* peer, uint16_t peer_port,
                                      const IpAddress* address, uint16_t port);
// connect() with the full socket-address length; prints "Connect failed" when enabled.
bool network_socket_connect(int fd, const IpAddress* address, uint16_t port);
// accept(); -1 on failure, the peer in the outputs when they are not null.
int network_socket_accept(int fd, IpAddress* remote, uint16_t* remote_port);
// Applies the configured keep-alive values; true when all of them took.
bool network_socket_apply_keepalive(int fd);
void network_socket_add_to_fd_set(int fd, fd_set* set, int* max_fd);
