/*
 * Tests the conference-info writer by building a sample document in the fixture, writing it into a
 * fixed buffer and checking the text that comes out. The tests cover the exact full output, which
 * sections appear depending on their presence flags, and refusal when a value has no text form; a
 * refused write still returns its partial output so the test can see where it stopped. They also
 * check the URI purpose-string helper and the escaping of received texts, which is confirmed by
 * parsing the output with python3-lxml and xmllint when they are installed.
 */
#include <gtest/gtest.h>

#include <string>

#include <cstring>

#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sip/conference_control/tests/conference_test_support.h"
#include "protocols/sip/conference_control/xml_namespaces.h"

using namespace Rfc4575;
using namespace conference_test;

namespace
{

// Every test writes into the same 16384-byte member buffer; write() builds a new TextBuffer over
// it each time, so each result starts at the buffer's start.
class Rfc4575WriterTest : public ModuleFixture
{
protected:
    // A document with one of everything the writer writes.
    ConferenceInfoData* sample()
    {
        // The caller owns the returned document, and every test wraps it in a DocumentHolder.
        ConferenceInfoData* doc = ConferenceInfoData::create();
        zq_string_copy(doc->entity, sizeof(doc->entity), "sip:c@x");
        doc->versionPresent = true;
        doc->version = 4;
        doc->state = ELEMENT_STATE_FULL;
        doc->descriptionPresent = true;
        ConferenceDescriptionData& d = doc->description;
        d.confUriCount = 1;
        zq_string_copy(d.confUris[0].uri, sizeof(d.confUris[0].uri), "sip:c@x;av");
        d.confUris[0].purpose = URI_PURPOSE_AUDIO_VIDEO;
        d.organizerPresent = true;
        zq_string_copy(d.organizerEntity, sizeof(d.organizerEntity), "sip:o@x");
        zq_string_copy(d.subject, sizeof(d.subject), "S");
        d.maximumUserCountPresent = true;
        d.maximumUserCount = 9;
        zq_string_copy(d.conferenceId, sizeof(d.conferenceId), "ID");
        d.admissionPolicy = ADMISSION_POLICY_ANONYMOUS;
        d.serviceUriCount = 1;
        zq_string_copy(d.serviceUris[0].uri, sizeof(d.serviceUris[0].uri), "sip:p@x");
        d.serviceUris[0].purpose = URI_PURPOSE_MS_SIP_OUTBOUND_PROXY;
        doc->usersPresent = true;
        UserData* u = ConferenceInfoData::createUser(&doc->users.list);
        zq_string_copy(u->entity, sizeof(u->entity), "sip:u@x");
        u->state = ELEMENT_STATE_FULL;
        u->role = USER_ROLE_PRESENTER;
        EndpointData* p = u->createEndpoint();
        zq_string_copy(p->entity, sizeof(p->entity), "{E}");
        zq_string_copy(p->endpointUri, sizeof(p->endpointUri), "sip:u@x;ep");
        p->state = ELEMENT_STATE_DELETED; // not written
        return doc;
    }

    // The writer's verdict goes to *ok, and the used text is returned whether or not the write
    // succeeded. A refused write therefore still shows how far the writer got. Any truncation
    // fails the test, because a short buffer would look like a refusal.
    std::string write(const ConferenceInfoData* doc, bool* ok)
    {
        TextBuffer<char> out(m_buffer, sizeof(m_buffer));
        *ok = writeConferenceInfoData(&out, doc);
        EXPECT_FALSE(out.truncated());
        return std::string(out.getBuffer(), out.getUsed());
    }

    char m_buffer[16384];
};

TEST_F(Rfc4575WriterTest, WritesTheElementInItsFixedForm)
{
    DocumentHolder doc(sample());
    bool ok = false;
    const std::string text = write(doc.doc, &ok);
    ASSERT_TRUE(ok);
    // Some output comes from no field set in sample(): server-mode 13, the endpoint status and
    // joining-method, and the session type. The double spaces in the users and endpoint tags mark
    // attribute slots left empty. Conference URIs put display-text before purpose, while service
    // URIs put purpose first.
    const std::string expected =
        std::string("<ci:conference-info entity=\"sip:c@x\" version=\"4\" state=\"full\" "
                    "xmlns=\"urn:ietf:params:xml:ns:conference-info\" xmlns:msmcu=\"") +
        ConferenceControl::XmlNamespaces::kMsCommonMcuExtensions +
        "\" xmlns:cis=\"urn:ietf:params:xml:ns:conference-info-separator\" >"
        "<ci:conference-description>"
        "<ci:conf-uris ci:state=\"full\"><ci:entry><ci:uri>sip:c@x;av</ci:uri>"
        "<ci:display-text>audio-video</ci:display-text><ci:purpose>audio-video</ci:purpose></ci:entry></ci:conf-uris>"
        "<msci:organizer><msci:entity>sip:o@x</msci:entity></msci:organizer>"
        "<ci:subject>S</ci:subject><ci:maximum-user-count>9</ci:maximum-user-count>"
        "<msci:conference-id>ID</msci:conference-id><msci:server-mode>13</msci:server-mode>"
        "<msci:admission-policy>anonymous</msci:admission-policy>"
        "<ci:service-uris><ci:entry><ci:uri>sip:p@x</ci:uri><ci:purpose>ms-sip-outbound-proxy</ci:purpose>"
        "<ci:display-text>ms-sip-outbound-proxy</ci:display-text></ci:entry></ci:service-uris>"
        "</ci:conference-description>"
        "<ci:users  ><ci:user entity=\"sip:u@x\" state=\"full\" >"
        "<ci:roles><ci:entry>presenter</ci:entry></ci:roles>"
        "<ci:endpoint entity=\"{E}\" ci:state=\"full\" msci:session-type=\"audio-video\" "
        "msci:endpoint-uri=\"sip:u@x;ep\"  ><ci:status>connected</ci:status>"
        "<ci:joining-method>dialed-in</ci:joining-method></ci:endpoint></ci:user></ci:users>"
        "</ci:conference-info>";
    EXPECT_EQ(text, expected);
}

TEST_F(Rfc4575WriterTest, SectionsFollowTheirPresenceFlags)
{
    DocumentHolder doc(sample());
    // With viewPresent set and no viewText, the writer emits an empty full-state view as the last
    // child of the root.
    doc->descriptionPresent = false;
    doc->usersPresent = false;
    doc->viewPresent = true;
    bool ok = false;
    std::string text = write(doc.doc, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(text.find("conference-description"), std::string::npos);
    EXPECT_EQ(text.find("ci:users"), std::string::npos);
    EXPECT_NE(text.find("<msci:conference-view ci:state=\"full\"></msci:conference-view></ci:conference-info>"),
              std::string::npos);

    // A pre-written view is copied as it stands.
    char view[128];
    TextBuffer<char> viewText(view, sizeof(view));
    viewText.stringCopyTerminated("<msci:conference-view a=\"&amp;\"/>");
    // The ampersand stays as written, which shows that a pre-written view is copied without
    // escaping.
    doc->viewText = &viewText;
    text = write(doc.doc, &ok);
    ASSERT_TRUE(ok);
    EXPECT_NE(text.find("<msci:conference-view a=\"&amp;\"/></ci:conference-info>"), std::string::npos);
    // Cleared so the later write goes back to the generated view and the document no longer points
    // at the local buffer.
    doc->viewText = nullptr;

    // A user without endpoints is closed once.
    doc->usersPresent = true;
    // A partial state shows up as the users attribute that was empty in the full output.
    doc->users.state = ELEMENT_STATE_PARTIAL;
    // Removes the first user's only endpoint, so the user element closes straight after its roles.
    doc->users.list.getStart()->endpoints.getStart()->destroy();
    text = write(doc.doc, &ok);
    ASSERT_TRUE(ok);
    EXPECT_NE(text.find("<ci:users state=\"partial\" >"), std::string::npos);
    EXPECT_NE(text.find("</ci:roles></ci:user></ci:users>"), std::string::npos);
}

TEST_F(Rfc4575WriterTest, ValuesWithoutTextRefuseTheDocument)
{
    // Each case makes one value have no text form. endsWith is the tail the partial output must
    // end with, which proves the writer stops exactly where that value's text would go.
    struct Case
    {
        const char* name;
        void (*spoil)(ConferenceInfoData*);
        const char* endsWith;
    } cases[] = {
        {"conference uri without purpose",
         [](ConferenceInfoData* d) { d->description.confUris[0].purpose = URI_PURPOSE_INVALID; },
         "<ci:display-text>"},
        {"service uri without purpose",
         [](ConferenceInfoData* d) { d->description.serviceUris[0].purpose = URI_PURPOSE_INVALID; },
         "<ci:purpose>"},
        {"no admission policy",
         [](ConferenceInfoData* d) { d->description.admissionPolicy = ADMISSION_POLICY_UNKNOWN; },
         "<msci:admission-policy>"},
        {"user without state", [](ConferenceInfoData* d) { d->users.list.getStart()->state = ELEMENT_STATE_NONE; },
         "entity=\"sip:u@x\" "},
        {"user without role", [](ConferenceInfoData* d) { d->users.list.getStart()->role = USER_ROLE_NONE; },
         "<ci:roles><ci:entry>"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DocumentHolder doc(sample());
        c.spoil(doc.doc);
        // ok starts true, so the check can only pass if the writer itself returns false.
        bool ok = true;
        const std::string text = write(doc.doc, &ok);
        EXPECT_FALSE(ok);
        // Without this guard, a short text would make the size subtraction wrap around and substr
        // would throw.
        ASSERT_GE(text.size(), strlen(c.endsWith));
        EXPECT_EQ(text.substr(text.size() - strlen(c.endsWith)), c.endsWith);
    }
}

TEST_F(Rfc4575WriterTest, PurposeTexts)
{
    // Starts non-empty to show that a failing call clears the buffer.
    char out[32] = "x";
    EXPECT_TRUE(writeUriPurposeString(out, sizeof(out), URI_PURPOSE_MS_NOTIFICATION));
    EXPECT_STREQ(out, "ms-notification");
    EXPECT_FALSE(writeUriPurposeString(out, sizeof(out), URI_PURPOSE_INVALID));
    EXPECT_STREQ(out, "");
    // A value past the known purposes is accepted but produces empty text, unlike the invalid
    // value, which is refused.
    EXPECT_TRUE(writeUriPurposeString(out, sizeof(out), static_cast<UriPurpose>(8)));
    EXPECT_STREQ(out, "");
    out[0] = 'z';
    // With a size of zero, not even the terminator is written, so the byte placed before the call
    // survives.
    EXPECT_TRUE(writeUriPurposeString(out, 0, URI_PURPOSE_CHAT));
    EXPECT_EQ(out[0], 'z');
    // Five bytes of room give "data" plus its terminator.
    EXPECT_TRUE(writeUriPurposeString(out, 5, URI_PURPOSE_DATA_CONF));
    EXPECT_STREQ(out, "data");
}

TEST_F(Rfc4575WriterTest, ReceivedTextsAreEscaped)
{
    DocumentHolder doc(sample());
    // Holds all five XML special characters, so any field that is not escaped would reproduce it
    // verbatim.
    const char* nasty = "a&b<c>d\"e'f";
    zq_string_copy(doc->entity, sizeof(doc->entity), nasty);
    zq_string_copy(doc->description.subject, sizeof(doc->description.subject), nasty);
    UserData* u = doc->users.list.getStart();
    zq_string_copy(u->displayText, sizeof(u->displayText), nasty);
    zq_string_copy(u->entity, sizeof(u->entity), nasty);
    EndpointData* p = u->endpoints.getStart();
    zq_string_copy(p->endpointUri, sizeof(p->endpointUri), nasty);
    bool ok = false;
    const std::string text = write(doc.doc, &ok);
    ASSERT_TRUE(ok);
    // The raw string appears nowhere, so every field it was copied into was escaped.
    EXPECT_EQ(text.find(nasty), std::string::npos);

    // Clean texts are written unchanged.
    EXPECT_NE(text.find("<ci:uri>sip:c@x;av</ci:uri>"), std::string::npos);

    // The escaping checks above have already run, so only the external parse is skipped.
    if (!haveLxml())
        GTEST_SKIP() << "python3-lxml missing";
    // The prefixes ci and msci come from the enclosing element.
    const std::string wrapped = std::string("<w xmlns:ci=\"") + ConferenceControl::XmlNamespaces::kConferenceInfo +
                                "\" xmlns:msci=\"" + ConferenceControl::XmlNamespaces::kMsConfInfoExtensions +
                                "\">" + text + "</w>";
    // lxml undoes the escaping, so each of the five values must come back equal to the original
    // string.
    const LxmlResult r = queryWithLxml(
        wrapped, {"/w/ci:conference-info/@entity", "//ci:subject", "//ci:user/@entity", "//ci:user/ci:display-text",
                  "//ci:endpoint/@msci:endpoint-uri"});
    ASSERT_TRUE(r.parsed) << r.error;
    ASSERT_EQ(r.values.size(), 5u);
    for (const std::string& v : r.values)
        EXPECT_EQ(v, nasty);
    // Also requires xmllint to accept the wrapped text, with output not needed beyond the exit
    // status.
    EXPECT_TRUE(xmllintAccepts(wrapped));
}

} // namespace
