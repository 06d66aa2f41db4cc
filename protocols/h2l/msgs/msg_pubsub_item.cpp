/*
 * Publishing one item on a node. H2L::PubsubItem holds the item id and the item text, and
 * Messages::PubsubItem turns that record into TLV children and back. When writing, the node
 * identifier children from PubsubNodeMessageBase come first, then the id as tag 2 and the text as
 * tag 3. When reading, tags 2 and 3 are handled here and every other tag goes to the base.
 */
#include "protocols/h2l/msgs/msg_pubsub_item.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::H2L
{
void PubsubItem::setItemId(std::string id)
{
    // The limit is 48 bytes. An over-long id throws, and m_itemId keeps its earlier value.
    Messages::Message::setStringWithMaximumLength(m_itemId, MAX_ITEM_ID_LENGTH, "PubsubMessage::itemId", id);
}

void PubsubItem::setItemInfo(std::string info)
{
    // The limit is 10240 bytes, which is well under the 65535 that a single child value can hold.
    Messages::Message::setStringWithMaximumLength(m_itemInfo, MAX_ITEM_INFO_LENGTH, "PubsubMessage::itemInfo",
                                                  info);
}
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_ITEM_ID = 2;
constexpr Type TAG_ITEM_INFO = 3;
} // namespace

// Must add up the same pieces that serialiseValue writes, because the root header is written from
// this number before the value. Each string counts 4 header bytes plus its length, even when
// empty. For example, id "a1" and 10 bytes of text give identifierSize() + 6 + 14.
Length PubsubItem::getSerialisedSize() const
{
    return checkedLength(identifierSize() + getSerialisedSizeString(m_message->getItemId()) +
                         getSerialisedSizeString(m_message->getItemInfo()));
}

void PubsubItem::serialiseValue(ByteVector& out) const
{
    // The base's identifier children must come first so that the byte order matches the size
    // summed above.
    PubsubNodeMessageBase::serialiseValue(out);
    serialiseString(out, TAG_ITEM_ID, m_message->getItemId());
    serialiseString(out, TAG_ITEM_INFO, m_message->getItemInfo());
}

JsonObject PubsubItem::toJson() const
{
    JsonObject out = PubsubNodeMessageBase::toJson();
    out["itemId"] = m_message->getItemId();
    out["itemInfo"] = m_message->getItemInfo();
    return out;
}

// An over-limit child throws in deserialiseString before the setter runs, so the record is left as
// it was.
void PubsubItem::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_ITEM_ID:
        m_message->setItemId(deserialiseString(value, length, H2L::PubsubItem::MAX_ITEM_ID_LENGTH, "PubsubItem::id"));
        break;
    case TAG_ITEM_INFO:
        m_message->setItemInfo(
            deserialiseString(value, length, H2L::PubsubItem::MAX_ITEM_INFO_LENGTH, "PubsubItem::info"));
        break;
    default:
        PubsubNodeMessageBase::deserialiseDispatch(value, tag, length);
        break;
    }
}
} // namespace H2LProtocol::Messages
