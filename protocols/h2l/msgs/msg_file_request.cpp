/*
 * Encodes a FileRequest as one TAG_FILE string per name, in list order, and decodes by appending
 * each TAG_FILE string back, so order and duplicates survive a round trip.
 */
#include "protocols/h2l/msgs/msg_file_request.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_FILE = 1;
}

Length FileRequest::getSerialisedSize() const
{
    size_t total = 0;
    for (const auto& name : m_message->getFiles())
    {
        total += getSerialisedSizeString(name);
    }
    return checkedLength(total);
}

void FileRequest::serialiseValue(ByteVector& out) const
{
    // Refuses a value too long to frame before appending anything.
    (void)getSerialisedSize();
    for (const auto& name : m_message->getFiles())
    {
        serialiseString(out, TAG_FILE, name);
    }
}

JsonObject FileRequest::toJson() const
{
    JsonObject files = JsonObject::array();
    for (const auto& name : m_message->getFiles())
    {
        files.push_back(name);
    }
    JsonObject out = JsonObject::object();
    out["files"] = std::move(files);
    return out;
}

void FileRequest::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    // Other tags are ignored. An empty list encodes to a zero-length value and decodes to no
    // names.
    if (tag == TAG_FILE)
    {
        m_message->addFile(deserialiseString(value, length, 0, "FileRequest::file"));
    }
}
} // namespace H2LProtocol::Messages
