// Root type 25: a conference server publishes one item on a node.
#pragma once

#include <string>

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_node_identifier.h"

namespace H2LProtocol::H2L
{
// The record a conference server sends for one published item, with both strings capped by the
// limits below.
class PubsubItem : public Message, public PubsubMessage
{
public:
    // Enforced by setItemId on the sending side and by deserialiseDispatch on the reading side.
    static constexpr size_t MAX_ITEM_ID_LENGTH = 48;
    static constexpr size_t MAX_ITEM_INFO_LENGTH = 10240;

    const char* getMessageType() const override { return "H2L::PubsubItem"; }

    // LengthExceeded over the limits; the field is kept then.
    void setItemId(std::string id);
    const std::string& getItemId() const { return m_itemId; }
    void setItemInfo(std::string info);
    const std::string& getItemInfo() const { return m_itemInfo; }
    // Returns a mutable reference, so the text can be moved out without a copy. After a move, the
    // record holds std::string's moved-from value.
    std::string& takeItemInfo() { return m_itemInfo; }

private:
    std::string m_itemId;
    std::string m_itemInfo;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// The wire side of the record: it owns the H2L::PubsubItem through m_message and adds tags 2 and 3
// after the node identifier.
class PubsubItem : public PubsubNodeMessageBase<H2L::PubsubItem>
{
public:
    using PubsubNodeMessageBase::PubsubNodeMessageBase;

    RootTlv getRootType() const override { return RootTlv::PubsubItem; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
