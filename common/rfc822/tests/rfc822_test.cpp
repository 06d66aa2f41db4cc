/*
 * Tests Rfc822Parser through RecordingParser, a subclass that records every field, with feed()
 * driving parse() in pieces of a chosen size. The tests cover field shapes, folding, the lenient
 * blank-before-colon mode, exact error messages captured from stdout, and recovery after reset.
 * They also cover cutting in caller buffers and in the growable buffer, and agreement between
 * byte-by-byte and any other piece size. Captured HTTP and SIP header files, and a live python3
 * http.server queried with curl, check real header blocks.
 */
#include "common/rfc822/rfc822.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "zq_test_paths.h"

// posix_spawn is given this environment, so the test server runs with the test's own environment.
extern char** environ;

namespace
{

// One recorded field. Equality covers name, value and the cut flag, so a test can compare whole
// field lists.
struct Field
{
    std::string name;
    std::string value;
    bool truncated;
    bool operator==(const Field& other) const
    {
        return name == other.name && value == other.value && truncated == other.truncated;
    }
};

// Lets gtest print a Field when an expectation on field lists fails; a cut field is shown with
// "(cut)".
std::ostream& operator<<(std::ostream& os, const Field& f)
{
    return os << "{" << f.name << ": " << f.value << (f.truncated ? " (cut)" : "") << "}";
}

// Keeps copies of every field reported, in order. The fields survive until the test clears them,
// including across reset().
class RecordingParser : public Rfc822Parser
{
public:
    RecordingParser() = default;
    RecordingParser(char* buffer, size_t size) : Rfc822Parser(buffer, size) {}

    void fieldRead(const char* name, size_t name_length, const char* value, size_t value_length,
                   bool truncated) override
    {
        // Both texts must be terminated right at their lengths.
        EXPECT_EQ(name[name_length], '\0');
        EXPECT_EQ(value[value_length], '\0');
        fields.push_back({std::string(name, name_length), std::string(value, value_length), truncated});
    }

    std::vector<Field> fields;
};

// The combined result of all parse() calls made by one feed().
struct Outcome
{
    std::vector<Field> fields;
    size_t consumed = 0; // total over all calls
    bool complete = false;
    bool ok = true;
    bool truncated = false; // any call reported a cut
};

// Feeds the data in pieces of at most `chunk` bytes until the block is complete.
Outcome feed(RecordingParser& parser, const std::string& data, size_t chunk)
{
    Outcome out;
    size_t offset = 0;
    // Feeding stops once the block is complete, so bytes after the empty line are never offered.
    while (offset < data.size() && !out.complete)
    {
        const size_t n = std::min(chunk, data.size() - offset);
        size_t consumed = 0;
        bool truncated = false;
        out.ok = parser.parse(data.data() + offset, n, &consumed, &out.complete, &truncated);
        // The per-call flags are ORed, so a cut in any piece shows up in the outcome.
        out.truncated |= truncated;
        out.consumed += consumed;
        offset += n;
        if (!out.ok)
            break;
        if (!out.complete)
        {
            // Before the block completes, each piece must be taken whole. Only the piece that
            // completes the block may leave bytes behind.
            EXPECT_EQ(consumed, n);
        }
    }
    out.fields = parser.fields;
    return out;
}

// Uses a fresh parser with the growable buffer.
Outcome feed(const std::string& data, size_t chunk)
{
    RecordingParser parser;
    return feed(parser, data, chunk);
}

std::string readFile(const std::string& name)
{
    // A file that cannot be opened yields an empty string, which CapturedBlocksAnyChunking rejects
    // with its non-empty assertion.
    std::ifstream in(std::string(ZQ_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The start line of an HTTP or SIP message is not a header field; the callers
// of the parser strip it first.
std::string withoutStartLine(const std::string& message)
{
    // The parser is given only the lines after the first CRLF.
    return message.substr(message.find("\r\n") + 2);
}

TEST(Rfc822Parser, FoldedFieldWholeAndByteByByte)
{
    const std::string block = "Subject: hello\r\n\tworld\r\n\r\nBODY";
    // The same block is fed whole and then one byte per call.
    for (size_t chunk : {block.size(), size_t{1}})
    {
        SCOPED_TRACE(chunk);
        const Outcome out = feed(block, chunk);
        ASSERT_TRUE(out.ok);
        EXPECT_TRUE(out.complete);
        ASSERT_EQ(out.fields.size(), 1u);
        EXPECT_EQ(out.fields[0].name, "Subject");
        EXPECT_EQ(out.fields[0].name.size(), 7u);
        EXPECT_EQ(out.fields[0].value, "hello\tworld");
        EXPECT_EQ(out.consumed, block.size() - 4); // up to and including the final LF
    }
}

TEST(Rfc822Parser, ByteAfterFinalLfIsNotConsumed)
{
    RecordingParser parser;
    // Fed one byte at a time, the final LF sets complete. The extra "X" afterwards is refused with
    // 0 consumed, and complete stays true.
    const std::string block = "A: b\r\n\r\n";
    size_t consumed = 0;
    bool complete = false;
    for (char c : block)
        ASSERT_TRUE(parser.parse(&c, 1, &consumed, &complete, nullptr));
    EXPECT_TRUE(complete);
    ASSERT_TRUE(parser.parse("X", 1, &consumed, &complete, nullptr));
    EXPECT_EQ(consumed, 0u);
    EXPECT_TRUE(complete);
}

TEST(Rfc822Parser, EmptyPieceReturnsAtOnce)
{
    RecordingParser parser;
    // The outputs start at the wrong values, to show that an empty piece still sets consumed to 0
    // and complete to the parser's state, which is not complete.
    size_t consumed = 7;
    bool complete = true;
    EXPECT_TRUE(parser.parse("", 0, &consumed, &complete, nullptr));
    EXPECT_EQ(consumed, 0u);
    EXPECT_FALSE(complete);
    // Missing output pointers are tolerated.
    EXPECT_TRUE(parser.parse("A: b\r\n\r\n", 8, nullptr, nullptr, nullptr));
    EXPECT_EQ(parser.fields.size(), 1u);
}

TEST(Rfc822Parser, FieldShapes)
{
    struct Case
    {
        const char* block;
        std::vector<Field> fields;
    };
    // The cases show that leading blanks are dropped but inner and trailing ones are kept. A fold
    // of a single blank adds that blank, colons after the first belong to the value, and "\r\n"
    // alone is an empty block with no fields.
    const Case cases[] = {
        {"Name:    value\r\n\r\n", {{"Name", "value", false}}},
        {"Name:\t \tvalue with  inner  blanks \r\n\r\n", {{"Name", "value with  inner  blanks ", false}}},
        {"Empty:\r\n\r\n", {{"Empty", "", false}}},
        {"Empty:   \r\n\r\n", {{"Empty", "", false}}},
        {"A: 1\r\nB: 2\r\nA: 3\r\n\r\n", {{"A", "1", false}, {"B", "2", false}, {"A", "3", false}}},
        {"X: a\r\n \r\n\r\n", {{"X", "a ", false}}},
        {"X: a:b:c\r\n\r\n", {{"X", "a:b:c", false}}},
        // Blanks and stray bytes before a name are skipped at a line start.
        {"  \x01Lead: x\r\n\r\n", {{"Lead", "x", false}}},
        {"\r\n", {}},
        // A lone LF is value text, not a line end.
        {"X: a\nb\r\n\r\n", {{"X", "a\nb", false}}},
        {"X: caf\xc3\xa9\r\n\r\n", {{"X", "caf\xc3\xa9", false}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.block);
        // Each block is shorter than 1000 bytes, so it arrives in one call.
        const Outcome out = feed(c.block, 1000);
        EXPECT_TRUE(out.ok);
        EXPECT_TRUE(out.complete);
        EXPECT_EQ(out.fields, c.fields);
    }
}

TEST(Rfc822Parser, BlankBeforeColonOnlyWhenAccepted)
{
    // Strict mode fails at the first blank after "To" and prints 32. Lenient mode skips the blank,
    // tab and blank before the colon.
    const std::string block = "To \t : a\r\nB:b\r\n\r\n";
    for (size_t chunk : {size_t(1), size_t(1000)})
    {
        RecordingParser strict;
        testing::internal::CaptureStdout();
        // The strict parser fails before finishing "To", so no field is reported and only the
        // message is checked.
        EXPECT_FALSE(feed(strict, block, chunk).ok);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found bad character (32) in RFC 822 field name\n");

        RecordingParser lenient;
        lenient.acceptBlankBeforeColon();
        const Outcome out = feed(lenient, block, chunk);
        EXPECT_TRUE(out.ok);
        EXPECT_TRUE(out.complete);
        EXPECT_EQ(out.fields, (std::vector<Field>{{"To", "a", false}, {"B", "b", false}}));

        // A blank inside a name is still an error.
        RecordingParser inside;
        inside.acceptBlankBeforeColon();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(feed(inside, "Bad Name: x\r\n\r\n", chunk).ok);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found bad character (78) in RFC 822 field name\n");
    }
}

TEST(Rfc822Parser, FieldIsReportedWhenNextLineStarts)
{
    RecordingParser parser;
    size_t consumed = 0;
    bool complete = false;
    // After "A: 1\r\n" the next line could still be a fold, so nothing is reported yet. The CR of
    // the empty line reports the field, and the LF completes the block.
    ASSERT_TRUE(parser.parse("A: 1\r\n", 6, &consumed, &complete, nullptr));
    EXPECT_TRUE(parser.fields.empty()); // could still be folded
    ASSERT_TRUE(parser.parse("\r", 1, &consumed, &complete, nullptr));
    ASSERT_EQ(parser.fields.size(), 1u);
    EXPECT_FALSE(complete);
    ASSERT_TRUE(parser.parse("\n", 1, &consumed, &complete, nullptr));
    EXPECT_TRUE(complete);
}

TEST(Rfc822Parser, SyntaxErrorsPrintResetAndRecover)
{
    struct Case
    {
        const char* block;
        const char* message;
    };
    // Each case shows the byte each message prints. 0xC3 appears as 4294967235 because of sign
    // extension. ':' (58) and DEL (127) cannot start a name. In "\r\r", the second CR comes where
    // the LF should be.
    const Case cases[] = {
        {"Bad Name: x\r\n\r\n", "Found bad character (32) in RFC 822 field name\n"},
        {"Name\x01: x\r\n\r\n", "Found bad character (1) in RFC 822 field name\n"},
        {"Name\xc3: x\r\n\r\n", "Found bad character (4294967235) in RFC 822 field name\n"},
        {"A: b\rc\r\n\r\n", "Found bad character (99) following CR in field body\n"},
        {"A: b\r\n:x\r\n\r\n", "Bad character after field finished 58\n"},
        {"A: b\r\n\x7f\r\n\r\n", "Bad character after field finished 127\n"},
        {"A: b\r\n\rX", "Found bad character (88) when expecting LF before message body\n"},
        {"\r\r", "Found bad character (13) when expecting LF before message body\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.block);
        RecordingParser parser;
        testing::internal::CaptureStdout();
        const Outcome bad = feed(parser, c.block, 1000);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_FALSE(bad.ok);
        EXPECT_FALSE(bad.complete);

        // The parser was reset and takes a fresh block.
        parser.fields.clear();
        const Outcome good = feed(parser, "Next: ok\r\n\r\n", 1000);
        EXPECT_TRUE(good.ok);
        EXPECT_TRUE(good.complete);
        EXPECT_EQ(good.fields, (std::vector<Field>{{"Next", "ok", false}}));
    }
}

TEST(Rfc822Parser, CallerBufferCutsLongValue)
{
    char buffer[16];
    RecordingParser parser(buffer, sizeof(buffer));
    // Twenty bytes is more than the 13 value bytes the 16-byte buffer can hold.
    const std::string value(20, 'v');
    const Outcome out = feed(parser, "X: " + value + "\r\nY: 1\r\n\r\n", 1000);
    ASSERT_TRUE(out.ok);
    EXPECT_TRUE(out.complete);
    EXPECT_TRUE(out.truncated);
    ASSERT_EQ(out.fields.size(), 2u);
    // "X", its terminator, 13 value bytes and the value's terminator fill 16 bytes.
    EXPECT_EQ(out.fields[0], (Field{"X", std::string(13, 'v'), true}));
    // The flag belongs to one field only.
    EXPECT_EQ(out.fields[1], (Field{"Y", "1", false}));
}

TEST(Rfc822Parser, TruncatedReportsOnlyTheCallThatCut)
{
    // Eight bytes hold "X", its terminator and five value bytes, which leaves the one byte the
    // final terminator needs.
    char buffer[8];
    RecordingParser parser(buffer, sizeof(buffer));
    size_t consumed = 0;
    bool complete = false;
    bool truncated = false;
    ASSERT_TRUE(parser.parse("X: abcdefghij", 13, &consumed, &complete, &truncated));
    EXPECT_TRUE(truncated);
    // The cut happened during the first call, so the second call reports no cut. The field itself
    // still carries the flag because it is reported during the second call.
    ASSERT_TRUE(parser.parse("\r\n\r\n", 4, &consumed, &complete, &truncated));
    EXPECT_FALSE(truncated);
    ASSERT_EQ(parser.fields.size(), 1u);
    EXPECT_TRUE(parser.fields[0].truncated);
    EXPECT_EQ(parser.fields[0].value, "abcde");
}

TEST(Rfc822Parser, GrowableBufferStopsAt16384)
{
    // The 20000-byte value is larger than the 16384-byte cap, so even the growable buffer must cut
    // it. With a name of 4 bytes it keeps 16378 value bytes.
    const std::string value(20000, 'v');
    const Outcome out = feed("Long: " + value + "\r\n\r\n", 4096);
    ASSERT_TRUE(out.ok);
    EXPECT_TRUE(out.truncated);
    ASSERT_EQ(out.fields.size(), 1u);
    EXPECT_TRUE(out.fields[0].truncated);
    // Name, terminator, value and terminator fill the largest buffer.
    EXPECT_EQ(out.fields[0].value.size(), Rfc822Parser::kMaximumScratchSize - 4 - 1 - 1);
}

TEST(Rfc822Parser, GrowableBufferKeepsFieldsAcrossGrowth)
{
    // A value just over each doubling step arrives whole.
    for (size_t n : {126u, 127u, 128u, 255u, 1000u, 8000u, 16380u})
    {
        SCOPED_TRACE(n);
        const std::string value(n, 'q');
        const Outcome out = feed("N: " + value + "\r\n\r\n", 1);
        ASSERT_EQ(out.fields.size(), 1u);
        EXPECT_EQ(out.fields[0].value, value);
        EXPECT_FALSE(out.fields[0].truncated);
    }
}

TEST(Rfc822Parser, ValueRunsAgreeWithByteByByteAtEveryPieceSize)
{
    // A value is taken up to its CR in one step; every piece size must give
    // what one byte per call gives, in caller buffers and the growable one.
    const std::string blocks[] = {
        "A:   lead\r\nB:\t\tx y\r\n\r\nBODY",
        "Bare: one\ntwo\rX\r\n\r\n", // a CR not followed by LF fails
        "Bare: one\ntwo\r\nNul: a" + std::string(1, '\0') + "b\r\n\r\n",
        "Fold: a\r\n b\r\n\t c\r\nNext: " + std::string(300, 'n') + "\r\n\r\n",
        "Empty:\r\nBlank:   \r\n  folded\r\n\r\n",
        "High: \xe9\xff\x7f\r\nEnd: " + std::string(140, 'e') + "\r\n\r\n",
        "Cut: " + std::string(40, 'c') + "\r\n " + std::string(40, 'd') + "\r\nAfter: 1\r\n\r\n",
        "Open: value without end",
    };
    for (const std::string& block : blocks)
        for (size_t buffer : {size_t{0}, size_t{12}, size_t{24}, size_t{64}})
        {
            SCOPED_TRACE(testing::Message() << "buffer " << buffer << " block " << block.substr(0, 12));
            // The vector always holds at least one byte so data() is usable. With buffer 0 the
            // growable constructor is used and storage is ignored.
            std::vector<char> storage(buffer ? buffer : 1);
            auto make = [&] {
                return buffer ? std::make_unique<RecordingParser>(storage.data(), buffer)
                              : std::make_unique<RecordingParser>();
            };
            // The one-byte run's printed output becomes the reference that every other piece size
            // must print identically.
            testing::internal::CaptureStdout();
            auto byteParser = make();
            const Outcome bytes = feed(*byteParser, block, 1);
            const std::string bytesPrinted = testing::internal::GetCapturedStdout();
            // Every piece size from 2 bytes up to the whole block is tried against the same
            // reference.
            for (size_t chunk = 2; chunk <= block.size(); ++chunk)
            {
                SCOPED_TRACE(chunk);
                testing::internal::CaptureStdout();
                auto parser = make();
                const Outcome out = feed(*parser, block, chunk);
                EXPECT_EQ(testing::internal::GetCapturedStdout(), bytesPrinted);
                EXPECT_EQ(out.ok, bytes.ok);
                EXPECT_EQ(out.complete, bytes.complete);
                EXPECT_EQ(out.truncated, bytes.truncated);
                EXPECT_EQ(out.fields, bytes.fields);
                // Byte counts are compared only when the run succeeded; success, completion, cuts
                // and fields are compared in every case.
                if (out.ok)
                    EXPECT_EQ(out.consumed, bytes.consumed);
            }
        }
    // The values themselves, once.
    const Outcome lead = feed(blocks[0], 1000);
    ASSERT_EQ(lead.fields.size(), 2u);
    EXPECT_EQ(lead.fields[0].value, "lead");
    EXPECT_EQ(lead.fields[1].value, "x y");
    EXPECT_EQ(lead.consumed, blocks[0].size() - 4);
    const Outcome bare = feed(blocks[2], 1000);
    ASSERT_EQ(bare.fields.size(), 2u);
    EXPECT_EQ(bare.fields[0].value, "one\ntwo");
    EXPECT_EQ(bare.fields[1].value, std::string("a\0b", 3));
    // The CR followed by 'X' fails for every piece size.
    EXPECT_FALSE(feed(blocks[1], 1000).ok);
    char small[24];
    RecordingParser cutting(small, sizeof(small));
    const Outcome cut = feed(cutting, blocks[6], 1000);
    ASSERT_EQ(cut.fields.size(), 2u);
    // In 24 bytes, "Cut", its terminator, 19 value bytes and the final terminator fill the buffer.
    // The folded "d" continuation is dropped as well, and the next field is whole again.
    EXPECT_EQ(cut.fields[0], (Field{"Cut", std::string(19, 'c'), true}));
    EXPECT_EQ(cut.fields[1], (Field{"After", "1", false}));
}

TEST(Rfc822Parser, NameTooLong)
{
    RecordingParser parser;
    testing::internal::CaptureStdout();
    // A 20000-byte name is larger than the growable buffer's 16384-byte cap, which is a hard
    // failure rather than a cut.
    const Outcome out = feed(parser, std::string(20000, 'n') + ": v\r\n\r\n", 1000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Header name too long!\n");
    EXPECT_FALSE(out.ok);

    char tiny[4];
    RecordingParser small(tiny, sizeof(tiny));
    testing::internal::CaptureStdout();
    // In 4 bytes, "Abc" leaves one free byte, and ensureRoom() needs two to store the name's
    // terminator.
    EXPECT_FALSE(feed(small, "Abc: v\r\n\r\n", 1000).ok); // no room for the name's terminator
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Header name too long!\n");
    // The same parser has been reset by the failure. "Ab" plus its terminator fits, and the value
    // "v" finds no room and is cut, but a cut value still counts as success.
    EXPECT_TRUE(feed(small, "Ab: v\r\n\r\n", 1000).ok);
}

TEST(Rfc822Parser, ResetFromDerivedClearsPartialField)
{
    RecordingParser parser;
    size_t consumed = 0;
    bool complete = false;
    // The partial field sits in the buffer unreported. The explicit reset() discards it, so only
    // "Fresh" is reported.
    ASSERT_TRUE(parser.parse("Partial: val", 12, &consumed, &complete, nullptr));
    parser.reset();
    const Outcome out = feed(parser, "Fresh: 1\r\n\r\n", 1000);
    EXPECT_EQ(out.fields, (std::vector<Field>{{"Fresh", "1", false}}));
}

// Real header blocks (curl -sD - against local python and nginx servers, and
// a SIPp uac INVITE) give the same fields whole, byte by byte and in odd
// chunks, and stop right before the body.
TEST(Rfc822Parser, CapturedBlocksAnyChunking)
{
    struct Case
    {
        const char* file;
        size_t fields;
        const char* body_start;
    };
    const Case cases[] = {
        {"http_python_200.txt", 5, ""},     {"http_python_404.txt", 5, ""},
        {"http_nginx_200.txt", 11, ""},     {"http_nginx_206.txt", 11, ""},
        {"http_nginx_302.txt", 6, ""},      {"sip_sipp_invite.txt", 10, "v=0\r\n"},
        {"sip_folded_notify.txt", 12, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.file);
        // The start line is stripped, so the block begins with its first header field.
        const std::string block = withoutStartLine(readFile(c.file));
        ASSERT_FALSE(block.empty());
        const Outcome whole = feed(block, block.size());
        ASSERT_TRUE(whole.ok);
        ASSERT_TRUE(whole.complete);
        EXPECT_EQ(whole.fields.size(), c.fields);
        // The parser must stop right after the first CRLF CRLF, which ends the header block.
        const size_t end = block.find("\r\n\r\n") + 4;
        EXPECT_EQ(whole.consumed, end);
        // The five bytes after the block must match body_start. The SIP INVITE's body starts with
        // "v=0\r\n", and the HTTP captures have nothing after the block.
        EXPECT_EQ(block.substr(end, 5), c.body_start);
        // Small and uneven piece sizes split CRLF pairs and values at many different points.
        for (size_t chunk : {1, 2, 3, 7, 64})
        {
            SCOPED_TRACE(chunk);
            const Outcome piecewise = feed(block, chunk);
            EXPECT_TRUE(piecewise.ok);
            EXPECT_TRUE(piecewise.complete);
            EXPECT_EQ(piecewise.consumed, whole.consumed);
            EXPECT_EQ(piecewise.fields, whole.fields);
        }
    }
}

TEST(Rfc822Parser, CapturedBlockValues)
{
    // Fed one byte per call, the fields at these positions must still come out exactly as
    // captured.
    const Outcome invite = feed(withoutStartLine(readFile("sip_sipp_invite.txt")), 1);
    ASSERT_EQ(invite.fields.size(), 10u);
    EXPECT_EQ(invite.fields[5], (Field{"Contact", "sip:sipp@127.0.0.1:15099", false}));
    EXPECT_EQ(invite.fields[9], (Field{"Content-Length", "129", false}));

    const Outcome notify = feed(withoutStartLine(readFile("sip_folded_notify.txt")), 1);
    ASSERT_EQ(notify.fields.size(), 12u);
    // The compact name "v" is reported as it stands. The parser does not map short header names to
    // long ones.
    EXPECT_EQ(notify.fields[1], (Field{"v", "SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bK-77;received=127.0.0.1", false}));
    // Unfolding removes the CRLF but keeps the tab that began the continuation line.
    EXPECT_EQ(notify.fields[7], (Field{"Subscription-State", "active;\texpires=3600", false}));
    EXPECT_EQ(notify.fields[8],
              (Field{"Subject", "a long subject   continued on a second line\tand a third", false}));
    EXPECT_EQ(notify.fields[10], (Field{"X-Empty", "", false}));
    EXPECT_EQ(notify.fields[11], (Field{"l", "0", false}));
}

// A live local server: python's http.server on loopback, read with curl.
class LiveHttpServer
{
public:
    // Creates a temporary directory with one small file and serves it with python3 http.server on
    // loopback. Port 0 lets the system pick the port, which is then read from the server's first
    // stdout line through a pipe. "-u" makes that line arrive unbuffered. If any step fails, the
    // port stays 0.
    LiveHttpServer()
    {
        char dir_template[] = "/tmp/zq_rfc822_XXXXXX";
        m_dir = mkdtemp(dir_template);
        std::ofstream(m_dir + "/page.txt") << "hello\n";
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout goes to the pipe and its stderr to /dev/null. Closing the read end in
        // the child leaves only the parent holding it.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string dir_arg = m_dir;
        const char* argv[] = {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                              "--directory", dir_arg.c_str(), nullptr};
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its copy of the write end, so the read sees end of file if the child
        // exits without writing.
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[256] = {};
        if (f && fgets(line, sizeof(line), f))
            sscanf(line, "Serving HTTP on 127.0.0.1 port %d", &m_port);
        if (f)
            fclose(f);
    }
    ~LiveHttpServer()
    {
        // The server is stopped and reaped before its file and directory are removed.
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        unlink((m_dir + "/page.txt").c_str());
        rmdir(m_dir.c_str());
    }
    int port() const { return m_port; }

private:
    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

std::string curlHeaders(const std::string& url)
{
    // "-sD -" writes the response headers, including the status line, to stdout, and "-o
    // /dev/null" discards the body. The result is empty if popen fails.
    const std::string command = "curl -sD - -o /dev/null --max-time 5 " + url;
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    size_t n;
    while (p && (n = fread(buffer, 1, sizeof(buffer), p)) > 0)
        out.append(buffer, n);
    if (p)
        pclose(p);
    return out;
}

TEST(Rfc822Parser, LiveCurlHeadersWholeAndByteByByte)
{
    LiveHttpServer server;
    ASSERT_GT(server.port(), 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // One existing file and one missing path give a 200 and a 404 header block.
    for (const char* path : {"/page.txt", "/missing"})
    {
        SCOPED_TRACE(path);
        const std::string block = withoutStartLine(curlHeaders(base + path));
        const Outcome whole = feed(block, block.size());
        const Outcome bytes = feed(block, 1);
        ASSERT_TRUE(whole.ok);
        ASSERT_TRUE(whole.complete);
        // curl's header dump ends with the empty line, so the whole block must be consumed.
        EXPECT_EQ(whole.consumed, block.size());
        EXPECT_EQ(bytes.fields, whole.fields);
        EXPECT_EQ(bytes.consumed, whole.consumed);
        ASSERT_FALSE(whole.fields.empty());
        EXPECT_EQ(whole.fields[0].name, "Server");
    }
}

} // namespace
