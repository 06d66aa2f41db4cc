#pragma once

// The holder of one socket descriptor. The TCP, TLS and UDP classes each
// contain one and forward to it; its own operations are the system calls.

#include <new>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/network_socket/network_socket.h"

class NetworkSocketImplementation : public NetworkSocket
{
public:
    explicit NetworkSocketImplementation(int fd);
    // Shuts the descriptor down (unless already done) and closes it.
    ~NetworkSocketImplementation() override;

    uint16_t getPortNumber() const override;
    bool getLocalAddress(IpAddress* address) const override;
    void shutdown() override;
    // The holder is a member of its socket: nothing to give back.
    void destroy() override {}
    int send(const uint8_t* data, uint32_t length) override;
    int receive(uint8_t* buffer, uint32_t size) override;
    bool setNonBlocking() override;
    bool setSendTimeout(uint32_t ms) override;
    bool setReceiveTimeout(uint32_t ms) override;
    int getReceiveBufferSize() override;
    int getTransmitBufferSize() override;
    bool setReceiveBufferSize(uint32_t size) override;
    bool setTransmitBufferSize(uint32_t size) override;
    int getMtu() override;
    int ioctl(int request, char* argument) override;
    int setIPV4dscp(int dscp) override;
    int setIPV6tclass(int value) override;

    int fd;
    bool shut_down = false;
};

// Placement-constructs T in memory from the socket allocator; null when it refuses.
template <typename T, typename... Args>
T* network_socket_allocate(const char* name, Args&&... args)
{
    if (network_socket_memory_allocator == nullptr)
        return nullptr;
    void* memory = network_socket_memory_allocator->allocateDynamic(uint32_t(sizeof(T)), name);
    if (memory == nullptr)
        return nullptr;
    return new (memory) T(static_cast<Args&&>(args)...);
}

template <typename T>
void network_socket_release(T* socket)
{
    socket->~T();
    network_socket_memory_allocator->releaseDynamic(socket);
}

// Opens a stream socket of the address's family bound to address and port;
// -1 on failure (a bind failure prints the TCP or TLS line).
int network_socket_open_bound_stream(unsigned long port, const IpAddress* address, bool tls);

// Ties a descriptor to a network device by name (SO_BINDTODEVICE with a 40-byte interface
// request). A name of 16 characters or more is refused rather than cut: it cannot be a
// device, and its first 15 characters could name another one.
bool network_socket_bind_to_device(int fd, const char* device);
