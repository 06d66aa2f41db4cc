/*
 * Fixes the H2L message encodings byte by byte and checks each TLV class's decoding rules. Tests
 * either build a record, wrap it in its TLV class and serialise it, or hand raw child TLVs to
 * readValue to decode into a fresh TLV. The result is then checked through getExternalMessage or
 * through the JSON from the string conversion. The golden cases fix header and child layout. The
 * limit tests fix field lengths for setters, readers and whole-frame writers. The remaining tests
 * cover ordering, duplicates, unknown tags and malformed values for each message family.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocols/h2l/msgs/msg_call_pubsub_subscription.h"
#include "protocols/h2l/msgs/msg_configuration_push.h"
#include "protocols/h2l/msgs/msg_file_request.h"
#include "protocols/h2l/msgs/msg_file_upload.h"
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

// The two GUIDs are byte-reversed copies of each other, so swapping participant and call GUIDs
// shows up in the bytes. Their text form is what the JSON contains.
const char* const GUID_A = "00112233-4455-6677-8899-aabbccddeeff";
const char* const GUID_B = "ffeeddcc-bbaa-9988-7766-554433221100";

// Reads a value into a fresh TLV of the given class.
template <typename TlvClass>
std::unique_ptr<TlvClass> readValue(const ByteVector& value)
{
    auto tlv = std::make_unique<TlvClass>();
    tlv->deserialiseValue(value.data(), value.size());
    return tlv;
}

TEST(H2LGoldenBytes, MessagesOfTheProtocolTables)
{
    struct Case
    {
        const char* name;
        std::function<ByteVector()> build;
        std::string bytes;
    };
    // Each expected string is a root header (type, value length), then children of tag, length and
    // value, all big-endian.
    const std::vector<Case> cases = {
        {"Identification with empty fields", [] { return serialise(M::Identification()); },
         "00010008" "00010000" "00020000"},
        {"HealthCheckRequest",
         [] {
             // The timestamp is an 8-byte child and the wall clock a 4-byte one, so the value is
             // 12 + 8 = 20 = 0x14.
             M::HealthCheckRequest r;
             r.setRequestTimestamp(0x1122);
             r.setLocalWallClock(0x33);
             return serialise(r);
         },
         "00020014" "000100080000000000001122" "0002000400000033"},
        {"FileUpload of a.txt",
         [] {
             // The children are name (tag 1, "a.txt"), size 10 (tag 2), position 0 (tag 3), the 10
             // data bytes (tag 4) and a last-chunk byte of 01 (tag 5). That gives 9 + 8 + 8 + 14 +
             // 5 = 44 = 0x2c.
             auto* record = new H2L::FileUpload("a.txt", 10);
             const std::string data = "0123456789";
             uint64_t position = 0;
             record->setDataWithCopy(reinterpret_cast<const uint8_t*>(data.data()), data.size(), position);
             return serialise(M::FileUpload(record));
         },
         "001e002c" "00010005612e747874" "000200040000000a" "0003000400000000" "0004000a30313233343536373839"
         "0005000101"},
        {"JwtValidationQueryRequest",
         [] {
             // The unset JWT id still goes out as a 16-byte zero GUID under tag 2, giving 8 + 20 =
             // 28 = 0x1c.
             auto* record = new L2H::JwtValidationQueryRequest();
             record->setRequestId(7);
             return serialise(M::JwtValidationQueryRequest(record));
         },
         "0020001c" "0001000400000007" "00020010" "00000000000000000000000000000000"},
        {"WebSocketUp without tracing",
         [] {
             // Participant (tag 1), call (tag 4) and request id (tag 3) give 20 + 20 + 8 = 48 =
             // 0x30.
             auto* record = new L2H::WebSocketUpMessage();
             record->setParticipantGuid(guidFromText(GUID_A));
             record->setCallGuid(guidFromText(GUID_B));
             record->setRequestId(9);
             return serialise(M::WebSocketUpMessageInternal(record));
         },
         std::string("00120030") + "00010010" + "00112233445566778899aabbccddeeff" + "00040010" +
             "ffeeddccbbaa99887766554433221100" + "0003000400000009"},
        {"WebSocketUp with tracing",
         [] {
             // Once set, the tracing GUID is appended as tag 2, adding 20 bytes for 68 = 0x44.
             auto* record = new L2H::WebSocketUpMessage();
             record->setParticipantGuid(guidFromText(GUID_A));
             record->setCallGuid(guidFromText(GUID_B));
             record->setRequestId(9);
             record->setTracingGuid(guidFromText(GUID_A));
             return serialise(M::WebSocketUpMessageInternal(record));
         },
         std::string("00120044") + "00010010" + "00112233445566778899aabbccddeeff" + "00040010" +
             "ffeeddccbbaa99887766554433221100" + "0003000400000009" + "00020010" +
             "00112233445566778899aabbccddeeff"},
        {"ConfigurationPush with empty texts", [] { return serialise(M::ConfigurationPush()); },
         "001b000c" "00010000" "00020000" "00030000"},
    };
    for (const auto& c : cases)
    {
        // Hex strings are compared so that a mismatch prints readable bytes.
        EXPECT_EQ(toHex(c.build()), toHex(hex(c.bytes))) << c.name;
    }
}

TEST(H2LLimits, SettersAndReadersAtTheLimitAndOneOver)
{
    struct Case
    {
        const char* name;
        size_t limit;
        // Expected error text is "<setText or readText> has length <limit+1> bytes. It cannot
        // exceed <limit> bytes". For PubsubItem, the setter and reader name the field differently.
        std::function<void(std::string)> set;     // null: no setter limit
        std::function<void(const ByteVector&)> read; // reads a value holding the field
        uint16_t tag;
        const char* setText;
        // A tag of 0 marks the path case, whose field is nested inside the node identifier.
        const char* readText;
    };
    // Generic lambda, so one helper serves every TLV class in the table.
    auto readInto = [](auto* tlv, const ByteVector& value) { tlv->deserialiseValue(value.data(), value.size()); };
    const std::vector<Case> cases = {
        {"identifier", 64, [](std::string v) { M::Identification().setIdentifier(std::move(v)); },
         [&](const ByteVector& v) { M::Identification t; readInto(&t, v); }, 1, "Identification::identifier",
         "Identification::identifier"},
        {"name", 64, [](std::string v) { M::Identification().setName(std::move(v)); },
         [&](const ByteVector& v) { M::Identification t; readInto(&t, v); }, 2, "Identification::name",
         "Identification::name"},
        {"websocket data", 64511, [](std::string v) { L2H::WebSocketDataMessage().setData(std::move(v)); },
         [&](const ByteVector& v) { M::WebSocketDataMessageInternal t; readInto(&t, v); }, 2,
         "WebSocketDataMessage::data", "WebSocketDataMessage::data"},
        {"item id", 48, [](std::string v) { H2L::PubsubItem().setItemId(std::move(v)); },
         [&](const ByteVector& v) { M::PubsubItem t; readInto(&t, v); }, 2, "PubsubMessage::itemId",
         "PubsubItem::id"},
        {"item info", 10240, [](std::string v) { H2L::PubsubItem().setItemInfo(std::move(v)); },
         [&](const ByteVector& v) { M::PubsubItem t; readInto(&t, v); }, 3, "PubsubMessage::itemInfo",
         "PubsubItem::info"},
        {"removed item id", 48, [](std::string v) { H2L::PubsubItemRemoved().setItemId(std::move(v)); },
         [&](const ByteVector& v) { M::PubsubItemRemoved t; readInto(&t, v); }, 2, "PubsubMessage::itemId",
         "PubsubItem::id"},
        {"service", 64, nullptr, [&](const ByteVector& v) { M::ServiceRegistration t; readInto(&t, v); }, 3, "",
         "ServiceRegistration::services"},
        {"path", 128, [](std::string v) { H2L::PubsubItem().setPath(std::move(v)); },
         [&](const ByteVector& v) { M::PubsubConfigure t; readInto(&t, v); }, 0, "PubsubMessage::path",
         "PubsubMessage::path"},
        {"username", 200, [](std::string v) { M::AuthenticatedMessage().setUsername(std::move(v)); }, nullptr, 0,
         "AuthenticatedMessage::username", ""},
    };
    for (const auto& c : cases)
    {
        const std::string overText = std::to_string(c.limit + 1);
        const std::string limitText = std::to_string(c.limit);
        if (c.set)
        {
            // A value of exactly the limit must be accepted.
            EXPECT_NO_THROW(c.set(std::string(c.limit, 'x'))) << c.name;
            EXPECT_EQ(thrownText<H2LExceptions::LengthExceeded>([&] { c.set(std::string(c.limit + 1, 'x')); }),
                      std::string(c.setText) + " has length " + overText + " bytes. It cannot exceed " + limitText +
                          " bytes")
                << c.name;
        }
        if (c.read)
        {
            // The path lives inside the node identifier, tag 1 of its message.
            auto valueOf = [&](size_t n) {
                const std::string field(n, 'y');
                // For the path, the field is tag 2 inside child tag 1, which is the node
                // identifier.
                return c.tag == 0 ? child(1, child(2, field)) : child(c.tag, field);
            };
            EXPECT_NO_THROW(c.read(valueOf(c.limit))) << c.name;
            EXPECT_EQ(thrownText<H2LExceptions::LengthExceeded>([&] { c.read(valueOf(c.limit + 1)); }),
                      std::string(c.readText) + " has length " + overText + " bytes. It cannot exceed " + limitText +
                          " bytes")
                << c.name;
        }
    }
}

TEST(H2LLimits, FieldKeepsItsValueWhenTheSetterRefuses)
{
    H2L::PubsubItem item;
    item.setItemId("keep");
    // 49 is one over the item id limit of 48; the setter throws before storing, so "keep" remains.
    EXPECT_THROW(item.setItemId(std::string(49, 'z')), H2LExceptions::LengthExceeded);
    EXPECT_EQ(item.getItemId(), "keep");
    L2H::WebSocketDataMessage data;
    data.setData("payload");
    // 64512 is one over the data limit of 64511.
    EXPECT_THROW(data.setData(std::string(64512, 'z')), H2LExceptions::LengthExceeded);
    EXPECT_EQ(data.getData(), "payload");
}

TEST(H2LLimits, WritersRefuseMessagesTooLongToFrame)
{
    // The sentinel byte makes any partial write visible as a size above 1.
    ByteVector out = {0x55};
    auto expectRefused = [&](const M::TLV& tlv, const char* name) {
        EXPECT_THROW(M::serialiseMessage(tlv, out), H2LExceptions::LengthExceeded) << name;
        EXPECT_THROW(tlv.serialiseValue(out), H2LExceptions::LengthExceeded) << name;
        EXPECT_EQ(out.size(), 1u) << name << " appended bytes before refusing";
    };
    {
        auto* r = new H2L::Configuration();
        r->setPublicConfiguration(std::string(65524, 'a'));
        expectRefused(M::ConfigurationPush(r), "ConfigurationPush");
        auto* fits = new H2L::Configuration();
        fits->setPublicConfiguration(std::string(65523, 'a'));
        ByteVector ok;
        M::serialiseMessage(M::ConfigurationPush(fits), ok);
        EXPECT_EQ(ok.size(), 4u + 65535u);
    }
    {
        auto* r = new H2L::FileUpload("f", 1);
        // The other children take 30 bytes (name 5, size 8, position 8, last-chunk 5, data header
        // 4), so this data makes the value 65536.
        const std::vector<uint8_t> big(65535 - 30 + 1, 1);
        r->setDataOnly(big.data(), big.size());
        expectRefused(M::FileUpload(r), "FileUpload");
    }
    {
        auto* r = new L2H::FileRequest();
        for (int i = 0; i < 3; ++i)
        {
            // Three 30000-byte names, each with a 4-byte child header, make 90012 bytes.
            r->addFile(std::string(30000, 'f'));
        }
        expectRefused(M::FileRequest(r), "FileRequest");
    }
    {
        auto* r = new L2H::JwtInvalidateAllRequest();
        // The request id child (8) and the username header (4) take 12 bytes, so the value reaches
        // 65536.
        r->setUsername(std::string(65535 - 12 + 1, 'u'));
        expectRefused(M::JwtInvalidateAllRequest(r), "JwtInvalidateAllRequest");
    }
    {
        auto* r = new H2L::InvalidatedJwtsNotification();
        ZqGuid id;
        zq_guid_generate(&id);
        // Each id is a 20-byte child.
        r->setInvalidatedJwtIds(std::vector<ZqGuid>(3277, id)); // 65540 bytes
        expectRefused(M::InvalidatedJwtsNotification(r), "InvalidatedJwtsNotification");
    }
    {
        auto* r = new H2L::ServiceRegistration();
        for (int i = 0; i < 2000; ++i)
        {
            // Names are made distinct so that the record, which drops duplicates, keeps all 2000
            // of them.
            r->addService(std::string(40, 'a') + std::to_string(i));
        }
        expectRefused(M::ServiceRegistration(r), "ServiceRegistration");
    }
}

TEST(H2LServiceRegistration, OrderDuplicatesAndJson)
{
    auto* record = new H2L::ServiceRegistration();
    record->addService("b");
    record->addService("a");
    record->addService("a");
    M::ServiceRegistration tlv(record);
    // Services are kept sorted with duplicates collapsed: two one-byte flags, then tag 3 for "a"
    // and for "b", 4 × 5 = 20 = 0x14 bytes.
    EXPECT_EQ(toHex(serialise(tlv)), "001f0014" "0001000100" "0002000100" "0003000161" "0003000162");
    EXPECT_EQ(static_cast<std::string>(tlv), R"({"authentication":false,"conferencing":false,"services":["a","b"]})");

    M::ServiceRegistration empty;
    EXPECT_EQ(toHex(serialise(empty)), "001f000a" "0001000100" "0002000100");
    EXPECT_EQ(empty.toJson()["services"], nlohmann::json::array());

    auto read = readValue<M::ServiceRegistration>(
        concat({child(3, "z"), child(2, hex("01")), child(3, "m"), child(3, "z"), child(9, "?")}));
    EXPECT_TRUE(read->getExternalMessage()->getConferencing());
    EXPECT_FALSE(read->getExternalMessage()->getAuthentication());
    EXPECT_EQ(read->getExternalMessage()->getServices(), (std::set<std::string>{"m", "z"}));
}

TEST(H2LConfigurationPush, TagsAndJson)
{
    auto read = readValue<M::ConfigurationPush>(child(2, "pub"));
    auto& record = *read->getExternalMessage();
    EXPECT_EQ(record.getPublicConfiguration(), "pub");
    // Configuration texts with no child read as empty.
    EXPECT_EQ(record.getProtectedConfiguration(), "");
    EXPECT_EQ(record.getPrivateConfiguration(), "");

    // Tag 1 is private, 3 protected and 2 public. A repeated tag 2 keeps its later value, so "x"
    // is replaced by "pub".
    auto all = readValue<M::ConfigurationPush>(concat({child(1, "priv"), child(3, "prot"), child(2, "x"), child(2, "pub")}));
    EXPECT_EQ(static_cast<std::string>(*all), R"({"private":"priv","protected":"prot","public":"pub"})");
    std::string taken = std::move(all->getExternalMessage()->takePrivateConfiguration());
    EXPECT_EQ(taken, "priv");
}

TEST(H2LFileUpload, ChunkingOfSources)
{
    struct Case
    {
        size_t length;
        std::vector<uint64_t> chunks;
    };
    // Each call hands out at most 32768 bytes from position and advances it. An empty source gives
    // one empty last chunk, and 70000 splits as 32768 + 32768 + 4464.
    const std::vector<Case> cases = {
        {0, {0}},
        {32768, {32768}},
        {32769, {32768, 1}},
        {70000, {32768, 32768, 4464}},
    };
    for (const auto& c : cases)
    {
        std::vector<uint8_t> source(c.length);
        for (size_t i = 0; i < source.size(); ++i)
        {
            source[i] = static_cast<uint8_t>(i * 7);
        }
        for (bool copy : {false, true})
        {
            uint64_t position = 0;
            std::vector<uint8_t> rebuilt(c.length, 0);
            for (size_t n = 0; n < c.chunks.size(); ++n)
            {
                // A fresh upload for each chunk; only the caller's position variable carries
                // progress between chunks.
                H2L::FileUpload upload("f", c.length);
                const uint64_t start = position;
                if (copy)
                {
                    upload.setDataWithCopy(source.data(), source.size(), position);
                }
                else
                {
                    upload.setDataNoCopy(source.data(), source.size(), position);
                }
                EXPECT_EQ(upload.getPosition(), start);
                EXPECT_EQ(upload.getDataSize(), c.chunks[n]) << c.length << " chunk " << n;
                // The last-chunk flag is set only on the chunk that reaches the end of the source.
                EXPECT_EQ(upload.getLastChunk(), n + 1 == c.chunks.size()) << c.length << " chunk " << n;
                if (c.chunks[n] > 0)
                {
                    // Borrowed bytes point into the source; copied ones do not.
                    EXPECT_EQ(copy, upload.getDataPointer() != source.data() + start);
                }
                // Through the wire and into the destination.
                auto* record = new H2L::FileUpload(std::move(upload));
                const ByteVector bytes = serialise(M::FileUpload(record));
                // Drops the 4-byte root header, which readValue does not expect.
                auto read = readValue<M::FileUpload>(ByteVector(bytes.begin() + 4, bytes.end()));
                // saveData writes the chunk at the record's position in the destination and
                // returns the count written, so the chunks rebuild the source.
                EXPECT_EQ(read->getExternalMessage()->saveData(rebuilt.data(), rebuilt.size()), c.chunks[n]);
            }
            EXPECT_EQ(position, c.length);
            EXPECT_EQ(rebuilt, source);
        }
    }
}

TEST(H2LFileUpload, SaveDataBoundsAndReading)
{
    const std::vector<uint8_t> source = {1, 2, 3, 4, 5};
    H2L::FileUpload upload;
    uint64_t position = 2;
    // Starting at position 2 of a 5-byte source, the chunk is bytes 3, 4, 5.
    upload.setDataWithCopy(source.data(), source.size(), position);
    std::vector<uint8_t> destination(5, 0);
    // Position 2 plus 3 bytes needs 5, more than the 4 offered, so nothing is written and 0 is
    // returned.
    EXPECT_EQ(upload.saveData(destination.data(), 4), 0u);
    EXPECT_EQ(destination, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(upload.saveData(destination.data(), 5), 3u);
    EXPECT_EQ(destination, (std::vector<uint8_t>{0, 0, 3, 4, 5}));

    // A position past the source gives an empty last chunk, not a read beyond it.
    uint64_t past = 9;
    upload.setDataNoCopy(source.data(), source.size(), past);
    EXPECT_EQ(upload.getDataSize(), 0u);
    EXPECT_TRUE(upload.getLastChunk());

    // A huge position never wraps the bounds check.
    H2L::FileUpload hostile;
    // Adding the 2-byte size to UINT64_MAX would wrap to a small number; saveData still refuses.
    hostile.setDataOnly(source.data(), 2);
    hostile.setPosition(UINT64_MAX);
    EXPECT_EQ(hostile.saveData(destination.data(), destination.size()), 0u);

    // Only name and size are given: no data, position 0, and last chunk false while tag 5 is
    // absent.
    auto noData = readValue<M::FileUpload>(concat({child(1, "n"), child(2, hex("00000010"))}));
    EXPECT_EQ(noData->getExternalMessage()->getDataSize(), 0u);
    EXPECT_EQ(noData->getExternalMessage()->saveData(destination.data(), destination.size()), 0u);
    EXPECT_EQ(static_cast<std::string>(*noData),
              R"({"dataLength":0,"fileName":"n","fileSize":16,"lastChunk":false,"position":0})");

    // Tag 3 is the position, and it must be exactly 4 bytes.
    EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>([] { readValue<M::FileUpload>(child(3, hex("0000000000"))); }),
              "Serialised type of invalid length: 5 != 4");
    // Tag 5 is the last-chunk flag; the byte 02 is rejected as a bool.
    EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>([] { readValue<M::FileUpload>(child(5, hex("02"))); }),
              "Not valid value used to serialise a bool");
}

TEST(H2LFileRequest, ListOrderAndJson)
{
    M::FileRequest empty;
    // An empty file list serialises to the header alone.
    EXPECT_EQ(toHex(serialise(empty)), "001d0000");
    EXPECT_EQ(static_cast<std::string>(empty), R"({"files":[]})");
    // Unlike services, files keep their order and duplicates; the unknown tag 2 is skipped.
    auto read = readValue<M::FileRequest>(concat({child(1, "b"), child(2, "skip"), child(1, "a"), child(1, "b")}));
    EXPECT_EQ(read->getExternalMessage()->getFiles(), (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(static_cast<std::string>(*read), R"({"files":["b","a","b"]})");
}

TEST(H2LWebSocket, RelayMessages)
{
    const ByteVector participant = child(1, hex("00112233445566778899aabbccddeeff"));
    // An empty data child is accepted, and it reads back as an empty string.
    auto data = readValue<M::WebSocketDataMessageInternal>(concat({participant, child(2, "")}));
    EXPECT_EQ(data->getExternalMessage()->getData(), "");
    EXPECT_EQ(static_cast<std::string>(*data), std::string(R"({"data":"","participantGuid":")") + GUID_A + "\"}");

    auto* l2h = new L2H::WebSocketDataMessage();
    l2h->setParticipantGuid(guidFromText(GUID_A));
    // The participant child (20) plus the empty data child (4) make 24 = 0x18.
    EXPECT_EQ(toHex(serialise(M::WebSocketDataMessageInternal(l2h))), "000f0018" + toHex(participant) + "00020000");

    for (auto tlv : std::vector<std::shared_ptr<M::TLV>>{
             std::make_shared<M::WebSocketUnroutableMessageInternal>(), std::make_shared<M::WebSocketDownMessageInternal>()})
    {
        tlv->deserialiseValue(participant.data(), participant.size());
        // Carrying only the participant child, each of these messages serialises to 20 value
        // bytes.
        EXPECT_EQ(tlv->getSerialisedSize(), 20);
        EXPECT_EQ(static_cast<std::string>(*tlv), std::string(R"({"participantGuid":")") + GUID_A + "\"}");
    }

    // Children may come in any order: tag 3 is request id and tag 4 the call GUID. The JSON writes
    // the request id as a string.
    auto up = readValue<M::WebSocketUpMessageInternal>(
        concat({child(3, hex("00000005")), child(4, hex("ffeeddccbbaa99887766554433221100")), participant}));
    EXPECT_EQ(static_cast<std::string>(*up), std::string(R"({"callGuid":")") + GUID_B +
                                                 R"(","participantGuid":")" + GUID_A + R"(","requestId":"5"})");

    auto on = readValue<M::WebSocketActivationStatusMessageInternal>(concat({participant, child(2, hex("01"))}));
    EXPECT_TRUE(on->getExternalMessage()->getActivated());
    EXPECT_EQ(static_cast<std::string>(*on), std::string(R"({"activated":true,"participantGuid":")") + GUID_A + "\"}");
    EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>(
                  [] { readValue<M::WebSocketActivationStatusMessageInternal>(child(2, hex("02"))); }),
              "Not valid value used to serialise a bool");
    // A GUID child must hold exactly 16 bytes.
    EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>(
                  [] { readValue<M::WebSocketDownMessageInternal>(child(1, hex("0011"))); }),
              "Length of serialised GUID is 2 != 16");
}

TEST(H2LPubsub, NodeMessagesAndSubscriptions)
{
    auto* item = new H2L::PubsubItem();
    item->setCallGuid(guidFromText(GUID_A));
    item->setPath("/p");
    M::PubsubItem itemTlv(item);
    // The node identifier (tag 1, 0x1a = 26 bytes) holds the call GUID (20) and path "/p" (6).
    // Empty item id (tag 2) and info (tag 3) follow, for 26 + 4 + 8 = 38 = 0x26.
    EXPECT_EQ(toHex(serialise(itemTlv)), "0019" "0026" "0001001a" "00010010" "00112233445566778899aabbccddeeff"
                                         "00020002" "2f70" "00020000" "00030000");
    EXPECT_EQ(static_cast<std::string>(itemTlv), std::string(R"({"identifier":{"callGuid":")") + GUID_A +
                                                     R"(","path":"/p"},"itemId":"","itemInfo":""})");

    // Unknown tags inside and outside the node identifier are skipped.
    const ByteVector node = child(1, concat({child(9, "?"), child(2, "/n"), child(1, hex("ffeeddccbbaa99887766554433221100"))}));
    // The unknown top-level tag 7 is skipped, and cacheMessages reads false when not given.
    auto configure = readValue<M::PubsubConfigure>(concat({child(7, ""), node}));
    EXPECT_FALSE(configure->getExternalMessage()->getCacheMessages());
    EXPECT_EQ(configure->getExternalMessage()->getPath(), "/n");
    EXPECT_EQ(static_cast<std::string>(*configure), std::string(R"({"cacheMessages":false,"identifier":{"callGuid":")") +
                                                        GUID_B + R"(","path":"/n"}})");

    auto removed = readValue<M::PubsubItemRemoved>(concat({node, child(2, "id1")}));
    EXPECT_EQ(removed->getExternalMessage()->getItemId(), "id1");

    // The node identifier holds 3 bytes, short of one child header.
    const ByteVector brokenNode = child(1, hex("000200"));
    EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>([&] { readValue<M::PubsubItem>(brokenNode); }),
              "Not a TLV header's worth of data left");

    H2L::PubsubConfigure record;
    M::NodeIdentifier identifier(&record);
    // NodeIdentifier exists only nested inside a pubsub message, so asking it for a root type
    // throws.
    EXPECT_EQ(thrownText<H2LExceptions::InvalidRootTLV>([&] { identifier.getRootType(); }),
              "Can't create NodeIdentifier as root TLV");

    auto* subscribe = new L2H::CallPubsubSubscribe();
    subscribe->setCallGuid(guidFromText(GUID_A));
    M::CallPubsubSubscribe subscribeTlv(subscribe);
    EXPECT_EQ(toHex(serialise(subscribeTlv)), "00160014" "00010010" "00112233445566778899aabbccddeeff");
    EXPECT_EQ(static_cast<std::string>(subscribeTlv), std::string(R"({"callGuid":")") + GUID_A + "\"}");
    M::CallPubsubUnsubscribe unsubscribe;
    EXPECT_EQ(unsubscribe.getRootType(), M::TLV::RootTlv::CallPubsubUnsubscribe);
}

TEST(H2LJwt, QueriesAnswersAndNotifications)
{
    auto* invalidation = new L2H::JwtInvalidationRequest();
    invalidation->setRequestId(3);
    M::JwtInvalidationRequest plain(invalidation);
    const ByteVector untraced = serialise(plain);
    // The TLV was built from this record pointer, so the tracing GUID set after wrapping is
    // visible to it, yet the bytes do not change.
    invalidation->setTracingGuid(guidFromText(GUID_A));
    EXPECT_EQ(serialise(plain), untraced) << "the tracing GUID never travels";
    EXPECT_EQ(static_cast<std::string>(plain),
              R"({"jwtId":"00000000-0000-0000-0000-000000000000","requestId":"3"})");

    auto valid = readValue<M::JwtValidationQueryResponse>(child(1, hex("00000009")));
    // With no tag 2, jwtValid reads as false.
    EXPECT_FALSE(valid->getExternalMessage()->getJwtValid());
    EXPECT_EQ(static_cast<std::string>(*valid), R"({"jwtValid":false,"requestId":"9"})");
    EXPECT_THROW(readValue<M::JwtValidationQueryResponse>(child(2, hex("02"))), H2LExceptions::MalformedMessage);

    auto twice = readValue<M::JwtInvalidationResponse>(
        concat({child(1, hex("00000001")), child(2, hex("01")), child(1, hex("00000002"))}));
    EXPECT_EQ(twice->getExternalMessage()->getRequestId(), 2u);
    EXPECT_TRUE(twice->getExternalMessage()->getJwtInvalidated());

    auto* all = new L2H::JwtInvalidateAllRequest();
    all->setRequestId(5);
    all->setUsername("alice");
    all->setTracingGuid(guidFromText(GUID_A));
    M::JwtInvalidateAllRequest allTlv(all);
    EXPECT_EQ(static_cast<std::string>(allTlv), R"({"requestId":"5","username":"alice"})");
    // Request id child 8 plus username child 4 + 5 = 17; the tracing GUID adds nothing.
    EXPECT_EQ(allTlv.getSerialisedSize(), 17);

    // An empty value decodes to an empty id list.
    auto none = readValue<M::InvalidatedJwtsNotification>({});
    EXPECT_TRUE(none->getExternalMessage()->getInvalidatedJwtIds().empty());
    EXPECT_EQ(toHex(serialise(*none)), "00250000");
    EXPECT_EQ(static_cast<std::string>(*none), R"({"invalidatedJwtIds":[]})");
    const ByteVector id = child(1, hex("00112233445566778899aabbccddeeff"));
    // Duplicate ids are both kept, and the unknown tag 2 is skipped.
    auto dup = readValue<M::InvalidatedJwtsNotification>(concat({id, child(2, "x"), id}));
    EXPECT_EQ(dup->getExternalMessage()->getInvalidatedJwtIds().size(), 2u);
}
} // namespace
