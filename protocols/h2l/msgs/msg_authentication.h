// Root types 4 and 5: a login forwarded to a conference server and the
// token it issued.
#pragma once

#include "common/ip_address/ip_address.h"
#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/msg_record_tlv.h"

namespace H2LProtocol::L2H
{
// Login record; RequestResponseMessage supplies the shared request/response fields that the codec
// handles first.
class AuthRequest : public Message, public Messages::RequestResponseMessage
{
public:
    // Values start at 1. A received value outside these is still stored, as the cast in the
    // decoder shows.
    enum LOGIN_TYPE : uint32_t
    {
        LOGIN_NORMAL = 1,
        LOGIN_SSO = 2,
    };
    // Username, authentication id and remote domain share MAX_FIELD_LENGTH; the password has its
    // own limit of the same size.
    static constexpr size_t MAX_FIELD_LENGTH = 200;
    static constexpr size_t MAX_PASSWORD_LEN = 200;

    // Marks the remote address invalid until it is set.
    AuthRequest();
    const char* getMessageType() const override { return "L2H::AuthRequest"; }

    void setUsername(std::string username);
    const std::string& getUsername() const { return m_username; }
    // The refusal text names neither the length nor the password.
    void setPassword(std::string password);
    const std::string& getPassword() const { return m_password; }
    void setAuthenticationId(std::string authenticationId);
    const std::string& getAuthenticationId() const { return m_authenticationId; }
    void setLoginType(LOGIN_TYPE loginType) { m_loginType = loginType; }
    LOGIN_TYPE getLoginType() const { return m_loginType; }
    void setRemoteAddress(const IpAddress& address) { m_remoteAddress = address; }
    const IpAddress& getRemoteAddress() const { return m_remoteAddress; }
    void setRemoteDomain(std::string remoteDomain);
    const std::string& getRemoteDomain() const { return m_remoteDomain; }

private:
    std::string m_username;
    std::string m_password;
    std::string m_authenticationId;
    // An unset login type reads as LOGIN_NORMAL.
    LOGIN_TYPE m_loginType = LOGIN_NORMAL;
    IpAddress m_remoteAddress;
    // Limited to MAX_FIELD_LENGTH like the other text fields.
    std::string m_remoteDomain;
};
} // namespace H2LProtocol::L2H

namespace H2LProtocol::H2L
{
// Reply record holding only the JWT beside the shared request/response fields.
class AuthResponse : public Message, public Messages::RequestResponseMessage
{
public:
    // Limit, in bytes, checked both by setJwt and by the decoder.
    static constexpr size_t MAX_JWT_LENGTH = 2056;

    const char* getMessageType() const override { return "H2L::AuthResponse"; }

    // Empty when the login failed.
    void setJwt(std::string jwt);
    const std::string& getJwt() const { return m_jwt; }

private:
    std::string m_jwt;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
// Codes root type AuthenticationRequest and takes RecordTlv's constructors, so it can own a new
// record or wrap a given one.
class AuthenticationRequest : public RecordTlv<L2H::AuthRequest>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::AuthenticationRequest; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};

// Codes root type AuthenticationResponse the same way, over the AuthResponse record.
class AuthenticationResponse : public RecordTlv<H2L::AuthResponse>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::AuthenticationResponse; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
