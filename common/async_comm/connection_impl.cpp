/*
 * Implements the byte-stream connection on the shared base by holding at most one read and one
 * write buffer while its socket operation is outstanding. Each buffer is handed to the delegate on
 * completion. close moves to SHUTDOWN and asks the socket to shut down; shutdown_cb then closes
 * the socket, marks CLOSED and returns held buffers through connectionClosed. In the read, write,
 * timer and establish paths a socket error or a missing delegate leads to close.
 */
#include "common/async_comm/connection_impl.h"

#include "common/zq_environment/zq_environment_assert.h"

namespace async_comm {

void ConnectionImpl::readMessage(ByteVectorPtr buffer, size_t count)
{
    ZQ_FATAL_ASSERT(buffer);
    ZQ_FATAL_ASSERT(!m_readBuffer);
    if (m_state == CONNECTION_STATE::SHUTDOWN) {
        // Parked: it comes back with connectionClosed.
        m_readBuffer = std::move(buffer);
        return;
    }
    ZQ_FATAL_ASSERT(m_state == CONNECTION_STATE::RUNNING);
    // The read appends: a 10-byte buffer with count 4 grows to 14 and the socket fills bytes 10 to
    // 13.
    const size_t kept = buffer->size();
    buffer->resize(kept + count);
    // The socket refuses a buffer without storage, even for 0 bytes.
    if (buffer->capacity() == 0)
        buffer->reserve(1);
    // tail is taken before the move; moving the unique_ptr leaves the vector's storage in place,
    // so tail stays valid.
    uint8_t* tail = buffer->data() + kept;
    m_readBuffer = std::move(buffer);
    m_socket->read(tail, count, count);
}

void ConnectionImpl::writeMessage(ByteVectorPtr buffer)
{
    ZQ_FATAL_ASSERT(buffer);
    ZQ_FATAL_ASSERT(!m_writeBuffer);
    if (m_state == CONNECTION_STATE::SHUTDOWN) {
        m_writeBuffer = std::move(buffer);
        return;
    }
    ZQ_FATAL_ASSERT(m_state == CONNECTION_STATE::RUNNING);
    // An empty buffer still gets storage, as in readMessage.
    if (buffer->capacity() == 0)
        buffer->reserve(1);
    const uint8_t* data = buffer->data();
    const size_t length = buffer->size();
    m_writeBuffer = std::move(buffer);
    m_socket->write(data, length);
}

void ConnectionImpl::close()
{
    // Repeated closes are ignored; with no socket yet, only the state changes.
    if (m_state == CONNECTION_STATE::SHUTDOWN || m_state == CONNECTION_STATE::CLOSED)
        return;
    m_state = CONNECTION_STATE::SHUTDOWN;
    if (m_socket)
        m_socket->shutdown();
}

void ConnectionImpl::read_cb(async_network::AsyncSocketPtr, int code, const void*, size_t)
{
    // A read cancelled by the close ends here: its buffer went back with connectionClosed.
    if (m_state == CONNECTION_STATE::CLOSED)
        return;
    if (code != 0) {
        close();
        return;
    }
    // Moving the buffer out clears m_readBuffer, so the delegate may start the next read from
    // within messageRead.
    if (std::shared_ptr<ConnectionDelegate> delegate = m_delegate.lock())
        delegate->messageRead(get(), std::move(m_readBuffer));
    else
        close();
}

void ConnectionImpl::write_cb(async_network::AsyncSocketPtr, int code, size_t)
{
    if (m_state == CONNECTION_STATE::CLOSED)
        return;
    if (code != 0) {
        close();
        return;
    }
    if (std::shared_ptr<ConnectionDelegate> delegate = m_delegate.lock())
        delegate->messageWritten(get(), std::move(m_writeBuffer));
    else
        close();
}

void ConnectionImpl::shutdown_cb(async_network::AsyncSocketPtr, int)
{
    if (m_state == CONNECTION_STATE::CLOSED)
        return;
    // Closing cancels what is still outstanding, so the buffers are ours again.
    async_network::AsyncSocketPtr socket = std::move(m_socket);
    if (socket)
        socket->close();
    // CLOSED is set before the delegate runs, so late read or write callbacks return early and a
    // close from inside connectionClosed is ignored.
    m_state = CONNECTION_STATE::CLOSED;
    // self keeps the connection alive in case the delegate drops its last reference.
    ConnectionPtr self = get();
    if (std::shared_ptr<ConnectionDelegate> delegate = m_delegate.lock())
        delegate->connectionClosed(self, std::move(m_readBuffer), std::move(m_writeBuffer));
}

void ConnectionImpl::timer_cb(async_network::AsyncSocketPtr, int)
{
    if (m_state != CONNECTION_STATE::RUNNING)
        return;
    // The timer serves only to notice, while running, that the delegate has gone.
    if (m_delegate.expired())
        close();
}

void ConnectionImpl::connectionEstablished()
{
    // A close asked for during the handshake stands.
    if (m_state != CONNECTION_STATE::STARTING)
        return;
    m_state = CONNECTION_STATE::RUNNING;
    if (std::shared_ptr<ConnectionDelegate> delegate = m_delegate.lock())
        delegate->connectionEstablished(get());
    else
        close();
}

void ConnectionImpl::connectionFailed()
{
    // The delegate hears of the failure before the close starts.
    if (std::shared_ptr<ConnectionDelegate> delegate = m_delegate.lock())
        delegate->connectionFailed(get());
    close();
}

void ConnectionImpl::resolutionFailed()
{
    if (std::shared_ptr<ConnectionDelegate> delegate = m_delegate.lock())
        delegate->resolutionFailed(get());
}

bool ConnectionImpl::verifyCallback(bool preverified, X509_STORE_CTX* context)
{
    if (std::shared_ptr<ConnectionDelegate> delegate = m_delegate.lock())
        return delegate->verifyCallback(preverified, context);
    // With no delegate, every certificate is rejected.
    return false;
}

} // namespace async_comm
