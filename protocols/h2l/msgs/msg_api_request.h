// Root type 7: a browser API call the gateway forwards to the conference
// server that registered it.
#pragma once

#include "common/http_methods/zq_http_method.h"
#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::L2H
{
// Holds the request fields in memory. Messages::ApiRequest below wraps a pointer to one of these
// for sizing, writing, reading and JSON.
class ApiRequest : public Message, public Messages::AuthenticatedMessage, public Messages::RequestResponseMessage
{
public:
    // The setters and the decoder both enforce these caps, for local and received values alike.
    static constexpr size_t MAX_URI_LENGTH = 200;
    static constexpr size_t MAX_QUERY_STRING_LENGTH = 512;
    static constexpr size_t MAX_CONTENT_TYPE_LENGTH = 64;
    static constexpr size_t MAX_BODY_LENGTH = 63487;

    const char* getMessageType() const override { return "L2H::ApiRequest"; }

    void setRequestUri(std::string uri);
    const std::string& getRequestUri() const { return m_requestUri; }
    void setAuthorizationUri(std::string uri);
    const std::string& getAuthorizationUri() const { return m_authorizationUri; }
    void setRequestQueryString(std::string queryString);
    const std::string& getRequestQueryString() const { return m_requestQueryString; }
    void setRequestContentType(std::string contentType);
    const std::string& getRequestContentType() const { return m_requestContentType; }
    void setRequestBody(std::string body);
    const std::string& getRequestBody() const { return m_requestBody; }

    // Exactly one of the eight single methods; MalformedMessage otherwise,
    // the previous method kept.
    void setRequestMethod(ZqHttpMethod::HttpMethod method);
    // MalformedMessage while no method has been set.
    ZqHttpMethod::HttpMethod getRequestMethod() const;
    // Takes a plain uint32, so a raw decoded value can be checked before it is treated as an
    // HttpMethod.
    static bool isValidMethod(uint32_t method);

private:
    std::string m_requestUri;
    std::string m_authorizationUri;
    std::string m_requestQueryString;
    // Starts as NONE, which getRequestMethod rejects, so a method has to be set before the request
    // can be sized, written or shown as JSON.
    ZqHttpMethod::HttpMethod m_requestMethod = ZqHttpMethod::HTTP_METHOD_NONE;
    std::string m_requestContentType;
    std::string m_requestBody;
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
// The wire form: RecordTlv carries the L2H record, and these overrides size it, write it, read it
// tag by tag and render it as JSON.
class ApiRequest : public RecordTlv<L2H::ApiRequest>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::ApiRequest; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
