// Root type 35: whether the queried token is still valid.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::H2L
{
class JwtValidationQueryResponse : public Message, public Messages::RequestResponseMessage
{
public:
    const char* getMessageType() const override { return "H2L::JwtValidationQueryResponse"; }

    void setJwtValid(bool value) { m_value = value; }
    bool getJwtValid() const { return m_value; }

private:
    bool m_value = false;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// The tracing GUID is neither written nor read.
class JwtValidationQueryResponse : public RecordTlv<H2L::JwtValidationQueryResponse>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::JwtValidationQueryResponse; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
