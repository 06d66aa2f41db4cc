// The byte-stream connection over one TCP or TLS socket.
#pragma once

#include <boost/enable_shared_from_this.hpp>

#include "common/async_comm/base_connection_impl.h"
#include "common/async_comm/connection.h"

namespace async_comm {

// Both a socket state for the transport and the byte-stream face handed to the delegate.
// Inheriting enable_shared_from_this lets get() hand out a shared pointer to the same object, so
// it must be made with a shared pointer, as the server factory does with make_shared.
class ConnectionImpl : public BaseConnectionImpl,
                       public Connection,
                       public boost::enable_shared_from_this<ConnectionImpl>
{
public:
    // The tls flag goes to the base class. The server factory passes true whenever it was started
    // with an SSL context.
    explicit ConnectionImpl(bool tls) : BaseConnectionImpl(tls) {}
    ~ConnectionImpl() override = default;

    void timer_cb(async_network::AsyncSocketPtr socket, int code) override;
    void read_cb(async_network::AsyncSocketPtr socket, int code, const void* data, size_t count) override;
    void write_cb(async_network::AsyncSocketPtr socket, int code, size_t count) override;
    void shutdown_cb(async_network::AsyncSocketPtr socket, int code) override;

    void resolutionFailed() override;
    bool verifyCallback(bool preverified, X509_STORE_CTX* context) override;
    void connectionFailed() override;
    void connectionEstablished() override;

    // Only a weak reference is stored, so the connection never keeps its delegate alive. The tests
    // show a connection whose delegate is gone closing at its next event.
    void setDelegate(std::weak_ptr<ConnectionDelegate> delegate) override { m_delegate = std::move(delegate); }
    void readMessage(ByteVectorPtr buffer, size_t count) override;
    void writeMessage(ByteVectorPtr buffer) override;
    void close() override;

    // Throws boost::bad_weak_ptr when not owned by a shared pointer.
    ConnectionPtr get() { return shared_from_this(); }

private:
    // Locked at each event. A failed lock means nobody is listening any more.
    std::weak_ptr<ConnectionDelegate> m_delegate;
    ByteVectorPtr m_readBuffer;
    ByteVectorPtr m_writeBuffer;
};

} // namespace async_comm
