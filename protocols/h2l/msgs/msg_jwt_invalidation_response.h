// Root type 36: whether the token was invalidated.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::H2L
{
class JwtInvalidationResponse : public Message, public Messages::RequestResponseMessage
{
public:
    const char* getMessageType() const override { return "H2L::JwtInvalidationResponse"; }

    void setJwtInvalidated(bool value) { m_value = value; }
    bool getJwtInvalidated() const { return m_value; }

private:
    bool m_value = false;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// The tracing GUID is neither written nor read.
class JwtInvalidationResponse : public RecordTlv<H2L::JwtInvalidationResponse>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::JwtInvalidationResponse; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
