// Root type 24: a conference server declares a node of a call.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_node_identifier.h"

namespace H2LProtocol::H2L
{
class PubsubConfigure : public Message, public PubsubMessage
{
public:
    const char* getMessageType() const override { return "H2L::PubsubConfigure"; }

    // Whether the gateway keeps the node's items.
    void setCacheMessages(bool cache) { m_cacheMessages = cache; }
    bool getCacheMessages() const { return m_cacheMessages; }

private:
    bool m_cacheMessages = false;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
class PubsubConfigure : public PubsubNodeMessageBase<H2L::PubsubConfigure>
{
public:
    using PubsubNodeMessageBase::PubsubNodeMessageBase;

    RootTlv getRootType() const override { return RootTlv::PubsubConfigure; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
