/*
 * Encodes, decodes and renders as JSON the identifier and name of an Identification message. Both
 * the setters and the decoder hold each text to MAX_FIELD_LENGTH, and pass a field label for each
 * text.
 */
#include "protocols/h2l/msgs/msg_identification.h"

#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_message.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_IDENTIFIER = 1;
constexpr Type TAG_NAME = 2;
constexpr const char* IDENTIFIER_FIELD = "Identification::identifier";
constexpr const char* NAME_FIELD = "Identification::name";
} // namespace

void Identification::setIdentifier(std::string identifier)
{
    Message::setStringWithMaximumLength(m_identifier, MAX_FIELD_LENGTH, IDENTIFIER_FIELD, identifier);
}

void Identification::setName(std::string name)
{
    Message::setStringWithMaximumLength(m_name, MAX_FIELD_LENGTH, NAME_FIELD, name);
}

Length Identification::getSerialisedSize() const
{
    // Both strings count even when empty, because serialiseValue always writes both.
    return checkedLength(getSerialisedSizeString(m_identifier) + getSerialisedSizeString(m_name));
}

void Identification::serialiseValue(ByteVector& out) const
{
    serialiseString(out, TAG_IDENTIFIER, m_identifier);
    serialiseString(out, TAG_NAME, m_name);
}

JsonObject Identification::toJson() const
{
    JsonObject out = JsonObject::object();
    out["identifier"] = m_identifier;
    // JSON leaves the name out when it is empty, but always includes the identifier.
    if (!m_name.empty())
    {
        out["name"] = m_name;
    }
    return out;
}

void Identification::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_IDENTIFIER:
        m_identifier = deserialiseString(value, length, MAX_FIELD_LENGTH, IDENTIFIER_FIELD);
        break;
    case TAG_NAME:
        m_name = deserialiseString(value, length, MAX_FIELD_LENGTH, NAME_FIELD);
        break;
    // Unknown tags are skipped, so a peer may send fields that this side does not read.
    default:
        break;
    }
}
} // namespace H2LProtocol::Messages
