/*
 * Tests the SIP traffic tracer by capturing the log lines it writes for given input. Message-mode
 * cases check line splitting at 256 characters, escapes and the masking of SDES crypto keys.
 * Stream-mode cases feed several calls in sequence to one tracer and check where messages open and
 * close according to Content-Length. A final test cuts a full INVITE with two crypto lines at
 * every offset and checks that the two calls give the same text as one.
 */
#include "server/common/sip_logger/server_sip_traffic_tracer.h"

#include "common/logging/tests/capture_logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kBegin = "SIP trace #c1<: BEGINNING OF MESSAGE";
const std::string kEnd = "SIP trace #c1<: END OF MESSAGE";
const std::string kText = "SIP trace #c1<: ";

// A fresh logger per call returns only that call's lines, while the tracer keeps its state from
// call to call.
std::vector<std::string> trace(ServerSipTrafficTracer& tracer, const std::string& bytes)
{
    CaptureLogger logger;
    tracer.writeMultiLine(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()), &logger, "c1");
    return logger.lines();
}

std::vector<std::string> traceOnce(bool stream_mode, const std::string& bytes)
{
    ServerSipTrafficTracer tracer(SERVER_SIP_TRAFFIC_RECEIVED, stream_mode);
    return trace(tracer, bytes);
}

std::string text(const std::string& line)
{
    return kText + line;
}

TEST(SipTrafficTracer, MessageModeLinesAndEscapes)
{
    struct Case
    {
        const char* name;
        std::string input;
        std::vector<std::string> expected;
    };
    const std::string long_line(300, 'x');
    // "inline:SECRETKEY" is 16 characters and so becomes 16 stars. In the upper-case case, letter
    // case is ignored and repeated spaces between fields are skipped. "a=cryptex" and "a=crypto-x"
    // part from the pattern right after "a=crypto" and stay unmasked.
    const std::vector<Case> cases = {
        {"request and empty line", "OPTIONS sip:a@b SIP/2.0\r\n\r\n",
         {kBegin, text("OPTIONS sip:a@b SIP/2.0"), kEnd}},
        {"300 characters split at 256", long_line + "\r\n",
         {kBegin, text(std::string(256, 'x')), text(std::string(44, 'x')), kEnd}},
        {"NUL, dollar and high byte escaped", std::string("a\0b$c\xC3", 6),
         {kBegin, text("a\\x00 b\\x24 c\\xC3 "), kEnd}},
        {"bare LF and CR each end a line", "one\ntwo\rthree",
         {kBegin, text("one"), text("two"), text("three"), kEnd}},
        {"escape that would not fit starts a new line", std::string(252, 'y') + '\t',
         {kBegin, text(std::string(252, 'y')), text("\\x09 "), kEnd}},
        {"escape that just fits stays on the line", std::string(251, 'y') + '\t',
         {kBegin, text(std::string(251, 'y') + "\\x09 "), kEnd}},
        {"crypto key masked up to the bar",
         "v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:SECRETKEY|2^31|1:1\r\na=x\r\n",
         {kBegin, text("v=0"), text("a=crypto:1 AES_CM_128_HMAC_SHA1_80 ****************|2^31|1:1"), text("a=x"),
          kEnd}},
        {"upper-case crypto attribute masked", "A=CRYPTO:2  AES_256   INLINE:K\r\n",
         {kBegin, text("A=CRYPTO:2  AES_256   ********"), kEnd}},
        {"cryptoscale masks after its extra field",
         "a=cryptoscale:1 4 AES_CM_128_HMAC_SHA1_80 inline:SECRET|2^31\r\n",
         {kBegin, text("a=cryptoscale:1 4 AES_CM_128_HMAC_SHA1_80 *************|2^31"), kEnd}},
        {"other attributes untouched", "a=cryptex\r\na=crypto-x:1 A inline:K\r\n",
         {kBegin, text("a=cryptex"), text("a=crypto-x:1 A inline:K"), kEnd}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(traceOnce(false, c.input), c.expected) << c.name;
}

TEST(SipTrafficTracer, MessageModeStartsEveryMessageAfresh)
{
    // A message cut inside a key must not mask the next one.
    ServerSipTrafficTracer tracer(SERVER_SIP_TRAFFIC_SENT, false);
    CaptureLogger logger;
    // "inline:KEY" becomes 10 stars. Message mode still closes the first message, and the second
    // one starts again at a plain body line.
    const std::string first = "a=crypto:1 S inline:KEY";
    const std::string second = "BYE sip:x SIP/2.0\r\n";
    tracer.writeMultiLine(reinterpret_cast<const uint8_t*>(first.data()), uint32_t(first.size()), &logger, "c1");
    tracer.writeMultiLine(reinterpret_cast<const uint8_t*>(second.data()), uint32_t(second.size()), &logger, "c1");
    const std::vector<std::string> expected = {
        "SIP trace #c1>: BEGINNING OF MESSAGE", "SIP trace #c1>: a=crypto:1 S **********",
        "SIP trace #c1>: END OF MESSAGE",       "SIP trace #c1>: BEGINNING OF MESSAGE",
        "SIP trace #c1>: BYE sip:x SIP/2.0",   "SIP trace #c1>: END OF MESSAGE",
    };
    EXPECT_EQ(logger.lines(), expected);
}

TEST(SipTrafficTracer, TraceIdentifierIsCutAt128)
{
    ServerSipTrafficTracer tracer(SERVER_SIP_TRAFFIC_RECEIVED, false);
    CaptureLogger logger;
    const std::string id(200, 'i');
    // The 200-character identifier is cut to 128. The three lines are BEGINNING, the text and END.
    tracer.writeMultiLine(reinterpret_cast<const uint8_t*>("x"), 1, &logger, id.c_str());
    ASSERT_EQ(logger.size(), 3u);
    EXPECT_EQ(logger.lines()[1], "SIP trace #" + std::string(128, 'i') + "<: x");
}

// Content-Length 5 matches the "hello" the cases append.
const std::string kInviteHeaders = "INVITE sip:rec@127.0.0.1 SIP/2.0\r\n"
                                   "Call-ID: 1\r\n"
                                   "Contact: <sip:a@b>\r\n"
                                   "Content-Length: 5\r\n"
                                   "\r\n";

TEST(SipTrafficTracer, StreamModeFramesByContentLength)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> calls;
        std::vector<std::vector<std::string>> expected; // lines per call
    };
    // In the owed-body case the doubled space before 12 is skipped, and after "abc\r\n" 7 of the
    // 12 bytes are still owed, so the first call leaves the message open. In the following-message
    // case the second call supplies "cd", and the ACK is written inside the same message because
    // messages close only at a call's end.
    const std::vector<Case> cases = {
        {"whole message in one call",
         {kInviteHeaders + "hello"},
         {{kBegin, text("INVITE sip:rec@127.0.0.1 SIP/2.0"), text("Call-ID: 1"), text("Contact: <sip:a@b>"),
           text("Content-Length: 5"), text("hello"), kEnd}}},
        {"split after the empty line",
         {kInviteHeaders, "hello"},
         {{kBegin, text("INVITE sip:rec@127.0.0.1 SIP/2.0"), text("Call-ID: 1"), text("Contact: <sip:a@b>"),
           text("Content-Length: 5")},
          {text("hello"), kEnd}}},
        {"end of one message and the whole next",
         {"INVITE x SIP/2.0\r\nContent-Length: 4\r\n\r\nab", "cdACK x SIP/2.0\r\nl: 0\r\n\r\n"},
         {{kBegin, text("INVITE x SIP/2.0"), text("Content-Length: 4"), text("ab")},
          {text("cdACK x SIP/2.0"), text("l: 0"), kEnd}}},
        {"compact length header zero closes at the empty line",
         {"ACK x SIP/2.0\r\nl: 0\r\n\r\n"},
         {{kBegin, text("ACK x SIP/2.0"), text("l: 0"), kEnd}}},
        {"no length header keeps the message open",
         {"ACK x SIP/2.0\r\nTo: y\r\n\r\n", "From: z\r\n"},
         {{kBegin, text("ACK x SIP/2.0"), text("To: y")}, {text("From: z")}}},
        {"body bytes still owed keep the message open",
         {"MESSAGE x SIP/2.0\r\nContent-Length:  12\r\n\r\nabc\r\n", "defghi\r\n"},
         {{kBegin, text("MESSAGE x SIP/2.0"), text("Content-Length:  12"), text("abc")}, {text("defghi"), kEnd}}},
        {"message after a closed one opens again",
         {"ACK x SIP/2.0\r\nl:0\r\n\r\n", "BYE y SIP/2.0\r\nContent-Length: 0\r\n\r\n"},
         {{kBegin, text("ACK x SIP/2.0"), text("l:0"), kEnd},
          {kBegin, text("BYE y SIP/2.0"), text("Content-Length: 0"), kEnd}}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh tracer so no state carries over between cases.
        ServerSipTrafficTracer tracer(SERVER_SIP_TRAFFIC_RECEIVED, true);
        for (size_t i = 0; i < c.calls.size(); ++i)
            EXPECT_EQ(trace(tracer, c.calls[i]), c.expected[i]) << c.name << " call " << i;
    }
}

// An INVITE as SIPp sends it, with SDES lines of both kinds.
std::string sdesInvite()
{
    // Content-Length is computed from this body, so its final LF is the byte that closes the
    // message.
    const std::string body = "v=0\r\n"
                             "o=user1 53655765 2353687637 IN IP4 127.0.0.1\r\n"
                             "s=-\r\n"
                             "c=IN IP4 127.0.0.1\r\n"
                             "t=0 0\r\n"
                             "m=audio 6000 RTP/SAVP 0\r\n"
                             "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32\r\n"
                             "a=cryptoscale:2 1 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20\r\n"
                             "a=rtpmap:0 PCMU/8000\r\n";
    return "INVITE sip:service@127.0.0.1:15060 SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK-1-0\r\n"
           "From: sipp <sip:sipp@127.0.0.1:5060>;tag=1\r\n"
           "To: sut <sip:service@127.0.0.1:15060>\r\n"
           "Call-ID: 1-1@127.0.0.1\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: sip:sipp@127.0.0.1:5060\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(SipTrafficTracer, StreamCutAtEveryOffsetGivesTheWhole)
{
    const std::string message = sdesInvite();
    const std::vector<std::string> whole = traceOnce(true, message);
    ASSERT_EQ(whole.front(), kBegin);
    ASSERT_EQ(whole.back(), kEnd);
    std::string whole_text;
    // The text is joined without separators because a cut inside a line splits it into two trace
    // lines; the test compares content, not line lists.
    for (size_t i = 1; i + 1 < whole.size(); ++i)
        whole_text += whole[i].substr(kText.size());

    // Every cut leaves at least one body byte for the second call, so the first call never closes
    // the message and exactly one BEGINNING and one END are expected.
    for (size_t cut = 1; cut < message.size(); ++cut) {
        ServerSipTrafficTracer tracer(SERVER_SIP_TRAFFIC_RECEIVED, true);
        std::vector<std::string> lines = trace(tracer, message.substr(0, cut));
        for (const std::string& line : trace(tracer, message.substr(cut)))
            lines.push_back(line);
        size_t begins = 0;
        size_t ends = 0;
        std::string joined;
        for (const std::string& line : lines) {
            begins += line == kBegin;
            ends += line == kEnd;
            if (line != kBegin && line != kEnd)
                joined += line.substr(kText.size());
            // The opening characters of both keys must be absent at every cut. This shows masking
            // holds across a split, since the parse state carries over between calls.
            EXPECT_EQ(line.find("WVNfX19z"), std::string::npos) << cut;
            EXPECT_EQ(line.find("NzB4d1BI"), std::string::npos) << cut;
        }
        EXPECT_EQ(begins, 1u) << cut;
        EXPECT_EQ(ends, 1u) << cut;
        EXPECT_EQ(lines.back(), kEnd) << cut;
        EXPECT_EQ(joined, whole_text) << cut;
    }
    // Masking stops at the '|', so the fields after the first key print as sent.
    EXPECT_NE(whole_text.find("AES_CM_128_HMAC_SHA1_80 ****"), std::string::npos);
    EXPECT_NE(whole_text.find("|2^20|1:32"), std::string::npos);
}

} // namespace
