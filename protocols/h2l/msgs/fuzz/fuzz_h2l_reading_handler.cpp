// The reading handler on arbitrary byte streams: only H2L exceptions or clean
// records come out, and every decoded record, written again, decodes to the
// same fields and the same bytes.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>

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
#include "protocols/h2l/msgs/msg_handler.h"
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

namespace
{
namespace M = H2LProtocol::Messages;
namespace H2L = H2LProtocol::H2L;
namespace L2H = H2LProtocol::L2H;

// Writes `first`, reads the bytes into a fresh object and checks both agree.
template <typename Tlv>
void checkRewrite(const Tlv& first, Tlv& second)
{
    // Serialises first; when LengthExceeded is thrown, it must be thrown before anything has been
    // written. Otherwise the value is decoded into second, and the JSON of the two objects and
    // their bytes must match. A mismatch calls abort, which the fuzzer reports as a crash.
    // Exceptions from the second decode or the second write go up to the entry point.
    M::ByteVector bytes;
    try
    {
        M::serialiseMessage(first, bytes);
    }
    catch (const H2LExceptions::LengthExceeded&)
    {
        // Missing children come back on writing; the result may not fit.
        if (!bytes.empty())
            abort();
        return;
    }
    // The first four bytes are the header; deserialiseValue takes only the value that follows
    // them.
    second.deserialiseValue(bytes.data() + 4, bytes.size() - 4);
    if (first.toJson() != second.toJson())
        abort();
    M::ByteVector again;
    M::serialiseMessage(second, again);
    // Equal JSON alone is not enough; writing again must give the exact same bytes.
    if (again != bytes)
        abort();
}

template <typename Tlv, typename Record>
void rewriteRecord(std::unique_ptr<Record> record)
{
    // release passes the decoded record's raw pointer to the wrapper constructor; second is an
    // empty wrapper for the decode to fill.
    Tlv first(record.release());
    Tlv second;
    checkRewrite(first, second);
}

// For message types that are TLVs themselves, so no wrapper is built.
template <typename Tlv>
void rewriteTlv(std::unique_ptr<Tlv> first)
{
    Tlv second;
    checkRewrite(*first, second);
}

// The handler calls the overload for each decoded message's type; each overload round-trips the
// message through its wire type, skipping or adjusting records that cannot be written as decoded.
class RewritingHandler : public M::Handler
{
public:
    void operator()(std::unique_ptr<L2H::ApiRequest> m) override
    {
        // A request read without its method cannot be written.
        try
        {
            (void)m->getRequestMethod();
        }
        catch (const H2LExceptions::MalformedMessage&)
        {
            return;
        }
        // The getSerialisedSize of ApiRequest calls the same getter, so without the check above
        // the rewrite would throw MalformedMessage instead of comparing anything.
        rewriteRecord<M::ApiRequest>(std::move(m));
    }
    void operator()(std::unique_ptr<L2H::AuthRequest> m) override
    {
        rewriteRecord<M::AuthenticationRequest>(std::move(m));
    }
    void operator()(std::unique_ptr<L2H::ConferenceLookupRequest> m) override
    {
        rewriteRecord<M::ConferenceLookupRequest>(std::move(m));
    }
    void operator()(std::unique_ptr<L2H::GuestJoinRequest> m) override
    {
        rewriteRecord<M::GuestJoinRequest>(std::move(m));
    }
    void operator()(std::unique_ptr<L2H::VisitorJoinRequest> m) override
    {
        rewriteRecord<M::VisitorJoinRequest>(std::move(m));
    }
    void operator()(std::unique_ptr<L2H::MemberJoinRequest> m) override
    {
        rewriteRecord<M::MemberJoinRequest>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::ApiResponse> m) override
    {
        // An empty content type is sent as no tag at all and read back as the
        // default, so that is what a rewrite must give.
        if (m->getResponseContentType().empty())
            m->setResponseContentType(H2L::BaseApiResponse::DEFAULT_CONTENT_TYPE);
        rewriteRecord<M::ApiResponse>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::AuthResponse> m) override
    {
        rewriteRecord<M::AuthenticationResponse>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::ConferenceLookupSuccess> m) override
    {
        rewriteRecord<M::ConferenceLookupSuccess>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::ConferenceLookupFailure> m) override
    {
        rewriteRecord<M::ConferenceLookupFailure>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::JoinFailResponse> m) override
    {
        rewriteRecord<M::JoinFailResponse>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::JoinRedirectResponse> m) override
    {
        rewriteRecord<M::JoinRedirectResponse>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::JoinSuccessResponse> m) override
    {
        rewriteRecord<M::JoinSuccessResponse>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::Certificate> m) override
    {
        // A push without a certificate cannot be written.
        if (m->getX509Wrapper())
            rewriteRecord<M::CertificatePush>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::Configuration> m) override { rewriteRecord<M::ConfigurationPush>(std::move(m)); }
    void operator()(std::unique_ptr<H2L::ServiceRegistration> m) override
    {
        rewriteRecord<M::ServiceRegistration>(std::move(m));
    }
    void operator()(std::unique_ptr<M::WebSocketDataMessageBase> m) override
    {
        rewriteRecord<M::WebSocketDataMessageInternal>(std::move(m));
    }
    void operator()(std::unique_ptr<M::WebSocketUnroutableMessageBase> m) override
    {
        rewriteRecord<M::WebSocketUnroutableMessageInternal>(std::move(m));
    }
    void operator()(std::unique_ptr<L2H::WebSocketUpMessage> m) override
    {
        rewriteRecord<M::WebSocketUpMessageInternal>(std::move(m));
    }
    void operator()(std::unique_ptr<L2H::WebSocketDownMessage> m) override
    {
        rewriteRecord<M::WebSocketDownMessageInternal>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::WebSocketActivationStatusMessage> m) override
    {
        rewriteRecord<M::WebSocketActivationStatusMessageInternal>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::PubsubConfigure> m) override { rewriteRecord<M::PubsubConfigure>(std::move(m)); }
    void operator()(std::unique_ptr<H2L::PubsubItem> m) override { rewriteRecord<M::PubsubItem>(std::move(m)); }
    void operator()(std::unique_ptr<H2L::PubsubItemRemoved> m) override
    {
        rewriteRecord<M::PubsubItemRemoved>(std::move(m));
    }
    void operator()(std::unique_ptr<L2H::CallPubsubSubscribe> m) override
    {
        rewriteRecord<M::CallPubsubSubscribe>(std::move(m));
    }
    void operator()(std::unique_ptr<L2H::CallPubsubUnsubscribe> m) override
    {
        rewriteRecord<M::CallPubsubUnsubscribe>(std::move(m));
    }
    void operator()(std::unique_ptr<L2H::FileRequest> m) override { rewriteRecord<M::FileRequest>(std::move(m)); }
    void operator()(std::unique_ptr<H2L::FileUpload> m) override { rewriteRecord<M::FileUpload>(std::move(m)); }
    void operator()(std::unique_ptr<L2H::JwtValidationQueryRequest> m) override
    {
        rewriteRecord<M::JwtValidationQueryRequest>(std::move(m));
    }
    void operator()(std::unique_ptr<L2H::JwtInvalidationRequest> m) override
    {
        rewriteRecord<M::JwtInvalidationRequest>(std::move(m));
    }
    void operator()(std::unique_ptr<L2H::JwtInvalidateAllRequest> m) override
    {
        rewriteRecord<M::JwtInvalidateAllRequest>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::JwtValidationQueryResponse> m) override
    {
        rewriteRecord<M::JwtValidationQueryResponse>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::JwtInvalidationResponse> m) override
    {
        rewriteRecord<M::JwtInvalidationResponse>(std::move(m));
    }
    void operator()(std::unique_ptr<H2L::InvalidatedJwtsNotification> m) override
    {
        rewriteRecord<M::InvalidatedJwtsNotification>(std::move(m));
    }
    // These three types are TLVs themselves, so the decoded object is compared directly.
    void operator()(std::unique_ptr<M::Identification> m) override { rewriteTlv(std::move(m)); }
    void operator()(std::unique_ptr<M::HealthCheckRequest> m) override { rewriteTlv(std::move(m)); }
    void operator()(std::unique_ptr<M::HealthCheckResponse> m) override { rewriteTlv(std::move(m)); }
};
} // namespace

// libFuzzer calls this once for each input; an exception escaping it or a call to abort counts as
// a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RewritingHandler handler;
    M::ByteVector buffer;
    size_t offset = 0;
    try
    {
        // The first call on an empty buffer sets how much the handler wants to read next.
        handler.deserialise(buffer);
        // Reads exactly what the handler asks, as a connection does; a value
        // cut short by the end of the input is handed over short.
        while (offset < size || handler.getNextReadSize() == 0)
        {
            // Example: with 10 bytes of input and a request for 4, the take is 4 and the offset
            // becomes 4. If the next request is for 100, the take is the 6 bytes left and the
            // value is handed over short.
            const size_t take = std::min<size_t>(handler.getNextReadSize(), size - offset);
            buffer.insert(buffer.end(), data + offset, data + offset + take);
            offset += take;
            handler.deserialise(buffer);
        }
    }
    catch (const H2LExceptions::Exception&)
    {
        // A message that does not decode closes its connection.
    }
    // Returning 0 keeps the input in the corpus.
    return 0;
}
