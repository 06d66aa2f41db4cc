// A stream cut into messages: any chunking yields the same messages in order,
// malformed bytes are skipped with one error line per chunk, and bodies reach
// their parsers and results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/session_description/session_description.h"
#include "protocols/sip/conference_control/rfc4575_conference_info.h"
#include "protocols/sip/sip_stack/call_control_provider.h"
#include "protocols/sip/sip_stack/sip_stream_framer.h"
#include "protocols/sip/sip_stack/tests/stack_test_support.h"

namespace
{

using SipStackTest::RecordingLogger;

// The fields of one dispatched message, copied into owned values inside the callback so the
// assertions can run after the framer has moved on. Pointers are kept only as booleans, strings or
// counts.
struct Seen
{
    Sip::MESSAGE_METHOD method;
    std::string callId;
    bool hasSdp;
    // How many entries the session description's media list held; left at 0 when there was no
    // description.
    size_t mediaCount;
    bool mediaControlValid;
    bool pictureFastUpdate;
    bool imPresent;
    std::string imText;
    bool imTruncated;
    std::string imSender;
    bool conferenceInfo;
};

// Records every message the framer completes. `pending` rises on each completion and falls on each
// end notice, never below zero. `ended` counts the end notices, so a test can check that each
// message got both calls.
class Receiver : public Sip::FramedMessageReceiver
{
public:
    void framedMessageComplete(Sip::MessageData* m) override
    {
        // Value-initialised, so `mediaCount` starts at 0 and every flag not set below stays false.
        Seen s{};
        s.method = m->method;
        s.callId = m->callId;
        s.hasSdp = m->sessionDescription != nullptr;
        if (m->sessionDescription) {
            // Walks the singly linked list of media descriptions through `next`; kSdp has one
            // audio and one video line, so the count comes to 2.
            for (MediaDescription* d = m->sessionDescription->mediaDescriptions; d; d = d->next)
                ++s.mediaCount;
            // The receiver takes the description and frees it. It nulls the field so the message
            // no longer refers to the freed memory.
            SessionDescription::free(m->sessionDescription);
            m->sessionDescription = nullptr;
        }
        s.mediaControlValid = m->mediaControlValid;
        s.pictureFastUpdate = m->mediaControl.pictureFastUpdate;
        s.imPresent = m->instantMessage.present;
        // The text pointer may be null when the message had no instant message; `imText` then
        // stays empty.
        if (m->instantMessage.text)
            s.imText = m->instantMessage.text;
        s.imTruncated = m->instantMessage.textTruncated;
        s.imSender = m->instantMessage.senderUri;
        // Left attached: the framer frees it after the message.
        s.conferenceInfo = m->conferenceInfo != nullptr;
        seen.push_back(s);
        ++pending;
    }
    void framedMessageEnded() override
    {
        ++ended;
        if (pending > 0)
            --pending;
    }
    std::vector<Seen> seen;
    int ended = 0;
    int pending = 0;
};

// Keeps the three counts of each `rfc4575DataReceived` call. The test can then check that the
// pieces offered add up, in order, to the whole body.
class ConferenceTrace : public Sip::LoggingHelper
{
public:
    void rfc4575DataReceived(const char*, unsigned int length, unsigned int before, unsigned int total) override
    {
        calls.push_back({length, before, total});
    }
    struct Call
    {
        unsigned length, before, total;
    };
    std::vector<Call> calls;
};

// Builds a request whose Call-ID also ends the Via branch. `extra` headers go before Content-Type,
// and Content-Type is omitted when null. Content-Length is always the body's size, so
// `request("BYE", "c4", nullptr, "")` ends in "Content-Length: 0\r\n\r\n".
std::string request(const char* method, const char* callId, const char* contentType, const std::string& body,
                    const char* extra = "")
{
    std::string m = std::string(method) + " sip:u@127.0.0.1 SIP/2.0\r\n"
                    "Via: SIP/2.0/TCP 127.0.0.1:5062;branch=z9hG4bK" + callId + "\r\n"
                    "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:u@127.0.0.1>\r\n"
                    "Call-ID: " + callId + "\r\nCSeq: 1 " + method + "\r\n" + extra;
    if (contentType)
        m += std::string("Content-Type: ") + contentType + "\r\n";
    m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return m;
}

// Two m= lines, so a parsed copy yields a media count of 2.
const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                         "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                         "m=video 4002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

class StreamFramerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SipStackTest::initialiseRuntimeOnce();
        // Static, so the allocator given to `Rfc4575::initialise` stays valid for every later test
        // in the process.
        static SipStackTest::HeapAllocator documents;
        Rfc4575::initialise(&documents, nullptr);
    }
    // `rfind(prefix, 0) == 0` is a starts-with test, so lines that carry detail after the prefix
    // are counted too.
    size_t errorLines()
    {
        size_t n = 0;
        for (const auto& l : logger.lines())
            if (l.rfind("3 SIP: parse or data error in previous network receive", 0) == 0)
                ++n;
        return n;
    }
    RecordingLogger logger;
    // Declared after `logger`, so the logger already exists when the stack is built with its
    // address.
    Sip::SipStack stack{&logger};
    Receiver receiver;
};

TEST_F(StreamFramerTest, AnyChunkingGivesTheSameMessagesInOrder)
{
    const std::string stream = request("INVITE", "c1", "application/sdp", kSdp) + request("OPTIONS", "c2", nullptr, "") +
                               request("MESSAGE", "c3", "text/plain", "hello",
                                       "Ms-Sender: \"Ann\" <sip:ann@127.0.0.1>\r\n") +
                               request("BYE", "c4", nullptr, "");
    struct Case
    {
        const char* name;
        size_t chunk; // 0: the whole stream at once
    };
    // Chunks of 1 and 7 bytes put boundaries inside CRLF pairs, header names and bodies. 200 lands
    // near the end of a header block, and 4096 and "whole" hand over several messages in one call.
    const Case cases[] = {{"whole", 0}, {"byte by byte", 1}, {"7 bytes", 7}, {"head-sized", 200}, {"4096", 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new framer for each case, so no partial message carries over. The shared receiver is
        // reset by hand.
        auto framer = std::make_unique<Sip::StreamFramer>(&stack, &receiver);
        receiver.seen.clear();
        receiver.ended = 0;
        // Step 0 means a single call with the whole stream.
        size_t step = c.chunk ? c.chunk : stream.size();
        for (size_t at = 0; at < stream.size(); at += step)
            EXPECT_FALSE(framer->receive(stream.data() + at, std::min(step, stream.size() - at)));
        ASSERT_EQ(receiver.seen.size(), 4u);
        EXPECT_EQ(receiver.ended, 4);
        EXPECT_EQ(receiver.seen[0].method, Sip::METHOD_INVITE);
        EXPECT_EQ(receiver.seen[0].callId, "c1");
        EXPECT_TRUE(receiver.seen[0].hasSdp);
        EXPECT_EQ(receiver.seen[0].mediaCount, 2u);
        EXPECT_EQ(receiver.seen[1].method, Sip::METHOD_OPTIONS);
        EXPECT_FALSE(receiver.seen[1].hasSdp);
        EXPECT_EQ(receiver.seen[2].method, Sip::METHOD_MESSAGE);
        EXPECT_TRUE(receiver.seen[2].imPresent);
        EXPECT_EQ(receiver.seen[2].imText, "hello");
        EXPECT_EQ(receiver.seen[2].imSender, "sip:ann@127.0.0.1");
        EXPECT_EQ(receiver.seen[3].callId, "c4");
        EXPECT_FALSE(receiver.seen[3].imPresent); // nothing inherited from the message before
        // After the fourth message nothing is left half-read.
        EXPECT_FALSE(framer->headerComplete());
    }
    EXPECT_EQ(errorLines(), 0u);
}

TEST_F(StreamFramerTest, MessageIsDispatchedOnlyWhenItsLastBodyByteArrives)
{
    Sip::StreamFramer framer(&stack, &receiver);
    const std::string m = request("INVITE", "c1", "application/sdp", kSdp);
    // Everything but the last body byte: the header is complete, but the message must not be
    // dispatched yet.
    framer.receive(m.data(), m.size() - 1);
    EXPECT_TRUE(receiver.seen.empty());
    EXPECT_TRUE(framer.headerComplete());
    // kSdp.size() − 1 body bytes have been counted so far.
    EXPECT_EQ(framer.bodyBytesRead(), kSdp.size() - 1);
    framer.receive(m.data() + m.size() - 1, 1);
    ASSERT_EQ(receiver.seen.size(), 1u);
    EXPECT_TRUE(receiver.seen[0].hasSdp);

    // Content-Length 0: complete with the blank line, nothing more needed.
    const std::string bye = request("BYE", "c2", nullptr, "");
    framer.receive(bye.data(), bye.size());
    ASSERT_EQ(receiver.seen.size(), 2u);
}

TEST_F(StreamFramerTest, GarbageFirstGivesOneErrorLinePerChunkAndTheMessageIsFound)
{
    Sip::StreamFramer framer(&stack, &receiver);
    // The garbage word is 28 characters long, so its CR sits at offset 28. The control bytes that
    // follow are dropped along with it.
    const std::string chunk = "garbage-without-a-start-line\r\n\x01\x02\r\n" + request("BYE", "after", nullptr, "");
    // True reports that this chunk held a parse or data error.
    EXPECT_TRUE(framer.receive(chunk.data(), chunk.size()));
    ASSERT_EQ(receiver.seen.size(), 1u);
    EXPECT_EQ(receiver.seen[0].callId, "after");
    EXPECT_EQ(errorLines(), 1u);
    // The line names the first bad byte: the CR ending a start line of one word.
    EXPECT_TRUE(logger.contains("3 SIP: parse or data error in previous network receive: bad byte in the start "
                                "line at offset 28 of a message; bytes dropped up to the next message"));

    // A clean chunk afterwards logs nothing more.
    const std::string clean = request("BYE", "clean", nullptr, "");
    EXPECT_FALSE(framer.receive(clean.data(), clean.size()));
    EXPECT_EQ(errorLines(), 1u);
    ASSERT_EQ(receiver.seen.size(), 2u);
}

TEST_F(StreamFramerTest, BrokenSdpIsDeliveredWithoutDescriptionAndTheNextBodyStartsClean)
{
    Sip::StreamFramer framer(&stack, &receiver);
    // The first body is well framed by Content-Length but is not SDP. The second must still parse
    // fully, showing that nothing from the failed parse reaches the next body.
    const std::string stream = request("INVITE", "bad", "application/sdp", "this is no sdp\r\nat all\r\n") +
                               request("INVITE", "good", "application/sdp", kSdp);
    framer.receive(stream.data(), stream.size());
    ASSERT_EQ(receiver.seen.size(), 2u);
    EXPECT_FALSE(receiver.seen[0].hasSdp);
    EXPECT_TRUE(receiver.seen[1].hasSdp);
    EXPECT_EQ(receiver.seen[1].mediaCount, 2u);
}

TEST_F(StreamFramerTest, PlainTextBeyond8000CharactersIsCutAndMarked)
{
    Sip::StreamFramer framer(&stack, &receiver);
    // 8000 characters is the largest text kept whole. The second body is 9500 characters and keeps
    // only its first 8000.
    const std::string exact(8000, 'x');
    const std::string longer = std::string(8000, 'y') + std::string(1500, 'z');
    const std::string stream = request("MESSAGE", "a", "text/plain", exact) + request("MESSAGE", "b", "text/plain", longer);
    // 1000-byte chunks, so each body spans several receives before it reaches the text limit.
    for (size_t at = 0; at < stream.size(); at += 1000)
        framer.receive(stream.data() + at, std::min<size_t>(1000, stream.size() - at));
    ASSERT_EQ(receiver.seen.size(), 2u);
    EXPECT_EQ(receiver.seen[0].imText, exact);
    EXPECT_FALSE(receiver.seen[0].imTruncated);
    EXPECT_EQ(receiver.seen[1].imText, std::string(8000, 'y'));
    EXPECT_TRUE(receiver.seen[1].imTruncated);
}

TEST_F(StreamFramerTest, XmlBodiesReachTheirParsers)
{
    ConferenceTrace trace;
    // Installed before the framer is made, so the conference body pieces reach `trace`.
    stack.configureLoggingHelper(&trace);
    Sip::StreamFramer framer(&stack, &receiver);
    const std::string mediaControl =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<media_control><vc_primitive><to_encoder>"
        "<picture_fast_update/></to_encoder></vc_primitive></media_control>";
    // An unterminated tag, so the conference parser fails on this body.
    const std::string brokenInfo = "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\"><oops";
    const std::string goodInfo = "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
                                 "entity=\"sip:conf@127.0.0.1\" state=\"full\" version=\"1\"></conference-info>";
    const std::string stream = request("INFO", "mc", "application/media_control+xml", mediaControl) +
                               request("NOTIFY", "ci", "application/conference-info+xml", brokenInfo) +
                               request("NOTIFY", "ok", "application/conference-info+xml", goodInfo);
    // 50-byte chunks, so each conference body arrives in several pieces.
    for (size_t at = 0; at < stream.size(); at += 50)
        framer.receive(stream.data() + at, std::min<size_t>(50, stream.size() - at));
    ASSERT_EQ(receiver.seen.size(), 3u);
    EXPECT_TRUE(receiver.seen[0].mediaControlValid);
    EXPECT_TRUE(receiver.seen[0].pictureFastUpdate);
    EXPECT_FALSE(receiver.seen[1].conferenceInfo);
    // Not taken by the receiver: the framer frees it (the leak checker watches).
    EXPECT_TRUE(receiver.seen[2].conferenceInfo);

    // Every piece of the conference body was offered to the trace helper, in order.
    unsigned expectedBefore = 0;
    // Only the leading calls whose total is the broken body's size belong to it. The loop stops at
    // the first call of another body. Each `before` must equal the sum of earlier lengths: with
    // pieces of 30 and 20 bytes, it reads 0 then 30.
    for (const auto& call : trace.calls) {
        if (call.total != brokenInfo.size())
            break;
        EXPECT_EQ(call.before, expectedBefore);
        expectedBefore += call.length;
    }
    // The pieces cover the whole broken body, no byte missing or repeated.
    EXPECT_EQ(expectedBefore, brokenInfo.size());
    bool warned = false;
    for (const auto& l : logger.lines())
        warned |= l.rfind("3 SIP: could not parse application/conference-info+xml", 0) == 0;
    EXPECT_TRUE(warned);
}

} // namespace
