/*
 * Holds the status code, content type and body that several replies share, and codes them as a
 * nested TLV value. The record's setters enforce maximum lengths through
 * Message::setStringWithMaximumLength, and use the record's name to label the error text.
 * Messages::BaseApiResponse does not own the record: it reads and writes it through a pointer. It
 * emits the shared request/response fields first, then the code at tag 3, the body at tag 4 and
 * the optional content type at tag 5. ApiReplyMessage turns that nested value into a root message
 * at a fixed reply tag, and its three forms are instantiated here.
 */
#include "protocols/h2l/msgs/msg_api_response.h"

#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_conference_lookup.h"
#include "protocols/h2l/msgs/msg_join_response.h"
#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_request_response_children.h"

namespace H2LProtocol::H2L
{
// The name only labels error texts; the fields start with code 0, the default content type and an
// empty body.
BaseApiResponse::BaseApiResponse(std::string name) : m_name(std::move(name)) {}

void BaseApiResponse::setResponseContentType(std::string contentType)
{
    // The label is the name plus a suffix, e.g. "ApiResponse::responseContentType" for an
    // ApiResponse, and the limit is 64 bytes.
    Messages::Message::setStringWithMaximumLength(m_responseContentType, MAX_CONTENT_TYPE_LENGTH,
                                                  (m_name + "::responseContentType").c_str(), contentType);
}

void BaseApiResponse::setResponseBody(std::string body)
{
    // Bodies are capped at MAX_BODY_LENGTH (63487 bytes).
    Messages::Message::setStringWithMaximumLength(m_responseBody, MAX_BODY_LENGTH,
                                                  (m_name + "::responseBody").c_str(), body);
}
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
namespace
{
// This codec's own tags, tried only after deserialiseRequestResponse declines a tag.
constexpr Type TAG_CODE = 3;
constexpr Type TAG_BODY = 4;
constexpr Type TAG_CONTENT_TYPE = 5;
} // namespace

// Reads m_name rather than the moved-from parameter; this works because m_name is declared before
// the two label fields. Storing the labels as members keeps the c_str() pointers passed to
// deserialiseString valid.
BaseApiResponse::BaseApiResponse(std::string name, H2L::BaseApiResponse* message)
    : m_name(std::move(name)), m_bodyField(m_name + "::body"), m_contentTypeField(m_name + "::contentType"),
      m_message(message)
{
}

TLV::RootTlv BaseApiResponse::getRootType() const
{
    // This value only travels nested inside ApiReplyMessage, so asking for its root type always
    // throws.
    throw H2LExceptions::InvalidRootTLV("Can't create BaseApiResponse as root TLV");
}

Length BaseApiResponse::getSerialisedSize() const
{
    const H2L::BaseApiResponse& m = *m_message;
    // The code always costs a fixed uint16 field; the body is always counted; the content type
    // goes through the optional-string size. The sum must match what serialiseValue writes.
    return checkedLength(requestResponseSize(m) + SERIALISED_SIZE_UINT16 +
                         getSerialisedSizeString(m.getResponseBody()) +
                         getSerialisedSizeOptionalString(m.getResponseContentType()));
}

void BaseApiResponse::serialiseValue(ByteVector& out) const
{
    const H2L::BaseApiResponse& m = *m_message;
    // Write order matches the size sum in getSerialisedSize.
    serialiseRequestResponse(out, m);
    serialise_uint16_t(out, TAG_CODE, m.getResponseCode());
    serialiseString(out, TAG_BODY, m.getResponseBody());
    serialiseOptionalString(out, TAG_CONTENT_TYPE, m.getResponseContentType());
}

JsonObject BaseApiResponse::toJson() const
{
    const H2L::BaseApiResponse& m = *m_message;
    JsonObject out = JsonObject::object();
    addRequestResponseJson(out, m);
    // JSON carries the code as a string, e.g. 404 becomes "404".
    out["responseCode"] = std::to_string(m.getResponseCode());
    out["contentType"] = m.getResponseContentType();
    out["body"] = m.getResponseBody();
    return out;
}

void BaseApiResponse::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    H2L::BaseApiResponse& m = *m_message;
    // Shared request/response tags are consumed here and stop further dispatch.
    if (deserialiseRequestResponse(m, value, tag, length))
    {
        return;
    }
    switch (tag)
    {
    case TAG_CODE:
        m.setResponseCode(deserialise_uint16_t(value, length));
        break;
    case TAG_BODY:
        // Decoding goes through the setter, so the name-labelled length check applies to received
        // bodies too; tags not listed fall to default and are ignored.
        m.setResponseBody(
            deserialiseString(value, length, H2L::BaseApiResponse::MAX_BODY_LENGTH, m_bodyField.c_str()));
        break;
    case TAG_CONTENT_TYPE:
        m.setResponseContentType(deserialiseString(value, length, H2L::BaseApiResponse::MAX_CONTENT_TYPE_LENGTH,
                                                   m_contentTypeField.c_str()));
        break;
    default:
        break;
    }
}

// Emits the nested reply's JSON as is, with no wrapper for the reply tag.
template <typename Record, TLV::RootTlv ROOT, Type REPLY_TAG>
JsonObject ApiReplyMessage<Record, ROOT, REPLY_TAG>::toJson() const
{
    return m_reply.toJson();
}

// toJson is defined only in this file, so each alias of ApiReplyMessage needs an explicit
// instantiation here. The reply tag is 1 for ApiResponse and ConferenceLookupFailure and 2 for
// JoinFailResponse.
template class ApiReplyMessage<H2L::ApiResponse, TLV::RootTlv::ApiResponse, 1>;
template class ApiReplyMessage<H2L::JoinFailResponse, TLV::RootTlv::JoinFailResponse, 2>;
template class ApiReplyMessage<H2L::ConferenceLookupFailure, TLV::RootTlv::ConferenceLookupFailure, 1>;
} // namespace H2LProtocol::Messages
