/*
 * Defines the out-of-line destructors for Event and the Lanthorne event Handler, plus an empty
 * call operator for each event type the handler accepts. A class derived from Handler therefore
 * acts only on the events it overrides. The macro stamps out one do-nothing operator() per event
 * and is undefined once the list ends.
 */
#include "protocols/h2l/h2l_lanthorne/lanthorne_events.h"

namespace H2LProtocol
{
Event::~Event() = default;
} // namespace H2LProtocol

namespace H2LProtocol::Lanthorne::Events
{
Handler::~Handler() = default;

#define H2L_IGNORE_EVENT(EventName) \
    void Handler::operator()(EventName) {}

// Each event is taken by value and dropped. The list must match Handler's declared call operators
// one for one.
H2L_IGNORE_EVENT(ClientConnected)
H2L_IGNORE_EVENT(ClientReconnected)
H2L_IGNORE_EVENT(ClientDisconnected)
H2L_IGNORE_EVENT(ApiResponseReceived)
H2L_IGNORE_EVENT(AuthResponseReceived)
H2L_IGNORE_EVENT(CertificateReceived)
H2L_IGNORE_EVENT(ConfigurationReceived)
H2L_IGNORE_EVENT(ServiceRegistrationReceived)
H2L_IGNORE_EVENT(FileUploadReceived)
H2L_IGNORE_EVENT(ConferenceLookupSuccessReceived)
H2L_IGNORE_EVENT(ConferenceLookupFailureReceived)
H2L_IGNORE_EVENT(JoinFailResponseReceived)
H2L_IGNORE_EVENT(JoinRedirectResponseReceived)
H2L_IGNORE_EVENT(JoinSuccessResponseReceived)
H2L_IGNORE_EVENT(WebSocketDataMessageReceived)
H2L_IGNORE_EVENT(WebSocketUnroutableMessageReceived)
H2L_IGNORE_EVENT(WebSocketActivationStatusMessageReceived)
H2L_IGNORE_EVENT(PubsubConfigureReceived)
H2L_IGNORE_EVENT(PubsubItemReceived)
H2L_IGNORE_EVENT(PubsubItemRemovedReceived)
H2L_IGNORE_EVENT(JwtValidationQueryResponseReceived)
H2L_IGNORE_EVENT(JwtInvalidationResponseReceived)
H2L_IGNORE_EVENT(InvalidatedJwtsNotificationReceived)

#undef H2L_IGNORE_EVENT
} // namespace H2LProtocol::Lanthorne::Events
