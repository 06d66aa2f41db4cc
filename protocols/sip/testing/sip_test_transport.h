#pragma once
// A TCP transport for tests of the SIP stack. Sockets run on an asynchronous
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
#include <set>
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

class TcpConnection;

class TcpTransport : public Sip::NetworkConnectionProvider
{
public:
    // Listens on the IPv4 address and port (0: the system chooses); null on failure.
    static std::unique_ptr<TcpTransport> Create(Sip::SipStack* stack, const char* address, uint16_t port);
    ~TcpTransport() override;

    uint16_t port() const { return m_port; }
    // Connections accepted or opened and not yet destroyed.
    size_t liveConnections();

    NETWORK_PROVIDER_TYPE getType() const override { return NETWORK_PROVIDER_TYPE_TCP; }
    Sip::NetworkConnectionInterface* createConnection(Sip::NetworkConnectionImplementation* implementation,
                                                      const Sip::NetworkConnectionCreateParameters* parameters) override;
    void newIncomingConnection(Sip::SipStack*) override {}

private:
    friend class TcpConnection;
    class Factory;

    explicit TcpTransport(Sip::SipStack* stack);
    // Queues work for the pending-connection thread.
    void post(std::function<void()> work);
    void runPending();
    void forget(TcpConnection* connection);

    Sip::SipStack* m_stack;
    boost::shared_ptr<async_network::AsyncService> m_service;
    std::thread m_serviceThread;
    boost::shared_ptr<async_network::AsyncServer> m_server;
    uint16_t m_port = 0;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_work;
    bool m_stopping = false;
    std::thread m_pendingThread;
    std::set<boost::shared_ptr<TcpConnection>> m_connections;
};

} // namespace SipTesting
