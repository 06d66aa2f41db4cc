#pragma once
// Shared helpers of the conference-control tests: a module set up on a
// counting allocator, a chunked parse, and a full text form of a document so
// two documents compare field by field.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging/tests/capture_logger.h"
#include "common/logging/tests/test_allocator.h"
#include "protocols/sip/conference_control/rfc4575_parser.h"

namespace conference_test
{

// Every test starts with a fresh module allocator and logger and ends with
// no record left alive.
class ModuleFixture : public ::testing::Test
{
protected:
    void SetUp() override { Rfc4575::initialise(&allocator, &logger); }
    void TearDown() override
    {
        EXPECT_EQ(allocator.live(), 0u) << "records leaked";
        Rfc4575::initialise(nullptr, nullptr);
        rfc4575_logging_enabled = false;
    }

    TestAllocator allocator;
    CaptureLogger logger;
};

struct ParseResult
{
    Rfc4575::ConferenceInfoData* document = nullptr;
    bool xmlOk = true;
    bool failed = false;
    unsigned failureCode = 0;
};

// Feeds the text in pieces of `chunk` bytes (0: all at once).
inline ParseResult parseDocument(Rfc4575::Parser& parser, const std::string& text, size_t chunk = 0)
{
    ParseResult result;
    parser.resetParser();
    if (chunk == 0)
        chunk = text.size() ? text.size() : 1;
    size_t offset = 0;
    do
    {
        const size_t n = std::min(chunk, text.size() - offset);
        const bool last = offset + n == text.size();
        result.xmlOk = parser.processData(text.data() + offset, static_cast<unsigned>(n), last) && result.xmlOk;
        offset += n;
    } while (offset < text.size());
    result.document = parser.extractConferenceData();
    result.failed = parser.getFailureLine(&result.failureCode);
    return result;
}

inline ParseResult parseDocument(const std::string& text, size_t chunk = 0)
{
    Rfc4575::Parser parser(nullptr);
    ParseResult result = parseDocument(parser, text, chunk);
    parser.resetParser();
    return result;
}

// Every field of the document as text, one per line.
std::string describe(const Rfc4575::ConferenceInfoData* doc);

// Owns a document for the length of a test.
struct DocumentHolder
{
    explicit DocumentHolder(Rfc4575::ConferenceInfoData* d = nullptr) : doc(d) {}
    ~DocumentHolder()
    {
        if (doc)
            doc->destroy();
    }
    DocumentHolder(const DocumentHolder&) = delete;
    DocumentHolder& operator=(const DocumentHolder&) = delete;
    Rfc4575::ConferenceInfoData* operator->() const { return doc; }
    Rfc4575::ConferenceInfoData* release()
    {
        Rfc4575::ConferenceInfoData* d = doc;
        doc = nullptr;
        return d;
    }
    Rfc4575::ConferenceInfoData* doc;
};

// The example of RFC 4575 section 6: a full document with two users.
extern const char* const kRfcExample;
// A document using the Microsoft extensions the parser reads.
extern const char* const kExtensionsExample;

} // namespace conference_test

namespace conference_test
{

// Results of checking a text with outside XML tools.
struct LxmlResult
{
    bool parsed = false;        // lxml.etree.fromstring accepted it
    std::string error;          // lxml's complaint when it did not
    std::vector<std::string> values; // string(xpath) of each query, in order
};

// Parses the text with python3-lxml and evaluates each XPath (as string())
// with the prefixes c (cccp), ci, cis, msci, msci2, mscp, msmcu and xsi bound.
LxmlResult queryWithLxml(const std::string& xml, const std::vector<std::string>& xpaths);
// True when `xmllint --noout` accepts the text.
bool xmllintAccepts(const std::string& xml);
bool haveLxml();

} // namespace conference_test
