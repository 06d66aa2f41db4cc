#pragma once
// The stack's tests on the application layer's SIP over TCP and TLS: the
// library's real transport, its TLS side presenting the run's test certificate.
// Outgoing TLS is verified against the file named with setTrustedCertificates.
#include <memory>
#include <string>

#include "protocols/sip/testing/sip_real_transport.h"
#include "protocols/sip/testing/tests/peer_test_support.h"

namespace UsageTest
{

// Names the CA file outgoing TLS is verified against ("" for the system store).
void setTrustedCertificates(const std::string& file);

class RealTcpTransport
{
public:
    static std::unique_ptr<SipTesting::RealStreamTransport> Create(Sip::SipStack* stack, bool tls = false)
    {
        const PeerTest::Certificate& certificate = PeerTest::Certificate::get();
        return SipTesting::RealStreamTransport::Create(stack, tls, certificate.cert, certificate.key);
    }
};

} // namespace UsageTest
