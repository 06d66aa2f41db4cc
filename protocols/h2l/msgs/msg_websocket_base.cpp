/*
 * Implements the participant handling shared by the relay messages. A record's GUID starts
 * cleared, and the TLV base writes, renders and reads that GUID as child tag 1. Derived TLVs call
 * these methods first and then add their own tags. The explicit instantiations at the end generate
 * the template code for each record type that is used.
 */
#include "protocols/h2l/msgs/msg_websocket_base.h"

#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_websocket_activation_status.h"
#include "protocols/h2l/msgs/msg_websocket_down.h"
#include "protocols/h2l/msgs/msg_websocket_up.h"

namespace H2LProtocol::Messages
{
WebSocketMessage::WebSocketMessage()
{
    zq_guid_clear(&m_participantGuid);
}

WebSocketMessage::~WebSocketMessage() = default;

void WebSocketDataMessageBase::setData(std::string data)
{
    Message::setStringWithMaximumLength(m_data, MAX_DATA_LENGTH, "WebSocketDataMessage::data", data);
}

template <typename Record>
void WebSocketMessageBase<Record>::serialiseValue(ByteVector& out) const
{
    TLV::serialiseGuid(out, TAG_PARTICIPANT, this->m_message->getParticipantGuid());
}

template <typename Record>
JsonObject WebSocketMessageBase<Record>::toJson() const
{
    JsonObject out = JsonObject::object();
    out["participantGuid"] = this->m_message->getParticipantGuid();
    return out;
}

template <typename Record>
void WebSocketMessageBase<Record>::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    // Every tag other than 1 is silently ignored, so unrecognised children do not fail the read.
    if (tag == TAG_PARTICIPANT)
    {
        this->m_message->setParticipantGuid(TLV::deserialiseGuid(value, length));
    }
}

template class WebSocketMessageBase<WebSocketDataMessageBase>;
template class WebSocketMessageBase<WebSocketUnroutableMessageBase>;
template class WebSocketMessageBase<L2H::WebSocketDownMessage>;
template class WebSocketMessageBase<L2H::WebSocketUpMessage>;
template class WebSocketMessageBase<H2L::WebSocketActivationStatusMessage>;
} // namespace H2LProtocol::Messages
