// Shared pieces of the connection framework: connection states, the user-facing
// base of every connection, the delegate base and the framework's exceptions.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/types.h>

#include <boost/shared_ptr.hpp>

class LoggingInterface;

namespace async_comm {

enum class CONNECTION_STATE : int32_t
{
    STARTING = 0, // not yet accepted, connected or through its TLS handshake
    RUNNING = 1,  // reads and writes allowed
    SHUTDOWN = 2, // an orderly close has been asked for
    CLOSED = 3,   // the socket is released and the delegate told
};

// "STARTING", "RUNNING", "SHUTDOWN", "CLOSED", or "BAD STATE".
const char* getStateText(CONNECTION_STATE state);

// Byte buffers move by ownership between a connection and its user.
using ByteVector = std::vector<uint8_t>;
using ByteVectorPtr = std::unique_ptr<ByteVector>;

class Exception : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class WebsocketWriteFailure : public Exception
{
public:
    using Exception::Exception;
};

class BaseConnection
{
public:
    virtual ~BaseConnection();
    virtual std::string getDebug() const;
};

// T is the shared pointer type of the connection kind the delegate serves.
template <class T>
class BaseDelegate
{
public:
    virtual ~BaseDelegate() = default;
    // The final word on one certificate of the peer's chain.
    virtual bool verifyCallback(bool preverified, X509_STORE_CTX* context) = 0;
    virtual void connectionEstablished(T connection) = 0;
    virtual void connectionFailed(T connection) = 0;
    // Only outgoing connections to a host name report this.
    virtual void resolutionFailed(T /*connection*/) {}
};

// When set, the framework's own error messages go here at error level;
// otherwise they are printed on standard output.
extern std::shared_ptr<LoggingInterface> async_comm_logger;

} // namespace async_comm
