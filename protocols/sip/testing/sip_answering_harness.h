#pragma once
// A SIP stack that answers calls, for peer tests: the stack with its own
// timer service, the application layer's TCP on loopback (and optionally its
// TLS and UDP), and a recording call control that rings, answers every offer with SDES and
// ends calls that the peer ended.

#include <cstdint>
#include <memory>
#include <string>

#include "protocols/sip/testing/recording_call_control.h"
#include "protocols/sip/testing/sip_real_datagram.h"
#include "protocols/sip/testing/sip_real_transport.h"

class LoggingInterface;
class MemoryAllocator;

namespace Sip
{
class SipStack;
}

namespace SipTesting
{

class AnsweringHarness
{
public:
    struct Options
    {
        const char* address = "127.0.0.1";
        uint16_t calls = 500;
        // Listeners take ports the system chooses. TLS presents the certificate;
        // outgoing TLS is verified as the application layer does, against the
        // "sip" trusted file.
        bool tls = false;
        std::string certificateFile, privateKeyFile;
        bool udp = false;
        RecordingCallControl::Policy policy;
    };

    // Null when a part cannot start. The runtime must be initialised.
    static std::unique_ptr<AnsweringHarness> Create(const Options& options, MemoryAllocator* allocator,
                                                    LoggingInterface* logger);
    ~AnsweringHarness();
    AnsweringHarness(const AnsweringHarness&) = delete;
    AnsweringHarness& operator=(const AnsweringHarness&) = delete;

    Sip::SipStack* stack() const { return m_stack; }
    RecordingCallControl& control() { return *m_control; }
    uint16_t tcpPort() const { return m_tcp ? m_tcp->port() : 0; }
    uint16_t tlsPort() const { return m_tls ? m_tls->port() : 0; }
    uint16_t udpPort() const { return m_udp ? m_udp->port() : 0; }
    uint32_t callsInUse();

private:
    AnsweringHarness() = default;

    std::unique_ptr<RecordingCallControl> m_control;
    Sip::SipStack* m_stack = nullptr;
    std::unique_ptr<RealStreamTransport> m_tcp;
    std::unique_ptr<RealStreamTransport> m_tls;
    std::unique_ptr<RealDatagramTransport> m_udp;
};

} // namespace SipTesting
