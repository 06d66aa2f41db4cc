/*
 * Adds the relayed payload as string tag 2 after the base's participant GUID, covering writing,
 * JSON rendering and reading of root type 15.
 */
#include "protocols/h2l/msgs/msg_websocket_data.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_DATA = 2;
}

Length WebSocketDataMessageInternal::getSerialisedSize() const
{
    return checkedLength(participantSize() + getSerialisedSizeString(m_message->getData()));
}

void WebSocketDataMessageInternal::serialiseValue(ByteVector& out) const
{
    WebSocketMessageBase::serialiseValue(out);
    serialiseString(out, TAG_DATA, m_message->getData());
}

JsonObject WebSocketDataMessageInternal::toJson() const
{
    JsonObject out = WebSocketMessageBase::toJson();
    out["data"] = m_message->getData();
    return out;
}

void WebSocketDataMessageInternal::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    if (tag == TAG_DATA)
    {
        // On reading, the string is bounded by MAX_DATA_LENGTH (64511) and then passed through
        // setData, which checks the same limit. Tags other than 2 go to the base.
        m_message->setData(deserialiseString(value, length, WebSocketDataMessageBase::MAX_DATA_LENGTH,
                                             "WebSocketDataMessage::data"));
        return;
    }
    WebSocketMessageBase::deserialiseDispatch(value, tag, length);
}
} // namespace H2LProtocol::Messages
