// The XML bodies: RFC 5168's media_control example, and conference
// invitations, batch subscriptions, relay credentials and provisioning
// answers written from their element tables, each refusal as a row.

#include "protocols/sip/sip_message/xml_body_parsers.h"

#include "common/logging/tests/test_allocator.h"
#include "sip_test_support.h"

#include <gtest/gtest.h>

using namespace Sip;

namespace
{

// Feeds a document in pieces of `piece` bytes, the last piece final.
template <typename Parser>
bool feedXml(Parser* parser, const std::string& text, size_t piece = 0)
{
    // A piece of zero means the whole text goes in one final call. An empty text makes no call at
    // all and returns true.
    if (piece == 0)
        piece = text.size();
    bool ok = true;
    // Example: ten bytes with piece 4 go as bytes 0–3, 4–7 and 8–9, and only the last call is
    // marked final.
    for (size_t i = 0; i < text.size(); i += piece)
    {
        const size_t n = std::min(piece, text.size() - i);
        // The call comes before && ok so that every piece is still fed after an earlier refusal.
        // The result is false if any piece was refused.
        ok = parser->processData(text.data() + i, n, i + n == text.size()) && ok;
    }
    return ok;
}

const char kRfc5168Example[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
                               "<media_control>\n"
                               "  <vc_primitive>\n"
                               "    <to_encoder>\n"
                               "      <picture_fast_update/>\n"
                               "    </to_encoder>\n"
                               "  </vc_primitive>\n"
                               "</media_control>\n";

} // namespace

TEST(MediaControlParser, Rfc5168ExampleAndRefusals)
{
    // Each body is read whole and then one byte per call, so names and text split across calls
    // must still be joined.
    for (size_t piece : {size_t(0), size_t(1)})
    {
        MediaControlParser parser;
        MediaControlData data{};
        const std::string text = kRfc5168Example;
        // Refused until the document is complete.
        EXPECT_TRUE(parser.processData(text.data(), text.size() - 3, false));
        // The parser reaches Complete only when the final piece ends the document, so the getter
        // refuses a document that is still open.
        EXPECT_FALSE(parser.getMediaControlData(&data));
        // resetParser clears both the state and the flags before the same object reads the whole
        // text again.
        parser.resetParser();
        EXPECT_TRUE(feedXml(&parser, text, piece));
        ASSERT_TRUE(parser.getMediaControlData(&data));
        EXPECT_TRUE(data.pictureFastUpdate);
        EXPECT_FALSE(data.pictureFreeze);
    }

    MediaControlParser parser;
    testing::internal::CaptureStdout();
    // </oops> does not match the open root, so this first call fails and prints once.
    EXPECT_FALSE(parser.processData("<media_control><picture_freeze/></oops>", 39, false));
    // The sticky Failed state turns this call away at once, with nothing parsed or printed, which
    // is why stdout holds a single line.
    EXPECT_FALSE(parser.processData("</media_control>", 16, true));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to parse media control XML\n");
    MediaControlData data{};
    EXPECT_FALSE(parser.getMediaControlData(&data));

    parser.resetParser();
    // The root name is not checked: picture_freeze under any element sets its flag.
    EXPECT_TRUE(feedXml(&parser, "<x><picture_freeze/></x>"));
    ASSERT_TRUE(parser.getMediaControlData(&data));
    EXPECT_TRUE(data.pictureFreeze);
    EXPECT_FALSE(data.pictureFastUpdate);
}

TEST(MsConfInviteParser, TableAndRefusals)
{
    // The 300-byte conversation-id fits the reader's 1024-byte buffer and is cut only when it is
    // copied into the record.
    const std::string good =
        "<Conferencing version=\"2.0\"><focus-uri>sip:a@h;gruu;opaque=app:conf:focus:id:X</focus-uri>"
        "<subject>Weekly</subject><conversation-id>" + std::string(300, 'c') + "</conversation-id>"
        "<im available=\"true\"><first-im>hello there</first-im></im><audio available=\"false\"/>"
        "<video available=\"true\"></video><applicationsharing available=\"true\"/></Conferencing>";
    for (size_t piece : {size_t(0), size_t(1)})
    {
        MsConfInviteParser parser(nullptr);
        EXPECT_TRUE(feedXml(&parser, good, piece));
        MsConfInviteData data{};
        ASSERT_TRUE(parser.getMsConfInviteData(&data));
        EXPECT_STREQ(data.focusUri, "sip:a@h;gruu;opaque=app:conf:focus:id:X");
        EXPECT_STREQ(data.subject, "Weekly");
        // 255 c's are the record's array less one for the terminator that copyCut writes.
        EXPECT_EQ(std::string(data.conversationId), std::string(255, 'c'));
        EXPECT_STREQ(data.firstIm, "hello there");
        // available="false" counts as present but not available, so audio reads false.
        EXPECT_FALSE(data.audio);
        EXPECT_TRUE(data.video);
        EXPECT_TRUE(data.im);
        // applicationsharing is self-closing, so its end tag returns the reader to InConferencing.
        EXPECT_TRUE(data.applicationSharing);
    }

    struct Case
    {
        const char* why;
        std::string text;
    };
    // Each row breaks a different rule. Only the last is an XML error; the reader's own state
    // machine refuses the others.
    const Case refused[] = {
        {"version 1.0", "<Conferencing version=\"1.0\"><focus-uri>sip:f</focus-uri></Conferencing>"},
        {"second attribute", "<Conferencing version=\"2.0\" x=\"1\"><focus-uri>sip:f</focus-uri></Conferencing>"},
        {"other root", "<Conference version=\"2.0\"><focus-uri>sip:f</focus-uri></Conference>"},
        {"no focus-uri", "<Conferencing version=\"2.0\"><subject>s</subject></Conferencing>"},
        {"audio without available", "<Conferencing version=\"2.0\"><focus-uri>sip:f</focus-uri><audio/></Conferencing>"},
        {"focus-uri over 512", "<Conferencing version=\"2.0\"><focus-uri>" + std::string(513, 'f') +
                                   "</focus-uri></Conferencing>"},
        {"element inside focus-uri", "<Conferencing version=\"2.0\"><focus-uri>sip:f<b/></focus-uri></Conferencing>"},
        {"element inside first-im",
         "<Conferencing version=\"2.0\"><focus-uri>sip:f</focus-uri><im available=\"true\"><first-im>a<b/>"
         "</first-im></im></Conferencing>"},
        {"not well formed", "<Conferencing version=\"2.0\"><focus-uri>sip:f</focus-uri>"},
    };
    for (const Case& c : refused)
    {
        SCOPED_TRACE(c.why);
        RecordingLogger logger;
        SipStack stack(&logger);
        MsConfInviteParser parser(&stack);
        // The return value is not checked here; the getter gives the verdict.
        feedXml(&parser, c.text);
        MsConfInviteData data{};
        EXPECT_FALSE(parser.getMsConfInviteData(&data));
        // Only XML errors are logged. Structural refusals set Failed inside the callbacks and stay
        // silent, so the log line is expected just for the not-well-formed row.
        EXPECT_EQ(logger.saw("failed to parse ms conf invite XML"), std::string(c.why) == "not well formed");
    }

    // A text not given is left as the caller's record had it.
    MsConfInviteParser parser(nullptr);
    EXPECT_TRUE(feedXml(&parser, "<Conferencing version=\"2.0\"><focus-uri>sip:f</focus-uri></Conferencing>"));
    MsConfInviteData data{};
    // This field is filled before the call. The document has no subject, so the getter leaves it
    // unwritten.
    strcpy(data.subject, "kept");
    ASSERT_TRUE(parser.getMsConfInviteData(&data));
    EXPECT_STREQ(data.subject, "kept");
}

TEST(BatchSubParser, ResourcesCategoriesAndRefusals)
{
    std::string resources;
    // Twelve resources, two more than the record's limit of ten shown by the expectations below.
    for (int i = 0; i < 12; ++i)
        resources += "<resource uri=\"sip:r" + std::to_string(i) + "@h\"/>";
    const std::string text = "<batchSub xmlns=\"http://schemas.microsoft.com/2006/01/sip/batch-subscribe\" "
                             "uri=\"sip:me@h\" name=\"\"><action name=\"subscribe\" id=\"63792024\"><adhocList>" +
                             resources +
                             "</adhocList><categoryList><category name=\"state\"/><category name=\"note\"/>"
                             "<category name=\"calendarData\"/><category name=\"other\"/></categoryList></action>"
                             "</batchSub>";
    for (size_t piece : {size_t(0), size_t(1)})
    {
        BatchSubParser parser(nullptr);
        EXPECT_TRUE(feedXml(&parser, text, piece));
        BatchSubscriptionData data{};
        ASSERT_TRUE(parser.getSubscriptionData(&data));
        EXPECT_STREQ(data.uri, "sip:me@h");
        EXPECT_EQ(data.subscribe, 1u);
        EXPECT_TRUE(data.idPresent);
        EXPECT_EQ(data.id, 63792024u);
        // The first ten are kept and the other two are dropped without refusing the document.
        EXPECT_EQ(data.resourceCount, 10u);
        EXPECT_STREQ(data.resources[9], "sip:r9@h");
        // The unknown "other" category sets no bit.
        EXPECT_EQ(data.categories, BATCH_SUB_CATEGORY_STATE | BATCH_SUB_CATEGORY_NOTE | BATCH_SUB_CATEGORY_CALENDAR_DATA);
    }

    BatchSubParser other(nullptr);
    // There is no uri attribute, but a non-empty name is enough to accept the root.
    EXPECT_TRUE(feedXml(&other, "<batchSub name=\"n\"><action name=\"unsubscribe\" id=\"x1\"><categoryList>"
                                "<category name=\"services\"/><category name=\"contactCard\"/></categoryList>"
                                "</action></batchSub>"));
    BatchSubscriptionData data{};
    ASSERT_TRUE(other.getSubscriptionData(&data));
    // Any action name other than subscribe leaves subscribe at zero.
    EXPECT_EQ(data.subscribe, 0u);
    // "x1" is not a decimal number, so the id is marked absent rather than refused.
    EXPECT_FALSE(data.idPresent);
    EXPECT_STREQ(data.name, "n");
    EXPECT_EQ(data.categories, BATCH_SUB_CATEGORY_SERVICES | BATCH_SUB_CATEGORY_CONTACT_CARD);

    const std::string refused[] = {
        "<batchSub uri=\"sip:me@h\"><action name=\"subscribe\"></action>",   // not closed
        "<batchSub><action name=\"subscribe\"/></batchSub>",                 // no uri, no name
        "<list><batchSub uri=\"sip:me@h\"></batchSub></list",                // XML error
    };
    // The third row reaches Done at </batchSub>, but the broken </list end then fails the parse,
    // and Failed wins.
    for (const std::string& t : refused)
    {
        BatchSubParser parser(nullptr);
        feedXml(&parser, t);
        // data keeps the previous record here, because the getter writes nothing when it refuses.
        EXPECT_FALSE(parser.getSubscriptionData(&data)) << t;
    }
}

TEST(BatchSubParser, TraceGoesToTheStackWhenSwitchedOn)
{
    RecordingLogger logger;
    SipStack stack(&logger);
    BatchSubParser parser(&stack);
    // The switch is a process-wide global, so it is turned off again before any check can stop the
    // test.
    sip_batchsub_trace = true;
    std::string resources;
    // Eleven resources are one over the limit of ten, which gives exactly one too-many trace.
    for (int i = 0; i < 11; ++i)
        resources += "<resource uri=\"sip:r@h\"/>";
    feedXml(&parser, "<batchSub uri=\"u\"><action name=\"x\"><adhocList>" + resources +
                         "</adhocList></action></batchSub>");
    sip_batchsub_trace = false;
    EXPECT_TRUE(logger.saw("BatchSub: unrecognised action \"x\""));
    // The count printed is the number already kept, ten, when the eleventh arrives.
    EXPECT_TRUE(logger.saw("Too many resources requested in bathsub: 10 (max:10)"));
    // The first line is the trace of the batchSub uri attribute. It carries the "batch sub
    // <address>: " prefix from traceMessage.
    EXPECT_EQ(logger.lines[0].rfind("batch sub ", 0), 0u) << logger.lines[0];
}

namespace
{

// Builds one mediaRelay. An empty port leaves that port's element out entirely.
std::string relay(const std::string& location, const std::string& host, const std::string& udp,
                  const std::string& tcp)
{
    std::string r = "<mediaRelay><location>" + location + "</location><hostName>" + host + "</hostName>";
    if (!udp.empty())
        r += "<udpPort>" + udp + "</udpPort>";
    if (!tcp.empty())
        r += "<tcpPort>" + tcp + "</tcpPort>";
    return r + "</mediaRelay>";
}

// Wraps the relays in a full credentials response with a fixed username and password and the given
// duration.
std::string credentials(const std::string& duration, const std::string& relays)
{
    return "<?xml version=\"1.0\"?><response xmlns=\"http://schemas.microsoft.com/2006/09/sip/mrasp\" "
           "requestID=\"1\" version=\"2.0\" serverVersion=\"2.0\" to=\"sip:u@h\" from=\"sip:mras@h\" "
           "reasonPhrase=\"OK\"><credentialsResponse credentialsRequestID=\"1\"><credentials>\n"
           "  <username>AgAAJI</username>\n  <password>pw+/=</password>\n  <duration>" + duration +
           "</duration></credentials><mediaRelayList>" + relays +
           "</mediaRelayList></credentialsResponse></response>";
}

} // namespace

TEST(MsrtcMediaRelayAuthParser, CredentialsAndRelays)
{
    // The intranet relay has no port of either kind, so it is dropped and only the first relay is
    // counted.
    const std::string twoRelays = credentials("480", relay("internet", "edge.example", "3478", "443") +
                                                         relay("intranet", "edge2.example", "", ""));
    for (size_t piece : {size_t(0), size_t(1)})
    {
        MsrtcMediaRelayAuthParser parser(nullptr);
        EXPECT_TRUE(feedXml(&parser, twoRelays, piece));
        MrasResponseData data{};
        ASSERT_TRUE(parser.parseSucceeded(&data));
        EXPECT_EQ(data.duration, 480u);
        EXPECT_STREQ(data.username, "AgAAJI");
        EXPECT_STREQ(data.password, "pw+/=");
        ASSERT_EQ(data.relayCount, 1u);
        EXPECT_EQ(data.relays[0].location, MrasMediaRelayData::LOCATION_INTERNET);
        EXPECT_STREQ(data.relays[0].hostName, "edge.example");
        EXPECT_EQ(data.relays[0].udpPort, 3478);
        EXPECT_EQ(data.relays[0].tcpPort, 443);
    }

    std::string five;
    for (int i = 0; i < 5; ++i)
        five += relay(i == 1 ? "intranet" : "elsewhere", "r" + std::to_string(i), "", "443");
    MsrtcMediaRelayAuthParser parser(nullptr);
    EXPECT_TRUE(feedXml(&parser, credentials("60", five)));
    MrasResponseData data{};
    ASSERT_TRUE(parser.parseSucceeded(&data));
    // Only four are kept and the fifth is dropped, so relays[3] is r3.
    EXPECT_EQ(data.relayCount, 4u);
    // This expectation shows an unrecognised location read as internet.
    EXPECT_EQ(data.relays[0].location, MrasMediaRelayData::LOCATION_INTERNET);
    EXPECT_EQ(data.relays[1].location, MrasMediaRelayData::LOCATION_INTRANET);
    EXPECT_STREQ(data.relays[3].hostName, "r3");

    struct Case
    {
        const char* why;
        std::string text;
    };
    // Rows: duration must be a positive number, a relay needs a host name, a port over 65535 is
    // refused, an element inside username is refused, a document cut at 400 characters is refused,
    // and a 600-digit duration is longer than the 512-byte scratch.
    const Case refused[] = {
        {"duration not a number", credentials("8h", relay("internet", "e", "1", ""))},
        {"duration zero", credentials("0", relay("internet", "e", "1", ""))},
        {"no valid relay", credentials("60", relay("internet", "", "1", ""))},
        {"port not 16-bit", credentials("60", relay("internet", "e", "70000", ""))},
        {"element inside username",
         "<response><credentialsResponse><credentials><username>a<b/></username></credentials>"
         "</credentialsResponse></response>"},
        {"no closing response", credentials("60", relay("internet", "e", "1", "")).substr(0, 400)},
        {"text over 512", credentials(std::string(600, '1'), relay("internet", "e", "1", ""))},
    };
    for (const Case& c : refused)
    {
        MsrtcMediaRelayAuthParser p(nullptr);
        feedXml(&p, c.text);
        EXPECT_FALSE(p.parseSucceeded(&data)) << c.why;
    }

    MrasMediaRelayData r{};
    // A zeroed record is invalid.
    EXPECT_FALSE(MsrtcMediaRelayAuthParser::mediaRelayDataValid(&r));
    r.location = 2;
    strcpy(r.hostName, "h");
    // A location and a host name are not enough without a port.
    EXPECT_FALSE(MsrtcMediaRelayAuthParser::mediaRelayDataValid(&r));
    r.tcpPort = 443;
    // One port, here TCP, completes a valid relay.
    EXPECT_TRUE(MsrtcMediaRelayAuthParser::mediaRelayDataValid(&r));
}

TEST(VndMsRoamingProvisioningV2Parser, UrisMeetingSizeAndRefusals)
{
    const std::string policy = "<provisionGroupList xmlns=\"http://schemas.microsoft.com/2006/09/sip/provisiongrouplist-notification\">"
                               "<provisionGroup name=\"ServerConfiguration\"><mrasUri>sip:mras@h;gruu</mrasUri>"
                               "</provisionGroup>"
                               "<provisionGroup name=\"meetingPolicy\"><instance><property name=\"Other\">x</property>"
                               "<property name=\"MeetingSize\">250</property></instance></provisionGroup>"
                               "<focusFactoryUri>sip:u@h;gruu;opaque=app:conf:focusfactory</focusFactoryUri>"
                               "</provisionGroupList>";
    for (size_t piece : {size_t(0), size_t(1)})
    {
        VndMsRoamingProvisioningV2Parser parser(nullptr);
        EXPECT_TRUE(feedXml(&parser, policy, piece));
        MicrosoftProvisioningV2ResponseData data{};
        ASSERT_TRUE(parser.getResponseData(&data));
        EXPECT_EQ(data.meetingSize, 250);
        EXPECT_STREQ(data.focusFactoryUri, "sip:u@h;gruu;opaque=app:conf:focusfactory");
        // This document has no poolUri, so the field keeps the zeroed record's empty string.
        EXPECT_STREQ(data.poolUri, "");
    }
    // The mrasUri inside a provisionGroup other than meetingPolicy is not read.
    {
        VndMsRoamingProvisioningV2Parser parser(nullptr);
        feedXml(&parser, policy);
        MicrosoftProvisioningV2ResponseData data{};
        // The return value is not checked; only the mrasUri field is.
        parser.getResponseData(&data);
        // The expected value is the one inside the ServerConfiguration group, so an mrasUri
        // outside meetingPolicy is read into the record.
        EXPECT_STREQ(data.mrasUri, "sip:mras@h;gruu");
    }

    // No particular root is required: a poolUri under <x> is read.
    const std::string pool = "<x><poolUri>" + std::string(300, 'p') + "</poolUri></x>";
    VndMsRoamingProvisioningV2Parser poolParser(nullptr);
    EXPECT_TRUE(feedXml(&poolParser, pool));
    MicrosoftProvisioningV2ResponseData data{};
    ASSERT_TRUE(poolParser.getResponseData(&data));
    EXPECT_EQ(std::string(data.poolUri), std::string(300, 'p'));
    // -1 marks a meeting size that was never read.
    EXPECT_EQ(data.meetingSize, -1);
    EXPECT_STREQ(data.mrasUri, "");

    VndMsRoamingProvisioningV2Parser fullPool(nullptr);
    // 512 bytes fit the 512-byte buffer, so the document is accepted.
    EXPECT_TRUE(feedXml(&fullPool, "<poolUri>" + std::string(512, 'p') + "</poolUri>"));
    ASSERT_TRUE(fullPool.getResponseData(&data));
    EXPECT_EQ(strlen(data.poolUri), 511u); // cut to the record's array less one

    // A MeetingSize that is not a number leaves -1 but does not refuse the document.
    VndMsRoamingProvisioningV2Parser notNumber(nullptr);
    EXPECT_TRUE(feedXml(&notNumber, "<provisionGroup name=\"meetingPolicy\"><instance><property name=\"MeetingSize\">"
                                    "big</property></instance></provisionGroup>"));
    ASSERT_TRUE(notNumber.getResponseData(&data));
    EXPECT_EQ(data.meetingSize, -1);

    struct Case
    {
        std::string text;
        std::string error;
        std::string printed;
    };
    // Each row gives the expected error line, logged at error level, or none, and the expected
    // stdout. The 257-byte mrasUri is one past its 256-byte buffer and is refused without logging.
    // Only the broken end tag prints to stdout.
    const Case refused[] = {
        {"<focusFactoryUri>" + std::string(600, 'f') + "</focusFactoryUri>", "focus factory URI too large 600/512", ""},
        {"<poolUri>" + std::string(513, 'p') + "</poolUri>", "pool URI too large 513/512", ""},
        {"<mrasUri>" + std::string(257, 'm') + "</mrasUri>", "", ""},
        {"<mrasUri>sip:m<b/></mrasUri>", "", ""},
        {"<provisionGroup name=\"meetingPolicy\"><instance><property name=\"MeetingSize\">" + std::string(513, '1') +
             "</property></instance></provisionGroup>",
         "provisioning meeting size scratch buffer exceeded", ""},
        {"<provisionGroup name=\"meetingPolicy\"><instance><property name=\"MeetingSize\">1<b/></property>"
         "</instance></provisionGroup>",
         "", ""},
        {"<mrasUri>sip:m</mras>", "", "failed to parse microsoft provisioning v2 XML\n"},
    };
    for (const Case& c : refused)
    {
        SCOPED_TRACE(c.text.substr(0, 60));
        RecordingLogger logger;
        SipStack stack(&logger);
        VndMsRoamingProvisioningV2Parser parser(&stack);
        // Capture starts before feeding so that a print from processData lands in printed.
        testing::internal::CaptureStdout();
        feedXml(&parser, c.text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_FALSE(parser.getResponseData(&data));
        if (c.error.empty())
            EXPECT_TRUE(logger.lines.empty());
        else
        {
            ASSERT_EQ(logger.lines.size(), 1u);
            EXPECT_EQ(logger.lines[0], c.error);
            EXPECT_EQ(logger.levels[0], LOG_LEVEL_ERROR);
        }
        // Reset must clear the Failed state so that the same reader accepts a fresh document.
        parser.resetParser();
        EXPECT_TRUE(feedXml(&parser, "<poolUri>p</poolUri>"));
        EXPECT_TRUE(parser.getResponseData(&data));
    }
}

class SipRfc4575ParserTest : public ::testing::Test
{
protected:
    // Rfc4575 takes a module-wide allocator and logger, so each test first hands it the counting
    // allocator.
    void SetUp() override { Rfc4575::initialise(&allocator, &logger); }
    void TearDown() override
    {
        // Every document and parser allocation made during the test must have been released by
        // now.
        EXPECT_EQ(allocator.live(), 0u);
        // Detaches the module so that the fixture's allocator and logger, destroyed next, are not
        // used later.
        Rfc4575::initialise(nullptr, nullptr);
    }
    TestAllocator allocator;
    RecordingLogger logger;
};

TEST_F(SipRfc4575ParserTest, ParsesOrGivesNone)
{
    const std::string doc = "<?xml version=\"1.0\"?><conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
                            "entity=\"sip:conf@h\" state=\"full\" version=\"1\"><conference-description>"
                            "<subject>S</subject></conference-description></conference-info>";
    SipStack stack(&logger);
    SipRfc4575Parser parser(&stack);
    EXPECT_EQ(parser.stack(), &stack);
    for (size_t piece : {size_t(0), size_t(1)})
    {
        // One parser reads both passes, with a reset between them.
        parser.resetParser();
        feedXml(&parser, doc, piece);
        Rfc4575::ConferenceInfoData* info = parser.extractConferenceInfoData();
        ASSERT_NE(info, nullptr);
        // destroy returns the caller-owned document to the test allocator, whose count TearDown
        // checks.
        info->destroy();
    }
    parser.resetParser();
    feedXml(&parser, std::string("<conference-info><broken"));
    // An unfinished document gives null, leaving nothing for the caller to free.
    EXPECT_EQ(parser.extractConferenceInfoData(), nullptr);

    // A document begun and never handed over is released with the parser.
    {
        SipRfc4575Parser dropped(nullptr);
        // Half a document is never extracted. The parser's destructor must free it for TearDown's
        // live count to be zero.
        dropped.processData(doc.data(), static_cast<unsigned>(doc.size() / 2), false);
    }

    // A null stack still parses and extracts.
    SipRfc4575Parser noStack(nullptr);
    feedXml(&noStack, doc);
    Rfc4575::ConferenceInfoData* info = noStack.extractConferenceInfoData();
    ASSERT_NE(info, nullptr);
    info->destroy();
}
