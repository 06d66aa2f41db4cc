/*
 * Checks the codecs from zq_text_encoders.h against fixed cases: hex, base64, percent, XML and
 * ECMAScript decoding, XML escaping and multipart/form-data enumeration. Hex and base64 are also
 * checked against the output of the xxd, base64 and basenc tools, run on seeded random bytes. Many
 * cases preset a count or buffer with a marker value such as 99 or 'Z', so a result the call never
 * writes is caught. The bounded forms are checked for their failure result and for how much they
 * keep when the output is short. The file ends with a sweep over every output size from 0 to 39,
 * using buffers of exactly that size.
 */
#include "common/text_utils/zq_text_encoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Converts one char to one byte so decoded output can be compared with a readable literal; textOf
// below does the reverse.
std::vector<uint8_t> bytesOf(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::string textOf(const std::vector<uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

// Runs a shell command over a file holding input and returns its standard output.
std::string runTool(const std::string& command, const std::vector<uint8_t>& input)
{
    // mkstemp needs a writable template ending in six X's and replaces them in place, so this is
    // an array and not a string literal.
    char path[] = "/tmp/zq_encoders_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // The input goes through a file rather than a pipe, so popen only has to read, and binary
    // bytes reach the tool unchanged.
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    std::string output;
    FILE* pipe = popen((command + " < " + path).c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    // pclose gives the tool's exit status, so a failing tool fails the test instead of yielding
    // empty expected output.
    EXPECT_EQ(pclose(pipe), 0);
    unlink(path);
    // The tools end their output with a newline that the encoders never write; only trailing
    // newlines are stripped here.
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

// Each byte is the low 8 bits of one draw, and the fixed seeds used below make every run produce
// the same data.
std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

// --- hexadecimal -----------------------------------------------------------

TEST(HexEncoding, ParseAndWrite)
{
    uint8_t out[8];
    // 99 is a marker that shows the parser really sets the count.
    size_t count = 99;
    // Upper- and lower-case digits are both accepted, and four digits give two bytes.
    ASSERT_TRUE(parseHexByteArray(out, sizeof(out), &count, "0aFF", 4));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);

    EXPECT_FALSE(parseHexByteArray(out, sizeof(out), &count, "abc", 3));  // odd length
    // Room is counted in bytes: "0102" needs 2, so 1 fails and 2 succeeds on the next line.
    EXPECT_FALSE(parseHexByteArray(out, 1, &count, "0102", 4));           // no room
    ASSERT_TRUE(parseHexByteArray(out, 2, &count, "0102", 4));            // exactly enough

    // A bad digit keeps the bytes before it.
    std::memset(out, 0, sizeof(out));
    EXPECT_FALSE(parseHexByteArray(out, sizeof(out), &count, "0102zz04", 8));
    // On a bad digit the count still reports the bytes stored before it, so the caller can see how
    // far parsing got.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[1], 0x02);

    // An empty input with zero room succeeds and stores nothing.
    ASSERT_TRUE(parseHexByteArray(out, 0, &count, "", 0));
    EXPECT_EQ(count, 0u);

    const uint8_t data[] = {0x0a, 0xff};
    char text[8];
    // The writer returns the number of characters written, in lower case and without a terminator,
    // so the text is read by its length.
    EXPECT_EQ(writeHexByteArray(text, sizeof(text), data, 2), 4u);
    EXPECT_EQ(std::string(text, 4), "0aff");
    // Only whole bytes are written.
    EXPECT_EQ(writeHexByteArray(text, 3, data, 2), 2u);
    // Room for one character cannot hold the two digits of even one byte.
    EXPECT_EQ(writeHexByteArray(text, 1, data, 2), 0u);
}

TEST(HexEncoding, RandomBytesAgainstXxd)
{
    std::mt19937 rng(7);
    for (size_t n : {1u, 2u, 17u, 255u, 1000u}) {
        const std::vector<uint8_t> data = randomBytes(rng, n);
        std::string expected = runTool("xxd -p -c 0", data);
        // runTool strips only trailing newlines, so any line breaks xxd puts inside its output are
        // removed here.
        expected.erase(std::remove(expected.begin(), expected.end(), '\n'), expected.end());
        // The room is exactly 2n characters; less room would make the writer keep only whole
        // bytes.
        std::string text(n * 2, '\0');
        ASSERT_EQ(writeHexByteArray(text.data(), text.size(), data.data(), n), n * 2);
        EXPECT_EQ(text, expected);

        std::vector<uint8_t> back(n);
        size_t count = 0;
        // The parser reads the tool's text rather than our own, so both directions are checked
        // against xxd.
        ASSERT_TRUE(parseHexByteArray(back.data(), n, &count, expected.data(), expected.size()));
        EXPECT_EQ(count, n);
        EXPECT_EQ(back, data);
    }
}

// --- base64 ----------------------------------------------------------------

TEST(Base64Encoding, Rfc4648Vectors)
{
    // Each entry holds the plain text, its padded standard encoding and its unpadded URL-safe
    // encoding.
    struct Vector
    {
        const char* plain;
        const char* standard;
        const char* url_safe;
    };
    const Vector vectors[] = {
        {"f", "Zg==", "Zg"},           {"fo", "Zm8=", "Zm8"},         {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"}, {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"Ma", "TWE=", "TWE"},         {"M", "TQ==", "TQ"},           {"Man", "TWFu", "TWFu"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.plain);
        const std::vector<uint8_t> plain = bytesOf(v.plain);
        EXPECT_EQ(writeBase64ByteArray(plain.data(), plain.size(), false), v.standard);
        EXPECT_EQ(writeBase64ByteArray(plain.data(), plain.size(), true), v.url_safe);
        char out[16];
        // The buffer overload returns the length written; 16 is enough for the longest 8-character
        // encoding here.
        const size_t n = writeBase64ByteArray(out, sizeof(out), plain.data(), plain.size(), false);
        EXPECT_EQ(std::string(out, n), v.standard);

        EXPECT_EQ(textOf(parseBase64ByteArray(v.standard, std::strlen(v.standard), false)), v.plain);
        EXPECT_EQ(textOf(parseBase64ByteArray(v.url_safe, std::strlen(v.url_safe), true)), v.plain);
        // Unpadded text also decodes in standard mode, because missing padding is accepted and
        // none of these encodings contains '-', '_', '+' or '/'.
        EXPECT_EQ(textOf(parseBase64ByteArray(v.url_safe, std::strlen(v.url_safe), false)), v.plain);
    }
    // A null pointer with zero length gives an empty string, and the buffer form below writes
    // nothing.
    EXPECT_EQ(writeBase64ByteArray(nullptr, 0, false), "");
    char out[4];
    EXPECT_EQ(writeBase64ByteArray(out, sizeof(out), reinterpret_cast<const uint8_t*>(""), 0, false), 0u);
}

TEST(Base64Encoding, OutputRoomIsAllOrNothing)
{
    const uint8_t one[] = {'M'};
    char out[8];
    // 'M' encodes to "TQ==", which needs 4 characters; with 3 the writer stores nothing rather
    // than a partial "TQ=".
    EXPECT_EQ(writeBase64ByteArray(out, 3, one, 1, false), 0u);
    EXPECT_EQ(writeBase64ByteArray(out, 4, one, 1, false), 4u);
    // URL-safe output has no padding, so 2 characters are enough for the same byte.
    EXPECT_EQ(writeBase64ByteArray(out, 2, one, 1, true), 2u);
    EXPECT_EQ(writeBase64ByteArray(out, 1, one, 1, true), 0u);
    const uint8_t six[] = {1, 2, 3, 4, 5, 6};
    // Six bytes make two groups of 4; room for 7 would fit the first group, yet nothing is written
    // at all.
    EXPECT_EQ(writeBase64ByteArray(out, 7, six, 6, false), 0u);
    EXPECT_EQ(writeBase64ByteArray(out, 8, six, 6, false), 8u);
}

TEST(Base64Decoding, Cases)
{
    struct Case
    {
        const char* text;
        bool url_safe;
        bool ok;
        const char* plain;
    };
    // Decoding stops at the first '=' and ignores what follows it. Any other byte outside the
    // alphabet, including a space or a newline, is an error, and each mode rejects the two
    // characters that only the other mode uses.
    const Case cases[] = {
        {"TWE=", false, true, "Ma"},
        {"TWE", false, true, "Ma"},
        {"TWE=junk", false, true, "Ma"},
        {"TW E", false, false, nullptr},
        {"TWE\n", false, false, nullptr},
        {"T", false, true, ""},
        {"", false, true, ""},
        {"-_8=", false, false, nullptr},
        {"-_8", true, true, "\xfb\xff"},
        {"+/8", true, false, nullptr},
        {"+/8", false, true, "\xfb\xff"},
        {"TWFuTWFu", false, true, "ManMan"},
        {"TWFuT", false, true, "Man"},  // a single leftover character is ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[16];
        // 99 is a marker, so a count that is never written would be caught.
        size_t count = 99;
        const bool ok = parseBase64ByteArray(out, sizeof(out), &count, c.text, std::strlen(c.text), c.url_safe);
        ASSERT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), count), c.plain);
        } else {
            // On failure the vector overload returns empty, which a caller cannot tell apart from
            // the empty success result of "" or "T".
            EXPECT_TRUE(parseBase64ByteArray(c.text, std::strlen(c.text), c.url_safe).empty());
        }
    }
}

TEST(Base64Decoding, TruncatedOutputFails)
{
    uint8_t out[4];
    size_t count = 0;
    // "TWFu" is one group of 3 bytes; with room for 2 the count stays 0, so a group is stored
    // whole or not at all.
    EXPECT_FALSE(parseBase64ByteArray(out, 2, &count, "TWFu", 4, false));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(parseBase64ByteArray(out, 3, &count, "TWFu", 4, false));
    // Three bytes stored, then no room for the final pair.
    EXPECT_FALSE(parseBase64ByteArray(out, 4, &count, "TWFuTWE", 7, false));
    EXPECT_EQ(count, 3u);
    // "TQ" yields one more byte after the first group, and that byte alone still needs room: 4
    // bytes do not fit in 3.
    EXPECT_FALSE(parseBase64ByteArray(out, 3, &count, "TWFuTQ", 6, false));
    EXPECT_EQ(count, 3u);
}

TEST(Base64Encoding, RandomBytesAgainstCoreutils)
{
    std::mt19937 rng(11);
    // Lengths 1 to 5 cover every remainder modulo 3, and therefore every amount of padding; 57
    // bytes encode to exactly 76 characters.
    for (size_t n : {1u, 2u, 3u, 4u, 5u, 57u, 58u, 59u, 1000u}) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> data = randomBytes(rng, n);
        // -w0 turns off line wrapping, so the tool's output is a single line.
        const std::string standard = runTool("base64 -w0", data);
        std::string url = runTool("basenc --base64url -w0", data);
        // basenc pads its URL-safe output; the trailing '=' signs are removed to match the
        // unpadded writer.
        url.erase(url.find_last_not_of('=') + 1);

        EXPECT_EQ(writeBase64ByteArray(data.data(), n, false), standard);
        EXPECT_EQ(writeBase64ByteArray(data.data(), n, true), url);
        // Each decode reads the tool's text, so both directions are compared with the tool.
        EXPECT_EQ(parseBase64ByteArray(standard.data(), standard.size(), false), data);
        EXPECT_EQ(parseBase64ByteArray(url.data(), url.size(), true), data);
    }
}

// --- percent-decoding ------------------------------------------------------

TEST(UrlDecoding, ParseURLEncodedToAscii)
{
    struct Case
    {
        const char* text;
        size_t out_size;
        int result;
        // The result is 0 on success, 1 for a bad or cut escape and 2 when the output is too
        // small, as the cases below show.
        const char* decoded;  // checked unless the result is 1
    };
    const Case cases[] = {
        {"a%20b+c", 16, 0, "a b c"},
        {"%zz", 16, 1, nullptr},
        {"a%", 16, 1, nullptr},
        {"a%4", 16, 1, nullptr},
        {"%00x", 16, 0, "x"},
        {"%4a%4A", 16, 0, "JJ"},
        {"abcdef", 4, 2, "abc"},
        {"abc", 4, 0, "abc"},
        {"", 1, 0, ""},
        {"", 0, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char out[16];
        // The 'Z' fill makes a missing terminator visible instead of letting EXPECT_STREQ read on.
        std::memset(out, 'Z', sizeof(out));
        EXPECT_EQ(parseURLEncodedToAscii(out, c.out_size, c.text, std::strlen(c.text)), c.result);
        if (c.decoded != nullptr) {
            EXPECT_STREQ(out, c.decoded);
        }
        // writeURLEncodedAsAscii is true for results 0 and 2 and false only for a bad escape, so
        // it does not report a short output.
        EXPECT_EQ(writeURLEncodedAsAscii(out, c.out_size, c.text, std::strlen(c.text)), c.result != 1);
    }

    // A NUL inside the counted text is left out.
    char out[8];
    EXPECT_EQ(parseURLEncodedToAscii(out, sizeof(out), "a\0b", 3), 0);
    EXPECT_STREQ(out, "ab");
}

TEST(UrlDecoding, UrlDecode)
{
    // Unlike parseURLEncodedToAscii, urlDecode leaves '+' as it is and keeps %00 as a NUL byte
    // inside the std::string.
    EXPECT_EQ(urlDecode("a+b%2F", 0, std::string::npos), "a+b/");
    // Start 2 with count 3 covers just "%41".
    EXPECT_EQ(urlDecode("xx%41yy", 2, 3), "A");
    EXPECT_EQ(urlDecode("%00", 0, std::string::npos), std::string(1, '\0'));
    EXPECT_THROW(urlDecode("%2", 0, std::string::npos), UrlDecodeInvalidEncodingException);
    EXPECT_THROW(urlDecode("%4142", 0, 2), UrlDecodeInvalidEncodingException);  // cut by the count
    EXPECT_THROW(urlDecode("%g0", 0, std::string::npos), UrlDecodeInvalidEncodingException);
    try {
        urlDecode("%", 0, std::string::npos);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Bad URL UTF-8 Encoding");
    }
}

// --- XML -------------------------------------------------------------------

void collectRun(void* user, const char* run, uint32_t run_length)
{
    // The context pointer is the vector of runs; each run is built from its pointer and length, so
    // it does not have to be terminated.
    static_cast<std::vector<std::string>*>(user)->emplace_back(run, run_length);
}

TEST(XmlDecoding, RunsAndFailures)
{
    std::vector<std::string> runs;
    // Entity names match regardless of case ("AMP"), and each decoded entity arrives as its own
    // one-character run.
    ASSERT_TRUE(parseXmlEncoded("a&AMP;b", 7, collectRun, &runs));
    EXPECT_EQ(runs, (std::vector<std::string>{"a", "&", "b"}));

    runs.clear();
    ASSERT_TRUE(parseXmlEncoded("&lt;&#32;&Quot;&apos;&gt;", 25, collectRun, &runs));
    // Empty text between adjacent entities gives no run, but the final run is always handed over,
    // even when it is empty, as with "" below; &#32; is a decimal reference.
    EXPECT_EQ(runs, (std::vector<std::string>{"<", " ", "\"", "'", ">", ""}));

    runs.clear();
    // A raw '<', an unknown entity and an entity without its ';' all fail.
    EXPECT_FALSE(parseXmlEncoded("a<b", 3, collectRun, &runs));
    EXPECT_FALSE(parseXmlEncoded("&nbsp;", 6, collectRun, &runs));
    EXPECT_FALSE(parseXmlEncoded("x&amp", 5, collectRun, &runs));  // cut entity
    runs.clear();
    ASSERT_TRUE(parseXmlEncoded("", 0, collectRun, &runs));
    EXPECT_EQ(runs, (std::vector<std::string>{""}));
}

TEST(XmlDecoding, BoundedOutput)
{
    char out[16];
    ASSERT_TRUE(writeXmlEncodedAsAscii(out, sizeof(out), "a&amp;b", 7));
    EXPECT_STREQ(out, "a&b");
    // "hello" does not fit in 5 with the terminator and is left out whole;
    // the decoded "&" still fits.
    ASSERT_TRUE(writeXmlEncodedAsAscii(out, 5, "hello&amp;", 10));
    EXPECT_STREQ(out, "&");
    // A decoding error fails whatever the room, even zero, while valid text with zero room
    // succeeds below.
    EXPECT_FALSE(writeXmlEncodedAsAscii(out, sizeof(out), "a<", 2));
    EXPECT_FALSE(writeXmlEncodedAsAscii(out, 0, "a<", 2));
    EXPECT_TRUE(writeXmlEncodedAsAscii(out, 0, "ab", 2));
}

TEST(XmlEscaping, BoundedEscaper)
{
    char out[64];
    size_t consumed = 0;
    // The return value is the bytes written, with no terminator, and consumed is the input
    // characters used, here all 11.
    size_t n = zq_write_as_escaped_xml(out, sizeof(out), &consumed, "a<b>\"c\"&'d'");
    EXPECT_EQ(std::string(out, n), "a&lt;b&gt;&quot;c&quot;&amp;&apos;d&apos;");
    EXPECT_EQ(consumed, 11u);

    // Plain characters may fill the output; an entity needs a byte to spare.
    n = zq_write_as_escaped_xml(out, 3, &consumed, "abcd");
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(consumed, 3u);
    // After "a", 4 bytes remain, which is too few for "&amp;"; consumed is 1, so the caller can
    // resume from the '&'.
    n = zq_write_as_escaped_xml(out, 5, &consumed, "a&b");
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(consumed, 1u);
    // With 7 bytes, "a" leaves 6 for "&amp;", and "b" then fills the last byte.
    n = zq_write_as_escaped_xml(out, 7, &consumed, "a&b");
    EXPECT_EQ(std::string(out, n), "a&amp;b");
    EXPECT_EQ(consumed, 3u);

    // The counted form stops at a NUL too.
    n = zq_write_as_escaped_xml(out, sizeof(out), &consumed, "ab\0cd", 5);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(consumed, 2u);
    n = zq_write_as_escaped_xml(out, 0, &consumed, "ab", 2);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(consumed, 0u);
}

// --- ECMAScript escapes ----------------------------------------------------

TEST(EcmaDecoding, Escapes)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* decoded;
    };
    const Case cases[] = {
        {"\\t\\x41\\u0042", true, "\tAB"},
        {"\\u00e9", true, "?"},
        {"\\u{43}\\u{1F600}", true, "C?"},
        {"\\q", false, nullptr},
        {"a\\", false, nullptr},
        {"\\x4", false, nullptr},
        {"\\xg1", false, nullptr},
        {"\\u123", false, nullptr},
        {"\\u{}", false, nullptr},
        {"\\u{1234567}", false, nullptr},
        {"\\u{41", false, nullptr},
        {"\\\"\\'\\\\\\b\\f\\n\\r\\v", true, "\"'\\\b\f\n\r\v"},
        {"a\\\nb\\\r\nc\\\rd", true, "abcd"},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char out[32];
        const bool ok = writeECMAEncodedAsAscii(out, sizeof(out), c.text, std::strlen(c.text), '?');
        ASSERT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_STREQ(out, c.decoded);
        }
    }
    char out[4];
    // "\0" decodes to a NUL byte that is stored like any other, so the 4 bytes hold 'a', NUL, 'b'
    // and the terminator.
    ASSERT_TRUE(writeECMAEncodedAsAscii(out, sizeof(out), "a\\0b", 4, '?'));
    EXPECT_EQ(std::string(out, 4), std::string("a\0b\0", 4));
}

TEST(EcmaDecoding, OutputAlwaysTerminated)
{
    char out[4];
    EXPECT_TRUE(writeECMAEncodedAsAscii(out, 4, "abc", 3, '?'));
    EXPECT_STREQ(out, "abc");
    // Exactly filling the output would leave no terminator: cut and reported.
    EXPECT_FALSE(writeECMAEncodedAsAscii(out, 4, "abcd", 4, '?'));
    EXPECT_STREQ(out, "abc");
    // Zero room fails even for empty input, because the terminator cannot be written.
    EXPECT_FALSE(writeECMAEncodedAsAscii(out, 0, "", 0, '?'));
    EXPECT_TRUE(writeECMAEncodedAsAscii(out, 1, "", 0, '?'));
    EXPECT_STREQ(out, "");
}

// --- multipart/form-data ---------------------------------------------------

struct Item
{
    std::string name;
    std::string content;
    std::string content_type;
    bool operator==(const Item& o) const
    {
        return name == o.name && content == o.content && content_type == o.content_type;
    }
};

class Collector : public MultipartFormDataEnumerator
{
public:
    // Copies the pointer-and-length fields into owned strings, so they can be compared after
    // enumeration returns.
    void informItem(const MultipartFormDataItemState& item) override
    {
        items.push_back({std::string(item.name, item.name_length), std::string(item.content, item.content_length),
                         std::string(item.content_type, item.content_type_length)});
    }
    std::vector<Item> items;
};

// Header names match regardless of case; the Content-Type value is trimmed and cut at ';'. Unknown
// headers and the filename attribute are ignored, and the second part's content contains a partial
// boundary and a boundary that is not at a line start.
const char kTwoItems[] =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"a\"\r\n"
    "\r\n"
    "first\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=\"b\"; filename=\"f.txt\"\r\n"
    "Content-Type:  text/plain ; charset=utf-8\r\n"
    "X-Other: ignored\r\n"
    "\r\n"
    "line1\r\n--Xy\r\n x--XyZ\r\nline2\r\n"
    "--XyZ--\r\n";

TEST(MultipartFormData, Enumerates)
{
    Collector c;
    // sizeof minus 1 leaves out the literal's terminator, and the boundary is passed without its
    // leading dashes.
    ASSERT_TRUE(enumerateMultipartFormData(kTwoItems, sizeof(kTwoItems) - 1, "XyZ", c));
    ASSERT_EQ(c.items.size(), 2u);
    EXPECT_EQ(c.items[0], (Item{"a", "first", ""}));
    // Neither a partial boundary nor one not at a line start ends the content.
    EXPECT_EQ(c.items[1], (Item{"b", "line1\r\n--Xy\r\n x--XyZ\r\nline2", "text/plain"}));
}

TEST(MultipartFormData, FinderTakesFirstMatchIgnoringCase)
{
    const char body[] =
        "--b\r\n"
        "Content-Disposition: form-data; name=a\r\n"
        "\r\n"
        "AAA\r\n"
        "--b\r\n"
        "Content-Disposition: form-data; name=\"b\"\r\n"
        "Content-Type: application/octet-stream\r\n"
        "\r\n"
        "BBBBBB\r\n"
        "--b\r\n"
        "Content-Disposition: form-data; name=\"B\"\r\n"
        "\r\n"
        "later\r\n"
        "--b--\r\n";
    char out[16];
    FormDataItemInfo info{};
    // Names match regardless of case and the first match wins, so "B" finds the part named "b" and
    // not the later "B"; info gives the content and Content-Type as pointer and length.
    ASSERT_TRUE(parseMultipartFormData(body, sizeof(body) - 1, "b", "B", out, sizeof(out), &info));
    EXPECT_STREQ(out, "BBBBBB");
    EXPECT_EQ(std::string(info.content, info.content_length), "BBBBBB");
    EXPECT_EQ(std::string(info.content_type, info.content_type_length), "application/octet-stream");

    // Cut to the output size and terminated.
    ASSERT_TRUE(parseMultipartFormData(body, sizeof(body) - 1, "b", "b", out, 4, nullptr));
    EXPECT_STREQ(out, "BBB");
    // An unquoted name=a is matched too, and a name with no part returns false below.
    ASSERT_TRUE(parseMultipartFormData(body, sizeof(body) - 1, "b", "A", out, sizeof(out), nullptr));
    EXPECT_STREQ(out, "AAA");
    EXPECT_FALSE(parseMultipartFormData(body, sizeof(body) - 1, "b", "c", out, sizeof(out), nullptr));
}

TEST(MultipartFormData, MalformedBodies)
{
    struct Case
    {
        const char* body;
        bool ok;
        size_t items;
    };
    // ok is the overall result, and items is how many parts were reported before it returned:
    // parts found before an error are still delivered, so false does not mean nothing arrived.
    const Case cases[] = {
        {"", false, 0},
        {"--\r\n", true, 0},
        {"x--b\r\n", false, 0},
        {"--c\r\n\r\nx\r\n--c--\r\n", false, 0},                   // other boundary
        {"--B\r\n\r\nx\r\n--B--\r\n", false, 0},                   // boundary case matters
        {"--b--\r\n", true, 0},
        {"--b\r\n", false, 0},                                     // last line is not the closing one
        {"--b", false, 0},                                         // no CRLF
        {"--b\r\nContent-Type: x", false, 0},                      // header line cut
        {"--b\r\n\r\ncontent never closed", false, 0},             // no closing boundary
        {"--b\r\n\r\nx\r\n--b--", false, 1},                       // item seen, closing line lacks CRLF
        {"--b\r\n\r\n\r\n--b--\r\n", true, 1},                     // empty content
        {"--b\r\n\r\nx\r\n--b--\r\nepilogue\r\n", false, 1},       // text after the closing line is a part
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Collector collector;
        EXPECT_EQ(enumerateMultipartFormData(c.body, static_cast<uint32_t>(std::strlen(c.body)), "b", collector),
                  c.ok);
        EXPECT_EQ(collector.items.size(), c.items);
    }
}

}  // namespace

namespace {

// Every decoder over every output size, with exactly that much memory: a
// short output gives the failure result, never a write past the end.
TEST(EncoderOutputSizes, SweepWithExactBuffers)
{
    // 28 characters make 7 groups, which would give 21 bytes; the one '=' removes a byte, so 20
    // are needed.
    const std::string base64 = "TWFuIGlzIGRpc3Rpbmd1aXNoZWQ=";
    // 12 digits give 6 bytes.
    const std::string hex = "00ff10ab7f80";
    // This decodes to "a b cAd" ('+' becomes a space, %41 becomes 'A', %00 is dropped), 7
    // characters plus the terminator, so 8 bytes; smaller outputs keep size-1 characters and
    // return 2.
    const std::string url = "a%20b+c%41%00d";
    // XML decoding always succeeds here, because runs that do not fit are left out, so only the
    // bounds are checked.
    const std::string xml = "a&lt;b&amp;&#32;cd";
    const std::string ecma = "x\\\\y\\u0041\\x42z";
    const std::string escape = "<a href=\"x\">&'</a>";
    for (size_t size = 0; size < 40; size++) {
        SCOPED_TRACE(size);
        // The vectors hold exactly size bytes, so an overrun goes past the allocation rather than
        // into slack.
        std::vector<uint8_t> bytes(size);
        std::vector<char> chars(size);
        size_t count = 0;

        const bool b64 = parseBase64ByteArray(bytes.data(), size, &count, base64.data(), base64.size(), false);
        EXPECT_EQ(b64, size >= 20u);
        EXPECT_LE(count, size);

        const bool h = parseHexByteArray(bytes.data(), size, &count, hex.data(), hex.size());
        EXPECT_EQ(h, size >= 6u);

        const int u = parseURLEncodedToAscii(chars.data(), size, url.data(), url.size());
        EXPECT_EQ(u, size >= 8u ? 0 : 2);
        if (size > 0) {
            // Size 0 is skipped, since nothing is written there and strlen would read memory the
            // vector does not own.
            EXPECT_EQ(std::strlen(chars.data()), std::min<size_t>(size - 1, 7u));
        }

        EXPECT_TRUE(writeXmlEncodedAsAscii(chars.data(), size, xml.data(), xml.size()));
        if (size > 0) {
            EXPECT_LT(std::strlen(chars.data()), size);
        }

        const bool e = writeECMAEncodedAsAscii(chars.data(), size, ecma.data(), ecma.size(), '?');
        EXPECT_EQ(e, size >= 7u);  // "x\\yABz" and its terminator
        if (size > 0) {
            EXPECT_LT(std::strlen(chars.data()), size);
        }

        size_t consumed = 0;
        const size_t n = zq_write_as_escaped_xml(chars.data(), size, &consumed, escape.data(), escape.size());
        EXPECT_LE(n, size);
        EXPECT_LE(consumed, escape.size());

        const std::vector<uint8_t> data(size, 0xa5);
        std::vector<char> encoded(size);
        // Half as many input bytes as output room: unpadded URL-safe output is 4 characters per 3
        // bytes, rounded up, so it can fit; only the bound is checked.
        const size_t written = writeBase64ByteArray(encoded.data(), size, data.data(), size / 2, true);
        EXPECT_LE(written, size);
        // Size bytes would need 2*size characters, and only whole bytes are written; with size 5,
        // two bytes give 4 characters.
        EXPECT_LE(writeHexByteArray(encoded.data(), size, data.data(), size), size);
    }
}

}  // namespace
