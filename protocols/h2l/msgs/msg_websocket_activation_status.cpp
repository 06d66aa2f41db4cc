/*
 * Writes, renders and reads the activation flag of root type 28 on top of the participant GUID.
 * Each method first lets WebSocketMessageBase handle the participant part at tag 1, then handles
 * the flag at tag 2 itself.
 */
#include "protocols/h2l/msgs/msg_websocket_activation_status.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_ACTIVATED = 2;
}

Length WebSocketActivationStatusMessageInternal::getSerialisedSize() const
{
    return checkedLength(participantSize() + getSerialisedSizeBool());
}

void WebSocketActivationStatusMessageInternal::serialiseValue(ByteVector& out) const
{
    WebSocketMessageBase::serialiseValue(out);
    serialiseBool(out, TAG_ACTIVATED, m_message->getActivated());
}

JsonObject WebSocketActivationStatusMessageInternal::toJson() const
{
    JsonObject out = WebSocketMessageBase::toJson();
    out["activated"] = m_message->getActivated();
    return out;
}

void WebSocketActivationStatusMessageInternal::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    // Only tag 2 is consumed here. Any other tag, including participant tag 1, falls through to
    // the base, which ignores tags it does not know.
    if (tag == TAG_ACTIVATED)
    {
        m_message->setActivated(deserialiseBool(value, length, "WebSocketActivationStatusMessage::activated"));
        return;
    }
    WebSocketMessageBase::deserialiseDispatch(value, tag, length);
}
} // namespace H2LProtocol::Messages
