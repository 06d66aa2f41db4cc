/*
 * Implements the join request records' setters and their TLV encodings. Each text setter goes
 * through a Message helper that holds the text to MAX_FIELD_LENGTH, then returns the record so
 * calls can chain. The nested BaseNonMemberJoinRequest TLV encodes the meeting fields straight
 * into a record it is pointed at. Guest and visitor joins write their request/response fields,
 * then the name, then that nested child; member joins write a GUID and user agent instead.
 * Decoding offers each tag to the request/response handling first and ignores tags nobody claims.
 */
#include "protocols/h2l/msgs/msg_join_request.h"

#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_request_response_children.h"

namespace H2LProtocol::L2H
{
using MessageBase = Messages::Message;

// Every text setter uses the 200-character limit inherited from JoinRequest, with a label naming
// the field.
BaseNonMemberJoinRequest& BaseNonMemberJoinRequest::setUserAgentString(std::string userAgent)
{
    MessageBase::setStringWithMaximumLength(m_userAgentString, MAX_FIELD_LENGTH,
                                        "BaseNonMemberJoinRequest::useragentstring", userAgent);
    return *this;
}

BaseNonMemberJoinRequest& BaseNonMemberJoinRequest::setUri(std::string uri)
{
    MessageBase::setStringWithMaximumLength(m_uri, MAX_FIELD_LENGTH, "BaseNonMemberJoinRequest::uri", uri);
    return *this;
}

BaseNonMemberJoinRequest& BaseNonMemberJoinRequest::setNumericId(std::string numericId)
{
    MessageBase::setNumericStringWithMaximumLength(m_numericId, MAX_FIELD_LENGTH, "BaseNonMemberJoinRequest::numericid",
                                               numericId);
    return *this;
}

// Sets only the text. Whether the passcode is encoded depends on setPasscodeProvided, so a caller
// must set both.
BaseNonMemberJoinRequest& BaseNonMemberJoinRequest::setPasscode(std::string passcode)
{
    MessageBase::setStringWithMaximumLength(m_passcode, MAX_FIELD_LENGTH, "BaseNonMemberJoinRequest::passcode", passcode);
    return *this;
}

BaseNonMemberJoinRequest& BaseNonMemberJoinRequest::setSecret(std::string secret)
{
    MessageBase::setStringWithMaximumLength(m_secret, MAX_FIELD_LENGTH, "BaseNonMemberJoinRequest::secret", secret);
    return *this;
}

GuestJoinRequest& GuestJoinRequest::setDisplayName(std::string displayName)
{
    MessageBase::setStringWithMaximumLength(m_displayName, MAX_FIELD_LENGTH, "GuestJoinRequest::displayName",
                                        displayName);
    return *this;
}

// Gives the GUID a known, cleared value until setGuid is called.
MemberJoinRequest::MemberJoinRequest()
{
    zq_guid_clear(&m_guid);
}

// This is a separate field from the base join's user agent, because member joins do not derive
// from BaseNonMemberJoinRequest.
MemberJoinRequest& MemberJoinRequest::setUserAgentString(std::string userAgent)
{
    MessageBase::setStringWithMaximumLength(m_userAgentString, MAX_FIELD_LENGTH, "MemberJoinRequest::useragentstring",
                                        userAgent);
    return *this;
}
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
namespace
{
// The read limit for every text in this file is 200, the same limit the setters use.
constexpr size_t MAX = L2H::JoinRequest::MAX_FIELD_LENGTH;

// Children of the nested meeting fields.
constexpr Type TAG_USER_AGENT = 1;
constexpr Type TAG_URI = 2;
constexpr Type TAG_NUMERIC_ID = 3;
constexpr Type TAG_PASSCODE = 4;
constexpr Type TAG_SECRET = 5;
// The passcode flag travels as its own child, apart from the passcode text.
constexpr Type TAG_PASSCODE_PROVIDED = 6;

// Children of the root joins.
constexpr Type TAG_NAME = 3;
// Shares the value 4 with TAG_MEMBER_GUID without conflict. Guest and visitor joins use it for the
// meeting child, member joins use it for the GUID, and each dispatcher checks only its own tags.
constexpr Type TAG_MEETING = 4;
constexpr Type TAG_MEMBER_GUID = 4;
constexpr Type TAG_MEMBER_USER_AGENT = 5;
} // namespace

TLV::RootTlv BaseNonMemberJoinRequest::getRootType() const
{
    // The meeting fields exist only as a nested child, so asking them for a root type is an error.
    throw H2LExceptions::InvalidRootTLV("Can't create BaseNonMemberJoinRequest as root TLV");
}

Length BaseNonMemberJoinRequest::getSerialisedSize() const
{
    const L2H::BaseNonMemberJoinRequest& m = *m_message;
    // The sizes follow serialiseValue exactly: the optional texts and the flag always count, the
    // passcode only when flagged. With the flag false, a passcode of "1234" adds nothing.
    size_t total = getSerialisedSizeOptionalString(m.getUserAgentString()) +
                   getSerialisedSizeOptionalString(m.getUri()) + getSerialisedSizeOptionalString(m.getNumericId()) +
                   getSerialisedSizeOptionalString(m.getSecret()) + getSerialisedSizeBool();
    if (m.getPasscodeProvided())
    {
        total += getSerialisedSizeString(m.getPasscode());
    }
    return checkedLength(total);
}

void BaseNonMemberJoinRequest::serialiseValue(ByteVector& out) const
{
    const L2H::BaseNonMemberJoinRequest& m = *m_message;
    serialiseOptionalString(out, TAG_USER_AGENT, m.getUserAgentString());
    serialiseOptionalString(out, TAG_URI, m.getUri());
    serialiseOptionalString(out, TAG_NUMERIC_ID, m.getNumericId());
    // The flag, not the text, says whether a passcode goes out.
    if (m.getPasscodeProvided())
    {
        serialiseString(out, TAG_PASSCODE, m.getPasscode());
    }
    serialiseOptionalString(out, TAG_SECRET, m.getSecret());
    // The flag is written every time, whether true or false.
    serialiseBool(out, TAG_PASSCODE_PROVIDED, m.getPasscodeProvided());
}

JsonObject BaseNonMemberJoinRequest::toJson() const
{
    const L2H::BaseNonMemberJoinRequest& m = *m_message;
    JsonObject out = JsonObject::object();
    // The flag is always in the JSON; the other texts appear only when non-empty.
    out["passcodeProvided"] = m.getPasscodeProvided();
    if (!m.getUserAgentString().empty())
    {
        out["userAgentString"] = m.getUserAgentString();
    }
    if (!m.getUri().empty())
    {
        out["uri"] = m.getUri();
    }
    if (!m.getNumericId().empty())
    {
        out["numericId"] = m.getNumericId();
    }
    if (!m.getSecret().empty())
    {
        // The secret and the passcode go through credentialJson, unlike the other texts, which are
        // copied in as they are.
        out["secret"] = credentialJson(m.getSecret());
    }
    // Keyed by the flag, not by emptiness, matching the encoding: an empty passcode with the flag
    // set still appears.
    if (m.getPasscodeProvided())
    {
        out["passcode"] = credentialJson(m.getPasscode());
    }
    return out;
}

void BaseNonMemberJoinRequest::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    // Values go through the record's setters, so each text meets the setter's check after
    // deserialiseString's own limit, and the numeric id also meets the digit check.
    L2H::BaseNonMemberJoinRequest& m = *m_message;
    switch (tag)
    {
    case TAG_USER_AGENT:
        m.setUserAgentString(deserialiseString(value, length, MAX, "BaseNonMemberJoinRequest::useragentstring"));
        break;
    case TAG_URI:
        m.setUri(deserialiseString(value, length, MAX, "BaseNonMemberJoinRequest::uri"));
        break;
    case TAG_NUMERIC_ID:
        m.setNumericId(deserialiseString(value, length, MAX, "BaseNonMemberJoinRequest::numericid"));
        break;
    // Sets the text only. The flag comes from its own tag, so the two children may arrive in
    // either order.
    case TAG_PASSCODE:
        m.setPasscode(deserialiseString(value, length, MAX, "BaseNonMemberJoinRequest::passcode"));
        break;
    case TAG_SECRET:
        m.setSecret(deserialiseString(value, length, MAX, "BaseNonMemberJoinRequest::secret"));
        break;
    case TAG_PASSCODE_PROVIDED:
        m.setPasscodeProvided(deserialiseBool(value, length, "BaseNonMemberJoinRequest::passcodeProvided"));
        break;
    default:
        break;
    }
}

Length GuestJoinRequest::getSerialisedSize() const
{
    // Counts the request/response part, the display name and the nested meeting child, mirroring
    // serialiseValue.
    return checkedLength(requestResponseSize(*m_message) + getSerialisedSizeString(m_message->getDisplayName()) +
                         getSerialisedSizeChild(m_meeting));
}

void GuestJoinRequest::serialiseValue(ByteVector& out) const
{
    serialiseRequestResponse(out, *m_message);
    serialiseString(out, TAG_NAME, m_message->getDisplayName());
    // m_meeting reads from the same record as this message, so the meeting fields come from
    // *m_message.
    serialiseChild(out, TAG_MEETING, m_meeting);
}

JsonObject GuestJoinRequest::toJson() const
{
    JsonObject out = JsonObject::object();
    addRequestResponseJson(out, *m_message);
    out["displayName"] = m_message->getDisplayName();
    // The meeting fields are nested under their own key rather than merged into the top level.
    out["baseJoinRequest"] = m_meeting.toJson();
    return out;
}

void GuestJoinRequest::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    // A true result means the request/response handling has already consumed the tag.
    if (deserialiseRequestResponse(*m_message, value, tag, length))
    {
        return;
    }
    if (tag == TAG_NAME)
    {
        m_message->setDisplayName(deserialiseString(value, length, MAX, "GuestJoinRequest::displayname"));
    }
    else if (tag == TAG_MEETING)
    {
        // Decodes into the same record, because m_meeting is bound to it.
        m_meeting.deserialiseValue(value, length);
    }
}

Length VisitorJoinRequest::getSerialisedSize() const
{
    // Same layout as the guest join, with the username in the name slot.
    return checkedLength(requestResponseSize(*m_message) + getSerialisedSizeString(m_message->getUsername()) +
                         getSerialisedSizeChild(m_meeting));
}

void VisitorJoinRequest::serialiseValue(ByteVector& out) const
{
    serialiseRequestResponse(out, *m_message);
    serialiseString(out, TAG_NAME, m_message->getUsername());
    // Uses TAG_NAME, the same tag the guest join uses for its display name.
    serialiseChild(out, TAG_MEETING, m_meeting);
}

JsonObject VisitorJoinRequest::toJson() const
{
    JsonObject out = JsonObject::object();
    addRequestResponseJson(out, *m_message);
    out["username"] = m_message->getUsername();
    out["baseJoinRequest"] = m_meeting.toJson();
    return out;
}

void VisitorJoinRequest::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    if (deserialiseRequestResponse(*m_message, value, tag, length))
    {
        return;
    }
    if (tag == TAG_NAME)
    {
        m_message->setUsername(deserialiseString(value, length, MAX, "VisitorJoinRequest::username"));
    }
    else if (tag == TAG_MEETING)
    {
        m_meeting.deserialiseValue(value, length);
    }
}

Length MemberJoinRequest::getSerialisedSize() const
{
    // There is no meeting child here, and the GUID has a fixed size.
    return checkedLength(requestResponseSize(*m_message) + getSerialisedSizeString(m_message->getUsername()) +
                         getSerialisedSizeGuid() + getSerialisedSizeString(m_message->getUserAgentString()));
}

void MemberJoinRequest::serialiseValue(ByteVector& out) const
{
    serialiseRequestResponse(out, *m_message);
    serialiseString(out, TAG_NAME, m_message->getUsername());
    serialiseGuid(out, TAG_MEMBER_GUID, m_message->getGuid());
    serialiseString(out, TAG_MEMBER_USER_AGENT, m_message->getUserAgentString());
}

JsonObject MemberJoinRequest::toJson() const
{
    JsonObject out = JsonObject::object();
    addRequestResponseJson(out, *m_message);
    out["username"] = m_message->getUsername();
    out["guid"] = m_message->getGuid();
    out["userAgentString"] = m_message->getUserAgentString();
    return out;
}

void MemberJoinRequest::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    if (deserialiseRequestResponse(*m_message, value, tag, length))
    {
        return;
    }
    // Tags other than the three below are ignored.
    switch (tag)
    {
    case TAG_NAME:
        m_message->setUsername(deserialiseString(value, length, MAX, "MemberJoinRequest::username"));
        break;
    case TAG_MEMBER_GUID:
        m_message->setGuid(deserialiseGuid(value, length));
        break;
    case TAG_MEMBER_USER_AGENT:
        m_message->setUserAgentString(deserialiseString(value, length, MAX, "MemberJoinRequest::userAgentString"));
        break;
    default:
        break;
    }
}
} // namespace H2LProtocol::Messages
