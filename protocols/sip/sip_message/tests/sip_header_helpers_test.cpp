/*
 * Exercises the SIP header text helpers: a quote-aware character search, an iterator over
 * semicolon-separated parameters, splitting of a comma-separated name-addr list, parsing of one
 * name-addr into display name, URI and parameters, and copying a URI or display name into a fixed
 * buffer. Each test feeds literal header text and checks the exact slices, lengths, failures and
 * log lines that come back.
 */
#include "protocols/sip/sip_message/sip_header_helpers.h"
#include "sip_test_support.h"

#include <gtest/gtest.h>

using namespace Sip;

namespace
{

// Turns a pointer/length slice into a string; a null pointer gives an empty string, so absent
// values compare equal to "".
std::string text(CharArrayPointer p)
{
    return p.pointer ? std::string(p.pointer, p.length) : std::string();
}

} // namespace

TEST(StrchrIgnoreSipQuoted, SkipsQuotedStringsAndEscapes)
{
    // The quoted run "a,\"b," holds an escaped quote and two commas, so the first comma outside
    // quotes is the one after x, at find(" x,") + 2.
    const std::string s = "\"a,\\\"b,\" x, y";
    const char* comma = strchrIgnoreSipQuoted(s.data(), s.size(), ',');
    ASSERT_NE(comma, nullptr);
    EXPECT_EQ(static_cast<size_t>(comma - s.data()), s.find(" x,") + 2);

    // An unterminated quote hides every later character, so no comma is found.
    const std::string open = "\"a,b";
    EXPECT_EQ(strchrIgnoreSipQuoted(open.data(), open.size(), ','), nullptr);
    // A backslash as the last byte inside quotes has nothing to escape; the search must stop at
    // the length and report no match.
    const std::string backslashAtEnd = "\"a\\";
    EXPECT_EQ(strchrIgnoreSipQuoted(backslashAtEnd.data(), backslashAtEnd.size(), 'z'), nullptr);
    // The quote character itself is never returned, since quotes only open and close quoted runs.
    EXPECT_EQ(strchrIgnoreSipQuoted(s.data(), s.size(), '"'), nullptr);
    EXPECT_EQ(strchrIgnoreSipQuoted(s.data(), s.size(), 'q'), nullptr);
}

TEST(HeaderParameterIterator, KeysValuesAndQuotedSemicolon)
{
    // Leading spaces and spaces around '=' are trimmed, a key without '=' has a null, zero-length
    // value, and the semicolon inside the quoted value does not split it; the value keeps its
    // quotes.
    const std::string s = "  lr; tag = abc ;x=\"a;b\"";
    HeaderParameterIterator it(s.data(), s.size());
    ASSERT_TRUE(it.valid());
    EXPECT_EQ(text(it.get_key()), "lr");
    EXPECT_EQ(it.get_value().pointer, nullptr);
    EXPECT_EQ(it.get_value().length, 0u);
    it.advance();
    ASSERT_TRUE(it.valid());
    EXPECT_EQ(text(it.get_key()), "tag");
    EXPECT_EQ(text(it.get_value()), "abc");
    it.advance();
    ASSERT_TRUE(it.valid());
    EXPECT_EQ(text(it.get_key()), "x");
    EXPECT_EQ(text(it.get_value()), "\"a;b\"");
    it.advance();
    EXPECT_FALSE(it.valid());
    // Advancing an iterator that is already past the end leaves it invalid.
    it.advance();
    EXPECT_FALSE(it.valid());
}

TEST(NameAddrList, CommaInsideBracketsAndQuotes)
{
    // Commas inside angle brackets and inside a quoted display name are not separators, and spaces
    // around each element are trimmed.
    const std::string s = " <sip:a,b@h;lr>, \"x,y\" <sip:c@h> ,<sip:d@h>";
    std::vector<std::string> elements;
    const char* p = s.data();
    const char* end = s.data() + s.size();
    // Each call returns where the next scan resumes; a null return or a null element ends the
    // walk.
    while (p && p < end)
    {
        const char* element = nullptr;
        size_t length = 0;
        p = nameAddrListGetNextElement(p, static_cast<size_t>(end - p), &element, &length);
        if (!element)
            break;
        elements.emplace_back(element, length);
    }
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0], "<sip:a,b@h;lr>");
    EXPECT_EQ(elements[1], "\"x,y\" <sip:c@h>");
    EXPECT_EQ(elements[2], "<sip:d@h>");

    const std::string unclosed = "<sip:a@h, <sip:b@h";
    const char* element = nullptr;
    size_t length = 0;
    // With length 1 only "<" is visible, so the bracket is unclosed and the call returns null.
    EXPECT_EQ(nameAddrListGetNextElement(unclosed.data(), 1, &element, &length), nullptr);
    // Whitespace-only input yields null and leaves element null.
    EXPECT_EQ(nameAddrListGetNextElement("   ", 3, &element, &length), nullptr);
    EXPECT_EQ(element, nullptr);
}

TEST(NameAddrHeaderParse, Forms)
{
    struct Case
    {
        std::string value;
        bool ok;
        std::string display;
        std::string uri;
        std::string parameters;
    };
    // Escapes in a quoted name are undone, a bare URI gives everything after its first semicolon
    // as parameters, adjacent quoted strings join, an unterminated quote fails but keeps the text
    // gathered so far, and a bracketed URI of 511 bytes parses while 512 is refused.
    const Case cases[] = {
        {"\"Bob \\\"B\\\" \\\\\" <sip:bob@h>;tag=1", true, "Bob \"B\" \\", "sip:bob@h", "tag=1"},
        {"sip:bob@h;tag=9;x", true, "", "sip:bob@h", "tag=9;x"},
        {"Alice Smith <sip:a@h>", true, "Alice Smith", "sip:a@h", ""},
        {"<sip:a@h>", true, "", "sip:a@h", ""},
        {"\"A\" \"B\" <sip:a@h>", true, "AB", "sip:a@h", ""},
        {"\"Bare\" sip:a@h;p", true, "Bare", "sip:a@h", "p"},
        {"<sip:a@h", false, "", "", ""},
        {"\"unterminated <sip:a@h>", false, "unterminated <sip:a@h>", "", ""},
        {"x", false, "", "", ""},
        {"<" + std::string(512, 'a') + ">", false, "", "", ""},
        {"<" + std::string(511, 'a') + ">", true, "", std::string(511, 'a'), ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        NameAddrData data;
        nameAddrDataClear(&data);
        EXPECT_EQ(nameAddrHeaderParse(&data, c.value.data(), c.value.size()), c.ok);
        // displayName is a NUL-terminated array, so it is read as a C string even after a failed
        // parse.
        EXPECT_EQ(std::string(data.displayName), c.display);
        // uri and parameters are pointer/length slices into the input and may be null when absent.
        EXPECT_EQ(str(data.uri ? data.uri : "", data.uriLength), c.uri);
        EXPECT_EQ(str(data.parameters ? data.parameters : "", data.parametersLength), c.parameters);
    }

    NameAddrData data;
    nameAddrDataClear(&data);
    // A 200-character quoted name is cut to 127 characters and the parse still succeeds.
    const std::string longName = "\"" + std::string(200, 'n') + "\" <sip:a@h>";
    EXPECT_TRUE(nameAddrHeaderParse(&data, longName.data(), longName.size()));
    EXPECT_EQ(strlen(data.displayName), 127u);
}

TEST(GetUriFromLine, BracketsTruncationAndMalformed)
{
    RecordingLogger logger;
    char out[64] = {};
    const std::string line = "\"X\" <sip:x@h>;tag=1";
    // The result is the URI length, 7 for "sip:x@h"; the output is read by length, not as a C
    // string.
    EXPECT_EQ(getUriFromLine(out, sizeof(out), line.data(), line.size(), &logger), 7u);
    EXPECT_EQ(std::string(out, 7), "sip:x@h");

    // A 20-byte bare URI into a 10-byte buffer fills all 10 bytes with no terminator and logs both
    // lengths.
    char small[10];
    const std::string bare = "sip:0123456789abcdef";
    EXPECT_EQ(getUriFromLine(small, sizeof(small), bare.data(), bare.size(), &logger), 10u);
    EXPECT_EQ(std::string(small, 10), bare.substr(0, 10));
    EXPECT_TRUE(logger.saw("SIP: truncating uri from length 20 to 10"));

    const std::string broken = "<sip:x@h";
    EXPECT_EQ(getUriFromLine(out, sizeof(out), broken.data(), broken.size(), &logger), 0u);
    EXPECT_TRUE(logger.saw("Malformed line; can't get URI"));

    // With no logger, the same malformed-line message goes to standard output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(getUriFromLine(out, sizeof(out), broken.data(), broken.size(), nullptr), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Malformed line; can't get URI\n");
}

TEST(GetDisplayNameFromLine, Preferences)
{
    // Quotes are stripped from a quoted name, an unquoted name keeps its space before '<', and
    // with no name the URI stands in, without brackets or parameters.
    char out[32];
    struct Case
    {
        std::string line;
        std::string name;
    } cases[] = {
        {"\"Q N\" <sip:a@h>", "Q N"},
        {"Plain Name <sip:a@h>", "Plain Name "},
        {"  <sip:a@h>;tag=1", "sip:a@h"},
        {"sip:a@h;tag=1", "sip:a@h"},
    };
    for (const Case& c : cases)
    {
        // Zeroing first lets std::string(out) read only what this call wrote.
        memset(out, 0, sizeof(out));
        EXPECT_EQ(getDisplayNameFromLine(out, sizeof(out), c.line.data(), c.line.size()), c.name.size());
        EXPECT_EQ(std::string(out), c.name);
    }
    const std::string longLine = "\"" + std::string(100, 'z') + "\"";
    // A 100-character name into a 32-byte buffer gives 31, leaving room for the terminator.
    EXPECT_EQ(getDisplayNameFromLine(out, sizeof(out), longLine.data(), longLine.size()), 31u);
}
