// TLV base of the relay messages: owns one record and writes its
// participant GUID as child tag 1.
#pragma once

#include "protocols/h2l/msgs/msg_record_tlv.h"
#include "protocols/h2l/msgs/msg_websocket_records.h"

namespace H2LProtocol::Messages
{
template <typename Record>
class WebSocketMessageBase : public RecordTlv<Record>
{
public:
    using RecordTlv<Record>::RecordTlv;

    Length getSerialisedSize() const override { return TLV::checkedLength(participantSize()); }
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;

protected:
    static constexpr Type TAG_PARTICIPANT = 1;
    static constexpr size_t participantSize() { return TLV::getSerialisedSizeGuid(); }
};
} // namespace H2LProtocol::Messages
