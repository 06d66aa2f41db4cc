/*
 * Parses a conference-info XML body, fed in chunks through processData, into a ConferenceInfoData
 * document with a flat state machine driven by the XML parser's start, text and end callbacks.
 * startElement moves m_parserState down into a recognised child, or sets m_skipDepth so that the
 * element and everything inside it are ignored. bodyData gathers text either straight into a
 * document field or into the shared scratch buffer. endElement uses that text and climbs back to
 * the parent state. The buffer is emptied after every element end. The first failure code passed
 * to fail sticks and is read back with getFailureLine; the finished document is handed over by
 * extractConferenceData, and resetParser must run before the object parses another body.
 */
#include "protocols/sip/conference_control/rfc4575_parser.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"

// Global switch for traceMessage; while false, every trace call returns before formatting
// anything.
bool rfc4575_logging_enabled = false;

namespace Rfc4575
{

namespace
{

// Parser states; the numbers are part of the parser's contract (55 complete, 56 failed).
enum : uint32_t
{
    S_START = 0,
    S_CONFERENCE_INFO = 1,
    S_DESCRIPTION = 2,
    S_DISPLAY_TEXT = 3,
    S_SUBJECT = 4,
    S_FREE_TEXT = 5,
    S_KEYWORDS = 6,
    S_MAX_USER_COUNT = 7,
    S_SERVER_MODE = 8,
    S_EXPIRY_TIME = 9,
    S_CONFERENCE_ID = 10,
    S_CONF_URIS = 11,
    S_CONF_URI_ENTRY = 12,
    S_CONF_URI_URI = 13,
    S_CONF_URI_PURPOSE = 14,
    S_SERVICE_URIS = 15,
    S_SERVICE_URI_ENTRY = 16,
    S_SERVICE_URI_URI = 17,
    S_SERVICE_URI_PURPOSE = 18,
    S_ORGANIZER = 19,
    S_ORGANIZER_ENTITY = 20,
    S_ORGANIZER_DISPLAY_NAME = 21,
    S_ADMISSION_POLICY = 22,
    S_USERS = 23,
    S_TRUSTED_ENTITIES = 24,
    S_USER = 25,
    S_USER_DISPLAY_TEXT = 26,
    S_ROLES = 27,
    S_ROLE_ENTRY = 28,
    S_ENDPOINT = 29,
    S_ENDPOINT_STATUS = 30,
    S_CLIENT_RECORDING = 31,
    S_MEDIA = 32,
    S_MEDIA_TYPE = 33,
    S_MEDIA_STATUS = 34,
    S_MEDIA_LABEL = 35,
    S_MEDIA_SOURCE_ID = 36,
    S_MEDIA_SOURCE_NAME = 37,
    S_MEDIA_SESSION_ID = 38,
    S_VIEW = 39,
    S_ENTITY_VIEW = 40,
    S_VIEW_ENTRY = 41,
    S_VIEW_ENTRY_TYPE = 42,
    S_VIDEO_MODE = 43,
    S_PRESENTER_SOURCE = 44,
    S_PRESENTER_ENTRY = 45,
    S_MULTI_VIEW = 46,
    S_FILTERS_RULES = 47,
    S_INITIAL_FILTERS = 48,
    S_INGRESS_FILTER = 49,
    S_INITIAL_ROLE = 50,
    S_MAY_MODIFY = 51,
    S_MAY_MODIFY_ROLE = 52,
    S_MAY_MODIFY_VALUE = 53,
    S_RULES_TYPE = 54,
    S_COMPLETE = 55,
    S_FAILED = 56,
};

// Remembers which list the current user was created in, so the end of a user element returns to
// S_USERS or S_TRUSTED_ENTITIES as appropriate.
constexpr uint32_t kUserListUsers = 1;
constexpr uint32_t kUserListTrusted = 2;

// Case-sensitive comparison of a length-bounded name with a NUL-terminated literal; the length is
// narrowed to 32 bits for the string helper.
bool is(const char* name, size_t length, const char* literal)
{
    return zq_string_compare_case_sensitive(name, static_cast<uint32_t>(length), literal) == 0;
}

bool isCi(const char* name, size_t length, const char* literal)
{
    return zq_string_compare_case_insensitive(name, static_cast<uint32_t>(length), literal) == 0;
}

// Maps only "full", "partial" and "deleted"; any other word returns false, and callers then leave
// their state field unchanged.
bool readState(const char* value, size_t length, uint32_t* state)
{
    if (is(value, length, "full"))
        *state = ELEMENT_STATE_FULL;
    else if (is(value, length, "partial"))
        *state = ELEMENT_STATE_PARTIAL;
    else if (is(value, length, "deleted"))
        *state = ELEMENT_STATE_DELETED;
    else
        return false;
    return true;
}

// Scans every attribute, so if "state" appears more than once, the last valid value wins; an
// unreadable value keeps the earlier one.
template <typename Enum>
void readStateInto(const Xml::XmlParserClient::ElementAttribute* attributes, uint32_t count, Enum* target)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const auto& a = attributes[i];
        uint32_t state;
        if (is(a.name, a.name_length, "state") && readState(a.value, a.value_length, &state))
            *target = static_cast<Enum>(state);
    }
}

// Copies the attribute value into a fixed-size field, bounded by the field size.
void copyAttribute(char* field, unsigned size, const Xml::XmlParserClient::ElementAttribute& a)
{
    zq_string_copy(field, size, a.value, static_cast<uint32_t>(a.value_length));
}

} // namespace

// Registering this object as the XML parser's client routes elementStart, bodyData, elementEnd and
// the payload callbacks here.
Parser::Parser(LoggingInterface* logger) : m_logger(logger)
{
    m_scratch[0] = '\0';
    initialiseUriAndPurpose(&m_spareUri);
    m_xmlParser.setClient(this);
}

// Detaches from the embedded parser so that no callback reaches an object being destroyed.
Parser::~Parser()
{
    m_xmlParser.setClient(nullptr);
}

bool Parser::processData(const char* data, unsigned length, bool last)
{
    // Each chunk is parsed at once, and the callbacks run inside this call; last marks the final
    // chunk.
    const bool ok = m_xmlParser.parse(data, length, last, nullptr, nullptr);
    // Junk after a complete root is still an ill-formed body.
    if (!ok)
        m_xmlFailed = true;
    return ok;
}

ConferenceInfoData* Parser::extractConferenceData()
{
    // The document is returned only when the root element closed normally and the XML parser
    // reported no error; in every other case the parser keeps it, and resetParser destroys it.
    traceMessage("parseComplete m_parserState:%u", m_parserState);
    if (m_parserState != S_COMPLETE || m_xmlFailed)
        return nullptr;
    ConferenceInfoData* document = m_document;
    // Clearing the pointer hands ownership to the caller, so a later resetParser cannot destroy
    // the returned document.
    m_document = nullptr;
    return document;
}

bool Parser::parseComplete()
{
    traceMessage("parseComplete m_parserState:%u", m_parserState);
    // Same test as extractConferenceData, without taking the document.
    return m_parserState == S_COMPLETE && !m_xmlFailed;
}

// Reports the code from the first fail call, and only while the state is S_FAILED; otherwise *code
// is left untouched.
bool Parser::getFailureLine(unsigned* code) const
{
    if (m_parserState != S_FAILED)
        return false;
    *code = m_failureLine;
    return true;
}

// Returns every parsing field to its start value, destroys any document that was never extracted,
// and resets the XML parser, so the object can take a new body.
void Parser::resetParser()
{
    m_parserState = S_START;
    m_failureLine = 0;
    m_payloadComplete = false;
    m_xmlFailed = false;
    m_scratchUsed = 0;
    m_scratchOverflow = false;
    m_scratch[0] = '\0';
    m_depth = 0;
    m_skipDepth = 0;
    m_userListType = 0;
    m_user = nullptr;
    m_endpoint = nullptr;
    m_media = nullptr;
    m_viewEntity = nullptr;
    m_avView = nullptr;
    m_viewMedia = nullptr;
    m_filtersRules = nullptr;
    m_uriEntry = nullptr;
    if (m_document)
    {
        m_document->destroy();
        m_document = nullptr;
    }
    m_xmlParser.reset();
}

void Parser::traceMessage(const char* format, ...) const
{
    if (!rfc4575_logging_enabled)
        return;
    // The 256-byte buffer caps each trace line; the prefix is written first and the formatted text
    // fills the remaining space.
    char text[256];
    uint32_t used = zq_sprintf(text, sizeof(text), "rfc4575 trace: ");
    va_list args;
    va_start(args, format);
    zq_vsprintf(text + used, sizeof(text) - used, format, args);
    va_end(args);
    // Without a logger, output goes to the console helper instead.
    if (m_logger)
        m_logger->messageLog(LOG_LEVEL_INFO, "%s", text);
    else
        zq_printf("%s\n", text);
}

bool Parser::writeToScratchBuffer(const char* data, unsigned length)
{
    // Widening to 64 bits stops the sum from wrapping; a write that would exceed kScratchSize is
    // refused whole and leaves earlier text intact.
    if (m_scratchUsed + static_cast<uint64_t>(length) > kScratchSize)
        return false;
    memcpy(m_scratch + m_scratchUsed, data, length);
    m_scratchUsed += length;
    // Writing a terminator after every append lets the buffer be read as a C string as well as by
    // m_scratchUsed.
    m_scratch[m_scratchUsed] = '\0';
    return true;
}

void Parser::fail(uint32_t code)
{
    // Only the first code is kept. Once failed, elementStart ignores new elements, elementEnd no
    // longer calls endElement, and bodyData drops text, because S_FAILED lies beyond every handled
    // state.
    if (m_parserState == S_FAILED)
        return;
    m_failureLine = code;
    m_parserState = S_FAILED;
}

// Only records that the XML parser saw the end of the payload and traces it.
void Parser::payloadComplete()
{
    m_payloadComplete = true;
    traceMessage("payload complete");
}

void Parser::payloadAborted()
{
    traceMessage("payload aborted");
}

// ---- attributes ----

void Parser::readRootAttributes(const ElementAttribute* attributes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const ElementAttribute& a = attributes[i];
        if (is(a.name, a.name_length, "version"))
        {
            if (!parseToUnsigned(&m_document->version, a.value, a.value_length, 10))
                break; // the remaining attributes are not read
            m_document->versionPresent = true;
        }
        else if (is(a.name, a.name_length, "state"))
        {
            uint32_t state;
            if (readState(a.value, a.value_length, &state))
                m_document->state = static_cast<ElementState>(state);
        }
        else if (is(a.name, a.name_length, "static"))
        {
            if (is(a.value, a.value_length, "true"))
                m_document->isStatic = true;
            else if (is(a.value, a.value_length, "false"))
                m_document->isStatic = false;
            else
                return fail(153);
        }
        else if (is(a.name, a.name_length, "entity"))
        {
            copyAttribute(m_document->entity, sizeof(m_document->entity), a);
        }
    }
    // The root must carry a non-empty entity, whether it was absent or sorted after a bad version.
    if (m_document->entity[0] == '\0')
        fail(162);
}

// Unknown session-type words leave sessionType unchanged; state goes through readState, and entity
// and endpoint-uri are copied with size bounds.
void Parser::readEndpointAttributes(const ElementAttribute* attributes, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
    {
        const ElementAttribute& a = attributes[i];
        if (is(a.name, a.name_length, "endpoint-uri"))
        {
            copyAttribute(m_endpoint->endpointUri, sizeof(m_endpoint->endpointUri), a);
        }
        else if (is(a.name, a.name_length, "session-type"))
        {
            if (is(a.value, a.value_length, "focus"))
                m_endpoint->sessionType = ENDPOINT_SESSION_TYPE_FOCUS;
            else if (is(a.value, a.value_length, "audio-video"))
                m_endpoint->sessionType = ENDPOINT_SESSION_TYPE_AUDIO_VIDEO;
            else if (is(a.value, a.value_length, "applicationsharing"))
                m_endpoint->sessionType = ENDPOINT_SESSION_TYPE_APPLICATION_SHARING;
            else if (is(a.value, a.value_length, "phone-conf"))
                m_endpoint->sessionType = ENDPOINT_SESSION_TYPE_PHONE_CONF;
        }
        else if (is(a.name, a.name_length, "state"))
        {
            uint32_t state;
            if (readState(a.value, a.value_length, &state))
                m_endpoint->state = static_cast<ElementState>(state);
        }
        else if (is(a.name, a.name_length, "entity"))
        {
            copyAttribute(m_endpoint->entity, sizeof(m_endpoint->entity), a);
        }
    }
}

// The entity type is found by searching the entity value for each marker in table order, and the
// first marker found decides it.
void Parser::readViewEntityAttributes(const ElementAttribute* attributes, uint32_t count)
{
    static const struct
    {
        const char* marker;
        ViewEntityType type;
    } kTypes[] = {
        {":focus:", VIEW_ENTITY_TYPE_FOCUS},
        {":applicationsharing:", VIEW_ENTITY_TYPE_APPLICATION_SHARING},
        {":audio-video:", VIEW_ENTITY_TYPE_AUDIO_VIDEO},
        {":chat:", VIEW_ENTITY_TYPE_CHAT},
        {":data-conf:", VIEW_ENTITY_TYPE_DATA_CONF},
    };
    ConferenceViewEntityData* e = m_viewEntity;
    for (uint32_t i = 0; i < count; ++i)
    {
        const ElementAttribute& a = attributes[i];
        if (is(a.name, a.name_length, "state"))
        {
            uint32_t state;
            if (readState(a.value, a.value_length, &state))
                e->state = static_cast<ElementState>(state);
        }
        else if (is(a.name, a.name_length, "entity"))
        {
            copyAttribute(e->entity, sizeof(e->entity), a);
            for (const auto& t : kTypes)
            {
                if (zq_string_find(a.value, static_cast<uint32_t>(a.value_length), t.marker))
                {
                    e->type = t.type;
                    break;
                }
            }
        }
    }
    // Only an audio-video entity becomes m_avView, and its media and filter arrays are cleared for
    // fresh filling. For any other type m_avView is null, so startElement skips all children of
    // that entity-view.
    if (e->type == VIEW_ENTITY_TYPE_AUDIO_VIDEO)
    {
        e->mediaCount = 0;
        memset(e->media, 0, sizeof(e->media));
        e->filtersRulesCount = 0;
        memset(e->filtersRules, 0, sizeof(e->filtersRules));
        e->multiViewCapable = false;
        m_avView = e;
    }
    else
    {
        m_avView = nullptr;
    }
}

// Children of users or trusted-entities other than user are skipped by recording their depth; a
// user that cannot be allocated fails with 77.
void Parser::elementStartUserHelper(const char* name, size_t length, const ElementAttribute* attributes,
                                    uint32_t count, LinkedList<UserData>* list)
{
    if (!is(name, length, "user"))
    {
        m_skipDepth = m_depth;
        return;
    }
    m_user = ConferenceInfoData::createUser(list);
    if (m_user == nullptr)
        return fail(77);
    for (uint32_t i = 0; i < count; ++i)
    {
        const ElementAttribute& a = attributes[i];
        if (is(a.name, a.name_length, "entity"))
            copyAttribute(m_user->entity, sizeof(m_user->entity), a);
    }
    // State is read in a second scan, so an entity attribute and a state attribute may appear in
    // any order.
    readStateInto(attributes, count, &m_user->state);
    m_parserState = S_USER;
}

// ---- element starts ----

void Parser::elementStart(const char*, size_t, const char* name, size_t name_length,
                          const ElementAttribute* attributes, uint32_t count)
{
    // Depth is counted before the filters below, so skipped and ignored elements still keep the
    // depth in step with elementEnd.
    ++m_depth;
    traceMessage("start \"%*.*s\"  state:%u  depth:%u", (int)name_length, (int)name_length, name, m_parserState,
                 m_depth);
    // In states from S_MAY_MODIFY_ROLE upward, including complete and failed, a new element is
    // neither handled nor marked for skipping; only its depth is counted.
    if (m_parserState >= S_MAY_MODIFY_ROLE || m_skipDepth != 0)
        return;
    startElement(name, name_length, attributes, count);
}

// Dispatches on the current state: a recognised child switches state and may prepare a document
// slot; anything else falls through to set m_skipDepth to this element's depth. For example, an
// unknown child opened at depth 3 sets m_skipDepth to 3 until it closes.
void Parser::startElement(const char* name, size_t n, const ElementAttribute* attributes, uint32_t count)
{
    // Each case that recognises the element returns; falling out of the
    // switch skips the element with its content.
    // Set from the root element on; the description states only occur below it.
    ConferenceDescriptionData* const d = m_document ? &m_document->description : nullptr;
    switch (m_parserState)
    {
    case S_START:
        if (is(name, n, "conference-info"))
        {
            // The document is created only at the root, and an existing one is reused rather than
            // replaced; allocation failure fails with 120.
            if (m_document == nullptr)
                m_document = ConferenceInfoData::create();
            if (m_document == nullptr)
                return fail(120);
            m_parserState = S_CONFERENCE_INFO;
            readRootAttributes(attributes, count);
        }
        return; // before the root nothing is skipped
    case S_CONFERENCE_INFO:
        if (is(name, n, "conference-description"))
        {
            m_parserState = S_DESCRIPTION;
            return;
        }
        if (is(name, n, "users"))
        {
            readStateInto(attributes, count, &m_document->users.state);
            m_document->usersPresent = true;
            m_parserState = S_USERS;
            return;
        }
        if (is(name, n, "conference-view"))
        {
            readStateInto(attributes, count, &m_document->view.state);
            m_document->viewPresent = true;
            m_parserState = S_VIEW;
            return;
        }
        if (is(name, n, "trusted-entities"))
        {
            readStateInto(attributes, count, &m_document->trustedEntities.state);
            m_document->trustedEntitiesPresent = true;
            m_parserState = S_TRUSTED_ENTITIES;
            return;
        }
        break;
    // The table maps each description child to its state; display-text and subject are emptied on
    // entry because bodyData appends to them, so a repeated element overwrites instead of
    // concatenating.
    case S_DESCRIPTION:
    {
        static const struct
        {
            const char* name;
            uint32_t state;
        } kChildren[] = {
            {"display-text", S_DISPLAY_TEXT},     {"subject", S_SUBJECT},
            {"free-text", S_FREE_TEXT},           {"keywords", S_KEYWORDS},
            {"conf-uris", S_CONF_URIS},           {"service-uris", S_SERVICE_URIS},
            {"maximum-user-count", S_MAX_USER_COUNT}, {"server-mode", S_SERVER_MODE},
            {"conference-id", S_CONFERENCE_ID},   {"expiry-time", S_EXPIRY_TIME},
            {"organizer", S_ORGANIZER},           {"admission-policy", S_ADMISSION_POLICY},
        };
        for (const auto& c : kChildren)
        {
            if (is(name, n, c.name))
            {
                m_parserState = c.state;
                // Copied texts take the last element's whole text.
                if (c.state == S_DISPLAY_TEXT)
                    d->displayText[0] = '\0';
                else if (c.state == S_SUBJECT)
                    d->subject[0] = '\0';
                return;
            }
        }
        break;
    }
    case S_CONF_URIS:
        if (is(name, n, "entry"))
        {
            // While an entry is open, m_uriEntry points at the next free slot, which is only
            // counted in endConfUriEntry. When the array is full, the spare entry collects the
            // data, and that data is discarded.
            m_uriEntry = d->confUriCount < kMaxConfUris ? &d->confUris[d->confUriCount] : &m_spareUri;
            initialiseUriAndPurpose(m_uriEntry);
            m_parserState = S_CONF_URI_ENTRY;
            return;
        }
        break;
    case S_CONF_URI_ENTRY:
        if (is(name, n, "uri"))
        {
            m_parserState = S_CONF_URI_URI;
            return;
        }
        if (is(name, n, "purpose"))
        {
            m_parserState = S_CONF_URI_PURPOSE;
            return;
        }
        break;
    case S_SERVICE_URIS:
        if (is(name, n, "entry"))
        {
            // Same slot choice as for conference URIs, against the service URI array and its
            // limit.
            m_uriEntry = d->serviceUriCount < kMaxServiceUris ? &d->serviceUris[d->serviceUriCount] : &m_spareUri;
            initialiseUriAndPurpose(m_uriEntry);
            m_parserState = S_SERVICE_URI_ENTRY;
            return;
        }
        break;
    case S_SERVICE_URI_ENTRY:
        if (is(name, n, "uri"))
        {
            // The URI is appended chunk by chunk in bodyData, so it is emptied on each uri start.
            m_uriEntry->uri[0] = '\0';
            m_parserState = S_SERVICE_URI_URI;
            return;
        }
        if (is(name, n, "purpose"))
        {
            m_parserState = S_SERVICE_URI_PURPOSE;
            return;
        }
        break;
    case S_ORGANIZER:
        if (is(name, n, "entity"))
        {
            m_parserState = S_ORGANIZER_ENTITY;
            return;
        }
        if (is(name, n, "display-name"))
        {
            m_parserState = S_ORGANIZER_DISPLAY_NAME;
            return;
        }
        break;
    // The list type must be set before the helper runs, because the user's end-tag handling reads
    // it to choose the return state.
    case S_USERS:
        m_userListType = kUserListUsers;
        return elementStartUserHelper(name, n, attributes, count, &m_document->users.list);
    case S_TRUSTED_ENTITIES:
        m_userListType = kUserListTrusted;
        return elementStartUserHelper(name, n, attributes, count, &m_document->trustedEntities.list);
    case S_USER:
        if (is(name, n, "display-text"))
        {
            m_parserState = S_USER_DISPLAY_TEXT;
            return;
        }
        if (is(name, n, "roles"))
        {
            m_parserState = S_ROLES;
            return;
        }
        if (is(name, n, "endpoint"))
        {
            // The endpoint is attached to the current user; allocation failure fails with 354
            // before any attribute is read.
            m_endpoint = m_user->createEndpoint();
            if (m_endpoint == nullptr)
                return fail(354);
            readEndpointAttributes(attributes, count);
            m_parserState = S_ENDPOINT;
            return;
        }
        break;
    case S_ROLES:
        if (is(name, n, "entry"))
        {
            m_parserState = S_ROLE_ENTRY;
            return;
        }
        break;
    case S_ENDPOINT:
        if (is(name, n, "status"))
        {
            m_parserState = S_ENDPOINT_STATUS;
            return;
        }
        if (is(name, n, "client-recording"))
        {
            m_parserState = S_CLIENT_RECORDING;
            return;
        }
        if (is(name, n, "media"))
        {
            // Past kMaxEndpointMedia, m_media stays null but the state still becomes S_MEDIA, so
            // the children are tracked and their values dropped by the null checks below.
            m_media = nullptr;
            if (m_endpoint->mediaCount < kMaxEndpointMedia)
            {
                m_media = &m_endpoint->media[m_endpoint->mediaCount++];
                initialiseEndpointDataMedia(m_media);
                for (uint32_t i = 0; i < count; ++i)
                    if (is(attributes[i].name, attributes[i].name_length, "id"))
                        m_media->idPresent =
                            parseToUnsigned(&m_media->id, attributes[i].value, attributes[i].value_length, 10);
            }
            m_parserState = S_MEDIA;
            return;
        }
        break;
    case S_MEDIA:
    {
        static const struct
        {
            const char* name;
            uint32_t state;
        } kChildren[] = {
            {"type", S_MEDIA_TYPE},
            {"status", S_MEDIA_STATUS},
            {"label", S_MEDIA_LABEL},
            {"media-source-id", S_MEDIA_SOURCE_ID},
            {"source-name", S_MEDIA_SOURCE_NAME},
            {"session-id", S_MEDIA_SESSION_ID},
        };
        for (const auto& c : kChildren)
        {
            if (is(name, n, c.name))
            {
                m_parserState = c.state;
                // Label and source name are appended by bodyData, so they are emptied on each new
                // element; other media children read the scratch buffer instead.
                if (m_media && c.state == S_MEDIA_LABEL)
                    m_media->label[0] = '\0';
                else if (m_media && c.state == S_MEDIA_SOURCE_NAME)
                    m_media->sourceName[0] = '\0';
                return;
            }
        }
        break;
    }
    case S_VIEW:
        if (is(name, n, "entity-view"))
        {
            // Each entity-view allocates a view entity; failure fails with 483, and the attributes
            // then decide whether it is the audio-video one.
            m_viewEntity = m_document->view.createEntity();
            if (m_viewEntity == nullptr)
                return fail(483);
            readViewEntityAttributes(attributes, count);
            m_parserState = S_ENTITY_VIEW;
            return;
        }
        break;
    case S_ENTITY_VIEW:
        if (m_avView == nullptr)
            break; // children of other entities are skipped
        if (is(name, n, "entry"))
        {
            // Past kMaxViewMedia, m_viewMedia stays null, so the entry is walked but its values
            // are dropped.
            m_viewMedia = nullptr;
            if (m_avView->mediaCount < kMaxViewMedia)
            {
                m_viewMedia = &m_avView->media[m_avView->mediaCount++];
                memset(m_viewMedia, 0, sizeof(*m_viewMedia));
            }
            m_parserState = S_VIEW_ENTRY;
        }
        else if (is(name, n, "multi-view-capable"))
        {
            m_parserState = S_MULTI_VIEW;
        }
        else if (isCi(name, n, "MediaFiltersRules"))
        {
            m_filtersRules = nullptr;
            if (m_avView->filtersRulesCount < kMaxFiltersRules)
            {
                // Only the counts and the audio flag are reset here; pair contents are set as each
                // pair opens.
                m_filtersRules = &m_avView->filtersRules[m_avView->filtersRulesCount++];
                m_filtersRules->audio = 0;
                m_filtersRules->initialFiltersCount = 0;
                m_filtersRules->mayModifyOwnFiltersCount = 0;
            }
            m_parserState = S_FILTERS_RULES;
        }
        // The view data sits at any depth below the entity-view: other
        // elements are passed through, not skipped.
        return;
    case S_VIEW_ENTRY:
        if (is(name, n, "type"))
        {
            m_parserState = S_VIEW_ENTRY_TYPE;
            return;
        }
        if (is(name, n, "video-mode"))
        {
            m_parserState = S_VIDEO_MODE;
            return;
        }
        if (is(name, n, "intended-primary-presenter-source"))
        {
            m_parserState = S_PRESENTER_SOURCE;
            return;
        }
        break;
    case S_PRESENTER_SOURCE:
        if (is(name, n, "entry"))
        {
            m_parserState = S_PRESENTER_ENTRY;
            return;
        }
        break;
    case S_FILTERS_RULES:
        if (isCi(name, n, "initialFilters"))
        {
            // The pair is written at index initialFiltersCount and counted only when
            // initialFilters closes. With no free slot or no rules block, the element is skipped.
            if (m_filtersRules && m_filtersRules->initialFiltersCount < kMaxFilterPairs)
            {
                MediaFilterInitial& pair = m_filtersRules->initialFilters[m_filtersRules->initialFiltersCount];
                pair.role = FILTER_ROLE_NONE;
                pair.ingressFilter = INGRESS_FILTER_NONE;
                m_parserState = S_INITIAL_FILTERS;
                return;
            }
            break;
        }
        if (isCi(name, n, "mayModifyOwnFilters"))
        {
            // Same pattern as initialFilters: the slot is written in place and counted only on its
            // closing tag.
            if (m_filtersRules && m_filtersRules->mayModifyOwnFiltersCount < kMaxFilterPairs)
            {
                MediaFilterMayModify& pair =
                    m_filtersRules->mayModifyOwnFilters[m_filtersRules->mayModifyOwnFiltersCount];
                pair.role = FILTER_ROLE_NONE;
                pair.value = FILTER_VALUE_NONE;
                m_parserState = S_MAY_MODIFY;
                return;
            }
            break;
        }
        if (isCi(name, n, "type"))
        {
            m_parserState = S_RULES_TYPE;
            return;
        }
        break;
    case S_INITIAL_FILTERS:
        if (isCi(name, n, "ingressFilter"))
        {
            m_parserState = S_INGRESS_FILTER;
            return;
        }
        if (isCi(name, n, "role"))
        {
            m_parserState = S_INITIAL_ROLE;
            return;
        }
        break;
    case S_MAY_MODIFY:
        if (isCi(name, n, "role"))
        {
            m_parserState = S_MAY_MODIFY_ROLE;
            return;
        }
        if (isCi(name, n, "value"))
        {
            m_parserState = S_MAY_MODIFY_VALUE;
            return;
        }
        break;
    default:
        break;
    }
    // Every unrecognised element ends here. bodyData and elementStart then ignore everything until
    // elementEnd sees the depth fall below this value.
    m_skipDepth = m_depth;
}

// ---- character data ----

void Parser::scratchText(const char* data, size_t length, uint32_t overflowFailure)
{
    if (m_scratchOverflow)
        return;
    // The length check keeps the narrowing to unsigned from wrapping before writeToScratchBuffer
    // tests the total.
    if (length <= kScratchSize && writeToScratchBuffer(data, static_cast<unsigned>(length)))
        return;
    if (overflowFailure)
        return fail(overflowFailure);
    m_scratchOverflow = true;
}

void Parser::appendText(char* field, unsigned size, const char* data, size_t length, uint32_t overflowFailure)
{
    const uint32_t used = zq_string_length(field);
    // The test counts the bytes already in the field plus the new chunk against size - 1, which
    // leaves room for the terminator. For example, with size 8, "abc" already stored and a 6-byte
    // chunk, 9 > 7 fails when a code is given.
    if (used + static_cast<uint64_t>(length) > size - 1 && overflowFailure)
        return fail(overflowFailure);
    // Without a failure code the text is cut at the field's capacity.
    zq_string_copy(field + used, size - used, data, static_cast<uint32_t>(length < UINT32_MAX ? length : UINT32_MAX));
}

// Text inside a skipped element is dropped. Each other state either appends directly to a document
// field or collects text in the scratch buffer for endElement to interpret, and a code given here
// fails the parse on overflow.
void Parser::bodyData(const char* data, size_t length)
{
    if (m_skipDepth != 0)
        return;
    ConferenceDescriptionData* const d = m_document ? &m_document->description : nullptr;
    switch (m_parserState)
    {
    case S_START:
        // Any text reported before the root element fails the parse.
        return fail(676);
    case S_DISPLAY_TEXT:
        return appendText(d->displayText, sizeof(d->displayText), data, length, 0);
    case S_SUBJECT:
        return appendText(d->subject, sizeof(d->subject), data, length, 0);
    case S_MAX_USER_COUNT:
        return scratchText(data, length, 682);
    case S_SERVER_MODE:
        return scratchText(data, length, 713);
    case S_EXPIRY_TIME:
    case S_SERVICE_URI_PURPOSE:
    case S_MEDIA_SESSION_ID:
        return scratchText(data, length, 0);
    case S_CONFERENCE_ID:
        return appendText(d->conferenceId, sizeof(d->conferenceId), data, length, 722);
    case S_CONF_URI_URI:
    case S_CONF_URI_PURPOSE:
        // Conference URI text that does not fit is only traced; whatever was already collected is
        // used when the element closes.
        if (length > kScratchSize || !writeToScratchBuffer(data, static_cast<unsigned>(length)))
            traceMessage("Rfc4575: scratch buffer full state %u", m_parserState);
        return;
    case S_SERVICE_URI_URI:
        // A service URI longer than its field is cut rather than failing the parse.
        return appendText(m_uriEntry->uri, sizeof(m_uriEntry->uri), data, length, 0);
    case S_ORGANIZER_ENTITY:
        return appendText(d->organizerEntity, sizeof(d->organizerEntity), data, length, 813);
    case S_ORGANIZER_DISPLAY_NAME:
        return appendText(d->organizerDisplayName, sizeof(d->organizerDisplayName), data, length, 824);
    case S_ADMISSION_POLICY:
        return scratchText(data, length, 845);
    case S_USER_DISPLAY_TEXT:
        return appendText(m_user->displayText, sizeof(m_user->displayText), data, length, 866);
    case S_ROLE_ENTRY:
        return scratchText(data, length, 876);
    case S_ENDPOINT_STATUS:
        return appendText(m_endpoint->status, sizeof(m_endpoint->status), data, length, 885);
    case S_MEDIA_TYPE:
        return scratchText(data, length, 902);
    case S_MEDIA_STATUS:
        return scratchText(data, length, 910);
    case S_MEDIA_LABEL:
        if (m_media)
            appendText(m_media->label, sizeof(m_media->label), data, length, 0);
        return;
    case S_MEDIA_SOURCE_ID:
        return scratchText(data, length, 927);
    case S_MEDIA_SOURCE_NAME:
        if (m_media)
            appendText(m_media->sourceName, sizeof(m_media->sourceName), data, length, 0);
        return;
    case S_VIEW_ENTRY_TYPE:
    case S_VIDEO_MODE:
    case S_PRESENTER_ENTRY:
    case S_MULTI_VIEW:
    case S_INGRESS_FILTER:
    case S_INITIAL_ROLE:
    case S_MAY_MODIFY_ROLE:
    case S_MAY_MODIFY_VALUE:
    case S_RULES_TYPE:
        // All view and filter leaf values share one overflow code.
        return scratchText(data, length, 964);
    // Text in container states and in free-text or keywords is not stored.
    default:
        return;
    }
}

// ---- element ends ----

void Parser::elementEnd(const char*, size_t, const char* name, size_t name_length)
{
    // The guard keeps the depth from wrapping below zero on unbalanced ends.
    if (m_depth > 0)
        --m_depth;
    traceMessage("elementEnd \"%*.*s\"   state:%u  depth:%u", (int)name_length, (int)name_length, name,
                 m_parserState, m_depth);
    // Clears skipping once the skipped element itself closes. For example, with m_skipDepth 3, a
    // nested child closing brings the depth back to 3, so skipping continues, and the skipped
    // element's own end brings it to 2.
    if (m_skipDepth != 0)
    {
        if (m_depth < m_skipDepth)
            m_skipDepth = 0;
    }
    else if (m_parserState < S_COMPLETE)
    {
        endElement(name, name_length);
    }
    // The scratch buffer is emptied after every end, including ends of skipped children, so an
    // element's text is only what arrived after its last child closed.
    m_scratchUsed = 0;
    m_scratch[0] = '\0';
    m_scratchOverflow = false;
}

// An entry is counted only when it has a recognised purpose and a non-empty URI and sits in a real
// array slot; otherwise the slot is cleared, so the next entry reuses it.
void Parser::endConfUriEntry()
{
    ConferenceDescriptionData& d = m_document->description;
    if (m_uriEntry->purpose != URI_PURPOSE_INVALID && m_uriEntry->uri[0] && d.confUriCount < kMaxConfUris &&
        m_uriEntry != &m_spareUri)
        d.confUriCount++;
    else
        initialiseUriAndPurpose(m_uriEntry);
    m_uriEntry = nullptr;
}

// Same rule as for conference URIs, applied to the service URI array.
void Parser::endServiceUriEntry()
{
    ConferenceDescriptionData& d = m_document->description;
    if (m_uriEntry->purpose != URI_PURPOSE_INVALID && m_uriEntry->uri[0] && d.serviceUriCount < kMaxServiceUris &&
        m_uriEntry != &m_spareUri)
        d.serviceUriCount++;
    else
        initialiseUriAndPurpose(m_uriEntry);
    m_uriEntry = nullptr;
}

namespace
{

// yyyy-mm-ddThh:mm:ssZ, the whole text, as UTC seconds.
bool readExpiryTime(const char* text, uint32_t length, int64_t* out)
{
    // The 128-byte copy holds up to 127 characters and a terminator; longer text is rejected
    // rather than cut.
    if (length > 127)
        return false;
    char copy[128];
    zq_string_copy(copy, sizeof(copy), text, length);
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    // %F reads the year-month-day part. Any character left after the trailing Z, such as a space,
    // makes end point past the match, and the text is rejected.
    const char* end = strptime(copy, "%FT%H:%M:%SZ", &tm);
    if (end == nullptr || *end != '\0')
        return false;
    *out = static_cast<int64_t>(timegm(&tm));
    return true;
}

} // namespace

// Acts only when the element that closes is the one that entered the current state. The ends
// helper checks the name and the depth after the decrement: display-text opens at depth 3 under
// conference-info and the description, and closes at depth 2.
void Parser::endElement(const char* name, size_t n)
{
    ConferenceDescriptionData* const d = m_document ? &m_document->description : nullptr;
    const char* text = m_scratch;
    const uint32_t textLength = m_scratchUsed;
    auto ends = [&](const char* literal, uint32_t depth) { return m_depth == depth && is(name, n, literal); };
    auto textIs = [&](const char* literal) { return is(text, textLength, literal); };
    auto textIsCi = [&](const char* literal) { return isCi(text, textLength, literal); };

    switch (m_parserState)
    {
    case S_START:
        // A first element that is not conference-info reaches its end still in S_START and fails
        // here.
        return fail(988);
    case S_CONFERENCE_INFO:
        if (ends("conference-info", 0))
            m_parserState = S_COMPLETE;
        return;
    case S_DESCRIPTION:
        if (ends("conference-description", 1))
        {
            m_document->descriptionPresent = true;
            m_parserState = S_CONFERENCE_INFO;
        }
        return;
    case S_DISPLAY_TEXT:
    case S_SUBJECT:
    case S_FREE_TEXT:
    case S_KEYWORDS:
    case S_CONFERENCE_ID:
    case S_CONF_URIS:
    case S_SERVICE_URIS:
    {
        // The two tables are parallel, so the name at each index must match the state at the same
        // index; for these children no text is interpreted at the end.
        static const char* const names[] = {"display-text", "subject",   "free-text",   "keywords",
                                            "conference-id", "conf-uris", "service-uris"};
        static const uint32_t states[] = {S_DISPLAY_TEXT, S_SUBJECT,   S_FREE_TEXT,   S_KEYWORDS,
                                          S_CONFERENCE_ID, S_CONF_URIS, S_SERVICE_URIS};
        for (size_t i = 0; i < sizeof(states) / sizeof(states[0]); ++i)
            if (states[i] == m_parserState && ends(names[i], 2))
                m_parserState = S_DESCRIPTION;
        return;
    }
    case S_MAX_USER_COUNT:
        if (ends("maximum-user-count", 2))
        {
            // An unparsable count fails the whole parse, and maximumUserCountPresent stays false.
            if (!parseToUnsigned(&d->maximumUserCount, text, textLength, 10))
                return fail(1016);
            d->maximumUserCountPresent = true;
            m_parserState = S_DESCRIPTION;
        }
        return;
    case S_SERVER_MODE:
        if (ends("server-mode", 2))
        {
            uint32_t mode = 0;
            if (!parseToUnsigned(&mode, text, textLength, 10))
                return fail(1032);
            // Only 13 and 14 are stored; any other number is traced and the previous serverMode is
            // kept.
            if (mode == 13 || mode == 14)
                d->serverMode = mode;
            else
                traceMessage("unrecognised server-mode %u received, defaulting to %u", mode, d->serverMode);
            m_parserState = S_DESCRIPTION;
        }
        return;
    case S_EXPIRY_TIME:
        if (ends("expiry-time", 2))
        {
            // An overflowed or malformed time is ignored without failing, and expiryTimePresent
            // stays false.
            if (!m_scratchOverflow && readExpiryTime(text, textLength, &d->expiryTime))
                d->expiryTimePresent = true;
            m_parserState = S_DESCRIPTION;
        }
        return;
    case S_CONF_URI_ENTRY:
        if (ends("entry", 3))
        {
            endConfUriEntry();
            m_parserState = S_CONF_URIS;
        }
        return;
    case S_CONF_URI_URI:
        if (ends("uri", 4))
        {
            // The URI is taken from the scratch buffer in one copy, bounded by the field size.
            zq_string_copy(m_uriEntry->uri, sizeof(m_uriEntry->uri), text, textLength);
            m_parserState = S_CONF_URI_ENTRY;
        }
        return;
    case S_CONF_URI_PURPOSE:
        if (ends("purpose", 4))
        {
            static const char* const words[] = {"audio-video", "applicationsharing", "chat", "data-conf",
                                                "phone-conf"};
            bool known = false;
            // The purpose value is the word's index plus one, so this list must stay in the order
            // of the matching UriPurpose values.
            for (uint32_t i = 0; i < 5 && !known; ++i)
                if (textIs(words[i]))
                {
                    m_uriEntry->purpose = static_cast<UriPurpose>(i + 1);
                    known = true;
                }
            if (!known)
                traceMessage("unrecognised conference uri purpose \"%*.*s\"", (int)textLength, (int)textLength, text);
            m_parserState = S_CONF_URI_ENTRY;
        }
        return;
    case S_SERVICE_URI_ENTRY:
        if (ends("entry", 3))
        {
            endServiceUriEntry();
            m_parserState = S_SERVICE_URIS;
        }
        return;
    case S_SERVICE_URI_URI:
        if (ends("uri", 4))
            m_parserState = S_SERVICE_URI_ENTRY;
        return;
    case S_SERVICE_URI_PURPOSE:
        if (ends("purpose", 4))
        {
            // Overflowed text never matches, so the purpose stays at its initial value and the
            // entry is discarded at its end.
            if (!m_scratchOverflow && textIs("ms-sip-outbound-proxy"))
                m_uriEntry->purpose = URI_PURPOSE_MS_SIP_OUTBOUND_PROXY;
            else if (!m_scratchOverflow && textIs("ms-notification"))
                m_uriEntry->purpose = URI_PURPOSE_MS_NOTIFICATION;
            else
                traceMessage("Rfc4575: unrecognised service uri purpose \"%*.*s\"", (int)textLength,
                             (int)textLength, text);
            m_parserState = S_SERVICE_URI_ENTRY;
        }
        return;
    case S_ORGANIZER:
        if (ends("organizer", 2))
        {
            d->organizerPresent = true;
            m_parserState = S_DESCRIPTION;
        }
        return;
    case S_ORGANIZER_ENTITY:
        if (ends("entity", 3))
            m_parserState = S_ORGANIZER;
        return;
    case S_ORGANIZER_DISPLAY_NAME:
        if (ends("display-name", 3))
            m_parserState = S_ORGANIZER;
        return;
    case S_ADMISSION_POLICY:
        if (ends("admission-policy", 2))
        {
            // An unrecognised policy is only traced, and the earlier admissionPolicy is kept.
            if (textIs("closedAuthenticated"))
                d->admissionPolicy = ADMISSION_POLICY_CLOSED_AUTHENTICATED;
            else if (textIs("openAuthenticated"))
                d->admissionPolicy = ADMISSION_POLICY_OPEN_AUTHENTICATED;
            else if (textIs("anonymous"))
                d->admissionPolicy = ADMISSION_POLICY_ANONYMOUS;
            else
                traceMessage("unrecognised admission policy \"%*.*s\"", (int)textLength, (int)textLength, text);
            m_parserState = S_DESCRIPTION;
        }
        return;
    case S_USERS:
        if (ends("users", 1))
            m_parserState = S_CONFERENCE_INFO;
        return;
    case S_TRUSTED_ENTITIES:
        if (ends("trusted-entities", 1))
            m_parserState = S_CONFERENCE_INFO;
        return;
    case S_USER:
        if (ends("user", 2))
        {
            m_user = nullptr;
            // The list type set when the user started decides which list state the parser returns
            // to.
            m_parserState = m_userListType == kUserListTrusted ? S_TRUSTED_ENTITIES : S_USERS;
        }
        return;
    case S_USER_DISPLAY_TEXT:
        if (ends("display-text", 3))
            m_parserState = S_USER;
        return;
    case S_ROLES:
        if (ends("roles", 3))
            m_parserState = S_USER;
        return;
    case S_ROLE_ENTRY:
        if (ends("entry", 4))
        {
            // Each role entry overwrites the role, so the last entry decides it; an unknown word
            // sets USER_ROLE_NONE.
            m_user->role = textIs("attendee") ? USER_ROLE_ATTENDEE
                           : textIs("presenter") ? USER_ROLE_PRESENTER
                                                 : USER_ROLE_NONE;
            m_parserState = S_ROLES;
        }
        return;
    case S_ENDPOINT:
        if (ends("endpoint", 3))
        {
            m_endpoint = nullptr;
            m_parserState = S_USER;
        }
        return;
    case S_ENDPOINT_STATUS:
        if (ends("status", 4))
            m_parserState = S_ENDPOINT;
        return;
    case S_CLIENT_RECORDING:
        if (ends("client-recording", 4))
        {
            // The element's presence alone sets the flag; its text is not read.
            m_endpoint->clientRecording = true;
            m_parserState = S_ENDPOINT;
        }
        return;
    case S_MEDIA:
        if (ends("media", 4))
        {
            m_media = nullptr;
            m_parserState = S_ENDPOINT;
        }
        return;
    case S_MEDIA_TYPE:
        if (ends("type", 5))
        {
            if (m_media)
            {
                static const char* const words[] = {"audio", "video", "applicationsharing", "phone-conf"};
                // The type is reset first, so an unknown word gives UNKNOWN; a match maps index i
                // to the value i + 1.
                m_media->type = ENDPOINT_MEDIA_TYPE_UNKNOWN;
                for (uint32_t i = 0; i < 4; ++i)
                    if (textIs(words[i]))
                        m_media->type = static_cast<EndpointDataMediaType>(i + 1);
            }
            m_parserState = S_MEDIA;
        }
        return;
    case S_MEDIA_STATUS:
        if (ends("status", 5))
        {
            if (m_media)
            {
                m_media->status = textIs("inactive")   ? ENDPOINT_MEDIA_STATUS_INACTIVE
                                  : textIs("sendonly") ? ENDPOINT_MEDIA_STATUS_SENDONLY
                                  : textIs("recvonly") ? ENDPOINT_MEDIA_STATUS_RECVONLY
                                  : textIs("sendrecv") ? ENDPOINT_MEDIA_STATUS_SENDRECV
                                                       : ENDPOINT_MEDIA_STATUS_UNKNOWN;
            }
            m_parserState = S_MEDIA;
        }
        return;
    case S_MEDIA_LABEL:
        if (ends("label", 5))
            m_parserState = S_MEDIA;
        return;
    case S_MEDIA_SOURCE_ID:
        if (ends("media-source-id", 5))
        {
            if (m_media)
                m_media->mediaSourceIdPresent = parseToUnsigned(&m_media->mediaSourceId, text, textLength, 10);
            m_parserState = S_MEDIA;
        }
        return;
    case S_MEDIA_SOURCE_NAME:
        if (ends("source-name", 5))
            m_parserState = S_MEDIA;
        return;
    case S_MEDIA_SESSION_ID:
        if (ends("session-id", 5))
        {
            // The session id is kept only when the media type is application sharing, so a type
            // element must come before session-id within the same media element.
            if (m_media && !m_scratchOverflow && m_media->type == ENDPOINT_MEDIA_TYPE_APPLICATION_SHARING)
                parseToUnsigned(&m_media->sessionId, text, textLength, 10);
            m_parserState = S_MEDIA;
        }
        return;
    case S_VIEW:
        if (ends("conference-view", 1))
            m_parserState = S_CONFERENCE_INFO;
        return;
    case S_ENTITY_VIEW:
        if (ends("entity-view", 2))
        {
            m_viewEntity = nullptr;
            m_avView = nullptr;
            m_parserState = S_VIEW;
        }
        return;
    case S_VIEW_ENTRY:
        // View entry ends are matched by name only, without a depth check, because the view data
        // can sit at any depth.
        if (is(name, n, "entry"))
        {
            m_viewMedia = nullptr;
            m_parserState = S_ENTITY_VIEW;
        }
        return;
    case S_VIEW_ENTRY_TYPE:
        if (is(name, n, "type"))
        {
            if (m_viewMedia)
            {
                if (textIs("audio"))
                    m_viewMedia->type = VIEW_MEDIA_TYPE_AUDIO;
                else if (textIs("video"))
                    m_viewMedia->type = VIEW_MEDIA_TYPE_VIDEO;
                else if (textIs("panoramic-video"))
                    m_viewMedia->type = VIEW_MEDIA_TYPE_PANORAMIC_VIDEO;
            }
            m_parserState = S_VIEW_ENTRY;
        }
        return;
    case S_VIDEO_MODE:
        if (is(name, n, "video-mode"))
        {
            // An unknown mode leaves videoMode as it was cleared when the entry started.
            if (m_viewMedia && textIs("manual-switched"))
                m_viewMedia->videoMode = VIDEO_MODE_MANUAL_SWITCHED;
            else if (m_viewMedia && textIs("dominant-speaker-switched"))
                m_viewMedia->videoMode = VIDEO_MODE_DOMINANT_SPEAKER_SWITCHED;
            m_parserState = S_VIEW_ENTRY;
        }
        return;
    case S_PRESENTER_SOURCE:
        if (is(name, n, "intended-primary-presenter-source"))
            m_parserState = S_VIEW_ENTRY;
        return;
    case S_PRESENTER_ENTRY:
        if (is(name, n, "entry"))
        {
            // Each presenter entry overwrites the source, so the last one wins.
            if (m_viewMedia)
                zq_string_copy(m_viewMedia->intendedPrimaryPresenterSource,
                               sizeof(m_viewMedia->intendedPrimaryPresenterSource), text, textLength);
            m_parserState = S_PRESENTER_SOURCE;
        }
        return;
    case S_MULTI_VIEW:
        if (is(name, n, "multi-view-capable"))
        {
            // Anything other than "true" keeps the false value set in readViewEntityAttributes.
            if (m_avView && textIs("true"))
                m_avView->multiViewCapable = true;
            m_parserState = S_ENTITY_VIEW;
        }
        return;
    case S_FILTERS_RULES:
        // The depth is the value after the decrement. With entity-view opening at 3, a rules block
        // wrapped in one extra element opens at 5 and closes here at 4.
        if (m_depth == 4 && isCi(name, n, "mediaFiltersRules"))
        {
            m_filtersRules = nullptr;
            m_parserState = S_ENTITY_VIEW;
        }
        return;
    case S_INITIAL_FILTERS:
        if (m_depth == 5 && isCi(name, n, "initialFilters"))
        {
            // Counting happens only here, so an unclosed pair is never counted and its slot is
            // overwritten by the next one.
            if (m_filtersRules && m_filtersRules->initialFiltersCount < kMaxFilterPairs)
                m_filtersRules->initialFiltersCount++;
            m_parserState = S_FILTERS_RULES;
        }
        return;
    case S_MAY_MODIFY:
        if (m_depth == 5 && isCi(name, n, "mayModifyOwnFilters"))
        {
            if (m_filtersRules && m_filtersRules->mayModifyOwnFiltersCount < kMaxFilterPairs)
                m_filtersRules->mayModifyOwnFiltersCount++;
            m_parserState = S_FILTERS_RULES;
        }
        return;
    case S_INGRESS_FILTER:
    case S_INITIAL_ROLE:
    {
        const bool ingress = m_parserState == S_INGRESS_FILTER;
        // The leaf values sit one level below their pair, so they close at depth 6.
        if (m_depth != 6 || !isCi(name, n, ingress ? "ingressFilter" : "role"))
            return;
        if (m_filtersRules && m_filtersRules->initialFiltersCount < kMaxFilterPairs)
        {
            MediaFilterInitial& pair = m_filtersRules->initialFilters[m_filtersRules->initialFiltersCount];
            if (ingress)
                pair.ingressFilter = textIsCi("block")     ? INGRESS_FILTER_BLOCK
                                     : textIsCi("unblock") ? INGRESS_FILTER_UNBLOCK
                                                           : INGRESS_FILTER_NONE;
            else
                pair.role = textIsCi("default")     ? FILTER_ROLE_DEFAULT
                            : textIsCi("presenter") ? FILTER_ROLE_PRESENTER
                                                    : FILTER_ROLE_NONE;
        }
        // The state returns to S_INITIAL_FILTERS even when there was no slot to write into, so the
        // walk stays in step.
        m_parserState = S_INITIAL_FILTERS;
        return;
    }
    case S_MAY_MODIFY_ROLE:
    case S_MAY_MODIFY_VALUE:
    {
        const bool role = m_parserState == S_MAY_MODIFY_ROLE;
        if (m_depth != 6 || !isCi(name, n, role ? "role" : "value"))
            return;
        if (m_filtersRules && m_filtersRules->mayModifyOwnFiltersCount < kMaxFilterPairs)
        {
            MediaFilterMayModify& pair =
                m_filtersRules->mayModifyOwnFilters[m_filtersRules->mayModifyOwnFiltersCount];
            if (role)
                pair.role = textIsCi("default")     ? FILTER_ROLE_DEFAULT
                            : textIsCi("presenter") ? FILTER_ROLE_PRESENTER
                                                    : FILTER_ROLE_NONE;
            else
                pair.value = textIsCi("true")    ? FILTER_VALUE_TRUE
                             : textIsCi("false") ? FILTER_VALUE_FALSE
                                                 : FILTER_VALUE_NONE;
        }
        m_parserState = S_MAY_MODIFY;
        return;
    }
    case S_RULES_TYPE:
        if (m_depth == 5 && isCi(name, n, "type"))
        {
            if (m_filtersRules)
                m_filtersRules->audio = textIsCi("audio") ? 1 : 0;
            m_parserState = S_FILTERS_RULES;
        }
        return;
    default:
        return;
    }
}

} // namespace Rfc4575
