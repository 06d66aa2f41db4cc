/*
 * Turns an outgoing record into the TLV object that serialises it, by trying the WRAPPERS table in
 * order. Each entry is a wrapAs instantiation that checks the record's run-time class with
 * dynamic_cast. On a match it builds the TLV class around the raw pointer and then releases the
 * unique_ptr, so the record passes to the TLV. generateInternalMessage returns the first non-null
 * result. It logs and returns null when the record is null or no entry matches.
 */
#include "protocols/h2l/msgs/msg_factory.h"

#include "common/logging/logging_interface.h"
#include "protocols/h2l/msgs/msg_api_request.h"
#include "protocols/h2l/msgs/msg_api_response.h"
#include "protocols/h2l/msgs/msg_authentication.h"
#include "protocols/h2l/msgs/msg_call_pubsub_subscription.h"
#include "protocols/h2l/msgs/msg_certificate_push.h"
#include "protocols/h2l/msgs/msg_conference_lookup.h"
#include "protocols/h2l/msgs/msg_configuration_push.h"
#include "protocols/h2l/msgs/msg_file_request.h"
#include "protocols/h2l/msgs/msg_file_upload.h"
#include "protocols/h2l/msgs/msg_invalidated_jwts_notification.h"
#include "protocols/h2l/msgs/msg_join_request.h"
#include "protocols/h2l/msgs/msg_join_response.h"
#include "protocols/h2l/msgs/msg_jwt_invalidate_all_request.h"
#include "protocols/h2l/msgs/msg_jwt_invalidation_request.h"
#include "protocols/h2l/msgs/msg_jwt_invalidation_response.h"
#include "protocols/h2l/msgs/msg_jwt_validation_query_request.h"
#include "protocols/h2l/msgs/msg_jwt_validation_query_response.h"
#include "protocols/h2l/msgs/msg_pubsub_configure.h"
#include "protocols/h2l/msgs/msg_pubsub_item.h"
#include "protocols/h2l/msgs/msg_pubsub_item_removed.h"
#include "protocols/h2l/msgs/msg_service_registration.h"
#include "protocols/h2l/msgs/msg_websocket_activation_status.h"
#include "protocols/h2l/msgs/msg_websocket_data.h"
#include "protocols/h2l/msgs/msg_websocket_down.h"
#include "protocols/h2l/msgs/msg_websocket_unroutable.h"
#include "protocols/h2l/msgs/msg_websocket_up.h"

namespace H2LProtocol::Messages
{
namespace
{
using Wrapper = std::unique_ptr<TLV> (*)(std::unique_ptr<Message>& record);

// The TLV class for records of RecordClass (by run-time type), taking the
// record over; null when the record is of another class.
template <typename RecordClass, typename TlvClass>
std::unique_ptr<TLV> wrapAs(std::unique_ptr<Message>& record)
{
    // dynamic_cast also accepts classes derived from RecordClass, so an entry for a base class
    // such as WebSocketDataMessageBase claims every record derived from it; table order matters
    // wherever listed classes are related.
    auto* match = dynamic_cast<RecordClass*>(record.get());
    if (match == nullptr)
    {
        return nullptr;
    }
    // The TLV is built before the release: if construction throws, `record` still owns the object
    // and frees it instead of leaking it.
    auto tlv = std::make_unique<TlvClass>(match);
    (void)record.release();
    return tlv;
}

// Tried in this order; the first class that matches wins.
const Wrapper WRAPPERS[] = {
    &wrapAs<L2H::AuthRequest, AuthenticationRequest>,
    &wrapAs<H2L::AuthResponse, AuthenticationResponse>,
    &wrapAs<L2H::MemberJoinRequest, MemberJoinRequest>,
    &wrapAs<L2H::VisitorJoinRequest, VisitorJoinRequest>,
    &wrapAs<L2H::GuestJoinRequest, GuestJoinRequest>,
    &wrapAs<H2L::Certificate, CertificatePush>,
    &wrapAs<H2L::Configuration, ConfigurationPush>,
    &wrapAs<L2H::ApiRequest, ApiRequest>,
    &wrapAs<H2L::ApiResponse, ApiResponse>,
    &wrapAs<H2L::JoinFailResponse, JoinFailResponse>,
    &wrapAs<H2L::JoinSuccessResponse, JoinSuccessResponse>,
    &wrapAs<H2L::JoinRedirectResponse, JoinRedirectResponse>,
    &wrapAs<WebSocketDataMessageBase, WebSocketDataMessageInternal>,
    &wrapAs<WebSocketUnroutableMessageBase, WebSocketUnroutableMessageInternal>,
    &wrapAs<L2H::WebSocketUpMessage, WebSocketUpMessageInternal>,
    &wrapAs<L2H::WebSocketDownMessage, WebSocketDownMessageInternal>,
    &wrapAs<H2L::WebSocketActivationStatusMessage, WebSocketActivationStatusMessageInternal>,
    &wrapAs<L2H::ConferenceLookupRequest, ConferenceLookupRequest>,
    &wrapAs<H2L::ConferenceLookupSuccess, ConferenceLookupSuccess>,
    &wrapAs<H2L::ConferenceLookupFailure, ConferenceLookupFailure>,
    &wrapAs<L2H::CallPubsubSubscribe, CallPubsubSubscribe>,
    &wrapAs<L2H::CallPubsubUnsubscribe, CallPubsubUnsubscribe>,
    &wrapAs<H2L::PubsubConfigure, PubsubConfigure>,
    &wrapAs<H2L::PubsubItem, PubsubItem>,
    &wrapAs<H2L::PubsubItemRemoved, PubsubItemRemoved>,
    &wrapAs<L2H::FileRequest, FileRequest>,
    &wrapAs<H2L::FileUpload, FileUpload>,
    &wrapAs<H2L::ServiceRegistration, ServiceRegistration>,
    &wrapAs<L2H::JwtValidationQueryRequest, JwtValidationQueryRequest>,
    &wrapAs<L2H::JwtInvalidationRequest, JwtInvalidationRequest>,
    &wrapAs<L2H::JwtInvalidateAllRequest, JwtInvalidateAllRequest>,
    &wrapAs<H2L::JwtValidationQueryResponse, JwtValidationQueryResponse>,
    &wrapAs<H2L::JwtInvalidationResponse, JwtInvalidationResponse>,
    &wrapAs<H2L::InvalidatedJwtsNotification, InvalidatedJwtsNotification>,
};
} // namespace

std::unique_ptr<TLV> generateInternalMessage(std::unique_ptr<Message>& record,
                                             const std::shared_ptr<LoggingInterface>& logger)
{
    // A null record skips the table, so wrapAs never sees a null pointer, and falls through to the
    // error below.
    if (record != nullptr)
    {
        for (Wrapper wrap : WRAPPERS)
        {
            // A wrapper that returns null has left `record` untouched, so the next entry can test
            // the same pointer.
            if (auto tlv = wrap(record))
            {
                return tlv;
            }
        }
    }
    // Reached with `record` still owning whatever it held; the logger is optional and a null one
    // just skips the report.
    if (logger != nullptr)
    {
        logger->messageError("H2L failed to generate an internal message message!");
    }
    // Null is the only failure signal, so the caller must check it before use.
    return nullptr;
}
} // namespace H2LProtocol::Messages
