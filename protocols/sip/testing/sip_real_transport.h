#pragma once
// The application layer's SIP over TCP and TLS for tests and benchmarks of the
// stack: one connection provider for the program (it lives for the process; its
// TLS side presents the certificate named by the first TLS transport made), a
// component of it per stack and transport, and a loopback listener that hands
// accepted sockets to it. Outgoing TLS is verified as the application layer
// does, against the "sip" trusted file.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>

namespace async_network
{
class AsyncService;
class AsyncServer;
} // namespace async_network

namespace Sip
{
class SipStack;
class NetworkConnectionProvider;
} // namespace Sip

class ServerSipNetworkConnectionComponent;

namespace SipTesting
{

class RealStreamTransport
{
public:
    // Null when the provider, its component or the listener cannot be made.
    static std::unique_ptr<RealStreamTransport> Create(Sip::SipStack* stack, bool tls = false,
                                                       const std::string& certificateFile = "",
                                                       const std::string& privateKeyFile = "");
    ~RealStreamTransport();
    RealStreamTransport(const RealStreamTransport&) = delete;
    RealStreamTransport& operator=(const RealStreamTransport&) = delete;

    Sip::NetworkConnectionProvider* provider() const;
    uint16_t port() const;

private:
    RealStreamTransport();

    boost::shared_ptr<async_network::AsyncService> m_service;
    std::thread m_thread;
    ServerSipNetworkConnectionComponent* m_component = nullptr;
    boost::shared_ptr<async_network::AsyncServer> m_server;
};

} // namespace SipTesting
