/*
 * Encodes the services a conference server registers. There are two bool children, tag 1 for
 * authentication and tag 2 for conferencing, followed by one tag 3 string child for each service
 * name. Names are written in the std::set's sorted order, so the same registration always gives
 * the same bytes. When reading, tags 1 and 2 overwrite the flags and each tag 3 adds a name.
 * Unknown tags are silently skipped.
 */
#include "protocols/h2l/msgs/msg_service_registration.h"

#include "protocols/h2l/msgs/msg_json.h"

namespace H2LProtocol::Messages
{
namespace
{
constexpr Type TAG_AUTHENTICATION = 1;
constexpr Type TAG_CONFERENCING = 2;
constexpr Type TAG_SERVICE = 3;
} // namespace

Length ServiceRegistration::getSerialisedSize() const
{
    // The two bool children take 5 bytes each, and each name adds 4 plus its length. For example,
    // {"chat", "files"} gives 10 + 8 + 9 = 27.
    size_t total = getSerialisedSizeBool() * 2;
    for (const auto& name : m_message->getServices())
    {
        total += getSerialisedSizeString(name);
    }
    return checkedLength(total);
}

void ServiceRegistration::serialiseValue(ByteVector& out) const
{
    // Refuses a value too long to frame before appending anything.
    (void)getSerialisedSize();
    serialiseBool(out, TAG_AUTHENTICATION, m_message->getAuthentication());
    serialiseBool(out, TAG_CONFERENCING, m_message->getConferencing());
    // Names come out in sorted order, because getServices is a std::set.
    for (const auto& name : m_message->getServices())
    {
        serialiseString(out, TAG_SERVICE, name);
    }
}

JsonObject ServiceRegistration::toJson() const
{
    JsonObject out = JsonObject::object();
    out["authentication"] = m_message->getAuthentication();
    out["conferencing"] = m_message->getConferencing();
    // The JSON array lists the names in the same sorted order as on the wire.
    JsonObject services = JsonObject::array();
    for (const auto& name : m_message->getServices())
    {
        services.push_back(name);
    }
    out["services"] = std::move(services);
    return out;
}

void ServiceRegistration::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    switch (tag)
    {
    case TAG_AUTHENTICATION:
        m_message->setAuthentication(deserialiseBool(value, length, "ServiceRegistration::authentication"));
        break;
    case TAG_CONFERENCING:
        m_message->setConferencing(deserialiseBool(value, length, "ServiceRegistration::conferencing"));
        break;
    case TAG_SERVICE:
        // Names over 64 bytes throw LengthExceeded. A name that is already present collapses into
        // the existing entry.
        m_message->addService(deserialiseString(value, length, H2L::ServiceRegistration::MAX_SERVICE_NAME_LENGTH,
                                                "ServiceRegistration::services"));
        break;
    default:
        // Unknown tags are dropped here instead of being passed to a base dispatcher.
        break;
    }
}
} // namespace H2LProtocol::Messages
