// Root types 19 to 21: what meeting a URI or numeric id leads to, and the
// answer: the meeting's description or an HTTP-style failure.
#pragma once

#include "protocols/h2l/msgs/msg_api_response.h"
#include "protocols/h2l/msgs/msg_join_request.h"

namespace H2LProtocol::L2H
{
// Combines the meeting fields of BaseNonMemberJoinRequest with the username from
// AuthenticatedMessage.
class ConferenceLookupRequest : public BaseNonMemberJoinRequest, public Messages::AuthenticatedMessage
{
public:
    const char* getMessageType() const override { return "L2H::ConferenceLookupRequest"; }
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::H2L
{
// Meeting description returned on a successful lookup, with setters that chain.
class ConferenceLookupSuccess : public Messages::RequestResponseMessage, public Message
{
public:
    // The cap for name, URI, numeric id and passcode.
    static constexpr size_t MAX_FIELD_LENGTH = 200;

    const char* getMessageType() const override { return "H2L::ConferenceLookupSuccess"; }

    ConferenceLookupSuccess& setName(std::string name);
    const std::string& getName() const { return m_name; }
    ConferenceLookupSuccess& setUri(std::string uri);
    const std::string& getUri() const { return m_uri; }
    // Digits only (IllegalCharacters), then the length.
    ConferenceLookupSuccess& setNumericId(std::string numericId);
    const std::string& getNumericId() const { return m_numericId; }
    ConferenceLookupSuccess& setPasscode(std::string passcode);
    const std::string& getPasscode() const { return m_passcode; }
    // Takes no length check, since the value is a plain bool.
    ConferenceLookupSuccess& setPasscodeOptional(bool optional)
    {
        m_passcodeOptional = optional;
        return *this;
    }
    bool getPasscodeOptional() const { return m_passcodeOptional; }

private:
    std::string m_name;
    std::string m_uri;
    std::string m_numericId;
    std::string m_passcode;
    // A record built without setting the flag reports the passcode as optional.
    bool m_passcodeOptional = true;
};

// Shares the code, content type and body of BaseApiResponse, whose error texts begin
// "ConferenceLookupFailure".
class ConferenceLookupFailure : public BaseApiResponse
{
public:
    ConferenceLookupFailure() : BaseApiResponse("ConferenceLookupFailure") {}
    const char* getMessageType() const override { return "H2L::ConferenceLookupFailure"; }
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// MeetingRequestTlv supplies the m_meeting child that this codec writes at tag 4.
class ConferenceLookupRequest : public MeetingRequestTlv<L2H::ConferenceLookupRequest>
{
public:
    using MeetingRequestTlv::MeetingRequestTlv;

    RootTlv getRootType() const override { return RootTlv::ConferenceLookupRequest; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};

// Codes the success record under root type ConferenceLookupSuccess.
class ConferenceLookupSuccess : public RecordTlv<H2L::ConferenceLookupSuccess>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::ConferenceLookupSuccess; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};

using ConferenceLookupFailure =
    ApiReplyMessage<H2L::ConferenceLookupFailure, TLV::RootTlv::ConferenceLookupFailure, 1>;
} // namespace H2LProtocol::Messages
