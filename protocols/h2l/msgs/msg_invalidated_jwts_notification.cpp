/*
 * Encodes and decodes a notification as one GUID child per invalidated token id, all under the
 * same tag, and lists the ids as a JSON array.
 */
#include "protocols/h2l/msgs/msg_invalidated_jwts_notification.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_JWT_ID = 1;
}

Length InvalidatedJwtsNotification::getSerialisedSize() const
{
    // Every id costs the same, so three ids take three times getSerialisedSizeGuid().
    return checkedLength(getSerialisedSizeGuid() * m_message->getInvalidatedJwtIds().size());
}

void InvalidatedJwtsNotification::serialiseValue(ByteVector& out) const
{
    // Refuses a value too long to frame before appending anything.
    (void)getSerialisedSize();
    for (const auto& id : m_message->getInvalidatedJwtIds())
    {
        serialiseGuid(out, TAG_JWT_ID, id);
    }
}

JsonObject InvalidatedJwtsNotification::toJson() const
{
    JsonObject ids = JsonObject::array();
    for (const auto& id : m_message->getInvalidatedJwtIds())
    {
        ids.push_back(id);
    }
    JsonObject out = JsonObject::object();
    out["invalidatedJwtIds"] = std::move(ids);
    return out;
}

void InvalidatedJwtsNotification::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    if (tag == TAG_JWT_ID)
    {
        // Each tag-1 child appends to the list, so ids accumulate in arrival order and duplicates
        // are kept. Other tags are ignored.
        m_message->addInvalidatedJwtId(deserialiseGuid(value, length));
    }
}
} // namespace H2LProtocol::Messages
