// Root type 18: a participant's browser WebSocket was accepted for a call.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_websocket_base.h"

namespace H2LProtocol::L2H
{
class WebSocketUpMessage : public Message, public Messages::WebSocketMessage, public Messages::RequestResponseMessage
{
public:
    WebSocketUpMessage();
    const char* getMessageType() const override { return "L2H::WebSocketUpMessage"; }

    void setCallGuid(const ZqGuid& guid) { m_callGuid = guid; }
    const ZqGuid& getCallGuid() const { return m_callGuid; }

private:
    ZqGuid m_callGuid;
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
// The request id travels as tag 3 here: tag 1 is the participant.
class WebSocketUpMessageInternal : public WebSocketMessageBase<L2H::WebSocketUpMessage>
{
public:
    using WebSocketMessageBase::WebSocketMessageBase;

    RootTlv getRootType() const override { return RootTlv::WebSocketUpMessageInternal; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
