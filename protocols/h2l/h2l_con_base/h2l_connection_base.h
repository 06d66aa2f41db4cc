// One H2L conversation with one conference server over one byte-stream
// connection: the read loop, identification, health checks and the outgoing
// queue. Runs on the asynchronous service's thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <variant>

#include "common/async_comm/connection.h"
#include "protocols/h2l/h2l_con_base/h2l_connection_event_handler.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"
#include "protocols/h2l/msgs/msg_handler.h"

namespace H2LProtocol
{
// A message waiting to be written; serialised only when its turn comes.
using OutgoingMessage = std::variant<std::unique_ptr<Messages::TLV>, std::shared_ptr<Messages::TLV>>;

class ConnectionBase : public async_comm::ConnectionDelegate,
                       private Messages::Handler,
                       public std::enable_shared_from_this<ConnectionBase>
{
public:
    static constexpr size_t BUFFER_CAPACITY = 65535;

    ConnectionBase(ConnectionEventHandler& handler, uint64_t maxQueueSize);
    ~ConnectionBase() override;

    ConnectionBase(const ConnectionBase&) = delete;
    ConnectionBase& operator=(const ConnectionBase&) = delete;

    void setAsyncCon(async_comm::ConnectionPtr connection) { m_asyncCon = std::move(connection); }
    bool hasAsyncCon() const { return bool(m_asyncCon); }
    ConnectionId getConnectionId() const { return m_connectionId; }
    PeerId getPeerId() const { return m_peerId; }
    virtual bool isEstablished() const { return m_established; }

    // Once only; the flag goes unchanged to the owner's connectionDisconnected.
    void disconnect(bool flag);
    // False, leaving the message with the caller, before establishment, after
    // a disconnect or with the queue full.
    bool pushOutgoingMessage(OutgoingMessage message);
    // Starts the next write unless one is in flight or nothing waits.
    void writeNextMessage();

    // What the peer's last accepted Identification said; empty before.
    const std::string& getIdentifier() const { return m_identifier; }
    const std::string& getName() const { return m_name; }
    uint32_t getRoundTripMs() const { return m_roundTripMs; }
    int32_t getClockSkewSeconds() const { return m_clockSkewSeconds; }
    // DER of the TLS certificate the peer presented and that verified; empty
    // when none did.
    const std::string& getPeerCertificate() const { return m_peerCertificate; }

    // Connection framework callbacks.
    bool verifyCallback(bool preverified, X509_STORE_CTX* context) override;
    void connectionEstablished(async_comm::ConnectionPtr connection) override;
    void connectionFailed(async_comm::ConnectionPtr connection) override;
    void resolutionFailed(async_comm::ConnectionPtr connection) override;
    void messageRead(async_comm::ConnectionPtr connection, async_comm::ByteVectorPtr buffer) override;
    void messageWritten(async_comm::ConnectionPtr connection, async_comm::ByteVectorPtr buffer) override;
    void connectionClosed(async_comm::ConnectionPtr connection, async_comm::ByteVectorPtr unread,
                          async_comm::ByteVectorPtr unwritten) override;

private:
    // Decoded messages from the reading handler.
    void operator()(std::unique_ptr<L2H::ApiRequest> message) override;
    void operator()(std::unique_ptr<L2H::AuthRequest> message) override;
    void operator()(std::unique_ptr<L2H::ConferenceLookupRequest> message) override;
    void operator()(std::unique_ptr<L2H::GuestJoinRequest> message) override;
    void operator()(std::unique_ptr<L2H::VisitorJoinRequest> message) override;
    void operator()(std::unique_ptr<L2H::MemberJoinRequest> message) override;
    void operator()(std::unique_ptr<H2L::ApiResponse> message) override;
    void operator()(std::unique_ptr<H2L::AuthResponse> message) override;
    void operator()(std::unique_ptr<H2L::ConferenceLookupSuccess> message) override;
    void operator()(std::unique_ptr<H2L::ConferenceLookupFailure> message) override;
    void operator()(std::unique_ptr<H2L::JoinFailResponse> message) override;
    void operator()(std::unique_ptr<H2L::JoinRedirectResponse> message) override;
    void operator()(std::unique_ptr<H2L::JoinSuccessResponse> message) override;
    void operator()(std::unique_ptr<H2L::Certificate> message) override;
    void operator()(std::unique_ptr<H2L::Configuration> message) override;
    void operator()(std::unique_ptr<H2L::ServiceRegistration> message) override;
    void operator()(std::unique_ptr<L2H::FileRequest> message) override;
    void operator()(std::unique_ptr<H2L::FileUpload> message) override;
    void operator()(std::unique_ptr<Messages::Identification> message) override;
    void operator()(std::unique_ptr<Messages::HealthCheckRequest> message) override;
    void operator()(std::unique_ptr<Messages::HealthCheckResponse> message) override;
    void operator()(std::unique_ptr<Messages::WebSocketDataMessageBase> message) override;
    void operator()(std::unique_ptr<Messages::WebSocketUnroutableMessageBase> message) override;
    void operator()(std::unique_ptr<L2H::WebSocketUpMessage> message) override;
    void operator()(std::unique_ptr<L2H::WebSocketDownMessage> message) override;
    void operator()(std::unique_ptr<H2L::WebSocketActivationStatusMessage> message) override;
    void operator()(std::unique_ptr<L2H::CallPubsubSubscribe> message) override;
    void operator()(std::unique_ptr<L2H::CallPubsubUnsubscribe> message) override;
    void operator()(std::unique_ptr<H2L::PubsubConfigure> message) override;
    void operator()(std::unique_ptr<H2L::PubsubItem> message) override;
    void operator()(std::unique_ptr<H2L::PubsubItemRemoved> message) override;
    void operator()(std::unique_ptr<L2H::JwtValidationQueryRequest> message) override;
    void operator()(std::unique_ptr<L2H::JwtInvalidationRequest> message) override;
    void operator()(std::unique_ptr<L2H::JwtInvalidateAllRequest> message) override;
    void operator()(std::unique_ptr<H2L::JwtValidationQueryResponse> message) override;
    void operator()(std::unique_ptr<H2L::JwtInvalidationResponse> message) override;
    void operator()(std::unique_ptr<H2L::InvalidatedJwtsNotification> message) override;

    template <typename Record>
    void forward(std::unique_ptr<Record> message);
    // Warns when the skew leaves the band of one second, then stores it.
    void applyClockSkew(int32_t skew);
    void writeFront();

    async_comm::ConnectionPtr m_asyncCon;
    ConnectionId m_connectionId;
    PeerId m_peerId;
    async_comm::ByteVectorPtr m_readBuffer;
    async_comm::ByteVectorPtr m_writeBuffer;
    bool m_established = false;
    bool m_disconnecting = false;
    std::deque<OutgoingMessage> m_outgoing;
    uint64_t m_maxQueueSize;
    std::string m_identifier;
    std::string m_name;
    uint32_t m_roundTripMs = 0;
    int32_t m_clockSkewSeconds = 0;
    std::string m_peerCertificate;
    ConnectionEventHandler& m_handler;
};
} // namespace H2LProtocol
