#pragma once
// A UDP datagram provider for tests of the SIP stack: one socket on an IPv4
// loopback address, a receive thread that hands every datagram to
// SipStack::dataReceived, and sends straight from the caller's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "protocols/sip/sip_stack/sip_network_interfaces.h"

namespace Sip
{
class SipStack;
}

namespace SipTesting
{

class DatagramTransport : public Sip::NetworkDatagramProvider
{
public:
    // Binds the IPv4 address and port (0: the system chooses); null on failure.
    static std::unique_ptr<DatagramTransport> Create(Sip::SipStack* stack, const char* address, uint16_t port);
    ~DatagramTransport() override;

    uint16_t port() const { return m_port; }

    NETWORK_PROVIDER_TYPE getType() const override { return NETWORK_PROVIDER_TYPE_UDP; }
    bool sendMessage(const IpAddress* local, const IpAddress* remote, unsigned short port, const char* data,
                     unsigned long length) override;
    bool getLocalAddress(IpAddress* local, unsigned short* localPort, const IpAddress* remote,
                         unsigned short port) override;

private:
    explicit DatagramTransport(Sip::SipStack* stack) : m_stack(stack) {}
    void receiveLoop();

    Sip::SipStack* m_stack;
    int m_socket = -1;
    int m_wake[2] = {-1, -1};
    IpAddress m_localAddress{};
    uint16_t m_port = 0;
    std::thread m_thread;
};

} // namespace SipTesting
