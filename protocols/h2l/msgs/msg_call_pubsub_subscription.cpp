/*
 * Codes the subscribe and unsubscribe messages, whose only value is the call GUID at tag 1. One
 * template body serves both record types, and it is explicitly instantiated for each at the end.
 */
#include "protocols/h2l/msgs/msg_call_pubsub_subscription.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_CALL = 1;
}

template <typename Record>
void PubsubSubscriptionMessageBase<Record>::serialiseValue(ByteVector& out) const
{
    // The only child written; its size is the fixed GUID size declared in the header.
    TLV::serialiseGuid(out, TAG_CALL, this->m_message->getCallGuid());
}

template <typename Record>
JsonObject PubsubSubscriptionMessageBase<Record>::toJson() const
{
    JsonObject out = JsonObject::object();
    out["callGuid"] = this->m_message->getCallGuid();
    return out;
}

template <typename Record>
void PubsubSubscriptionMessageBase<Record>::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    // Other tags are ignored, so a value without tag 1 leaves the record's GUID unchanged.
    if (tag == TAG_CALL)
    {
        this->m_message->setCallGuid(TLV::deserialiseGuid(value, length));
    }
}

// The template bodies live only in this file, so each record type used must be listed here.
template class PubsubSubscriptionMessageBase<L2H::CallPubsubSubscribe>;
template class PubsubSubscriptionMessageBase<L2H::CallPubsubUnsubscribe>;
} // namespace H2LProtocol::Messages
