/*
 * TLV coding shared by the two JWT requests that name one token: request id as tag 1 and the
 * token's jti GUID as tag 2. The record starts with the GUID cleared. Because the templates are
 * defined here, the explicit instantiations at the bottom are the only ones built.
 */
#include "protocols/h2l/msgs/msg_jwt_id_request.h"

#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_jwt_invalidation_request.h"
#include "protocols/h2l/msgs/msg_jwt_validation_query_request.h"

namespace H2LProtocol::L2H
{
JwtIdRequest::JwtIdRequest()
{
    // A record that never receives tag 2 keeps the null GUID rather than indeterminate bytes.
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

template <typename Record, TLV::RootTlv ROOT>
Length JwtIdRequestMessage<Record, ROOT>::getSerialisedSize() const
{
    // Fixed size: a uint32 and a GUID, whatever their values.
    return TLV::checkedLength(SERIALISED_SIZE_UINT32 + TLV::getSerialisedSizeGuid());
}

template <typename Record, TLV::RootTlv ROOT>
void JwtIdRequestMessage<Record, ROOT>::serialiseValue(ByteVector& out) const
{
    TLV::serialise_uint32_t(out, TAG_REQUEST_ID, this->m_message->getRequestId());
    TLV::serialiseGuid(out, TAG_JWT_ID, this->m_message->getJwtId());
}

template <typename Record, TLV::RootTlv ROOT>
JsonObject JwtIdRequestMessage<Record, ROOT>::toJson() const
{
    JsonObject out = JsonObject::object();
    out["jwtId"] = this->m_message->getJwtId();
    // false leaves the tracing id out, matching the wire form, which omits it.
    addRequestResponseJson(out, *this->m_message, false);
    return out;
}

template <typename Record, TLV::RootTlv ROOT>
void JwtIdRequestMessage<Record, ROOT>::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_REQUEST_ID:
        this->m_message->setRequestId(TLV::deserialise_uint32_t(value, length));
        break;
    case TAG_JWT_ID:
        this->m_message->setJwtId(TLV::deserialiseGuid(value, length));
        break;
    default:
        // Unknown tags are ignored; an absent tag leaves request id 0 or the null GUID.
        break;
    }
}

template class JwtIdRequestMessage<L2H::JwtValidationQueryRequest, TLV::RootTlv::JwtValidationQueryRequest>;
template class JwtIdRequestMessage<L2H::JwtInvalidationRequest, TLV::RootTlv::JwtInvalidationRequest>;
} // namespace H2LProtocol::Messages
