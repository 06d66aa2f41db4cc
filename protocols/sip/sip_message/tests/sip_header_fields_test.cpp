// The header table, written in the style of a torture test: every limited
// header over its limit, odd but legal forms, and each refusal with its
// exact diagnostic. Only start-line and line-structure errors fail a message.

#include "sip_test_support.h"

#include <gtest/gtest.h>

using namespace Sip;

namespace
{

// Wraps a header block in an INVITE start line and the closing CRLF, passes `piece` on to
// parseSip, and expects the message to parse and complete, since header faults never fail a
// message.
std::unique_ptr<ParsedMessage> headers(const std::string& block, size_t piece = 0)
{
    auto p = parseSip("INVITE sip:a@h SIP/2.0\r\n" + block + "\r\n", piece);
    EXPECT_TRUE(p->ok);
    EXPECT_TRUE(p->complete);
    return p;
}

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

} // namespace

TEST(SipHeaderFields, CompactNamesInAnyCaseAndFoldedLines)
{
    // Compact one-letter header names work in either case, and a full name in mixed case causes no
    // diagnostic.
    auto p = headers("i: cid-1\r\n"
                     "V: SIP/2.0/UDP h1;branch=z9hG4bKa, SIP/2.0/UDP h2\r\n"
                     "F: <sip:f@h>;tag=ft\r\n"
                     "T: <sip:t@h>\r\n"
                     "M: <sip:m@h>\r\n"
                     "c: APPLICATION/SDP\r\n"
                     "L: 42\r\n"
                     "K: 100rel,\r\n"
                     " timer\r\n"
                     "o: presence\r\n"
                     "R: <sip:r@h>\r\n"
                     "x: 90\r\n"
                     "sUbJeCt: ignored\r\n");
    const MessageData& m = *p->message;
    EXPECT_STREQ(m.callId, "cid-1");
    ASSERT_EQ(m.viaCount, 2u);
    EXPECT_EQ(str(m.via[0].text, m.via[0].length), "SIP/2.0/UDP h1;branch=z9hG4bKa");
    // Via values are split at commas, and each one keeps the white space that followed its comma.
    EXPECT_EQ(str(m.via[1].text, m.via[1].length), " SIP/2.0/UDP h2"); // leading space kept
    EXPECT_STREQ(m.fromTag, "ft");
    EXPECT_STREQ(m.toUri, "sip:t@h");
    EXPECT_EQ(m.contactCount, 1u);
    EXPECT_EQ(m.bodyType, BODY_SDP);
    EXPECT_EQ(m.contentLength, 42u);
    EXPECT_TRUE(m.supported100rel);
    EXPECT_TRUE(m.supportedTimer); // from the folded continuation
    EXPECT_STREQ(m.event, "presence");
    EXPECT_STREQ(m.referTo, "<sip:r@h>");
    EXPECT_EQ(m.referToCount, 1u);
    EXPECT_TRUE(m.sessionExpiresPresent);
    EXPECT_EQ(m.sessionExpires, 90u);
    // The compact x header carries only seconds here, so no refresher is recorded.
    EXPECT_FALSE(m.refresherPresent);
    EXPECT_TRUE(p->logger.lines.empty());
    EXPECT_TRUE(p->printed.empty());
}

TEST(SipHeaderFields, NameAddressesWithEscapesAndCommas)
{
    // The From display name loses its quotes and backslash escapes, and %41 is decoded to A,
    // giving 12 characters; fromUntouched keeps the raw value. The unquoted To name has %20
    // decoded to a space.
    auto p = headers("From: \"Smith, \\\"J\\\" %41\" <sip:j@h;transport=tcp>;tag=abc;epid=e1\r\n"
                     "To: J%20Doe <sip:d@h>;tag=td;epid=e2;ms-fe=fe.example\r\n"
                     "Remote-Party-ID: \"R\" <sip:r@h>;party=calling\r\n");
    const MessageData& m = *p->message;
    EXPECT_STREQ(m.fromUri, "sip:j@h;transport=tcp");
    EXPECT_STREQ(m.fromDisplayName, "Smith, \"J\" A");
    EXPECT_EQ(m.fromDisplayNameLength, 12u);
    EXPECT_STREQ(m.fromTag, "abc");
    EXPECT_STREQ(m.fromEpid, "e1");
    EXPECT_EQ(str(m.fromUntouched, m.fromUntouchedLength),
              "\"Smith, \\\"J\\\" %41\" <sip:j@h;transport=tcp>;tag=abc;epid=e1");
    EXPECT_STREQ(m.toDisplayName, "J Doe");
    EXPECT_STREQ(m.toTag, "td");
    EXPECT_STREQ(m.toEpid, "e2");
    EXPECT_STREQ(m.toMsFe, "fe.example");
    EXPECT_STREQ(m.remotePartyIdUri, "sip:r@h");
    EXPECT_STREQ(m.remotePartyIdDisplayName, "R");
}

TEST(SipHeaderFields, OverLongValuesOfEveryLimitedHeader)
{
    // Each case puts one header over its limit ahead of a Call-ID line. The header is refused, the
    // parse carries on, and the diagnostic goes either to the stack's logger or to stdout.
    struct Case
    {
        std::string header;
        std::string diagnostic; // logged; empty when printed or silent
        std::string printed;
    };
    // u600 is "sip:" followed by 596 characters, 600 in all.
    const std::string u600 = "sip:" + std::string(596, 'u');
    // Worked lengths: "<sip:a@h>;x=" is 12 characters, so 1300 more give the 1312 in the From
    // diagnostic. The Contact prefix and "SIP/2.0/UDP " are also 12 characters, so 500 more reach
    // 512.
    const Case cases[] = {
        {"To: " + u600 + ";tag=1", "sip parse: To line too long", ""},
        {"From: " + u600 + ";tag=1", "sip parse: From line too long", ""},
        {"From: <sip:a@h>;x=" + std::string(1300, 'p'), "sip parse: From field too long (1312 >= 1280)", ""},
        {"Remote-Party-ID: " + u600, "sip parse: Remote-Party-ID line too long", ""},
        {"Contact: <sip:a@h>;p=" + std::string(500, 'p'), "sip parse: SIP contact line too long (length:512, max:512)",
         ""},
        {"Ms-Sender: " + u600, "sip parse: Ms-Sender line too long", ""},
        {"To: <sip:a@h>;tag=" + std::string(257, 't'), "sip parse: tag too large (257)", ""},
        {"To: <sip:a@h>;epid=" + std::string(257, 'e'), "sip parse: epid too large (257)", ""},
        {"To: <sip:a@h>;ms-fe=" + std::string(513, 'f'), "sip parse: ms-fe too large (513)", ""},
        {"Via: SIP/2.0/UDP " + std::string(500, 'v'), "sip parse: via line too long (512)", ""},
        {"Session-ID: " + std::string(128, 's'), "sip parse: Session-ID value too long", ""},
        {"Refer-To: " + std::string(256, 'r'), "sip parse: Refer-To line too long (256)", ""},
        {"Referred-By: " + std::string(1024, 'r'), "sip parse: Referred-By line too long (1024)", ""},
        {"Event: " + std::string(70, 'e'), "sip parse: event line too long (70) - begins \"" + std::string(64, 'e') + "\"...",
         ""},
        {"Locus: " + std::string(256, 'l'), "sip parse: Locus value too long", ""},
        {"ms-focus-uri: " + std::string(512, 'f'), "", "ms-focus-uri value too long\n"},
        {"Ms-Call-Source: " + std::string(16, 'c'), "", "Ms-Call-Source value too long\n"},
        {"Ms-Conversation-ID: " + std::string(256, 'c'), "", "Ms-Conversation-ID value too long\n"},
        {"Av-Global-Session-ID: " + std::string(256, 'a'), "", "Av-Global-Session-ID value too long\n"},
        {"subscription-state: " + std::string(512, 's'), "", "'subscription-state' value too long\n"},
        {"P-Asserted-Identity: <sip:a@h>," + std::string(256, 'p'), "", "P-Asserted-Identity value too long (pass:1)\n"},
        {"P-Preferred-Identity: " + std::string(256, 'p'), "", "P-Preferred-Identity value too long (pass:0)\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.header.substr(0, 40));
        auto p = parseSip("INVITE sip:a@h SIP/2.0\r\n" + c.header + "\r\nCall-ID: after\r\n\r\n", 0);
        ASSERT_TRUE(p->ok);
        EXPECT_TRUE(p->complete);
        // The Call-ID that follows the refused header shows that the parse went on to later lines.
        EXPECT_STREQ(p->message->callId, "after");
        if (!c.diagnostic.empty())
        {
            ASSERT_EQ(p->logger.lines.size(), 1u);
            EXPECT_EQ(p->logger.lines[0], c.diagnostic);
        }
        else
            EXPECT_TRUE(p->logger.lines.empty());
        EXPECT_EQ(p->printed, c.printed);
        const MessageData& m = *p->message;
        // Nothing of a refused header was stored.
        EXPECT_EQ(m.toUriLength + m.toTagLength + m.fromUriLength + m.remotePartyIdUriLength + m.contactCount +
                      m.viaCount + m.sessionIdLength + m.referToLength + m.referredByLength + m.eventLength +
                      m.locusLength + m.msCallSourceLength + m.msConversationIdLength + m.avGlobalSessionIdLength +
                      m.msFocusUriLength + m.recordRoute.size() + strlen(m.subscriptionState) +
                      strlen(m.msSenderUri) + m.pPreferredIdentityCount,
                  c.header.rfind("To: <sip:a@h>", 0) == 0 ? 7u : 0u)
            << "stored fields";
    }
}

// A bracketed URI this long is not taken as a URI: two lines are logged, and neither the URI nor
// the tag is stored.
TEST(SipHeaderFields, BracketedUriOf512CharactersIsNotAUri)
{
    auto p = headers("To: <sip:" + std::string(600, 'u') + ">;tag=1\r\n");
    EXPECT_EQ(p->logger.lines, (std::vector<std::string>{"sip parse: error parsing line", "sip parse: could not parse To uri"}));
    EXPECT_EQ(p->message->toUriLength + p->message->toTagLength, 0u);
}

TEST(SipHeaderFields, OverLongRecordRouteEntryNeedsALargerScratchBuffer)
{
    // The first entry is "<sip:" plus 4100 characters plus ">", 4106 characters, the length named
    // in the diagnostic.
    const std::string text = "INVITE sip:a@h SIP/2.0\r\nRecord-Route: <sip:" + std::string(4100, 'r') +
                             ">, <sip:ok@h;lr>\r\n\r\n";
    RecordingLogger logger;
    // Built by hand instead of through parseSip, so that the parser works in an 8192-byte scratch
    // buffer of the test's choosing.
    SipStack stack(&logger);
    MessageData message;
    std::vector<char> scratch(8192);
    SipParser parser(&stack, scratch.data(), scratch.size(), &message);
    size_t consumed = 0;
    bool complete = false;
    ASSERT_TRUE(parser.parse(text.data(), text.size(), &consumed, &complete));
    EXPECT_TRUE(complete);
    EXPECT_EQ(logger.lines, std::vector<std::string>{"sip parse: record route line too long (4106)"});
    // The refused entry still counts in recordRouteSeen and sets the overflow flag; only the
    // second entry is kept.
    EXPECT_TRUE(message.recordRouteOverflow);
    EXPECT_EQ(message.recordRouteSeen, 2u);
    ASSERT_EQ(message.recordRoute.size(), 1u);
    EXPECT_STREQ(message.recordRoute[0].line, "<sip:ok@h;lr>");
}

TEST(SipHeaderFields, CutHeadersKeepTheirFirstCharacters)
{
    // Overlong values of these headers are cut rather than refused, and nothing is logged.
    auto p = headers("Call-ID: " + std::string(200, 'c') + "\r\nUser-Agent: " + std::string(300, 'u') +
                     "\r\nAccept: " + std::string(300, 'a') + "\r\nx-nt-e164-clid: " + std::string(600, 'n') +
                     "\r\nms-trunking-peer: " + std::string(600, 't') + "\r\n");
    const MessageData& m = *p->message;
    // Each value is kept to a fixed maximum: 127 characters for Call-ID, 255 for User-Agent and
    // Accept, and 511 for the other two.
    EXPECT_EQ(strlen(m.callId), 127u);
    EXPECT_EQ(m.userAgentLength, 255u);
    EXPECT_EQ(m.acceptLength, 255u);
    EXPECT_EQ(m.ntE164ClidLength, 511u);
    EXPECT_EQ(m.msTrunkingPeerLength, 511u);
    EXPECT_TRUE(p->logger.lines.empty());
}

TEST(SipHeaderFields, SeventeenViaValuesFiveContactsThirtyThreeRoutes)
{
    // Seventeen Via values in one header: sixteen each followed by a comma, then "last".
    std::string block = "Via: " + repeat("SIP/2.0/TCP h;branch=b,", 16) + "SIP/2.0/TCP last\r\n";
    // Five Contacts with expires 60*i and q 0.i; the fifth goes over the limit of four.
    for (int i = 0; i < 5; ++i)
        block += "Contact: <sip:c" + std::to_string(i) + "@h>;expires=" + std::to_string(60 * i) + ";q=0." +
                 std::to_string(i) + "\r\n";
    // Record-Route entries: 20 in the first header, whose trailing comma adds none, and 13 in the
    // second (12 of q and one of z), 33 in all.
    block += "Record-Route: " + repeat("<sip:p@h;lr>,", 20) + "\r\nRecord-Route: " + repeat("<sip:q@h>, ", 12) +
             "<sip:z@h;lr>\r\n";
    for (size_t piece : {size_t(0), size_t(1)})
    {
        auto p = headers(block, piece);
        const MessageData& m = *p->message;
        // Only the first 16 Via values are kept, and the overflow is logged once, whether parsed
        // whole or byte by byte.
        EXPECT_EQ(m.viaCount, 16u);
        EXPECT_EQ(p->logger.count("sip parse: too many via lines (max 16)"), 1u);
        EXPECT_EQ(m.contactCount, 4u);
        EXPECT_EQ(p->logger.count("sip parse: unable to handle all contact lines in SIP message - maximum 4"), 1u);
        EXPECT_STREQ(m.contacts[3].uri, "sip:c3@h");
        EXPECT_TRUE(m.contacts[2].expiresPresent);
        EXPECT_EQ(m.contacts[2].expires, 120u);
        // q is stored in thousandths, so 0.3 gives 300.
        EXPECT_EQ(m.contacts[3].q, 300u);
        // 32 of the 33 entries are kept. Index 19 is the last entry of the first header and index
        // 31 the twelfth q entry, so the z entry is the one dropped.
        EXPECT_EQ(m.recordRoute.size(), 32u);
        EXPECT_EQ(m.recordRouteSeen, 33u);
        EXPECT_TRUE(m.recordRouteOverflow);
        EXPECT_STREQ(m.recordRoute[0].line, "<sip:p@h;lr>");
        EXPECT_TRUE(m.recordRoute[19].lr);
        EXPECT_STREQ(m.recordRoute[31].line, "<sip:q@h>");
        EXPECT_FALSE(m.recordRoute[31].lr);
    }
}

TEST(SipHeaderFields, ContactVendorParameters)
{
    // The quoted recording and streaming values are stored without their quotes. A bare isFocus
    // sets a flag, and so does X-VEXIN-RUD in any case.
    auto p = headers("Contact: \"Rec%20Unit\" <sip:c@h>;x-vexin-rec=\"path=/a/b,fmt=mp4\";isFocus;X-VEXIN-RUD\r\n"
                     "Contact: <sip:d@h>;x-vexin-stream=\"rtmp://s/x\";q=1;expires=bad;isFocus=0\r\n"
                     "Contact: <sip:e@h>;x-vexin-rec=unquoted\r\n");
    const MessageData& m = *p->message;
    EXPECT_EQ(m.contactCount, 3u);
    EXPECT_STREQ(m.contacts[0].displayName, "Rec Unit");
    // The unquoted x-vexin-rec of the third Contact leaves the first Contact's value in place.
    EXPECT_STREQ(m.contactParameters.recordingParameters, "path=/a/b,fmt=mp4");
    EXPECT_STREQ(m.contactParameters.streamingParameters, "rtmp://s/x");
    EXPECT_TRUE(m.contactParameters.isFocus);
    EXPECT_TRUE(m.contactParameters.rud);
    // q=1 is 1000 thousandths. expires=bad still marks expires as present and is logged once.
    EXPECT_EQ(m.contacts[1].q, 1000u);
    EXPECT_TRUE(m.contacts[1].expiresPresent);
    EXPECT_EQ(p->logger.count("sip parse: Invalid expires value"), 1u);

    // A 300-character recording value is cut to its first 200 characters.
    const std::string longRec = "Contact: <sip:c@h>;x-vexin-rec=\"" + std::string(300, 'r') + "\"\r\n";
    auto cut = headers(longRec);
    EXPECT_EQ(strlen(cut->message->contactParameters.recordingParameters), 200u);
}

TEST(SipHeaderFields, SessionExpiresForms)
{
    struct Case
    {
        std::string value;
        bool present;
        uint32_t seconds;
        bool refresher;
        bool uac;
        std::string diagnostic;
    };
    // A refresher is taken only as the sole parameter, with a lowercase value. A further parameter
    // after it drops the refresher but keeps the seconds. An unknown parameter on its own, a
    // non-numeric value or an upper-case Refresher drops the whole header. A space where the
    // semicolon belongs is the only form that is logged.
    const Case cases[] = {
        {"Session-Expires: 1800;refresher=uac", true, 1800, true, true, ""},
        {"Session-Expires: 1800;refresher=uas", true, 1800, true, false, ""},
        {"x: 90", true, 90, false, false, ""},
        {"Session-Expires: 1800;refresher=uas;x=1", true, 1800, false, false, ""},
        {"Session-Expires: 1800;foo=bar", false, 0, false, false, ""},
        {"Session-Expires: 1800 refresher=uac", false, 0, false, false,
         "sip parse: problem parsing session expiry (missing colon)"},
        {"Session-Expires: abc;refresher=uac", false, 0, false, false, ""},
        {"Session-Expires: 1800;Refresher=UAC", false, 0, false, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        auto p = headers(c.value + "\r\n");
        const MessageData& m = *p->message;
        EXPECT_EQ(m.sessionExpiresPresent, c.present);
        if (c.present)
            EXPECT_EQ(m.sessionExpires, c.seconds);
        EXPECT_EQ(m.refresherPresent, c.refresher);
        EXPECT_EQ(m.refresherUac, c.uac);
        EXPECT_EQ(p->logger.lines.empty() ? std::string() : p->logger.lines[0], c.diagnostic);
    }
    // Min-SE takes a bare number; any parameter makes it refused.
    auto minSe = headers("Min-SE: 90\r\n");
    EXPECT_TRUE(minSe->message->minSePresent);
    EXPECT_EQ(minSe->message->minSe, 90u);
    auto badMinSe = headers("Min-SE: 90;x\r\n");
    EXPECT_FALSE(badMinSe->message->minSePresent);
}

TEST(SipHeaderFields, RequireSupportedAndAllow)
{
    // Allow accepts spaces around commas and a quoted name, and ignores unknown names such as FOO.
    auto p = headers("Require: timer, 100rel\r\n"
                     "Supported: 100rel, timer, X-VEXIN-CALLINFO, MS-Dialog-Route-Set-Update, replaces\r\n"
                     "Allow: INVITE, ACK,BYE ,\"OPTIONS\", FOO, BENOTIFY\r\n");
    const MessageData& m = *p->message;
    EXPECT_TRUE(m.requireTimer);
    EXPECT_TRUE(m.require100rel);
    EXPECT_FALSE(m.requireUnsupported);
    EXPECT_TRUE(m.supported100rel);
    EXPECT_TRUE(m.supportedTimer);
    EXPECT_TRUE(m.vexinCallInfo);
    EXPECT_TRUE(m.supportedMsDialogRouteSetUpdate);
    EXPECT_TRUE(m.supportedReplaces);
    EXPECT_FALSE(m.supportedNortelSipVc);
    EXPECT_TRUE(m.allowPresent);
    for (MESSAGE_METHOD method : {METHOD_INVITE, METHOD_ACK, METHOD_BYE, METHOD_OPTIONS, METHOD_BENOTIFY})
        EXPECT_TRUE(m.allow[method]) << method;
    // NOTIFY was not listed, so its slot stays false.
    EXPECT_FALSE(m.allow[METHOD_NOTIFY]);

    // resource-priority gets its own flag instead of a place in the unsupported list. Of the other
    // unknown options, foo, the 40-character one and d are listed, but the 30-character one is
    // not.
    auto unsupported = headers("Require: foo, resource-priority, " + std::string(40, 'b') + ", " +
                               std::string(30, 'c') + ", d\r\n");
    EXPECT_TRUE(unsupported->message->requireUnsupported);
    EXPECT_TRUE(unsupported->message->requireResourcePriority);
    EXPECT_EQ(std::string(unsupported->message->requireUnsupportedOptions), "foo," + std::string(40, 'b') + ",d");

    // Each Require header starts the list afresh; the flag stays.
    auto twice = headers("Require: a, b\r\nRequire: c\r\n");
    EXPECT_STREQ(twice->message->requireUnsupportedOptions, "c");
    EXPECT_TRUE(twice->message->requireUnsupported);

    // An empty Supported value sets nothing and logs nothing.
    auto emptySupported = headers("Supported: \r\n");
    EXPECT_FALSE(emptySupported->message->supportedTimer);
    EXPECT_TRUE(emptySupported->logger.lines.empty());
}

TEST(SipHeaderFields, CSeqAndRAckForms)
{
    struct Case
    {
        std::string header;
        uint32_t cseq;
        MESSAGE_METHOD method;
        std::string diagnostic;
    };
    // The method is matched by prefix and by case: BYEX reads as BYE, while bye reads as no
    // method. The diagnostic reads (1) for a missing method and (2) for a non-numeric number.
    const Case cseqCases[] = {
        {"CSeq: 12 INVITE", 12, METHOD_INVITE, ""},
        {"CSeq: 7 BYEX", 7, METHOD_BYE, ""},
        // Any linear white space before the method, as a folded line leaves it.
        {"CSeq: 7  BYE", 7, METHOD_BYE, ""},
        {"CSeq: 7\r\n  BYE", 7, METHOD_BYE, ""},
        {"CSeq: 9 bye", 9, METHOD_NONE, ""},
        {"CSeq: 12", 0, METHOD_NONE, "sip parse: invalid CSeq line (1)"},
        {"CSeq: x1 INVITE", 0, METHOD_NONE, "sip parse: invalid CSeq line (2)"},
    };
    for (const Case& c : cseqCases)
    {
        SCOPED_TRACE(c.header);
        auto p = headers(c.header + "\r\n");
        EXPECT_EQ(p->message->cseqNumber, c.cseq);
        EXPECT_EQ(p->message->cseqMethod, c.method);
        EXPECT_EQ(p->logger.lines.empty() ? std::string() : p->logger.lines[0], c.diagnostic);
    }

    struct RAckCase
    {
        std::string value;
        uint32_t rseq, cseq;
        MESSAGE_METHOD method;
        std::string printed;
    };
    // Only INVITE is accepted as the RAck method: with BYE the CSeq number stays, RSeq is cleared
    // and (7) is printed. A missing part or a non-numeric number prints its own code and stores
    // nothing.
    const RAckCase rackCases[] = {
        {"5 12 INVITE", 5, 12, METHOD_INVITE, ""},
        {"5 12 BYE", 0, 12, METHOD_NONE, "Invalid RAck header (7)\n"},
        {"5", 0, 0, METHOD_NONE, "Invalid RAck header (1)\n"},
        {"x 12 INVITE", 0, 0, METHOD_NONE, "Invalid RAck header (2)\n"},
        {"5 12", 0, 0, METHOD_NONE, "Invalid RAck header (4)\n"},
        {"5 y INVITE", 0, 0, METHOD_NONE, "Invalid RAck header (5)\n"},
    };
    for (const RAckCase& c : rackCases)
    {
        SCOPED_TRACE(c.value);
        auto p = headers("RAck: " + c.value + "\r\n");
        EXPECT_EQ(p->message->rackRseq, c.rseq);
        EXPECT_EQ(p->message->rackCseq, c.cseq);
        EXPECT_EQ(p->message->rackMethod, c.method);
        EXPECT_EQ(p->printed, c.printed);
    }
    // RSeq 0 is refused as invalid, and a trailing non-digit fails parsing; both are printed
    // rather than logged.
    auto rseq = headers("RSeq: 0\r\n");
    EXPECT_EQ(rseq->printed, "RSeq header invalid (rSeq 0)\n");
    auto badRseq = headers("RSeq: 1x\r\n");
    EXPECT_EQ(badRseq->printed, "Unable to parse RSeq header\n");
}

TEST(SipHeaderFields, ContentTypeSearchOrderAndBoundaryQuoting)
{
    struct Case
    {
        std::string value;
        MESSAGE_BODY_TYPE type;
        std::string boundary;
        std::string diagnostic;
    };
    // Alternative boundaries lose a surrounding pair of quotes, even with a quote inside, but keep
    // a lone opening quote; mixed boundaries keep their quotes. The stored boundary has "--" in
    // front, so 126 characters fit and 127 are refused. A type parameter of application/sdp turns
    // a mixed body into BODY_SDP.
    const Case cases[] = {
        {"APPLICATION/SDP", BODY_SDP, "", ""},
        {"application/sdpfrag", BODY_SDP_FRAGMENT, "", ""},
        {"multipart/alternative;boundary=\"b1\"", BODY_MULTIPART_ALTERNATIVE, "--b1", ""},
        {"multipart/alternative; boundary=\"b\"1\"", BODY_MULTIPART_ALTERNATIVE, "--b\"1", ""},
        {"multipart/alternative;boundary=\"open", BODY_MULTIPART_ALTERNATIVE, "--\"open", ""},
        {"multipart/mixed;boundary=\"b1\"", BODY_MULTIPART_MIXED, "--\"b1\"", ""},
        {"multipart/mixed;BOUNDARY=plain", BODY_MULTIPART_MIXED, "--plain", ""},
        {"multipart/mixed;boundary=x;type=\"application/sdp\"", BODY_SDP, "", ""},
        {"multipart/mixed", BODY_NONE, "", "sip parse: invalid multipart/mixed content header"},
        {"multipart/alternative", BODY_NONE, "", "sip parse: invalid multipart/alternative content header"},
        {"multipart/mixed;boundary=" + std::string(127, 'b'), BODY_NONE, "", "sip parse: boundary parameter too long"},
        {"multipart/mixed;boundary=" + std::string(126, 'b'), BODY_MULTIPART_MIXED, "--" + std::string(126, 'b'),
         ""},
        {"application/media_control+xml", BODY_MEDIA_CONTROL, "", ""},
        {"application/xml", BODY_XML, "", ""},
        {"text/plain;charset=UTF-8", BODY_TEXT_PLAIN, "", ""},
        {"application/ms-conf-invite+xml", BODY_MS_CONF_INVITE, "", ""},
        {"application/cccp+xml", BODY_C3P, "", ""},
        {"application/conference-info+xml", BODY_CONFERENCE_INFO, "", ""},
        {"application/msrtc-adrl-categorylist+xml", BODY_ADRL_CATEGORY_LIST, "", ""},
        {"application/msrtc-media-relay-auth+xml", BODY_MEDIA_RELAY_AUTH, "", ""},
        {"application/vnd-microsoft-roaming-provisioning-v2+xml", BODY_ROAMING_PROVISIONING_V2, "", ""},
        {"image/png", BODY_NONE, "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        auto p = headers("Content-Type: " + c.value + "\r\n");
        EXPECT_EQ(p->message->bodyType, c.type);
        EXPECT_EQ(str(p->message->multipartBoundary, p->message->multipartBoundaryLength), c.boundary);
        EXPECT_EQ(p->logger.lines.empty() ? std::string() : p->logger.lines[0], c.diagnostic);
    }
    // A refused or unknown type keeps the earlier kind.
    auto kept = headers("Content-Type: application/sdp\r\nContent-Type: multipart/mixed\r\nc: image/png\r\n");
    EXPECT_EQ(kept->message->bodyType, BODY_SDP);
}

TEST(SipHeaderFields, SmallValueRules)
{
    // Content-Length 12x reads as 0. Expires "soon" marks expires as present with value 0 and is
    // logged.
    auto p = headers("Content-Length: 12x\r\n"
                     "Expires: soon\r\n"
                     "Call-Info: <URN:x-vexin-remotecc:CALLINFO>;purpose=x;Security=ENCRYPTED\r\n"
                     "subscription-state: terminated;retry-after=5;REASON=noresource;x\r\n"
                     "ms-diagnostics: 1000;reason=\"Final; answer\";source=x\r\n"
                     "ms-client-diagnostics: 52001; component=\"c\";reason=Client gone\r\n"
                     "ms-mediation-generated: yes\r\n"
                     "Resource-Priority: dsn.flash, wps.1 ,bad, a.b.c, .x, q.\r\n"
                     "Accept-Resource-Priority: " + repeat("n.p,", 9) + "\r\n"
                     "P-Asserted-Identity: <sip:a@h>, <tel:+1>, third\r\n"
                     "P-Asserted-Identity: <sip:more@h>\r\n"
                     "Date: Sat, 13 Nov 2010 23:29:00 GMT\r\n"
                     "Ms-Sender: \"Al%20B\" <sip:al@h>;epid=ep9\r\n"
                     "ms-focus-uri: <sip:focus@h;gruu>\r\n");
    const MessageData& m = *p->message;
    EXPECT_EQ(m.contentLength, 0u);
    EXPECT_TRUE(m.expiresPresent);
    EXPECT_EQ(m.expires, 0u);
    EXPECT_TRUE(p->logger.saw("sip parse: unable to parse Expires header"));
    // The Call-Info URN is matched without regard to case, and so are the Security parameter's
    // name and value.
    EXPECT_TRUE(m.vexinCallInfo);
    EXPECT_EQ(m.vexinCallSecurity, VEXIN_CALL_SECURITY_ENCRYPTED);
    // subscription-state keeps the state and the reason parameter, whose name is matched in any
    // case.
    EXPECT_STREQ(m.subscriptionState, "terminated");
    EXPECT_STREQ(m.subscriptionStateReason, "noresource");
    EXPECT_EQ(m.msDiagnosticsCode, 1000u);
    // The quoted diagnostics reason is cut at its semicolon, while the unquoted client reason
    // keeps its inner space.
    EXPECT_STREQ(m.msDiagnosticsReason, "Final");
    EXPECT_EQ(m.msClientDiagnosticsCode, 52001u);
    EXPECT_STREQ(m.msClientDiagnosticsReason, "Client gone");
    EXPECT_TRUE(m.msMediationGenerated);
    // Only tokens with exactly one dot and text on both sides of it are kept, trimmed of spaces,
    // so "bad", "a.b.c", ".x" and "q." are dropped.
    ASSERT_EQ(m.resourcePriorityCount, 2u);
    EXPECT_STREQ(m.resourcePriority[0].namespaceName, "dsn");
    EXPECT_STREQ(m.resourcePriority[0].priority, "flash");
    EXPECT_STREQ(m.resourcePriority[1].namespaceName, "wps");
    EXPECT_STREQ(m.resourcePriority[1].priority, "1");
    // Nine Accept-Resource-Priority entries are given and eight are kept.
    EXPECT_EQ(m.acceptResourcePriorityCount, 8u);
    // The first P-Asserted-Identity header yields two values: the part before its first comma, and
    // the rest as it stands. The second header adds none.
    ASSERT_EQ(m.pAssertedIdentityCount, 2u);
    EXPECT_STREQ(m.pAssertedIdentity[0].value, "<sip:a@h>");
    EXPECT_STREQ(m.pAssertedIdentity[1].value, " <tel:+1>, third");
    EXPECT_TRUE(m.datePresent);
    // tm_year counts from 1900, so 2010 is 110.
    EXPECT_EQ(m.date.tm_year, 110);
    EXPECT_EQ(m.date.tm_min, 29);
    EXPECT_STREQ(m.msSenderDisplayName, "Al B");
    EXPECT_STREQ(m.msSenderUri, "sip:al@h");
    EXPECT_STREQ(m.msSenderEpid, "ep9");
    // The brackets around the focus URI are removed.
    EXPECT_EQ(str(m.msFocusUri, m.msFocusUriLength), "sip:focus@h;gruu");

    auto other = headers("Call-Info: <urn:x-vexin-remotecc:callinfo>;security=weird\r\n"
                         "ms-diagnostics: x;reason=r\r\n"
                         "Date: yesterday\r\n"
                         "ms-mediation-generated: YES\r\n");
    // An unknown security value still marks the call as not authenticated. A non-numeric
    // diagnostics code is logged, but its reason is kept. An unparseable Date is printed. Only a
    // lowercase "yes" sets the mediation flag.
    EXPECT_EQ(other->message->vexinCallSecurity, VEXIN_CALL_SECURITY_NOT_AUTHENTICATED);
    EXPECT_TRUE(other->logger.saw("sip parse: Unable to parse ms-diagnostics"));
    EXPECT_STREQ(other->message->msDiagnosticsReason, "r");
    EXPECT_EQ(other->printed, "Unable to parse Date line\n");
    EXPECT_FALSE(other->message->msMediationGenerated);

    // Call-Info with any other URI sets neither the flag nor the security.
    auto noStatus = headers("Call-Info: <http://h/x>;security=encrypted\r\n");
    EXPECT_FALSE(noStatus->message->vexinCallInfo);
    EXPECT_EQ(noStatus->message->vexinCallSecurity, VEXIN_CALL_SECURITY_NONE);
}

TEST(SipHeaderFields, AuthenticationLines)
{
    // Five WWW-Authenticate lines. Basic is an unknown scheme and is not stored, and Kerberos goes
    // past the limit of three, which leaves TLS-DSK, Digest and NTLM at 0, 1 and 2.
    auto p = headers("WWW-Authenticate: TLS-DSK realm=\"SIP Communications Service\", targetname=\"sip/fe\", "
                     "version=4, sts-uri=\"https://sts\"\r\n"
                     "WWW-Authenticate: Digest realm=\"r\", opaque=\"" + std::string(64, 'o') + "\", nonce=\"n\"\r\n"
                     "WWW-Authenticate: Basic realm=\"x\"\r\n"
                     "WWW-Authenticate: NTLM gssapi-data=\"abcd\", version=x\r\n"
                     "WWW-Authenticate: Kerberos realm=\"k\"\r\n"
                     "Authentication-Info: TLS-DSK snum=\"1\"\r\n"
                     "AuthenticationInfo: TLS-DSK realm=\"a\", snum=\"42\", srand=\"1234ABCD\", rspauth=\"ff\"\r\n"
                     "AuthenticationInfo: NTLM realm=\"b\"\r\n"
                     "Authorization: Digest username=\"bob\", realm=\"r\", nonce=\"n1\", uri=\"sip:h\", "
                     "response=\"abc\", qop=auth, nc=00000001, cnonce=\"c1\", algorithm=MD5\r\n");
    const MessageData& m = *p->message;
    ASSERT_EQ(m.wwwAuthenticateCount, 3u);
    const AuthenticateChallenge& dsk = m.wwwAuthenticate[0];
    EXPECT_EQ(dsk.scheme, AUTHENTICATION_SCHEME_TLS_DSK);
    EXPECT_STREQ(dsk.realm, "SIP Communications Service");
    EXPECT_STREQ(dsk.targetName, "sip/fe");
    EXPECT_EQ(dsk.version, 4);
    EXPECT_STREQ(dsk.stsUri, "https://sts");
    EXPECT_EQ(m.wwwAuthenticate[1].scheme, AUTHENTICATION_SCHEME_DIGEST);
    // A challenge without a version reads as -1. The 64-character opaque is refused, but the
    // challenge is kept.
    EXPECT_EQ(m.wwwAuthenticate[1].version, -1);
    EXPECT_EQ(m.wwwAuthenticate[1].opaqueLength, 0u);
    EXPECT_EQ(m.wwwAuthenticate[2].scheme, AUTHENTICATION_SCHEME_NTLM);
    EXPECT_EQ(str(reinterpret_cast<const char*>(m.wwwAuthenticate[2].gssapiData), m.wwwAuthenticate[2].gssapiDataLength),
              "abcd");
    // The NTLM AuthenticationInfo line without snum prints a diagnostic and leaves the realm and
    // snum of the earlier line.
    EXPECT_EQ(m.authenticationInfo.snum, 42u);
    EXPECT_STREQ(m.authenticationInfo.realm, "a");
    EXPECT_STREQ(m.authenticationInfo.srand, "1234ABCD");
    EXPECT_STREQ(m.authenticationInfo.rspauth, "ff");
    EXPECT_STREQ(m.authorization.username, "bob");
    EXPECT_STREQ(m.authorization.nonce, "n1");
    EXPECT_STREQ(m.authorization.uri, "sip:h");
    EXPECT_STREQ(m.authorization.response, "abc");
    EXPECT_STREQ(m.authorization.qop, "auth");
    EXPECT_STREQ(m.authorization.nc, "00000001");
    EXPECT_STREQ(m.authorization.cnonce, "c1");
    EXPECT_EQ(p->printed, "WWW-Authenticate opaque too long (64)\n"
                          "unknown authentication type \"Basic\"\n"
                          "WWW-Authenticate unable to parse version\n"
                          "Too many WWW-Authenticate lines (max:3)\n"
                          "missing snum value in AuthenticationInfo line\n");
    ASSERT_EQ(p->logger.lines.size(), 1u);
    // Unknown Authorization parameters are logged, newline included.
    EXPECT_EQ(p->logger.lines[0], "sip parse: unknown Authorization parameter: algorithm=MD5\n");

    // A 40-character username is refused and left empty, and a nine-digit nc is refused too. A
    // WWW-Authenticate or AuthenticationInfo line with a scheme but no parameters is invalid.
    auto bad = headers("Authorization: Digest username=\"" + std::string(40, 'u') + "\", nc=123456789\r\n"
                       "WWW-Authenticate: Digest\r\nAuthenticationInfo: TLS-DSK\r\n");
    EXPECT_STREQ(bad->message->authorization.username, "");
    EXPECT_EQ(bad->printed, "Authorization user too long.\nAuthorization ncount too long.\n"
                            "invalid WWW-Authenticate line (1)\ninvalid AuthenticationInfo line\n");
}

TEST(SipHeaderFields, UnknownHeadersAndLrChangeNothingElse)
{
    auto base = headers("Call-ID: c\r\n");
    // Unknown headers, Route and Proxy-Authenticate store nothing, so the record equals one with
    // only the Call-ID, and an lr inside them sets no flag.
    auto withUnknown = headers("X-Custom: \"a, b\" <sip:x;lr>\r\nCall-ID: c\r\nRoute: <sip:r;lr>\r\n"
                               "Proxy-Authenticate: Digest realm=\"x\"\r\n");
    expectSameRecord(*base->message, *withUnknown->message);
    EXPECT_TRUE(withUnknown->logger.lines.empty());
    EXPECT_TRUE(withUnknown->printed.empty());
}

TEST(SipHeaderFields, BareLfInsideTheHeaderBlockStaysInTheValue)
{
    // Only CRLF ends a header line: a lone LF is a character of the value.
    auto p = headers("Subject: a\nCall-ID: merged\r\n");
    // The Subject value runs on through "Call-ID: merged", so no Call-ID is stored.
    EXPECT_STREQ(p->message->callId, "");
}

TEST(SipHeaderFields, TortureMessageSplitAnywhereGivesTheSameRecord)
{
    // One message that touches many rules at once: a blank line before the start line, a quoted
    // Via value holding a comma, a folded To with a display name, a Record-Route folded with a tab
    // and with commas inside brackets and quotes, and compact names.
    const std::string text =
        "\r\nINVITE sip:" + std::string(40, 'u') + "@h;transport=tcp SIP/2.0\r\n"
        "v: SIP/2.0/TCP a;branch=1,\"SIP/2.0/TCP b,c\",SIP/2.0/TCP d\r\n"
        "f: \"A \\\"q\\\", B\" <sip:a@h>;tag=t1;epid=e\r\n"
        "T: Bob\r\n <sip:b@h>;tag=t2\r\n"
        "m: <sip:c@h>;x-vexin-stream=\"rtmp://s/live\";x-vexin-rud;q=0.25\r\n"
        "Record-Route: <sip:r1@h;lr>,\r\n\t<sip:r2,x@h>, \"Q, R\" <sip:r3@h;lr>\r\n"
        "Session-Expires: 1800;refresher=uas\r\nRequire: timer, foo\r\nk: 100rel\r\n"
        "RAck: 1 2 INVITE\r\nCSeq: 3 INVITE\r\nAllow: INVITE, BYE\r\n"
        "WWW-Authenticate: Digest realm=\"r\", opaque=\"o\"\r\n"
        "Authorization: Digest username=\"u\", nc=00000001\r\n"
        "ms-diagnostics: 7;reason=\"x\"\r\nP-Asserted-Identity: <sip:p@h>, <tel:1>\r\n"
        "Date: Sat, 13 Nov 2010 23:29:00 GMT\r\nX-Unknown: ignored\r\n"
        "c: multipart/alternative; boundary=\"zz\"\r\nl: 10\r\n\r\n";
    auto whole = parseSip(text);
    ASSERT_TRUE(whole->ok);
    ASSERT_TRUE(whole->complete);
    // l: 10 announces a body that is not there, yet the parse completes and consumes exactly the
    // header text.
    EXPECT_EQ(whole->consumed, text.size());
    EXPECT_EQ(whole->message->viaCount, 3u);
    // The quoted Via value is kept as one value, with its quotes removed.
    EXPECT_EQ(str(whole->message->via[1].text, whole->message->via[1].length), "SIP/2.0/TCP b,c");
    EXPECT_EQ(whole->message->recordRoute.size(), 3u);
    EXPECT_STREQ(whole->message->recordRoute[1].line, "<sip:r2,x@h>");
    EXPECT_STREQ(whole->message->toDisplayName, "Bob");
    EXPECT_EQ(str(whole->message->multipartBoundary, whole->message->multipartBoundaryLength), "--zz");
    // Every piece size from 1 to 13 must give the same record, log lines and printed text as the
    // whole parse.
    for (size_t piece = 1; piece <= 13; ++piece)
    {
        auto split = parseSip(text, piece);
        ASSERT_TRUE(split->ok) << piece;
        EXPECT_EQ(split->consumed, text.size());
        expectSameRecord(*whole->message, *split->message);
        EXPECT_EQ(split->logger.lines, whole->logger.lines);
        EXPECT_EQ(split->printed, whole->printed);
    }
}
