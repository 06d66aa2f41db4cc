/*
 * Codes a configuration push holding three texts: private at tag 1, public at tag 2 and protected
 * at tag 3. All three are always written, even when empty, and their total goes through
 * checkedLength. Decoding sets each text from its tag and ignores any other tag. JSON lists the
 * texts under short keys named after each text.
 */
#include "protocols/h2l/msgs/msg_configuration_push.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::Messages
{
namespace
{
// Tag 1 carries the private text, not the public one.
constexpr Type TAG_PRIVATE = 1;
constexpr Type TAG_PUBLIC = 2;
constexpr Type TAG_PROTECTED = 3;
} // namespace

Length ConfigurationPush::getSerialisedSize() const
{
    // The three sizes are summed and checked as one value, so no part is written when the total
    // cannot be framed.
    return checkedLength(getSerialisedSizeString(m_message->getPrivateConfiguration()) +
                         getSerialisedSizeString(m_message->getPublicConfiguration()) +
                         getSerialisedSizeString(m_message->getProtectedConfiguration()));
}

void ConfigurationPush::serialiseValue(ByteVector& out) const
{
    // Refuses a value too long to frame before appending anything.
    (void)getSerialisedSize();
    // The write order follows tag order: private, public, protected.
    serialiseString(out, TAG_PRIVATE, m_message->getPrivateConfiguration());
    serialiseString(out, TAG_PUBLIC, m_message->getPublicConfiguration());
    serialiseString(out, TAG_PROTECTED, m_message->getProtectedConfiguration());
}

JsonObject ConfigurationPush::toJson() const
{
    JsonObject out = JsonObject::object();
    // The JSON keys come in a different order from the wire.
    out["public"] = m_message->getPublicConfiguration();
    out["protected"] = m_message->getProtectedConfiguration();
    out["private"] = m_message->getPrivateConfiguration();
    return out;
}

void ConfigurationPush::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_PRIVATE:
        // The error labels use their own names for each text, which differ from the getters'
        // names.
        m_message->setPrivateConfiguration(deserialiseString(value, length, 0, "ConfigurationPush::backendConfiguration"));
        break;
    case TAG_PUBLIC:
        m_message->setPublicConfiguration(deserialiseString(value, length, 0, "ConfigurationPush::frontendConfiguration"));
        break;
    case TAG_PROTECTED:
        m_message->setProtectedConfiguration(
            deserialiseString(value, length, 0, "ConfigurationPush::authenticatedConfiguration"));
        break;
    default:
        break;
    }
}
} // namespace H2LProtocol::Messages
