/*
 * Unit tests for GUID JSON conversion, containment, safe dumping and event parsing. The GUID tests
 * cover the null GUID, random texts from the uuidgen tool round-tripping in both cases, and exact
 * error messages. The containment tests run a table of pairs through both modes. The event-parse
 * tests record each event as text through RecordingSax, then compare the whole sequence for both
 * byte-type overloads.
 */
#include "common/json_helpers/guid_json.h"
#include "common/json_helpers/json_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
using nlohmann::json;

// Runs the external uuidgen tool for one random UUID text. It returns empty if the pipe cannot be
// opened or nothing is read, and the caller's 36-character assertion then reports it.
std::string runUuidgen()
{
    FILE* pipe = popen("uuidgen -r", "r");
    if (pipe == nullptr)
    {
        return {};
    }
    char line[64] = {};
    const bool ok = fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    std::string text = ok ? line : "";
    // fgets keeps the line ending, which must be stripped for the text to be exactly 36
    // characters.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    {
        text.pop_back();
    }
    return text;
}

TEST(GuidJson, NullGuidTextAndBack)
{
    ZqGuid guid;
    zq_guid_clear(&guid);
    json value = guid;
    ASSERT_TRUE(value.is_string());
    EXPECT_EQ(value.get<std::string>(), "00000000-0000-0000-0000-000000000000");
    ZqGuid back;
    // The target is filled with a random value first, so the test shows from_json really
    // overwrites it with the null GUID.
    zq_guid_generate(&back);
    from_json(value, back);
    EXPECT_TRUE(zq_guid_null(&back));
}

TEST(GuidJson, UuidgenTextsRoundTrip)
{
    for (int i = 0; i < 5; ++i)
    {
        const std::string text = runUuidgen();
        ASSERT_EQ(text.size(), 36u) << "uuidgen gave '" << text << "'";
        ZqGuid guid = json(text).get<ZqGuid>();
        EXPECT_EQ(json(guid).get<std::string>(), text);
        // Upper case reads too; the written form stays lower case.
        std::string upper = text;
        for (auto& c : upper)
        {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        ZqGuid fromUpper = json(upper).get<ZqGuid>();
        EXPECT_TRUE(zq_guids_equal(&guid, &fromUpper));
    }
}

TEST(GuidJson, FromJsonErrorTexts)
{
    struct Case
    {
        json value;
        const char* message;
    };
    // Non-string values fail the type check and give the type-name message. Strings reach the GUID
    // parser, and even 36 hex digits without dashes are rejected there.
    const std::vector<Case> cases = {
        {json(12), "incompatible ReferenceType for get_ref, actual type is number"},
        {json(nullptr), "incompatible ReferenceType for get_ref, actual type is null"},
        {json::object(), "incompatible ReferenceType for get_ref, actual type is object"},
        {json::array(), "incompatible ReferenceType for get_ref, actual type is array"},
        {json(true), "incompatible ReferenceType for get_ref, actual type is boolean"},
        {json("not-a-guid"), "Can't parse string to GUID"},
        {json("0123456789abcdef0123456789abcdef0123"), "Can't parse string to GUID"},
    };
    for (const auto& c : cases)
    {
        ZqGuid guid;
        zq_guid_generate(&guid);
        // This copy is kept to check that every failed conversion leaves the target untouched.
        const ZqGuid before = guid;
        try
        {
            from_json(c.value, guid);
            ADD_FAILURE() << "no exception for " << c.value.dump();
        }
        catch (const json::type_error& e)
        {
            EXPECT_EQ(e.id, 303);
            // what() carries the library's exception tag in front of the message given to create.
            EXPECT_EQ(std::string(e.what()), std::string("[json.exception.type_error.303] ") + c.message);
        }
        EXPECT_TRUE(zq_guids_equal(&guid, &before)) << "a failed parse changed the GUID";
    }
}

TEST(JsonContains, Cases)
{
    struct Case
    {
        const char* a;
        const char* b;
        bool unordered;
        bool ordered;
    };
    // Each row holds a, b, the expected unordered result and the expected ordered result. For
    // example, [3,1] in [1,2,3] holds unordered but not ordered, because the ordered scan passes 3
    // before it could match 1.
    const std::vector<Case> cases = {
        {R"({"a":1,"b":[1,2]})", R"({"a":1,"b":[2,1,3],"c":0})", true, false},
        {R"([1,1])", R"([1])", true, true},
        {R"({})", R"({"x":1})", true, true},
        {R"([])", R"([5])", true, true},
        {R"({"x":1})", R"({})", false, false},
        {R"({"x":1})", R"({"x":2})", false, false},
        {R"([1,3])", R"([1,2,3])", true, true},
        {R"([3,1])", R"([1,2,3])", true, false},
        {R"([[1],[2]])", R"([[2,9],[1,8]])", true, false},
        {R"([4])", R"([1,2,3])", false, false},
        {R"("x")", R"("x")", true, true},
        {R"("x")", R"("y")", false, false},
        {R"(1)", R"(1.0)", false, false},
        {R"(null)", R"(null)", true, true},
        {R"(true)", R"(false)", false, false},
        {R"({"a":{"b":1}})", R"({"a":{"b":1,"c":2}})", true, true},
        {R"([1])", R"({"0":1})", false, false},
    };
    for (const auto& c : cases)
    {
        const json a = json::parse(c.a);
        const json b = json::parse(c.b);
        EXPECT_EQ(::json::contains(a, b, false), c.unordered) << c.a << " in " << c.b << " unordered";
        EXPECT_EQ(::json::contains(a, b, true), c.ordered) << c.a << " in " << c.b << " ordered";
    }
}

TEST(JsonContains, SignedAndUnsignedIntegers)
{
    EXPECT_TRUE(::json::contains(json(int64_t{1}), json(uint64_t{1}), false));
    EXPECT_TRUE(::json::contains(json(uint64_t{1}), json(int64_t{1}), true));
    // -1 must not match UINT64_MAX even though the two share a bit pattern.
    EXPECT_FALSE(::json::contains(json(int64_t{-1}), json(uint64_t{UINT64_MAX}), false));
    EXPECT_FALSE(::json::contains(json(int64_t{1}), json(1.0), false));
    EXPECT_FALSE(::json::contains(json(1.0), json(int64_t{1}), false));
}

TEST(JsonSafeDump, InvalidUtf8BecomesReplacementCharacter)
{
    const json value = std::string("a\xff" "b");
    // A plain dump throws on the invalid byte. safeDump writes the replacement character's UTF-8
    // bytes instead and leaves valid multi-byte text as it is.
    EXPECT_THROW((void)value.dump(), json::type_error);
    EXPECT_EQ(::json::safeDump(value), "\"a\xef\xbf\xbd" "b\"");
    const json object = {{"k", {1, "\xc3\xa9"}}};
    EXPECT_EQ(::json::safeDump(object), "{\"k\":[1,\"\xc3\xa9\"]}");
}

// Records the events as text so a test can compare the whole sequence.
class RecordingSax : public nlohmann::json_sax<json>
{
public:
    std::string events;
    // When set, key still records its event but returns false, which stops the parse at the first
    // key.
    bool stopAtKey = false;

    bool null() override { return add("null"); }
    bool boolean(bool v) override { return add(v ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return add("i" + std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return add("u" + std::to_string(v)); }
    bool number_float(number_float_t, const string_t& s) override { return add("f" + s); }
    bool string(string_t& v) override { return add("s:" + v); }
    bool binary(binary_t&) override { return add("bin"); }
    bool start_object(std::size_t) override { return add("{"); }
    bool key(string_t& v) override { return add("k:" + v) && !stopAtKey; }
    bool end_object() override { return add("}"); }
    bool start_array(std::size_t) override { return add("["); }
    bool end_array() override { return add("]"); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        add("error");
        return false;
    }

private:
    // Appends the event and a space separator. It always returns true, so only stopAtKey or
    // parse_error can stop a parse.
    bool add(const std::string& e)
    {
        events += e + " ";
        return true;
    }
};

TEST(JsonParseSax, EventsAndFailures)
{
    struct Case
    {
        std::string text;
        bool result;
        const char* events;
    };
    // Non-negative integers arrive as unsigned (u1) and negative ones as signed (i-2); floats
    // carry their raw text. Trailing text, comments, a truncated array and empty input all end in
    // an error event and a false result.
    const std::vector<Case> cases = {
        {R"({"a":[1,-2,true,null,"x"]})", true, "{ k:a [ u1 i-2 true null s:x ] } "},
        {R"(1.5)", true, "f1.5 "},
        {R"({"a":1} x)", false, "{ k:a u1 } error "},
        {R"(/*c*/1)", false, "error "},
        {R"([1,)", false, "[ u1 error "},
        {"", false, "error "},
    };
    for (const auto& c : cases)
    {
        RecordingSax sax;
        EXPECT_EQ(::json::parseSax(c.text.data(), c.text.size(), &sax), c.result) << c.text;
        EXPECT_EQ(sax.events, c.events) << c.text;
        // The same text through the unsigned-char overload must give an identical result and event
        // sequence.
        RecordingSax unsignedSax;
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.text.data());
        EXPECT_EQ(::json::parseSax(bytes, c.text.size(), &unsignedSax), c.result) << c.text;
        EXPECT_EQ(unsignedSax.events, c.events) << c.text;
    }
}

TEST(JsonParseSax, HandlerStopsTheParse)
{
    RecordingSax sax;
    sax.stopAtKey = true;
    const std::string text = R"({"a":1,"b":2})";
    EXPECT_FALSE(::json::parseSax(text.data(), text.size(), &sax));
    // The parse stops right after the first key, so its value, the later members and any error
    // event are never recorded.
    EXPECT_EQ(sax.events, "{ k:a ");
}

} // namespace
