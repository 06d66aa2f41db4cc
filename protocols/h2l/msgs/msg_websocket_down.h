// Root type 17: a participant's browser WebSocket has closed.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_websocket_base.h"

namespace H2LProtocol::L2H
{
// Carries only the participant GUID, so it needs no fields beyond WebSocketMessage.
class WebSocketDownMessage : public Message, public Messages::WebSocketMessage
{
public:
    const char* getMessageType() const override { return "L2H::WebSocketDownMessage"; }
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
// Uses the base's size, writing, JSON and reading unchanged, so its wire value is just the
// participant child at tag 1.
class WebSocketDownMessageInternal : public WebSocketMessageBase<L2H::WebSocketDownMessage>
{
public:
    using WebSocketMessageBase::WebSocketMessageBase;

    RootTlv getRootType() const override { return RootTlv::WebSocketDownMessageInternal; }
};
} // namespace H2LProtocol::Messages
