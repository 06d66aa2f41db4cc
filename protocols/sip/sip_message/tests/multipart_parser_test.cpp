/*
 * Exercises MultipartParser and the states built on it. A parser is set up with setOwner and
 * setBoundary and then fed through processData, whose last flag marks the final piece.
 * RecordingOwner turns the callbacks into strings, so event order can be compared however the
 * input is cut. A framing error leaves the parser Failed until resetParser is called and a
 * boundary is set again. The mixed and alternative states pass SDP parts to their owner's
 * SdpParser and keep one description.
 */
#include "protocols/sip/sip_message/multipart_parser.h"

#include "common/session_description/session_description.h"
#include "protocols/sdp/sdp_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Sip;

namespace
{

// A minimal SDP description whose session name is `name`, so a test can tell which part was kept.
std::string sdp(const std::string& name)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=" + name +
           "\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

// Records every call of the multipart parser in order.
class RecordingOwner : public MultipartParserOwner
{
public:
    void multipartBoundaryStart() override { events.push_back("start"); }
    void multipartBoundaryEnd() override { events.push_back("end"); }
    void multipartContentType(const char* value, size_t length) override
    {
        events.push_back("type:" + std::string(value, length));
    }
    // Consecutive data pieces are joined into one event, so a part's body compares equal however
    // the input was cut.
    void multipartData(const char* data, size_t length) override
    {
        if (!events.empty() && events.back().rfind("data:", 0) == 0)
            events.back().append(data, length); // pieces of one run joined
        else
            events.push_back("data:" + std::string(data, length));
    }
    void multipartComplete() override { events.push_back("complete"); }
    std::vector<std::string> events;
};

class SdpOwner : public MultipartStateOwner
{
public:
    SdpOwner() : parser(scratch, sizeof(scratch), nullptr) {}
    SdpParser* multipartStateOwner_getSdpParser() override { return &parser; }
    char scratch[4096];
    SdpParser parser;
};

// piece 0 means the whole body in one call. Every piece is fed even after a failure, and the
// result is false if any call failed. Example: 10 bytes in pieces of 3 make calls at 0, 3, 6 and
// 9, and only the call at 9 gets the last flag (9 + 3 >= 10).
bool feed(MultipartParser* parser, const std::string& body, size_t piece)
{
    if (piece == 0)
        piece = body.size();
    bool ok = true;
    for (size_t i = 0; i < body.size(); i += piece)
        ok = parser->processData(body.data() + i, std::min(piece, body.size() - i), i + piece >= body.size()) && ok;
    return ok;
}

// The boundary is given with its leading dashes, as the delimiter lines carry it.
std::vector<std::string> split(const std::string& body, size_t piece, bool* ok = nullptr)
{
    MultipartParser parser;
    RecordingOwner owner;
    parser.setOwner(&owner);
    parser.setBoundary("--b1", 4);
    const bool result = feed(&parser, body, piece);
    if (ok)
        *ok = result;
    return owner.events;
}

} // namespace

TEST(MultipartParser, EventsOfAWellFormedBody)
{
    // Lookalikes such as --b2 and --b stay data. The CRLF before each delimiter is reported as
    // data. A part with no headers gives no type event. Text after the closing delimiter gives
    // nothing.
    const std::string body = "--b1\r\nContent-Type: text/plain\r\nContent-ID: <x>\r\n\r\nhello --b2 --b\r\n"
                             "--b1\r\n\r\nno headers\r\n--b1\r\nv=0\r\nline\r\n--b1--\r\nepilogue --b1 junk";
    const std::vector<std::string> expected = {
        "start", "type:text/plain", "data:hello --b2 --b\r\n", "end", "start", "data:no headers\r\n", "end",
        "start", "data:v=0\r\nline\r\n", "end", "complete"};
    for (size_t piece : {size_t(0), size_t(1), size_t(3), size_t(17)})
    {
        bool ok = false;
        EXPECT_EQ(split(body, piece, &ok), expected) << piece;
        EXPECT_TRUE(ok);
    }
}

TEST(MultipartParser, FramingErrors)
{
    const std::string bodies[] = {
        "\r\n--b1\r\n\r\nx\r\n--b1--\r\n",  // preamble
        "--b1 \r\n\r\nx\r\n--b1--\r\n",     // delimiter followed by a blank
        "--b1\r\n\r\nx\r\n--b1-x\r\n",      // half a closing delimiter
        "--b1\r\n\r\nx\r\n--b1--x",         // closing delimiter without CRLF
        "--b1\rx",                          // CR without LF
        "--b1\r\nBad Header: x\r\n\r\n",    // invalid part header
    };
    for (const std::string& body : bodies)
    {
        MultipartParser parser;
        RecordingOwner owner;
        parser.setOwner(&owner);
        parser.setBoundary("--b1", 4);
        // Stdout is captured to keep the failure diagnostics out of the test output.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(feed(&parser, body, 0)) << body;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(parser.state(), MultipartParser::Failed);
        // Once failed, the parser refuses further data. After resetParser and a new boundary it
        // accepts a body that is only a closing delimiter.
        EXPECT_FALSE(parser.processData("--b1", 4, true));
        parser.resetParser();
        parser.setBoundary("--b1", 4);
        EXPECT_TRUE(feed(&parser, "--b1--\r\n", 0));
    }
}

TEST(MultipartParser, NoBoundaryAndSecondBoundary)
{
    MultipartParser parser;
    RecordingOwner owner;
    parser.setOwner(&owner);
    // Without a boundary, data is accepted and no callback is made.
    EXPECT_TRUE(parser.processData("anything", 8, true));
    EXPECT_TRUE(owner.events.empty());
    parser.setBoundary("--first", 7);
    // The second boundary does not take effect: the body framed by the first one completes, and
    // only once.
    parser.setBoundary("--other", 7);
    EXPECT_TRUE(feed(&parser, "--first\r\n\r\nx\r\n--first--\r\n", 1));
    EXPECT_EQ(owner.events.back(), "complete");
    EXPECT_EQ(std::count(owner.events.begin(), owner.events.end(), "complete"), 1);
}

TEST(MultipartStates, AlternativeKeepsTheLastDescription)
{
    // Two SDP offers; the alternative state must end up with the description of the last one.
    const std::string body = "--b1\r\nContent-Type: application/sdp\r\n\r\n" + sdp("first") +
                             "\r\n--b1\r\nContent-Type: application/sdp\r\n\r\n" + sdp("second") + "\r\n--b1--\r\n";
    for (size_t piece : {size_t(0), size_t(1)})
    {
        SdpOwner owner;
        MultipartAlternativeState state(&owner);
        MultipartParser parser;
        parser.setOwner(&state);
        parser.setBoundary("--b1", 4);
        EXPECT_TRUE(feed(&parser, body, piece));
        ASSERT_NE(state.sessionDescription(), nullptr);
        EXPECT_STREQ(state.sessionDescription()->sessionName, "second");
    }
}

TEST(MultipartStates, MixedTakesOnlyTheSdpPart)
{
    // The resource-list part contains "v=0" but is not SDP. The Content-Type match ignores case.
    // The third SDP part, which has a parameter, does not replace the kept description.
    const std::string body = "--b1\r\nContent-Type: application/resource-lists+xml\r\n\r\n<list>v=0 not sdp</list>\r\n"
                             "--b1\r\nContent-Type: Application/SDP\r\n\r\n" + sdp("mixed") +
                             "\r\n--b1\r\nContent-Type: application/sdp;charset=x\r\n\r\n" + sdp("skipped") +
                             "\r\n--b1--\r\n";
    for (size_t piece : {size_t(0), size_t(1)})
    {
        SdpOwner owner;
        MultipartMixedState state(&owner);
        MultipartParser parser;
        parser.setOwner(&state);
        parser.setBoundary("--b1", 4);
        EXPECT_TRUE(feed(&parser, body, piece));
        ASSERT_NE(state.sessionDescription(), nullptr);
        EXPECT_STREQ(state.sessionDescription()->sessionName, "mixed");
        // reset drops the kept description.
        state.reset();
        EXPECT_EQ(state.sessionDescription(), nullptr);
    }
}

TEST(SdpFragParser, CollectsText)
{
    SdpFragParser frag(nullptr);
    // Pieces are joined exactly as given, with no handling of lines.
    frag.handleData("a=ice-ufrag:x\r\n", 15);
    frag.handleData("a=candidate:1", 13);
    EXPECT_EQ(frag.text(), "a=ice-ufrag:x\r\na=candidate:1");
    frag.resetParser();
    EXPECT_TRUE(frag.text().empty());
}
