// The WebSocket connection: whole text messages in and out, reads issued by the
// connection itself, writes queued without limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "common/async_comm/async_comm.h"

namespace async_comm {

class WebSocket;
using WebSocketPtr = boost::shared_ptr<WebSocket>;

class WebsocketDelegate : public BaseDelegate<boost::shared_ptr<WebSocket>>
{
public:
    virtual void messageRead(WebSocketPtr websocket, std::string&& message) = 0;
    // Once; the reason is present when the last read or the close reported an error.
    virtual void connectionClosed(WebSocketPtr websocket, const boost::optional<std::string>& reason) = 0;
};

class WebSocket : public BaseConnection
{
public:
    virtual void setDelegate(std::weak_ptr<WebsocketDelegate> delegate) = 0;
    // An empty text sends nothing. Throws WebsocketWriteFailure outside the running state.
    virtual void writeMessage(std::string&& message) = 0;
    // Only while running.
    virtual void setNagleState(bool enabled) = 0;
    // No code: 1000. A second close does nothing.
    virtual void close(const boost::optional<uint16_t>& code = boost::none) = 0;
    // A field of the upgrade request a server accepted (name in any case);
    // empty when absent or before the upgrade.
    virtual std::string getRequestHeader(const std::string& /*name*/) const { return {}; }
};

} // namespace async_comm
