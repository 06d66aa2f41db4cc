// Root type 30: one chunk of a file a conference server hands the gateway.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::H2L
{
class FileUpload : public Message
{
public:
    static constexpr uint64_t MAX_CHUNK_SIZE = 32768;

    FileUpload() = default;
    FileUpload(std::string fileName, uint64_t fileSize) : m_fileName(std::move(fileName)), m_fileSize(fileSize) {}

    const char* getMessageType() const override { return "H2L::FileUpload"; }

    void setFileName(std::string name) { m_fileName = std::move(name); }
    const std::string& getFileName() const { return m_fileName; }
    void setFileSize(uint64_t size) { m_fileSize = size; }
    uint64_t getFileSize() const { return m_fileSize; }
    void setPosition(uint64_t position) { m_position = position; }
    uint64_t getPosition() const { return m_position; }
    void setLastChunk(bool last) { m_lastChunk = last; }
    bool getLastChunk() const { return m_lastChunk; }

    // Describe the chunk of `source` that starts at `position` (at most
    // 32768 bytes) and advance `position` past it. NoCopy borrows the bytes:
    // the source must outlive every use of the record's data.
    void setDataNoCopy(const uint8_t* source, uint64_t length, uint64_t& position);
    void setDataWithCopy(const uint8_t* source, uint64_t length, uint64_t& position);
    // Copies the bytes as they are; position and lastChunk stay.
    void setDataOnly(const uint8_t* bytes, uint64_t count);

    const uint8_t* getDataPointer() const;
    uint64_t getDataSize() const { return m_dataSize; }

    // Copies the chunk to `destination` at its position; 0 and nothing
    // copied when the destination is too short.
    uint64_t saveData(uint8_t* destination, uint64_t destinationLength) const;

private:
    // Sets position, lastChunk and dataSize for the chunk at `position`.
    uint64_t describeChunk(uint64_t length, uint64_t position);

    std::string m_fileName;
    uint64_t m_fileSize = 0;
    uint64_t m_position = 0;
    bool m_lastChunk = false;
    std::vector<uint8_t> m_data;
    const uint8_t* m_borrowedData = nullptr;
    uint64_t m_dataSize = 0;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
class FileUpload : public RecordTlv<H2L::FileUpload>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::FileUpload; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
