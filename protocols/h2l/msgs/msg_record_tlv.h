// A TLV class that owns the record it writes or reads into.
#pragma once

#include <memory>

#include "protocols/h2l/msgs/msg_tlv.h"

namespace H2LProtocol::Messages
{
template <typename Record>
class RecordTlv : public TLV
{
public:
    // A new empty record: the reading side fills it.
    RecordTlv() : m_message(std::make_unique<Record>()) {}
    // Takes ownership of the record to be sent.
    explicit RecordTlv(Record* record) : m_message(record) {}
    explicit RecordTlv(std::unique_ptr<Record> record) : m_message(std::move(record)) {}

    // The owning pointer, so the record can be moved out before the TLV dies.
    std::unique_ptr<Record>& getExternalMessage() { return m_message; }

protected:
    std::unique_ptr<Record> m_message;
};
} // namespace H2LProtocol::Messages
