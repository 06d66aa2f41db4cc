// The shape of root types 35 and 36: the request id answered and a yes/no
// answer about the token it named.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::H2L
{
// Each reply names the answer for what it answers (ANSWER_KEY in JSON,
// ANSWER_FIELD in errors) and gives it accessors of its own.
class JwtAnswerResponse : public Message, public Messages::RequestResponseMessage
{
public:
    void setAnswer(bool value) { m_value = value; }
    bool getAnswer() const { return m_value; }

private:
    bool m_value = false;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// The tracing GUID is neither written nor read.
template <typename Record, TLV::RootTlv ROOT>
class JwtAnswerResponseMessage : public RecordTlv<Record>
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
