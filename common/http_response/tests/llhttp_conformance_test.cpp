#include "common/http_response/http_response_receiver.h"

#include "common/logging/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zq_test_paths.h"

// The public HTTP response cases, written as Markdown: each `http` block is a
// response, each `log` block what a strict parser reports for it. Both are
// reduced to one outcome (fields, status, body, how it ended) and compared;
// where the receiver deliberately behaves otherwise, its own outcome is
// expected instead.
namespace
{

const std::string kSuite = ZQ_CONFORMANCE_DIR "/llhttp";

struct Case
{
    std::string file;
    std::string title;
    std::string meta;
    std::string input;
    std::vector<std::string> log;
};

// Block lines are joined with CRLF; a line that ends with a backslash goes
// on without a line break; \r \n \t \" \\ are escapes.
std::string decodeHttpBlock(const std::vector<std::string>& lines)
{
    std::string joined;
    for (size_t i = 0; i < lines.size(); i++)
    {
        const std::string& line = lines[i];
        if (!line.empty() && line.back() == '\\')
        {
            joined += line.substr(0, line.size() - 1);
            continue;
        }
        joined += line;
        if (i + 1 < lines.size())
            joined += "\r\n";
    }
    std::string out;
    for (size_t i = 0; i < joined.size(); i++)
    {
        if (joined[i] != '\\' || i + 1 == joined.size())
        {
            out += joined[i];
            continue;
        }
        const char next = joined[++i];
        out += next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return out;
}

std::vector<Case> readSuite()
{
    std::vector<Case> cases;
    DIR* dir = opendir(kSuite.c_str());
    if (!dir)
        return cases;
    std::vector<std::string> files;
    while (const dirent* entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0)
            files.push_back(name);
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    for (const std::string& file : files)
    {
        std::ifstream in(kSuite + "/" + file);
        std::string line, title, meta;
        std::vector<std::string> block;
        std::string kind;
        while (std::getline(in, line))
        {
            if (!kind.empty())
            {
                if (line != "```")
                {
                    block.push_back(line);
                    continue;
                }
                if (kind == "http")
                    cases.push_back({file, title, meta, decodeHttpBlock(block), {}});
                else if (kind == "log" && !cases.empty() && cases.back().file == file && cases.back().log.empty())
                    cases.back().log = block;
                kind.clear();
                block.clear();
            }
            else if (line.rfind("```", 0) == 0 && line.size() > 3)
                kind = line.substr(3);
            else if (line.rfind("#", 0) == 0)
                title = line.substr(line.find_first_not_of("# "));
            else if (line.rfind("<!-- meta=", 0) == 0)
                meta = line;
        }
    }
    return cases;
}

std::string trim(const std::string& text)
{
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "";
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// A log span value: "quoted text" with escapes, or the words cr and lf.
std::string spanValue(const std::string& line)
{
    const size_t equals = line.find("]=");
    const std::string raw = line.substr(equals + 2);
    if (raw == "cr")
        return "\r";
    if (raw == "lf")
        return "\n";
    std::string out;
    for (size_t i = 1; i + 1 < raw.size(); i++)
    {
        if (raw[i] == '\\' && i + 2 < raw.size())
        {
            const char next = raw[++i];
            out += next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
        }
        else
            out += raw[i];
    }
    return out;
}

struct Outcome
{
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    unsigned status = 0;
    std::string end = "incomplete"; // "complete", "failed"

    std::string text() const
    {
        std::ostringstream out;
        out << end;
        if (end == "complete")
            out << " " << status;
        for (const auto& f : fields)
            out << " [" << f.first << ": " << f.second << "]";
        out << " body=" << testing::PrintToString(body);
        return out.str();
    }
};

// What the strict parser reports, up to the end of the first response.
Outcome fromLog(const std::vector<std::string>& log)
{
    Outcome outcome;
    std::string last_span;
    for (const std::string& line : log)
    {
        const size_t span = line.find("span[");
        if (span != std::string::npos)
        {
            const std::string kind = line.substr(span + 5, line.find(']', span) - span - 5);
            const std::string value = spanValue(line);
            // A paused parser may report one value in several spans.
            if (kind == "header_field")
            {
                if (last_span == kind)
                    outcome.fields.back().first += value;
                else
                    outcome.fields.emplace_back(value, "");
            }
            else if (kind == "header_value")
                outcome.fields.back().second += value;
            else if (kind == "body")
                outcome.body += value;
            last_span = kind;
            continue;
        }
        last_span.clear();
        const size_t status = line.find("headers complete status=");
        if (status != std::string::npos)
            outcome.status = static_cast<unsigned>(std::stoul(line.substr(status + 24)));
        if (line.find(" error code=") != std::string::npos)
        {
            outcome.end = "failed";
            break;
        }
        if (line.find(" message complete") != std::string::npos)
        {
            outcome.end = "complete";
            break;
        }
    }
    for (auto& f : outcome.fields)
        f.second = trim(f.second);
    return outcome;
}

class RecordingOwner : public NetworkConnectionHttpResponseReceiverOwner
{
public:
    void httpResponseReceiverOwner_headerField(const char* name, size_t name_length, const char* value,
                                               size_t value_length) override
    {
        outcome.fields.emplace_back(std::string(name, name_length), std::string(value, value_length));
    }
    bool httpResponseReceiverOwner_contentStart(const char*, int) override { return true; }
    void httpResponseReceiverOwner_contentData(const uint8_t* data, uint32_t size) override
    {
        outcome.body.append(reinterpret_cast<const char*>(data), size);
    }
    Outcome outcome;
};

// The receiver's outcome for the input fed in pieces of the given size.
Outcome receive(const std::string& input, size_t piece)
{
    TestAllocator allocator;
    RecordingOwner owner;
    char status[256];
    char header[1024];
    NetworkConnectionHttpResponseReceiverParameters parameters;
    parameters.status_line_buffer = status;
    parameters.status_line_buffer_size = sizeof(status);
    parameters.header_buffer = header;
    parameters.header_buffer_size = sizeof(header);
    NetworkConnectionHttpResponseReceiver* receiver =
        NetworkConnectionHttpResponseReceiver::Create(&allocator, &parameters, &owner, nullptr);
    EXPECT_NE(receiver, nullptr);
    if (!receiver)
        return {};
    for (size_t at = 0; at < input.size() && !receiver->complete(); at += piece)
    {
        const uint32_t n = static_cast<uint32_t>(std::min(piece, input.size() - at));
        if (receiver->process(input.data() + at, n) == NetworkConnectionHttpResponseReceiver::kProcessFailed)
        {
            owner.outcome.end = "failed";
            break;
        }
    }
    if (receiver->complete())
    {
        owner.outcome.end = "complete";
        owner.outcome.status = receiver->getStatusCode();
    }
    receiver->Release(&allocator);
    return owner.outcome;
}

// Cases that do not describe one response through this interface: lenient
// parser modes, and a body the caller tells the parser to skip.
bool applies(const Case& c)
{
    return c.meta.find("\"type\": \"response\"") != std::string::npos &&
           c.meta.find("skipBody") == std::string::npos;
}

// The receiver's own outcome where it differs from the strict parser, by the
// case's file and title.
const std::map<std::string, std::string>& receiverOutcomes()
{
    static const std::map<std::string, std::string> outcomes = {
        // The status line is every byte up to its CR: it is not checked, and the status code is the digits
        // after the first blank, up to the next blank (0 when none follows).
        {"invalid.md: Incomplete HTTP protocol",
         "complete 200 body=\"\""},
        {"invalid.md: Extra digit in HTTP major version",
         "complete 200 body=\"\""},
        {"invalid.md: Extra digit in HTTP major version #2",
         "complete 200 body=\"\""},
        {"invalid.md: Extra digit in HTTP minor version",
         "complete 200 body=\"\""},
        {"invalid.md: Tab after HTTP version",
         "complete 0 body=\"\""},
        {"invalid.md: Invalid HTTP version",
         "complete 200 body=\"\""},
        {"invalid.md: Extra space between HTTP version and status code",
         "complete 200 body=\"\""},
        {"invalid.md: Extra space between status code and reason",
         "complete 200 body=\"\""},
        {"invalid.md: One-digit status code",
         "complete 2 body=\"\""},
        {"sample.md: RTSP response",
         "complete 200 body=\"\""},
        {"sample.md: ICE response",
         "complete 200 body=\"\""},
        {"sample.md: Error on invalid response start",
         "complete 200 body=\"\""},
        {"sample.md: No reason phrase",
         "complete 0 body=\"\""},
        {"sample.md: Empty reason phrase after space",
         "complete 200 body=\"\""},
        {"sample.md: HTTP version 0.9",
         "complete 200 body=\"\""},
        // Without a CR the status line never ends; a CRLF before it is an empty status line, and the next line
        // is then no header field.
        {"invalid.md: Only LFs present and no body",
         "incomplete body=\"\""},
        {"invalid.md: Only LFs present",
         "incomplete body=\"\""},
        {"sample.md: No carriage ret",
         "incomplete body=\"\""},
        {"sample.md: Response starting with CRLF",
         "failed body=\"\""},
        // A response without Content-Length and without chunked coding ends with its header block: no body is
        // read up to the end of the connection.
        {"connection.md: HTTP/1.0 with keep-alive and EOF-terminated 200 status",
         "complete 200 [Connection: keep-alive] body=\"\""},
        {"connection.md: HTTP/1.1 with EOF-terminated 200 status",
         "complete 200 body=\"\""},
        {"connection.md: HTTP 200 response with Upgrade header",
         "complete 200 [Connection: upgrade] [Upgrade: h2c] body=\"\""},
        {"content-length.md: Response without `Content-Length`, but with body",
         "complete 200 [Date: Tue, 04 Aug 2009 07:59:32 GMT] [Server: Apache] [X-Powered-By: Servlet/2.5 JSP/2.1] [Content-Type: text/xml; charset=utf-8] [Connection: close] body=\"\""},
        {"sample.md: Empty body should not trigger spurious span callbacks",
         "complete 200 body=\"\""},
        {"sample.md: No headers and no body",
         "complete 404 body=\"\""},
        {"sample.md: No Content-Length, no Transfer-Encoding",
         "complete 200 [Content-Type: text/plain] body=\"\""},
        // The status code does not decide whether there is a body: Content-Length and chunked coding do, also
        // for 101 and 304.
        {"connection.md: HTTP 101 response with Upgrade and Content-Length header",
         "complete 101 [Connection: upgrade] [Upgrade: h2c] [Content-Length: 4] body=\"body\""},
        {"connection.md: HTTP 101 response with Upgrade and Transfer-Encoding header",
         "complete 101 [Connection: upgrade] [Upgrade: h2c] [Transfer-Encoding: chunked] body=\"body\""},
        {"connection.md: HTTP 304 with Content-Length",
         "complete 304 [Content-Length: 10] body=\"\\r\\nHTTP/1.1\""},
        {"connection.md: HTTP 304 with Transfer-Encoding",
         "failed [Transfer-Encoding: chunked] body=\"\""},
        // Only a Transfer-Encoding of exactly "chunked" selects chunked coding; any later Transfer-Encoding
        // field is ignored.
        {"transfer-encoding.md: `chunked` before other transfer-encoding",
         "complete 200 [Accept: */*] [Transfer-Encoding: chunked, deflate] body=\"\""},
        {"transfer-encoding.md: multiple transfer-encoding where chunked is not the last one",
         "failed [Accept: */*] [Transfer-Encoding: chunked] [Transfer-Encoding: identity] body=\"\""},
        {"transfer-encoding.md: `chunkedchunked` transfer-encoding does not enable chunked enconding",
         "complete 200 [Accept: */*] [Transfer-Encoding: chunkedchunked] body=\"\""},
        // Chunk extensions are refused.
        {"pausing.md: on_chunk_extension_name",
         "failed [Transfer-Encoding: chunked] body=\"\""},
        {"pausing.md: on_chunk_extension_value",
         "failed [Transfer-Encoding: chunked] body=\"\""},
        {"transfer-encoding.md: Chunk extensions",
         "failed [Host: localhost] [Transfer-encoding: chunked] body=\"\""},
        {"transfer-encoding.md: Chunk extensions quoting",
         "failed [Host: localhost] [Transfer-Encoding: chunked] body=\"\""},
        // A field is handed over when the next line begins, so a broken line after it fails before the field is
        // reported; a blank at the start of a line is skipped.
        {"invalid.md: Headers separated by CR",
         "failed body=\"\""},
        {"invalid.md: Invalid space after start line",
         "incomplete body=\"\""},
    };
    return outcomes;
}

TEST(LlhttpConformance, ResponseCases)
{
    const std::vector<Case> cases = readSuite();
    ASSERT_GT(cases.size(), 50u) << "missing " << kSuite;
    size_t run = 0;
    size_t own = 0;
    for (const Case& c : cases)
    {
        if (!applies(c))
            continue;
        ASSERT_FALSE(c.log.empty()) << c.file << ": " << c.title;
        run++;
        const std::string key = c.file + ": " + c.title;
        std::string expected = fromLog(c.log).text();
        const auto found = receiverOutcomes().find(key);
        if (found != receiverOutcomes().end())
        {
            expected = found->second;
            own++;
        }
        EXPECT_EQ(receive(c.input, c.input.size()).text(), expected) << key;
        EXPECT_EQ(receive(c.input, 1).text(), expected) << key << " (byte by byte)";
    }
    EXPECT_GT(run, 50u);
    EXPECT_EQ(own, receiverOutcomes().size());
}

} // namespace
