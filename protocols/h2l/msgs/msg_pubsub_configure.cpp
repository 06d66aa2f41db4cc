/*
 * Node message that sets whether messages are cached: the base writes the identifier as child tag
 * 1, and the cache flag follows as boolean tag 2.
 */
#include "protocols/h2l/msgs/msg_pubsub_configure.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::Messages
{
namespace
{
// 2 because tag 1 is the identifier written by PubsubNodeMessageBase.
constexpr Type TAG_CACHE = 2;
}

Length PubsubConfigure::getSerialisedSize() const
{
    return checkedLength(identifierSize() + getSerialisedSizeBool());
}

void PubsubConfigure::serialiseValue(ByteVector& out) const
{
    PubsubNodeMessageBase::serialiseValue(out);
    serialiseBool(out, TAG_CACHE, m_message->getCacheMessages());
}

JsonObject PubsubConfigure::toJson() const
{
    JsonObject out = PubsubNodeMessageBase::toJson();
    out["cacheMessages"] = m_message->getCacheMessages();
    return out;
}

void PubsubConfigure::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    if (tag == TAG_CACHE)
    {
        m_message->setCacheMessages(deserialiseBool(value, length, "PubsubConfigure::cacheMessages"));
        // Handled here; every other tag goes to the base, which acts only on tag 1.
        return;
    }
    PubsubNodeMessageBase::deserialiseDispatch(value, tag, length);
}
} // namespace H2LProtocol::Messages
