/*
 * Bridges asynchronous TCP or TLS sockets to the SIP stack's connection interfaces for tests.
 * Socket callbacks run on the service thread and never call the stack directly. Each one packs its
 * event into a closure and posts it to the transport's queue, and runPending runs those closures
 * one at a time on the pending-connection thread. StreamConnection objects are owned by the
 * transport's m_connections set. They enter it through Factory for accepted sockets or through
 * createConnection for outgoing ones, and leave it through forget or the transport's destructor. A
 * per-connection mutex is shared by sendMessage, closeSocket and the code that assigns the socket.
 */
#include "protocols/sip/testing/sip_test_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "common/ip_address/ip_address.h"
#include "common/network_socket_async/async_server.h"
#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/async_socket.h"
#include "common/network_socket_async/ssl_context.h"
#include "protocols/sip/sip_stack/sip_stack.h"

namespace SipTesting
{

using async_network::AsyncSocketPtr;

// One socket: the stack's transport interface and the socket's callbacks.
class StreamConnection : public async_network::AsyncSocketState,
                      public Sip::NetworkConnectionInterface,
                      public boost::enable_shared_from_this<StreamConnection>
{
public:
    // The transport is held by raw pointer, and the transport holds this connection in
    // m_connections until forget or its own destructor clears it.
    explicit StreamConnection(StreamTransport* transport) : m_transport(transport) {}

    // --- the stack's side (any thread) ---
    bool sendMessage(const char* data, unsigned long length) override
    {
        // The stack may call this from any thread. The mutex keeps it from writing to a socket
        // that closeSocket has already swapped out. It returns false before a socket is assigned
        // and after one is closed.
        std::lock_guard<std::mutex> guard(m_writeMutex);
        if (!m_socket)
            return false;
        // The bytes are copied so the stack may reuse its buffer at once. A deque leaves earlier
        // entries in place on emplace_back, so pointers already passed to pending writes stay
        // valid until write_cb pops them.
        m_writes.emplace_back(data, length);
        m_socket->write(m_writes.back().data(), m_writes.back().size());
        return true;
    }

    void requestDestroy() override
    {
        // The closure holds its own reference, so the object survives forget dropping the set's
        // reference until runPending releases the closure.
        boost::shared_ptr<StreamConnection> self = shared_from_this();
        // Closed on the pending-connection thread, which then hands the
        // connection back: nothing for it is delivered after destroy.
        m_transport->post([self]() {
            // Only the first request acts. A repeated destroy, or one after the stack declined an
            // accepted connection, finds null here and returns.
            if (self->m_implementation == nullptr)
                return;
            self->closeSocket();
            // The pointer is cleared before destroy() runs, so every closure queued after this one
            // finds null and delivers nothing to the destroyed implementation.
            Sip::NetworkConnectionImplementation* implementation = self->m_implementation;
            self->m_implementation = nullptr;
            implementation->destroy();
            self->m_transport->forget(self.get());
        });
    }

    // --- socket callbacks (service thread) ---
    void accept_cb(AsyncSocketPtr socket, int code) override
    {
        // A failed accept leaves the connection with no socket and no implementation. Factory has
        // already put it in m_connections.
        if (code != 0)
            return;
        {
            std::lock_guard<std::mutex> guard(m_writeMutex);
            m_socket = socket;
        }
        // m_incoming tells handshake_cb that this is the accepting side, which has no
        // implementation yet.
        if (m_transport->m_tls) {
            // The stack hears of a TLS connection once it is handshaken.
            m_incoming = true;
            socket->handshake();
            return;
        }
        deliverAccepted(socket);
    }

    void handshake_cb(AsyncSocketPtr socket, int code, const std::string&) override
    {
        boost::shared_ptr<StreamConnection> self = shared_from_this();
        // m_incoming is set only in accept_cb, so false means an outgoing TLS connection whose
        // implementation createConnection already set.
        if (m_incoming) {
            if (code == 0)
                deliverAccepted(socket);
            else
                m_transport->post([self]() { self->closeSocket(); self->m_transport->forget(self.get()); });
            return;
        }
        // The failure is reported to the stack, and the connection stays registered until the
        // stack calls requestDestroy.
        if (code != 0) {
            m_transport->post([self]() {
                if (self->m_implementation)
                    self->m_implementation->outgoingConnectionFailed();
            });
            return;
        }
        reportConnected(socket);
    }

    void deliverAccepted(AsyncSocketPtr socket)
    {
        // Addresses are read now on the service thread. The parameters are captured by value
        // because the stack reads them later on the pending thread. A failed lookup leaves the
        // zeroed fields.
        Sip::NetworkConnectionIncomingParameters parameters{};
        sockaddr_storage storage{};
        if (socket->foreign_address(&storage))
            ipPortFromSockaddrStorage(&parameters.remoteAddress, &parameters.remotePort, &storage);
        if (socket->local_address(&storage))
            ipPortFromSockaddrStorage(&parameters.localAddress, &parameters.localPort, &storage);
        boost::shared_ptr<StreamConnection> self = shared_from_this();
        m_transport->post([self, parameters]() {
            self->m_implementation =
                self->m_transport->m_stack->newIncomingConnection(self->m_transport, self.get(), &parameters);
            // A null implementation means the stack declined the connection, so it is closed and
            // dropped.
            if (self->m_implementation == nullptr) {
                self->closeSocket();
                self->m_transport->forget(self.get());
            }
        });
        // Reading starts before the stack answers. Received bytes are queued behind the closure
        // above, so they reach the implementation after it exists, or find null if it was
        // declined.
        socket->read(1);
    }

    void connect_cb(AsyncSocketPtr socket, int code, const std::string&) override
    {
        boost::shared_ptr<StreamConnection> self = shared_from_this();
        if (code != 0) {
            m_transport->post([self]() {
                if (self->m_implementation)
                    self->m_implementation->outgoingConnectionFailed();
            });
            return;
        }
        // An outgoing TLS connection reports success only after its handshake, through
        // handshake_cb.
        if (m_transport->m_tls) {
            socket->handshake();
            return;
        }
        reportConnected(socket);
    }

    void reportConnected(AsyncSocketPtr socket)
    {
        boost::shared_ptr<StreamConnection> self = shared_from_this();
        IpAddress local{};
        uint16_t localPort = 0;
        sockaddr_storage storage{};
        if (socket->local_address(&storage))
            ipPortFromSockaddrStorage(&local, &localPort, &storage);
        // m_implementation is checked because requestDestroy may have cleared it before this
        // closure runs.
        m_transport->post([self, local, localPort]() {
            if (self->m_implementation)
                self->m_implementation->outgoingConnectionSuccess(&local, localPort);
        });
        socket->read(1);
    }

    void read_cb(AsyncSocketPtr socket, int code, const void* data, size_t count) override
    {
        boost::shared_ptr<StreamConnection> self = shared_from_this();
        if (code != 0) {
            m_transport->post([self]() {
                // A nonzero code ends reading, since no new read is issued. m_closedReported
                // limits connectionClosed to one call per connection.
                if (self->m_implementation && !self->m_closedReported) {
                    self->m_closedReported = true;
                    self->m_implementation->connectionClosed();
                }
            });
            return;
        }
        // The bytes are copied into the closure because they are consumed later on the pending
        // thread.
        std::string bytes(static_cast<const char*>(data), count);
        m_transport->post([self, bytes]() {
            if (self->m_implementation)
                self->m_implementation->dataReceived(bytes.data(), bytes.size());
        });
        socket->read(1);
    }

    void write_cb(AsyncSocketPtr, int code, size_t count) override
    {
        {
            std::lock_guard<std::mutex> guard(m_writeMutex);
            // Each completion releases the oldest queued buffer, whether or not it succeeded. The
            // byte count is forwarded only on success.
            if (!m_writes.empty())
                m_writes.pop_front();
        }
        if (code != 0)
            return;
        boost::shared_ptr<StreamConnection> self = shared_from_this();
        m_transport->post([self, count]() {
            if (self->m_implementation)
                self->m_implementation->dataTransmitted(count);
        });
    }

    // Starts an outgoing connection; the outcome comes through connect_cb.
    bool connect(const Sip::NetworkConnectionCreateParameters* parameters)
    {
        AsyncSocketPtr socket;
        // For TLS the peer is verified against the CA file: by peerName when it is not empty,
        // otherwise by remoteAddress. The local certificate and key are loaded only when the
        // parameters ask for one.
        if (m_transport->m_tls) {
            async_network::SSLContext settings;
            settings.verify_mode = async_network::SSL_VERIFY_MODE_PEER;
            settings.ca_file = m_transport->m_caFile;
            if (parameters->peerName[0] != '\0')
                settings.verify_host = parameters->peerName;
            else
                settings.verify_ip = parameters->remoteAddress;
            if (parameters->localCertificate) {
                settings.certificate_file = m_transport->m_certificateFile;
                settings.private_key_file = m_transport->m_privateKeyFile;
            }
            socket = async_network::AsyncSocket::create_async_socket(shared_from_this(), m_transport->m_service,
                                                                     &settings);
        } else {
            socket = async_network::AsyncSocket::create_async_socket(shared_from_this(), m_transport->m_service);
        }
        // On false, createConnection forgets the connection and returns null to the stack.
        if (!socket)
            return false;
        {
            std::lock_guard<std::mutex> guard(m_writeMutex);
            m_socket = socket;
        }
        sockaddr_storage remote{};
        ipPortToSockaddrStorage(&remote, &parameters->remoteAddress, parameters->remotePort);
        socket->connect(reinterpret_cast<const sockaddr*>(&remote), nullptr);
        return true;
    }

    // The swap under the lock makes sendMessage see no socket at once, and close runs outside the
    // lock. A second call finds null and does nothing.
    void closeSocket()
    {
        AsyncSocketPtr socket;
        {
            std::lock_guard<std::mutex> guard(m_writeMutex);
            socket.swap(m_socket);
        }
        if (socket)
            socket->close();
    }

    // Touched only on the pending-connection thread.
    Sip::NetworkConnectionImplementation* m_implementation = nullptr;
    bool m_closedReported = false;
    bool m_incoming = false;

private:
    StreamTransport* m_transport;
    std::mutex m_writeMutex;
    AsyncSocketPtr m_socket;
    std::deque<std::string> m_writes; // kept until written
};

// The server calls create for each accepted socket. The new connection is inserted under the
// transport mutex before the server gets it.
class StreamTransport::Factory : public async_network::AsyncSocketStateFactory
{
public:
    explicit Factory(StreamTransport* transport) : m_transport(transport) {}
    boost::shared_ptr<async_network::AsyncSocketState> create() override
    {
        auto connection = boost::make_shared<StreamConnection>(m_transport);
        std::lock_guard<std::mutex> guard(m_transport->m_mutex);
        m_transport->m_connections.insert(connection);
        return connection;
    }

private:
    StreamTransport* m_transport;
};

StreamTransport::StreamTransport(Sip::SipStack* stack) : m_stack(stack) {}

std::unique_ptr<StreamTransport> StreamTransport::Create(Sip::SipStack* stack, const char* address, uint16_t port)
{
    return start(std::unique_ptr<StreamTransport>(new StreamTransport(stack)), address, port);
}

// The TLS fields must be set before start, which copies them into the server settings. Outgoing
// connections read them later in connect.
std::unique_ptr<StreamTransport> StreamTransport::CreateTls(Sip::SipStack* stack, const char* address, uint16_t port,
                                                            const std::string& certificateFile,
                                                            const std::string& privateKeyFile,
                                                            const std::string& caFile)
{
    std::unique_ptr<StreamTransport> transport(new StreamTransport(stack));
    transport->m_tls = true;
    transport->m_certificateFile = certificateFile;
    transport->m_privateKeyFile = privateKeyFile;
    transport->m_caFile = caFile;
    return start(std::move(transport), address, port);
}

// Both threads start before anything else can fail. When a later step returns null, the unique_ptr
// destroys the transport, and the destructor joins those threads.
std::unique_ptr<StreamTransport> StreamTransport::start(std::unique_ptr<StreamTransport> transport,
                                                        const char* address, uint16_t port)
{
    transport->m_service = async_network::create_async_service(false);
    if (!transport->m_service)
        return nullptr;
    auto service = transport->m_service;
    transport->m_serviceThread = std::thread([service]() { async_network::run(service); });
    transport->m_pendingThread = std::thread([t = transport.get()]() { t->runPending(); });
    sockaddr_in listen{};
    listen.sin_family = AF_INET;
    listen.sin_port = htons(port);
    // Only a dotted IPv4 address is accepted: inet_pton returns 1 on success.
    if (inet_pton(AF_INET, address, &listen.sin_addr) != 1)
        return nullptr;
    // The certificate settings reach the server only when m_tls is set.
    async_network::SSLContext settings;
    settings.certificate_file = transport->m_certificateFile;
    settings.private_key_file = transport->m_privateKeyFile;
    transport->m_server = async_network::AsyncServer::create_async_server(
        boost::make_shared<Factory>(transport.get()), service, reinterpret_cast<const sockaddr*>(&listen),
        transport->m_tls ? &settings : nullptr);
    if (!transport->m_server)
        return nullptr;
    transport->m_server->accept();
    // The port is read back from the server, so a requested port of 0 yields the one the system
    // chose.
    transport->m_port = transport->m_server->getPort();
    return transport;
}

// Teardown happens in order. First the server stops accepting and the sockets close. Then the
// pending thread stops, and closures still queued are discarded. Then the service stops. The
// connections are released last, when no thread can touch them.
StreamTransport::~StreamTransport()
{
    if (m_server)
        m_server->shutdown();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto& connection : m_connections)
            connection->closeSocket();
    }
    if (m_pendingThread.joinable()) {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            // Once m_stopping is set, post drops new work, so callbacks that still fire on the
            // service thread queue nothing.
            m_stopping = true;
        }
        m_wake.notify_all();
        m_pendingThread.join();
    }
    if (m_service) {
        async_network::stop(m_service);
        if (m_serviceThread.joinable())
            m_serviceThread.join();
        async_network::shutdown(m_service);
    }
    m_server.reset();
    std::lock_guard<std::mutex> guard(m_mutex);
    m_connections.clear();
}

size_t StreamTransport::liveConnections()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_connections.size();
}

// createConnection is the stack's path for outgoing connections.
Sip::NetworkConnectionInterface* StreamTransport::createConnection(Sip::NetworkConnectionImplementation* implementation,
                                                                const Sip::NetworkConnectionCreateParameters* parameters)
{
    // Every outgoing TLS peer is checked, by name or by address.
    if (m_tls && parameters->peerName[0] == '\0' && !parameters->addressCheck) {
        ++m_uncheckedRefusals;
        return nullptr;
    }
    auto connection = boost::make_shared<StreamConnection>(this);
    // The implementation is set before connect so that the closures posted by connect_cb find it.
    connection->m_implementation = implementation;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_connections.insert(connection);
    }
    if (!connection->connect(parameters)) {
        forget(connection.get());
        return nullptr;
    }
    // The stack gets a raw pointer. m_connections keeps the object alive until requestDestroy's
    // closure calls forget.
    return connection.get();
}

void StreamTransport::post(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_stopping)
            return;
        m_work.push_back(std::move(work));
    }
    // The notify is sent after the lock is released, so the woken pending thread does not block on
    // it at once.
    m_wake.notify_one();
}

void StreamTransport::runPending()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // The lock is released while each closure runs, so callbacks can post and closures can
        // call forget, which takes the same mutex.
        m_wake.wait(lock, [this]() { return m_stopping || !m_work.empty(); });
        if (m_stopping)
            break;
        std::function<void()> work = std::move(m_work.front());
        m_work.pop_front();
        lock.unlock();
        work();
        work = nullptr; // its references go before the lock is taken again
        lock.lock();
    }
    // Work left when stopping is discarded without running.
    m_work.clear();
}

// The set holds shared_ptrs, so the raw pointer is matched by a linear scan. An unknown pointer
// does nothing. Erasing may destroy the connection if no closure still holds it.
void StreamTransport::forget(StreamConnection* connection)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (it->get() == connection) {
            m_connections.erase(it);
            return;
        }
    }
}

} // namespace SipTesting
