/*
 * Carries a file in chunks of at most MAX_CHUNK_SIZE bytes, one chunk per FileUpload record.
 * describeChunk fixes each chunk's position, size and last-chunk flag. setDataNoCopy points into
 * the caller's buffer and setDataWithCopy copies into m_data; each clears the other, so
 * getDataPointer returns the live one. The encoder writes the name, a 32-bit size and position, a
 * hand-framed data TLV and the flag. The decoder copies data in, and saveData places the chunk at
 * its position in a destination buffer.
 */
#include "protocols/h2l/msgs/msg_file_upload.h"

#include <algorithm>
#include <cstring>

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::H2L
{
uint64_t FileUpload::describeChunk(uint64_t length, uint64_t position)
{
    m_position = position;
    // A position past the end describes an empty last chunk rather than
    // reading beyond the source.
    const uint64_t remaining = position <= length ? length - position : 0;
    // Example: length 70000 at position 65536 leaves 4464 bytes, so this is the last chunk and
    // holds 4464 bytes. At position 0, 70000 bytes remain, giving a 32768-byte chunk that is not
    // last.
    m_lastChunk = remaining <= MAX_CHUNK_SIZE;
    m_dataSize = std::min(remaining, MAX_CHUNK_SIZE);
    return m_dataSize;
}

void FileUpload::setDataNoCopy(const uint8_t* source, uint64_t length, uint64_t& position)
{
    const uint64_t count = describeChunk(length, position);
    m_data.clear();
    // An empty chunk stores null rather than an end pointer, so getDataPointer falls back to the
    // cleared vector.
    m_borrowedData = count > 0 ? source + position : nullptr;
    position += count;
}

void FileUpload::setDataWithCopy(const uint8_t* source, uint64_t length, uint64_t& position)
{
    const uint64_t count = describeChunk(length, position);
    m_borrowedData = nullptr;
    // For an empty chunk the range is null to null, giving an empty vector without doing
    // arithmetic on `source`.
    m_data.assign(count > 0 ? source + position : nullptr, count > 0 ? source + position + count : nullptr);
    position += count;
}

void FileUpload::setDataOnly(const uint8_t* bytes, uint64_t count)
{
    m_borrowedData = nullptr;
    m_data.assign(bytes, bytes + count);
    m_dataSize = count;
}

const uint8_t* FileUpload::getDataPointer() const
{
    return m_borrowedData != nullptr ? m_borrowedData : m_data.data();
}

uint64_t FileUpload::saveData(uint8_t* destination, uint64_t destinationLength) const
{
    // Checks the size first so the subtraction cannot wrap. For example, a 100-byte destination
    // with a 40-byte chunk at position 70 fails, because 70 exceeds 60.
    if (m_dataSize > destinationLength || m_position > destinationLength - m_dataSize)
    {
        return 0;
    }
    if (m_dataSize > 0)
    {
        memcpy(destination + m_position, getDataPointer(), m_dataSize);
    }
    return m_dataSize;
}
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_FILE_NAME = 1;
constexpr Type TAG_FILE_SIZE = 2;
constexpr Type TAG_POSITION = 3;
constexpr Type TAG_DATA = 4;
constexpr Type TAG_LAST_CHUNK = 5;
} // namespace

Length FileUpload::getSerialisedSize() const
{
    return checkedLength(getSerialisedSizeString(m_message->getFileName()) + SERIALISED_SIZE_UINT32 * 2 +
                         TLV_HEADER_SIZE + m_message->getDataSize() + getSerialisedSizeBool());
}

void FileUpload::serialiseValue(ByteVector& out) const
{
    // Refuses a value too long to frame before appending anything.
    (void)getSerialisedSize();
    const uint64_t dataSize = m_message->getDataSize();
    serialiseString(out, TAG_FILE_NAME, m_message->getFileName());
    serialise_uint32_t(out, TAG_FILE_SIZE, static_cast<uint32_t>(m_message->getFileSize()));
    serialise_uint32_t(out, TAG_POSITION, static_cast<uint32_t>(m_message->getPosition()));
    // The data TLV is framed by hand as a tag and a 16-bit length; a full 32768-byte chunk fits
    // that length.
    serialise_uint16_t(out, TAG_DATA);
    serialise_uint16_t(out, static_cast<uint16_t>(dataSize));
    const uint8_t* data = m_message->getDataPointer();
    if (dataSize > 0)
    {
        out.insert(out.end(), data, data + dataSize);
    }
    serialiseBool(out, TAG_LAST_CHUNK, m_message->getLastChunk());
}

JsonObject FileUpload::toJson() const
{
    JsonObject out = JsonObject::object();
    out["fileName"] = m_message->getFileName();
    out["fileSize"] = m_message->getFileSize();
    out["position"] = m_message->getPosition();
    out["dataLength"] = m_message->getDataSize();
    out["lastChunk"] = m_message->getLastChunk();
    return out;
}

void FileUpload::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_FILE_NAME:
        m_message->setFileName(deserialiseString(value, length, 0, "FileUpload::fileName"));
        break;
    case TAG_FILE_SIZE:
        m_message->setFileSize(deserialise_uint32_t(value, length));
        break;
    case TAG_POSITION:
        m_message->setPosition(deserialise_uint32_t(value, length));
        break;
    case TAG_DATA:
        // Copies because `value` points into the handler's buffer, which is cleared once dispatch
        // returns.
        m_message->setDataOnly(value, length);
        break;
    case TAG_LAST_CHUNK:
        m_message->setLastChunk(deserialiseBool(value, length, "FileUpload::lastChunk"));
        break;
    default:
        break;
    }
}
} // namespace H2LProtocol::Messages
