// The events the gateway-side H2L service hands to the back end, and the
// handler interface the back end implements.
#pragma once

#include <memory>

#include "protocols/h2l/h2l_con_base/h2l_all_messages.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

namespace H2LProtocol
{
// Which conference server, over which connection.
class Event
{
public:
    // A default event has default ids; ServiceImpl builds every event it delivers with the
    // two-argument constructor.
    Event() = default;
    Event(const PeerId& peer, const ConnectionId& connection) : peerId(peer), connectionId(connection) {}
    // Declaring the moves suppresses the implicit copy operations, so an event can only be moved,
    // which is how the service hands it to the handler's by-value operators.
    Event(Event&&) = default;
    Event& operator=(Event&&) = default;
    // Virtual so a derived event is destroyed through Event correctly; defined out of line.
    virtual ~Event();

    // For ClientConnected, the identifier the conference server sent in its Identification; for
    // ClientDisconnected, the peer the connection was registered under in the peer table.
    PeerId peerId;
    // After a takeover, one peer has had two connection ids, and only the registered one gets
    // ClientDisconnected.
    ConnectionId connectionId;
};
} // namespace H2LProtocol

namespace H2LProtocol::Lanthorne::Events
{
// Delivered when a connection's first Identification registers it, including when it takes over a
// peer from a live connection with the same certificate.
class ClientConnected : public Event
{
public:
    using Event::Event;
};

// Nothing emits it.
class ClientReconnected : public Event
{
public:
    using Event::Event;
};

// Delivered only when an established connection closes while still registered to a peer; stop
// produces one for each such connection.
class ClientDisconnected : public Event
{
public:
    using Event::Event;
};

// An event that owns the record received; the handler may take it out.
#define H2L_RECORD_EVENT(EventName, Record) \
    class EventName : public Event \
    { \
    public: \
        EventName(const PeerId& peer, const ConnectionId& connection, std::unique_ptr<Record> record) \
            : Event(peer, connection), message(std::move(record)) \
        { \
        } \
        std::unique_ptr<Record> message; \
    };

// Each record event owns its decoded record in message; a handler that moves it out leaves message
// null, otherwise the record dies with the event.
H2L_RECORD_EVENT(ApiResponseReceived, H2L::ApiResponse)
H2L_RECORD_EVENT(AuthResponseReceived, H2L::AuthResponse)
H2L_RECORD_EVENT(CertificateReceived, H2L::Certificate)
H2L_RECORD_EVENT(ConfigurationReceived, H2L::Configuration)
H2L_RECORD_EVENT(ServiceRegistrationReceived, H2L::ServiceRegistration)
H2L_RECORD_EVENT(FileUploadReceived, H2L::FileUpload)
H2L_RECORD_EVENT(ConferenceLookupSuccessReceived, H2L::ConferenceLookupSuccess)
H2L_RECORD_EVENT(ConferenceLookupFailureReceived, H2L::ConferenceLookupFailure)
H2L_RECORD_EVENT(JoinFailResponseReceived, H2L::JoinFailResponse)
H2L_RECORD_EVENT(JoinRedirectResponseReceived, H2L::JoinRedirectResponse)
H2L_RECORD_EVENT(JoinSuccessResponseReceived, H2L::JoinSuccessResponse)
H2L_RECORD_EVENT(WebSocketDataMessageReceived, H2L::WebSocketDataMessage)
H2L_RECORD_EVENT(WebSocketUnroutableMessageReceived, H2L::WebSocketUnroutableMessage)
H2L_RECORD_EVENT(WebSocketActivationStatusMessageReceived, H2L::WebSocketActivationStatusMessage)
H2L_RECORD_EVENT(PubsubConfigureReceived, H2L::PubsubConfigure)
H2L_RECORD_EVENT(PubsubItemReceived, H2L::PubsubItem)
H2L_RECORD_EVENT(PubsubItemRemovedReceived, H2L::PubsubItemRemoved)
H2L_RECORD_EVENT(JwtValidationQueryResponseReceived, H2L::JwtValidationQueryResponse)
H2L_RECORD_EVENT(JwtInvalidationResponseReceived, H2L::JwtInvalidationResponse)
H2L_RECORD_EVENT(InvalidatedJwtsNotificationReceived, H2L::InvalidatedJwtsNotification)

#undef H2L_RECORD_EVENT

// Implemented by the back end; every operation defaults to ignoring the event.
class Handler
{
public:
    virtual ~Handler();
    // By value: the service moves each event in, so the handler owns it, and any record inside,
    // for the length of the call.
    virtual void operator()(ClientConnected event);
    virtual void operator()(ClientReconnected event);
    virtual void operator()(ClientDisconnected event);
    virtual void operator()(ApiResponseReceived event);
    virtual void operator()(AuthResponseReceived event);
    virtual void operator()(CertificateReceived event);
    virtual void operator()(ConfigurationReceived event);
    virtual void operator()(ServiceRegistrationReceived event);
    virtual void operator()(FileUploadReceived event);
    virtual void operator()(ConferenceLookupSuccessReceived event);
    virtual void operator()(ConferenceLookupFailureReceived event);
    virtual void operator()(JoinFailResponseReceived event);
    virtual void operator()(JoinRedirectResponseReceived event);
    virtual void operator()(JoinSuccessResponseReceived event);
    virtual void operator()(WebSocketDataMessageReceived event);
    virtual void operator()(WebSocketUnroutableMessageReceived event);
    virtual void operator()(WebSocketActivationStatusMessageReceived event);
    virtual void operator()(PubsubConfigureReceived event);
    virtual void operator()(PubsubItemReceived event);
    virtual void operator()(PubsubItemRemovedReceived event);
    virtual void operator()(JwtValidationQueryResponseReceived event);
    virtual void operator()(JwtInvalidationResponseReceived event);
    virtual void operator()(InvalidatedJwtsNotificationReceived event);
};
} // namespace H2LProtocol::Lanthorne::Events
