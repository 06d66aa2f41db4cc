#pragma once
// The application layer's SIP over UDP for tests and benchmarks of the stack:
// the handler's datagram provider on a bare stack, fed by an application socket
// on an IPv4 loopback address whose receive thread hands every datagram to the
// provider; the provider's sends go out of the same socket.

#include <cstdint>
#include <memory>
#include <thread>

#include "common/ip_address/ip_address.h"

class MemoryAllocator;
class ServerSipHandlerNetworkDatagramProvider;

namespace Sip
{
class SipStack;
class NetworkDatagramProvider;
} // namespace Sip

namespace SipTesting
{

class RealDatagramTransport
{
public:
    // Binds the IPv4 address and a port the system chooses; null on failure.
    static std::unique_ptr<RealDatagramTransport> Create(Sip::SipStack* stack, MemoryAllocator* allocator,
                                                         const char* address = "127.0.0.1");
    ~RealDatagramTransport();
    RealDatagramTransport(const RealDatagramTransport&) = delete;
    RealDatagramTransport& operator=(const RealDatagramTransport&) = delete;

    Sip::NetworkDatagramProvider* provider() const;
    uint16_t port() const { return m_port; }

private:
    RealDatagramTransport() = default;
    void receiveLoop();
    static void send(void* context, const IpAddress* local, const IpAddress* remote, uint16_t remote_port,
                     const char* data, size_t length);

    ServerSipHandlerNetworkDatagramProvider* m_provider = nullptr;
    int m_socket = -1;
    int m_wake[2] = {-1, -1};
    IpAddress m_localAddress{};
    uint16_t m_port = 0;
    std::thread m_thread;
};

} // namespace SipTesting
