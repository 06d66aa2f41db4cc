/*
 * Tests XmlParser through RecordingClient, which records each event as a text line such as "start
 * {uri}name {uri}attr=value", "text ...", "end {uri}name" or "complete". Most tests feed a
 * document through parseInChunks and compare the recorded lines or the error code and offset of
 * the last call. Other tests call parse(), reset() and flush() directly to check chunk-relative
 * error offsets, a reset() requested from inside a callback, reuse of one parser for several
 * documents, the 500-attribute cap and its log line, expat's refusal of entity blow-up, and
 * flushing of bytes that expat held back.
 */
#include "common/xml/xml_parser.h"

#include "common/logging/logging_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <expat.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "zq_test_paths.h"

namespace
{

// A null pointer is shown as "<null>", so a missing namespace looks different from an empty one.
std::string span(const char* p, size_t n)
{
    return p ? std::string(p, n) : std::string("<null>");
}

// Records every event as a line of text. Adjacent character data is joined,
// since expat may hand one text node over in several pieces.
class RecordingClient : public Xml::XmlParserClient
{
public:
    void elementStart(const char* ns, size_t ns_length, const char* name, size_t name_length,
                      const ElementAttribute* attributes, uint32_t count) override
    {
        std::string e = "start {" + span(ns, ns_length) + "}" + span(name, name_length);
        for (uint32_t i = 0; i < count; ++i)
        {
            const ElementAttribute& a = attributes[i];
            e += " {" + span(a.ns, a.ns_length) + "}" + span(a.name, a.name_length) + "=" +
                 span(a.value, a.value_length);
        }
        // Kept apart from the text line so the attribute-cap test can check the delivered count
        // directly.
        attribute_counts.push_back(count);
        events.push_back(e);
        // Lets a test call back into the parser, for example reset(), while it is still inside
        // parse().
        if (onStart)
            onStart();
    }
    void bodyData(const char* data, size_t length) override
    {
        // rfind(prefix, 0) == 0 is a prefix test; joining a piece onto a preceding text line keeps
        // the event list the same however the input is chunked.
        if (!events.empty() && events.back().rfind("text ", 0) == 0)
            events.back().append(data, length);
        else
            events.push_back("text " + std::string(data, length));
    }
    void elementEnd(const char* ns, size_t ns_length, const char* name, size_t name_length) override
    {
        events.push_back("end {" + span(ns, ns_length) + "}" + span(name, name_length));
    }
    void payloadComplete() override
    {
        events.push_back("complete");
        // Runs after "complete" is recorded, so a reset() made here can be checked against events
        // that are already recorded.
        if (onComplete)
            onComplete();
    }
    void payloadAborted() override { events.push_back("aborted"); }

    std::vector<std::string> events;
    std::vector<uint32_t> attribute_counts;
    std::function<void()> onStart;
    std::function<void()> onComplete;
};

// Only the namespace-free element starts, for tests that care about them.
std::vector<std::string> starts(const std::vector<std::string>& events)
{
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.rfind("start", 0) == 0)
            out.push_back(e);
    return out;
}

std::string readFile(const std::string& name)
{
    // Reads in binary mode from the test data directory; a file that cannot be opened gives an
    // empty string, which ConferenceInfoDocumentsAnyChunking asserts against.
    std::ifstream in(std::string(ZQ_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Holds the result of the last parse() call; code and offset mean something only when ok is false.
struct ParseRun
{
    std::vector<std::string> events;
    bool ok = true;
    int code = 0;
    size_t offset = 0;
};

// A do-while, so an empty document still gets one final call; it stops at the first failure, so
// code and offset come from the chunk that failed.
ParseRun parseInChunks(const std::string& doc, size_t chunk)
{
    Xml::XmlParser parser;
    RecordingClient client;
    parser.setClient(&client);
    ParseRun run;
    size_t offset = 0;
    do
    {
        // For a 27-byte document and chunk 5 the pieces are 5, 5, 5, 5, 5 and 2, and only the
        // 2-byte piece is final.
        const size_t n = std::min(chunk, doc.size() - offset);
        const bool last = offset + n == doc.size();
        run.ok = parser.parse(doc.data() + offset, n, last, &run.code, &run.offset);
        offset += n;
    } while (run.ok && offset < doc.size());
    run.events = client.events;
    return run;
}

TEST(XmlParser, NamespacesOfElementsAndAttributes)
{
    struct Case
    {
        const char* doc;
        const char* first_start;
    };
    // Each case gives the expected first line: a bound prefix becomes its URI, the xml prefix
    // becomes the XML namespace URI, and an unprefixed attribute keeps a null namespace.
    const Case cases[] = {
        {"<a:root xmlns:a='urn:x'/>", "start {urn:x}root"},
        {"<root/>", "start {<null>}root"},
        {"<root xmlns='urn:d'/>", "start {urn:d}root"},
        {"<r xml:lang='en' plain='1'/>",
         "start {<null>}r {http://www.w3.org/XML/1998/namespace}lang=en {<null>}plain=1"},
        {"<a:r xmlns:a='urn:x' a:q='v' u='w'/>", "start {urn:x}r {urn:x}q=v {<null>}u=w"},
        // A default namespace does not apply to attributes.
        {"<r xmlns='urn:d' u='w'/>", "start {urn:d}r {<null>}u=w"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.doc);
        // 1000 is longer than any case, so each document goes in as one final chunk.
        const ParseRun run = parseInChunks(c.doc, 1000);
        ASSERT_TRUE(run.ok);
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events.front(), c.first_start);
        EXPECT_EQ(run.events.back(), "complete");
    }
}

TEST(XmlParser, NoNamespaceIsNullWithZeroLength)
{
    // Overrides elementStart and records nothing, so it can check the raw pointers: with no
    // namespace, ns is null with length 0, not an empty string.
    struct Client : RecordingClient
    {
        void elementStart(const char* ns, size_t ns_length, const char*, size_t, const ElementAttribute* a,
                          uint32_t count) override
        {
            EXPECT_EQ(ns, nullptr);
            EXPECT_EQ(ns_length, 0u);
            ASSERT_EQ(count, 1u);
            EXPECT_EQ(a[0].ns, nullptr);
            EXPECT_EQ(a[0].ns_length, 0u);
            seen = true;
        }
        bool seen = false;
    } client;
    Xml::XmlParser parser;
    parser.setClient(&client);
    // 10 is the length of "<x k='v'/>".
    ASSERT_TRUE(parser.parse("<x k='v'/>", 10, true, nullptr, nullptr));
    EXPECT_TRUE(client.seen);
}

TEST(XmlParser, TextEntitiesAndCdataReachBodyData)
{
    // A chunk size of 1 feeds one byte per call; the joined text lines show that decoded entities
    // and CDATA contents reach bodyData as plain text.
    const ParseRun run = parseInChunks(readFile("rfc4575_extended.xml"), 1);
    ASSERT_TRUE(run.ok);
    const auto contains = [&](const std::string& e) {
        return std::find(run.events.begin(), run.events.end(), e) != run.events.end();
    };
    EXPECT_TRUE(contains("text Weekly & planning <board>"));
    EXPECT_TRUE(contains("text R\xc3\xa9union"));
    EXPECT_TRUE(contains("text a<b & c"));
    EXPECT_TRUE(contains("start {urn:example:conference-extension}recording "
                         "{urn:example:conference-extension}mode=auto {<null>}enabled=true"));
    EXPECT_TRUE(contains("start {urn:ietf:params:xml:ns:conference-info}display-text "
                         "{http://www.w3.org/XML/1998/namespace}lang=en"));
}

// The conference-information examples give the same events whole, byte by
// byte and in odd chunks.
TEST(XmlParser, ConferenceInfoDocumentsAnyChunking)
{
    for (const char* file : {"rfc4575_full.xml", "rfc4575_partial.xml", "rfc4575_extended.xml"})
    {
        SCOPED_TRACE(file);
        const std::string doc = readFile(file);
        ASSERT_FALSE(doc.empty());
        const ParseRun whole = parseInChunks(doc, doc.size());
        // On failure, XML_ErrorString turns the numeric code into expat's message.
        ASSERT_TRUE(whole.ok) << XML_ErrorString(static_cast<XML_Error>(whole.code));
        EXPECT_EQ(whole.events.back(), "complete");
        // The sizes put chunk boundaries at many different places in each document; every run must
        // give exactly the events of the whole-document parse.
        for (size_t chunk : {1, 2, 5, 13, 100})
        {
            SCOPED_TRACE(chunk);
            const ParseRun pieces = parseInChunks(doc, chunk);
            ASSERT_TRUE(pieces.ok);
            EXPECT_EQ(pieces.events, whole.events);
        }
    }
}

TEST(XmlParser, ConferenceInfoContent)
{
    const ParseRun run = parseInChunks(readFile("rfc4575_full.xml"), 1);
    ASSERT_TRUE(run.ok);
    const std::string ns = "{urn:ietf:params:xml:ns:conference-info}";
    // Only the start lines; s[0] is the root element together with its three attributes.
    const std::vector<std::string> s = starts(run.events);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0], "start " + ns + "conference-info {<null>}entity=sips:conf233@example.com {<null>}state=full "
                                    "{<null>}version=1");
    EXPECT_EQ(std::count(s.begin(), s.end(), "start " + ns + "user {<null>}entity=sip:bob@example.com "
                                                             "{<null>}state=full"),
              1);
    // Counts end lines, which carry no attributes, so the whole line can be matched.
    EXPECT_EQ(std::count(run.events.begin(), run.events.end(), "end " + ns + "media"), 2);
    EXPECT_NE(std::find(run.events.begin(), run.events.end(), "text Agenda: This month's goals"), run.events.end());
}

TEST(XmlParser, ErrorOffsetIsRelativeToTheChunk)
{
    Xml::XmlParser parser;
    RecordingClient client;
    parser.setClient(&client);
    int code = 0;
    // Preset to 99 to show that a successful call leaves the offset untouched.
    size_t offset = 99;
    ASSERT_TRUE(parser.parse("<root><a>", 9, false, &code, &offset));
    EXPECT_EQ(offset, 99u); // untouched on success
    EXPECT_FALSE(parser.parse("text</b></root>", 15, true, &code, &offset));
    EXPECT_EQ(code, XML_ERROR_TAG_MISMATCH);
    // The offset is counted within this chunk: in "text</b></root>", index 6 is the 'b' of "</b>",
    // while expat's own index is 15 because 9 bytes came before.
    EXPECT_EQ(offset, 6u); // the name of "</b>" inside this chunk
    // The completion callback runs after a failed final chunk too.
    EXPECT_EQ(client.events.back(), "complete");

    // A second failure of the same document reports offset 0.
    offset = 99;
    // m_errorReported is already set, so this failure reports offset 0.
    EXPECT_FALSE(parser.parse("<more/>", 7, true, &code, &offset));
    EXPECT_EQ(offset, 0u);
}

TEST(XmlParser, ResetFromPayloadCompleteTakesEffectAfterParse)
{
    Xml::XmlParser parser;
    RecordingClient client;
    parser.setClient(&client);
    bool reset_requested = false;
    // This reset() runs while parse() is still active, so it is only recorded as pending and
    // applied after the chunk's length is added to the total.
    client.onComplete = [&] {
        parser.reset();
        reset_requested = true;
    };
    ASSERT_TRUE(parser.parse("<first/>", 8, true, nullptr, nullptr));
    EXPECT_TRUE(reset_requested);

    // The next document starts from the beginning, offsets included.
    client.events.clear();
    int code = 0;
    size_t offset = 0;
    EXPECT_FALSE(parser.parse("<second><x></second>", 20, true, &code, &offset));
    EXPECT_EQ(code, XML_ERROR_TAG_MISMATCH);
    // Index 13 is the 's' of "</second>"; had the reset run before the 8 bytes of "<first/>" were
    // added, the total would be 8 and the offset 5.
    EXPECT_EQ(offset, 13u); // the name of "</second>", counted from this document's start
    ASSERT_GE(client.events.size(), 2u);
    EXPECT_EQ(client.events[0], "start {<null>}second");
}

TEST(XmlParser, ResetFromElementStartIsDeferred)
{
    Xml::XmlParser parser;
    RecordingClient client;
    parser.setClient(&client);
    // Calling reset() from elementStart of a non-final chunk must not cut the chunk short.
    client.onStart = [&] { parser.reset(); };
    ASSERT_TRUE(parser.parse("<a><b/></a>", 11, false, nullptr, nullptr));
    // The chunk ran to its end; the reset came afterwards.
    EXPECT_EQ(starts(client.events).size(), 2u);
    client.onStart = nullptr;
    client.events.clear();
    // Succeeds only because the deferred reset ran; without it, "<c/>" would follow a root element
    // that was already closed.
    ASSERT_TRUE(parser.parse("<c/>", 4, true, nullptr, nullptr));
    EXPECT_EQ(client.events.front(), "start {<null>}c");
}

TEST(XmlParser, DocumentsOneAfterAnother)
{
    Xml::XmlParser parser;
    RecordingClient client;
    parser.setClient(&client);
    // Three rounds on one parser show that reset() returns it to the state of a new parser each
    // time.
    for (int i = 0; i < 3; ++i)
    {
        client.events.clear();
        ASSERT_TRUE(parser.parse("<doc>t</doc>", 12, true, nullptr, nullptr));
        EXPECT_EQ(client.events, (std::vector<std::string>{"start {<null>}doc", "text t", "end {<null>}doc",
                                                           "complete"}));
        parser.reset();
    }
}

class CapturingLogger : public LoggingInterface
{
public:
    // Formats into a 512-byte buffer, so longer messages are cut off, and prefixes each line with
    // the numeric level.
    void vMessageLog(LOG_LEVEL level, bool, const char* format, va_list args) override
    {
        char text[512];
        vsnprintf(text, sizeof(text), format, args);
        lines.push_back(std::to_string(level) + " " + text);
    }
    std::vector<std::string> lines;
};

TEST(XmlParser, AttributeListIsCutAt500)
{
    // 500 is exactly at the cap, 501 is one over it, and 700 is well over it.
    for (uint32_t n : {500u, 501u, 700u})
    {
        SCOPED_TRACE(n);
        std::string doc = "<e";
        for (uint32_t i = 0; i < n; ++i)
            doc += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
        doc += "/>";
        CapturingLogger logger;
        // Set for the parse only and cleared right after, since the logger is destroyed at the end
        // of each iteration.
        XmlErrorLogging = &logger;
        Xml::XmlParser parser;
        RecordingClient client;
        parser.setClient(&client);
        ASSERT_TRUE(parser.parse(doc.data(), doc.size(), true, nullptr, nullptr));
        XmlErrorLogging = nullptr;
        ASSERT_EQ(client.attribute_counts.size(), 1u);
        EXPECT_EQ(client.attribute_counts[0], std::min(n, 500u));
        EXPECT_NE(client.events[0].find("{<null>}a499=499"), std::string::npos);
        // Attributes past the first 500 are dropped, so a500 never appears even when n is 700.
        EXPECT_EQ(client.events[0].find("a500="), std::string::npos);
        // A line is logged only above the cap, with the full count n and the element name.
        const std::vector<std::string> expected =
            n > 500 ? std::vector<std::string>{"1 " + std::to_string(n) +
                                               " attributes in XML parsing exceeds maximum 500 - remainder "
                                               "discarded for 'e'"}
                    : std::vector<std::string>{};
        EXPECT_EQ(logger.lines, expected);
    }
}

TEST(XmlParser, MalformedInputFailsCleanly)
{
    struct Case
    {
        const char* doc;
        int code;
    };
    // An unclosed root on the final chunk reports the same code as empty input.
    const Case cases[] = {
        {"", XML_ERROR_NO_ELEMENTS},
        {"<a>", XML_ERROR_NO_ELEMENTS},
        {"<a></b>", XML_ERROR_TAG_MISMATCH},
        {"<a x='1' x='2'/>", XML_ERROR_DUPLICATE_ATTRIBUTE},
        {"<p:a/>", XML_ERROR_UNBOUND_PREFIX},
        {"<a>&undefined;</a>", XML_ERROR_UNDEFINED_ENTITY},
        {"<a/><b/>", XML_ERROR_JUNK_AFTER_DOC_ELEMENT},
        {"<a>\xff</a>", XML_ERROR_INVALID_TOKEN},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.doc);
        const ParseRun run = parseInChunks(std::string(c.doc), 1000);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.code, c.code);
    }
}

TEST(XmlParser, EntityExpansionBombIsRefused)
{
    // Each of e1 to e9 holds ten references to the entity before it, so &e9; would expand to 10^9
    // copies of e0; expat refuses this with its amplification-limit error.
    std::string doc = "<!DOCTYPE b [<!ENTITY e0 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'>";
    for (int i = 1; i < 10; ++i)
        doc += "<!ENTITY e" + std::to_string(i) + " '" + std::string() + [&] {
            std::string refs;
            for (int j = 0; j < 10; ++j)
                refs += "&e" + std::to_string(i - 1) + ";";
            return refs;
        }() + "'>";
    doc += "]><b>&e9;</b>";
    const ParseRun run = parseInChunks(doc, doc.size());
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.code, XML_ERROR_AMPLIFICATION_LIMIT_BREACH);
}

TEST(XmlParser, WithoutClientParsesQuietly)
{
    // With no client every handler returns early, but the input is still checked, errors are still
    // reported, and a null error_offset is accepted.
    Xml::XmlParser parser;
    EXPECT_TRUE(parser.parse("<a x='1'>t<![CDATA[c]]></a>", 27, true, nullptr, nullptr));
    parser.reset();
    int code = 0;
    EXPECT_FALSE(parser.parse("<a>", 3, true, &code, nullptr));
    EXPECT_EQ(code, XML_ERROR_NO_ELEMENTS);
}

} // namespace

// Fed a byte at a time and never marked final, expat may hold the last bytes
// back; flush() hands over every event the bytes so far hold, and the
// document then goes on and ends as usual.
TEST(XmlParser, FlushDeliversWhatShortChunksLeftBuffered)
{
    Xml::XmlParser parser;
    RecordingClient client;
    parser.setClient(&client);
    const std::string head = "<a><b x='1'>text</b>";
    // Each byte goes in as a separate, non-final call, which is where expat may defer parsing.
    for (char c : head)
        ASSERT_TRUE(parser.parse(&c, 1, false, nullptr, nullptr));
    ASSERT_TRUE(parser.flush());
    // These are all the events the head holds; the end of "<a>" cannot be known before "</a>"
    // arrives.
    const std::vector<std::string> so_far = {"start {<null>}a", "start {<null>}b {<null>}x=1", "text text",
                                             "end {<null>}b"};
    EXPECT_EQ(client.events, so_far);
    ASSERT_TRUE(parser.flush());  // nothing new
    EXPECT_EQ(client.events, so_far);
    ASSERT_TRUE(parser.parse("</a>", 4, true, nullptr, nullptr));
    EXPECT_EQ(client.events.back(), "complete");
    EXPECT_EQ(client.events[client.events.size() - 2], "end {<null>}a");

    // A malformed document stays refused.
    parser.reset();
    ASSERT_FALSE(parser.parse("<a></b>", 7, false, nullptr, nullptr));
    // flush() reports failure because expat has already recorded an error for this document.
    EXPECT_FALSE(parser.flush());
}
