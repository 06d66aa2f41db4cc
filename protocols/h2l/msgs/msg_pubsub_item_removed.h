// Root type 26: a conference server removes one item from a node.
#pragma once

#include <string>

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_node_identifier.h"

namespace H2LProtocol::H2L
{
class PubsubItemRemoved : public Message, public PubsubMessage
{
public:
    static constexpr size_t MAX_ITEM_ID_LENGTH = 48;

    const char* getMessageType() const override { return "H2L::PubsubItemRemoved"; }

    // The reader's 48-byte limit holds here too.
    void setItemId(std::string id);
    const std::string& getItemId() const { return m_itemId; }

private:
    std::string m_itemId;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
class PubsubItemRemoved : public PubsubNodeMessageBase<H2L::PubsubItemRemoved>
{
public:
    using PubsubNodeMessageBase::PubsubNodeMessageBase;

    RootTlv getRootType() const override { return RootTlv::PubsubItemRemoved; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
