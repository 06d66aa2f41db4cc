// AMF0 writer bytes and the event parser's walk, including truncations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/quenda/protocols/amf/amf_message_builder.h"
#include "apps/quenda/protocols/amf/amf_message_parser.h"
#include "common/data_structures/zq_data_buffer.h"
#include "common/logging/tests/capture_logger.h"

using namespace Quenda::Protocols::Amf;

namespace {

using Bytes = std::vector<uint8_t>;

// Records every event as text, e.g. "S:connect N:1 {  K:app S:live }".
class Recorder : public MessageParser::Handler
{
public:
    // Holds the events separated by single spaces, in the order the parser reported them.
    std::string events;
    CaptureLogger logger;
    void add(const std::string& e) { events += (events.empty() ? "" : " ") + e; }
    void amf_handle_string(const uint8_t* d, uint32_t n) override { add("S:" + std::string((const char*)d, n)); }
    void amf_handle_double(double v) override { add("N:" + std::to_string(v)); }
    void amf_handle_boolean(bool v) override { add(v ? "B:1" : "B:0"); }
    void amf_handle_objectStart() override { add("{"); }
    void amf_handle_objectEnd() override { add("}"); }
    void amf_handle_ecmaStart(uint32_t c) override { add("E" + std::to_string(c) + "["); }
    void amf_handle_valueKey(const uint8_t* d, uint32_t n) override { add("K:" + std::string((const char*)d, n)); }
    void amf_handle_null() override { add("null"); }
    void amf_handle_undefined() override { add("undef"); }
    // Returns the capture logger so a test can check what parse warned about.
    LoggingInterface* getLoggingInterface() const override { return const_cast<CaptureLogger*>(&logger); }
};

// Runs fill against a DataBuffer over size bytes and returns only the bytes that were used. When
// truncated is given, it receives whether the buffer cut a value.
Bytes build(void (*fill)(MessageBuilder&), uint32_t size = 256, bool* truncated = nullptr)
{
    Bytes storage(size);
    DataBuffer buffer(storage.data(), size, 0);
    MessageBuilder builder(&buffer);
    fill(builder);
    if (truncated)
        *truncated = buffer.truncated();
    storage.resize(buffer.getUsed());
    return storage;
}

Bytes str(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(AmfBuilder, WritesTheAmf0Encodings)
{
    EXPECT_EQ(build([](MessageBuilder& b) { b.addString("connect"); }), cat({{0x02, 0x00, 0x07}, str("connect")}));
    // 1.0 is 0x3FF0000000000000 in IEEE-754, written big-endian after the number marker 0x00.
    EXPECT_EQ(build([](MessageBuilder& b) { b.addNumber(1); }),
              (Bytes{0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    // A key has no marker: 00 03 "app" comes right after the object marker. The object closes with
    // an empty key and 0x09.
    EXPECT_EQ(build([](MessageBuilder& b) {
                  b.addObjectStart();
                  b.addValueKey("app");
                  b.addString("live");
                  b.addObjectEnd();
              }),
              cat({{0x03, 0x00, 0x03}, str("app"), {0x02, 0x00, 0x04}, str("live"), {0x00, 0x00, 0x09}}));
    // Null is a single byte, and each boolean is marker 0x01 followed by one value byte.
    EXPECT_EQ(build([](MessageBuilder& b) {
                  b.addNull();
                  b.addBoolean(true);
                  b.addBoolean(false);
              }),
              (Bytes{0x05, 0x01, 0x01, 0x01, 0x00}));
}

TEST(AmfBuilder, AValueThatDoesNotFitIsLeftOutAndReported)
{
    bool truncated = false;
    Bytes out = build(
        [](MessageBuilder& b) {
            b.addString("abc");
            b.addString("this one is far too long");
        },
        10, &truncated);
    EXPECT_TRUE(truncated);
    // No partial string: only the first value is there.
    EXPECT_EQ(out, cat({{0x02, 0x00, 0x03}, str("abc")}));
}

TEST(AmfBuilder, RoundTripsThroughTheParser)
{
    Bytes message = build([](MessageBuilder& b) {
        b.addString("_result");
        b.addNumber(4);
        b.addNull();
        b.addObjectStart();
        b.addValueKey("code");
        b.addString("NetStream.Publish.Start");
        b.addValueKey("n");
        b.addNumber(-2.5);
        b.addObjectEnd();
    });
    Recorder r;
    ASSERT_TRUE(MessageParser::parse(&r, message.data(), uint32_t(message.size()), false));
    // std::to_string prints doubles with six decimals, which is why 4 appears as 4.000000.
    EXPECT_EQ(r.events, "S:_result N:4.000000 null { K:code S:NetStream.Publish.Start K:n N:-2.500000 }");
}

TEST(AmfParser, Cases)
{
    struct Case
    {
        const char* what;
        Bytes message;
        bool ok;
        const char* events;
    };
    // Each case gives the bytes, whether parse should return true, and the events seen before it
    // stopped. In the ECMA case, the count 2 is only reported, and the array closes with 00 00 09
    // after a single entry. The "fewer than 3 bytes" case fails on the inside-container length
    // check before any key is read.
    const Case cases[] = {
        {"empty message", {}, true, ""},
        {"undefined and ECMA array", {0x06, 0x08, 0, 0, 0, 2, 0, 1, 'a', 0x05, 0, 0, 9}, true, "undef E2[ K:a null }"},
        {"key ending exactly at the end", {0x03, 0x00, 0x01, 'k'}, true, "{ K:k"},
        {"container left open at the end", {0x03, 0x00, 0x01, 'k', 0x05}, true, "{ K:k null"},
        {"object end at top level", {0x09}, false, ""},
        {"unknown marker", {0x11}, false, ""},
        {"number cut", {0x00, 1, 2, 3}, false, ""},
        {"boolean cut", {0x01}, false, ""},
        {"string length past the end", {0x02, 0x00, 0x05, 'a', 'b'}, false, ""},
        {"string header cut", {0x02, 0x00}, false, ""},
        {"ECMA header cut", {0x08, 0, 0}, false, ""},
        {"key length past the end", {0x03, 0x00, 0x09, 'k'}, false, "{"},
        {"fewer than 3 bytes inside a container", {0x03, 0x00}, false, "{"},
        {"values before a failure stay reported", {0x05, 0x02, 0x00}, false, "null"},
    };
    for (const Case& c : cases) {
        Recorder r;
        // For the empty case data() may be null, but a length of 0 means the loop never reads it.
        EXPECT_EQ(MessageParser::parse(&r, c.message.data(), uint32_t(c.message.size()), false), c.ok) << c.what;
        EXPECT_EQ(r.events, c.events) << c.what;
    }
}

TEST(AmfParser, UnknownMarkerIsLogged)
{
    Recorder r;
    const uint8_t message[] = {0x0A};
    EXPECT_FALSE(MessageParser::parse(&r, message, 1, false));
    // The marker 0x0A prints as 10 because the warning formats it with %u.
    EXPECT_TRUE(r.logger.contains("unhandled AMF type 10"));
}
