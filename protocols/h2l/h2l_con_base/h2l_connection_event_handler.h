// What an H2L connection reports to its owner (the service). Message
// operations have empty defaults: a side overrides those it expects and the
// rest are dropped without a word.
#pragma once

#include <memory>

#include "protocols/h2l/h2l_con_base/h2l_identity.h"
#include "protocols/h2l/msgs/msg_handler.h"

// Only a pointer is handed out through logger(), so a forward declaration is enough.
class LoggingInterface;

namespace H2LProtocol
{
// Handlers get a shared handle with each call, so they can keep the connection alive past the
// callback.
class ConnectionBase;
using ConnectionPtr = std::shared_ptr<ConnectionBase>;

// A derived owner must supply connectionFailed, enqueueMessage and logger; every other operation
// already has an empty body.
class ConnectionEventHandler
{
public:
    virtual void connectionWithNoAsyncCon(ConnectionPtr connection);
    virtual void connectionEstablished(ConnectionPtr connection);
    // The connection's tests expect this call after connectionDisconnected for the same failure,
    // for both a failed connection and a failed resolution.
    virtual void connectionFailed(ConnectionPtr connection) = 0;
    // wasEstablished is true only when the handshake had completed before the disconnect. A
    // connection that was attached but never established reports false.
    virtual void connectionDisconnected(ConnectionPtr connection, bool wasEstablished, bool disconnectFlag);
    // The connection hands outgoing records to its owner here instead of writing them itself. The
    // tests see a HealthCheckResponse arrive this way, and ownership passes with the unique_ptr.
    virtual void enqueueMessage(ConnectionPtr connection, std::unique_ptr<Messages::TLV> message) = 0;

    // Each overload takes ownership of one decoded record. The overload is chosen by the record's
    // static type at the call site, so a handler sees only the kinds it overrides.
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::ApiRequest> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::AuthRequest> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::ConferenceLookupRequest> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::GuestJoinRequest> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::VisitorJoinRequest> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::MemberJoinRequest> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::ApiResponse> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::AuthResponse> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::Certificate> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::Configuration> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::ServiceRegistration> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::ConferenceLookupSuccess> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::ConferenceLookupFailure> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::JoinFailResponse> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::JoinRedirectResponse> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::JoinSuccessResponse> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::FileRequest> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::FileUpload> message);
    // Takes the base type, so derived data records such as the internal variant arrive through
    // this overload, as the connection test shows.
    virtual void messageReceived(ConnectionPtr connection,
                                 std::unique_ptr<Messages::WebSocketDataMessageBase> message);
    virtual void messageReceived(ConnectionPtr connection,
                                 std::unique_ptr<Messages::WebSocketUnroutableMessageBase> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::WebSocketUpMessage> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::WebSocketDownMessage> message);
    virtual void messageReceived(ConnectionPtr connection,
                                 std::unique_ptr<H2L::WebSocketActivationStatusMessage> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::CallPubsubSubscribe> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::CallPubsubUnsubscribe> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::PubsubConfigure> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::PubsubItem> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::PubsubItemRemoved> message);
    // previousPeerId: the connection's peer id before this Identification.
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<Messages::Identification> message,
                                 const PeerId& previousPeerId);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::JwtValidationQueryRequest> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::JwtInvalidationRequest> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<L2H::JwtInvalidateAllRequest> message);
    virtual void messageReceived(ConnectionPtr connection,
                                 std::unique_ptr<H2L::JwtValidationQueryResponse> message);
    virtual void messageReceived(ConnectionPtr connection, std::unique_ptr<H2L::JwtInvalidationResponse> message);
    virtual void messageReceived(ConnectionPtr connection,
                                 std::unique_ptr<H2L::InvalidatedJwtsNotification> message);

    // The connection logs through the returned pointer, which the owner keeps ownership of and
    // must keep valid while the connection uses it.
    virtual LoggingInterface* logger() = 0;

protected:
    // Never deleted through this interface.
    ~ConnectionEventHandler() = default;
};
} // namespace H2LProtocol
