/*
 * TLV coding of the token validation query: request id as tag 1 and the token's jti GUID as tag 2,
 * both fixed-size. The GUID is cleared at construction.
 */
#include "protocols/h2l/msgs/msg_jwt_validation_query_request.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::L2H
{
JwtValidationQueryRequest::JwtValidationQueryRequest()
{
    // Leaves jwtId as the null GUID until a value is set or decoded.
    zq_guid_clear(&m_jwtId);
}
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_REQUEST_ID = 1;
constexpr Type TAG_JWT_ID = 2;
} // namespace

Length JwtValidationQueryRequest::getSerialisedSize() const
{
    return checkedLength(SERIALISED_SIZE_UINT32 + getSerialisedSizeGuid());
}

void JwtValidationQueryRequest::serialiseValue(ByteVector& out) const
{
    serialise_uint32_t(out, TAG_REQUEST_ID, m_message->getRequestId());
    serialiseGuid(out, TAG_JWT_ID, m_message->getJwtId());
}

JsonObject JwtValidationQueryRequest::toJson() const
{
    JsonObject out = JsonObject::object();
    out["jwtId"] = m_message->getJwtId();
    // false: no tracing id in the JSON.
    addRequestResponseJson(out, *m_message, false);
    return out;
}

void JwtValidationQueryRequest::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_REQUEST_ID:
        m_message->setRequestId(deserialise_uint32_t(value, length));
        break;
    case TAG_JWT_ID:
        m_message->setJwtId(deserialiseGuid(value, length));
        break;
    default:
        // Tags other than 1 and 2 are ignored, leaving request id 0 or the null GUID when absent.
        break;
    }
}
} // namespace H2LProtocol::Messages
