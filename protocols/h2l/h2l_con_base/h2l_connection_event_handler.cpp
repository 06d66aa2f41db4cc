/*
 * Supplies the default bodies for ConnectionEventHandler's non-pure operations. The lifecycle
 * callbacks and every typed messageReceived overload do nothing, so a record whose overload a
 * handler does not override is destroyed when its unique_ptr parameter goes out of scope. The
 * Identification overload is written by hand and the rest are stamped out by a macro that is
 * undefined after its list. connectionFailed, enqueueMessage and logger stay pure and get no body
 * here.
 */
#include "protocols/h2l/h2l_con_base/h2l_connection_event_handler.h"

#include "protocols/h2l/h2l_con_base/h2l_all_messages.h"

namespace H2LProtocol
{
void ConnectionEventHandler::connectionWithNoAsyncCon(ConnectionPtr) {}
void ConnectionEventHandler::connectionEstablished(ConnectionPtr) {}
void ConnectionEventHandler::connectionDisconnected(ConnectionPtr, bool, bool) {}
// Written out rather than through the macro below, because its third parameter, the previous peer
// id, does not fit the macro's two-parameter form.
void ConnectionEventHandler::messageReceived(ConnectionPtr, std::unique_ptr<Messages::Identification>, const PeerId&)
{
}

// The remaining defaults drop the record.
#define H2L_DEFAULT_RECEIVER(Record) \
    void ConnectionEventHandler::messageReceived(ConnectionPtr, std::unique_ptr<Record>) {}

// Each expansion defines one record type's overload. The list must match the header's declarations
// one for one: an overload declared there but left out here leaves a non-pure virtual function
// undefined, and one that is not declared there does not compile.
H2L_DEFAULT_RECEIVER(L2H::ApiRequest)
H2L_DEFAULT_RECEIVER(L2H::AuthRequest)
H2L_DEFAULT_RECEIVER(L2H::ConferenceLookupRequest)
H2L_DEFAULT_RECEIVER(L2H::GuestJoinRequest)
H2L_DEFAULT_RECEIVER(L2H::VisitorJoinRequest)
H2L_DEFAULT_RECEIVER(L2H::MemberJoinRequest)
H2L_DEFAULT_RECEIVER(H2L::ApiResponse)
H2L_DEFAULT_RECEIVER(H2L::AuthResponse)
H2L_DEFAULT_RECEIVER(H2L::Certificate)
H2L_DEFAULT_RECEIVER(H2L::Configuration)
H2L_DEFAULT_RECEIVER(H2L::ServiceRegistration)
H2L_DEFAULT_RECEIVER(H2L::ConferenceLookupSuccess)
H2L_DEFAULT_RECEIVER(H2L::ConferenceLookupFailure)
H2L_DEFAULT_RECEIVER(H2L::JoinFailResponse)
H2L_DEFAULT_RECEIVER(H2L::JoinRedirectResponse)
H2L_DEFAULT_RECEIVER(H2L::JoinSuccessResponse)
H2L_DEFAULT_RECEIVER(L2H::FileRequest)
H2L_DEFAULT_RECEIVER(H2L::FileUpload)
H2L_DEFAULT_RECEIVER(Messages::WebSocketDataMessageBase)
H2L_DEFAULT_RECEIVER(Messages::WebSocketUnroutableMessageBase)
H2L_DEFAULT_RECEIVER(L2H::WebSocketUpMessage)
H2L_DEFAULT_RECEIVER(L2H::WebSocketDownMessage)
H2L_DEFAULT_RECEIVER(H2L::WebSocketActivationStatusMessage)
H2L_DEFAULT_RECEIVER(L2H::CallPubsubSubscribe)
H2L_DEFAULT_RECEIVER(L2H::CallPubsubUnsubscribe)
H2L_DEFAULT_RECEIVER(H2L::PubsubConfigure)
H2L_DEFAULT_RECEIVER(H2L::PubsubItem)
H2L_DEFAULT_RECEIVER(H2L::PubsubItemRemoved)
H2L_DEFAULT_RECEIVER(L2H::JwtValidationQueryRequest)
H2L_DEFAULT_RECEIVER(L2H::JwtInvalidationRequest)
H2L_DEFAULT_RECEIVER(L2H::JwtInvalidateAllRequest)
H2L_DEFAULT_RECEIVER(H2L::JwtValidationQueryResponse)
H2L_DEFAULT_RECEIVER(H2L::JwtInvalidationResponse)
H2L_DEFAULT_RECEIVER(H2L::InvalidatedJwtsNotification)

#undef H2L_DEFAULT_RECEIVER
} // namespace H2LProtocol
