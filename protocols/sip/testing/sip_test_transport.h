#pragma once
// A TCP or TLS transport for tests of the SIP stack. Sockets run on an asynchronous
// service thread; every event for the stack (accepted connections, received
// bytes, closures, connection outcomes, written byte counts, destroy) is
// queued to one pending-connection thread, so the stack sees one connection's
// events in order on one thread. A connection is destroyed only after the
// stack asked for it with requestDestroy().

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "protocols/sip/sip_stack/sip_network_interfaces.h"

namespace async_network
{
class AsyncService;
class AsyncServer;
} // namespace async_network

namespace Sip
{
class SipStack;
}

namespace SipTesting
{

class StreamConnection;

class StreamTransport : public Sip::NetworkConnectionProvider
{
public:
    // Listens on the IPv4 address and port (0: the system chooses); null on failure.
    static std::unique_ptr<StreamTransport> Create(Sip::SipStack* stack, const char* address, uint16_t port);
    // TLS: accepted connections present the certificate and key; outgoing
    // ones verify the peer against the CA file, by the peer name the stack
    // gives or, without one, by the address it asks to check. An outgoing
    // connection with neither is refused.
    static std::unique_ptr<StreamTransport> CreateTls(Sip::SipStack* stack, const char* address, uint16_t port,
                                                      const std::string& certificateFile,
                                                      const std::string& privateKeyFile, const std::string& caFile);
    ~StreamTransport() override;

    uint16_t port() const { return m_port; }
    // Connections accepted or opened and not yet destroyed.
    size_t liveConnections();

    NETWORK_PROVIDER_TYPE getType() const override
    {
        return m_tls ? NETWORK_PROVIDER_TYPE_TLS : NETWORK_PROVIDER_TYPE_TCP;
    }
    // Outgoing TLS connections refused for lack of a peer check.
    size_t uncheckedRefusals() const { return m_uncheckedRefusals; }
    Sip::NetworkConnectionInterface* createConnection(Sip::NetworkConnectionImplementation* implementation,
                                                      const Sip::NetworkConnectionCreateParameters* parameters) override;
    void newIncomingConnection(Sip::SipStack*) override {}

private:
    friend class StreamConnection;
    class Factory;

    explicit StreamTransport(Sip::SipStack* stack);
    static std::unique_ptr<StreamTransport> start(std::unique_ptr<StreamTransport> transport, const char* address,
                                                  uint16_t port);
    // Queues work for the pending-connection thread.
    void post(std::function<void()> work);
    void runPending();
    void forget(StreamConnection* connection);

    Sip::SipStack* m_stack;
    boost::shared_ptr<async_network::AsyncService> m_service;
    std::thread m_serviceThread;
    boost::shared_ptr<async_network::AsyncServer> m_server;
    uint16_t m_port = 0;
    bool m_tls = false;
    std::string m_certificateFile, m_privateKeyFile, m_caFile;
    std::atomic<size_t> m_uncheckedRefusals{0};

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_work;
    bool m_stopping = false;
    std::thread m_pendingThread;
    std::set<boost::shared_ptr<StreamConnection>> m_connections;
};

} // namespace SipTesting
