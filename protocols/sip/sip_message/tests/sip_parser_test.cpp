/*
 * Tests the SIP start-line and header parser and the received-message checks. Most tests go
 * through parseSip, which feeds a text to one SipParser either whole or in fixed-size pieces and
 * records ok, complete and the bytes consumed. Other tests drive a SipParser directly over a
 * scratch buffer and a MessageData they own. Many cases run at several piece sizes, so splitting
 * the input at any byte must give the same record. The tests also show that a completed parse
 * consumes nothing more until reset, that a syntax error clears the record, and that
 * checkReceivedMessage rates a parsed record as sound or refuses it with a 400.
 */
#include "sip_test_support.h"

#include "protocols/sip/sip_message/sip_message_checks.h"

#include <gtest/gtest.h>

using namespace Sip;

namespace
{

// A minimal complete request that ends in the blank line and has Content-Length 0, so a parse of
// exactly these bytes completes. Its Record-Route value holds two entries, and only the first
// carries lr.
const std::string kInvite = "INVITE sip:a@h SIP/2.0\r\n"
                            "Via: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bK1\r\n"
                            "From: \"A\" <sip:a@h>;tag=f1\r\n"
                            "To: <sip:b@h>\r\n"
                            "Call-ID: abc@h\r\n"
                            "CSeq: 1 INVITE\r\n"
                            "Record-Route: <sip:p1@h;lr>, <sip:p2@h>\r\n"
                            "Content-Length: 0\r\n"
                            "\r\n";

} // namespace

TEST(MethodNames, TableAndPrefixRecognition)
{
    EXPECT_STREQ(getMethodName(METHOD_NONE), "unknown");
    EXPECT_STREQ(getMethodName(METHOD_INVITE), "invite");
    EXPECT_STREQ(getMethodName(METHOD_SERVICE), "service");
    EXPECT_STREQ(getMethodName(METHOD_RESPONSE), "response");
    // A value cast from 18 still maps to "unknown", the same name that METHOD_NONE gets.
    EXPECT_STREQ(getMethodName(static_cast<MESSAGE_METHOD>(18)), "unknown");
    // The name is compared only for the given length and case-sensitively. "BYEX" with length 4
    // gives BYE, so a known method followed by more bytes still counts. "BYE" cut to 2 bytes,
    // lowercase "invite" and a null pointer all give METHOD_NONE.
    EXPECT_EQ(getMethodFromName("BENOTIFY", 8), METHOD_BENOTIFY);
    EXPECT_EQ(getMethodFromName("BYEX", 4), METHOD_BYE);
    EXPECT_EQ(getMethodFromName("BYE", 2), METHOD_NONE);
    EXPECT_EQ(getMethodFromName("invite", 6), METHOD_NONE);
    EXPECT_EQ(getMethodFromName(nullptr, 5), METHOD_NONE);
}

TEST(SipParserStartLine, Table)
{
    struct Case
    {
        std::string line;
        bool ok;
        MESSAGE_METHOD method;
        std::string methodName;
        uint16_t status;
        std::string reason;
        std::string uri;
        // Length includes the terminator: "sip:a@h" is 7 characters and expects 8. In a response
        // the status text goes into requestUri, so "180" expects length 4.
        uint64_t uriLength;
    };
    // 4 + 596 = 600 characters. The table expects this parse to succeed with the Request-URI left
    // empty and its length 0, rather than fail.
    const std::string longUri = "sip:" + std::string(596, 'u');
    // "2x0" parses with status 0 but keeps the text. A response with no reason phrase fails, and
    // so does a 0x7f byte in the reason. A tab as the separator fails, as does a leading space.
    const Case cases[] = {
        {"INVITE sip:a@h SIP/2.0", true, METHOD_INVITE, "INVITE", 0, "", "sip:a@h", 8},
        {"SIP/2.0 180 Ringing", true, METHOD_RESPONSE, "", 180, "Ringing", "180", 4},
        {"SIP/2.0 200 OK with spaces", true, METHOD_RESPONSE, "", 200, "OK with spaces", "200", 4},
        {"SIP/2.0 2x0 Odd", true, METHOD_RESPONSE, "", 0, "Odd", "2x0", 4},
        {"FOO sip:a@h SIP/2.0", true, METHOD_NONE, "FOO", 0, "", "sip:a@h", 8},
        {"BYEX sip:a@h SIP/2.0", true, METHOD_BYE, "BYEX", 0, "", "sip:a@h", 8},
        {"INVITE " + longUri + " SIP/2.0", true, METHOD_INVITE, "INVITE", 0, "", "", 0},
        {"SIP/2.0 200", false, METHOD_NONE, "", 0, "", "", 0},
        {"SIP/2.0 200 O\x7f", false, METHOD_NONE, "", 0, "", "", 0},
        // A reason phrase may be UTF-8 (RFC 3261 25.1).
        {"SIP/2.0 200 Caf\xc3\xa9", true, METHOD_RESPONSE, "", 200, "Caf\xc3\xa9", "200", 4},
        {"INVITE\tsip:a@h SIP/2.0", false, METHOD_NONE, "", 0, "", "", 0},
        {" INVITE sip:a@h SIP/2.0", false, METHOD_NONE, "", 0, "", "", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        // Piece 0 parses the whole text in one call; piece 1 parses one byte per call. Both must
        // give the same fields.
        for (size_t piece : {size_t(0), size_t(1)})
        {
            // The appended Call-ID and blank line let a good start line complete. Call-ID is
            // expected to be "x" only when ok, because a failed parse clears the record.
            auto p = parseSip(c.line + "\r\nCall-ID: x\r\n\r\n", piece);
            EXPECT_EQ(p->ok, c.ok);
            const MessageData& m = *p->message;
            EXPECT_EQ(m.method, c.method);
            EXPECT_EQ(std::string(m.methodName), c.methodName);
            // methodNameLength excludes the terminator, so "INVITE" is 6, unlike the 8 expected
            // for requestUriLength of "sip:a@h".
            EXPECT_EQ(m.methodNameLength, c.methodName.size());
            EXPECT_EQ(m.statusCode, c.status);
            EXPECT_EQ(str(m.reasonPhrase, m.reasonPhraseLength), c.reason);
            EXPECT_EQ(std::string(m.requestUri), c.uri);
            EXPECT_EQ(m.requestUriLength, c.uriLength);
            EXPECT_EQ(std::string(m.callId), c.ok ? "x" : "");
        }
    }
}

TEST(SipParserStartLine, BareLfAndFullReasonPhrase)
{
    auto bare = parseSip("OPTIONS sip:a@h SIP/2.0\nCall-ID: x\r\n\r\n");
    EXPECT_FALSE(bare->ok);
    // A lone LF before the start line is not consumed the way a CRLF pair is, so this parse also
    // fails.
    auto lfFirst = parseSip("\nOPTIONS sip:a@h SIP/2.0\r\n\r\n");
    EXPECT_FALSE(lfFirst->ok);

    // A reason phrase of 300 characters fills all 256 without a terminator.
    auto full = parseSip("SIP/2.0 486 " + std::string(300, 'r') + "\r\n\r\n");
    ASSERT_TRUE(full->ok);
    // 256 is the cap on reasonPhraseLength. The remaining 300 − 256 = 44 bytes are dropped rather
    // than failing the parse.
    EXPECT_EQ(full->message->reasonPhraseLength, 256u);
    EXPECT_EQ(str(full->message->reasonPhrase, full->message->reasonPhraseLength), std::string(256, 'r'));
    // 4 is the status text "486" plus its terminator.
    EXPECT_EQ(full->message->requestUriLength, 4u); // the field after it is intact
}

TEST(SipParser, KeepAliveCrLfBeforeRequestAreConsumed)
{
    const std::string text = "\r\n\r\nOPTIONS sip:a@h SIP/2.0\r\nCall-ID: k\r\n\r\nBODY";
    // Piece 3 splits the second CRLF pair across calls ("\r\n\r" then "\n..."), so the skipping of
    // empty lines must carry over between calls.
    for (size_t piece : {size_t(0), size_t(1), size_t(3)})
    {
        auto p = parseSip(text, piece);
        ASSERT_TRUE(p->ok);
        EXPECT_TRUE(p->complete);
        // The two leading CRLF pairs count as consumed; the four bytes "BODY" after the blank line
        // do not.
        EXPECT_EQ(p->consumed, text.size() - 4);
        EXPECT_EQ(p->message->method, METHOD_OPTIONS);
    }
    // A CR followed by something else: the byte starts the start line.
    auto p = parseSip("\rOPTIONS sip:a@h SIP/2.0\r\n\r\n");
    EXPECT_TRUE(p->ok);
    EXPECT_EQ(p->message->method, METHOD_OPTIONS);
}

TEST(SipParser, OneBytePerCallGivesTheSameRecord)
{
    auto whole = parseSip(kInvite);
    ASSERT_TRUE(whole->ok);
    ASSERT_TRUE(whole->complete);
    EXPECT_EQ(whole->consumed, kInvite.size());
    // Piece sizes of 1, 2, 7 and 64 each split the request at different bytes, including in the
    // middle of header names and of CRLF pairs.
    for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(64)})
    {
        auto split = parseSip(kInvite, piece);
        ASSERT_TRUE(split->ok);
        EXPECT_TRUE(split->complete);
        EXPECT_EQ(split->consumed, kInvite.size());
        // expectSameRecord compares the whole record byte for byte (Record-Route entries by
        // value). Any field that depends on where the input was split shows up as a difference.
        expectSameRecord(*whole->message, *split->message);
    }
}

TEST(SipParser, CompleteConsumesNothingMoreAndResetClearsRoutes)
{
    RecordingLogger logger;
    SipStack stack(&logger);
    MessageData message;
    char scratch[4096];
    SipParser parser(&stack, scratch, sizeof(scratch), &message);
    size_t consumed = 0;
    bool complete = false;
    // Content-Length is 0, so the parse stops at the end of kInvite and leaves the trailing
    // "v=0\r\n" unconsumed.
    const std::string text = kInvite + "v=0\r\n";
    ASSERT_TRUE(parser.parse(text.data(), text.size(), &consumed, &complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(consumed, kInvite.size());
    EXPECT_EQ(message.recordRoute.size(), 2u);
    EXPECT_TRUE(message.recordRoute[0].lr);
    EXPECT_FALSE(message.recordRoute[1].lr);

    // Once complete, the parser takes no bytes and keeps reporting complete until reset is called.
    ASSERT_TRUE(parser.parse("v=0\r\n", 5, &consumed, &complete));
    EXPECT_EQ(consumed, 0u);
    EXPECT_TRUE(complete);

    // reset clears the shared record: the route list is emptied and other fields go back to their
    // defaults, including nested ones such as provisioningResponse.
    parser.reset();
    EXPECT_TRUE(message.recordRoute.empty());
    EXPECT_EQ(message.method, METHOD_NONE);
    EXPECT_EQ(message.vexinCallSecurity, VEXIN_CALL_SECURITY_NONE);
    EXPECT_EQ(message.provisioningResponse.meetingSize, 0);

    // The same parser reads the next message after the reset.
    ASSERT_TRUE(parser.parse(kInvite.data(), kInvite.size(), &consumed, &complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(std::string(message.callId), "abc@h");
}

TEST(SipParser, SyntaxErrorClearsRecordAndNextByteStartsAMessage)
{
    MessageData message;
    char scratch[4096];
    // A null stack is accepted; diagnostics then go to standard output instead of a logger.
    SipParser parser(nullptr, scratch, sizeof(scratch), &message);
    size_t consumed = 0;
    bool complete = false;
    // The space inside "Bad Name" makes the header name invalid, and the text has no blank line.
    const std::string broken = "INVITE sip:a@h SIP/2.0\r\nCall-ID: x\r\nBad Name: y\r\n";
    EXPECT_FALSE(parser.parse(broken.data(), broken.size(), &consumed, &complete));
    EXPECT_FALSE(complete);
    // A failed parse clears the record, so callId from the earlier good line does not survive.
    EXPECT_EQ(message.callId[0], '\0');
    EXPECT_EQ(message.method, METHOD_NONE);
    // No reset is called: after the error the next byte starts a new message on its own.
    ASSERT_TRUE(parser.parse(kInvite.data(), kInvite.size(), &consumed, &complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(message.method, METHOD_INVITE);
}

TEST(SipParser, ScratchBufferBoundsStartLineAndHeaders)
{
    MessageData message;
    char scratch[64];
    SipParser parser(nullptr, scratch, sizeof(scratch), &message);
    size_t consumed = 0;
    bool complete = false;
    // "INVITE sip:" (11) + 80 + " SIP/2.0" (8) is 99 bytes, which is more than the 64-byte scratch
    // buffer, so the start line is refused.
    const std::string longLine = "INVITE sip:" + std::string(80, 'a') + " SIP/2.0\r\n\r\n";
    EXPECT_FALSE(parser.parse(longLine.data(), longLine.size(), &consumed, &complete));

    // A value longer than the buffer is cut and still delivered.
    testing::internal::CaptureStdout();
    const std::string longValue = "BYE sip:a@h SIP/2.0\r\nUser-Agent: " + std::string(100, 'x') + "\r\n\r\n";
    EXPECT_TRUE(parser.parse(longValue.data(), longValue.size(), &consumed, &complete));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(complete);
    // Only a range is pinned: more than 40 and less than 64 of the 100 bytes of the value survive
    // the cut.
    EXPECT_GT(message.userAgentLength, 40u);
    EXPECT_LT(message.userAgentLength, 64u);
}

TEST(SipParser, DiagnosticsGoToTheStackAtInfoOrToStandardOutput)
{
    // "CSeq: 12" has no method. The parse still succeeds, and one line is logged through the
    // stack's logger at INFO level.
    auto p = parseSip("BYE sip:a@h SIP/2.0\r\nCSeq: 12\r\n\r\n");
    ASSERT_EQ(p->logger.lines.size(), 1u);
    EXPECT_EQ(p->logger.lines[0], "sip parse: invalid CSeq line (1)");
    EXPECT_EQ(p->logger.levels[0], LOG_LEVEL_INFO);

    MessageData message;
    char scratch[512];
    // The same text through a parser with a null stack prints the identical line, plus a newline,
    // to standard output.
    SipParser parser(nullptr, scratch, sizeof(scratch), &message);
    testing::internal::CaptureStdout();
    const std::string text = "BYE sip:a@h SIP/2.0\r\nCSeq: 12\r\n\r\n";
    size_t consumed = 0;
    bool complete = false;
    EXPECT_TRUE(parser.parse(text.data(), text.size(), &consumed, &complete));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "sip parse: invalid CSeq line (1)\n");
}

// RFC 4475's short tortuous INVITE: blanks before colons, folded values and
// a folded CSeq are all read, and the message passes the checks.
TEST(SipParser, FoldedAndSpacedHeadersAreReadAndPassTheChecks)
{
    const std::string wsinv = "INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0\r\n"
                              "TO :\r\n sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\r\n"
                              "from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>\r\n  ;\r\n  tag = 98asjd8\r\n"
                              "MaX-fOrWaRdS: 0068\r\nCall-ID: wsinv.ndaksdj@192.0.2.1\r\nContent-Length   : 0\r\n"
                              "cseq: 0009\r\n  INVITE\r\n"
                              "Via  : SIP  /   2.0\r\n /UDP\r\n    192.0.2.2;branch=390skdjuw\r\ns :\r\n"
                              "v:  SIP  / 2.0  / TCP     spindle.example.com   ;\r\n  branch  =   z9hG4bK9ikj8  ,\r\n"
                              " SIP  /    2.0   / UDP  192.168.255.111   ; branch=\r\n z9hG4bK30239\r\n\r\n";
    for (size_t piece : {size_t(0), size_t(1), size_t(7)})
    {
        SCOPED_TRACE(piece);
        auto p = parseSip(wsinv, piece);
        ASSERT_TRUE(p->ok);
        ASSERT_TRUE(p->complete);
        const MessageData& m = *p->message;
        EXPECT_EQ(std::string(m.callId), "wsinv.ndaksdj@192.0.2.1");
        // The folded value "0009" followed by INVITE on a continuation line gives the number 9 and
        // the method INVITE.
        EXPECT_EQ(m.cseqNumber, 9u);
        EXPECT_EQ(m.cseqMethod, METHOD_INVITE);
        EXPECT_NE(std::string(m.toUri).find("sip:vivekg@chair-dnrc.example.com"), std::string::npos) << m.toUri;
        // Leading zeros are read as decimal: "0068" gives 68.
        EXPECT_EQ(m.checks.maxForwards, 68u);
        // Two Via header lines, the full name and the compact "v", carry three entries in all. The
        // test expects checks.viaCount to be 2 and viaCount to be 3.
        EXPECT_EQ(m.checks.viaCount, 2u);
        EXPECT_EQ(m.viaCount, 3u);
        // Despite the odd spacing and folding, the parsed record must pass every check.
        const MessageCheck check = checkReceivedMessage(m);
        EXPECT_EQ(check.verdict, MESSAGE_SOUND) << (check.reason ? check.reason : "");
    }
}

// The offset is 37 because "INVITE sip:a@h SIP/2.0\r\n" is 24 bytes and "Call-ID: y\r\n" is 12,
// which puts "B" at 36 and 0x01 at 37.
TEST(SipParser, SyntaxErrorReportsTheOffsetOfTheBadByte)
{
    MessageData message;
    char scratch[4096];
    SipParser parser(nullptr, scratch, sizeof(scratch), &message);
    size_t consumed = 0;
    bool complete = false;
    // The CR after "y" is fine; the byte 0x01 in the second header name is at offset 37.
    const std::string broken = "INVITE sip:a@h SIP/2.0\r\nCall-ID: y\r\nB\x01d: y\r\n";
    // Parsing whole and then one byte per call must give the same offset, so the offset counts
    // from the message's start, not from the start of the current call.
    for (size_t piece : {broken.size(), size_t(1)})
    {
        bool ok = true;
        // The loop stops at the first call that fails, leaving failureOffset and failurePlace as
        // that call set them.
        for (size_t i = 0; i < broken.size() && ok; i += piece)
            ok = parser.parse(broken.data() + i, std::min(piece, broken.size() - i), &consumed, &complete);
        EXPECT_FALSE(ok);
        EXPECT_EQ(parser.failureOffset(), 37u);
        EXPECT_STREQ(parser.failurePlace(), "a header line");
    }
    // After the earlier failure this call begins a new message, so the offset counts from its
    // first byte: "INV" is 3 bytes, then comes 0x01.
    EXPECT_FALSE(parser.parse("INV\x01TE", 7, &consumed, &complete));
    EXPECT_EQ(parser.failureOffset(), 3u);
    EXPECT_STREQ(parser.failurePlace(), "the start line");
}

// The checks of the Request-URI, Via, From and To: each variant of one sound
// request is sound or refused with the reason naming its fault.
TEST(SipMessageChecks, RequestUriViaAndNameAddressForms)
{
    struct Case
    {
        const char* uri;
        const char* via;
        const char* from;
        const char* to;
        const char* reason; // nullptr: sound
    };
    const Case cases[] = {
        {"sip:a@h", "SIP/2.0/TCP 192.0.2.1:5060;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", nullptr},
        // Request-URI headers: refused after the host, allowed in the user part.
        {"sip:a@h?Route=%3Csip:example.com%3E", "SIP/2.0/TCP h;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>",
         "Malformed Request-URI"},
        {"sip:h?x=y", "SIP/2.0/TCP h;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Request-URI"},
        {"sips:a@h;p=1?x", "SIP/2.0/TCP h;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Request-URI"},
        {"sip:crazy?,/;;*:&it+has=1@example.com", "SIP/2.0/TCP h;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>",
         nullptr},
        {"tel:+1-201-555-0123", "SIP/2.0/TCP h;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", nullptr},
        // Via: sent-by and parameters.
        {"sip:a@h", "SIP/2.0/TCP 999.1.2.3;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Via"},
        {"sip:a@h", "SIP/2.0/TCP h:65536;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Via"},
        {"sip:a@h", "SIP/2.0/TCP h:;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Via"},
        {"sip:a@h", "SIP/2.0/TCP h:50x;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Via"},
        {"sip:a@h", "SIP/2.0/TCP 192.0.2.1.7;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Via"},
        {"sip:a@h", "SIP/2.0/TCP ho$t;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Via"},
        {"sip:a@h", "SIP/2.0/TCP h;branch=", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Via"},
        {"sip:a@h", "SIP/2.0/TCP h;branch= ;rport", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Via"},
        {"sip:a@h", "SIP/2.0/TCP h;=x", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Via"},
        {"sip:a@h", "SIP/2.0/TCP", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Via"},
        {"sip:a@h", "SIP/2.0/TCP [2001:db8::1];branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", nullptr},
        {"sip:a@h", "SIP/2.0/TCP [2001:db8::1]:5061;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", nullptr},
        {"sip:a@h", "SIP/2.0/TCP [2001:db8::1]:x;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", "Malformed Via"},
        {"sip:a@h", "SIP/2.0/TCP 2001:db8::1;branch=z9hG4bK1", "<sip:a@h>;tag=1", "<sip:b@h>", nullptr},
        {"sip:a@h", "SIP / 2.0 / TCP  host-1.example.com : 5060 ;rport;received=192.0.2.9;branch=z9hG4bK1",
         "<sip:a@h>;tag=1", "<sip:b@h>", nullptr},
        {"sip:a@h", "SIP/2.0/TCP 10.0.0.255:5060;branch=z9hG4bK1, SIP/2.0/UDP h2;branch=z9hG4bK2", "<sip:a@h>;tag=1",
         "<sip:b@h>", nullptr},
        {"sip:a@h", "SIP/2.0/TCP h;branch=z9hG4bK1, SIP/2.0/UDP 300.1.1.1", "<sip:a@h>;tag=1", "<sip:b@h>",
         "Malformed Via"},
        // Display names: tokens or a quoted string; nothing blank inside the brackets.
        {"sip:a@h", "SIP/2.0/TCP h;branch=z9hG4bK1", "Bell, Alexander <sip:a@h>;tag=1", "<sip:b@h>",
         "Malformed From"},
        {"sip:a@h", "SIP/2.0/TCP h;branch=z9hG4bK1", "<sip:a@h>;tag=1", "Watson, Thomas <sip:b@h>", "Malformed To"},
        {"sip:a@h", "SIP/2.0/TCP h;branch=z9hG4bK1", "<sip:a@h>;tag=1", "\"Watson, Thomas\" < sip:b@h >",
         "Malformed To"},
        {"sip:a@h", "SIP/2.0/TCP h;branch=z9hG4bK1", "<sip: a@h>;tag=1", "<sip:b@h>", "Malformed From"},
        {"sip:a@h", "SIP/2.0/TCP h;branch=z9hG4bK1", "<sip:a@h><sip:c@h>;tag=1", "<sip:b@h>", "Malformed From"},
        {"sip:a@h", "SIP/2.0/TCP h;branch=z9hG4bK1", "\"Bell, Alexander\" <sip:a@h>;tag=1", "<sip:b@h>", nullptr},
        {"sip:a@h", "SIP/2.0/TCP h;branch=z9hG4bK1", "caller<sip:a@h>;tag=1", "<sip:b@h>", nullptr},
        {"sip:a@h", "SIP/2.0/TCP h;branch=z9hG4bK1", "token1~` token2'+_ token3*%!.- <sip:a@h>;tag=1",
         "<sip:b@h>", nullptr},
        {"sip:a@h", "SIP/2.0/TCP h;branch=z9hG4bK1", "sip:a@h;tag=1", "sip:b@h;x=\"a, b\"", nullptr},
        {"sip:a@h", "SIP/2.0/TCP h;branch=z9hG4bK1", "J\xc3\xb6rg <sip:a@h>;tag=1", "<sip:b@h>", nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.uri) + " | " + c.via + " | " + c.from + " | " + c.to);
        // Each variant is wrapped in a full OPTIONS request whose other headers stay fixed, so
        // only the varied URI, Via, From or To can cause a refusal.
        const std::string text = std::string("OPTIONS ") + c.uri + " SIP/2.0\r\nVia: " + c.via + "\r\nFrom: " +
                                 c.from + "\r\nTo: " + c.to + "\r\nCall-ID: checks@h\r\nCSeq: 1 OPTIONS\r\n"
                                 "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        auto p = parseSip(text);
        // The parser must accept every variant; the faults listed in the table are found by
        // checkReceivedMessage, not by the parser.
        ASSERT_TRUE(p->ok);
        ASSERT_TRUE(p->complete);
        const MessageCheck check = checkReceivedMessage(*p->message);
        if (c.reason == nullptr)
        {
            EXPECT_EQ(check.verdict, MESSAGE_SOUND) << (check.reason ? check.reason : "");
            continue;
        }
        // A refusal is verdict MESSAGE_ANSWER with status 400, and its reason names the header or
        // URI at fault.
        EXPECT_EQ(check.verdict, MESSAGE_ANSWER);
        EXPECT_EQ(check.status, 400);
        EXPECT_STREQ(check.reason ? check.reason : "", c.reason);
    }
}
