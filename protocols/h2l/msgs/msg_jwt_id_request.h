// The shape of root types 32 and 33: a request id and the one token the
// gateway asks about.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::L2H
{
class JwtIdRequest : public Message, public Messages::RequestResponseMessage
{
public:
    JwtIdRequest();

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
template <typename Record, TLV::RootTlv ROOT>
class JwtIdRequestMessage : public RecordTlv<Record>
{
public:
    using RecordTlv<Record>::RecordTlv;

    TLV::RootTlv getRootType() const override { return ROOT; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
