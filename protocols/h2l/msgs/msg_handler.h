// Cuts a connection's byte stream into root TLVs and hands each decoded
// record to a typed operation that the owning connection overrides.
#pragma once

#include <cstdint>
#include <memory>

#include "protocols/h2l/msgs/msg_tlv.h"

namespace H2LProtocol::H2L
{
// Forward declarations are enough because this header names these types only in unique_ptr
// parameters; handler.cpp includes the full definitions where the pointers are destroyed.
class ApiResponse;
class AuthResponse;
class ConferenceLookupSuccess;
class ConferenceLookupFailure;
class JoinFailResponse;
class JoinRedirectResponse;
class JoinSuccessResponse;
class Certificate;
class Configuration;
class ServiceRegistration;
class WebSocketActivationStatusMessage;
class PubsubConfigure;
class PubsubItem;
class PubsubItemRemoved;
class FileUpload;
class JwtValidationQueryResponse;
class JwtInvalidationResponse;
class InvalidatedJwtsNotification;
} // namespace H2LProtocol::H2L

namespace H2LProtocol::L2H
{
class ApiRequest;
class AuthRequest;
class ConferenceLookupRequest;
class GuestJoinRequest;
class VisitorJoinRequest;
class MemberJoinRequest;
class WebSocketUpMessage;
class WebSocketDownMessage;
class CallPubsubSubscribe;
class CallPubsubUnsubscribe;
class FileRequest;
class JwtValidationQueryRequest;
class JwtInvalidationRequest;
class JwtInvalidateAllRequest;
} // namespace H2LProtocol::L2H

namespace H2LProtocol::Messages
{
// Messages-namespace types delivered through the same overload set; the last three arrive as TLV
// objects rather than records.
class WebSocketDataMessageBase;
class WebSocketUnroutableMessageBase;
class Identification;
class HealthCheckRequest;
class HealthCheckResponse;

// Base for a connection's reader: a subclass overrides the operator() overloads it cares about and
// drives deserialise. Apart from the destructor, only those overloads are virtual.
class Handler
{
public:
    // Virtual so a subclass deleted through a Handler pointer runs its own destructor.
    virtual ~Handler();

    // Consumes the buffer as the next header or value, by state. Throws the
    // codec's exceptions, leaving the handler as it was.
    void deserialise(ByteVector& buffer);
    // Bytes the owner must append to the buffer before the next deserialise.
    uint64_t getNextReadSize() const { return m_nextReadSize; }

    // Public, but each expects the matching state; deserialise picks between them from m_state.
    void readingHeader(ByteVector& buffer);
    void readingValue(ByteVector& buffer);

    // Typed delivery; each default drops the message.
    virtual void operator()(std::unique_ptr<L2H::ApiRequest> message);
    // Overloads are chosen at compile time from the record's static type in the dispatch helpers;
    // an override must match the parameter type exactly to replace a default.
    virtual void operator()(std::unique_ptr<L2H::AuthRequest> message);
    virtual void operator()(std::unique_ptr<L2H::ConferenceLookupRequest> message);
    virtual void operator()(std::unique_ptr<L2H::GuestJoinRequest> message);
    virtual void operator()(std::unique_ptr<L2H::VisitorJoinRequest> message);
    virtual void operator()(std::unique_ptr<L2H::MemberJoinRequest> message);
    virtual void operator()(std::unique_ptr<H2L::ApiResponse> message);
    virtual void operator()(std::unique_ptr<H2L::AuthResponse> message);
    virtual void operator()(std::unique_ptr<H2L::ConferenceLookupSuccess> message);
    virtual void operator()(std::unique_ptr<H2L::ConferenceLookupFailure> message);
    virtual void operator()(std::unique_ptr<H2L::JoinFailResponse> message);
    virtual void operator()(std::unique_ptr<H2L::JoinRedirectResponse> message);
    virtual void operator()(std::unique_ptr<H2L::JoinSuccessResponse> message);
    virtual void operator()(std::unique_ptr<H2L::Certificate> message);
    virtual void operator()(std::unique_ptr<H2L::Configuration> message);
    virtual void operator()(std::unique_ptr<H2L::ServiceRegistration> message);
    virtual void operator()(std::unique_ptr<WebSocketDataMessageBase> message);
    virtual void operator()(std::unique_ptr<WebSocketUnroutableMessageBase> message);
    virtual void operator()(std::unique_ptr<L2H::WebSocketUpMessage> message);
    virtual void operator()(std::unique_ptr<L2H::WebSocketDownMessage> message);
    virtual void operator()(std::unique_ptr<H2L::WebSocketActivationStatusMessage> message);
    virtual void operator()(std::unique_ptr<H2L::PubsubConfigure> message);
    virtual void operator()(std::unique_ptr<H2L::PubsubItem> message);
    virtual void operator()(std::unique_ptr<H2L::PubsubItemRemoved> message);
    virtual void operator()(std::unique_ptr<L2H::CallPubsubSubscribe> message);
    virtual void operator()(std::unique_ptr<L2H::CallPubsubUnsubscribe> message);
    virtual void operator()(std::unique_ptr<L2H::FileRequest> message);
    virtual void operator()(std::unique_ptr<H2L::FileUpload> message);
    virtual void operator()(std::unique_ptr<L2H::JwtValidationQueryRequest> message);
    virtual void operator()(std::unique_ptr<L2H::JwtInvalidationRequest> message);
    virtual void operator()(std::unique_ptr<L2H::JwtInvalidateAllRequest> message);
    virtual void operator()(std::unique_ptr<H2L::JwtValidationQueryResponse> message);
    virtual void operator()(std::unique_ptr<H2L::JwtInvalidationResponse> message);
    virtual void operator()(std::unique_ptr<H2L::InvalidatedJwtsNotification> message);
    // These three receive the decoded TLV object itself, through deliverTlv.
    virtual void operator()(std::unique_ptr<Identification> message);
    virtual void operator()(std::unique_ptr<HealthCheckRequest> message);
    virtual void operator()(std::unique_ptr<HealthCheckResponse> message);

private:
    // Which half of a root TLV the next deserialise call consumes.
    enum State
    {
        READING_HEADER = 0,
        // Entered after a full header, and left only after a value is dispatched.
        READING_VALUE = 1,
    };

    // Builds, decodes and delivers one root value; unknown types are dropped.
    void dispatchValue(const uint8_t* value, size_t length);

    // Starts in header state; readingHeader and readingValue are the only places it changes.
    State m_state = READING_HEADER;
    // Starts at 0, so a first deserialise on an empty buffer sets it to TLV_HEADER_SIZE. After a
    // header it holds the value length, and after a value it holds TLV_HEADER_SIZE again.
    uint64_t m_nextReadSize = 0;
    // Root type from the last header, kept until its value is dispatched.
    Type m_type = 0;
};
} // namespace H2LProtocol::Messages
