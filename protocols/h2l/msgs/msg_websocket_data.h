// Root type 15: one relayed payload, in either direction.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_websocket_base.h"

namespace H2LProtocol::H2L
{
// The H2L and L2H records share the same WebSocketDataMessageBase content and differ only in the
// message type string they report.
class WebSocketDataMessage : public Message, public Messages::WebSocketDataMessageBase
{
public:
    const char* getMessageType() const override { return "H2L::WebSocketDataMessage"; }
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::L2H
{
class WebSocketDataMessage : public Message, public Messages::WebSocketDataMessageBase
{
public:
    const char* getMessageType() const override { return "L2H::WebSocketDataMessage"; }
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
// A single TLV class, templated on the shared base, handles both directions. The payload sits at
// tag 2 and the participant at tag 1, so the bytes carry no direction.
class WebSocketDataMessageInternal : public WebSocketMessageBase<WebSocketDataMessageBase>
{
public:
    using WebSocketMessageBase::WebSocketMessageBase;

    RootTlv getRootType() const override { return RootTlv::WebSocketDataMessageInternal; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
