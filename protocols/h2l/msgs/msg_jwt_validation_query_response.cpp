/*
 * TLV coding of the validity reply: request id as tag 1 and the validity flag as boolean tag 2,
 * through the record's jwtValid accessors.
 */
#include "protocols/h2l/msgs/msg_jwt_validation_query_response.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_REQUEST_ID = 1;
constexpr Type TAG_VALUE = 2;
} // namespace

Length JwtValidationQueryResponse::getSerialisedSize() const
{
    // Fixed size, independent of the values.
    return checkedLength(SERIALISED_SIZE_UINT32 + getSerialisedSizeBool());
}

void JwtValidationQueryResponse::serialiseValue(ByteVector& out) const
{
    serialise_uint32_t(out, TAG_REQUEST_ID, m_message->getRequestId());
    serialiseBool(out, TAG_VALUE, m_message->getJwtValid());
}

JsonObject JwtValidationQueryResponse::toJson() const
{
    JsonObject out = JsonObject::object();
    out["jwtValid"] = m_message->getJwtValid();
    // The tracing id stays out of the JSON.
    addRequestResponseJson(out, *m_message, false);
    return out;
}

void JwtValidationQueryResponse::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_REQUEST_ID:
        m_message->setRequestId(deserialise_uint32_t(value, length));
        break;
    case TAG_VALUE:
        m_message->setJwtValid(deserialiseBool(value, length, "JwtValidationQueryResponse::jwtValid"));
        break;
    default:
        // Unknown tags are ignored; without tag 2 the reply reads as not valid, the default false.
        break;
    }
}
} // namespace H2LProtocol::Messages
