/*
 * Reads a stream of root TLVs with a two-state machine. In header state it takes the first four
 * buffered bytes as a big-endian 16-bit type and a 16-bit value length. In value state it hands
 * that many bytes to dispatchValue, which builds the TLV class for the saved type, decodes it and
 * calls the matching operator() overload. Most types deliver the decoded record, while
 * Identification and the health checks deliver the TLV object itself. The owner loops: it gathers
 * getNextReadSize bytes into the buffer and calls deserialise, and the buffer is cleared after
 * each completed step.
 */
#include "protocols/h2l/msgs/msg_handler.h"

#include <string>

#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_api_request.h"
#include "protocols/h2l/msgs/msg_api_response.h"
#include "protocols/h2l/msgs/msg_authentication.h"
#include "protocols/h2l/msgs/msg_call_pubsub_subscription.h"
#include "protocols/h2l/msgs/msg_certificate_push.h"
#include "protocols/h2l/msgs/msg_conference_lookup.h"
#include "protocols/h2l/msgs/msg_configuration_push.h"
#include "protocols/h2l/msgs/msg_file_request.h"
#include "protocols/h2l/msgs/msg_file_upload.h"
#include "protocols/h2l/msgs/msg_health_check.h"
#include "protocols/h2l/msgs/msg_identification.h"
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
// Root types with a record: the record is moved out and delivered.
template <typename TlvClass>
void deliverRecord(Handler& handler, const uint8_t* value, size_t length)
{
    // Built on the stack: the record is moved out before the TLV is destroyed, and overload
    // resolution on the record's static type picks the operator() that receives it.
    TlvClass tlv;
    // If decoding throws, nothing is delivered and the exception leaves through deserialise with
    // the handler's state unchanged.
    tlv.deserialiseValue(value, length);
    handler(std::move(tlv.getExternalMessage()));
}

// Root types 1 to 3: the TLV object itself is delivered.
template <typename TlvClass>
void deliverTlv(Handler& handler, const uint8_t* value, size_t length)
{
    // Heap-allocated because these types are delivered as the TLV object itself, owned by the
    // receiving overload.
    auto tlv = std::make_unique<TlvClass>();
    tlv->deserialiseValue(value, length);
    // After the call the handler owns the TLV; this function keeps nothing.
    handler(std::move(tlv));
}
} // namespace

Handler::~Handler() = default;

void Handler::deserialise(ByteVector& buffer)
{
    // m_state decides which half runs; one call completes at most one header or one value.
    if (m_state == READING_HEADER)
    {
        readingHeader(buffer);
    }
    else
    {
        readingValue(buffer);
    }
}

void Handler::readingHeader(ByteVector& buffer)
{
    // With fewer bytes than a header, the buffer and state are kept and only the shortfall is
    // requested. For example, one buffered byte asks for TLV_HEADER_SIZE minus one more.
    if (buffer.size() < TLV_HEADER_SIZE)
    {
        // A header may arrive in pieces: keep what is there, ask for the rest.
        m_nextReadSize = TLV_HEADER_SIZE - buffer.size();
        return;
    }
    // Big-endian: bytes 0x00 0x1B give type 27, and bytes 0x01 0x00 at offsets 2 and 3 give a
    // 256-byte value. Both fields top out at 65535.
    m_type = static_cast<Type>((buffer[0] << 8) | buffer[1]);
    m_nextReadSize = static_cast<uint64_t>((buffer[2] << 8) | buffer[3]);
    // The header bytes are discarded so the next call sees only the value in the buffer.
    buffer.clear();
    m_state = READING_VALUE;
}

void Handler::readingValue(ByteVector& buffer)
{
    // Unlike a header, a value is not gathered in pieces: a short buffer throws, and the owner
    // must supply all m_nextReadSize bytes in one call.
    if (buffer.size() < m_nextReadSize)
    {
        throw H2LExceptions::NotEnoughData("readingValue: Buffer provided of size " + std::to_string(buffer.size()) +
                                           " bytes does not contain enough data for TLV of size " +
                                           std::to_string(m_nextReadSize) + " bytes");
    }
    // Only the first m_nextReadSize bytes are decoded, and the clear below drops any bytes beyond
    // them. A header with zero length reaches here at once and dispatches an empty value.
    dispatchValue(buffer.data(), m_nextReadSize);
    // State is reset only after dispatch returns, so a decode exception leaves the handler in
    // value state with the buffer intact.
    buffer.clear();
    // The owner next gathers exactly one header's worth of bytes.
    m_nextReadSize = TLV_HEADER_SIZE;
    m_state = READING_HEADER;
}

void Handler::dispatchValue(const uint8_t* value, size_t length)
{
    using Root = TLV::RootTlv;
    switch (static_cast<Root>(m_type))
    {
    case Root::Identification:
        // These three go out as TLV objects through deliverTlv; every other case delivers the
        // decoded record.
        return deliverTlv<Identification>(*this, value, length);
    case Root::HealthCheckRequest:
        return deliverTlv<HealthCheckRequest>(*this, value, length);
    case Root::HealthCheckResponse:
        return deliverTlv<HealthCheckResponse>(*this, value, length);
    case Root::AuthenticationRequest:
        // A new root type needs a case here and a Handler overload, plus a factory entry if it is
        // also sent.
        return deliverRecord<AuthenticationRequest>(*this, value, length);
    case Root::AuthenticationResponse:
        return deliverRecord<AuthenticationResponse>(*this, value, length);
    case Root::CertificatePush:
        return deliverRecord<CertificatePush>(*this, value, length);
    case Root::ApiRequest:
        return deliverRecord<ApiRequest>(*this, value, length);
    case Root::ApiResponse:
        return deliverRecord<ApiResponse>(*this, value, length);
    case Root::JoinFailResponse:
        return deliverRecord<JoinFailResponse>(*this, value, length);
    case Root::JoinSuccessResponse:
        return deliverRecord<JoinSuccessResponse>(*this, value, length);
    case Root::JoinRedirectResponse:
        return deliverRecord<JoinRedirectResponse>(*this, value, length);
    case Root::GuestJoinRequest:
        return deliverRecord<GuestJoinRequest>(*this, value, length);
    case Root::VisitorJoinRequest:
        return deliverRecord<VisitorJoinRequest>(*this, value, length);
    case Root::MemberJoinRequest:
        return deliverRecord<MemberJoinRequest>(*this, value, length);
    case Root::WebSocketDataMessageInternal:
        return deliverRecord<WebSocketDataMessageInternal>(*this, value, length);
    case Root::WebSocketUnroutableMessageInternal:
        return deliverRecord<WebSocketUnroutableMessageInternal>(*this, value, length);
    case Root::WebSocketDownMessageInternal:
        return deliverRecord<WebSocketDownMessageInternal>(*this, value, length);
    case Root::WebSocketUpMessageInternal:
        return deliverRecord<WebSocketUpMessageInternal>(*this, value, length);
    case Root::ConferenceLookupRequest:
        return deliverRecord<ConferenceLookupRequest>(*this, value, length);
    case Root::ConferenceLookupSuccess:
        return deliverRecord<ConferenceLookupSuccess>(*this, value, length);
    case Root::ConferenceLookupFailure:
        return deliverRecord<ConferenceLookupFailure>(*this, value, length);
    case Root::CallPubsubSubscribe:
        return deliverRecord<CallPubsubSubscribe>(*this, value, length);
    case Root::CallPubsubUnsubscribe:
        return deliverRecord<CallPubsubUnsubscribe>(*this, value, length);
    case Root::PubsubConfigure:
        return deliverRecord<PubsubConfigure>(*this, value, length);
    case Root::PubsubItem:
        return deliverRecord<PubsubItem>(*this, value, length);
    case Root::PubsubItemRemoved:
        return deliverRecord<PubsubItemRemoved>(*this, value, length);
    case Root::ConfigurationPush:
        return deliverRecord<ConfigurationPush>(*this, value, length);
    case Root::WebSocketActivationStatusMessageInternal:
        return deliverRecord<WebSocketActivationStatusMessageInternal>(*this, value, length);
    case Root::FileRequest:
        return deliverRecord<FileRequest>(*this, value, length);
    case Root::FileUpload:
        // FileUpload data is copied out of the buffer during decoding, so the record outlives the
        // clear in readingValue.
        return deliverRecord<FileUpload>(*this, value, length);
    case Root::ServiceRegistration:
        return deliverRecord<ServiceRegistration>(*this, value, length);
    case Root::JwtValidationQueryRequest:
        return deliverRecord<JwtValidationQueryRequest>(*this, value, length);
    case Root::JwtInvalidationRequest:
        return deliverRecord<JwtInvalidationRequest>(*this, value, length);
    case Root::JwtInvalidateAllRequest:
        return deliverRecord<JwtInvalidateAllRequest>(*this, value, length);
    case Root::JwtValidationQueryResponse:
        return deliverRecord<JwtValidationQueryResponse>(*this, value, length);
    case Root::JwtInvalidationResponse:
        return deliverRecord<JwtInvalidationResponse>(*this, value, length);
    case Root::InvalidatedJwtsNotification:
        return deliverRecord<InvalidatedJwtsNotification>(*this, value, length);
    default:
        // Type 0 and types above 37: the value is dropped and reading goes on.
        return;
    }
}

// Default deliveries: the unique_ptr parameter is destroyed on return, freeing the message, so a
// subclass overrides only the types it consumes.
void Handler::operator()(std::unique_ptr<L2H::ApiRequest>) {}
void Handler::operator()(std::unique_ptr<L2H::AuthRequest>) {}
void Handler::operator()(std::unique_ptr<L2H::ConferenceLookupRequest>) {}
void Handler::operator()(std::unique_ptr<L2H::GuestJoinRequest>) {}
void Handler::operator()(std::unique_ptr<L2H::VisitorJoinRequest>) {}
void Handler::operator()(std::unique_ptr<L2H::MemberJoinRequest>) {}
void Handler::operator()(std::unique_ptr<H2L::ApiResponse>) {}
void Handler::operator()(std::unique_ptr<H2L::AuthResponse>) {}
void Handler::operator()(std::unique_ptr<H2L::ConferenceLookupSuccess>) {}
void Handler::operator()(std::unique_ptr<H2L::ConferenceLookupFailure>) {}
void Handler::operator()(std::unique_ptr<H2L::JoinFailResponse>) {}
void Handler::operator()(std::unique_ptr<H2L::JoinRedirectResponse>) {}
void Handler::operator()(std::unique_ptr<H2L::JoinSuccessResponse>) {}
void Handler::operator()(std::unique_ptr<H2L::Certificate>) {}
void Handler::operator()(std::unique_ptr<H2L::Configuration>) {}
void Handler::operator()(std::unique_ptr<H2L::ServiceRegistration>) {}
void Handler::operator()(std::unique_ptr<WebSocketDataMessageBase>) {}
void Handler::operator()(std::unique_ptr<WebSocketUnroutableMessageBase>) {}
void Handler::operator()(std::unique_ptr<L2H::WebSocketUpMessage>) {}
void Handler::operator()(std::unique_ptr<L2H::WebSocketDownMessage>) {}
void Handler::operator()(std::unique_ptr<H2L::WebSocketActivationStatusMessage>) {}
void Handler::operator()(std::unique_ptr<H2L::PubsubConfigure>) {}
void Handler::operator()(std::unique_ptr<H2L::PubsubItem>) {}
void Handler::operator()(std::unique_ptr<H2L::PubsubItemRemoved>) {}
void Handler::operator()(std::unique_ptr<L2H::CallPubsubSubscribe>) {}
void Handler::operator()(std::unique_ptr<L2H::CallPubsubUnsubscribe>) {}
void Handler::operator()(std::unique_ptr<L2H::FileRequest>) {}
void Handler::operator()(std::unique_ptr<H2L::FileUpload>) {}
void Handler::operator()(std::unique_ptr<L2H::JwtValidationQueryRequest>) {}
void Handler::operator()(std::unique_ptr<L2H::JwtInvalidationRequest>) {}
void Handler::operator()(std::unique_ptr<L2H::JwtInvalidateAllRequest>) {}
void Handler::operator()(std::unique_ptr<H2L::JwtValidationQueryResponse>) {}
void Handler::operator()(std::unique_ptr<H2L::JwtInvalidationResponse>) {}
void Handler::operator()(std::unique_ptr<H2L::InvalidatedJwtsNotification>) {}
void Handler::operator()(std::unique_ptr<Identification>) {}
void Handler::operator()(std::unique_ptr<HealthCheckRequest>) {}
void Handler::operator()(std::unique_ptr<HealthCheckResponse>) {}
} // namespace H2LProtocol::Messages
