/*
 * Gives the up record a cleared call GUID and serialises root type 18. The order is participant at
 * tag 1, call GUID at tag 4, request id at tag 3, and then a tracing GUID at tag 2 only when that
 * GUID is set. Size and writing both test the tracing GUID for null, so the computed length always
 * matches the bytes written.
 */
#include "protocols/h2l/msgs/msg_websocket_up.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::L2H
{
WebSocketUpMessage::WebSocketUpMessage()
{
    zq_guid_clear(&m_callGuid);
}
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_TRACING = 2;
constexpr Type TAG_REQUEST_ID = 3;
constexpr Type TAG_CALL = 4;
} // namespace

Length WebSocketUpMessageInternal::getSerialisedSize() const
{
    // A null tracing GUID means the message is untraced. No tag 2 child is written, and the size
    // leaves it out too.
    const bool traced = !zq_guid_null(&m_message->getTracingGuid());
    return checkedLength(participantSize() + getSerialisedSizeGuid() + SERIALISED_SIZE_UINT32 +
                         (traced ? getSerialisedSizeGuid() : 0));
}

void WebSocketUpMessageInternal::serialiseValue(ByteVector& out) const
{
    WebSocketMessageBase::serialiseValue(out);
    serialiseGuid(out, TAG_CALL, m_message->getCallGuid());
    serialise_uint32_t(out, TAG_REQUEST_ID, m_message->getRequestId());
    if (!zq_guid_null(&m_message->getTracingGuid()))
    {
        serialiseGuid(out, TAG_TRACING, m_message->getTracingGuid());
    }
}

JsonObject WebSocketUpMessageInternal::toJson() const
{
    JsonObject out = WebSocketMessageBase::toJson();
    out["callGuid"] = m_message->getCallGuid();
    addRequestResponseJson(out, *m_message);
    return out;
}

void WebSocketUpMessageInternal::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    // Each known tag sets its field in whatever order the children arrive. Tag 1 and unknown tags
    // go to the base.
    switch (tag)
    {
    case TAG_TRACING:
        m_message->setTracingGuid(deserialiseGuid(value, length));
        break;
    case TAG_REQUEST_ID:
        m_message->setRequestId(deserialise_uint32_t(value, length));
        break;
    case TAG_CALL:
        m_message->setCallGuid(deserialiseGuid(value, length));
        break;
    default:
        WebSocketMessageBase::deserialiseDispatch(value, tag, length);
        break;
    }
}
} // namespace H2LProtocol::Messages
