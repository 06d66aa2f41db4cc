// One TCP or TLS connection, and one WebSocket, driven on an AsyncService.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "common/network_socket_async/async_service.h"
#include "common/network_socket_async/async_socket_state.h"
#include "common/network_socket_async/async_websocket_state.h"
#include "common/network_socket_async/ssl_context.h"

namespace async_network {

// What sockets and WebSockets share: writes, time-outs, counters and addresses.
class AsyncSocketBase
{
public:
    // One independent one-shot timer per call, reported by timer_cb.
    virtual void timeout(uint32_t ms) = 0;
    // The bytes are not copied: keep them unchanged until write_cb for them.
    virtual void write(const void* buffer, size_t length) = 0;
    virtual uint64_t bytes_written() const = 0;
    virtual uint64_t bytes_read() const = 0;
    virtual bool traversal() const = 0;
    virtual void traversal(bool value) = 0;
    virtual bool local_address(sockaddr_storage* storage) = 0;
    virtual bool set_local_address(const sockaddr_storage* storage) = 0;
    virtual bool foreign_address(sockaddr_storage* storage) = 0;
    virtual bool set_foreign_address(const sockaddr_storage* storage) = 0;
    virtual ~AsyncSocketBase() = default;
};

class AsyncSocket : public virtual AsyncSocketBase
{
public:
    // local may be null.
    virtual void connect(const sockaddr* remote, const sockaddr* local) = 0;
    virtual void handshake() = 0;
    // Into the socket's 1500-byte buffer, until at least size bytes arrived or it is full.
    virtual void read(size_t size) = 0;
    // Into the caller's buffer, until at least min(minimum, size) bytes arrived.
    virtual void read(void* buffer, size_t size, size_t minimum) = 0;
    virtual void close() = 0;
    virtual void shutdown() = 0;
    virtual void upgrade_to_websocket(boost::shared_ptr<AsyncWebSocketState> state, const WSContext& context) = 0;
    // Stores IP_TOS (0, 1) or IPV6_TCLASS (41, 67) for connect; -1 with ENOSYS otherwise.
    virtual int setsockopt(int level, int option, const void* value, size_t length) = 0;
    virtual boost::shared_ptr<AsyncSocketState> state() = 0;

    // Factories: an empty pointer on failure. They start no operation.
    static AsyncSocketPtr create_async_socket(boost::shared_ptr<AsyncSocketState> state,
                                              boost::shared_ptr<AsyncService> service);
    static AsyncSocketPtr create_async_socket(boost::shared_ptr<AsyncSocketState> state,
                                              boost::shared_ptr<AsyncService> service, int descriptor);
    static AsyncSocketPtr create_async_socket(boost::shared_ptr<AsyncSocketState> state,
                                              boost::shared_ptr<AsyncService> service, const SSLContext* settings);
    static AsyncSocketPtr create_async_socket(boost::shared_ptr<AsyncSocketState> state,
                                              boost::shared_ptr<AsyncService> service, const SSLContext* settings,
                                              int descriptor);
};

class AsyncWebSocket : public virtual AsyncSocketBase
{
public:
    virtual ~AsyncWebSocket() = default;
    // One whole message per call: read_cb, or close_cb when the peer closes.
    virtual void read() = 0;
    virtual boost::shared_ptr<AsyncWebSocketState> state() = 0;
    // No code: 1000. Only the first call starts the close handshake.
    virtual void close(const boost::optional<uint16_t>& code) = 0;
    // Throws boost::system::system_error ("set_option") on failure.
    virtual void setNagleState(bool enabled) = 0;
};

} // namespace async_network
