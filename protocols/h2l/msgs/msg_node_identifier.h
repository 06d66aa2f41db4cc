// The nested TLV naming a publish-subscribe node: the call GUID and path of
// the record it is bound to, read and written in place.
#pragma once

#include "protocols/h2l/msgs/msg_pubsub_records.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::Messages
{
class NodeIdentifier : public TLV
{
public:
    explicit NodeIdentifier(H2L::PubsubMessage* message) : m_message(message) {}

    // Never a root: throws InvalidRootTLV.
    RootTlv getRootType() const override;
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;

private:
    H2L::PubsubMessage* m_message;
};

// TLV base of the three node messages: owns the record and writes its
// NodeIdentifier as child tag 1.
template <typename Record>
class PubsubNodeMessageBase : public RecordTlv<Record>
{
public:
    PubsubNodeMessageBase() : m_identifier(this->m_message.get()) {}
    explicit PubsubNodeMessageBase(Record* record) : RecordTlv<Record>(record), m_identifier(this->m_message.get()) {}

    Length getSerialisedSize() const override { return TLV::checkedLength(identifierSize()); }
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;

protected:
    static constexpr Type TAG_IDENTIFIER = 1;
    size_t identifierSize() const { return TLV::getSerialisedSizeChild(m_identifier); }

    NodeIdentifier m_identifier;
};
} // namespace H2LProtocol::Messages
