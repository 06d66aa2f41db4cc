/*
 * TLV coding of the publish-subscribe node identifier and of the base shared by node messages.
 * NodeIdentifier holds a pointer to the record, not a copy, so decoding its call GUID (tag 1) and
 * path (tag 2) fills the owning message's record in place. PubsubNodeMessageBase writes that
 * identifier as child tag 1; a subclass adds its own tags and passes unknown ones back to the
 * base.
 */
#include "protocols/h2l/msgs/msg_node_identifier.h"

#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_pubsub_configure.h"
#include "protocols/h2l/msgs/msg_pubsub_item.h"
#include "protocols/h2l/msgs/msg_pubsub_item_removed.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_CALL = 1;
constexpr Type TAG_PATH = 2;
constexpr const char* PATH_FIELD = "PubsubMessage::path";
} // namespace

PubsubMessage::PubsubMessage()
{
    // The call GUID stays null until tag 1 or setCallGuid supplies one.
    zq_guid_clear(&m_callGuid);
}

PubsubMessage::~PubsubMessage() = default;

TLV::RootTlv NodeIdentifier::getRootType() const
{
    // The identifier only appears nested inside a node message, so asking it for a root type is an
    // error.
    throw H2LExceptions::InvalidRootTLV("Can't create NodeIdentifier as root TLV");
}

Length NodeIdentifier::getSerialisedSize() const
{
    return checkedLength(getSerialisedSizeGuid() + getSerialisedSizeString(m_message->getPath()));
}

void NodeIdentifier::serialiseValue(ByteVector& out) const
{
    serialiseGuid(out, TAG_CALL, m_message->getCallGuid());
    serialiseString(out, TAG_PATH, m_message->getPath());
}

JsonObject NodeIdentifier::toJson() const
{
    JsonObject out = JsonObject::object();
    out["callGuid"] = m_message->getCallGuid();
    out["path"] = m_message->getPath();
    return out;
}

void NodeIdentifier::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_CALL:
        m_message->setCallGuid(deserialiseGuid(value, length));
        break;
    case TAG_PATH:
        // The same MAX_PATH_LENGTH that setPath enforces; PATH_FIELD names the field in the error.
        m_message->setPath(deserialiseString(value, length, H2L::PubsubMessage::MAX_PATH_LENGTH, PATH_FIELD));
        break;
    default:
        break;
    }
}

template <typename Record>
void PubsubNodeMessageBase<Record>::serialiseValue(ByteVector& out) const
{
    TLV::serialiseChild(out, TAG_IDENTIFIER, m_identifier);
}

template <typename Record>
JsonObject PubsubNodeMessageBase<Record>::toJson() const
{
    JsonObject out = JsonObject::object();
    out["identifier"] = m_identifier.toJson();
    return out;
}

template <typename Record>
void PubsubNodeMessageBase<Record>::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    if (tag == TAG_IDENTIFIER)
    {
        // Other tags are ignored here; PubsubConfigure handles its own tag before delegating.
        m_identifier.deserialiseValue(value, length);
    }
}

// The only record types these templates are built for.
template class PubsubNodeMessageBase<H2L::PubsubConfigure>;
template class PubsubNodeMessageBase<H2L::PubsubItem>;
template class PubsubNodeMessageBase<H2L::PubsubItemRemoved>;
} // namespace H2LProtocol::Messages

namespace H2LProtocol::H2L
{
void PubsubMessage::setPath(std::string path)
{
    // Throws LengthExceeded over MAX_PATH_LENGTH bytes and keeps the old path.
    Messages::Message::setStringWithMaximumLength(m_path, MAX_PATH_LENGTH, "PubsubMessage::path", path);
}
} // namespace H2LProtocol::H2L
