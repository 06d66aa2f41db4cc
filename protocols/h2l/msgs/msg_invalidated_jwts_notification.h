// Root type 37: a conference server announces tokens it has invalidated.
#pragma once

#include <vector>

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::H2L
{
// The record is an ordered list of token ids, with no limit on its length and no check for
// duplicates.
class InvalidatedJwtsNotification : public Message
{
public:
    const char* getMessageType() const override { return "H2L::InvalidatedJwtsNotification"; }

    // Replaces the whole list. addInvalidatedJwtId appends one id, and that is how decoding builds
    // the list.
    void setInvalidatedJwtIds(std::vector<ZqGuid> ids) { m_ids = std::move(ids); }
    const std::vector<ZqGuid>& getInvalidatedJwtIds() const { return m_ids; }
    void addInvalidatedJwtId(const ZqGuid& id) { m_ids.push_back(id); }

private:
    std::vector<ZqGuid> m_ids;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// The TLV view of the record. RecordTlv supplies m_message, through which every method here reads
// or fills the list.
class InvalidatedJwtsNotification : public RecordTlv<H2L::InvalidatedJwtsNotification>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::InvalidatedJwtsNotification; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
