/*
 * Removing one item from a node. The H2L record carries only the item id. The TLV class writes the
 * node identifier children from PubsubNodeMessageBase and then the id as tag 2. It reads tag 2
 * itself and passes every other tag to the base's dispatcher.
 */
#include "protocols/h2l/msgs/msg_pubsub_item_removed.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::H2L
{
void PubsubItemRemoved::setItemId(std::string id)
{
    // Ids over 48 bytes throw, and m_itemId keeps its previous value.
    Messages::Message::setStringWithMaximumLength(m_itemId, MAX_ITEM_ID_LENGTH, "PubsubMessage::itemId", id);
}
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_ITEM_ID = 2;
}

Length PubsubItemRemoved::getSerialisedSize() const
{
    // An empty id still counts 4 bytes, because serialiseString always writes the header.
    return checkedLength(identifierSize() + getSerialisedSizeString(m_message->getItemId()));
}

void PubsubItemRemoved::serialiseValue(ByteVector& out) const
{
    PubsubNodeMessageBase::serialiseValue(out);
    serialiseString(out, TAG_ITEM_ID, m_message->getItemId());
}

JsonObject PubsubItemRemoved::toJson() const
{
    JsonObject out = PubsubNodeMessageBase::toJson();
    out["itemId"] = m_message->getItemId();
    return out;
}

void PubsubItemRemoved::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    // Only the item id is read here. The node identifier and any tag the base does not know are
    // left to PubsubNodeMessageBase::deserialiseDispatch.
    if (tag == TAG_ITEM_ID)
    {
        m_message->setItemId(
            deserialiseString(value, length, H2L::PubsubItemRemoved::MAX_ITEM_ID_LENGTH, "PubsubItem::id"));
        return;
    }
    PubsubNodeMessageBase::deserialiseDispatch(value, tag, length);
}
} // namespace H2LProtocol::Messages
