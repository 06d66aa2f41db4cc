/*
 * Codes the conference lookup request and its success reply. The request carries an optional
 * username and a nested meeting child from MeetingRequestTlv. The reply carries name, URI, numeric
 * id, passcode and a passcode-optional flag. Record setters check lengths (and digits for the
 * numeric id) and return the record for chaining. Decoding feeds received values through those
 * same setters after shared request/response tags are tried, so the checks apply to both
 * directions.
 */
#include "protocols/h2l/msgs/msg_conference_lookup.h"

#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_request_response_children.h"

namespace H2LProtocol::H2L
{
using MessageBase = Messages::Message;

// Returning *this allows chaining, e.g. setName(a).setUri(b).
ConferenceLookupSuccess& ConferenceLookupSuccess::setName(std::string name)
{
    MessageBase::setStringWithMaximumLength(m_name, MAX_FIELD_LENGTH, "ConferenceLookupSuccess::name", name);
    return *this;
}

ConferenceLookupSuccess& ConferenceLookupSuccess::setUri(std::string uri)
{
    MessageBase::setStringWithMaximumLength(m_uri, MAX_FIELD_LENGTH, "ConferenceLookupSuccess::uri", uri);
    return *this;
}

ConferenceLookupSuccess& ConferenceLookupSuccess::setNumericId(std::string numericId)
{
    // The numeric check runs before the length check, with the same lowercase label as the
    // decoder.
    MessageBase::setNumericStringWithMaximumLength(m_numericId, MAX_FIELD_LENGTH, "ConferenceLookupSuccess::numericid",
                                               numericId);
    return *this;
}

ConferenceLookupSuccess& ConferenceLookupSuccess::setPasscode(std::string passcode)
{
    MessageBase::setStringWithMaximumLength(m_passcode, MAX_FIELD_LENGTH, "ConferenceLookupSuccess::passcode", passcode);
    return *this;
}
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
namespace
{
// Request tags 3 and 4; success tags 3 to 6 and 8. Each message has its own tag space, so values
// repeat between them.
constexpr Type TAG_USERNAME = 3;
constexpr Type TAG_MEETING = 4;

constexpr Type TAG_NAME = 3;
constexpr Type TAG_URI = 4;
constexpr Type TAG_NUMERIC_ID = 5;
constexpr Type TAG_PASSCODE = 6;
constexpr Type TAG_PASSCODE_OPTIONAL = 8;

// The 200-byte limit for every success text field.
constexpr size_t MAX = H2L::ConferenceLookupSuccess::MAX_FIELD_LENGTH;
} // namespace

Length ConferenceLookupRequest::getSerialisedSize() const
{
    // The username is optional but the meeting child is always counted and written.
    return checkedLength(requestResponseSize(*m_message) + getSerialisedSizeOptionalString(m_message->getUsername()) +
                         getSerialisedSizeChild(m_meeting));
}

void ConferenceLookupRequest::serialiseValue(ByteVector& out) const
{
    serialiseRequestResponse(out, *m_message);
    serialiseOptionalString(out, TAG_USERNAME, m_message->getUsername());
    // m_meeting is the nested meeting value kept by MeetingRequestTlv.
    serialiseChild(out, TAG_MEETING, m_meeting);
}

JsonObject ConferenceLookupRequest::toJson() const
{
    JsonObject out = JsonObject::object();
    addRequestResponseJson(out, *m_message);
    // The meeting appears under "baseJoinRequest", and the username only when non-empty.
    out["baseJoinRequest"] = m_meeting.toJson();
    if (!m_message->getUsername().empty())
    {
        out["username"] = m_message->getUsername();
    }
    return out;
}

void ConferenceLookupRequest::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    if (deserialiseRequestResponse(*m_message, value, tag, length))
    {
        return;
    }
    if (tag == TAG_USERNAME)
    {
        // The username limit comes from AuthenticatedMessage, not the 200-byte field limit.
        m_message->setUsername(deserialiseString(value, length, AuthenticatedMessage::MAX_USERNAME_LENGTH,
                                                 "ConferenceLookupRequest::username"));
    }
    else if (tag == TAG_MEETING)
    {
        // The meeting child decodes its own tags in place.
        m_meeting.deserialiseValue(value, length);
    }
}

Length ConferenceLookupSuccess::getSerialisedSize() const
{
    const H2L::ConferenceLookupSuccess& m = *m_message;
    // The name and flag are always present, while URI, numeric id and passcode use optional-string
    // sizing.
    return checkedLength(requestResponseSize(m) + getSerialisedSizeString(m.getName()) +
                         getSerialisedSizeOptionalString(m.getUri()) + getSerialisedSizeOptionalString(m.getNumericId()) +
                         getSerialisedSizeOptionalString(m.getPasscode()) + getSerialisedSizeBool());
}

void ConferenceLookupSuccess::serialiseValue(ByteVector& out) const
{
    const H2L::ConferenceLookupSuccess& m = *m_message;
    serialiseRequestResponse(out, m);
    serialiseString(out, TAG_NAME, m.getName());
    serialiseOptionalString(out, TAG_URI, m.getUri());
    serialiseOptionalString(out, TAG_NUMERIC_ID, m.getNumericId());
    serialiseOptionalString(out, TAG_PASSCODE, m.getPasscode());
    // The flag is always written; an untouched record sends true.
    serialiseBool(out, TAG_PASSCODE_OPTIONAL, m.getPasscodeOptional());
}

JsonObject ConferenceLookupSuccess::toJson() const
{
    const H2L::ConferenceLookupSuccess& m = *m_message;
    JsonObject out = JsonObject::object();
    addRequestResponseJson(out, m);
    out["name"] = m.getName();
    out["uri"] = m.getUri();
    out["numericId"] = m.getNumericId();
    // The passcode goes through credentialJson; the other fields are emitted as stored.
    out["passcode"] = credentialJson(m.getPasscode());
    out["passcodeOptional"] = m.getPasscodeOptional();
    return out;
}

void ConferenceLookupSuccess::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    H2L::ConferenceLookupSuccess& m = *m_message;
    if (deserialiseRequestResponse(m, value, tag, length))
    {
        return;
    }
    switch (tag)
    {
    case TAG_NAME:
        m.setName(deserialiseString(value, length, MAX, "ConferenceLookupSuccess::name"));
        break;
    case TAG_URI:
        m.setUri(deserialiseString(value, length, MAX, "ConferenceLookupSuccess::uri"));
        break;
    case TAG_NUMERIC_ID:
        // The setter rejects non-digit ids from the wire as well as local ones.
        m.setNumericId(deserialiseString(value, length, MAX, "ConferenceLookupSuccess::numericid"));
        break;
    case TAG_PASSCODE:
        m.setPasscode(deserialiseString(value, length, MAX, "ConferenceLookupSuccess::passcode"));
        break;
    case TAG_PASSCODE_OPTIONAL:
        m.setPasscodeOptional(deserialiseBool(value, length, "ConferenceLookupSuccess::passcodeOptional"));
        break;
    default:
        break;
    }
}
} // namespace H2LProtocol::Messages
