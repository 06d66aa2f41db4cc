/*
 * Exercises TextWriter's copying, case conversion, printf, percent, JSON, XML and HTML-attribute
 * escaping through RecordingWriter. RecordingWriter keeps each piece given to newText, so both the
 * joined text and how it was split into pieces can be checked. The TextBuffer<char> tests cover
 * fixed storage: what is kept when text overflows, the separate used and requested counts, reset,
 * and capacities of zero and one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ip_address/ip_address.h"
#include "common/text_utils/text_writer.h"

namespace
{

// Records every piece handed to newText.
class RecordingWriter : public TextWriter
{
public:
    // Each piece is copied by its length, so embedded NULs and unterminated pieces are kept
    // exactly.
    void newText(const char* text, uint32_t length) override { pieces.emplace_back(text, length); }
    std::string text() const
    {
        std::string all;
        for (const std::string& p : pieces)
        {
            all += p;
        }
        return all;
    }
    std::vector<std::string> pieces;
};

TEST(TextBuffer, TruncatesAndCounts)
{
    char storage[8];
    // The 'Q' fill shows that the constructor itself writes the terminator at the first byte.
    memset(storage, 'Q', sizeof(storage));
    TextBuffer<char> buffer(storage, sizeof(storage));
    EXPECT_EQ(storage[0], '\0');
    EXPECT_EQ(buffer.getUsed(), 0u);
    EXPECT_EQ(buffer.getRequested(), 0u);

    // Capacity 8 keeps 7 characters plus the terminator; used counts what was kept and requested
    // counts everything offered, so 11 against 7 reveals the cut.
    buffer.stringCopyTerminated("hello world");
    EXPECT_STREQ(storage, "hello w");
    EXPECT_EQ(buffer.getUsed(), 7u);
    EXPECT_EQ(buffer.getRequested(), 11u);
    EXPECT_TRUE(buffer.truncated());

    // Once full, nothing more is stored, but requested still grows: 11 plus 4 gives 15.
    buffer.stringCopyTerminated("more");
    EXPECT_STREQ(storage, "hello w");
    EXPECT_EQ(buffer.getUsed(), 7u);
    EXPECT_EQ(buffer.getRequested(), 15u);

    buffer.reset();
    EXPECT_STREQ(storage, "");
    EXPECT_EQ(buffer.getUsed(), 0u);
    EXPECT_EQ(buffer.getRequested(), 0u);
    EXPECT_FALSE(buffer.truncated());

    buffer.write('a');
    // printf output reaches the buffer through the same newText, so it is stored and counted like
    // a copy.
    buffer.printf("%d-%s", 12, "xy");
    EXPECT_STREQ(storage, "a12-xy");
    EXPECT_EQ(buffer.getUsed(), 6u);
    EXPECT_EQ(buffer.getRequested(), 6u);
    EXPECT_EQ(buffer.getBuffer(), storage);
    EXPECT_EQ(buffer.getCapacity(), 8u);
}

TEST(TextBuffer, CapacityZeroAndOne)
{
    char storage[2] = {'Q', 'Q'};
    // With capacity 0 the counts still grow, but the storage is never touched, not even by reset.
    TextBuffer<char> none(storage, 0);
    none.stringCopyTerminated("abc");
    EXPECT_EQ(none.getUsed(), 0u);
    EXPECT_EQ(none.getRequested(), 3u);
    none.reset();
    EXPECT_EQ(storage[0], 'Q'); // nothing is ever written

    // Capacity 1 holds only the terminator, so no text is kept and the next byte stays 'Q'.
    TextBuffer<char> one(storage, 1);
    EXPECT_EQ(storage[0], '\0');
    one.stringCopyTerminated("abc");
    EXPECT_EQ(one.getUsed(), 0u);
    EXPECT_EQ(one.getRequested(), 3u);
    EXPECT_EQ(storage[1], 'Q');
}

// A reset is seen by an overriding class as an empty piece.
class ResetWatcher : public TextBuffer<char>
{
public:
    using TextBuffer<char>::TextBuffer;
    // Counts the call, then forwards it, so the buffer still stores the text.
    void newText(const char* text, uint32_t length) override
    {
        calls++;
        TextBuffer<char>::newText(text, length);
    }
    int calls = 0;
};

TEST(TextBuffer, ResetHandsAnEmptyPiece)
{
    char storage[4];
    ResetWatcher watcher(storage, sizeof(storage));
    // reset hands an empty piece to the virtual newText; the constructor writes its terminator
    // directly, so the count is 1 and not 2.
    watcher.reset();
    EXPECT_EQ(watcher.calls, 1);
}

TEST(TextWriter, PrintfReturnsTheEngineCountAndGoesThroughNewText)
{
    RecordingWriter w;
    IpAddress a;
    ASSERT_TRUE(ipAddressFromString(&a, "::1", 3));
    EXPECT_EQ(w.printf("[%#I]:%u %L64u", &a, 5060u, 7ull), 14u);
    EXPECT_EQ(w.text(), "[[::1]]:5060 7");
    // The literal text before the first conversion arrives as its own piece.
    EXPECT_EQ(w.pieces.front(), "[");
}

TEST(TextWriter, Copies)
{
    RecordingWriter w;
    EXPECT_TRUE(w.write('x'));
    EXPECT_EQ(w.stringCopy("abcdef", 3), 3u);
    EXPECT_EQ(w.stringCopyTerminated("gh"), 2u);
    EXPECT_EQ(w.pieces, (std::vector<std::string>{"x", "abc", "gh"}));

    RecordingWriter c;
    // Case conversion writes one piece per character and leaves '-' unchanged; a length of 4 stops
    // before the '1'.
    EXPECT_EQ(c.stringCopyToLower("AbC"), 3u);
    EXPECT_EQ(c.stringCopyToUpper("dEf-1", 4), 4u);
    EXPECT_EQ(c.pieces, (std::vector<std::string>{"a", "b", "c", "D", "E", "F", "-"}));

    RecordingWriter b;
    // Each backslash is written twice, one character per piece.
    b.writeEscapedBackslashes("a\\b");
    EXPECT_EQ(b.pieces, (std::vector<std::string>{"a", "\\", "\\", "b"}));
    EXPECT_EQ(b.text(), "a\\\\b");
}

TEST(TextWriter, PercentEncoding)
{
    RecordingWriter w;
    w.writeAsPercentEncoded("a~b.c_d-e");
    // A run of unreserved characters is handed over as a single piece.
    EXPECT_EQ(w.pieces, (std::vector<std::string>{"a~b.c_d-e"}));

    RecordingWriter s;
    s.writeAsPercentEncoded("a b/c");
    EXPECT_EQ(s.text(), "a%20b%2fc");
    // Each escaped byte arrives as three one-character pieces, with lower-case hex digits.
    EXPECT_EQ(s.pieces, (std::vector<std::string>{"a", "%", "2", "0", "b", "%", "2", "f", "c"}));

    RecordingWriter e;
    // The counted form escapes the NUL and bytes from 0x80 up.
    e.writeAsPercentEncoded("\xC3\xA9\0x", 4);
    EXPECT_EQ(e.text(), "%c3%a9%00x");
}

TEST(TextWriter, JsonEscaping)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\t\"", "\\t\\\""},
        {"\x01", "\\u0001"},
        {"\x1F", "\\u001F"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a/b\\c", "a\\/b\\\\c"},
        {"\b\f\n\r", "\\b\\f\\n\\r"},
        {"\x7F", "\x7F"},
        {std::string("a\0b", 3), "a\\u0000b"},
    };
    for (const Case& c : cases)
    {
        RecordingWriter w;
        w.writeAsEscapedJson(c.in.data(), c.in.size());
        EXPECT_EQ(w.text(), c.out) << c.in;
    }
    RecordingWriter terminated;
    terminated.writeAsEscapedJson("x\"y");
    // An escape is one piece, while each plain character is a piece of its own.
    EXPECT_EQ(terminated.pieces, (std::vector<std::string>{"x", "\\\"", "y"}));
}

struct XmlCase
{
    std::string in;
    std::string xml;
    std::string html;
};

TEST(TextWriter, XmlAndHtmlAttributeEscaping)
{
    // Each case gives the input, its XML escaping and its HTML-attribute escaping.
    const XmlCase cases[] = {
        {"a<b&c", "a&lt;b&amp;c", "a&#x3c;b&#x26;c"},
        {"\"'>", "&quot;&apos;&gt;", "&#x22;&#x27;&#x3e;"},
        {"a\tb\nc\r", "a\tb\nc\r", "a&#x9;b&#xa;c&#xd;"},
        {"a\x01" "b", "ab", "ab"},                             // control characters disappear
        {"x\xEF\xBF\xBEy", "xy", "xy"},                        // U+FFFE disappears
        {"x\xED\xA0\x80y", "xy", "xy"},                        // encoded surrogate disappears
        {"a b", "a b", "a&#x20;b"},
        {"\xC3\xA9", "\xC3\xA9", "&#xe9;"},                    // é
        {"\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC"},      // above U+00FF passes
        {"\xC3\x41" "z", "z", "z"},                            // interrupted sequence and its byte
        {"\x80" "z", "z", "z"},                                // stray continuation byte
        {"z\xE2\x82", "z", "z"},                               // incomplete at the end
        {"\xF8\xFF", "", ""},
        {"Az09", "Az09", "Az09"},
        {"\x7F", "\x7F", "&#x7f;"},
    };
    for (const XmlCase& c : cases)
    {
        RecordingWriter xml;
        xml.writeAsEscapedXml(c.in.data(), c.in.size(), false);
        EXPECT_EQ(xml.text(), c.xml) << c.in;
        RecordingWriter html;
        html.writeAsEscapedXml(c.in.data(), c.in.size(), true);
        EXPECT_EQ(html.text(), c.html) << c.in;
    }

    // Runs are handed over in one piece; the text ends at a NUL.
    RecordingWriter runs;
    // 11 bytes are offered, but the text ends at the NUL, so "ghi" is never written.
    runs.writeAsEscapedXml(std::string("abc<def\0ghi", 11).data(), 11, false);
    EXPECT_EQ(runs.pieces, (std::vector<std::string>{"abc", "&lt;", "def"}));

    RecordingWriter terminated;
    terminated.writeAsEscapedXml("1 < 2");
    EXPECT_EQ(terminated.text(), "1 &lt; 2");
    RecordingWriter attribute;
    attribute.writeAsEscapedHtmlAttribute("1 < 2");
    EXPECT_EQ(attribute.text(), "1&#x20;&#x3c;&#x20;2");
    RecordingWriter counted;
    // A count of 2 limits the input to "a&".
    counted.writeAsEscapedXml("a&bc", 2, false);
    EXPECT_EQ(counted.text(), "a&amp;");
}

TEST(TextWriter, EscapingIntoAFullBufferKeepsCounting)
{
    char storage[6];
    TextBuffer<char> buffer(storage, sizeof(storage));
    // Each "&lt;" is 4 bytes; 6 bytes hold one "&lt;", one '&' and the terminator, so used is 5
    // and requested is 3 times 4, which is 12.
    buffer.writeAsEscapedXml("<<<");
    EXPECT_STREQ(storage, "&lt;&");
    EXPECT_EQ(buffer.getUsed(), 5u);
    EXPECT_EQ(buffer.getRequested(), 12u);
}

} // namespace
