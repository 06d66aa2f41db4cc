// The reply part shared by API responses, join failures and lookup
// failures (status, content type, body), and root type 8 that carries it.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::H2L
{
class BaseApiResponse : public Message, public Messages::RequestResponseMessage
{
public:
    static constexpr const char* DEFAULT_CONTENT_TYPE = "application/json; charset=utf-8";
    static constexpr size_t MAX_CONTENT_TYPE_LENGTH = 64;
    static constexpr size_t MAX_BODY_LENGTH = 63487;

    // `name` prefixes the setters' error texts.
    explicit BaseApiResponse(std::string name);

    void setResponseCode(uint16_t code) { m_responseCode = code; }
    uint16_t getResponseCode() const { return m_responseCode; }
    void setResponseContentType(std::string contentType);
    const std::string& getResponseContentType() const { return m_responseContentType; }
    std::string& takeResponseContentType() { return m_responseContentType; }
    void setResponseBody(std::string body);
    const std::string& getResponseBody() const { return m_responseBody; }
    std::string& takeResponseBody() { return m_responseBody; }
    // The message name the error texts use.
    const std::string& getName() const { return m_name; }

private:
    uint16_t m_responseCode = 0;
    std::string m_responseContentType = DEFAULT_CONTENT_TYPE;
    std::string m_responseBody;
    std::string m_name;
};

class ApiResponse : public BaseApiResponse
{
public:
    ApiResponse() : BaseApiResponse("ApiResponse") {}
    const char* getMessageType() const override { return "H2L::ApiResponse"; }
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// The nested reply value; bound to a record it does not own, never a root.
class BaseApiResponse : public TLV
{
public:
    BaseApiResponse(std::string name, H2L::BaseApiResponse* message);

    // Throws InvalidRootTLV.
    RootTlv getRootType() const override;
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;

private:
    std::string m_name;
    std::string m_bodyField;
    std::string m_contentTypeField;
    H2L::BaseApiResponse* m_message;
};

// Root types whose whole value is one nested reply at a fixed tag.
template <typename Record, TLV::RootTlv ROOT, Type REPLY_TAG>
class ApiReplyMessage : public RecordTlv<Record>
{
public:
    ApiReplyMessage() : m_reply(this->m_message->getName(), this->m_message.get()) {}
    explicit ApiReplyMessage(Record* record) : RecordTlv<Record>(record), m_reply(record->getName(), record) {}

    TLV::RootTlv getRootType() const override { return ROOT; }
    Length getSerialisedSize() const override
    {
        return TLV::checkedLength(TLV::getSerialisedSizeChild(m_reply));
    }
    void serialiseValue(ByteVector& out) const override { TLV::serialiseChild(out, REPLY_TAG, m_reply); }
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override
    {
        if (tag == REPLY_TAG)
        {
            m_reply.deserialiseValue(value, length);
        }
    }

private:
    BaseApiResponse m_reply;
};

using ApiResponse = ApiReplyMessage<H2L::ApiResponse, TLV::RootTlv::ApiResponse, 1>;
} // namespace H2LProtocol::Messages
