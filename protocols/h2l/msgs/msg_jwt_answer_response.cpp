/*
 * TLV coding shared by the two JWT yes/no replies: request id as tag 1, the answer as boolean tag
 * 2, with the JSON key and error field name taken from the record type. The member templates are
 * defined here, so only the two instantiations at the bottom exist.
 */
#include "protocols/h2l/msgs/msg_jwt_answer_response.h"

#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_jwt_invalidation_response.h"
#include "protocols/h2l/msgs/msg_jwt_validation_query_response.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_REQUEST_ID = 1;
constexpr Type TAG_VALUE = 2;
} // namespace

template <typename Record, TLV::RootTlv ROOT>
Length JwtAnswerResponseMessage<Record, ROOT>::getSerialisedSize() const
{
    // Fixed size: neither field's length depends on its value.
    return TLV::checkedLength(SERIALISED_SIZE_UINT32 + TLV::getSerialisedSizeBool());
}

template <typename Record, TLV::RootTlv ROOT>
void JwtAnswerResponseMessage<Record, ROOT>::serialiseValue(ByteVector& out) const
{
    TLV::serialise_uint32_t(out, TAG_REQUEST_ID, this->m_message->getRequestId());
    TLV::serialiseBool(out, TAG_VALUE, this->m_message->getAnswer());
}

template <typename Record, TLV::RootTlv ROOT>
JsonObject JwtAnswerResponseMessage<Record, ROOT>::toJson() const
{
    JsonObject out = JsonObject::object();
    out[Record::ANSWER_KEY] = this->m_message->getAnswer();
    // false keeps the tracing GUID out of the JSON, as it is never on the wire either.
    addRequestResponseJson(out, *this->m_message, false);
    return out;
}

template <typename Record, TLV::RootTlv ROOT>
void JwtAnswerResponseMessage<Record, ROOT>::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_REQUEST_ID:
        this->m_message->setRequestId(TLV::deserialise_uint32_t(value, length));
        break;
    case TAG_VALUE:
        this->m_message->setAnswer(TLV::deserialiseBool(value, length, Record::ANSWER_FIELD));
        break;
    // Unknown tags are skipped; a missing tag leaves its field at the default, request id 0 or
    // answer false.
    default:
        break;
    }
}

template class JwtAnswerResponseMessage<H2L::JwtValidationQueryResponse, TLV::RootTlv::JwtValidationQueryResponse>;
template class JwtAnswerResponseMessage<H2L::JwtInvalidationResponse, TLV::RootTlv::JwtInvalidationResponse>;
} // namespace H2LProtocol::Messages
