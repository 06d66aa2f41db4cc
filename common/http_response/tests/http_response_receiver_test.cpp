/*
 * Tests the HTTP response receiver by feeding crafted and real responses through process() in
 * pieces of several sizes and checking what reaches a recording owner and log. ReceiverTest builds
 * a receiver over buffers the fixture owns and feeds text piece by piece until the response
 * completes or fails. On teardown it releases the receiver and checks that the test allocator
 * holds nothing live. NginxServer runs a private nginx on a loopback port, and curl captures its
 * raw output, so that real fixed-length, chunked and kept-alive wire data can be replayed byte by
 * byte; those tests skip when either program is absent.
 */
#include "cmake/zq_test_ports.h"
#include "common/http_response/http_response_receiver.h"

#include "common/logging/logging_interface.h"
#include "common/logging/tests/test_allocator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

using Receiver = NetworkConnectionHttpResponseReceiver;

// Records every call the receiver makes on its owner.
class RecordingOwner : public NetworkConnectionHttpResponseReceiverOwner
{
public:
    void httpResponseReceiverOwner_headerField(const char* name, size_t name_length, const char* value,
                                               size_t value_length) override
    {
        // Stores each field as owned strings, so that order and content can be compared after the
        // response has ended.
        fields.emplace_back(std::string(name, name_length), std::string(value, value_length));
    }
    bool httpResponseReceiverOwner_contentStart(const char* content_type, int content_length) override
    {
        starts++;
        // content_type is read up to its NUL into an owned string.
        type = content_type;
        length = content_length;
        // The result decides whether contentData and contentFinish calls follow, as
        // OwnerThatDeclinesDataGetsNoDataNorFinish checks.
        return want_data;
    }
    void httpResponseReceiverOwner_contentData(const uint8_t* data, uint32_t size) override
    {
        pieces++;
        body.append(reinterpret_cast<const char*>(data), size);
    }
    void httpResponseReceiverOwner_contentFinish() override { finishes++; }

    bool want_data = true;
    std::vector<std::pair<std::string, std::string>> fields;
    int starts = 0;
    std::string type;
    // -2 differs from -1 (chunked) and from any real length, so a missing contentStart call shows.
    int length = -2;
    int pieces = 0;
    std::string body;
    int finishes = 0;
};

// Keeps only the defaults.
class SilentOwner : public NetworkConnectionHttpResponseReceiverOwner
{
};

// Collects the log lines a receiver writes.
class RecordingLog : public LoggingInterface
{
public:
    // Lines longer than 511 characters are cut by vsnprintf, and has() then compares the cut text.
    void vMessageLog(LOG_LEVEL level, bool, const char* format, va_list args) override
    {
        char text[512];
        vsnprintf(text, sizeof(text), format, args);
        lines.emplace_back(level, text);
    }
    // Matches only when both the level and the whole formatted text are equal.
    bool has(LOG_LEVEL level, const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.first == level && l.second == text)
                return true;
        return false;
    }
    std::vector<std::pair<LOG_LEVEL, std::string>> lines;
};

class ReceiverTest : public testing::Test
{
protected:
    void SetUp() override { make(sizeof(m_status), sizeof(m_header)); }
    void TearDown() override
    {
        if (m_receiver)
            m_receiver->Release(&m_allocator);
        // Every Create must be matched by a Release; a live count of zero shows that nothing
        // leaked.
        EXPECT_EQ(m_allocator.live(), 0u);
    }

    // Sizes smaller than the arrays let a test check that the receiver writes no further than it
    // was told, as the 12-byte status buffer test does.
    void make(uint32_t status_size, uint32_t header_size,
              NetworkConnectionHttpResponseReceiverOwner* owner = nullptr)
    {
        // The previous receiver is released first, so exactly one tagged allocation exists after
        // each make().
        if (m_receiver)
            m_receiver->Release(&m_allocator);
        NetworkConnectionHttpResponseReceiverParameters parameters;
        parameters.status_line_buffer = m_status;
        parameters.status_line_buffer_size = status_size;
        parameters.header_buffer = m_header;
        parameters.header_buffer_size = header_size;
        m_receiver = Receiver::Create(&m_allocator, &parameters, owner ? owner : &m_owner, &m_log);
        ASSERT_NE(m_receiver, nullptr);
        EXPECT_EQ(m_allocator.countTagged("NetworkConnectionHttpResponseReceiver"), 1u);
    }

    // Feeds the text in pieces of the given size until the response is
    // complete or a piece fails; returns the bytes consumed or kProcessFailed.
    uint32_t feed(const std::string& text, size_t piece)
    {
        uint32_t consumed = 0;
        // Stops once the receiver is complete, so bytes after the response are never offered.
        for (size_t at = 0; at < text.size() && !m_receiver->complete(); at += piece)
        {
            // The last piece may be shorter than the others.
            const uint32_t n = static_cast<uint32_t>(std::min(piece, text.size() - at));
            const uint32_t taken = m_receiver->process(text.data() + at, n);
            if (taken == Receiver::kProcessFailed)
                return taken;
            consumed += taken;
            // A short take is expected only when the response ended inside this piece; anything
            // else means the receiver stopped early.
            if (taken < n)
            {
                EXPECT_TRUE(m_receiver->complete()) << "a piece was cut short before the end";
                break;
            }
        }
        // Equals the text size when the whole text is exactly one response.
        return consumed;
    }

    TestAllocator m_allocator;
    RecordingOwner m_owner;
    RecordingLog m_log;
    char m_status[128] = {};
    char m_header[256] = {};
    Receiver* m_receiver = nullptr;
};

// The status line "HTTP/1.1 200 OK" has 15 characters, and the body has the 5 bytes that
// Content-Length announces.
const char kHello[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
// Two chunks of 5 and 3 bytes, then the zero-size chunk and a blank line, give the body
// "helloabc".
const char kChunked[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\n\r\n"
                        "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";

TEST_F(ReceiverTest, FixedLengthByteByByte)
{
    const std::string text = kHello;
    // Fed one byte at a time, each body byte arrives in its own contentData call, so pieces
    // reaches 5.
    EXPECT_EQ(feed(text, 1), text.size());
    EXPECT_TRUE(m_receiver->complete());
    EXPECT_EQ(m_owner.starts, 1);
    EXPECT_EQ(m_owner.length, 5);
    EXPECT_EQ(m_owner.type, "text/plain");
    EXPECT_EQ(m_owner.pieces, 5);
    EXPECT_EQ(m_owner.body, "hello");
    EXPECT_EQ(m_owner.finishes, 1);
    EXPECT_EQ(m_receiver->getStatusCode(), 200u);
    // 15 counts the status line without its CRLF.
    EXPECT_EQ(m_receiver->getFirstLineLength(), 15u);
    ASSERT_EQ(m_owner.fields.size(), 2u);
    EXPECT_EQ(m_owner.fields[1], std::make_pair(std::string("Content-Length"), std::string("5")));
}

TEST_F(ReceiverTest, ChunkedInEveryPieceSize)
{
    const std::string text = kChunked;
    for (size_t piece : {size_t(1), size_t(2), size_t(7), text.size()})
    {
        SCOPED_TRACE(piece);
        // reset() does not touch the owner, so both are cleared before each piece size.
        m_owner = RecordingOwner();
        m_receiver->reset();
        EXPECT_EQ(feed(text, piece), text.size());
        EXPECT_TRUE(m_receiver->complete());
        EXPECT_EQ(m_owner.starts, 1);
        // -1 marks chunked coding.
        EXPECT_EQ(m_owner.length, -1);
        EXPECT_EQ(m_owner.type, "text/html");
        EXPECT_EQ(m_owner.body, "helloabc");
        EXPECT_EQ(m_owner.finishes, 1);
    }
}

// Malformed responses, each fed whole and byte by byte.
TEST_F(ReceiverTest, SyntaxErrorsFail)
{
    // The head ends with a blank line, so each chunked case's text starts directly at the chunk
    // framing.
    const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // failure is the value getProcessFailure() must report afterwards. Both "nine hex digits"
    // cases exceed kMaximumChunkSizeDigits, even where the value would be small; "chunk longer
    // than its size" takes 3 data bytes and then meets 'l' where the CR must be.
    const struct
    {
        const char* name;
        std::string text;
        uint32_t failure;
    } cases[] = {
        {"chunk extension", chunked_head + "5;x=y\r\nhello\r\n0\r\n\r\n", 0},
        {"nine hex digits", chunked_head + "000000005\r\nhello\r\n0\r\n\r\n", 0},
        {"huge chunk size", chunked_head + "1ffffffff\r\n", 0},
        {"empty chunk size", chunked_head + "\r\n\r\n", 0},
        {"no LF after chunk size CR", chunked_head + "5\rhello", 0},
        {"chunk longer than its size", chunked_head + "3\r\nhello\r\n0\r\n\r\n", 0},
        {"no LF after chunk data CR", chunked_head + "3\r\nabc\rx", 0},
        {"trailer field", chunked_head + "0\r\nExpires: 0\r\n\r\n", 0},
        {"status line without LF", "HTTP/1.1 200 OK\rContent-Length: 0\r\n\r\n", 1},
        {"bad header line", "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", 0},
        {"length beyond int", "HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n", 0},
    };
    for (const auto& c : cases)
    {
        for (size_t piece : {size_t(1), c.text.size()})
        {
            SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
            // A failed receiver must be reset before it takes a new response.
            m_receiver->reset();
            // feed() returns kProcessFailed as soon as any piece fails, whatever its size.
            EXPECT_EQ(feed(c.text, piece), Receiver::kProcessFailed);
            EXPECT_FALSE(m_receiver->complete());
            EXPECT_EQ(m_receiver->getProcessFailure(), c.failure);
        }
    }
}

TEST_F(ReceiverTest, EightHexDigitsAreAccepted)
{
    // Exactly eight hex digits are the limit, and the coding name is matched regardless of letter
    // case.
    const std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n00000005\r\nhello\r\n0\r\n\r\n";
    EXPECT_EQ(feed(text, 1), text.size());
    EXPECT_EQ(m_owner.body, "hello");
}

TEST_F(ReceiverTest, BareLineFeedAfterChunkSizeStartsTheData)
{
    // A bare LF after a chunk size is accepted, both after "5" and after the final "0".
    const std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\n\r\n";
    EXPECT_EQ(feed(text, 1), text.size());
    EXPECT_TRUE(m_receiver->complete());
    EXPECT_EQ(m_owner.body, "hello");
}

TEST_F(ReceiverTest, ZeroLengthCompletesWithoutContentCalls)
{
    const std::string text = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\nNEXT";
    // The trailing "NEXT" (4 bytes) is left untaken. With a zero length the response completes at
    // the blank line without contentStart or contentFinish.
    EXPECT_EQ(m_receiver->process(text.data(), static_cast<uint32_t>(text.size())), text.size() - 4);
    EXPECT_TRUE(m_receiver->complete());
    EXPECT_EQ(m_owner.starts, 0);
    EXPECT_EQ(m_owner.finishes, 0);
    EXPECT_EQ(m_receiver->getStatusCode(), 204u);
}

TEST_F(ReceiverTest, BytesAfterTheResponseAreLeft)
{
    // sizeof(kHello) - 1 excludes the array's NUL; the appended start of another response stays
    // untaken.
    const std::string fixed = std::string(kHello) + "HTTP/1.1 200";
    EXPECT_EQ(m_receiver->process(fixed.data(), static_cast<uint32_t>(fixed.size())), sizeof(kHello) - 1);
    m_receiver->reset();
    const std::string chunked = std::string(kChunked) + "extra";
    EXPECT_EQ(m_receiver->process(chunked.data(), static_cast<uint32_t>(chunked.size())), sizeof(kChunked) - 1);
    EXPECT_TRUE(m_receiver->complete());
}

TEST_F(ReceiverTest, CompleteReceiverRefusesMoreAndLogsAWarning)
{
    feed(kHello, 100);
    ASSERT_TRUE(m_receiver->complete());
    // Once complete, process() refuses further bytes and logs a warning, yet the failure value
    // stays 0.
    EXPECT_EQ(m_receiver->process("x", 1), Receiver::kProcessFailed);
    EXPECT_EQ(m_receiver->getProcessFailure(), 0u);
    EXPECT_TRUE(m_log.has(LOG_LEVEL_WARNING, "NetworkConnectionHttpResponseReceiver::process() called when complete"));
}

TEST_F(ReceiverTest, EmptyPieceConsumesNothing)
{
    // A zero length consumes nothing, even with a null pointer; a null pointer with a nonzero
    // length fails.
    EXPECT_EQ(m_receiver->process("", 0), 0u);
    EXPECT_EQ(m_receiver->process(nullptr, 0), 0u);
    EXPECT_EQ(m_receiver->process(nullptr, 3), Receiver::kProcessFailed);
}

TEST_F(ReceiverTest, DefaultOwnerGetsNoBodyButTheResponseCompletes)
{
    // SilentOwner's default contentStart returns false, so the chunked body is declined but still
    // consumed up to the end.
    SilentOwner silent;
    make(sizeof(m_status), sizeof(m_header), &silent);
    const std::string text = kChunked;
    EXPECT_EQ(feed(text, 3), text.size());
    EXPECT_TRUE(m_receiver->complete());
}

TEST_F(ReceiverTest, OwnerThatDeclinesDataGetsNoDataNorFinish)
{
    m_owner.want_data = false;
    // The 5 body bytes are counted in the result even though the owner declined them.
    EXPECT_EQ(feed(kHello, 2), sizeof(kHello) - 1);
    EXPECT_EQ(m_owner.starts, 1);
    EXPECT_EQ(m_owner.pieces, 0);
    EXPECT_EQ(m_owner.finishes, 0);
}

TEST_F(ReceiverTest, StatusCodes)
{
    // The code is the digits after the first blank, up to a following blank. "HTTP/1.1 200" has no
    // following blank and gives 0 without a warning; a non-digit or an 11-digit run gives 0 with a
    // warning.
    const struct
    {
        const char* line;
        uint32_t code;
        bool warns;
    } cases[] = {
        {"HTTP/1.1 404 Not Found", 404, false},
        {"HTTP/1.1 200 OK", 200, false},
        {"HTTP/1.1 200", 0, false},
        {"HTTP/1.1", 0, false},
        {"", 0, false},
        {"HTTP/1.1 2x0 Odd", 0, true},
        {"HTTP/1.1 99999999999 Long", 0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        m_receiver->reset();
        m_log.lines.clear();
        // Content-Length 0 lets each case complete right after its header block.
        const std::string text = std::string(c.line) + "\r\nContent-Length: 0\r\n\r\n";
        ASSERT_EQ(feed(text, 1), text.size());
        EXPECT_EQ(m_receiver->getStatusCode(), c.code);
        EXPECT_EQ(m_log.has(LOG_LEVEL_WARNING, "HTTP response receiver; status code parsing failure"), c.warns);
    }
}

TEST_F(ReceiverTest, StatusCodeBeforeCompletionWarns)
{
    // 17 bytes are the status line with its CRLF, leaving the receiver in ParseState_Header, whose
    // value 2 appears in the warning.
    m_receiver->process("HTTP/1.1 200 OK\r\n", 17);
    EXPECT_EQ(m_receiver->getStatusCode(), 0u);
    EXPECT_TRUE(m_log.has(LOG_LEVEL_WARNING, "HTTP response receiver; getStatusCode() called in invalid state 2"));
}

TEST_F(ReceiverTest, LongStatusLineIsCountedButStoredOnlyAsFarAsItFits)
{
    // "HTTP/1.1 301" is exactly 12 characters, so the stored line ends at the code with no blank
    // after it, and getStatusCode() gives 0.
    make(12, sizeof(m_header));
    const std::string text = "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(feed(text, 1), text.size());
    // 30 is the full length of "HTTP/1.1 301 Moved Permanently", counted although only 12 bytes
    // were stored.
    EXPECT_EQ(m_receiver->getFirstLineLength(), 30u);
    EXPECT_EQ(std::string(m_status, 12), "HTTP/1.1 301");
    // m_status starts zeroed, so a zero at index 12 shows that no terminator or byte went past the
    // buffer.
    EXPECT_EQ(m_status[12], '\0'); // nothing written past the buffer
    EXPECT_EQ(m_receiver->getStatusCode(), 0u); // the stored line ends before the blank
}

TEST_F(ReceiverTest, HeaderFieldsAndTheirValues)
{
    const std::string long_value(300, 'v');
    // Longer than 63 characters, so it overflows kContentTypeSize, which keeps 63 characters and a
    // NUL.
    const std::string long_type = "application/json; charset=utf-8; with=a-parameter-long-enough-to-be-cut";
    // Names match regardless of case. "12x" is not taken as a length, the later "2" is, and the
    // 300-byte X-Long value exceeds the 256-byte header buffer.
    const std::string text = "HTTP/1.1 200 OK\r\n"
                             "content-type: " + long_type + "\r\n"
                             "Transfer-Encoding: gzip, chunked\r\n"
                             "Content-Length: 12x\r\n"
                             "CONTENT-LENGTH: 2\r\n"
                             "X-Long: " + long_value + "\r\n\r\nok";
    EXPECT_EQ(feed(text, 1), text.size());
    // The content type is cut to 63 characters; "gzip, chunked" is not chunked;
    // "12x" leaves the length alone; the header buffer cuts the long value.
    EXPECT_EQ(m_owner.type, long_type.substr(0, 63));
    EXPECT_EQ(m_owner.length, 2);
    EXPECT_EQ(m_owner.body, "ok");
    // All five fields are reported, including those that were ignored or cut.
    ASSERT_EQ(m_owner.fields.size(), 5u);
    EXPECT_EQ(m_owner.fields[0].first, "content-type");
    EXPECT_EQ(m_owner.fields[1].second, "gzip, chunked");
    EXPECT_EQ(m_owner.fields[4].first, "X-Long");
    EXPECT_LT(m_owner.fields[4].second.size(), long_value.size());
}

// Trailing blanks and tabs are no part of a field value.
TEST_F(ReceiverTest, TrailingWhiteSpaceIsNoPartOfAValue)
{
    struct Case
    {
        const char* header;
        int length;       // what contentStart receives
        const char* body; // what arrives as data
    };
    const Case cases[] = {
        {"Content-Length:  5  \r\n", 5, "hello"},
        {"Content-Length:\t5\t\r\n", 5, "hello"},
        {"Content-Length: 5 \t \r\n", 5, "hello"},
        {"Transfer-Encoding: chunked \t\r\n", -1, "hello"},
    };
    for (const Case& c : cases)
    {
        // A fresh receiver per case, then reset() before each piece size.
        make(sizeof(m_status), sizeof(m_header));
        m_owner = RecordingOwner();
        const bool chunked = c.length < 0;
        // The Content-Type value has a trailing blank too, yet contentStart must receive
        // "text/plain".
        const std::string text = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain \r\n") + c.header + "\r\n" +
                                 (chunked ? "5\r\nhello\r\n0\r\n\r\n" : "hello");
        for (size_t piece : {text.size(), size_t{1}})
        {
            m_receiver->reset();
            m_owner = RecordingOwner();
            EXPECT_EQ(feed(text, piece), text.size()) << c.header;
            EXPECT_TRUE(m_receiver->complete()) << c.header;
            EXPECT_EQ(m_owner.length, c.length) << c.header;
            EXPECT_EQ(m_owner.body, c.body) << c.header;
            EXPECT_EQ(m_owner.type, "text/plain");
            ASSERT_EQ(m_owner.fields.size(), 2u);
            // The second field's value reaches the owner with its trailing blanks and tabs
            // removed.
            EXPECT_EQ(m_owner.fields[1].second.find_first_of(" \t"), std::string::npos) << c.header;
        }
    }
}

TEST_F(ReceiverTest, TraceLinesOnlyWhenTracing)
{
    feed(kHello, 100);
    // Without tracing, a normal response writes no log line at all.
    EXPECT_TRUE(m_log.lines.empty());
    m_receiver->reset();
    m_receiver->setTrace(true);
    feed(kChunked, 100);
    EXPECT_TRUE(m_log.has(LOG_LEVEL_INFO, "HTTP response receiver, ParseState_FirstLineLF OK - starting RFC822"));
    EXPECT_TRUE(m_log.has(LOG_LEVEL_INFO, "HTTP response receiver parsing has chunked content"));
    EXPECT_TRUE(m_log.has(LOG_LEVEL_INFO, "HTTP response receiver, chunked content data receive starting"));
    EXPECT_TRUE(m_log.has(LOG_LEVEL_INFO, "HTTP response receiver, finished chunked content data"));
}

TEST_F(ReceiverTest, ResetAllowsANewResponse)
{
    // The chunked response is fed in 5-byte pieces before the reset.
    feed(kChunked, 5);
    m_receiver->reset();
    EXPECT_FALSE(m_receiver->complete());
    // reset() also clears the counted status line length.
    EXPECT_EQ(m_receiver->getFirstLineLength(), 0u);
    m_owner = RecordingOwner();
    EXPECT_EQ(feed(kHello, 4), sizeof(kHello) - 1);
    EXPECT_EQ(m_owner.length, 5);
    EXPECT_EQ(m_owner.type, "text/plain");
}

TEST(ReceiverCreate, RefusesUnusableArguments)
{
    TestAllocator allocator;
    RecordingOwner owner;
    char status[16];
    char header[16];
    NetworkConnectionHttpResponseReceiverParameters good{status, sizeof(status), header, sizeof(header)};
    NetworkConnectionHttpResponseReceiverParameters no_header{status, sizeof(status), nullptr, 0};
    // A header buffer of one byte is refused, as are a null header buffer and a null status
    // buffer.
    NetworkConnectionHttpResponseReceiverParameters tiny_header{status, sizeof(status), header, 1};
    NetworkConnectionHttpResponseReceiverParameters null_status{nullptr, 8, header, sizeof(header)};
    EXPECT_EQ(Receiver::Create(nullptr, &good, &owner, nullptr), nullptr);
    EXPECT_EQ(Receiver::Create(&allocator, nullptr, &owner, nullptr), nullptr);
    EXPECT_EQ(Receiver::Create(&allocator, &good, nullptr, nullptr), nullptr);
    EXPECT_EQ(Receiver::Create(&allocator, &no_header, &owner, nullptr), nullptr);
    EXPECT_EQ(Receiver::Create(&allocator, &tiny_header, &owner, nullptr), nullptr);
    EXPECT_EQ(Receiver::Create(&allocator, &null_status, &owner, nullptr), nullptr);
    // With allocation failing, Create returns null and leaves nothing live.
    allocator.fail = true;
    EXPECT_EQ(Receiver::Create(&allocator, &good, &owner, nullptr), nullptr);
    EXPECT_EQ(allocator.live(), 0u);
}

// ---- real responses from nginx on loopback, captured with curl --raw -sD - ----

class NginxServer
{
public:
    bool start()
    {
        // Returning false makes every nginx test skip.
        if (access("/usr/sbin/nginx", X_OK) != 0 || access("/usr/bin/curl", X_OK) != 0)
            return false;
        char pattern[] = "/tmp/zq_http_nginx_XXXXXX";
        if (!mkdtemp(pattern))
            return false;
        m_dir = pattern;
        // mkdtemp creates the directory private to the user; 0755 lets others read and enter it.
        chmod(m_dir.c_str(), 0755);
        mkdir((m_dir + "/www").c_str(), 0755);
        mkdir((m_dir + "/www/ssi").c_str(), 0755);
        std::string page;
        // 4000 lines of 28 bytes give 112000 bytes, more than three 32 KiB (98304 bytes).
        for (int i = 0; i < 4000; i++)
        {
            char line[64];
            snprintf(line, sizeof(line), "line %05d of the test page\n", i);
            page += line;
        }
        // The first 3000 bytes, matching the "Content-Length: 3000" that the fixed-length test
        // expects.
        m_fixed_body = page.substr(0, 3000);
        m_chunked_body = page; // more than three of nginx's 32 KiB chunks
        std::ofstream(m_dir + "/www/plain.txt") << m_fixed_body;
        // Served under /ssi/, where the config turns on SSI; the chunked test asserts that this
        // response arrives in chunked coding.
        std::ofstream(m_dir + "/www/ssi/big.txt") << m_chunked_body;

        m_port = freePort();
        std::ofstream conf(m_dir + "/nginx.conf");
        // daemon off and master_process off keep nginx in the forked process itself, so kill and
        // waitpid reach it. The pid file, logs and temp paths all point into the temporary
        // directory.
        conf << "daemon off; master_process off; pid " << m_dir << "/nginx.pid;\n"
             << "error_log " << m_dir << "/error.log;\nevents {}\nhttp {\n access_log off;\n"
             << " client_body_temp_path " << m_dir << "/t1; proxy_temp_path " << m_dir << "/t2;\n"
             << " fastcgi_temp_path " << m_dir << "/t3; uwsgi_temp_path " << m_dir << "/t4;\n"
             << " scgi_temp_path " << m_dir << "/t5;\n types { text/plain txt; }\n"
             << " server { listen 127.0.0.1:" << m_port << "; root " << m_dir << "/www;\n"
             << "  location /ssi/ { ssi on; ssi_types text/plain; } }\n}\n";
        conf.close();

        // Built before fork: the child of a multithreaded process must not allocate.
        const std::string conf_path = m_dir + "/nginx.conf";
        const std::string log_path = m_dir + "/error.log";
        // _exit after a failed execl skips the parent's destructors and atexit handlers in the
        // child.
        m_pid = fork();
        if (m_pid == 0)
        {
            execl("/usr/sbin/nginx", "nginx", "-p", m_dir.c_str(), "-c", conf_path.c_str(), "-e", log_path.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Polls up to 200 times at 10 ms, about two seconds, for the port to accept.
        for (int i = 0; i < 200; i++)
        {
            if (connects())
                return true;
            usleep(10000);
        }
        // m_pid is already set, so the destructor still stops a child that never answered.
        return false;
    }

    ~NginxServer()
    {
        if (m_pid > 0)
        {
            // waitpid after SIGTERM reaps the child, so no zombie remains.
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty())
            (void)!system(("rm -rf '" + m_dir + "'").c_str());
    }

    // Headers and raw body as curl saw them on the wire.
    std::string fetch(const std::string& paths)
    {
        // --raw keeps the chunk framing as sent, and -D - writes the headers to standard output
        // ahead of the body.
        std::string command = "/usr/bin/curl --raw -sD -";
        std::stringstream list(paths);
        // Several URLs in one curl run reuse one connection, which yields back-to-back kept-alive
        // responses.
        for (std::string path; list >> path;)
            command += " http://127.0.0.1:" + std::to_string(m_port) + path;
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe)
            return out;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
        return out;
    }

    std::string m_fixed_body;
    std::string m_chunked_body;

private:
    static int freePort() { return ZqTestPorts::freePort(); }
    bool connects() const
    {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(m_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A successful connect shows that nginx is listening on the port.
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        close(s);
        return ok;
    }

    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

class NginxReceiverTest : public ReceiverTest
{
protected:
    static void SetUpTestSuite()
    {
        // One server serves the whole suite; it stays null when start fails, which makes every
        // test skip.
        s_server = new NginxServer;
        if (!s_server->start())
        {
            delete s_server;
            s_server = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    static NginxServer* s_server;
};
NginxServer* NginxReceiverTest::s_server = nullptr;

TEST_F(NginxReceiverTest, FixedLengthResponseByteByByte)
{
    if (!s_server)
        GTEST_SKIP() << "nginx or curl not available";
    const std::string wire = s_server->fetch("/plain.txt");
    // Checks the framing before feeding, and shows the first 300 bytes on failure.
    ASSERT_NE(wire.find("Content-Length: 3000\r\n"), std::string::npos) << wire.substr(0, 300);
    EXPECT_EQ(feed(wire, 1), wire.size());
    EXPECT_TRUE(m_receiver->complete());
    EXPECT_EQ(m_receiver->getStatusCode(), 200u);
    EXPECT_EQ(m_owner.length, 3000);
    EXPECT_EQ(m_owner.type, "text/plain");
    EXPECT_EQ(m_owner.body, s_server->m_fixed_body);
    // One contentData call per byte when fed byte by byte.
    EXPECT_EQ(m_owner.pieces, 3000);
    EXPECT_EQ(m_owner.finishes, 1);
}

TEST_F(NginxReceiverTest, ChunkedResponseByteByByte)
{
    if (!s_server)
        GTEST_SKIP() << "nginx or curl not available";
    const std::string wire = s_server->fetch("/ssi/big.txt");
    ASSERT_NE(wire.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << wire.substr(0, 300);
    EXPECT_EQ(feed(wire, 1), wire.size());
    EXPECT_TRUE(m_receiver->complete());
    EXPECT_EQ(m_owner.length, -1);
    EXPECT_EQ(m_owner.body.size(), s_server->m_chunked_body.size());
    // Compared with == so that a mismatch does not print two 112000-byte strings.
    EXPECT_TRUE(m_owner.body == s_server->m_chunked_body);
    EXPECT_EQ(m_owner.finishes, 1);
}

// Two responses on one kept-alive connection: each ends exactly where the next begins.
TEST_F(NginxReceiverTest, KeptAliveResponsesOneAfterTheOther)
{
    if (!s_server)
        GTEST_SKIP() << "nginx or curl not available";
    // A chunked 200, a fixed-length 200 and a 404, in this order on one connection.
    const std::string wire = s_server->fetch("/ssi/big.txt /plain.txt /missing.txt");
    uint32_t at = 0;
    const struct
    {
        uint32_t code;
        const std::string* body;
    } expected[] = {{200, &s_server->m_chunked_body}, {200, &s_server->m_fixed_body}, {404, nullptr}};
    for (const auto& e : expected)
    {
        m_owner = RecordingOwner();
        m_receiver->reset();
        // Each process() call gets all remaining bytes and must stop exactly at the end of its
        // response.
        const uint32_t taken = m_receiver->process(wire.data() + at, static_cast<uint32_t>(wire.size() - at));
        ASSERT_NE(taken, Receiver::kProcessFailed);
        ASSERT_TRUE(m_receiver->complete());
        at += taken;
        EXPECT_EQ(m_receiver->getStatusCode(), e.code);
        // The 404 body is not checked, only its status code.
        if (e.body)
            EXPECT_TRUE(m_owner.body == *e.body);
    }
    // Every byte belongs to one of the three responses.
    EXPECT_EQ(at, wire.size());
}

} // namespace
