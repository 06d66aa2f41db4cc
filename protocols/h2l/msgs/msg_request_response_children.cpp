/*
 * Writes and reads the two leading children shared by request and reply records: the request id as
 * tag 1 and the tracing GUID as tag 2. The size, writer and reader functions must agree on when
 * the GUID is present. Message classes call deserialiseRequestResponse first and fall back to
 * their own tags when it returns false.
 */
#include "protocols/h2l/msgs/msg_request_response_children.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_REQUEST_ID = 1;
constexpr Type TAG_TRACING_GUID = 2;
} // namespace

size_t requestResponseSize(const RequestResponseMessage& message)
{
    // The request id is always 8 bytes (4 header plus 4 value). The GUID adds 20 only when it is
    // not null, so a null GUID gives 8 and a set GUID gives 28.
    return SERIALISED_SIZE_UINT32 + (zq_guid_null(&message.getTracingGuid()) ? 0 : TLV::getSerialisedSizeGuid());
}

void serialiseRequestResponse(ByteVector& out, const RequestResponseMessage& message)
{
    TLV::serialise_uint32_t(out, TAG_REQUEST_ID, message.getRequestId());
    // This test must match the one in requestResponseSize, or the root header's length would
    // disagree with the bytes written.
    if (!zq_guid_null(&message.getTracingGuid()))
    {
        TLV::serialiseGuid(out, TAG_TRACING_GUID, message.getTracingGuid());
    }
}

bool deserialiseRequestResponse(RequestResponseMessage& message, const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_REQUEST_ID:
        message.setRequestId(TLV::deserialise_uint32_t(value, length));
        return true;
    case TAG_TRACING_GUID:
        message.setTracingGuid(TLV::deserialiseGuid(value, length));
        return true;
    default:
        // Any other tag is left untouched so that the caller's own dispatch can handle it.
        return false;
    }
}
} // namespace H2LProtocol::Messages
