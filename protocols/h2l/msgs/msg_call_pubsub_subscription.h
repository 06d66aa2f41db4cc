// Root types 22 and 23: the gateway starts or stops the publish-subscribe
// traffic of one call.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_pubsub_records.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::L2H
{
// Adds nothing to its bases; only the message type name tells subscribe and unsubscribe records
// apart.
class CallPubsubSubscribe : public Message, public Messages::PubsubMessage
{
public:
    const char* getMessageType() const override { return "L2H::CallPubsubSubscribe"; }
};

// Same shape as CallPubsubSubscribe, differing only in its type name.
class CallPubsubUnsubscribe : public Message, public Messages::PubsubMessage
{
public:
    const char* getMessageType() const override { return "L2H::CallPubsubUnsubscribe"; }
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
// Owns one subscription record and writes its call GUID as child tag 1.
template <typename Record>
class PubsubSubscriptionMessageBase : public RecordTlv<Record>
{
public:
    using RecordTlv<Record>::RecordTlv;

    // The size is always one GUID child, whatever the record holds.
    Length getSerialisedSize() const override { return TLV::checkedLength(TLV::getSerialisedSizeGuid()); }
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};

// Only the root type is chosen here; coding comes from the shared base.
class CallPubsubSubscribe : public PubsubSubscriptionMessageBase<L2H::CallPubsubSubscribe>
{
public:
    using PubsubSubscriptionMessageBase::PubsubSubscriptionMessageBase;
    RootTlv getRootType() const override { return RootTlv::CallPubsubSubscribe; }
};

// Same coding as CallPubsubSubscribe under the unsubscribe root type.
class CallPubsubUnsubscribe : public PubsubSubscriptionMessageBase<L2H::CallPubsubUnsubscribe>
{
public:
    using PubsubSubscriptionMessageBase::PubsubSubscriptionMessageBase;
    RootTlv getRootType() const override { return RootTlv::CallPubsubUnsubscribe; }
};
} // namespace H2LProtocol::Messages
