// The parser's reset clears only what the last message can have written; the
// record it leaves, and the record after parsing the next message, must equal
// a fully cleared record (and one parsed into it) in every byte.

#include "sip_test_support.h"

#include <gtest/gtest.h>

using namespace Sip;

namespace
{

// Every header rule, compact forms, over-long values, full tables.
std::string everyHeader()
{
    // A 401 status line starts the message, so the response path is taken before the headers.
    std::string text = "SIP/2.0 401 Unauthorized\r\n";
    // Repeat counts here and below (17 Via, 5 Contact, 12 Record-Route lines of three routes, 4
    // WWW-Authenticate) fill the tables, so a reset that missed any later entry would show as a
    // byte difference.
    for (int i = 0; i < 17; ++i)
        text += "Via: SIP/2.0/UDP 10.0.0." + std::to_string(i) + ";branch=z9hG4bK" + std::to_string(i) + "\r\n";
    // The compact "v" form adds two more Via entries, the second with a 600-byte host.
    text += "v: SIP/2.0/TCP h;branch=z9hG4bKc, SIP/2.0/TCP " + std::string(600, 'v') + "\r\n";
    // Single-valued headers carry several parameters each, so parameter fields are written as well
    // as the main values.
    text += "From: \"Al%20ice\" <sip:a@h>;tag=f1;epid=e1\r\n"
            "To: \"Bob\" <sip:b@h>;tag=t1;epid=e2;ms-fe=fe.h\r\n"
            "Call-ID: abc@h\r\n"
            "CSeq: 7 INVITE\r\n"
            "Content-Type: multipart/alternative;boundary=\"xyz\"\r\n"
            "Content-Length: 42\r\n"
            "Remote-Party-ID: \"Rp\" <sip:rp@h>;party=calling\r\n";
    for (int i = 0; i < 5; ++i)
        text += "Contact: \"C" + std::to_string(i) + "\" <sip:c" + std::to_string(i) +
                "@h>;expires=60;q=0.5;isFocus;x-vexin-rud;x-vexin-rec=\"r\";x-vexin-stream=\"s\"\r\n";
    // Option-tag lists mix known and unknown tags, so both kinds of entries get recorded.
    text += "Session-Expires: 1800;refresher=uas\r\n"
            "Min-SE: 90\r\n"
            "Supported: timer, 100rel, x-nortel-sipvc, replaces, x-vexin-callinfo, ms-dialog-route-set-update\r\n"
            "Require: timer, 100rel, resource-priority, foo, bar\r\n"
            "Expires: 300\r\n"
            "User-Agent: agent/1.0\r\n"
            "Accept: application/sdp\r\n"
            "Session-ID: sid1\r\n"
            "Call-Info: <urn:x-vexin-remotecc:callinfo>;security=encrypted\r\n"
            "Refer-To: <sip:r@h>\r\n"
            "Referred-By: <sip:rb@h>\r\n"
            "Event: presence\r\n"
            "Locus: locus1\r\n"
            "Allow: INVITE, ACK, BYE, SERVICE\r\n";
    for (int i = 0; i < 12; ++i)
        text += "Record-Route: <sip:p" + std::to_string(i) + "@h;lr>, <sip:q" + std::to_string(i) + "@h>, <sip:s@h>\r\n";
    text += "ms-focus-uri: <sip:focus@h>\r\n"
            "x-nt-e164-clid: +15551234\r\n"
            "Ms-Call-Source: ms-source\r\n"
            "ms-diagnostics: 1000;reason=\"r1\"\r\n"
            "ms-client-diagnostics: 52001;component=\"c\";reason=\"r2\"\r\n"
            "Ms-Conversation-ID: conv\r\n"
            "subscription-state: terminated;reason=timeout\r\n"
            "AuthenticationInfo: NTLM realm=\"rlm\", targetname=\"tn\", opaque=\"0a\", rspauth=\"ab\", srand=\"01\", snum=\"2\"\r\n"
            "Authorization: Digest realm=\"rlm\", username=\"u\", nonce=\"n\", uri=\"sip:h\", response=\"r\", qop=auth, nc=00000001, cnonce=\"c\", opaque=\"o\"\r\n";
    // Each challenge carries a 300-byte gssapi-data value, an over-long field repeated four times.
    for (int i = 0; i < 4; ++i)
        text += "WWW-Authenticate: Digest realm=\"r" + std::to_string(i) +
                "\", opaque=\"op\", version=3, targetname=\"t\", gssapi-data=\"" + std::string(300, 'g') +
                "\", sts-uri=\"https://s\"\r\n";
    // The closing lines add identity headers, priority lists with a bad entry, compact
    // single-letter forms of headers seen earlier, and an unknown header.
    text += "P-Asserted-Identity: <sip:pa@h>, <tel:+1>\r\n"
            "P-Asserted-Identity: <sip:pa2@h>\r\n"
            "P-Preferred-Identity: <sip:pp@h>\r\n"
            "Av-Global-Session-ID: gsid\r\n"
            "ms-mediation-generated: yes\r\n"
            "ms-trunking-peer: peer.h\r\n"
            "ms-edge-proxy-message-trust: trusted\r\n"
            "ms-asserted-verification-level: high\r\n"
            "Resource-Priority: wps.1, dsn.flash, bad\r\n"
            "Accept-Resource-Priority: ets.0, wps.2\r\n"
            "RSeq: 4\r\n"
            "RAck: 4 7 INVITE\r\n"
            "Date: Sat, 13 Nov 2010 23:29:00 GMT\r\n"
            "Ms-Sender: \"Sen\" <sip:sender@h>;epid=se1\r\n"
            "i: compact-id\r\nc: application/sdp\r\nl: 9\r\nt: <sip:ct@h>\r\nf: <sip:cf@h>;tag=x\r\n"
            "m: <sip:cm@h>\r\nx: 90\r\nk: timer\r\no: dialog\r\nr: <sip:cr@h>\r\n"
            "X-Unknown: ignored\r\n"
            "\r\n";
    // The blank line ends the headers with no body, so Content-Length 42 is not met by body bytes.
    return text;
}

// Built once; messages 1 to 3 are small requests and a response with a 300-byte reason, message 4
// has values over their limits, 5 and 6 break on a stray control byte and on a header name with a
// space after some headers were stored, and the last is empty.
const std::vector<std::string>& messages()
{
    static const std::vector<std::string> list = {
        everyHeader(),
        "INVITE sip:a@h SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\n"
        "To: <sip:b@h>\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\nContact: <sip:a@h>\r\nContent-Length: 0\r\n\r\n",
        "BYE sip:b@h SIP/2.0\r\nv: SIP/2.0/UDP h\r\ni: y\r\nRecord-Route: <sip:p@h;lr>\r\n\r\n",
        "SIP/2.0 200 " + std::string(300, 'r') + "\r\nCall-Info: <urn:x-vexin-remotecc:callinfo>;security=x\r\n\r\n",
        // Values cut or refused by their limits.
        "MESSAGE sip:" + std::string(600, 'u') + " SIP/2.0\r\nFrom: <sip:" + std::string(600, 'f') +
            ">\r\nTo: \"" + std::string(200, 'd') + "\" <sip:t@h>\r\nEvent: " + std::string(100, 'e') +
            "\r\nCall-ID: " + std::string(300, 'c') + "\r\nUser-Agent: " + std::string(400, 'a') +
            "\r\nMs-Sender: \"" + std::string(200, 's') + "\" <sip:s@h>\r\nDate: garbage\r\n\r\n",
        // Syntax errors after some headers were read.
        "OPTIONS sip:a@h SIP/2.0\r\nCall-ID: z\r\nContact: <sip:c@h>\r\nVia: SIP/2.0/UDP h\r\x01\n\r\n",
        "OPTIONS sip:a@h SIP/2.0\r\nWWW-Authenticate: Digest realm=\"r\"\r\nBad Name: v\r\n\r\n",
        "",
    };
    return list;
}

// What the owner fills after a message: transport fields, peer texts, body results.
void fillOwnerFields(MessageData* m)
{
    // The pointer values are never dereferenced here; they only make these fields nonzero, so the
    // byte comparison fails unless reset zeroes them.
    m->provider = reinterpret_cast<NetworkProvider*>(uintptr_t(0x1000));
    m->localPort = 5060;
    m->traversal = true;
    m->remotePort = 5061;
    memset(m->peerTexts, 'p', sizeof(m->peerTexts));
    m->sessionDescription = reinterpret_cast<SessionDescription*>(uintptr_t(0x2000));
    m->bodyTruncated = true;
    m->mediaControlValid = true;
    memset(static_cast<void*>(&m->msConfInvite), 0x5a, sizeof(m->msConfInvite));
    m->instantMessage.present = true;
    // Unlike the fake pointers, this is a real text object, so the record holds a live value at
    // reset time.
    m->instantMessage.text = sharedTextCreate("hello", 5);
    memset(static_cast<void*>(&m->c3pMessage), 0x33, sizeof(m->c3pMessage));
    memset(static_cast<void*>(&m->batchSubscription), 0x44, sizeof(m->batchSubscription));
    memset(static_cast<void*>(&m->mrasResponse), 0x55, sizeof(m->mrasResponse));
    m->provisioningResponse.meetingSize = 12;
    m->conferenceInfo = reinterpret_cast<Rfc4575::ConferenceInfoData*>(uintptr_t(0x3000));
}

// Parses the whole text; the parser is left as a connection leaves it.
void feed(SipParser& parser, const std::string& text)
{
    // consumed and complete are ignored: what matters is the state left behind, including after a
    // syntax error or empty input.
    size_t consumed = 0;
    bool complete = false;
    parser.parse(text.data(), text.size(), &consumed, &complete);
}

// Byte-exact, with only the route texts' addresses compared by value.
void expectRecordBytesEqual(const MessageData& a, const MessageData& b)
{
    // Route lines point into each parser's own scratch buffer, so their addresses differ between
    // two parsers; their strings are compared first and the pointer bytes are then masked out.
    const RecordRouteList& ra = a.recordRoute;
    const RecordRouteList& rb = b.recordRoute;
    // Stops here on a count mismatch, because the loop below indexes both lists by a's count.
    ASSERT_EQ(ra.m_count, rb.m_count);
    for (uint32_t i = 0; i < ra.m_count; ++i)
        EXPECT_STREQ(ra.m_entries[i].line, rb.m_entries[i].line);
    // Copies are masked so the records stay untouched; padding bytes are part of the comparison
    // too.
    std::vector<unsigned char> x(sizeof(MessageData)), y(sizeof(MessageData));
    memcpy(x.data(), static_cast<const void*>(&a), x.size());
    memcpy(y.data(), static_cast<const void*>(&b), y.size());
    for (uint32_t i = 0; i < ra.m_count; ++i)
    {
        // Offset of this entry's pointer inside the record; it is the same in b, since both are
        // MessageData.
        const size_t at = static_cast<size_t>(reinterpret_cast<const unsigned char*>(&ra.m_entries[i].line) -
                                              reinterpret_cast<const unsigned char*>(&a));
        memset(x.data() + at, 0, sizeof(char*));
        memset(y.data() + at, 0, sizeof(char*));
    }
    // Stays at x.size() when every byte matches; otherwise it holds the first differing offset,
    // reported below.
    size_t firstDifference = x.size();
    for (size_t i = 0; i < x.size() && firstDifference == x.size(); ++i)
        if (x[i] != y[i])
            firstDifference = i;
    EXPECT_EQ(firstDifference, x.size()) << "records differ at byte offset " << firstDifference;
}

} // namespace

TEST(SipParserReset, EveryMessageAfterEveryOtherGivesTheFullyClearedRecord)
{
    // Value-initialized and then cleared, this is the reference for what reset must leave.
    auto cleared = std::make_unique<MessageData>();
    cleared->clear();
    // Eight messages give 64 ordered pairs, including each message followed by itself.
    for (size_t first = 0; first < messages().size(); ++first)
        for (size_t second = 0; second < messages().size(); ++second)
        {
            SCOPED_TRACE("message " + std::to_string(first) + " then " + std::to_string(second));
            // Output printed while parsing the malformed and over-long messages is captured and
            // discarded.
            testing::internal::CaptureStdout();
            // Each parser gets its own 4096-byte scratch buffer, which is why route texts are
            // compared by value.
            std::vector<char> scratch(4096), referenceScratch(4096);
            auto reused = std::make_unique<MessageData>();
            SipParser parser(nullptr, scratch.data(), scratch.size(), reused.get());
            feed(parser, messages()[first]);
            // The owner's fields are set after parsing and before reset, as a connection would set
            // them.
            fillOwnerFields(reused.get());
            parser.reset();
            {
                // Right after the reset the record is the cleared one.
                SCOPED_TRACE("after reset");
                expectRecordBytesEqual(*reused, *cleared);
            }
            // The next message goes into the same record through the same parser after the reset.
            feed(parser, messages()[second]);

            // A fresh parser and record parsing the same message give the expected result.
            auto fresh = std::make_unique<MessageData>();
            SipParser reference(nullptr, referenceScratch.data(), referenceScratch.size(), fresh.get());
            feed(reference, messages()[second]);
            // Captured output is only drained, not checked.
            testing::internal::GetCapturedStdout();
            expectRecordBytesEqual(*reused, *fresh);
        }
}

// The parser and record are reused through all 24 feeds, with no owner fields set.
TEST(SipParserReset, OneParserThroughALongSequence)
{
    testing::internal::CaptureStdout();
    std::vector<char> scratch(4096);
    auto reused = std::make_unique<MessageData>();
    SipParser parser(nullptr, scratch.data(), scratch.size(), reused.get());
    std::vector<size_t> order;
    // Round 0 visits 0,3,6,1,4,7,2,5 (i*3 mod 8), round 1 runs 7 down to 0, and round 2 visits
    // 0,5,2,7,4,1,6,3 (i*5 mod 8), so each message follows several different predecessors.
    for (size_t round = 0; round < 3; ++round)
        for (size_t i = 0; i < messages().size(); ++i)
            order.push_back(round == 1 ? messages().size() - 1 - i : (i * (round + 3)) % messages().size());
    for (size_t index : order)
    {
        SCOPED_TRACE("message " + std::to_string(index));
        // Reset also runs before the first feed, on a parser that has parsed nothing.
        parser.reset();
        feed(parser, messages()[index]);
        std::vector<char> referenceScratch(4096);
        auto fresh = std::make_unique<MessageData>();
        SipParser reference(nullptr, referenceScratch.data(), referenceScratch.size(), fresh.get());
        feed(reference, messages()[index]);
        expectRecordBytesEqual(*reused, *fresh);
    }
    testing::internal::GetCapturedStdout();
}

TEST(SipParserReset, ARecordClearedByItsOwnerStaysCorrect)
{
    // The owner may clear the record itself before the parser's reset.
    testing::internal::CaptureStdout();
    std::vector<char> scratch(4096), referenceScratch(4096);
    auto record = std::make_unique<MessageData>();
    SipParser parser(nullptr, scratch.data(), scratch.size(), record.get());
    feed(parser, messages()[0]);
    // The record is already cleared, so reset meets fields that no longer hold what the last
    // message wrote.
    record->clear();
    parser.reset();
    feed(parser, messages()[1]);
    auto fresh = std::make_unique<MessageData>();
    SipParser reference(nullptr, referenceScratch.data(), referenceScratch.size(), fresh.get());
    feed(reference, messages()[1]);
    testing::internal::GetCapturedStdout();
    // The next message must still give the same bytes as a fresh parse.
    expectRecordBytesEqual(*record, *fresh);
}
