// Children 1 (request id) and 2 (tracing GUID, left out when null) that most
// requests and replies begin with.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_tlv.h"

namespace H2LProtocol::Messages
{
size_t requestResponseSize(const RequestResponseMessage& message);
void serialiseRequestResponse(ByteVector& out, const RequestResponseMessage& message);
// True when the tag was one of the two and has been read into the record.
bool deserialiseRequestResponse(RequestResponseMessage& message, const uint8_t* value, Type tag, Length length);
} // namespace H2LProtocol::Messages
