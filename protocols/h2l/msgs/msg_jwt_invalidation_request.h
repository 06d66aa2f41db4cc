// Root type 33: the gateway asks a conference server to invalidate one token.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::L2H
{
class JwtInvalidationRequest : public Message, public Messages::RequestResponseMessage
{
public:
    JwtInvalidationRequest();
    const char* getMessageType() const override { return "L2H::JwtInvalidationRequest"; }

    // The token's "jti" claim.
    void setJwtId(ZqGuid jwtId) { m_jwtId = jwtId; }
    const ZqGuid& getJwtId() const { return m_jwtId; }

private:
    ZqGuid m_jwtId;
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
// The tracing GUID stays local: it is neither written nor read.
class JwtInvalidationRequest : public RecordTlv<L2H::JwtInvalidationRequest>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::JwtInvalidationRequest; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
