/*
 * Tests the streaming message handler and the message factory. RecordingHandler overrides some of
 * the handler's per-class delivery operators, logs one label per delivered message, and keeps the
 * last upload, websocket data and API request for inspection. feed drives deserialise the way a
 * connection would: after each call, getNextReadSize says how many more bytes the buffer should
 * hold. The factory test checks that generateInternalMessage maps each record class to its root
 * TLV type, takes the record on success, and logs an error whenever it returns null.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <typeinfo>

#include "common/logging/logging_interface.h"
#include "protocols/h2l/msgs/msg_api_request.h"
#include "protocols/h2l/msgs/msg_api_response.h"
#include "protocols/h2l/msgs/msg_authentication.h"
#include "protocols/h2l/msgs/msg_conference_lookup.h"
#include "protocols/h2l/msgs/msg_join_request.h"
#include "protocols/h2l/msgs/msg_join_response.h"
#include "protocols/h2l/msgs/msg_call_pubsub_subscription.h"
#include "protocols/h2l/msgs/msg_certificate_push.h"
#include "protocols/h2l/msgs/msg_configuration_push.h"
#include "protocols/h2l/msgs/msg_factory.h"
#include "protocols/h2l/msgs/msg_file_request.h"
#include "protocols/h2l/msgs/msg_file_upload.h"
#include "protocols/h2l/msgs/msg_handler.h"
#include "protocols/h2l/msgs/msg_health_check.h"
#include "protocols/h2l/msgs/msg_identification.h"
#include "protocols/h2l/msgs/msg_invalidated_jwts_notification.h"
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
#include "protocols/h2l/msgs/tests/h2l_test_support.h"

namespace
{
using namespace h2l_test;
namespace M = H2LProtocol::Messages;
namespace H2L = H2LProtocol::H2L;
namespace L2H = H2LProtocol::L2H;

// Notes the class of every delivered message.
class RecordingHandler : public M::Handler
{
public:
    // Labels in delivery order. Most come from getMessageType; the websocket data and health check
    // labels are built here.
    std::vector<std::string> delivered;
    // Keep the last delivered objects alive so a test can read their contents after feed returns.
    std::unique_ptr<H2L::FileUpload> lastUpload;
    std::unique_ptr<M::WebSocketDataMessageBase> lastData;

    void operator()(std::unique_ptr<H2L::FileUpload> message) override
    {
        // The label is read before the move on the next line empties message.
        delivered.push_back(message->getMessageType());
        lastUpload = std::move(message);
    }
    void operator()(std::unique_ptr<M::WebSocketDataMessageBase> message) override
    {
        delivered.push_back("WebSocketDataMessageBase");
        lastData = std::move(message);
    }
    void operator()(std::unique_ptr<M::HealthCheckRequest> message) override
    {
        // The decoded timestamp is part of the label, so HeaderInPiecesAndDelivery can check it as
        // "HealthCheckRequest:77".
        delivered.push_back("HealthCheckRequest:" + std::to_string(message->getRequestTimestamp()));
    }
    void operator()(std::unique_ptr<L2H::FileRequest> message) override
    {
        delivered.push_back(message->getMessageType());
    }
    void operator()(std::unique_ptr<L2H::ApiRequest> message) override
    {
        delivered.push_back(message->getMessageType());
        lastApiRequest = std::move(message);
    }
    void operator()(std::unique_ptr<H2L::ConferenceLookupFailure> message) override
    {
        delivered.push_back(message->getMessageType());
    }
    void operator()(std::unique_ptr<H2L::JoinFailResponse> message) override
    {
        delivered.push_back(message->getMessageType());
    }
    std::unique_ptr<L2H::ApiRequest> lastApiRequest;
};

// Feeds a stream the way a connection does: read what the handler asks for.
void feed(M::Handler& handler, const ByteVector& stream)
{
    ByteVector buffer;
    size_t offset = 0;
    // A call on an empty buffer sets up the first read size, which is 4 for a header as
    // HeaderInPiecesAndDelivery shows.
    handler.deserialise(buffer);
    // A value of 0 bytes is still read, even at the end of the stream.
    while (offset < stream.size() || handler.getNextReadSize() == 0)
    {
        // Clamped to what is left, so the last slice never reaches past the end of the stream.
        const size_t want = std::min<size_t>(handler.getNextReadSize(), stream.size() - offset);
        // New bytes are appended to whatever the handler left unconsumed in the buffer.
        buffer.insert(buffer.end(), stream.begin() + offset, stream.begin() + offset + want);
        offset += want;
        handler.deserialise(buffer);
    }
}

TEST(H2LHandler, EmptyApiRequestValueAndReplyClassesByRootType)
{
    RecordingHandler handler;
    // Header of root type 0x0007 with a value length of 0.
    ByteVector buffer = hex("00070000");
    handler.deserialise(buffer);
    // A zero-length value is still a separate read, so the handler asks for 0 bytes before
    // delivering.
    EXPECT_EQ(handler.getNextReadSize(), 0u);
    buffer.clear();
    // The empty value completes the message, which is delivered; the read size then returns to 4
    // for the next header.
    handler.deserialise(buffer);
    EXPECT_EQ(handler.getNextReadSize(), 4u);
    ASSERT_TRUE(handler.lastApiRequest);
    EXPECT_EQ(handler.lastApiRequest->getRequestId(), 0u);
    EXPECT_TRUE(handler.lastApiRequest->getRequestUri().empty());
    // With no method child present, the getter throws instead of returning an empty value.
    EXPECT_THROW((void)handler.lastApiRequest->getRequestMethod(), H2LExceptions::MalformedMessage);
    // The same reply bytes arrive as the class of their root type.
    feed(handler, concat({hex("00150000"), hex("00090000")}));
    // The expected labels follow stream order: the earlier API request, then one label for each
    // reply header fed above.
    EXPECT_EQ(handler.delivered, (std::vector<std::string>{"L2H::ApiRequest", "H2L::ConferenceLookupFailure",
                                                           "H2L::JoinFailResponse"}));
}

// Splits one serialised message at awkward points to show how the handler counts header bytes it
// still needs.
TEST(H2LHandler, HeaderInPiecesAndDelivery)
{
    M::HealthCheckRequest request;
    request.setRequestTimestamp(77);
    const ByteVector bytes = serialise(request);
    RecordingHandler handler;
    ByteVector buffer;
    handler.deserialise(buffer);
    EXPECT_EQ(handler.getNextReadSize(), 4u);
    // Only one of the four header bytes is given.
    buffer.push_back(bytes[0]);
    handler.deserialise(buffer);
    // The handler keeps the partial header in the buffer and asks only for the three missing
    // bytes.
    EXPECT_EQ(handler.getNextReadSize(), 3u);
    EXPECT_EQ(buffer.size(), 1u) << "the first header byte is kept";
    buffer.insert(buffer.end(), bytes.begin() + 1, bytes.begin() + 4);
    handler.deserialise(buffer);
    // Once the header is whole it is consumed, and the read size becomes its length field, 0x14 =
    // 20.
    EXPECT_EQ(handler.getNextReadSize(), 20u);
    EXPECT_TRUE(buffer.empty());
    buffer.assign(bytes.begin() + 4, bytes.end());
    handler.deserialise(buffer);
    EXPECT_EQ(handler.delivered, std::vector<std::string>{"HealthCheckRequest:77"});
    // After delivery the handler goes back to waiting for a 4-byte header.
    EXPECT_EQ(handler.getNextReadSize(), 4u);
}

TEST(H2LHandler, UnknownTypesAreDroppedAndReadingGoesOn)
{
    M::FileRequest request;
    const ByteVector known = serialise(request);
    // The stream holds headers of types that produce no delivery here (0x0000 and 0x0026 with
    // 10-byte values, 0xffff and 0x0027 with none), interleaved with two file requests. Each
    // skipped value is still read in full, so the next header lines up.
    const ByteVector stream = concat({hex("0000000a"), ByteVector(10, 0xee), hex("0026000a"), ByteVector(10, 0xee),
                                      hex("ffff0000"), known, hex("00270000"), known});
    RecordingHandler handler;
    feed(handler, stream);
    EXPECT_EQ(handler.delivered, (std::vector<std::string>{"L2H::FileRequest", "L2H::FileRequest"}));
}

TEST(H2LHandler, ShortValueAndDecodeFailuresLeaveTheHandlerAsItWas)
{
    RecordingHandler handler;
    // Header 001e0005 announces a 5-byte value.
    ByteVector buffer = hex("001e0005");
    handler.deserialise(buffer);
    // Only 4 of the 5 announced bytes are given.
    buffer = hex("00010000");
    EXPECT_EQ(thrownText<H2LExceptions::NotEnoughData>([&] { handler.deserialise(buffer); }),
              "readingValue: Buffer provided of size 4 bytes does not contain enough data for TLV of size 5 bytes");
    // After the throw the handler still wants the same 5 bytes, so the caller can retry.
    EXPECT_EQ(handler.getNextReadSize(), 5u);
    // The value is now 00 01 00 00 00: tag 1 with an empty value, then one byte that is too short
    // for another child header.
    buffer.push_back(0x00);
    // Now whole, but a name child that overruns nothing and a stray byte.
    EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>([&] { handler.deserialise(buffer); }),
              "Not a TLV header's worth of data left");
    // A decode failure also leaves the read size unchanged, and nothing reaches the handler.
    EXPECT_EQ(handler.getNextReadSize(), 5u);
    EXPECT_TRUE(handler.delivered.empty());
}

TEST(H2LHandler, DirectionNeutralWebSocketDataAndFileUpload)
{
    auto* data = new H2L::WebSocketDataMessage();
    data->setData("hello");
    auto* upload = new H2L::FileUpload("a", 1);
    const uint8_t byte = 'z';
    uint64_t position = 0;
    upload->setDataNoCopy(&byte, 1, position);
    RecordingHandler handler;
    feed(handler, concat({serialise(M::WebSocketDataMessageInternal(data)), serialise(M::FileUpload(upload))}));
    EXPECT_EQ(handler.delivered, (std::vector<std::string>{"WebSocketDataMessageBase", "H2L::FileUpload"}));
    ASSERT_TRUE(handler.lastData);
    EXPECT_EQ(handler.lastData->getData(), "hello");
    // Data built from an H2L record is delivered as the direction-neutral base class, not as
    // H2L::WebSocketDataMessage.
    EXPECT_EQ(dynamic_cast<H2L::WebSocketDataMessage*>(handler.lastData.get()), nullptr);
    ASSERT_TRUE(handler.lastUpload);
    // The borrowed byte survives the trip through the wire bytes.
    EXPECT_EQ(handler.lastUpload->getDataPointer()[0], 'z');
}

// Logger that records only error-level messages, formatted into a 512-byte buffer, which truncates
// longer text.
class CountingLogger : public LoggingInterface
{
public:
    std::vector<std::string> errors;
    void vMessageLog(LOG_LEVEL level, bool, const char* format, va_list args) override
    {
        char text[512];
        vsnprintf(text, sizeof(text), format, args);
        if (level == LOG_LEVEL_ERROR)
        {
            errors.emplace_back(text);
        }
    }
};

// A record class that the factory has no TLV class for, used to drive the failure path.
class OtherRecord : public M::Message
{
public:
    const char* getMessageType() const override { return "Other"; }
};

TEST(H2LFactory, EveryRecordClassFindsItsTlvClass)
{
    struct Case
    {
        std::function<M::Message*()> make;
        M::TLV::RootTlv root;
    };
    using R = M::TLV::RootTlv;
    // Both the H2L and L2H websocket data and unroutable records map to the same internal root
    // type.
    const std::vector<Case> cases = {
        {[] { return new L2H::AuthRequest(); }, R::AuthenticationRequest},
        {[] { return new H2L::AuthResponse(); }, R::AuthenticationResponse},
        {[] { return new L2H::MemberJoinRequest(); }, R::MemberJoinRequest},
        {[] { return new L2H::VisitorJoinRequest(); }, R::VisitorJoinRequest},
        {[] { return new L2H::GuestJoinRequest(); }, R::GuestJoinRequest},
        {[] { return new L2H::ApiRequest(); }, R::ApiRequest},
        {[] { return new H2L::ApiResponse(); }, R::ApiResponse},
        {[] { return new H2L::JoinFailResponse(); }, R::JoinFailResponse},
        {[] { return new H2L::JoinSuccessResponse(); }, R::JoinSuccessResponse},
        {[] { return new H2L::JoinRedirectResponse(); }, R::JoinRedirectResponse},
        {[] { return new L2H::ConferenceLookupRequest(); }, R::ConferenceLookupRequest},
        {[] { return new H2L::ConferenceLookupSuccess(); }, R::ConferenceLookupSuccess},
        {[] { return new H2L::ConferenceLookupFailure(); }, R::ConferenceLookupFailure},
        {[] { return new H2L::Certificate(); }, R::CertificatePush},
        {[] { return new H2L::Configuration(); }, R::ConfigurationPush},
        {[] { return new H2L::WebSocketDataMessage(); }, R::WebSocketDataMessageInternal},
        {[] { return new L2H::WebSocketDataMessage(); }, R::WebSocketDataMessageInternal},
        {[] { return new H2L::WebSocketUnroutableMessage(); }, R::WebSocketUnroutableMessageInternal},
        {[] { return new L2H::WebSocketUnroutableMessage(); }, R::WebSocketUnroutableMessageInternal},
        {[] { return new L2H::WebSocketUpMessage(); }, R::WebSocketUpMessageInternal},
        {[] { return new L2H::WebSocketDownMessage(); }, R::WebSocketDownMessageInternal},
        {[] { return new H2L::WebSocketActivationStatusMessage(); }, R::WebSocketActivationStatusMessageInternal},
        {[] { return new L2H::CallPubsubSubscribe(); }, R::CallPubsubSubscribe},
        {[] { return new L2H::CallPubsubUnsubscribe(); }, R::CallPubsubUnsubscribe},
        {[] { return new H2L::PubsubConfigure(); }, R::PubsubConfigure},
        {[] { return new H2L::PubsubItem(); }, R::PubsubItem},
        {[] { return new H2L::PubsubItemRemoved(); }, R::PubsubItemRemoved},
        {[] { return new L2H::FileRequest(); }, R::FileRequest},
        {[] { return new H2L::FileUpload(); }, R::FileUpload},
        {[] { return new H2L::ServiceRegistration(); }, R::ServiceRegistration},
        {[] { return new L2H::JwtValidationQueryRequest(); }, R::JwtValidationQueryRequest},
        {[] { return new L2H::JwtInvalidationRequest(); }, R::JwtInvalidationRequest},
        {[] { return new L2H::JwtInvalidateAllRequest(); }, R::JwtInvalidateAllRequest},
        {[] { return new H2L::JwtValidationQueryResponse(); }, R::JwtValidationQueryResponse},
        {[] { return new H2L::JwtInvalidationResponse(); }, R::JwtInvalidationResponse},
        {[] { return new H2L::InvalidatedJwtsNotification(); }, R::InvalidatedJwtsNotification},
    };
    auto logger = std::make_shared<CountingLogger>();
    for (const auto& c : cases)
    {
        std::unique_ptr<M::Message> record(c.make());
        const std::string type = record->getMessageType();
        auto tlv = M::generateInternalMessage(record, logger);
        ASSERT_TRUE(tlv) << type;
        EXPECT_EQ(tlv->getRootType(), c.root) << type;
        EXPECT_EQ(record, nullptr) << type << ": the TLV object owns the record now";
    }
    // None of the listed classes causes an error log.
    EXPECT_TRUE(logger->errors.empty());

    std::unique_ptr<M::Message> none;
    EXPECT_EQ(M::generateInternalMessage(none, logger), nullptr);
    std::unique_ptr<M::Message> other = std::make_unique<OtherRecord>();
    EXPECT_EQ(M::generateInternalMessage(other, logger), nullptr);
    EXPECT_NE(other, nullptr) << "an unknown record stays with the caller";
    EXPECT_EQ(logger->errors, (std::vector<std::string>(2, "H2L failed to generate an internal message message!")));
    // A null logger is accepted, and the call still returns null.
    EXPECT_EQ(M::generateInternalMessage(none, nullptr), nullptr);
}
} // namespace
