/*
 * Validates and stores the fields of an API request record, and writes and reads it as TLV
 * children under its root type. The setters enforce a length cap per field and a single valid HTTP
 * method. The decoder sends every child it reads through those same setters, so decoded input
 * meets the same checks as locally built input. The shared request/response children go through
 * the helpers from msg_request_response_children.h before this record's own tags are looked at.
 * Sizing, writing and JSON output all call getRequestMethod, so a request whose method was never
 * set throws MalformedMessage from each of them.
 */
#include "protocols/h2l/msgs/msg_api_request.h"

#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_request_response_children.h"

namespace H2LProtocol::L2H
{
using MessageBase = Messages::Message;

void ApiRequest::setRequestUri(std::string uri)
{
    // Each string setter passes its field's cap and a label naming the field to
    // setStringWithMaximumLength; the decoder below calls these setters too, so the caps apply to
    // received records as well.
    MessageBase::setStringWithMaximumLength(m_requestUri, MAX_URI_LENGTH, "ApiRequest::requestUri", uri);
}

void ApiRequest::setAuthorizationUri(std::string uri)
{
    MessageBase::setStringWithMaximumLength(m_authorizationUri, MAX_URI_LENGTH, "ApiRequest::authorizationUri", uri);
}

void ApiRequest::setRequestQueryString(std::string queryString)
{
    MessageBase::setStringWithMaximumLength(m_requestQueryString, MAX_QUERY_STRING_LENGTH,
                                        "ApiRequest::requestQueryString", queryString);
}

void ApiRequest::setRequestContentType(std::string contentType)
{
    MessageBase::setStringWithMaximumLength(m_requestContentType, MAX_CONTENT_TYPE_LENGTH, "ApiRequest::contentType",
                                        contentType);
}

void ApiRequest::setRequestBody(std::string body)
{
    MessageBase::setStringWithMaximumLength(m_requestBody, MAX_BODY_LENGTH, "ApiRequest::requestBody", body);
}

bool ApiRequest::isValidMethod(uint32_t method)
{
    // One bit of the low eight: a single method, never none or a mask.
    return method != 0 && method <= ZqHttpMethod::HTTP_METHOD_TRACE && (method & (method - 1)) == 0;
}

void ApiRequest::setRequestMethod(ZqHttpMethod::HttpMethod method)
{
    // The check runs before the assignment, so a rejected value leaves the earlier method in
    // place.
    if (!isValidMethod(method))
    {
        throw H2LExceptions::MalformedMessage("Trying to set request http method to " +
                                              std::to_string(static_cast<uint32_t>(method)) + " which is invalid");
    }
    m_requestMethod = method;
}

ZqHttpMethod::HttpMethod ApiRequest::getRequestMethod() const
{
    // NONE is the default value of the field, so this throws on any request that has not been
    // given a method by a setter or by a decoded method tag.
    if (m_requestMethod == ZqHttpMethod::HTTP_METHOD_NONE)
    {
        throw H2LExceptions::MalformedMessage("Trying to get request http method when it hasn't yet been set");
    }
    return m_requestMethod;
}
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
namespace
{
// These are the tags this record decodes itself. deserialiseRequestResponse sees every tag first,
// and only the tags it does not take reach the switch below.
constexpr Type TAG_USERNAME = 3;
constexpr Type TAG_METHOD = 4;
constexpr Type TAG_URI = 5;
constexpr Type TAG_BODY = 6;
constexpr Type TAG_CONTENT_TYPE = 7;
constexpr Type TAG_QUERY_STRING = 8;
constexpr Type TAG_AUTHORIZATION_URI = 9;
} // namespace

Length ApiRequest::getSerialisedSize() const
{
    // The result is the sum of the shared children, the username, a fixed-size uint8 for the
    // method, the URI and the body, which are always counted, plus three optional strings, with
    // the total passed through checkedLength.
    const L2H::ApiRequest& m = *m_message;
    (void)m.getRequestMethod(); // a request without a method cannot be sent
    return checkedLength(requestResponseSize(m) + getSerialisedSizeString(m.getUsername()) + SERIALISED_SIZE_UINT8 +
                         getSerialisedSizeString(m.getRequestUri()) + getSerialisedSizeString(m.getRequestBody()) +
                         getSerialisedSizeOptionalString(m.getRequestContentType()) +
                         getSerialisedSizeOptionalString(m.getRequestQueryString()) +
                         getSerialisedSizeOptionalString(m.getAuthorizationUri()));
}

void ApiRequest::serialiseValue(ByteVector& out) const
{
    const L2H::ApiRequest& m = *m_message;
    // The method is read before anything is appended, so a missing method throws while out is
    // still unchanged. The cast to uint8 cannot lose bits, because a valid method is a single bit
    // no larger than TRACE.
    const uint8_t method = static_cast<uint8_t>(m.getRequestMethod());
    // The order of these calls sets the order of the children on the wire.
    serialiseRequestResponse(out, m);
    serialiseString(out, TAG_USERNAME, m.getUsername());
    serialise_uint8_t(out, TAG_METHOD, method);
    serialiseString(out, TAG_URI, m.getRequestUri());
    serialiseString(out, TAG_BODY, m.getRequestBody());
    serialiseOptionalString(out, TAG_CONTENT_TYPE, m.getRequestContentType());
    serialiseOptionalString(out, TAG_QUERY_STRING, m.getRequestQueryString());
    serialiseOptionalString(out, TAG_AUTHORIZATION_URI, m.getAuthorizationUri());
}

JsonObject ApiRequest::toJson() const
{
    const L2H::ApiRequest& m = *m_message;
    std::string method = ZqHttpMethod::httpMethodToString(m.getRequestMethod());
    JsonObject out = JsonObject::object();
    addRequestResponseJson(out, m);
    out["username"] = m.getUsername();
    // httpMethodToString returning an empty string is shown as "INVALID METHOD". The optional
    // fields always appear, as empty strings when unset.
    out["method"] = method.empty() ? std::string("INVALID METHOD") : method;
    out["uri"] = m.getRequestUri();
    out["queryString"] = m.getRequestQueryString();
    out["contentType"] = m.getRequestContentType();
    out["authorizationUri"] = m.getAuthorizationUri();
    out["body"] = m.getRequestBody();
    return out;
}

void ApiRequest::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    L2H::ApiRequest& m = *m_message;
    // When the shared request/response children consume the tag, this record has nothing more to
    // do with it.
    if (deserialiseRequestResponse(m, value, tag, length))
    {
        return;
    }
    switch (tag)
    {
    case TAG_USERNAME:
        m.setUsername(deserialiseString(value, length, AuthenticatedMessage::MAX_USERNAME_LENGTH,
                                        "ApiRequest::username"));
        break;
    case TAG_METHOD:
        // The byte goes through setRequestMethod, so a value that is not a single valid method
        // throws MalformedMessage and the decode stops there.
        m.setRequestMethod(static_cast<ZqHttpMethod::HttpMethod>(deserialise_uint8_t(value, length)));
        break;
    case TAG_URI:
        m.setRequestUri(deserialiseString(value, length, L2H::ApiRequest::MAX_URI_LENGTH, "ApiRequest::uri"));
        break;
    case TAG_BODY:
        m.setRequestBody(deserialiseString(value, length, L2H::ApiRequest::MAX_BODY_LENGTH, "ApiRequest::body"));
        break;
    case TAG_CONTENT_TYPE:
        m.setRequestContentType(deserialiseString(value, length, L2H::ApiRequest::MAX_CONTENT_TYPE_LENGTH,
                                                  "ApiRequest::contentType"));
        break;
    case TAG_QUERY_STRING:
        m.setRequestQueryString(deserialiseString(value, length, L2H::ApiRequest::MAX_QUERY_STRING_LENGTH,
                                                  "ApiRequest::queryString"));
        break;
    case TAG_AUTHORIZATION_URI:
        m.setAuthorizationUri(deserialiseString(value, length, L2H::ApiRequest::MAX_URI_LENGTH,
                                                "ApiRequest::authorizationUri"));
        break;
    // An unknown tag is skipped without an error.
    default:
        break;
    }
}
} // namespace H2LProtocol::Messages
