/*
 * Tests for C3p::Parser that feed C3P request and response texts, whole or split into chunks, and
 * check the Message that getMessage fills. The parse helper resets the parser, feeds the pieces,
 * zeroes m_message and then reads it back, so each call starts clean. releaseDocument destroys the
 * conference-info document that an addConference request or getConference response hands over, and
 * TearDown runs it before resetting the parser. Other tests cover refusals, texts produced by
 * writeMessage and read back, and a document destroyed by resetParser when it was never handed
 * over.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sip/conference_control/c3p_parser.h"
#include "protocols/sip/conference_control/tests/conference_test_support.h"

using namespace C3p;
using namespace conference_test;

namespace
{

// The tests expect requestId 42 and exactly these to and from values back from any request built
// on this head.
const std::string kRequestHead =
    "<?xml version=\"1.0\"?><request xmlns=\"urn:ietf:params:xml:ns:cccp\" C3PVersion=\"1\" "
    "to=\"sip:c@x;gruu;opaque=app:conf:focus:id:1\" from=\"sip:u@x\" requestId=\"42\">";
// The response head carries requestId 9 and code success, which the response tests check.
const std::string kResponseHead =
    "<response xmlns=\"urn:ietf:params:xml:ns:cccp\" requestId=\"9\" from=\"sip:c@x\" to=\"sip:u@x\" code=\"success\">";

// Wraps a method element in the fixed request head and closes it, so each case only writes the
// method body.
std::string request(const std::string& body)
{
    return kRequestHead + body + "</request>";
}

std::string response(const std::string& body)
{
    return kResponseHead + body + "</response>";
}

class C3pParserTest : public ModuleFixture
{
protected:
    // Parses the text in pieces of `chunk` bytes; the message is in m_message.
    bool parse(const std::string& text, size_t chunk = 0, bool last = true)
    {
        // Reset first so state left by a previous parse, including an undelivered document, cannot
        // carry into this one.
        m_parser.resetParser();
        if (chunk == 0)
            chunk = text.size();
        // With 10 bytes and chunk 3 the pieces are 3, 3, 3 and 1. Only the final piece can carry
        // last, and only when the caller asked for it. An empty text makes no processData call.
        for (size_t off = 0; off < text.size(); off += chunk)
        {
            const size_t n = std::min(chunk, text.size() - off);
            m_parser.processData(text.data() + off, static_cast<unsigned>(n), last && off + n == text.size());
        }
        // Zeroing first means a field the parser does not set cannot keep a value from an earlier
        // parse and pass a later check. The memcmp in the addUser round-trip test also needs this.
        memset(&m_message, 0, sizeof(m_message));
        // The parser's own verdict is what tests assert. processData results are ignored here, so
        // broken XML shows up only through getMessage.
        return m_parser.getMessage(&m_message);
    }

    void TearDown() override
    {
        // Release comes before reset: the handed-over document belongs to the test, while
        // resetParser destroys only one the parser still holds.
        releaseDocument();
        m_parser.resetParser();
        ModuleFixture::TearDown();
    }

    // Destroys the document a parse handed over. Tests that parse a document more than once must
    // call this between parses, because parse zeroes m_message and would otherwise lose the
    // pointer.
    void releaseDocument()
    {
        // A reference to the pointer, so it can be set to null after destroy and a later call,
        // such as TearDown after a test's own call, does nothing.
        Rfc4575::ConferenceInfoData*& info = m_message.type == TYPE_REQUEST ? m_message.data.addConference.conferenceInfo
                                                                            : m_message.data.getConference.conferenceInfo;
        // Only an addConference request and a getConference response carry a document; for any
        // other message the chosen field is not treated as one.
        const bool owns = (m_message.type == TYPE_REQUEST && m_message.method == METHOD_ADD_CONFERENCE) ||
                          (m_message.type == TYPE_RESPONSE && m_message.method == METHOD_GET_CONFERENCE);
        if (owns && info)
        {
            info->destroy();
            info = nullptr;
        }
    }

    C3p::Parser m_parser;
    Message m_message{};
};

TEST_F(C3pParserTest, RequestsAUnitReceives)
{
    // Each parse below reuses the fixture's parser and message, so every check reads the most
    // recent parse only.
    ASSERT_TRUE(parse(request("<deleteUser><userKeys confEntity='c1' userEntity='u1'/></deleteUser>")));
    EXPECT_EQ(m_message.type, TYPE_REQUEST);
    EXPECT_EQ(m_message.method, METHOD_DELETE_USER);
    EXPECT_EQ(m_message.requestId, 42u);
    EXPECT_STREQ(m_message.to, "sip:c@x;gruu;opaque=app:conf:focus:id:1");
    EXPECT_STREQ(m_message.from, "sip:u@x");
    EXPECT_STREQ(m_message.data.deleteUser.confEntity, "c1");
    EXPECT_STREQ(m_message.data.deleteUser.userEntity, "u1");

    // Without a server-mode attribute the message gets 13; 14 is read as given. The refusal cases
    // show that 12 and 15 are refused.
    ASSERT_TRUE(parse(request("<getAvailableMcuTypes/>")));
    EXPECT_EQ(m_message.data.getAvailableMcuTypes.serverMode, 13u);
    ASSERT_TRUE(parse(request("<getAvailableMcuTypes server-mode='14'/>")));
    EXPECT_EQ(m_message.data.getAvailableMcuTypes.serverMode, 14u);

    ASSERT_TRUE(parse(request("<getConference><conferenceKeys confEntity='c2'/><notify>true</notify>"
                              "</getConference>")));
    EXPECT_EQ(m_message.method, METHOD_GET_CONFERENCE);
    EXPECT_STREQ(m_message.data.getConference.confEntity, "c2");
    EXPECT_TRUE(m_message.data.getConference.notifyPresent);
    EXPECT_TRUE(m_message.data.getConference.notify);

    // The prefixed msci:conference-id is read once its prefix is declared, and attribute order
    // does not matter.
    ASSERT_TRUE(parse(request("<deleteConference><conferenceKeys msci:conference-id='ID' confEntity='c3' "
                              "xmlns:msci='urn:m'/></deleteConference>")));
    EXPECT_STREQ(m_message.data.deleteConference.conferenceId, "ID");
    EXPECT_STREQ(m_message.data.deleteConference.confEntity, "c3");

    ASSERT_TRUE(parse(request("<getConferences static='true'/>")));
    EXPECT_TRUE(m_message.data.getConferences.isStatic);
    ASSERT_TRUE(parse(request("<getConferencingCapabilities/>")));
    EXPECT_EQ(m_message.method, METHOD_GET_CONFERENCING_CAPABILITIES);

    ASSERT_TRUE(parse(request("<modifyEndpoint><endpointKeys confEntity='c' userEntity='u' endpointEntity='e'/>"
                              "<ci:endpoint xmlns:ci='urn:ci' entity='e'/></modifyEndpoint>")));
    EXPECT_STREQ(m_message.data.modifyEndpoint.endpointEntity, "e");

    // The &amp; entity comes back as a plain ampersand, presenter maps to ROLE_PRESENTER, and the
    // braces in the endpoint entity are kept.
    ASSERT_TRUE(parse(request("<addUser><conferenceKeys confEntity='c'/><user entity='u'>"
                              "<display-text>A &amp; B</display-text><roles><entry>presenter</entry></roles>"
                              "<endpoint entity='{E}' endpoint-uri='sip:u@x;ep'><joining-method>dialed-out"
                              "</joining-method></endpoint></user></addUser>")));
    const AddUserData& d = m_message.data.addUser;
    EXPECT_STREQ(d.confEntity, "c");
    EXPECT_STREQ(d.userEntity, "u");
    EXPECT_STREQ(d.displayText, "A & B");
    EXPECT_EQ(d.role, ROLE_PRESENTER);
    EXPECT_STREQ(d.endpointEntity, "{E}");
    EXPECT_STREQ(d.endpointUri, "sip:u@x;ep");
    EXPECT_EQ(d.joiningMethod, JOINING_METHOD_DIALED_OUT);
}

TEST_F(C3pParserTest, AddConferenceRequestCarriesItsDocumentInAnyChunking)
{
    const std::string text = request("<addConference conferenceInstance='inst'>"
                                     "<ci:conference-info xmlns:ci='urn:ietf:params:xml:ns:conference-info' "
                                     "entity='sip:c@x'><ci:conference-description><ci:subject>S &amp; T</ci:subject>"
                                     "</ci:conference-description></ci:conference-info></addConference>");
    // Chunk 0 feeds the whole text; 1 and 7 split tags, entities and attribute values across
    // calls. The result must be the same each time.
    for (size_t chunk : {0, 1, 7})
    {
        SCOPED_TRACE(chunk);
        ASSERT_TRUE(parse(text, chunk));
        EXPECT_EQ(m_message.method, METHOD_ADD_CONFERENCE);
        EXPECT_STREQ(m_message.data.addConference.conferenceInstance, "inst");
        ASSERT_NE(m_message.data.addConference.conferenceInfo, nullptr);
        EXPECT_STREQ(m_message.data.addConference.conferenceInfo->description.subject, "S & T");
        // Release before the next iteration, because the next parse zeroes m_message and would
        // lose this document.
        releaseDocument();
    }
}

TEST_F(C3pParserTest, ResponsesAClientReceives)
{
    // Content inside an addUser response is not checked; only the method and the head fields are
    // read.
    ASSERT_TRUE(parse(response("<addUser><anything><user/></anything></addUser>")));
    EXPECT_EQ(m_message.type, TYPE_RESPONSE);
    EXPECT_EQ(m_message.code, CODE_SUCCESS);
    EXPECT_EQ(m_message.method, METHOD_ADD_USER);
    EXPECT_EQ(m_message.requestId, 9u);

    // Any child inside an addConference response is likewise accepted.
    ASSERT_TRUE(parse(response("<addConference><x/></addConference>")));
    EXPECT_EQ(m_message.method, METHOD_ADD_CONFERENCE);

    // The closing response tag is not needed after resolveConference.
    const std::string resolve = kResponseHead +
                                "<resolveConference reason='unauthorized' entity='sip:c@x'><user entity='sip:u@x'/>"
                                "<conference-id>X&lt;1</conference-id></resolveConference>";
    // Without and with the closing tag, whole and split, marked last or not: the same message.
    for (const std::string& text : {resolve, resolve + "</response>"})
        for (size_t chunk : {size_t(0), size_t(1), size_t(7)})
            for (bool last : {false, true})
            {
                // Two texts, three chunkings and two settings of last make twelve runs, each
                // traced with size, chunk and last.
                SCOPED_TRACE(testing::Message() << text.size() << " bytes, chunk " << chunk << ", last " << last);
                ASSERT_TRUE(parse(text, chunk, last));
                EXPECT_EQ(m_message.type, TYPE_RESPONSE);
                EXPECT_EQ(m_message.method, METHOD_RESOLVE_CONFERENCE);
                EXPECT_EQ(m_message.requestId, 9u);
                // The &lt; entity inside conference-id decodes to '<', giving "X<1".
                const ResolveConferenceResponse& r = m_message.data.resolveConferenceResponse;
                EXPECT_EQ(r.reason, RESOLVE_REASON_UNAUTHORIZED);
                EXPECT_STREQ(r.entity, "sip:c@x");
                EXPECT_STREQ(r.userEntity, "sip:u@x");
                EXPECT_STREQ(r.conferenceId, "X<1");
            }
    // An incomplete method element is still refused at the final chunk.
    EXPECT_FALSE(parse(kResponseHead + "<resolveConference entity='sip:c@x'><user entity='sip:u@x'/>", 0, true));
}

// One refused text with the name shown by SCOPED_TRACE when a case unexpectedly parses.
struct RefusalCase
{
    const char* name;
    std::string text;
};

TEST_F(C3pParserTest, Refusals)
{
    // 1025 characters; the "text above the scratch buffer" case expects a display-text this long
    // to be refused.
    const std::string tooLong(1025, 'x');
    // Most cases change one thing in an otherwise valid message, such as a missing or duplicated
    // head attribute, an unknown value, an unexpected or missing child, or an over-long value.
    const RefusalCase cases[] = {
        {"no requestId", "<request to='a' from='b'><getConferencingCapabilities/></request>"},
        {"unreadable requestId", "<request requestId='x1' to='a' from='b'><getConferencingCapabilities/></request>"},
        {"no to", "<request requestId='1' from='b'><getConferencingCapabilities/></request>"},
        {"no from", "<request requestId='1' to='a'><getConferencingCapabilities/></request>"},
        {"to given twice",
         "<request requestId='1' to='a' xmlns:p='urn:p' p:to='c' from='b'><getConferencingCapabilities/></request>"},
        {"from given twice",
         "<request requestId='1' from='b' xmlns:p='urn:p' p:from='c' to='a'><getConferencingCapabilities/></request>"},
        {"unknown response code", "<response requestId='1' to='a' from='b' code='maybe'><addUser/></response>"},
        {"response without code", "<response requestId='1' to='a' from='b'><addUser/></response>"},
        {"unknown request method", request("<ping/>")},
        {"unknown response method", response("<deleteConference/>")},
        {"server-mode 12", request("<getAvailableMcuTypes server-mode='12'/>")},
        {"server-mode 15", request("<getAvailableMcuTypes server-mode='15'/>")},
        {"static neither true nor false", request("<getConferences static='1'/>")},
        {"two roles elements",
         request("<addUser><user entity='u'><roles><entry>attendee</entry></roles><roles/>"
                 "<endpoint entity='e'/></user></addUser>")},
        {"addUser without roles", request("<addUser><user entity='u'><endpoint entity='e'/></user></addUser>")},
        {"endpoint without entity", request("<addUser><user entity='u'><roles/><endpoint/></user></addUser>")},
        {"unknown role", request("<addUser><user entity='u'><roles><entry>chair</entry></roles></user></addUser>")},
        {"unknown joining method",
         request("<addUser><user entity='u'><roles/><endpoint entity='e'><joining-method>walked-in"
                 "</joining-method></endpoint></user></addUser>")},
        {"element inside addUser conferenceKeys",
         request("<addUser><conferenceKeys confEntity='c'><x/></conferenceKeys></addUser>")},
        {"deleteConference with another child", request("<deleteConference><other/></deleteConference>")},
        {"deleteUser without userEntity", request("<deleteUser><userKeys confEntity='c'/></deleteUser>")},
        {"deleteUser without confEntity", request("<deleteUser><userKeys userEntity='u'/></deleteUser>")},
        {"deleteUser with conferenceKeys never completes",
         request("<deleteUser><userKeys confEntity='c' userEntity='u'/><conferenceKeys confEntity='c'/></deleteUser>")},
        {"getConference with empty confEntity", request("<getConference><conferenceKeys/></getConference>")},
        {"notify neither true nor false",
         request("<getConference><conferenceKeys confEntity='c'/><notify>yes</notify></getConference>")},
        {"modifyEndpoint keys incomplete",
         request("<modifyEndpoint><endpointKeys confEntity='c' userEntity='u'/></modifyEndpoint>")},
        {"addConference without conference-info", request("<addConference/>")},
        {"embedded conference-info refused",
         request("<addConference><conference-info version='1'/></addConference>")},
        {"getConference response without conference-info", response("<getConference/>")},
        {"getConference response with a refused conference-info",
         response("<getConference><conference-info static='maybe' entity='c'/></getConference>")},
        {"resolveConference entity above 511 characters",
         response("<resolveConference entity='" + std::string(512, 'e') + "'/>")},
        {"element after the method", request("<getConferencingCapabilities/><extra/>")},
        {"text above the scratch buffer",
         request("<addUser><user entity='u'><display-text>" + tooLong + "</display-text></user></addUser>")},
        {"notify root", "<notify to='a' from='b' notificationId='1'><mcus-info/></notify>"},
        {"broken XML", request("<getConferencingCapabilities>")},
    };
    // Every case must be refused; a single parse call checks each one.
    for (const RefusalCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse(c.text));
    }
}

// What the writer sends, the parser reads back.
TEST_F(C3pParserTest, WrittenGetConferenceResponseGivesBackTheWrittenFields)
{
    // The example document is parsed first and owned by DocumentHolder, so this test frees it,
    // while the document read back is released by TearDown.
    ParseResult source = parseDocument(kExtensionsExample);
    ASSERT_NE(source.document, nullptr);
    DocumentHolder original(source.document);

    Message out;
    memset(&out, 0, sizeof(out));
    out.type = TYPE_RESPONSE;
    out.code = CODE_SUCCESS;
    out.method = METHOD_GET_CONFERENCE;
    out.requestId = 77;
    zq_string_copy(out.to, sizeof(out.to), "sip:client@x");
    // The ampersand in from checks that writeMessage escapes the head and that the parser decodes
    // it back.
    zq_string_copy(out.from, sizeof(out.from), "sip:unit@x & co");
    out.data.getConference.conferenceInfo = original.doc;
    // 64 KiB, static so it is not on the test's stack. The truncated check below makes sure the
    // whole message was written before it is parsed.
    static char buffer[65536];
    TextBuffer<char> text(buffer, sizeof(buffer));
    ASSERT_TRUE(writeMessage(&text, &out));
    ASSERT_FALSE(text.truncated());

    // Read back in 3-byte chunks, so the written text also parses when split.
    ASSERT_TRUE(parse(std::string(text.getBuffer(), text.getUsed()), 3));
    EXPECT_EQ(m_message.requestId, 77u);
    EXPECT_STREQ(m_message.from, "sip:unit@x & co");
    const Rfc4575::ConferenceInfoData* back = m_message.data.getConference.conferenceInfo;
    ASSERT_NE(back, nullptr);
    const Rfc4575::ConferenceInfoData* o = original.doc;
    EXPECT_STREQ(back->entity, o->entity);
    EXPECT_EQ(back->version, o->version);
    EXPECT_EQ(back->state, o->state);
    const Rfc4575::ConferenceDescriptionData& b = back->description;
    const Rfc4575::ConferenceDescriptionData& a = o->description;
    EXPECT_STREQ(b.subject, a.subject);
    EXPECT_STREQ(b.displayText, a.displayText);
    EXPECT_STREQ(b.conferenceId, a.conferenceId);
    EXPECT_EQ(b.maximumUserCount, a.maximumUserCount);
    EXPECT_EQ(b.serverMode, a.serverMode);
    EXPECT_EQ(b.admissionPolicy, a.admissionPolicy);
    EXPECT_STREQ(b.organizerEntity, a.organizerEntity);
    EXPECT_STREQ(b.organizerDisplayName, a.organizerDisplayName);
    ASSERT_EQ(b.confUriCount, a.confUriCount);
    // Every conference URI is compared, while only the first service URI is.
    for (unsigned i = 0; i < a.confUriCount; ++i)
    {
        EXPECT_STREQ(b.confUris[i].uri, a.confUris[i].uri);
        EXPECT_EQ(b.confUris[i].purpose, a.confUris[i].purpose);
    }
    ASSERT_EQ(b.serviceUriCount, a.serviceUriCount);
    EXPECT_STREQ(b.serviceUris[0].uri, a.serviceUris[0].uri);
    EXPECT_EQ(b.serviceUris[0].purpose, a.serviceUris[0].purpose);
    ASSERT_EQ(back->users.list.getLength(), o->users.list.getLength());
    const Rfc4575::UserData* u = back->users.list.getStart();
    // Walks both user lists in step; the equal lengths asserted above keep u from running out
    // before ou does.
    for (const Rfc4575::UserData* ou : o->users.list)
    {
        EXPECT_STREQ(u->entity, ou->entity);
        EXPECT_EQ(u->state, ou->state);
        EXPECT_EQ(u->role, ou->role);
        EXPECT_STREQ(u->displayText, ou->displayText);
        ASSERT_EQ(u->endpoints.getLength(), ou->endpoints.getLength());
        const Rfc4575::EndpointData* p = u->endpoints.getStart();
        for (const Rfc4575::EndpointData* op : ou->endpoints)
        {
            EXPECT_STREQ(p->entity, op->entity);
            EXPECT_STREQ(p->endpointUri, op->endpointUri);
            // Moves to the next endpoint through the list link, or null at the end.
            p = p->link.getNext() ? p->link.getNext()->getOwner() : nullptr;
        }
        u = u->link.getNext() ? u->link.getNext()->getOwner() : nullptr;
    }
    EXPECT_TRUE(back->viewPresent);
    // The document read back always has a view.
    EXPECT_FALSE(back->trustedEntitiesPresent) << "trusted entities are never written";
}

TEST_F(C3pParserTest, WrittenAddUserRequestReadsBackAsTheUnitReceivesIt)
{
    Message out;
    memset(&out, 0, sizeof(out));
    out.type = TYPE_REQUEST;
    out.method = METHOD_ADD_USER;
    out.requestId = 5;
    zq_string_copy(out.to, sizeof(out.to), "sip:c@x;gruu;opaque=app:conf:focus:id:Z");
    // The from value holds <, & and >, so it must be escaped on write and decoded on read for the
    // memcmp below to match.
    zq_string_copy(out.from, sizeof(out.from), "sip:u@x;<&>");
    AddUserData& d = out.data.addUser;
    // The request names the conference and the user by its to and from.
    zq_string_copy(d.confEntity, sizeof(d.confEntity), out.to);
    zq_string_copy(d.userEntity, sizeof(d.userEntity), out.from);
    // The quotes in the endpoint entity check escaping inside an attribute value.
    zq_string_copy(d.endpointEntity, sizeof(d.endpointEntity), "{4C2A-\"q\"}");
    d.role = ROLE_ATTENDEE;
    d.joiningMethod = JOINING_METHOD_DIALED_IN;
    static char buffer[8192];
    TextBuffer<char> text(buffer, sizeof(buffer));
    ASSERT_TRUE(writeMessage(&text, &out));

    ASSERT_TRUE(parse(std::string(text.getBuffer(), text.getUsed())));
    EXPECT_EQ(m_message.type, TYPE_REQUEST);
    EXPECT_EQ(m_message.method, METHOD_ADD_USER);
    EXPECT_EQ(m_message.requestId, 5u);
    // A byte comparison of the whole AddUserData works only because out was zeroed at creation and
    // m_message is zeroed in parse, so unused bytes on both sides are zero.
    EXPECT_EQ(memcmp(&m_message.data.addUser, &d, sizeof(d)), 0);
    EXPECT_STREQ(m_message.data.addUser.endpointEntity, "{4C2A-\"q\"}");
}

TEST_F(C3pParserTest, ResetDestroysADocumentNotHandedOver)
{
    // The first parse hands the document over and releaseDocument destroys it, so no allocation is
    // live before the next step.
    ASSERT_TRUE(parse(response("<getConference><conference-info entity='c'/></getConference>")));
    releaseDocument();
    m_parser.resetParser();
    const std::string text = response("<getConference><conference-info entity='c'/></getConference>");
    // Feeding processData directly, with no getMessage, leaves the new document inside the parser.
    ASSERT_TRUE(m_parser.processData(text.data(), static_cast<unsigned>(text.size()), true));
    EXPECT_GT(allocator.live(), 0u);
    // resetParser must destroy that document, bringing allocator.live() back to zero.
    m_parser.resetParser();
    EXPECT_EQ(allocator.live(), 0u);
}

} // namespace
