/*
 * Implements the length-checked setters of the join success and redirect records, and their TLV
 * encodings. A success message writes its request/response fields, the token, then one nested
 * TurnServerTLV child per TURN server. A redirect writes the request/response fields and the
 * chosen server's identifier. Each TurnServerTLV works in one direction: given a server it writes
 * that server; built empty, it reads into a server of its own, which the caller then moves out.
 */
#include "protocols/h2l/msgs/msg_join_response.h"

#include "common/zq_environment/zq_environment_assert.h"
#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_request_response_children.h"

namespace H2LProtocol::H2L
{
using MessageBase = Messages::Message;

JoinSuccessResponse::TurnServer::TurnServer(std::string address, uint16_t tcpPort, uint16_t udpPort,
                                            std::string username, std::string password)
    : m_address(std::move(address)), m_udpPort(udpPort), m_username(std::move(username)),
      m_password(std::move(password)), m_tcpPort(tcpPort)
{
}

// Each TurnServer text setter holds its value to 200 characters.
JoinSuccessResponse::TurnServer& JoinSuccessResponse::TurnServer::setAddress(std::string address)
{
    MessageBase::setStringWithMaximumLength(m_address, MAX_FIELD_LENGTH, "TurnServer::address", address);
    return *this;
}

JoinSuccessResponse::TurnServer& JoinSuccessResponse::TurnServer::setUsername(std::string username)
{
    MessageBase::setStringWithMaximumLength(m_username, MAX_FIELD_LENGTH, "TurnServer::username", username);
    return *this;
}

JoinSuccessResponse::TurnServer& JoinSuccessResponse::TurnServer::setPassword(std::string password)
{
    MessageBase::setStringWithMaximumLength(m_password, MAX_FIELD_LENGTH, "TurnServer::password", password);
    return *this;
}

JoinSuccessResponse& JoinSuccessResponse::setJwt(std::string jwt)
{
    // The token has its own, larger limit of 2056.
    MessageBase::setStringWithMaximumLength(m_jwt, MAX_JWT_LENGTH, "JoinSuccessResponse::jwt", jwt);
    return *this;
}

JoinRedirectResponse& JoinRedirectResponse::setChosenHollowgate(std::string identifier)
{
    MessageBase::setStringWithMaximumLength(m_chosenHollowgate, MAX_HOLLOWGATE_LENGTH,
                                        "JoinRedirectResponse::ChosenHollowgate", identifier);
    return *this;
}
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
namespace
{
// Tag 3 carries the token in a success and the server identifier in a redirect; the two messages
// never share a dispatcher.
constexpr Type TAG_TEXT = 3;
constexpr Type TAG_TURN_SERVER = 4;

// Tags inside each TURN server child, numbered from 1 again.
constexpr Type TAG_ADDRESS = 1;
constexpr Type TAG_UDP_PORT = 2;
constexpr Type TAG_USERNAME = 3;
constexpr Type TAG_PASSWORD = 4;
constexpr Type TAG_TCP_PORT = 5;
} // namespace

// Only this constructor creates a server to read into; the pointer constructor leaves
// m_deserialiseServer empty.
TurnServerTLV::TurnServerTLV() : m_deserialiseServer(std::make_unique<TurnServer>()) {}

TLV::RootTlv TurnServerTLV::getRootType() const
{
    throw H2LExceptions::InvalidRootTLV("Can't create TurnServerTLV as root TLV");
}

Length TurnServerTLV::getSerialisedSize() const
{
    // Sizing, writing and JSON need a server given to the pointer constructor; a TLV built for
    // reading fails this assertion.
    ZQ_FATAL_ASSERT(m_serialiseServer != nullptr);
    const TurnServer& s = *m_serialiseServer;
    // Two ports at SERIALISED_SIZE_UINT16 each, plus the three texts.
    return checkedLength(getSerialisedSizeString(s.getAddress()) + 2 * SERIALISED_SIZE_UINT16 +
                         getSerialisedSizeString(s.getUsername()) + getSerialisedSizeString(s.getPassword()));
}

void TurnServerTLV::serialiseValue(ByteVector& out) const
{
    ZQ_FATAL_ASSERT(m_serialiseServer != nullptr);
    const TurnServer& s = *m_serialiseServer;
    serialiseString(out, TAG_ADDRESS, s.getAddress());
    // The TCP port (tag 5) is written before the UDP port (tag 2). Readers dispatch by tag, so the
    // order on the wire does not matter.
    serialise_uint16_t(out, TAG_TCP_PORT, s.getTcpPort());
    serialise_uint16_t(out, TAG_UDP_PORT, s.getUdpPort());
    serialiseString(out, TAG_USERNAME, s.getUsername());
    serialiseString(out, TAG_PASSWORD, s.getPassword());
}

JsonObject TurnServerTLV::toJson() const
{
    ZQ_FATAL_ASSERT(m_serialiseServer != nullptr);
    const TurnServer& s = *m_serialiseServer;
    JsonObject out = JsonObject::object();
    out["address"] = s.getAddress();
    out["tcpPort"] = s.getTcpPort();
    out["udpPort"] = s.getUdpPort();
    out["username"] = s.getUsername();
    out["password"] = credentialJson(s.getPassword());
    return out;
}

void TurnServerTLV::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    // This assertion fails once getDeserialiseServer has handed the server out.
    ZQ_FATAL_ASSERT(m_deserialiseServer != nullptr);
    TurnServer& s = *m_deserialiseServer;
    // Texts are read without a limit; the setters hold them to theirs.
    switch (tag)
    {
    case TAG_ADDRESS:
        s.setAddress(deserialiseString(value, length, 0, "TurnServer::address"));
        break;
    case TAG_UDP_PORT:
        s.setUdpPort(deserialise_uint16_t(value, length));
        break;
    case TAG_USERNAME:
        s.setUsername(deserialiseString(value, length, 0, "TurnServer::username"));
        break;
    case TAG_PASSWORD:
        s.setPassword(deserialiseString(value, length, 0, "TurnServer::password"));
        break;
    case TAG_TCP_PORT:
        s.setTcpPort(deserialise_uint16_t(value, length));
        break;
    default:
        break;
    }
}

TurnServerTLV::TurnServer TurnServerTLV::getDeserialiseServer()
{
    ZQ_FATAL_ASSERT(m_deserialiseServer != nullptr);
    // Moves rather than copies, then drops the emptied holder, so a second call fails the
    // assertion.
    TurnServer server = std::move(*m_deserialiseServer);
    m_deserialiseServer.reset();
    return server;
}

Length JoinSuccessResponse::getSerialisedSize() const
{
    size_t total = requestResponseSize(*m_message) + getSerialisedSizeString(m_message->getJwt());
    for (const auto& server : m_message->getTurnServers())
    {
        // A write-only TLV over the list element, built just to measure it.
        TurnServerTLV tlv(&server);
        total += getSerialisedSizeChild(tlv);
        checkedLength(total); // stop early on a list far too long
    }
    return checkedLength(total);
}

void JoinSuccessResponse::serialiseValue(ByteVector& out) const
{
    serialiseRequestResponse(out, *m_message);
    serialiseString(out, TAG_TEXT, m_message->getJwt());
    for (const auto& server : m_message->getTurnServers())
    {
        // Writes one child per server, all under the same tag, in list order.
        serialiseChild(out, TAG_TURN_SERVER, TurnServerTLV(&server));
    }
}

JsonObject JoinSuccessResponse::toJson() const
{
    JsonObject out = JsonObject::object();
    addRequestResponseJson(out, *m_message);
    // The token goes through credentialJson, like the TURN passwords.
    out["jwt"] = credentialJson(m_message->getJwt());
    JsonObject servers = JsonObject::array();
    for (const auto& server : m_message->getTurnServers())
    {
        servers.push_back(TurnServerTLV(&server).toJson());
    }
    out["turnServers"] = std::move(servers);
    return out;
}

void JoinSuccessResponse::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    if (deserialiseRequestResponse(*m_message, value, tag, length))
    {
        return;
    }
    // The token is read with the record's 2056 limit, then checked again by setJwt.
    if (tag == TAG_TEXT)
    {
        m_message->setJwt(deserialiseString(value, length, H2L::JoinSuccessResponse::MAX_JWT_LENGTH,
                                            "JoinSuccessResponse::jwt"));
    }
    else if (tag == TAG_TURN_SERVER)
    {
        // A fresh reading TLV for each child, so each TURN server child adds exactly one server,
        // appended in arrival order.
        TurnServerTLV tlv;
        tlv.deserialiseValue(value, length);
        // addTurnServer copies the moved-out server into the list.
        m_message->addTurnServer(tlv.getDeserialiseServer());
    }
}

Length JoinRedirectResponse::getSerialisedSize() const
{
    // The request/response part plus the identifier, which is always written, even when empty.
    return checkedLength(requestResponseSize(*m_message) +
                         getSerialisedSizeString(m_message->getChosenHollowgate()));
}

void JoinRedirectResponse::serialiseValue(ByteVector& out) const
{
    serialiseRequestResponse(out, *m_message);
    serialiseString(out, TAG_TEXT, m_message->getChosenHollowgate());
}

JsonObject JoinRedirectResponse::toJson() const
{
    JsonObject out = JsonObject::object();
    addRequestResponseJson(out, *m_message);
    out["chosenHollowgate"] = m_message->getChosenHollowgate();
    return out;
}

void JoinRedirectResponse::deserialiseDispatch(const uint8_t* value, Type tag, Length length)
{
    if (deserialiseRequestResponse(*m_message, value, tag, length))
    {
        return;
    }
    if (tag == TAG_TEXT)
    {
        // Read with the record's 200 limit, then checked again by the setter.
        m_message->setChosenHollowgate(deserialiseString(value, length,
                                                         H2L::JoinRedirectResponse::MAX_HOLLOWGATE_LENGTH,
                                                         "JoinRedirectResponse::ChosenHollowgate"));
    }
}
} // namespace H2LProtocol::Messages
