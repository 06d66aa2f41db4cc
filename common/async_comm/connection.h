// The byte-stream connection: exactly n more bytes per read, whole buffers per
// write, one of each outstanding at a time.
#pragma once

#include <cstddef>
#include <memory>

#include "common/async_comm/async_comm.h"

namespace async_comm {

class Connection;
using ConnectionPtr = boost::shared_ptr<Connection>;

class ConnectionDelegate : public BaseDelegate<boost::shared_ptr<Connection>>
{
public:
    // The buffer of the read, now holding the count asked for at its end.
    virtual void messageRead(ConnectionPtr connection, ByteVectorPtr buffer) = 0;
    // The buffer of the write, whole on the wire.
    virtual void messageWritten(ConnectionPtr connection, ByteVectorPtr buffer) = 0;
    // Once, after the socket is closed; each buffer is the pending one, or none.
    virtual void connectionClosed(ConnectionPtr connection, ByteVectorPtr unread, ByteVectorPtr unwritten) = 0;
};

// Every operation runs on the service thread.
class Connection : public BaseConnection
{
public:
    // Held weakly: a connection whose delegate has gone closes at its next event.
    virtual void setDelegate(std::weak_ptr<ConnectionDelegate> delegate) = 0;
    // Appends count bytes to buffer; a second read before messageRead, or a read
    // before connectionEstablished or after connectionClosed, is a programming error.
    virtual void readMessage(ByteVectorPtr buffer, size_t count) = 0;
    // Sends the whole buffer; the same rules as readMessage.
    virtual void writeMessage(ByteVectorPtr buffer) = 0;
    virtual void close() = 0;
};

} // namespace async_comm
