// Root types 9 to 11: a join's failure (an HTTP-style reply), success (the
// token and TURN servers) or redirect to another conference server.
#pragma once

#include <vector>

#include "protocols/h2l/msgs/msg_api_response.h"

namespace H2LProtocol::H2L
{
// Adds nothing to BaseApiResponse beyond the name it passes and its message type.
class JoinFailResponse : public BaseApiResponse
{
public:
    JoinFailResponse() : BaseApiResponse("JoinFailResponse") {}
    const char* getMessageType() const override { return "H2L::JoinFailResponse"; }
};

class JoinSuccessResponse : public Message, public Messages::RequestResponseMessage
{
public:
    // The token limit, used by setJwt and by the decoder.
    static constexpr size_t MAX_JWT_LENGTH = 2056;

    // One TURN server: an address, two ports and credentials.
    class TurnServer
    {
    public:
        // The limit for address, username and password, applied by their setters only.
        static constexpr size_t MAX_FIELD_LENGTH = 200;

        TurnServer() = default;
        // Stored as given, without the setters' length checks.
        TurnServer(std::string address, uint16_t tcpPort, uint16_t udpPort, std::string username,
                   std::string password);

        TurnServer& setAddress(std::string address);
        const std::string& getAddress() const { return m_address; }
        // Ports take any 16-bit value, zero included, with no check.
        TurnServer& setUdpPort(uint16_t port)
        {
            m_udpPort = port;
            return *this;
        }
        uint16_t getUdpPort() const { return m_udpPort; }
        TurnServer& setTcpPort(uint16_t port)
        {
            m_tcpPort = port;
            return *this;
        }
        uint16_t getTcpPort() const { return m_tcpPort; }
        TurnServer& setUsername(std::string username);
        const std::string& getUsername() const { return m_username; }
        TurnServer& setPassword(std::string password);
        const std::string& getPassword() const { return m_password; }

        // Compares every field member by member, the password included.
        bool operator==(const TurnServer& other) const = default;

    private:
        std::string m_address;
        uint16_t m_udpPort = 0;
        std::string m_username;
        std::string m_password;
        uint16_t m_tcpPort = 0;
    };

    const char* getMessageType() const override { return "H2L::JoinSuccessResponse"; }

    JoinSuccessResponse& setJwt(std::string jwt);
    const std::string& getJwt() const { return m_jwt; }
    const std::vector<TurnServer>& getTurnServers() const { return m_turnServers; }
    // Copies the whole list, replacing any earlier servers, without checking the servers' texts.
    JoinSuccessResponse& setTurnServers(const std::vector<TurnServer>& servers)
    {
        m_turnServers = servers;
        return *this;
    }
    // Appends a copy; decoding calls this once for each TURN server child.
    JoinSuccessResponse& addTurnServer(const TurnServer& server)
    {
        m_turnServers.push_back(server);
        return *this;
    }

private:
    std::string m_jwt;
    // Kept in the order servers were added or decoded.
    std::vector<TurnServer> m_turnServers;
};

class JoinRedirectResponse : public Message, public Messages::RequestResponseMessage
{
public:
    // The limit for the chosen server's identifier, used by the setter and the decoder.
    static constexpr size_t MAX_HOLLOWGATE_LENGTH = 200;

    const char* getMessageType() const override { return "H2L::JoinRedirectResponse"; }

    // The conference server to send the join to, as it identifies itself.
    JoinRedirectResponse& setChosenHollowgate(std::string identifier);
    const std::string& getChosenHollowgate() const { return m_chosenHollowgate; }

private:
    std::string m_chosenHollowgate;
};
} // namespace H2LProtocol::H2L

namespace H2LProtocol::Messages
{
using JoinFailResponse = ApiReplyMessage<H2L::JoinFailResponse, TLV::RootTlv::JoinFailResponse, 2>;

// One TURN server nested in a join success: writes a server it is given,
// or reads into one of its own. Never a root.
class TurnServerTLV : public TLV
{
public:
    using TurnServer = H2L::JoinSuccessResponse::TurnServer;

    TurnServerTLV();
    // Borrows the server, which must outlive the TLV; a TLV built this way can write but not read.
    explicit TurnServerTLV(const TurnServer* server) : m_serialiseServer(server) {}

    // Throws InvalidRootTLV.
    RootTlv getRootType() const override;
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;

    // Moves the server reading filled out; the TLV can read no more after.
    TurnServer getDeserialiseServer();

private:
    // Set only by the pointer constructor, and null for a reading TLV.
    const TurnServer* m_serialiseServer = nullptr;
    // The owned server for reading, empty once it has been moved out.
    std::unique_ptr<TurnServer> m_deserialiseServer;
};

// Root message for a join success, encoding its record through RecordTlv.
class JoinSuccessResponse : public RecordTlv<H2L::JoinSuccessResponse>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::JoinSuccessResponse; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};

// Root message for a redirect.
class JoinRedirectResponse : public RecordTlv<H2L::JoinRedirectResponse>
{
public:
    using RecordTlv::RecordTlv;

    RootTlv getRootType() const override { return RootTlv::JoinRedirectResponse; }
    Length getSerialisedSize() const override;
    void serialiseValue(ByteVector& out) const override;
    JsonObject toJson() const override;
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override;
};
} // namespace H2LProtocol::Messages
