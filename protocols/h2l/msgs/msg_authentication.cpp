/*
 * Validates and codes the authentication pair. The request carries username, password, login type,
 * remote address, remote domain and authentication id; the response carries a JWT. Record setters
 * enforce the length limits. Each codec writes the shared request/response fields first and then
 * every field at its own tag, in the same order that its size sum uses. JSON output passes the
 * password and JWT through credentialJson, while decoding tries deserialiseRequestResponse first
 * and ignores unknown tags.
 */
#include "protocols/h2l/msgs/msg_authentication.h"

#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_request_response_children.h"

namespace H2LProtocol::L2H
{
using MessageBase = Messages::Message;

AuthRequest::AuthRequest()
{
    // The remote address starts invalid, so a request whose address was never set or received
    // serialises an invalid address.
    ipAddressMakeInvalid(&m_remoteAddress);
}

void AuthRequest::setUsername(std::string username)
{
    MessageBase::setStringWithMaximumLength(m_username, MAX_FIELD_LENGTH, "AuthRequest::username", username);
}

void AuthRequest::setPassword(std::string password)
{
    // A separate check with fixed text, so the refusal quotes neither the password nor its length;
    // on refusal the old password is kept.
    if (password.size() > MAX_PASSWORD_LEN)
    {
        throw H2LExceptions::LengthExceeded(
            "AuthRequest::password: \"password\" cannot exceed MAX_PASSWORD_LEN bytes");
    }
    m_password = std::move(password);
}

void AuthRequest::setAuthenticationId(std::string authenticationId)
{
    MessageBase::setStringWithMaximumLength(m_authenticationId, MAX_FIELD_LENGTH, "AuthRequest::authenticationId",
                                        authenticationId);
}

void AuthRequest::setRemoteDomain(std::string remoteDomain)
{
    MessageBase::setStringWithMaximumLength(m_remoteDomain, MAX_FIELD_LENGTH, "AuthRequest::remoteDomain", remoteDomain);
}
} // namespace H2LProtocol::L2H

namespace H2LProtocol::H2L
{
void AuthResponse::setJwt(std::string jwt)
{
    // JWTs are capped at MAX_JWT_LENGTH (2056 bytes).
    Messages::Message::setStringWithMaximumLength(m_jwt, MAX_JWT_LENGTH, "AuthRequest::jwt", jwt);
}
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
namespace
{
// Request tags 3 to 8. The response has its own tag space, which is why TAG_JWT reuses 3.
constexpr Type TAG_USERNAME = 3;
constexpr Type TAG_PASSWORD = 4;
constexpr Type TAG_LOGIN_TYPE = 5;
constexpr Type TAG_REMOTE_ADDRESS = 6;
constexpr Type TAG_REMOTE_DOMAIN = 7;
constexpr Type TAG_AUTHENTICATION_ID = 8;
constexpr Type TAG_JWT = 3;
} // namespace

Length AuthenticationRequest::getSerialisedSize() const
{
    const L2H::AuthRequest& m = *m_message;
    // Every field is counted and written unconditionally, empty strings included, unlike the
    // optional strings in other messages.
    return checkedLength(requestResponseSize(m) + getSerialisedSizeString(m.getUsername()) +
                         getSerialisedSizeString(m.getPassword()) + getSerialisedSizeEnum() +
                         getSerialisedSizeIpAddress(m.getRemoteAddress()) +
                         getSerialisedSizeString(m.getRemoteDomain()) +
                         getSerialisedSizeString(m.getAuthenticationId()));
}

void AuthenticationRequest::serialiseValue(ByteVector& out) const
{
    const L2H::AuthRequest& m = *m_message;
    serialiseRequestResponse(out, m);
    serialiseString(out, TAG_USERNAME, m.getUsername());
    serialiseString(out, TAG_PASSWORD, m.getPassword());
    // The login type is narrowed to uint16_t for serialiseEnum.
    serialiseEnum(out, TAG_LOGIN_TYPE, static_cast<uint16_t>(m.getLoginType()));
    serialiseIpAddress(out, TAG_REMOTE_ADDRESS, m.getRemoteAddress());
    serialiseString(out, TAG_REMOTE_DOMAIN, m.getRemoteDomain());
    serialiseString(out, TAG_AUTHENTICATION_ID, m.getAuthenticationId());
}

JsonObject AuthenticationRequest::toJson() const
{
    const L2H::AuthRequest& m = *m_message;
    JsonObject out = JsonObject::object();
    addRequestResponseJson(out, m);
    out["username"] = m.getUsername();
    // The password goes through credentialJson rather than appearing as stored.
    out["password"] = credentialJson(m.getPassword());
    out["remoteAddress"] = ipAddressToStdString(m.getRemoteAddress());
    out["remoteDomain"] = m.getRemoteDomain();
    out["authenticationId"] = m.getAuthenticationId();
    // A login type outside the two known values leaves "loginType" out of the JSON.
    switch (m.getLoginType())
    {
    case L2H::AuthRequest::LOGIN_NORMAL:
        out["loginType"] = "LOGIN_NORMAL";
        break;
    case L2H::AuthRequest::LOGIN_SSO:
        out["loginType"] = "LOGIN_SSO";
        break;
    default:
        break;
    }
    return out;
}

void AuthenticationRequest::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    // The 200-byte limit shared by username, remote domain and authentication id.
    constexpr size_t MAX = L2H::AuthRequest::MAX_FIELD_LENGTH;
    L2H::AuthRequest& m = *m_message;
    if (deserialiseRequestResponse(m, value, tag, length))
    {
        return;
    }
    switch (tag)
    {
    case TAG_USERNAME:
        m.setUsername(deserialiseString(value, length, MAX, "AuthRequest::username"));
        break;
    case TAG_PASSWORD:
        // The bound is enforced before the bytes become a string, so e.g. a 201-byte value throws
        // without being copied. Its text differs from the setter's text.
        if (length > L2H::AuthRequest::MAX_PASSWORD_LEN)
        {
            throw H2LExceptions::LengthExceeded("AuthenticationRequest::password is too large");
        }
        m.setPassword(deserialiseString(value, length, 0, "AuthRequest::password"));
        break;
    case TAG_LOGIN_TYPE:
        // Kept as received, whatever its value.
        m.setLoginType(static_cast<L2H::AuthRequest::LOGIN_TYPE>(deserialiseEnum(value, length)));
        break;
    case TAG_REMOTE_ADDRESS:
        // deserialiseIpAddress decides how the length maps to an address family.
        m.setRemoteAddress(deserialiseIpAddress(value, length));
        break;
    case TAG_REMOTE_DOMAIN:
        m.setRemoteDomain(deserialiseString(value, length, MAX, "AuthRequest::remote_domain"));
        break;
    case TAG_AUTHENTICATION_ID:
        m.setAuthenticationId(deserialiseString(value, length, MAX, "AuthRequest::authenticationId"));
        break;
    default:
        break;
    }
}

Length AuthenticationResponse::getSerialisedSize() const
{
    // The JWT is always written, even when empty.
    return checkedLength(requestResponseSize(*m_message) + getSerialisedSizeString(m_message->getJwt()));
}

void AuthenticationResponse::serialiseValue(ByteVector& out) const
{
    serialiseRequestResponse(out, *m_message);
    serialiseString(out, TAG_JWT, m_message->getJwt());
}

JsonObject AuthenticationResponse::toJson() const
{
    JsonObject out = JsonObject::object();
    addRequestResponseJson(out, *m_message);
    // The token is passed through credentialJson.
    out["jwt"] = credentialJson(m_message->getJwt());
    return out;
}

void AuthenticationResponse::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    // Shared tags first. The only field tag is TAG_JWT, and any other tag is ignored.
    if (deserialiseRequestResponse(*m_message, value, tag, length))
    {
        return;
    }
    if (tag == TAG_JWT)
    {
        m_message->setJwt(deserialiseString(value, length, H2L::AuthResponse::MAX_JWT_LENGTH, "AuthRequest::jwt"));
    }
}
} // namespace H2LProtocol::Messages
