/*
 * TLV coding of the invalidation reply: request id as tag 1 and the invalidated flag as boolean
 * tag 2, read and written through the record's jwtInvalidated accessors.
 */
#include "protocols/h2l/msgs/msg_jwt_invalidation_response.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_REQUEST_ID = 1;
constexpr Type TAG_VALUE = 2;
} // namespace

Length JwtInvalidationResponse::getSerialisedSize() const
{
    return checkedLength(SERIALISED_SIZE_UINT32 + getSerialisedSizeBool());
}

void JwtInvalidationResponse::serialiseValue(ByteVector& out) const
{
    serialise_uint32_t(out, TAG_REQUEST_ID, m_message->getRequestId());
    serialiseBool(out, TAG_VALUE, m_message->getJwtInvalidated());
}

JsonObject JwtInvalidationResponse::toJson() const
{
    JsonObject out = JsonObject::object();
    out["jwtInvalidated"] = m_message->getJwtInvalidated();
    // The tracing id is left out of the JSON with false.
    addRequestResponseJson(out, *m_message, false);
    return out;
}

void JwtInvalidationResponse::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_REQUEST_ID:
        m_message->setRequestId(deserialise_uint32_t(value, length));
        break;
    case TAG_VALUE:
        m_message->setJwtInvalidated(deserialiseBool(value, length, "JwtInvalidationResponse::jwtInvalidated"));
        break;
    default:
        // Tags other than 1 and 2 are ignored; a reply without tag 2 keeps the record's default,
        // false.
        break;
    }
}
} // namespace H2LProtocol::Messages
