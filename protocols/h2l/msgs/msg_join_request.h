// Root types 12 to 14: guest, visitor and member joins, and the nested
// meeting fields that guest and visitor joins (and lookups) carry.
#pragma once

#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::L2H
{
// Shared base of all three join records: it brings the request/response fields and the common text
// limit.
class JoinRequest : public Messages::RequestResponseMessage, public Message
{
public:
    // This limit applies to every text field of the join records and to the reads in their
    // encoding.
    static constexpr size_t MAX_FIELD_LENGTH = 200;

    const char* getMessageType() const override { return "L2H::JoinRequest"; }
};

// The meeting a guest or visitor joins (or a lookup names).
class BaseNonMemberJoinRequest : public JoinRequest
{
public:
    // All setters return the record, so calls can chain.
    BaseNonMemberJoinRequest& setUserAgentString(std::string userAgent);
    const std::string& getUserAgentString() const { return m_userAgentString; }
    BaseNonMemberJoinRequest& setUri(std::string uri);
    const std::string& getUri() const { return m_uri; }
    // Digits only (IllegalCharacters), then the length.
    BaseNonMemberJoinRequest& setNumericId(std::string numericId);
    const std::string& getNumericId() const { return m_numericId; }
    // Does not touch m_passcodeProvided.
    BaseNonMemberJoinRequest& setPasscode(std::string passcode);
    const std::string& getPasscode() const { return m_passcode; }
    // Decides whether the passcode is encoded at all.
    BaseNonMemberJoinRequest& setPasscodeProvided(bool provided)
    {
        m_passcodeProvided = provided;
        return *this;
    }
    bool getPasscodeProvided() const { return m_passcodeProvided; }
    BaseNonMemberJoinRequest& setSecret(std::string secret);
    const std::string& getSecret() const { return m_secret; }

private:
    std::string m_userAgentString;
    std::string m_uri;
    std::string m_numericId;
    std::string m_passcode;
    // False by default, so a passcode is neither sent nor shown in JSON until this is set.
    bool m_passcodeProvided = false;
    std::string m_secret;
};

// Adds only a display name to the meeting fields.
class GuestJoinRequest : public BaseNonMemberJoinRequest
{
public:
    const char* getMessageType() const override { return "L2H::GuestJoinRequest"; }

    GuestJoinRequest& setDisplayName(std::string displayName);
    const std::string& getDisplayName() const { return m_displayName; }

private:
    std::string m_displayName;
};

// Adds authentication to the meeting fields and declares no fields of its own here.
class VisitorJoinRequest : public BaseNonMemberJoinRequest, public Messages::AuthenticatedMessage
{
public:
    const char* getMessageType() const override { return "L2H::VisitorJoinRequest"; }
};

// Derives from JoinRequest directly, so it carries no meeting fields; it has a GUID and its own
// user agent instead.
class MemberJoinRequest : public JoinRequest, public Messages::AuthenticatedMessage
{
public:
    MemberJoinRequest();
    const char* getMessageType() const override { return "L2H::MemberJoinRequest"; }

    MemberJoinRequest& setUserAgentString(std::string userAgent);
    const std::string& getUserAgentString() const { return m_userAgentString; }
    MemberJoinRequest& setGuid(ZqGuid guid)
    {
        m_guid = guid;
        return *this;
    }
    const ZqGuid& getGuid() const { return m_guid; }

private:
    std::string m_userAgentString;
    // The constructor clears this.
    ZqGuid m_guid;
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
// The nested meeting fields, bound to a record it does not own; never a root.
class BaseNonMemberJoinRequest : public TLV
{
public:
    // Every method dereferences this pointer, so the record must outlive the TLV.
    explicit BaseNonMemberJoinRequest(L2H::BaseNonMemberJoinRequest* message) : m_message(message) {}

    // Throws InvalidRootTLV.
    RootTlv getRootType() const override;
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;

private:
    L2H::BaseNonMemberJoinRequest* m_message;
};

// A root request carrying the nested meeting fields of the record it owns.
template <typename Record>
class MeetingRequestTlv : public RecordTlv<Record>
{
public:
    // Base classes are built before members, so m_message already holds the record when m_meeting
    // binds to it.
    MeetingRequestTlv() : m_meeting(this->m_message.get()) {}
    // The root message and the nested child share the one record passed in.
    explicit MeetingRequestTlv(Record* record) : RecordTlv<Record>(record), m_meeting(record) {}

protected:
    // Encodes the meeting fields of the same record as this message.
    BaseNonMemberJoinRequest m_meeting;
};

class GuestJoinRequest : public MeetingRequestTlv<L2H::GuestJoinRequest>
{
public:
    using MeetingRequestTlv::MeetingRequestTlv;

    // Root type for guest joins; the visitor and member classes below differ only in root type and
    // fields.
    RootTlv getRootType() const override { return RootTlv::GuestJoinRequest; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};

class VisitorJoinRequest : public MeetingRequestTlv<L2H::VisitorJoinRequest>
{
public:
    using MeetingRequestTlv::MeetingRequestTlv;

    RootTlv getRootType() const override { return RootTlv::VisitorJoinRequest; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};

// Uses plain RecordTlv because member joins have no meeting child.
class MemberJoinRequest : public RecordTlv<L2H::MemberJoinRequest>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::MemberJoinRequest; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
