/*
 * Tests that the C3P message writer turns each supported request, response and notification into
 * well-formed XML, and that it refuses incomplete or unsupported messages. Each case builds a
 * zeroed Message, adds only the fields it needs, and passes it through write() into one fixed
 * buffer. The text is then read back with lxml XPath queries and checked with xmllint. Further
 * tests pin exact output bytes, focus-URI rewriting and the method and type names. The
 * getConference and addConference responses need a parsed conference-info document, which
 * conferenceInfo() supplies and a DocumentHolder keeps alive.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/text_utils/text_writer.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sip/conference_control/c3p_message.h"
#include "protocols/sip/conference_control/tests/conference_test_support.h"

using namespace C3p;
using namespace conference_test;

namespace
{

// Holds all five XML special characters. A writer that escapes correctly never emits this string
// raw, yet lxml still reads back exactly this value.
const char* const kNasty = "a&b<c>d\"e'f";

// Copies into a fixed char array, with the array size N deduced from the reference so callers
// cannot pass a wrong bound.
template <size_t N>
void set(char (&field)[N], const char* text)
{
    zq_string_copy(field, N, text);
}

// Zeroing the whole message first means every field a case does not set reads as zero. The refusal
// tests rely on this, since a zero role, joining method or code is what makes those messages
// incomplete.
Message makeMessage(Type type, Method method, Code code = CODE_NONE)
{
    Message m;
    memset(&m, 0, sizeof(m));
    m.type = type;
    m.method = method;
    m.code = code;
    // The value 17 is what the XPath checks and the exact-shape test expect in the requestId
    // attribute.
    m.requestId = 17;
    set(m.to, "sip:to@x;gruu;opaque=app:conf:focus:id:Q");
    set(m.from, kNasty);
    // The "to" URI carries a focus segment and is expected back as confEntity in the
    // conferenceKeys. The "from" value is kNasty, so every message has at least one attribute that
    // needs escaping.
    return m;
}

// The outcome of one write: writeMessage's return value, whether the buffer ran out, and a copy of
// the bytes produced.
struct Written
{
    bool ok = false;
    bool truncated = false;
    std::string text;
};

Written write(const Message& m)
{
    // This static 64 KiB buffer is reused on every call. The bytes are copied into text before
    // returning, so one result is never changed by a later write. Because of this reuse, the
    // helper is not reentrant.
    static char buffer[65536];
    TextBuffer<char> out(buffer, sizeof(buffer));
    Written w;
    w.ok = writeMessage(&out, &m);
    w.truncated = out.truncated();
    // Only getUsed() bytes are copied, so the text holds exactly the output and does not depend on
    // a terminator.
    w.text.assign(out.getBuffer(), out.getUsed());
    return w;
}

using Checks = std::vector<std::pair<std::string, std::string>>; // XPath, expected value

// A named writable case. build is a function, so each case creates its message only when it runs.
// checks pairs an XPath with the string lxml must return; count() results are compared as text
// such as "1".
struct WritableCase
{
    const char* name;
    std::function<Message()> build;
    Checks checks;
};

class C3pWriterTest : public ModuleFixture
{
protected:
    // A conference-info document with escaped texts in it.
    Rfc4575::ConferenceInfoData* conferenceInfo()
    {
        // The input escapes &, <, >, " and ' through entities, including in an attribute, so the
        // writer has to escape them again when it writes the document back out.
        ParseResult r = parseDocument(
            "<conference-info entity='sip:c@x;a&amp;b' state='full' version='2'><conference-description>"
            "<subject>&lt;Q&amp;A&gt; &quot;now&quot; &apos;ok&apos;</subject>"
            "<conf-uris><entry><uri>sip:c@x;av</uri><purpose>audio-video</purpose></entry></conf-uris>"
            "<conference-id>ID7</conference-id><server-mode>14</server-mode>"
            "<admission-policy>closedAuthenticated</admission-policy></conference-description>"
            "<users state='full'><user entity='sip:u@x' state='full'><display-text>U &amp; V</display-text>"
            "<roles><entry>attendee</entry></roles><endpoint entity='{E}' endpoint-uri='sip:u@x;ep'/></user>"
            "</users></conference-info>");
        // This check is non-fatal, so the helper can still return null. Callers must ASSERT on the
        // result before using it.
        EXPECT_NE(r.document, nullptr);
        return r.document;
    }
};

TEST_F(C3pWriterTest, EveryWritableMessageReadsBackWithLxmlAndXmllint)
{
    // The whole test is skipped, not failed, when the python lxml module is not available.
    if (!haveLxml())
        GTEST_SKIP() << "python3-lxml missing";
    Rfc4575::ConferenceInfoData* info = conferenceInfo();
    ASSERT_NE(info, nullptr);
    // The holder is created before the cases, and the getConference and addConference lambdas
    // capture the raw pointer. The holder therefore has to outlive the loop that calls them.
    DocumentHolder holder(info);

    const WritableCase cases[] = {
        {"addUser request",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_ADD_USER);
             m.data.addUser.role = ROLE_PRESENTER;
             set(m.data.addUser.endpointEntity, kNasty);
             // The dialed-out joining method is expected to come out as the text "dialed-out"
             // inside ci:endpoint.
             m.data.addUser.joiningMethod = JOINING_METHOD_DIALED_OUT;
             return m;
         },
         {{"/c:request/@from", kNasty},
          {"/c:request/@requestId", "17"},
          {"/c:request/c:addUser/c:conferenceKeys/@confEntity", "sip:to@x;gruu;opaque=app:conf:focus:id:Q"},
          {"/c:request/c:addUser/ci:user/@entity", kNasty},
          {"//ci:roles/ci:entry", "presenter"},
          {"//ci:endpoint/@entity", kNasty},
          {"//ci:endpoint/ci:joining-method", "dialed-out"}}},
        {"addUser request of a lobby-capable client",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_ADD_USER);
             m.data.addUser.role = ROLE_ATTENDEE;
             set(m.data.addUser.endpointEntity, "{E}");
             // The lobby-capable joining method adds a clientInfo block with a lobby-capable flag
             // and exactly one separator, instead of a joining-method element.
             m.data.addUser.joiningMethod = JOINING_METHOD_LOBBY_CAPABLE;
             return m;
         },
         {{"//ci:endpoint/msci:clientInfo/msci2:lobby-capable", "true"},
          {"count(//msci:clientInfo/cis:separator)", "1"},
          {"//ci:roles/ci:entry", "attendee"}}},
        {"addConference request",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_ADD_CONFERENCE);
             // The initialise call fills in defaults. The checks below for autopromote,
             // pstn-lobby-bypass, server-mode, locked and the four entity-views come from those
             // defaults, not from fields this case sets.
             addConferenceDataInitialise(&m.data.addConference);
             set(m.data.addConference.conferenceId, kNasty);
             m.data.addConference.admissionPolicy = ADMISSION_ANONYMOUS;
             return m;
         },
         {{"//ci:conference-info/ci:conference-description/msci:conference-id", kNasty},
          {"//msci:admission-policy", "anonymous"},
          {"//msci:autopromote", "2147483648"},
          {"//msci:pstn-lobby-bypass", "true"},
          {"//msci:server-mode", "14"},
          {"//ci:conference-state/ci:locked", "false"},
          {"count(//msci:conference-view/msci:entity-view)", "4"}}},
        {"deleteConference request",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_DELETE_CONFERENCE);
             set(m.data.deleteConference.conferenceId, kNasty);
             return m;
         },
         {{"count(/c:request/c:deleteConference/*)", "1"},
          {"/c:request/c:deleteConference/c:conferenceKeys/@msci:conference-id", kNasty}}},
        {"getAvailableMcuTypes request",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_GET_AVAILABLE_MCU_TYPES);
             getAvailableMcuTypesDataInitialise(&m.data.getAvailableMcuTypes);
             m.data.getAvailableMcuTypes.serverMode = 14;
             return m;
         },
         {{"/c:request/c:getAvailableMcuTypes/@server-mode", "14"}}},
        {"getConference request",
         [] { return makeMessage(TYPE_REQUEST, METHOD_GET_CONFERENCE); },
         {{"/c:request/c:getConference/c:conferenceKeys/@confEntity", "sip:to@x;gruu;opaque=app:conf:focus:id:Q"}}},
        {"getEncryptionKey request",
         [] { return makeMessage(TYPE_REQUEST, METHOD_GET_ENCRYPTION_KEY); },
         {{"count(/c:request/c:getEncryptionKey)", "1"}}},
        {"modifyEndpoint request with client recording",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_MODIFY_ENDPOINT);
             set(m.data.modifyEndpoint.confEntity, "sip:c@x");
             set(m.data.modifyEndpoint.userEntity, kNasty);
             set(m.data.modifyEndpoint.endpointEntity, "{E&}");
             // Client recording adds one client-recording element and two separators. Without it,
             // the request in the next case is expected to leave ci:endpoint with no children.
             m.data.modifyEndpoint.clientRecording = true;
             return m;
         },
         {{"//c:endpointKeys/@userEntity", kNasty},
          {"//c:endpointKeys/@endpointEntity", "{E&}"},
          {"//ci:endpoint/@entity", "{E&}"},
          {"count(//ci:endpoint/msci:client-recording)", "1"},
          {"count(//ci:endpoint/cis:separator)", "2"}}},
        {"modifyEndpoint request without client recording",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_MODIFY_ENDPOINT);
             set(m.data.modifyEndpoint.endpointEntity, "{E}");
             return m;
         },
         {{"count(//ci:endpoint/*)", "0"}}},
        {"modifyEndpointMedia request",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_MODIFY_ENDPOINT_MEDIA);
             set(m.data.modifyEndpointMedia.mcuUri, kNasty);
             set(m.data.modifyEndpointMedia.endpointEntity, "{E}");
             // This media mode is expected to give status recvonly and ingress filter "unblock",
             // and the mediaKeys carry mediaId "1".
             m.data.modifyEndpointMedia.mediaMode = MEDIA_MODE_RECVONLY_UNBLOCKED;
             return m;
         },
         {{"/c:request/c:modifyEndpointMedia/@mscp:mcuUri", kNasty},
          {"//c:mediaKeys/@mediaId", "1"},
          {"//ci:media/ci:status", "recvonly"},
          {"//ci:media/msci:media-ingress-filter", "unblock"}}},
        {"modifyConference request",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_MODIFY_CONFERENCE);
             set(m.data.modifyConference.confEntity, kNasty);
             set(m.data.modifyConference.mcuUri, "sip:c@x;av");
             // Blocking attendees is expected to give four rule elements. In the second rule set,
             // mayModifyOwnFilters is false and the ingress filter is block.
             m.data.modifyConference.filtersMode = FILTERS_MODE_BLOCK_ATTENDEES;
             return m;
         },
         {{"//ci:conference-info/@entity", kNasty},
          {"//msci:entity-view/@entity", "sip:c@x;av"},
          {"//msci:mayModifyOwnFilters[2]/msci:value", "false"},
          {"//msci:initialFilters[2]/msci:ingressFilter", "block"},
          {"count(//msci:mediaFiltersRules/*)", "4"}}},
        {"modifyEndpointMedia request, send and receive blocked",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_MODIFY_ENDPOINT_MEDIA);
             set(m.data.modifyEndpointMedia.mcuUri, "sip:mcu@x");
             m.data.modifyEndpointMedia.mediaMode = MEDIA_MODE_SENDRECV_BLOCKED;
             return m;
         },
         {{"//ci:media/ci:type", "audio"},
          {"//ci:media/ci:status", "sendrecv"},
          {"//ci:media/msci:media-ingress-filter", "block"}}},
        {"modifyEndpointMedia request without media",
         [] { return makeMessage(TYPE_REQUEST, METHOD_MODIFY_ENDPOINT_MEDIA); },
         {{"count(//ci:media)", "0"}, {"count(//c:mediaKeys)", "1"}}},
        {"modifyConference request unblocking",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_MODIFY_CONFERENCE);
             m.data.modifyConference.filtersMode = FILTERS_MODE_UNBLOCK;
             return m;
         },
         {{"//msci:mayModifyOwnFilters[2]/msci:value", "true"},
          {"//msci:initialFilters[1]/msci:role", "presenter"},
          {"//msci:initialFilters[1]/msci:ingressFilter", "unblock"}}},
        {"modifyConference request without rules",
         [] { return makeMessage(TYPE_REQUEST, METHOD_MODIFY_CONFERENCE); },
         {{"count(//msci:mediaFiltersRules/*)", "0"}}},
        {"ping request", [] { return makeMessage(TYPE_REQUEST, METHOD_PING); }, {{"count(/c:request/c:ping)", "1"}}},
        {"resolveConference request",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_RESOLVE_CONFERENCE);
             set(m.data.resolveConference.pstnMeetingId, "12<34>");
             return m;
         },
         {{"/c:request/c:resolveConference/c:pstn-meeting-id", "12<34>"}}},
        {"addUser response",
         [] {
             Message m = makeMessage(TYPE_RESPONSE, METHOD_ADD_USER, CODE_SUCCESS);
             AddUserData& d = m.data.addUser;
             set(d.confEntity, "sip:c@x");
             set(d.userEntity, kNasty);
             set(d.displayText, kNasty);
             d.role = ROLE_ATTENDEE;
             set(d.endpointEntity, "{E}");
             set(d.endpointUri, kNasty);
             d.joiningMethod = JOINING_METHOD_DIALED_IN;
             set(d.mcuServerUri, "sip:mcu@x");
             set(d.mcuConferenceUri, kNasty);
             return m;
         },
         {{"/c:response/@code", "success"},
          {"/c:response/@from", kNasty},
          {"//c:addUser/ci:user/@entity", kNasty},
          {"//ci:user/ci:display-text", kNasty},
          {"//ci:endpoint/@msci:endpoint-uri", kNasty},
          {"//ci:endpoint/ci:joining-method", "dialed-in"},
          {"//mscp:connection-info/mscp:entry[1]/mscp:value", "sip:mcu@x"},
          {"//mscp:connection-info/mscp:entry[2]/mscp:value", kNasty}}},
        {"addUser failure response",
         [] {
             Message m = makeMessage(TYPE_RESPONSE, METHOD_ADD_USER, CODE_FAILURE);
             // The raw number 2 is used instead of a named constant, so this case pins the mapping
             // from that value to "otherFailure". It also expects no ci:user to be written for a
             // failure response.
             m.data.addUser.reason = 2;
             return m;
         },
         {{"//c:addUser/@reason", "otherFailure"}, {"count(//ci:user)", "0"}}},
        {"deleteConference response",
         [] { return makeMessage(TYPE_RESPONSE, METHOD_DELETE_CONFERENCE, CODE_SUCCESS); },
         {{"count(/c:response/c:deleteConference)", "1"}}},
        {"deleteConference failure response",
         [] {
             Message m = makeMessage(TYPE_RESPONSE, METHOD_DELETE_CONFERENCE, CODE_FAILURE);
             m.data.deleteConference.reason = REASON_CONFERENCE_DOES_NOT_EXIST;
             return m;
         },
         {{"/c:response/c:deleteConference/@reason", "conferenceDoesNotExist"}}},
        {"getAvailableMcuTypes response",
         [] {
             Message m = makeMessage(TYPE_RESPONSE, METHOD_GET_AVAILABLE_MCU_TYPES, CODE_SUCCESS);
             // 0x81 has two bits set, and two mcu-type entries are expected, audio-video first and
             // then web-external.
             m.data.getAvailableMcuTypes.mcuTypes = 0x81;
             return m;
         },
         {{"count(//c:mcu-type)", "2"},
          {"//c:mcu-types/c:mcu-type[1]", "audio-video"},
          {"//c:mcu-types/c:mcu-type[2]", "web-external"}}},
        {"getConference failure response",
         [] {
             Message m = makeMessage(TYPE_RESPONSE, METHOD_GET_CONFERENCE, CODE_FAILURE);
             m.data.getConference.reason = REASON_INVALID_ENCRYPTION_KEY;
             return m;
         },
         {{"/c:response/c:getConference/@reason", "invalidEncryptionKey"}}},
        {"getConference response with conference information",
         [info] {
             Message m = makeMessage(TYPE_RESPONSE, METHOD_GET_CONFERENCE, CODE_SUCCESS);
             m.data.getConference.conferenceInfo = info;
             return m;
         },
         {{"//c:getConference/ci:conference-info/@entity", "sip:c@x;a&b"},
          {"//ci:conference-info/@version", "2"},
          {"//ci:conference-description/ci:subject", "<Q&A> \"now\" 'ok'"},
          {"//ci:conf-uris/ci:entry/ci:uri", "sip:c@x;av"},
          {"//ci:conf-uris/ci:entry/ci:purpose", "audio-video"},
          {"//ci:conference-description/msci:conference-id", "ID7"},
          {"//ci:conference-description/msci:server-mode", "14"},
          {"//ci:conference-description/msci:admission-policy", "closedAuthenticated"},
          {"//ci:users/ci:user/@entity", "sip:u@x"},
          {"//ci:users/ci:user/ci:display-text", "U & V"},
          {"//ci:user/ci:endpoint/@msci:endpoint-uri", "sip:u@x;ep"}}},
        {"addConference response with conference information",
         [info] {
             Message m = makeMessage(TYPE_RESPONSE, METHOD_ADD_CONFERENCE, CODE_SUCCESS);
             set(m.data.addConference.conferenceInstance, kNasty);
             m.data.addConference.conferenceInfo = info;
             return m;
         },
         {{"/c:response/c:addConference/@mscp:conferenceInstance", kNasty},
          {"//c:addConference/ci:conference-info/ci:conference-description/ci:subject", "<Q&A> \"now\" 'ok'"},
          {"//ci:users/ci:user/ci:roles/ci:entry", "attendee"}}},
        {"ping response", [] { return makeMessage(TYPE_RESPONSE, METHOD_PING, CODE_PENDING); },
         {{"/c:response/@code", "pending"}, {"count(/c:response/c:ping)", "1"}}},
        {"mcus-info notification",
         [] {
             // Notifications put notificationId on the root instead of requestId. The mcus-info
             // status is never set here, so "normal" is what the zeroed field must produce.
             Message m = makeMessage(TYPE_NOTIFY, METHOD_MCUS_INFO);
             set(m.notificationId, "n<1>");
             set(m.data.mcusInfo.vendor, kNasty);
             return m;
         },
         {{"/c:notify/@notificationId", "n<1>"},
          {"/c:notify/c:mcus-info/c:entry/@entity", kNasty},
          {"//c:entry/c:status", "normal"},
          {"//c:entry/c:vendor", kNasty}}},
    };

    for (const WritableCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Inside the loop, a failed ASSERT returns from the whole test function, so any later
        // cases are not run.
        const Written w = write(c.build());
        ASSERT_TRUE(w.ok);
        ASSERT_FALSE(w.truncated);
        // Every message carries kNasty in its from attribute. If the string appears raw anywhere,
        // some text went out unescaped.
        EXPECT_EQ(w.text.find(kNasty), std::string::npos) << "unescaped text";
        std::vector<std::string> xpaths;
        for (const auto& check : c.checks)
            xpaths.push_back(check.first);
        // All XPaths for a case go to lxml in one call, and the values come back in the same
        // order.
        const LxmlResult r = queryWithLxml(w.text, xpaths);
        ASSERT_TRUE(r.parsed) << r.error << "\n" << w.text;
        // The size is checked before indexing, so a short result from lxml fails cleanly instead
        // of reading past the end.
        ASSERT_EQ(r.values.size(), c.checks.size());
        for (size_t i = 0; i < c.checks.size(); ++i)
            EXPECT_EQ(r.values[i], c.checks[i].second) << c.checks[i].first;
        // This is a second, independent parser that must also accept the exact bytes lxml read.
        EXPECT_TRUE(xmllintAccepts(w.text)) << w.text;
    }
}

TEST_F(C3pWriterTest, RefusalsLeaveFalse)
{
    // Each case must make writeMessage return false. Whatever text ends up in the buffer is
    // ignored.
    struct Case
    {
        const char* name;
        std::function<Message()> build;
    } cases[] = {
        {"unknown type", [] { return makeMessage(static_cast<Type>(4), METHOD_PING); }},
        {"invalid type", [] { return makeMessage(TYPE_INVALID, METHOD_PING); }},
        {"request of method deleteUser", [] { return makeMessage(TYPE_REQUEST, METHOD_DELETE_USER); }},
        {"request of method getConferences", [] { return makeMessage(TYPE_REQUEST, METHOD_GET_CONFERENCES); }},
        {"request of method mcusInfo", [] { return makeMessage(TYPE_REQUEST, METHOD_MCUS_INFO); }},
        {"request of an unknown method", [] { return makeMessage(TYPE_REQUEST, static_cast<Method>(16)); }},
        {"addUser request without role",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_ADD_USER);
             set(m.data.addUser.endpointEntity, "{E}");
             m.data.addUser.joiningMethod = JOINING_METHOD_DIALED_IN;
             // Each addUser request here is missing one of role, endpoint entity or joining
             // method, and each missing field is enough for a refusal.
             return m;
         }},
        {"addUser request without endpoint entity",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_ADD_USER);
             m.data.addUser.role = ROLE_ATTENDEE;
             m.data.addUser.joiningMethod = JOINING_METHOD_DIALED_IN;
             return m;
         }},
        {"addUser request without joining method",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_ADD_USER);
             m.data.addUser.role = ROLE_ATTENDEE;
             set(m.data.addUser.endpointEntity, "{E}");
             return m;
         }},
        {"getAvailableMcuTypes request in server mode 15",
         [] {
             Message m = makeMessage(TYPE_REQUEST, METHOD_GET_AVAILABLE_MCU_TYPES);
             // Server mode 15 is refused, while 14 is accepted in the writable cases.
             m.data.getAvailableMcuTypes.serverMode = 15;
             return m;
         }},
        {"resolveConference request without meeting id",
         [] { return makeMessage(TYPE_REQUEST, METHOD_RESOLVE_CONFERENCE); }},
        {"response without code", [] { return makeMessage(TYPE_RESPONSE, METHOD_PING); }},
        {"response of an unwritable method",
         [] { return makeMessage(TYPE_RESPONSE, METHOD_MODIFY_ENDPOINT, CODE_SUCCESS); }},
        {"addUser response without role",
         [] {
             Message m = makeMessage(TYPE_RESPONSE, METHOD_ADD_USER, CODE_SUCCESS);
             set(m.data.addUser.endpointEntity, "{E}");
             m.data.addUser.joiningMethod = JOINING_METHOD_DIALED_IN;
             return m;
         }},
        {"addUser response with a lobby-capable joining method",
         [] {
             // The lobby-capable joining method is accepted in an addUser request but refused in
             // an addUser response.
             Message m = makeMessage(TYPE_RESPONSE, METHOD_ADD_USER, CODE_SUCCESS);
             m.data.addUser.role = ROLE_ATTENDEE;
             set(m.data.addUser.endpointEntity, "{E}");
             m.data.addUser.joiningMethod = JOINING_METHOD_LOBBY_CAPABLE;
             return m;
         }},
        {"addConference response without document",
         [] { return makeMessage(TYPE_RESPONSE, METHOD_ADD_CONFERENCE, CODE_SUCCESS); }},
        {"getConference response without document",
         [] { return makeMessage(TYPE_RESPONSE, METHOD_GET_CONFERENCE, CODE_SUCCESS); }},
        {"deleteConference pending response",
         [] { return makeMessage(TYPE_RESPONSE, METHOD_DELETE_CONFERENCE, CODE_PENDING); }},
        {"deleteConference failure without reason",
         [] { return makeMessage(TYPE_RESPONSE, METHOD_DELETE_CONFERENCE, CODE_FAILURE); }},
        {"notification of another method", [] { return makeMessage(TYPE_NOTIFY, METHOD_PING); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Only the return value is checked, so a partly written buffer does not matter here.
        EXPECT_FALSE(write(c.build()).ok);
    }

    // An unwritable conference-info refuses its response.
    Rfc4575::ConferenceInfoData* info = conferenceInfo();
    ASSERT_NE(info, nullptr);
    DocumentHolder holder(info);
    // One unknown admission policy deep inside the document is enough to refuse the whole
    // response.
    info->description.admissionPolicy = Rfc4575::ADMISSION_POLICY_UNKNOWN;
    Message m = makeMessage(TYPE_RESPONSE, METHOD_GET_CONFERENCE, CODE_SUCCESS);
    m.data.getConference.conferenceInfo = info;
    EXPECT_FALSE(write(m).ok);
}

// These comparisons are byte-exact. Changing attribute order, namespace declarations, the CRLF
// after the root start tag, or spacing before "/>" breaks them.
TEST_F(C3pWriterTest, ExactShapes)
{
    Message m = makeMessage(TYPE_REQUEST, METHOD_GET_AVAILABLE_MCU_TYPES);
    set(m.from, "sip:f@x");
    getAvailableMcuTypesDataInitialise(&m.data.getAvailableMcuTypes);
    m.data.getAvailableMcuTypes.serverMode = 14;
    Written w = write(m);
    ASSERT_TRUE(w.ok);
    // The body element is self-closed with a space before "/>". The failure reason further down
    // has no space before "/>", so the two forms come from different write paths.
    EXPECT_EQ(w.text, "<?xml version=\"1.0\" encoding=\"utf-8\"?><request C3PVersion=\"1\" "
                      "to=\"sip:to@x;gruu;opaque=app:conf:focus:id:Q\" from=\"sip:f@x\" requestId=\"17\" "
                      "xmlns=\"urn:ietf:params:xml:ns:cccp\" xmlns:ci=\"urn:ietf:params:xml:ns:conference-info\" "
                      ">\r\n<getAvailableMcuTypes server-mode=\"14\" /></request>");

    // Assigning a new message replaces every field, so nothing from the first message carries
    // over.
    m = makeMessage(TYPE_RESPONSE, METHOD_ADD_USER, CODE_FAILURE);
    m.data.addUser.reason = REASON_CONFERENCE_DOES_NOT_EXIST;
    w = write(m);
    ASSERT_TRUE(w.ok);
    EXPECT_NE(w.text.find(">\r\n<addUser reason=\"conferenceDoesNotExist\"/></response>"), std::string::npos);
}

TEST_F(C3pWriterTest, FocusUris)
{
    char out[128];
    // Replacing turns ":focus:" into the new purpose. Prefixing, on the next line, puts the
    // purpose in front and keeps "focus".
    ASSERT_TRUE(replaceFocusWith(out, sizeof(out), "sip:o@x;gruu;opaque=app:conf:focus:id:K7", "audio-video"));
    EXPECT_STREQ(out, "sip:o@x;gruu;opaque=app:conf:audio-video:id:K7");
    ASSERT_TRUE(prefixFocusWith(out, sizeof(out), "sip:o@x;gruu;opaque=app:conf:focus:id:K7", "audio-video"));
    EXPECT_STREQ(out, "sip:o@x;gruu;opaque=app:conf:audio-video:focus:id:K7");
    set(out, "unchanged");
    // A URI without a focus segment returns false and leaves the output buffer exactly as it was.
    EXPECT_FALSE(replaceFocusWith(out, sizeof(out), "sip:o@x;gruu;opaque=app:conf:chat:id:K7", "audio-video"));
    EXPECT_STREQ(out, "unchanged");
    char small[12];
    // The input has no "opaque=app" part, yet it still matches. With a 12-byte buffer, the result
    // is cut to 11 characters plus the terminator, and the call still returns true.
    ASSERT_TRUE(replaceFocusWith(small, sizeof(small), "sip:o@x;conf:focus:id:K7", "audio-video"));
    EXPECT_STREQ(small, "sip:o@x;con");
}

TEST_F(C3pWriterTest, TextForms)
{
    EXPECT_STREQ(methodToString(METHOD_RESOLVE_CONFERENCE), "ResolveConference");
    // Unknown values give an empty string, not null, so callers can print the result without
    // checking it.
    EXPECT_STREQ(methodToString(static_cast<Method>(16)), "");
    EXPECT_STREQ(typeToString(TYPE_NOTIFY), "Notify");
    EXPECT_STREQ(typeToString(static_cast<Type>(4)), "");
}

} // namespace
