// Root type 28: a conference server switches one participant's relay on or off.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_websocket_base.h"

namespace H2LProtocol::H2L
{
// Record for root type 28: the participant GUID inherited from WebSocketMessage plus one
// activation flag, which stays false until it is set.
class WebSocketActivationStatusMessage : public Message, public Messages::WebSocketMessage
{
public:
    const char* getMessageType() const override { return "H2L::WebSocketActivationStatusMessage"; }

    void setActivated(bool activated) { m_activated = activated; }
    bool getActivated() const { return m_activated; }

private:
    bool m_activated = false;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// TLV wrapper for the record. It adds tag 2 for the flag to the base's participant at tag 1, and
// overrides size, writing, JSON and reading together so that all four agree on the same children.
class WebSocketActivationStatusMessageInternal : public WebSocketMessageBase<H2L::WebSocketActivationStatusMessage>
{
public:
    using WebSocketMessageBase::WebSocketMessageBase;

    RootTlv getRootType() const override { return RootTlv::WebSocketActivationStatusMessageInternal; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
