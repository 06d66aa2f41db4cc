#pragma once

// An outgoing TCP or TLS connection with a thread of its own that resolves
// the host, connects and hands every received block to its owner. The owner
// is held weakly and asked for on each callback; the creator holds the
// connection in a shared pointer.

#include <cstdint>
#include <memory>
#include <string>

#include "common/ip_address/ip_address.h"

class LoggingInterface;
class MemoryAllocator;

namespace Quenda {

struct TcpConnectionParameters
{
    MemoryAllocator* allocator = nullptr;
    LoggingInterface* logger = nullptr;
    bool use_tls = false;
    IpAddress local_ipv4 = {};
    IpAddress local_ipv6 = {};
    uint16_t local_port = 0;
    std::string remote_host;
    uint16_t remote_port = 0;
    char name[20] = {};  // log prefix
    uint32_t transmit_buffer_size = 4096;
    uint32_t receive_buffer_size = 4096;
    bool prefer_ipv6 = false;

    void setName(const char* text);
};

class TcpConnectionOwner
{
public:
    virtual void TcpConnectionOwner_onConnected() {}
    // Set-up failed before the connection came up.
    virtual void TcpConnectionOwner_onConnectionError() {}
    virtual void TcpConnectionOwner_onDataReceived(const uint8_t* data, uint32_t length)
    {
        (void)data;
        (void)length;
    }
    // The connection's thread is ending.
    virtual void TcpConnectionOwner_onDestroyed(uint32_t connection_id) { (void)connection_id; }

protected:
    ~TcpConnectionOwner() = default;
};

class TcpConnection
{
public:
    // Empty when memory is short or the thread cannot start.
    static std::shared_ptr<TcpConnection> Create(const TcpConnectionParameters& parameters,
                                                 std::weak_ptr<TcpConnectionOwner> owner);

    // Connection threads of the process that have not ended yet.
    static uint32_t runningThreads();

    // Shuts the socket down, ending a blocked receive; a connection still
    // being set up gives up without reporting an error.
    virtual void requestDestroy() = 0;
    // From now on a close by the far end is part of an orderly end (the owner
    // has begun one): it is logged as information, not as an error.
    virtual void expectFarEndClose() = 0;
    // Bytes written, or a negative value; nothing is sent before the socket exists.
    virtual int send(const uint8_t* data, uint32_t length) = 0;
    // The receive loop uses at least this size from its next pass on.
    virtual void setReceiveBufferSize(uint32_t size) = 0;
    virtual uint32_t getConnectionId() const = 0;
    virtual std::string getRemoteAddressAsString() const = 0;
    virtual ~TcpConnection() = default;
    // The shared pointer's deleter.
    virtual void destroy() = 0;
};

}  // namespace Quenda
