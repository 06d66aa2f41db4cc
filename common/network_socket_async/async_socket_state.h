// Callback interfaces through which sockets report every outcome to their user.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

#include <boost/shared_ptr.hpp>

namespace boost::asio::ssl {
class verify_context;
}

namespace async_network {

class AsyncSocket;
class AsyncWebSocket;

using AsyncSocketPtr = boost::shared_ptr<AsyncSocket>;
using AsyncWebSocketPtr = boost::shared_ptr<AsyncWebSocket>;

// Codes are the integer value of the library error code (0 success); a message is
// empty for 0 and the error category's text otherwise. Every callback runs on the
// service thread, never inside the call that started the operation.
class AsyncSocketState
{
public:
    virtual ~AsyncSocketState() = default;

    virtual void timer_cb(AsyncSocketPtr socket, int code);
    virtual void connect_cb(AsyncSocketPtr socket, int code, const std::string& message);
    // Asked for each certificate of a TLS handshake; the default keeps the library's verdict.
    virtual bool verify_cb(bool preverified, boost::asio::ssl::verify_context& context);
    virtual void handshake_cb(AsyncSocketPtr socket, int code, const std::string& message);
    virtual void accept_cb(AsyncSocketPtr socket, int code);
    virtual void read_cb(AsyncSocketPtr socket, int code, const void* data, size_t count);
    virtual void write_cb(AsyncSocketPtr socket, int code, size_t count);
    virtual void shutdown_cb(AsyncSocketPtr socket, int code);
    virtual void websocket_upgrade_cb(AsyncSocketPtr socket, AsyncWebSocketPtr websocket, int code);
};

// Gives a listening server one new state per accepted connection; empty refuses it.
class AsyncSocketStateFactory
{
public:
    virtual ~AsyncSocketStateFactory() = default;
    virtual boost::shared_ptr<AsyncSocketState> create() = 0;
    // The same for a connection from that peer, which a refusal can then name.
    virtual boost::shared_ptr<AsyncSocketState> create_for(const sockaddr_storage& peer)
    {
        (void)peer;
        return create();
    }
};

// Deleter for objects of static lifetime handed to the layer's shared pointers.
struct NullDeleter
{
    template <class T>
    void operator()(T*) const
    {
    }
};

} // namespace async_network
