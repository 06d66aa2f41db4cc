/*
 * Drives Rfc4575::Parser through parseDocument over the two sample documents and over small built
 * documents. It checks the fields that are read, identical records for any chunk size, the failure
 * code of each rejected document, the fixed table limits, edge rules of single fields, skipping of
 * unknown elements, broken XML and parser reuse. The failure cases run under a LimitedAllocator,
 * so an allocation failure can be forced at a chosen point, and each path is checked to leave no
 * live allocation. inDescription, inUser, inMedia and inAvView wrap a fragment into a minimal
 * document at the right depth.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocols/sip/conference_control/tests/conference_test_support.h"

using namespace Rfc4575;
using namespace conference_test;

namespace
{

class Rfc4575ParserTest : public ModuleFixture
{
};

TEST_F(Rfc4575ParserTest, RfcExampleReadsTheFieldsTheSystemKeeps)
{
    DocumentHolder doc(parseDocument(kRfcExample).document);
    ASSERT_NE(doc.doc, nullptr);
    EXPECT_STREQ(doc->entity, "sips:conf233@example.com");
    EXPECT_EQ(doc->state, ELEMENT_STATE_FULL);
    EXPECT_TRUE(doc->versionPresent);
    EXPECT_EQ(doc->version, 1u);
    ASSERT_TRUE(doc->descriptionPresent);
    EXPECT_STREQ(doc->description.subject, "Agenda: This month's goals");
    EXPECT_TRUE(doc->description.maximumUserCountPresent);
    EXPECT_EQ(doc->description.maximumUserCount, 50u);
    // "web-page" is no purpose of ours: the entry is dropped.
    EXPECT_EQ(doc->description.serviceUriCount, 0u);
    // The document has no server-mode element, so the default of 13 remains.
    EXPECT_EQ(doc->description.serverMode, 13u);

    ASSERT_TRUE(doc->usersPresent);
    ASSERT_EQ(doc->users.list.getLength(), 2u);
    const UserData* bob = doc->findUserByEntity("sip:bob@example.com");
    ASSERT_NE(bob, nullptr);
    EXPECT_STREQ(bob->displayText, "Bob Hoskins");
    EXPECT_EQ(bob->state, ELEMENT_STATE_FULL);
    ASSERT_EQ(bob->endpoints.getLength(), 1u);
    const EndpointData* laptop = bob->endpoints.getStart();
    EXPECT_STREQ(laptop->entity, "sip:bob@pc33.example.com");
    EXPECT_STREQ(laptop->status, "disconnected");
    ASSERT_EQ(laptop->mediaCount, 1u);
    EXPECT_TRUE(laptop->media[0].idPresent);
    EXPECT_EQ(laptop->media[0].id, 1u);
    EXPECT_EQ(laptop->media[0].type, ENDPOINT_MEDIA_TYPE_AUDIO);
    EXPECT_STREQ(laptop->media[0].label, "34567");
    EXPECT_EQ(laptop->media[0].status, ENDPOINT_MEDIA_STATUS_SENDRECV);

    // Alice is the last of the two users, which shows that the list keeps document order.
    const UserData* alice = doc->users.list.getEnd();
    EXPECT_STREQ(alice->entity, "sip:alice@example.com");
    EXPECT_STREQ(alice->displayText, "Alice");
    ASSERT_EQ(alice->endpoints.getLength(), 1u);
    EXPECT_STREQ(alice->endpoints.getStart()->entity, "sip:4kfk4j392jsu@example.com;grid=433kj4j3u");
    EXPECT_STREQ(alice->endpoints.getStart()->status, "connected");
    EXPECT_FALSE(doc->trustedEntitiesPresent);
    EXPECT_FALSE(doc->viewPresent);
}

TEST_F(Rfc4575ParserTest, ExtensionsDocumentReadsEveryExtension)
{
    DocumentHolder doc(parseDocument(kExtensionsExample).document);
    ASSERT_NE(doc.doc, nullptr);
    const ConferenceDescriptionData& d = doc->description;
    EXPECT_TRUE(doc->isStatic);
    EXPECT_EQ(doc->version, 3u);
    // The escaped characters in the display text come back decoded.
    EXPECT_STREQ(d.displayText, "Weekly & review <team>");
    EXPECT_STREQ(d.subject, "Plans");
    ASSERT_EQ(d.confUriCount, 2u);
    EXPECT_EQ(d.confUris[0].purpose, URI_PURPOSE_AUDIO_VIDEO);
    EXPECT_EQ(d.confUris[1].purpose, URI_PURPOSE_CHAT);
    ASSERT_EQ(d.serviceUriCount, 1u);
    EXPECT_STREQ(d.serviceUris[0].uri, "sip:proxy.example.com;transport=tls");
    EXPECT_EQ(d.serviceUris[0].purpose, URI_PURPOSE_MS_SIP_OUTBOUND_PROXY);
    EXPECT_EQ(d.maximumUserCount, 250u);
    EXPECT_TRUE(d.organizerPresent);
    EXPECT_STREQ(d.organizerEntity, "sip:org@example.com");
    EXPECT_STREQ(d.organizerDisplayName, "Orla Ganiser");
    EXPECT_STREQ(d.conferenceId, "K7Q2");
    EXPECT_TRUE(d.expiryTimePresent);
    // The expiry time is read into a number.
    EXPECT_EQ(d.expiryTime, 1893553445);
    EXPECT_EQ(d.serverMode, 14u);
    EXPECT_EQ(d.admissionPolicy, ADMISSION_POLICY_OPEN_AUTHENTICATED);

    EXPECT_EQ(doc->users.state, ELEMENT_STATE_FULL);
    const UserData* pat = doc->findUserByEntity("sip:pat@example.com");
    ASSERT_NE(pat, nullptr);
    EXPECT_EQ(pat->role, USER_ROLE_PRESENTER);
    const EndpointData* p = pat->endpoints.getStart();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sessionType, ENDPOINT_SESSION_TYPE_AUDIO_VIDEO); // read through its msci prefix
    EXPECT_STREQ(p->endpointUri, "sip:pat@example.com;gruu;opaque=user:epid:X");
    EXPECT_TRUE(p->clientRecording);
    ASSERT_EQ(p->mediaCount, 2u);
    EXPECT_EQ(p->media[0].type, ENDPOINT_MEDIA_TYPE_APPLICATION_SHARING);
    EXPECT_EQ(p->media[0].sessionId, 4242u);
    EXPECT_EQ(p->media[0].status, ENDPOINT_MEDIA_STATUS_SENDONLY);
    EXPECT_TRUE(p->media[0].mediaSourceIdPresent);
    EXPECT_EQ(p->media[0].mediaSourceId, 99u);
    EXPECT_STREQ(p->media[0].sourceName, "main-video");
    EXPECT_EQ(p->media[1].id, 8u);
    EXPECT_EQ(p->media[1].status, ENDPOINT_MEDIA_STATUS_RECVONLY);
    // A user with state partial is stored with that state, not dropped.
    EXPECT_EQ(doc->findUserByEntity("sip:sam@example.com")->state, ELEMENT_STATE_PARTIAL);

    ASSERT_TRUE(doc->trustedEntitiesPresent);
    EXPECT_EQ(doc->trustedEntities.state, TRUSTED_ENTITIES_STATE_FULL);
    EXPECT_NE(doc->findTrustedEntityByEntity("sip:mcu@example.com"), nullptr);
    // Trusted entities live in their own list, so a user lookup does not find them.
    EXPECT_EQ(doc->findUserByEntity("sip:mcu@example.com"), nullptr);

    ASSERT_TRUE(doc->viewPresent);
    ASSERT_EQ(doc->view.list.getLength(), 2u);
    const ConferenceViewEntityData* av = doc->view.list.getStart();
    EXPECT_EQ(av->type, VIEW_ENTITY_TYPE_AUDIO_VIDEO);
    EXPECT_TRUE(av->multiViewCapable);
    ASSERT_EQ(av->mediaCount, 2u);
    EXPECT_EQ(av->media[0].type, VIEW_MEDIA_TYPE_VIDEO);
    EXPECT_EQ(av->media[0].videoMode, VIDEO_MODE_DOMINANT_SPEAKER_SWITCHED);
    EXPECT_STREQ(av->media[0].intendedPrimaryPresenterSource, "sip:pat@example.com");
    EXPECT_EQ(av->media[1].type, VIEW_MEDIA_TYPE_AUDIO);
    ASSERT_EQ(av->filtersRulesCount, 1u);
    const MediaFiltersRules& r = av->filtersRules[0];
    EXPECT_EQ(r.audio, 1u); // filter words compare without case
    ASSERT_EQ(r.initialFiltersCount, 1u);
    EXPECT_EQ(r.initialFilters[0].role, FILTER_ROLE_PRESENTER);
    EXPECT_EQ(r.initialFilters[0].ingressFilter, INGRESS_FILTER_UNBLOCK);
    ASSERT_EQ(r.mayModifyOwnFiltersCount, 1u);
    EXPECT_EQ(r.mayModifyOwnFilters[0].role, FILTER_ROLE_DEFAULT);
    EXPECT_EQ(r.mayModifyOwnFilters[0].value, FILTER_VALUE_FALSE);
    const ConferenceViewEntityData* chat = doc->view.list.getEnd();
    EXPECT_EQ(chat->type, VIEW_ENTITY_TYPE_CHAT);
    // The chat view entity's media entry is not kept, so its count stays 0.
    EXPECT_EQ(chat->mediaCount, 0u);
}

// Chunk boundaries and entity references split character data; the record
// must not depend on where.
TEST_F(Rfc4575ParserTest, ChunkedInputGivesTheSameRecord)
{
    for (const char* example : {kRfcExample, kExtensionsExample})
    {
        DocumentHolder whole(parseDocument(example).document);
        ASSERT_NE(whole.doc, nullptr);
        const std::string expected = describe(whole.doc);
        // A chunk size of 1 splits every tag, attribute and entity reference. 7 and 64 cut at
        // unaligned points.
        for (size_t chunk : {1, 2, 7, 64})
        {
            DocumentHolder piecewise(parseDocument(example, chunk).document);
            ASSERT_NE(piecewise.doc, nullptr) << "chunk " << chunk;
            EXPECT_EQ(describe(piecewise.doc), expected) << "chunk " << chunk;
        }
    }
}

TEST_F(Rfc4575ParserTest, TextsSplitByEntityReferencesReadWhole)
{
    const std::string doc =
        "<conference-info entity='c'><conference-description>"
        "<subject>a &amp; b</subject>"
        "<expiry-time>2030-01-02T03:04:05&#x5A;</expiry-time>"
        "<service-uris><entry><uri>sip:p&amp;q</uri><purpose>ms-&#x6E;otification</purpose></entry></service-uris>"
        "</conference-description><users><user entity='u' state='full'><endpoint entity='e'>"
        "<media><type>applicationsharing</type><session-id>1&#x32;3</session-id><label>l&lt;1</label></media>"
        "</endpoint></user></users></conference-info>";
    // Chunk 0 parses the whole text in one call. Chunks 1 and 3 split each character reference;
    // for example 1&#x32;3 must still read as 123 and ms-&#x6E;otification as ms-notification.
    for (size_t chunk : {0, 1, 3})
    {
        DocumentHolder d(parseDocument(doc, chunk).document);
        ASSERT_NE(d.doc, nullptr);
        EXPECT_STREQ(d->description.subject, "a & b");
        EXPECT_TRUE(d->description.expiryTimePresent);
        EXPECT_EQ(d->description.expiryTime, 1893553445);
        ASSERT_EQ(d->description.serviceUriCount, 1u);
        EXPECT_STREQ(d->description.serviceUris[0].uri, "sip:p&q");
        EXPECT_EQ(d->description.serviceUris[0].purpose, URI_PURPOSE_MS_NOTIFICATION);
        const EndpointDataMedia& m = d->users.list.getStart()->endpoints.getStart()->media[0];
        EXPECT_EQ(m.sessionId, 123u);
        EXPECT_STREQ(m.label, "l<1");
    }
}

struct FailureCase
{
    const char* name;
    std::string document;
    unsigned code;
    int allocations = -1; // allocations that succeed before every later one fails; -1 no limit
};

// Lets a set number of allocations through, then fails every one.
class LimitedAllocator : public TestAllocator
{
public:
    // -1 lets every allocation through. Once the count reaches 0, every allocation fails.
    int left = -1;
    // For example, with left set to 2 the first two allocations succeed, the count drops to 0, and
    // the third and every later one return null without reaching the base allocator.
    void* allocateDynamic(uint32_t size, const char* name) override
    {
        if (left == 0)
            return nullptr;
        if (left > 0)
            --left;
        return TestAllocator::allocateDynamic(size, name);
    }
};

std::string inDescription(const std::string& body)
{
    return "<conference-info entity='c'><conference-description>" + body +
           "</conference-description></conference-info>";
}

std::string inUser(const std::string& body)
{
    return "<conference-info entity='c'><users><user entity='u' state='full'>" + body +
           "</user></users></conference-info>";
}

std::string inMedia(const std::string& body)
{
    return inUser("<endpoint entity='e'><media id='1'>" + body + "</media></endpoint>");
}

std::string inAvView(const std::string& body)
{
    return "<conference-info entity='c'><conference-view><entity-view entity='x:conf:audio-video:id:1'>"
           "<entity-state>" +
           body + "</entity-state></entity-view></conference-view></conference-info>";
}

// Long enough that every field given it in the failure cases is rejected.
const std::string kLong = std::string(1025, 'x');

TEST_F(Rfc4575ParserTest, EveryFailureCodeIsReported)
{
    // The allocation limit selects the record that fails. With 0 the document itself cannot be
    // created (120). With 1 the document succeeds and the first user or trusted entity fails (77).
    // With 2 the document and user succeed and the endpoint fails (354). A 32-character endpoint
    // status fails here, while 31 characters are accepted in FieldRulesAtTheirEdges. Both view
    // text cases report 964.
    const FailureCase cases[] = {
        {"user cannot be created", inUser(""), 77, 1},
        {"trusted entity cannot be created",
         "<conference-info entity='c'><trusted-entities><user entity='t'/></trusted-entities></conference-info>", 77,
         1},
        {"document cannot be created", "<conference-info entity='c'/>", 120, 0},
        {"static neither true nor false", "<conference-info entity='c' static='yes'/>", 153},
        {"no entity", "<conference-info version='1'/>", 162},
        {"empty entity", "<conference-info entity=''/>", 162},
        {"endpoint cannot be created", inUser("<endpoint entity='e'/>"), 354, 2},
        {"view entity cannot be created",
         "<conference-info entity='c'><conference-view><entity-view entity='v'/></conference-view></conference-info>",
         483, 1},
        {"text before the root", "<other>text</other>", 676},
        {"maximum-user-count overflow", inDescription("<maximum-user-count>" + kLong + "</maximum-user-count>"), 682},
        {"server-mode overflow", inDescription("<server-mode>" + kLong + "</server-mode>"), 713},
        {"conference-id too long", inDescription("<conference-id>" + std::string(512, 'i') + "</conference-id>"), 722},
        {"organizer entity too long",
         inDescription("<organizer><entity>" + std::string(512, 'o') + "</entity></organizer>"), 813},
        {"organizer display-name too long",
         inDescription("<organizer><display-name>" + std::string(512, 'o') + "</display-name></organizer>"), 824},
        {"admission-policy overflow", inDescription("<admission-policy>" + kLong + "</admission-policy>"), 845},
        {"user display-text too long", inUser("<display-text>" + std::string(512, 'd') + "</display-text>"), 866},
        {"role entry overflow", inUser("<roles><entry>" + kLong + "</entry></roles>"), 876},
        {"endpoint status too long",
         inUser("<endpoint entity='e'><status>" + std::string(32, 's') + "</status></endpoint>"), 885},
        {"media type overflow", inMedia("<type>" + kLong + "</type>"), 902},
        {"media status overflow", inMedia("<status>" + kLong + "</status>"), 910},
        {"media-source-id overflow", inMedia("<media-source-id>" + kLong + "</media-source-id>"), 927},
        {"view text overflow", inAvView("<multi-view-capable>" + kLong + "</multi-view-capable>"), 964},
        {"filter role overflow",
         inAvView("<mediaFiltersRules><initialFilters><role>" + kLong + "</role></initialFilters></mediaFiltersRules>"),
         964},
        {"root of another name", "<conference><x/></conference>", 988},
        {"maximum-user-count not a number", inDescription("<maximum-user-count>5O</maximum-user-count>"), 1016},
        {"server-mode not a number", inDescription("<server-mode>fourteen</server-mode>"), 1032},
    };
    for (const FailureCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        LimitedAllocator limited;
        limited.left = c.allocations;
        // Each case switches the module to its own allocator and switches back afterwards, so the
        // fixture's teardown leak check still looks at the fixture allocator.
        initialise(&limited, &logger);
        Rfc4575::Parser parser(nullptr);
        ParseResult r = parseDocument(parser, c.document);
        EXPECT_EQ(r.document, nullptr);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.failureCode, c.code);
        // The reset comes before the live count is checked, so whatever the failed parse left is
        // released.
        parser.resetParser();
        EXPECT_EQ(limited.live(), 0u);
        initialise(&allocator, &logger);
    }
}

TEST_F(Rfc4575ParserTest, FixedTablesKeepTheirFirstEntries)
{
    std::string confUris;
    for (int i = 1; i <= 7; ++i)
        confUris += "<entry><uri>u" + std::to_string(i) + "</uri><purpose>chat</purpose></entry>";
    std::string serviceUris;
    for (int i = 1; i <= 4; ++i)
        serviceUris += "<entry><uri>s" + std::to_string(i) + "</uri><purpose>ms-notification</purpose></entry>";
    // The two conference URI entries without a uri or without a purpose, and the service entry
    // with the unknown purpose web-page, take no slot. Of the seven chat entries, only u1 to u6
    // fit. Of the four notification entries, only s1 to s3 fit.
    const std::string doc = inDescription(
        "<conf-uris><entry><uri>no-purpose</uri></entry><entry><purpose>chat</purpose></entry>" + confUris +
        "</conf-uris><service-uris><entry><uri>bad</uri><purpose>web-page</purpose></entry>" + serviceUris +
        "</service-uris>");
    DocumentHolder d(parseDocument(doc).document);
    ASSERT_NE(d.doc, nullptr);
    ASSERT_EQ(d->description.confUriCount, 6u);
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(d->description.confUris[i].uri, "u" + std::to_string(i + 1));
    ASSERT_EQ(d->description.serviceUriCount, 3u);
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(d->description.serviceUris[i].uri, "s" + std::to_string(i + 1));

    std::string media;
    for (int i = 1; i <= 5; ++i)
        media += "<media id='" + std::to_string(i) + "'><type>audio</type></media>";
    DocumentHolder m(parseDocument(inUser("<endpoint entity='e'>" + media + "</endpoint>")).document);
    ASSERT_NE(m.doc, nullptr);
    const EndpointData* p = m->users.list.getStart()->endpoints.getStart();
    // Five media entries are given, and only the first four are kept, the last of them with id 4.
    ASSERT_EQ(p->mediaCount, 4u);
    EXPECT_EQ(p->media[3].id, 4u);
}

TEST_F(Rfc4575ParserTest, FieldRulesAtTheirEdges)
{
    // A session id before the type is not kept; after applicationsharing it is.
    DocumentHolder early(parseDocument(inMedia("<session-id>5</session-id><type>applicationsharing</type>")).document);
    ASSERT_NE(early.doc, nullptr);
    EXPECT_EQ(early->users.list.getStart()->endpoints.getStart()->media[0].sessionId, 0u);

    // A label is cut at 31 characters; a 31-character status is accepted.
    DocumentHolder cut(parseDocument(inUser("<endpoint entity='e'><status>" + std::string(31, 's') +
                                            "</status><media><label>" + std::string(40, 'l') +
                                            "</label></media></endpoint>"))
                           .document);
    ASSERT_NE(cut.doc, nullptr);
    const EndpointData* p = cut->users.list.getStart()->endpoints.getStart();
    EXPECT_EQ(std::string(p->media[0].label), std::string(31, 'l'));
    EXPECT_EQ(std::string(p->status), std::string(31, 's'));

    // Expiry time only in its exact form.
    DocumentHolder fraction(parseDocument(inDescription("<expiry-time>2030-01-02T03:04:05.000Z</expiry-time>")).document);
    ASSERT_NE(fraction.doc, nullptr);
    EXPECT_FALSE(fraction->description.expiryTimePresent);

    // An unknown server mode keeps the default and is traced.
    rfc4575_logging_enabled = true;
    Rfc4575::Parser traced(&logger);
    ParseResult mode = parseDocument(traced, inDescription("<server-mode>15</server-mode>"));
    DocumentHolder modeDoc(mode.document);
    ASSERT_NE(modeDoc.doc, nullptr);
    EXPECT_EQ(modeDoc->description.serverMode, 13u);
    EXPECT_TRUE(logger.contains("rfc4575 trace: unrecognised server-mode 15 received, defaulting to 13"));
    traced.resetParser();
    rfc4575_logging_enabled = false;

    // Unknown role words clear the role; unknown admission policies leave it.
    DocumentHolder role(parseDocument(inUser("<roles><entry>presenter</entry><entry>chair</entry></roles>")).document);
    ASSERT_NE(role.doc, nullptr);
    // The user starts with presenter, and chair, an unknown word, clears it back to none.
    EXPECT_EQ(role->users.list.getStart()->role, USER_ROLE_NONE);
}

TEST_F(Rfc4575ParserTest, UnknownElementsAreSkippedWithTheirContent)
{
    // A display-text nested in an unknown element must not reach the
    // description, and must not leave the parser inside it.
    const std::string doc = inDescription(
        "<available-media><entry label='1'><display-text>main audio</display-text></entry></available-media>"
        "<subject>kept</subject>");
    DocumentHolder d(parseDocument(doc).document);
    ASSERT_NE(d.doc, nullptr);
    EXPECT_STREQ(d->description.displayText, "");
    EXPECT_STREQ(d->description.subject, "kept");
}

TEST_F(Rfc4575ParserTest, BrokenXmlNeverCompletes)
{
    // The three texts are an unclosed root, an end tag that matches no open element, and a second
    // root after the first. In each case processData fails and no document is handed out.
    for (const char* text : {"<conference-info entity='c'>", "<conference-info entity='c'></users>",
                             "<conference-info entity='c'/><second/>"})
    {
        SCOPED_TRACE(text);
        ParseResult r = parseDocument(text);
        EXPECT_FALSE(r.xmlOk);
        EXPECT_EQ(r.document, nullptr);
    }
}

TEST_F(Rfc4575ParserTest, ResetFreesAnUnextractedDocumentAndTheParserServesTheNext)
{
    Rfc4575::Parser parser(nullptr);
    // The whole sample goes in one call, and the document is deliberately left unextracted.
    ASSERT_TRUE(parser.processData(kRfcExample, static_cast<unsigned>(strlen(kRfcExample)), true));
    EXPECT_TRUE(parser.parseComplete());
    EXPECT_GT(allocator.live(), 0u);
    // The reset frees the unextracted document and clears the failure state, so the same parser
    // can take the next document.
    parser.resetParser();
    EXPECT_EQ(allocator.live(), 0u);
    unsigned code = 0;
    EXPECT_FALSE(parser.getFailureLine(&code));

    // The parser is reused with five-byte chunks. Extracting a second time returns null, because
    // the document is handed over only once.
    ParseResult again = parseDocument(parser, kExtensionsExample, 5);
    DocumentHolder d(again.document);
    ASSERT_NE(d.doc, nullptr);
    EXPECT_EQ(d->version, 3u);
    EXPECT_EQ(parser.extractConferenceData(), nullptr) << "handed over once";
}

} // namespace
