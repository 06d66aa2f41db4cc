/*
 * Turns a C3P XML body, fed in chunks, into a C3p::Message by answering the start, text and end
 * callbacks of an expat-based parser whose client is this object. A single m_state walks from the
 * root, to the method element, to its children, up to a done state and then S_COMPLETE. Any breach
 * of the expected shape moves m_state to S_FAILED, and everything after that is ignored. Text of
 * value-bearing elements gathers in a scratch buffer that is cleared at element ends. A
 * conference-info subtree is forwarded to m_embedded, and its extracted record is held in
 * m_conferenceInfo until getMessage hands it out. Calls go processData per chunk, then getMessage,
 * then resetParser before the next message.
 */
#include "protocols/sip/conference_control/c3p_parser.h"

#include <cstring>

#include "common/text_utils/zq_string_utils.h"

namespace C3p
{

namespace
{

// Parser states; 1 failed, 34 complete.
enum : uint32_t
{
    // The numeric order matters. elementStart ignores states above S_RESOLVE_CONFERENCE.
    // elementEnd ignores states below S_ADD_CONFERENCE or above S_RESPONSE_DONE. A new state must
    // fall inside the right ranges.
    S_ROOT = 0,
    S_FAILED = 1,
    S_REQUEST = 2,
    S_ADD_CONFERENCE = 3,
    S_ADD_CONFERENCE_INFO = 4,
    S_ADD_USER = 5,
    S_ADD_USER_KEYS = 6,
    S_USER = 7,
    S_USER_DISPLAY_TEXT = 8,
    S_ROLES = 9,
    S_ROLE_ENTRY = 10,
    S_ENDPOINT = 11,
    S_JOINING_METHOD = 12,
    S_DELETE_CONFERENCE = 13,
    S_DELETE_CONFERENCE_KEYS = 14,
    S_DELETE_USER = 15,
    S_USER_KEYS = 16,
    S_GET_AVAILABLE_MCU_TYPES = 17,
    S_GET_CONFERENCE = 18,
    S_GET_CONFERENCE_KEYS = 19,
    S_NOTIFY = 20,
    S_GET_CONFERENCES = 21,
    S_GET_CONFERENCING_CAPABILITIES = 22,
    S_MODIFY_ENDPOINT = 23,
    S_ENDPOINT_KEYS = 24,
    S_REQUEST_DONE = 25,
    S_RESPONSE = 26,
    S_ADD_USER_RESPONSE = 27,
    S_GET_CONFERENCE_RESPONSE = 28,
    S_GET_CONFERENCE_INFO = 29,
    S_ADD_CONFERENCE_RESPONSE = 30,
    S_RESOLVE_CONFERENCE = 31,
    S_RESOLVE_CONFERENCE_ID = 32,
    S_RESPONSE_DONE = 33,
    S_COMPLETE = 34,
};

// Case-sensitive test of a length-bounded name or value, which need not be NUL-terminated, against
// a literal.
bool is(const char* name, size_t length, const char* literal)
{
    return zq_string_compare_case_sensitive(name, static_cast<uint32_t>(length), literal) == 0;
}

using Attribute = Xml::XmlParserClient::ElementAttribute;

// Copies the first attribute of that local name, cut at the field's size.
template <size_t N>
void copyAttribute(char (&field)[N], const Attribute* attributes, uint32_t count, const char* name)
{
    // When nothing matches, the field keeps its earlier value, which is why records are
    // initialised before attributes are copied.
    for (uint32_t i = 0; i < count; ++i)
    {
        if (is(attributes[i].name, attributes[i].name_length, name))
        {
            zq_string_copy(field, N, attributes[i].value, static_cast<uint32_t>(attributes[i].value_length));
            return;
        }
    }
}

// Returns the first attribute of that name, or null; later duplicates are never looked at.
const Attribute* findAttribute(const Attribute* attributes, uint32_t count, const char* name)
{
    for (uint32_t i = 0; i < count; ++i)
        if (is(attributes[i].name, attributes[i].name_length, name))
            return &attributes[i];
    return nullptr;
}

} // namespace

// resetParser sets every field the callbacks read, so a new Parser starts in S_ROOT.
Parser::Parser() : m_embedded(nullptr)
{
    m_xmlParser.setClient(this);
    resetParser();
}

Parser::~Parser()
{
    // Detaches from the XML parser so it keeps no pointer to this object.
    m_xmlParser.setClient(nullptr);
}

bool Parser::processData(const char* data, unsigned length, bool last)
{
    const bool ok = m_xmlParser.parse(data, length, last, nullptr, nullptr);
    // A message already complete stands: a resolveConference response may end
    // without its closing response tag, which the final chunk reports as an error.
    if (!ok && m_state != S_COMPLETE)
        m_xmlFailed = true;
    // The raw parse result is returned even when a completed message stands; getMessage decides
    // whether the message is usable.
    return ok;
}

// A message is delivered only after S_COMPLETE, with no recorded XML error and with both to and
// from set. For an addConference request or a getConference response, the conference-info record
// moves to out and is forgotten here. The caller then owns it, and a second call returns false for
// those methods.
bool Parser::getMessage(Message* out)
{
    // Bytes expat still holds back may complete the message.
    if (m_state != S_COMPLETE && m_state != S_FAILED && !m_xmlFailed && !m_xmlParser.flush())
        m_xmlFailed = m_state != S_COMPLETE;
    if (m_state != S_COMPLETE || m_xmlFailed || m_to[0] == '\0' || m_from[0] == '\0')
        return false;
    out->type = m_type;
    out->code = m_code;
    out->method = m_method;
    out->requestId = m_requestId;
    // No notification id is read from the XML.
    out->notificationId[0] = '\0';
    zq_string_copy(out->to, sizeof(out->to), m_to);
    zq_string_copy(out->from, sizeof(out->from), m_from);
    // Raw copy of the union; the conferenceInfo pointer is replaced below for the methods that
    // carry one.
    memcpy(&out->data, &m_data, sizeof(m_data));
    if (m_type == TYPE_RESPONSE && m_method == METHOD_GET_CONFERENCE)
    {
        out->data.getConference.conferenceInfo = m_conferenceInfo;
        m_conferenceInfo = nullptr;
        // False when no conference-info was parsed, although out has already been filled.
        return out->data.getConference.conferenceInfo != nullptr;
    }
    if (m_type == TYPE_REQUEST && m_method == METHOD_ADD_CONFERENCE)
    {
        out->data.addConference.conferenceInfo = m_conferenceInfo;
        m_conferenceInfo = nullptr;
        return out->data.addConference.conferenceInfo != nullptr;
    }
    if (m_type == TYPE_REQUEST && m_method == METHOD_ADD_USER)
        return m_rolesSeen;
    return true;
}

// Must run between messages. It returns to S_ROOT, zeroes the union and destroys a conference-info
// record not yet handed out. It also resets both the embedded parser and the XML parser.
void Parser::resetParser()
{
    m_type = TYPE_INVALID;
    m_method = METHOD_INVALID;
    m_code = CODE_NONE;
    m_requestId = 0;
    m_state = S_ROOT;
    m_to[0] = '\0';
    m_from[0] = '\0';
    m_scratchUsed = 0;
    m_scratch[0] = '\0';
    m_rolesSeen = false;
    m_depth = 0;
    m_embeddedDepth = 0;
    m_xmlFailed = false;
    memset(&m_data, 0, sizeof(m_data));
    if (m_conferenceInfo)
    {
        m_conferenceInfo->destroy();
        m_conferenceInfo = nullptr;
    }
    m_embedded.resetParser();
    m_xmlParser.reset();
}

// Fails when requestId is missing or parseToUnsigned rejects it as a base-10 number.
bool Parser::setRequestId(const ElementAttribute* attributes, uint32_t count)
{
    const Attribute* a = findAttribute(attributes, count, "requestId");
    return a != nullptr && parseToUnsigned(&m_requestId, a->value, a->value_length, 10);
}

// Succeeds as soon as both to and from are set, and attributes after that point are not examined.
// A repeated to or from before that point fails, as does a root lacking either. Both fields must
// be empty on entry, which resetParser ensures.
bool Parser::setToAndFrom(const ElementAttribute* attributes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const Attribute& a = attributes[i];
        char* field = is(a.name, a.name_length, "to")     ? m_to
                      : is(a.name, a.name_length, "from") ? m_from
                                                          : nullptr;
        if (field == nullptr)
            continue;
        if (field[0] != '\0')
            return false; // given twice
        zq_string_copy(field, kText1023, a.value, static_cast<uint32_t>(a.value_length));
        if (m_to[0] != '\0' && m_from[0] != '\0')
            return true;
    }
    return false;
}

// Joins character data that arrives over several callbacks for one element. The sum is widened to
// 64 bits so it cannot wrap before the check. With 10 bytes used and a 4-byte chunk, m_scratchUsed
// becomes 14 and byte 14 gets the terminator.
bool Parser::writeToScratchBuffer(const char* data, unsigned length)
{
    if (m_scratchUsed + static_cast<uint64_t>(length) > kScratchSize)
        return false;
    memcpy(m_scratch + m_scratchUsed, data, length);
    m_scratchUsed += length;
    m_scratch[m_scratchUsed] = '\0';
    return true;
}

// S_FAILED holds until resetParser. elementStart returns at once, elementEnd returns because the
// state is below S_ADD_CONFERENCE, and bodyData falls to its default.
void Parser::fail()
{
    m_state = S_FAILED;
}

// Nothing to do; completeness is judged from m_state in getMessage.
void Parser::payloadComplete()
{
}

void Parser::payloadAborted()
{
}

// ---- element starts ----

void Parser::startRoot(const char* name, size_t n, const ElementAttribute* attributes, uint32_t count)
{
    const bool request = is(name, n, "request");
    if (!request && !is(name, n, "response"))
        return; // any other root never completes
    m_type = request ? TYPE_REQUEST : TYPE_RESPONSE;
    // Requests and responses alike need a decimal requestId plus both to and from.
    if (!setRequestId(attributes, count) || !setToAndFrom(attributes, count))
        return fail();
    if (request)
    {
        m_state = S_REQUEST;
        return;
    }
    // A response needs a code attribute of exactly success, pending or failure; any other value,
    // or none, fails.
    const Attribute* code = findAttribute(attributes, count, "code");
    if (code && is(code->value, code->value_length, "success"))
        m_code = CODE_SUCCESS;
    else if (code && is(code->value, code->value_length, "pending"))
        m_code = CODE_PENDING;
    else if (code && is(code->value, code->value_length, "failure"))
        m_code = CODE_FAILURE;
    else
        return fail();
    m_state = S_RESPONSE;
}

void Parser::startRequestMethod(const char* name, size_t n, const ElementAttribute* attributes, uint32_t count)
{
    // Each branch sets m_method, initialises the matching union member before copying attributes,
    // and moves to that method's state. An unknown element name fails the message.
    if (is(name, n, "addConference"))
    {
        m_method = METHOD_ADD_CONFERENCE;
        addConferenceDataInitialise(&m_data.addConference);
        // Stays empty when the attribute is absent, because the initialiser cleared it.
        copyAttribute(m_data.addConference.conferenceInstance, attributes, count, "conferenceInstance");
        m_state = S_ADD_CONFERENCE;
    }
    else if (is(name, n, "addUser"))
    {
        m_method = METHOD_ADD_USER;
        addUserDataInitialise(&m_data.addUser);
        m_state = S_ADD_USER;
    }
    else if (is(name, n, "deleteConference"))
    {
        m_method = METHOD_DELETE_CONFERENCE;
        deleteConferenceDataInitialise(&m_data.deleteConference);
        m_state = S_DELETE_CONFERENCE;
    }
    else if (is(name, n, "deleteUser"))
    {
        m_method = METHOD_DELETE_USER;
        deleteUserDataInitialise(&m_data.deleteUser);
        m_state = S_DELETE_USER;
    }
    else if (is(name, n, "getAvailableMcuTypes"))
    {
        m_method = METHOD_GET_AVAILABLE_MCU_TYPES;
        getAvailableMcuTypesDataInitialise(&m_data.getAvailableMcuTypes);
        // Without the attribute, serverMode keeps its default of 13. A value that does not parse,
        // or that is not 13 or 14, fails.
        if (const Attribute* mode = findAttribute(attributes, count, "server-mode"))
        {
            uint16_t value = 0;
            if (!parseToUnsigned(&value, mode->value, mode->value_length, 10) || (value != 13 && value != 14))
                return fail();
            m_data.getAvailableMcuTypes.serverMode = value;
        }
        m_state = S_GET_AVAILABLE_MCU_TYPES;
    }
    else if (is(name, n, "getConference"))
    {
        m_method = METHOD_GET_CONFERENCE;
        getConferenceDataInitialise(&m_data.getConference);
        m_state = S_GET_CONFERENCE;
    }
    else if (is(name, n, "getConferences"))
    {
        m_method = METHOD_GET_CONFERENCES;
        getConferencesDataInitialise(&m_data.getConferences);
        if (const Attribute* s = findAttribute(attributes, count, "static"))
        {
            if (is(s->value, s->value_length, "true"))
                m_data.getConferences.isStatic = true;
            else if (is(s->value, s->value_length, "false"))
                m_data.getConferences.isStatic = false;
            else
                return fail();
        }
        m_state = S_GET_CONFERENCES;
    }
    else if (is(name, n, "getConferencingCapabilities"))
    {
        // The record has no members, so nothing is initialised.
        m_method = METHOD_GET_CONFERENCING_CAPABILITIES;
        m_state = S_GET_CONFERENCING_CAPABILITIES;
    }
    else if (is(name, n, "modifyEndpoint"))
    {
        m_method = METHOD_MODIFY_ENDPOINT;
        modifyEndpointInitialise(&m_data.modifyEndpoint);
        m_state = S_MODIFY_ENDPOINT;
    }
    else
    {
        fail();
    }
}

void Parser::startResponseMethod(const char* name, size_t n, const ElementAttribute* attributes, uint32_t count)
{
    // Response methods get states separate from request ones, so their children follow different
    // rules. Any other method name fails.
    if (is(name, n, "addUser"))
    {
        m_method = METHOD_ADD_USER;
        addUserDataInitialise(&m_data.addUser);
        m_state = S_ADD_USER_RESPONSE;
    }
    else if (is(name, n, "getConference"))
    {
        m_method = METHOD_GET_CONFERENCE;
        getConferenceDataInitialise(&m_data.getConference);
        m_state = S_GET_CONFERENCE_RESPONSE;
    }
    else if (is(name, n, "addConference"))
    {
        m_method = METHOD_ADD_CONFERENCE;
        addConferenceDataInitialise(&m_data.addConference);
        m_state = S_ADD_CONFERENCE_RESPONSE;
    }
    else if (is(name, n, "resolveConference"))
    {
        m_method = METHOD_RESOLVE_CONFERENCE;
        ResolveConferenceResponse& d = m_data.resolveConferenceResponse;
        resolveConferenceResponseInitialise(&d);
        // An unrecognised reason string is ignored and leaves RESOLVE_REASON_NONE.
        if (const Attribute* reason = findAttribute(attributes, count, "reason"))
        {
            if (is(reason->value, reason->value_length, "pstnMeetingIdNotFound"))
                d.reason = RESOLVE_REASON_PSTN_MEETING_ID_NOT_FOUND;
            else if (is(reason->value, reason->value_length, "unauthorized"))
                d.reason = RESOLVE_REASON_UNAUTHORIZED;
            else if (is(reason->value, reason->value_length, "otherFailure"))
                d.reason = RESOLVE_REASON_OTHER_FAILURE;
        }
        if (const Attribute* entity = findAttribute(attributes, count, "entity"))
        {
            // A long entity fails rather than being cut: a value_length of 512 or more leaves no
            // room for the terminator, so at most 511 characters pass.
            if (entity->value_length >= sizeof(d.entity))
                return fail();
            zq_string_copy(d.entity, sizeof(d.entity), entity->value, static_cast<uint32_t>(entity->value_length));
        }
        m_state = S_RESOLVE_CONFERENCE;
    }
    else
    {
        fail();
    }
}

// Children other than conferenceKeys and notify leave the state unchanged, so their text and end
// tags pass unnoticed.
void Parser::startGetConferenceChild(const char* name, size_t n, const ElementAttribute* attributes, uint32_t count)
{
    if (is(name, n, "conferenceKeys"))
    {
        copyAttribute(m_data.getConference.confEntity, attributes, count, "confEntity");
        if (m_data.getConference.confEntity[0] == '\0')
            return fail();
        m_state = S_GET_CONFERENCE_KEYS;
    }
    else if (is(name, n, "notify"))
    {
        m_state = S_NOTIFY;
    }
}

void Parser::elementStart(const char* ns, size_t ns_length, const char* name, size_t n,
                          const ElementAttribute* attributes, uint32_t count)
{
    // Every element is counted, even ignored ones, so an embedded conference-info end can be
    // matched by depth.
    ++m_depth;
    if (m_state == S_FAILED || m_state > S_RESOLVE_CONFERENCE)
        return;
    switch (m_state)
    {
    case S_ROOT:
        return startRoot(name, n, attributes, count);
    case S_REQUEST:
        return startRequestMethod(name, n, attributes, count);
    case S_ADD_CONFERENCE:
    case S_GET_CONFERENCE_RESPONSE:
        if (is(name, n, "conference-info"))
        {
            // m_depth already counts this element, so m_embeddedDepth equals the depth its end
            // will report. The start tag is forwarded too, so the embedded parser sees the whole
            // subtree.
            m_embedded.resetParser();
            m_embeddedDepth = m_depth;
            m_embedded.elementStart(ns, ns_length, name, n, attributes, count);
            m_state = m_state == S_ADD_CONFERENCE ? S_ADD_CONFERENCE_INFO : S_GET_CONFERENCE_INFO;
        }
        // Other children of addConference or of a getConference response are ignored.
        return;
    case S_ADD_CONFERENCE_INFO:
    case S_GET_CONFERENCE_INFO:
        return m_embedded.elementStart(ns, ns_length, name, n, attributes, count);
    case S_ADD_USER:
        if (is(name, n, "conferenceKeys"))
        {
            copyAttribute(m_data.addUser.confEntity, attributes, count, "confEntity");
            m_state = S_ADD_USER_KEYS;
        }
        else if (is(name, n, "user"))
        {
            copyAttribute(m_data.addUser.userEntity, attributes, count, "entity");
            m_state = S_USER;
        }
        return;
    case S_ADD_USER_KEYS:
        // conferenceKeys inside addUser may not contain child elements.
        return fail();
    case S_USER:
        if (is(name, n, "roles"))
        {
            // A second roles element fails.
            if (m_rolesSeen)
                return fail();
            m_rolesSeen = true;
            m_state = S_ROLES;
        }
        else if (is(name, n, "endpoint"))
        {
            // endpoint-uri is optional but entity is required; a later endpoint element replaces
            // the entity of an earlier one.
            copyAttribute(m_data.addUser.endpointEntity, attributes, count, "entity");
            copyAttribute(m_data.addUser.endpointUri, attributes, count, "endpoint-uri");
            if (m_data.addUser.endpointEntity[0] == '\0')
                return fail();
            m_state = S_ENDPOINT;
        }
        else if (is(name, n, "display-text"))
        {
            m_state = S_USER_DISPLAY_TEXT;
        }
        return;
    case S_ROLES:
        if (is(name, n, "entry"))
            m_state = S_ROLE_ENTRY;
        return;
    case S_ENDPOINT:
        if (is(name, n, "joining-method"))
            m_state = S_JOINING_METHOD;
        return;
    case S_DELETE_CONFERENCE:
        // deleteConference accepts only conferenceKeys children. Neither key is checked for
        // presence.
        if (!is(name, n, "conferenceKeys"))
            return fail();
        copyAttribute(m_data.deleteConference.conferenceId, attributes, count, "conference-id");
        copyAttribute(m_data.deleteConference.confEntity, attributes, count, "confEntity");
        m_state = S_DELETE_CONFERENCE_KEYS;
        return;
    case S_DELETE_USER:
        if (is(name, n, "userKeys"))
        {
            copyAttribute(m_data.deleteUser.confEntity, attributes, count, "confEntity");
            copyAttribute(m_data.deleteUser.userEntity, attributes, count, "userEntity");
            m_state = S_USER_KEYS;
        }
        else
        {
            // As inside getConference; the request then never completes.
            startGetConferenceChild(name, n, attributes, count);
        }
        return;
    case S_GET_CONFERENCE:
        return startGetConferenceChild(name, n, attributes, count);
    case S_MODIFY_ENDPOINT:
        // endpointKeys must supply all three keys; other children of modifyEndpoint are ignored.
        if (is(name, n, "endpointKeys"))
        {
            ModifyEndpointData& d = m_data.modifyEndpoint;
            copyAttribute(d.confEntity, attributes, count, "confEntity");
            copyAttribute(d.userEntity, attributes, count, "userEntity");
            copyAttribute(d.endpointEntity, attributes, count, "endpointEntity");
            if (d.confEntity[0] == '\0' || d.userEntity[0] == '\0' || d.endpointEntity[0] == '\0')
                return fail();
            m_state = S_ENDPOINT_KEYS;
        }
        return;
    case S_RESPONSE:
        return startResponseMethod(name, n, attributes, count);
    case S_RESOLVE_CONFERENCE:
        // user does not change the state; its entity is copied each time one appears.
        if (is(name, n, "user"))
            copyAttribute(m_data.resolveConferenceResponse.userEntity, attributes, count, "entity");
        else if (is(name, n, "conference-id"))
            m_state = S_RESOLVE_CONFERENCE_ID;
        return;
    default:
        return; // skipped
    }
}

// ---- character data ----

void Parser::bodyData(const char* data, size_t length)
{
    // Only value-bearing states keep text. Text anywhere else, such as whitespace between
    // elements, is dropped.
    switch (m_state)
    {
    case S_ADD_CONFERENCE_INFO:
    case S_GET_CONFERENCE_INFO:
        return m_embedded.bodyData(data, length);
    case S_USER_DISPLAY_TEXT:
    case S_ROLE_ENTRY:
    case S_JOINING_METHOD:
    case S_NOTIFY:
    case S_RESOLVE_CONFERENCE_ID:
        // The first test keeps a size_t length from being cut when narrowed to unsigned.
        // Overflowing the scratch buffer fails the message.
        if (length > kScratchSize || !writeToScratchBuffer(data, static_cast<unsigned>(length)))
            fail();
        return;
    default:
        return;
    }
}

// ---- element ends ----

void Parser::endEmbedded(const char* ns, size_t ns_length, const char* name, size_t n, uint32_t next)
{
    // The end tag goes to the embedded parser first, so its record is finished before extraction.
    // A record from an earlier conference-info is destroyed, so only the last one is kept. A
    // failed extraction fails the message.
    m_embedded.elementEnd(ns, ns_length, name, n);
    if (m_conferenceInfo)
    {
        m_conferenceInfo->destroy();
        m_conferenceInfo = nullptr;
    }
    m_conferenceInfo = m_embedded.extractConferenceData();
    if (m_conferenceInfo == nullptr)
        return fail();
    m_state = next;
}

void Parser::elementEnd(const char* ns, size_t ns_length, const char* name, size_t n)
{
    // The element's own depth, taken before the decrement, for comparison with m_embeddedDepth.
    const uint32_t depth = m_depth;
    if (m_depth > 0)
        --m_depth;
    // Ends in S_ROOT, S_FAILED, S_REQUEST and S_COMPLETE need no handling here.
    if (m_state < S_ADD_CONFERENCE || m_state > S_RESPONSE_DONE)
        return;
    const char* text = m_scratch;
    const uint32_t textLength = m_scratchUsed;
    // The scratch text serves this end only.
    struct ScratchReset
    {
        Parser* parser;
        // Runs on every return below, so text from one element never carries into the next, even
        // when this end does not match.
        ~ScratchReset()
        {
            parser->m_scratchUsed = 0;
            parser->m_scratch[0] = '\0';
        }
    } reset{this};
    auto textIs = [&](const char* literal) { return is(text, textLength, literal); };
    auto ends = [&](const char* literal) { return is(name, n, literal); };

    switch (m_state)
    {
    case S_ADD_CONFERENCE:
        if (ends("addConference"))
            m_state = S_REQUEST_DONE;
        return;
    case S_ADD_CONFERENCE_INFO:
    case S_GET_CONFERENCE_INFO:
        // Only the end at the depth where conference-info began closes it; same-named ends deeper
        // inside are forwarded. Example: request 1, addConference 2, conference-info 3, so only a
        // conference-info end at depth 3 returns to S_ADD_CONFERENCE.
        if (depth == m_embeddedDepth && ends("conference-info"))
            return endEmbedded(ns, ns_length, name, n,
                               m_state == S_ADD_CONFERENCE_INFO ? S_ADD_CONFERENCE : S_GET_CONFERENCE_RESPONSE);
        return m_embedded.elementEnd(ns, ns_length, name, n);
    case S_ADD_USER:
        if (ends("addUser"))
            m_state = S_REQUEST_DONE;
        return;
    case S_ADD_USER_KEYS:
        if (ends("conferenceKeys"))
            m_state = S_ADD_USER;
        return;
    case S_USER:
        if (ends("user"))
            m_state = S_ADD_USER;
        return;
    case S_USER_DISPLAY_TEXT:
        if (ends("display-text"))
        {
            zq_string_copy(m_data.addUser.displayText, sizeof(m_data.addUser.displayText), text, textLength);
            m_state = S_USER;
        }
        return;
    case S_ROLES:
        if (ends("roles"))
            m_state = S_USER;
        return;
    case S_ROLE_ENTRY:
        if (ends("entry"))
        {
            // Text must be exactly attendee or presenter. Each entry overwrites role, so the last
            // entry wins.
            if (textIs("attendee"))
                m_data.addUser.role = ROLE_ATTENDEE;
            else if (textIs("presenter"))
                m_data.addUser.role = ROLE_PRESENTER;
            else
                return fail();
            m_state = S_ROLES;
        }
        return;
    case S_ENDPOINT:
        if (ends("endpoint"))
            m_state = S_USER;
        return;
    case S_JOINING_METHOD:
        if (ends("joining-method"))
        {
            // Only dialed-in and dialed-out are mapped; any other text fails.
            if (textIs("dialed-in"))
                m_data.addUser.joiningMethod = JOINING_METHOD_DIALED_IN;
            else if (textIs("dialed-out"))
                m_data.addUser.joiningMethod = JOINING_METHOD_DIALED_OUT;
            else
                return fail();
            m_state = S_ENDPOINT;
        }
        return;
    case S_DELETE_CONFERENCE:
        if (ends("deleteConference"))
            m_state = S_REQUEST_DONE;
        return;
    case S_DELETE_CONFERENCE_KEYS:
        if (ends("conferenceKeys"))
            m_state = S_DELETE_CONFERENCE;
        return;
    case S_DELETE_USER:
        if (ends("deleteUser"))
        {
            // Both keys must have come from userKeys by the time deleteUser ends.
            if (m_data.deleteUser.confEntity[0] == '\0' || m_data.deleteUser.userEntity[0] == '\0')
                return fail();
            m_state = S_REQUEST_DONE;
        }
        return;
    case S_USER_KEYS:
        if (ends("userKeys"))
            m_state = S_DELETE_USER;
        return;
    case S_GET_AVAILABLE_MCU_TYPES:
        if (ends("getAvailableMcuTypes"))
            m_state = S_REQUEST_DONE;
        return;
    case S_GET_CONFERENCE:
        if (ends("getConference"))
            m_state = S_REQUEST_DONE;
        return;
    case S_GET_CONFERENCE_KEYS:
        if (ends("conferenceKeys"))
            m_state = S_GET_CONFERENCE;
        return;
    case S_NOTIFY:
        if (ends("notify"))
        {
            // Only the exact strings true and false are accepted; without a notify element both
            // flags stay false.
            if (textIs("true") || textIs("false"))
            {
                m_data.getConference.notifyPresent = true;
                m_data.getConference.notify = textIs("true");
            }
            else
            {
                return fail();
            }
            m_state = S_GET_CONFERENCE;
        }
        return;
    case S_GET_CONFERENCES:
        if (ends("getConferences"))
            m_state = S_REQUEST_DONE;
        return;
    case S_GET_CONFERENCING_CAPABILITIES:
        if (ends("getConferencingCapabilities"))
            m_state = S_REQUEST_DONE;
        return;
    case S_MODIFY_ENDPOINT:
        if (ends("modifyEndpoint"))
            m_state = S_REQUEST_DONE;
        return;
    case S_ENDPOINT_KEYS:
        if (ends("endpointKeys"))
            m_state = S_MODIFY_ENDPOINT;
        return;
    case S_REQUEST_DONE:
        // After a method element, only the root end may follow; the end of any further element
        // fails.
        if (ends("request"))
            m_state = S_COMPLETE;
        else
            fail();
        return;
    case S_ADD_USER_RESPONSE:
        if (ends("addUser"))
            m_state = S_RESPONSE_DONE;
        return;
    case S_GET_CONFERENCE_RESPONSE:
        if (ends("getConference"))
            m_state = S_RESPONSE_DONE;
        return;
    case S_ADD_CONFERENCE_RESPONSE:
        if (ends("addConference"))
            m_state = S_RESPONSE_DONE;
        return;
    case S_RESOLVE_CONFERENCE:
        // Goes straight to S_COMPLETE and skips S_RESPONSE_DONE. A closing response tag then
        // arrives in S_COMPLETE and is ignored, and the message stands without it.
        if (ends("resolveConference"))
            m_state = S_COMPLETE;
        return;
    case S_RESOLVE_CONFERENCE_ID:
        // elementStart ignores this state, so any child element inside conference-id fails the
        // message at its end.
        if (!ends("conference-id"))
            return fail();
        // The gathered text is cut to fit the 256-byte conferenceId.
        zq_string_copy(m_data.resolveConferenceResponse.conferenceId,
                       sizeof(m_data.resolveConferenceResponse.conferenceId), text, textLength);
        m_state = S_RESOLVE_CONFERENCE;
        return;
    case S_RESPONSE_DONE:
        // After a response method element, only the root end may follow.
        if (ends("response"))
            m_state = S_COMPLETE;
        else
            fail();
        return;
    default:
        return;
    }
}

} // namespace C3p
