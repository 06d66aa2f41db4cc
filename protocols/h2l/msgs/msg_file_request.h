// Root type 29: the gateway asks a conference server for files by name.
#pragma once

#include <string>
#include <vector>

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::L2H
{
// Names are kept in the order added; nothing removes or deduplicates them.
class FileRequest : public Message
{
public:
    const char* getMessageType() const override { return "L2H::FileRequest"; }

    void addFile(std::string name) { m_files.push_back(std::move(name)); }
    // The TLV encoder and the JSON view both read the names through this reference.
    const std::vector<std::string>& getFiles() const { return m_files; }

private:
    std::vector<std::string> m_files;
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
// The TLV side: the factory wraps outgoing L2H::FileRequest records in it, and the handler builds
// it for root type FileRequest and delivers the record.
class FileRequest : public RecordTlv<L2H::FileRequest>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::FileRequest; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
