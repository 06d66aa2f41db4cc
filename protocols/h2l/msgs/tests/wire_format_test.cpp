/*
 * Tests that fix the H2L TLV wire format. Each child is a two-byte big-endian tag, a two-byte
 * big-endian length and the value bytes, and integers inside are big-endian. Readers check the
 * exact width and throw MalformedMessage or LengthExceeded with exact texts. Walking a value hands
 * each child to deserialiseDispatch in order. Text conversion is sorted, compact JSON with
 * credentials redacted. Byte buffers are built and compared through the hex, toHex, child, concat
 * and serialise helpers. The Identification and HealthCheck messages are then checked on the wire,
 * in JSON and at their limits.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "common/ip_address/ip_address.h"
#include "protocols/h2l/msgs/msg_health_check.h"
#include "protocols/h2l/msgs/msg_identification.h"
#include "protocols/h2l/msgs/msg_json.h"
#include "protocols/h2l/msgs/msg_message.h"
#include "protocols/h2l/msgs/tests/h2l_test_support.h"

namespace
{
using namespace h2l_test;
using H2LProtocol::Messages::JsonObject;
using H2LProtocol::Messages::Length;
using H2LProtocol::Messages::Message;
using H2LProtocol::Messages::TLV;
using H2LProtocol::Messages::Type;

// Records every child the walk hands over.
class RecordingTlv : public TLV
{
public:
    // Holds each child as (tag, copy of its value bytes), in the order the walk delivers them.
    std::vector<std::pair<Type, ByteVector>> children;
    // Stub overrides that make the class concrete; only the dispatch below matters.
    RootTlv getRootType() const override { return RootTlv::FileRequest; }
    Length getSerialisedSize() const override { return 0; }
    void serialiseValue(ByteVector&) const override {}
    JsonObject toJson() const override { return JsonObject::object(); }
    // Copies exactly length bytes from value, so the recorded bytes still exist after the source
    // buffer is gone.
    void deserialiseDispatch(const uint8_t* value, Type tag, Length length) override
    {
        children.emplace_back(tag, ByteVector(value, value + length));
    }
};

// Renders a fixed JSON object; for the base's text conversion.
class FixedJsonTlv : public RecordingTlv
{
public:
    // Whatever is stored here is what the base's std::string conversion renders.
    JsonObject value;
    JsonObject toJson() const override { return value; }
};

TEST(H2LWireFormat, IntegerChildrenAreBigEndianWithHeaders)
{
    ByteVector out;
    // Each writer appends the tag and the value width as a header, so 0xab under tag 1 becomes
    // 0001 0001 ab.
    TLV::serialise_uint8_t(out, 1, 0xab);
    TLV::serialise_uint16_t(out, 2, 0x1234);
    TLV::serialise_uint32_t(out, 3, 0x89abcdef);
    // Tag 0x0102 appears as 0102, which shows the tag is also written big-endian.
    TLV::serialise_uint64_t(out, 0x0102, 0x0011223344556677ULL);
    // An enum is one byte wide: 0x1ff keeps only its low byte, ff, under a length of 0001.
    TLV::serialiseEnum(out, 5, 0x1ff);
    TLV::serialiseBool(out, 6, true);
    EXPECT_EQ(toHex(out), "00010001ab"
                          "000200021234"
                          "0003000489abcdef"
                          "010200080011223344556677"
                          "00050001ff"
                          "0006000101");
    // The overloads without a tag append only the raw big-endian value and no header.
    ByteVector bare;
    TLV::serialise_uint8_t(bare, uint8_t{1});
    TLV::serialise_uint16_t(bare, uint16_t{0x0203});
    TLV::serialise_uint32_t(bare, uint32_t{0x04050607});
    TLV::serialise_uint64_t(bare, uint64_t{0x08090a0b0c0d0e0fULL});
    EXPECT_EQ(toHex(bare), "0102030405060708090a0b0c0d0e0f");

    const ByteVector values = hex("0102030405060708090a0b0c0d0e0f");
    // Each read with a position advances it by the width read: 1+2+4+8 = 15.
    uint32_t position = 0;
    EXPECT_EQ(TLV::deserialise_uint8_t(values.data(), 1, &position), 1);
    EXPECT_EQ(TLV::deserialise_uint16_t(values.data(), 2, &position), 0x0203);
    EXPECT_EQ(TLV::deserialise_uint32_t(values.data(), 4, &position), 0x04050607u);
    EXPECT_EQ(TLV::deserialise_uint64_t(values.data(), 8, &position), 0x08090a0b0c0d0e0fULL);
    EXPECT_EQ(position, 15u);
    // Without a position the read starts at the first byte, giving 0x0102.
    EXPECT_EQ(TLV::deserialise_uint16_t(values.data(), 2), 0x0102);
    const ByteVector enumByte = {0xff};
    EXPECT_EQ(TLV::deserialiseEnum(enumByte.data(), 1), 0xff);
}

TEST(H2LWireFormat, ReaderFailureTexts)
{
    // 32 bytes cover every width tried, so only the length check can fail. The byte 0x02 is not
    // accepted as a bool value.
    const ByteVector bytes(32, 0x02);
    const uint8_t* p = bytes.data();
    struct Case
    {
        std::function<void()> read;
        const char* text;
    };
    // Each case passes a wrong width. The text reports the width given and then the width
    // expected, for example 4 != 2 for a uint16.
    const std::vector<Case> cases = {
        {[&] { TLV::deserialise_uint16_t(p, 4); }, "Serialised type of invalid length: 4 != 2"},
        {[&] { TLV::deserialise_uint32_t(p, 0); }, "Serialised type of invalid length: 0 != 4"},
        {[&] { TLV::deserialise_uint8_t(p, 2); }, "Serialised type of invalid length: 2 != 1"},
        {[&] { TLV::deserialise_uint64_t(p, 7); }, "Serialised type of invalid length: 7 != 8"},
        {[&] { TLV::deserialiseEnum(p, 0); }, "Serialised type of invalid length: 0 != 1"},
        {[&] { TLV::deserialiseBool(p, 1, "x"); }, "Not valid value used to serialise a bool"},
        {[&] { TLV::deserialiseBool(p, 2, "x"); }, "Not enough data to deserialise bool"},
        {[&] { TLV::deserialiseGuid(p, 15); }, "Length of serialised GUID is 15 != 16"},
        {[&] { TLV::deserialiseGuid(p, 17); }, "Length of serialised GUID is 17 != 16"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>(c.read), c.text);
    }
}

TEST(H2LWireFormat, StringsGuidsAndAddresses)
{
    ByteVector out;
    // An empty string still writes a full header with length 0000.
    TLV::serialiseString(out, 7, "");
    // The embedded NUL is kept, so the value is 61 00 62 with length 3.
    TLV::serialiseString(out, 8, std::string("a\0b", 3));
    EXPECT_EQ(toHex(out), "00070000" "00080003610062");
    // An offset of 8 skips the first child's header (it has no value) and the second child's
    // header.
    EXPECT_EQ(TLV::deserialiseString(out.data() + 8, 3, 64, "f"), std::string("a\0b", 3));

    const std::string s65(65, 'x');
    const auto* b65 = reinterpret_cast<const uint8_t*>(s65.data());
    // With a maximum of 0, a 65-byte string is accepted.
    EXPECT_EQ(TLV::deserialiseString(b65, 65, 0, "f").size(), 65u);
    EXPECT_EQ(TLV::deserialiseString(b65, 64, 64, "f").size(), 64u);
    // The field name passed in is placed at the start of the LengthExceeded text.
    EXPECT_EQ(thrownText<H2LExceptions::LengthExceeded>([&] { TLV::deserialiseString(b65, 65, 64, "A::b"); }),
              "A::b has length 65 bytes. It cannot exceed 64 bytes");

    // The GUID is written as its 16 bytes in the same order as the text form.
    const ZqGuid guid = guidFromText("00112233-4455-6677-8899-aabbccddeeff");
    ByteVector g;
    TLV::serialiseGuid(g, 1, guid);
    EXPECT_EQ(toHex(g), "00010010" "00112233445566778899aabbccddeeff");
    const ZqGuid back = TLV::deserialiseGuid(g.data() + 4, 16);
    EXPECT_TRUE(zq_guids_equal(&guid, &back));

    IpAddress v4;
    ASSERT_TRUE(ipAddressFromString(&v4, std::string("10.1.2.3")));
    IpAddress v6;
    ASSERT_TRUE(ipAddressFromString(&v6, std::string("2001:db8::1")));
    IpAddress invalid;
    ipAddressMakeInvalid(&invalid);
    ByteVector a;
    TLV::serialiseIpAddress(a, 1, v4);
    TLV::serialiseIpAddress(a, 2, invalid);
    // IPv4 writes a 4-byte value. An invalid address writes a header with length 0000 and no
    // value.
    EXPECT_EQ(toHex(a), "000100040a010203" "00020000");
    // Sizes include the 4-byte header: 4+4 = 8 for IPv4, 4+16 = 20 for IPv6 and 4+0 = 4 for an
    // invalid address.
    EXPECT_EQ(TLV::getSerialisedSizeIpAddress(v4), 8u);
    EXPECT_EQ(TLV::getSerialisedSizeIpAddress(v6), 20u);
    EXPECT_EQ(TLV::getSerialisedSizeIpAddress(invalid), 4u);
    ByteVector a6;
    TLV::serialiseIpAddress(a6, 1, v6);
    IpAddress r6 = TLV::deserialiseIpAddress(a6.data() + 4, 16);
    EXPECT_TRUE(ipAddressesEqual(&r6, &v6));
    IpAddress r4 = TLV::deserialiseIpAddress(a.data() + 4, 4);
    EXPECT_TRUE(ipAddressesEqual(&r4, &v4));
    // Lengths other than 4 or 16 give an invalid address instead of throwing.
    EXPECT_EQ(TLV::deserialiseIpAddress(a.data(), 0).type, IpAddress::IP_ADDRESS_INVALID);
    EXPECT_EQ(TLV::deserialiseIpAddress(a.data(), 5).type, IpAddress::IP_ADDRESS_INVALID);
}

TEST(H2LWireFormat, WritersRefuseValuesOverTheLengthField)
{
    // The leading 0xaa shows whether a refused write appends any bytes.
    ByteVector out = {0xaa};
    // 65536 bytes do not fit the 16-bit length field.
    EXPECT_THROW(TLV::serialiseString(out, 1, std::string(65536, 'x')), H2LExceptions::LengthExceeded);
    EXPECT_EQ(out.size(), 1u) << "a refused value must append nothing";
    TLV::serialiseString(out, 1, std::string(65535, 'x'));
    EXPECT_EQ(out.size(), 1u + 4u + 65535u);
    // Bytes 3 and 4 hold the length field after 0xaa and the tag 0001, so 65535 is written as
    // ffff.
    EXPECT_EQ(out[3], 0xff);
    EXPECT_EQ(out[4], 0xff);
}

TEST(H2LWireFormat, WalkingAValue)
{
    RecordingTlv tlv;
    // The unknown tag 99 with an empty value is still handed to dispatch. The walk itself does not
    // filter by tag.
    const ByteVector value = concat({child(1, "ab"), child(99, ""), child(2, "c")});
    tlv.deserialiseValue(value.data(), value.size());
    ASSERT_EQ(tlv.children.size(), 3u);
    EXPECT_EQ(tlv.children[0].first, 1);
    EXPECT_EQ(tlv.children[1].first, 99);
    EXPECT_EQ(tlv.children[2].second, ByteVector{'c'});

    RecordingTlv empty;
    // A null pointer with length 0 dispatches nothing.
    empty.deserialiseValue(nullptr, 0);
    EXPECT_TRUE(empty.children.empty());

    // Only two bytes follow the first child, fewer than the four a header needs.
    const ByteVector shortHeader = concat({child(1, "ab"), hex("0002")});
    RecordingTlv a;
    EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>(
                  [&] { a.deserialiseValue(shortHeader.data(), shortHeader.size()); }),
              "Not a TLV header's worth of data left");
    // Children dispatched before the throw stay recorded.
    EXPECT_EQ(a.children.size(), 1u) << "children before the fault are kept";

    // The child declares 3 value bytes, but after pop_back only 2 remain.
    ByteVector overrun = child(1, "abc");
    overrun.pop_back();
    RecordingTlv b;
    EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>([&] { b.deserialiseValue(overrun.data(), overrun.size()); }),
              "Less than the supposed length of this TLV left");
}

TEST(H2LWireFormat, FramingHeaders)
{
    ByteVector out;
    // A length of 0x12345678 keeps only its low 16 bits, so the header is 0102 5678.
    H2LProtocol::Messages::serialiseHeader(out, 0x0102, 0x12345678ULL);
    EXPECT_EQ(toHex(out), "01025678");
    Type type = 0;
    Length length = 0;
    uint32_t position = 0;
    // Reads from the vector at position and then moves position past the 4 header bytes.
    H2LProtocol::Messages::deserialiseHeader(out, type, length, position);
    EXPECT_EQ(type, 0x0102);
    EXPECT_EQ(length, 0x5678);
    EXPECT_EQ(position, 4u);
    // At position 4 no bytes remain, and at position 1 only 3 remain. Both cases throw
    // std::out_of_range.
    EXPECT_THROW(H2LProtocol::Messages::deserialiseHeader(out, type, length, position), std::out_of_range);
    position = 1;
    EXPECT_THROW(H2LProtocol::Messages::deserialiseHeader(out, type, length, position), std::out_of_range);
}

TEST(H2LWireFormat, ValidatingSetters)
{
    std::string field = "old";
    std::string value(65, 'v');
    // A value one byte over the maximum throws, and the field keeps its old contents.
    EXPECT_EQ(thrownText<H2LExceptions::LengthExceeded>(
                  [&] { Message::setStringWithMaximumLength(field, 64, "X::y", value); }),
              "X::y has length 65 bytes. It cannot exceed 64 bytes");
    EXPECT_EQ(field, "old");
    // At exactly 64 bytes the value is accepted and moved into the field, which leaves the source
    // string empty.
    value.pop_back();
    Message::setStringWithMaximumLength(field, 64, "X::y", value);
    EXPECT_EQ(field.size(), 64u);
    EXPECT_TRUE(value.empty()) << "the value's contents move into the field";

    // This overload takes a pointer and a length. The same limit applies, and a refused value
    // leaves "abc" in place.
    Message::setStringWithMaximumLength(field, 3, "X::y", "abc", 3);
    EXPECT_EQ(field, "abc");
    EXPECT_THROW(Message::setStringWithMaximumLength(field, 3, "X::y", "abcd", 4), H2LExceptions::LengthExceeded);
    EXPECT_EQ(field, "abc");

    struct Case
    {
        std::string value;
        const char* text;
    };
    // The texts are compared exactly as the setter builds them, including the name written twice.
    const std::vector<Case> illegal = {
        {"-12", "X::n has illgal characters in -12. X::nshould be numeric only"},
        {"1 2", "X::n has illgal characters in 1 2. X::nshould be numeric only"},
        // The character check comes before the length check.
        {"123456a", "X::n has illgal characters in 123456a. X::nshould be numeric only"},
    };
    for (auto c : illegal)
    {
        // The field starts as "9" so the test can see that a refused value does not overwrite it.
        std::string numeric = "9";
        EXPECT_EQ(thrownText<H2LExceptions::IllegalCharacters>(
                      [&] { Message::setNumericStringWithMaximumLength(numeric, 3, "X::n", c.value); }),
                  c.text);
        EXPECT_EQ(numeric, "9");
    }
    std::string numeric;
    std::string digits = "0123";
    // "0123" contains only digits, but its 4 bytes exceed the maximum of 3.
    EXPECT_THROW(Message::setNumericStringWithMaximumLength(numeric, 3, "X::n", digits), H2LExceptions::LengthExceeded);
    std::string empty;
    // An empty value passes both checks and sets the field to an empty string.
    Message::setNumericStringWithMaximumLength(numeric, 3, "X::n", empty);
    EXPECT_EQ(numeric, "");
}

TEST(H2LWireFormat, TextConversionIsCompactSortedAndRedactsCredentials)
{
    FixedJsonTlv tlv;
    tlv.value = JsonObject::object();
    tlv.value["zeta"] = "z";
    // Keys are inserted in an unsorted order, and the credential fields sit inside nested objects
    // and arrays.
    tlv.value["alpha"] = {{"password", "hunter2"}, {"secret", ""}};
    tlv.value["list"] = JsonObject::array({JsonObject{{"passcode", "1234"}, {"jwt", "a.b.c"}}});
    // Keys come out sorted with no whitespace. Non-empty password, jwt and passcode values become
    // "<redacted>" at any depth, while the empty secret stays "".
    EXPECT_EQ(static_cast<std::string>(tlv),
              R"({"alpha":{"password":"<redacted>","secret":""},"list":[{"jwt":"<redacted>","passcode":"<redacted>"}],"zeta":"z"})");
    // credentialJson redacts only non-empty values.
    EXPECT_EQ(H2LProtocol::Messages::credentialJson("x"), "<redacted>");
    EXPECT_EQ(H2LProtocol::Messages::credentialJson(""), "");

    // A byte that is not valid UTF-8 makes the conversion throw nlohmann's type_error.
    tlv.value = {{"k", "\xff"}};
    EXPECT_THROW((void)static_cast<std::string>(tlv), nlohmann::json::type_error);
}

TEST(H2LRequestResponse, JsonMembers)
{
    H2LProtocol::Messages::RequestResponseMessage message;
    // The request id is rendered as the JSON string "7", not as a number.
    message.setRequestId(7);
    JsonObject out = JsonObject::object();
    H2LProtocol::Messages::addRequestResponseJson(out, message);
    EXPECT_EQ(out.dump(), R"({"requestId":"7"})");
    message.setTracingGuid(guidFromText("00112233-4455-6677-8899-aabbccddeeff"));
    // Adding to the same object again rewrites requestId and adds tracingId once a GUID has been
    // set.
    H2LProtocol::Messages::addRequestResponseJson(out, message);
    EXPECT_EQ(out.dump(), R"({"requestId":"7","tracingId":"00112233-4455-6677-8899-aabbccddeeff"})");
}

TEST(H2LIdentification, WireJsonAndLimits)
{
    H2LProtocol::Messages::Identification empty;
    // The root header is 0001 with length 0008, followed by both children with zero length. Empty
    // fields are still written on the wire, but JSON drops the empty name.
    EXPECT_EQ(toHex(serialise(empty)), "00010008" "00010000" "00020000");
    EXPECT_EQ(static_cast<std::string>(empty), R"({"identifier":""})");

    H2LProtocol::Messages::Identification id;
    id.setIdentifier(std::string(64, 'i'));
    id.setName("gw");
    // Both fields are capped at 64 bytes.
    EXPECT_EQ(static_cast<std::string>(id), "{\"identifier\":\"" + std::string(64, 'i') + "\",\"name\":\"gw\"}");
    EXPECT_EQ(thrownText<H2LExceptions::LengthExceeded>([&] { id.setIdentifier(std::string(65, 'j')); }),
              "Identification::identifier has length 65 bytes. It cannot exceed 64 bytes");
    EXPECT_EQ(thrownText<H2LExceptions::LengthExceeded>([&] { id.setName(std::string(65, 'j')); }),
              "Identification::name has length 65 bytes. It cannot exceed 64 bytes");
    // Both refused setters left the earlier values unchanged.
    EXPECT_EQ(id.getIdentifier(), std::string(64, 'i'));
    EXPECT_EQ(id.getName(), "gw");

    // Repeated tags keep the later value; unknown tags are skipped.
    const ByteVector value = concat({child(2, "n1"), child(9, "zz"), child(1, "a"), child(2, "n2")});
    // Tag 2 appears twice, and the later "n2" wins. Tag 9 is ignored.
    H2LProtocol::Messages::Identification read;
    read.deserialiseValue(value.data(), value.size());
    EXPECT_EQ(read.getIdentifier(), "a");
    EXPECT_EQ(read.getName(), "n2");
}

TEST(H2LHealthCheck, WireAndWallClockWidth)
{
    H2LProtocol::Messages::HealthCheckRequest request;
    request.setRequestTimestamp(0x0102030405060708ULL);
    request.setLocalWallClock(-1);
    const ByteVector bytes = serialise(request);
    // The root length 0x14 = 20 is 12 bytes for the timestamp child plus 8 bytes for the clock
    // child. The clock is 4 bytes wide, so -1 is written as ffffffff.
    EXPECT_EQ(toHex(bytes), "00020014" "000100080102030405060708" "00020004ffffffff");

    H2LProtocol::Messages::HealthCheckResponse read;
    // Skips the 4-byte root header. A response reads the request's bytes because both use the same
    // child layout.
    read.deserialiseValue(bytes.data() + 4, bytes.size() - 4);
    EXPECT_EQ(read.getRequestTimestamp(), 0x0102030405060708ULL);
    // The 4 bytes read back as an unsigned value, so -1 returns as 4294967295.
    EXPECT_EQ(read.getLocalWallClock(), 4294967295LL);

    // 2^32 + 5 keeps only its low 32 bits on the wire, so it reads back as 5.
    request.setLocalWallClock((int64_t{1} << 32) + 5);
    const ByteVector wrapped = serialise(request);
    H2LProtocol::Messages::HealthCheckRequest back;
    back.deserialiseValue(wrapped.data() + 4, wrapped.size() - 4);
    EXPECT_EQ(back.getLocalWallClock(), 5);

    H2LProtocol::Messages::HealthCheckRequest asked;
    asked.setRequestTimestamp(123456);
    asked.setLocalWallClock(99);
    // The response copies the request timestamp, leaves the clock at 0 and takes the response root
    // type.
    auto response = asked.createResponseMessage();
    EXPECT_EQ(response->getRequestTimestamp(), 123456u);
    EXPECT_EQ(response->getLocalWallClock(), 0);
    EXPECT_EQ(response->getRootType(), TLV::RootTlv::HealthCheckResponse);

    H2LProtocol::Messages::HealthCheckRequest json;
    json.setRequestTimestamp(10);
    json.setLocalWallClock(20);
    // Numbers are rendered as strings under sorted keys.
    EXPECT_EQ(static_cast<std::string>(json), R"({"localWallClock":"20","requestTimestamp":"10"})");
    json.setLocalWallClock(-3);
    EXPECT_EQ(json.toJson()["localWallClock"], "-3");

    // There is no clock child, and tag 7 is skipped, so the clock keeps its default of 0.
    const ByteVector noClock = concat({child(1, hex("0000000000000001")), child(7, "x")});
    H2LProtocol::Messages::HealthCheckRequest partial;
    partial.deserialiseValue(noClock.data(), noClock.size());
    EXPECT_EQ(partial.getRequestTimestamp(), 1u);
    EXPECT_EQ(partial.getLocalWallClock(), 0);

    // The timestamp must be 8 bytes wide, so a 4-byte value is rejected.
    const ByteVector badWidth = child(1, hex("00000001"));
    H2LProtocol::Messages::HealthCheckRequest bad;
    EXPECT_EQ(thrownText<H2LExceptions::MalformedMessage>([&] { bad.deserialiseValue(badWidth.data(), badWidth.size()); }),
              "Serialised type of invalid length: 4 != 8");
}
} // namespace
