// Media-control, conference-invitation and batch-subscription bodies.

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sip/sip_message/sip_stack.h"
#include "protocols/sip/sip_message/xml_body_names.h"
#include "protocols/sip/sip_message/xml_body_parsers.h"

#include <cstdarg>
#include <cstring>

// traceMessage checks this on every call, so one switch affects every BatchSubParser in the
// process.
bool sip_batchsub_trace = false;

namespace Sip
{

namespace
{

// Copies at most size - 1 bytes and always writes a terminator, so size must be at least one.
// Example: size 256 and length 300 copy 255 bytes and put the terminator at out[255]; length 0
// gives an empty string.
void copyCut(char* out, size_t size, const char* text, size_t length)
{
    const size_t n = length < size - 1 ? length : size - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

} // namespace

// ---- media control ----

MediaControlParser::MediaControlParser() : m_state(Reading), m_data{}
{
    // From here on the parser's callbacks come to this object. The destructor detaches it again
    // before the members go.
    m_xmlParser.setClient(this);
}

MediaControlParser::~MediaControlParser()
{
    m_xmlParser.setClient(nullptr);
}

bool MediaControlParser::processData(const char* data, size_t length, bool final)
{
    // Failure is sticky: later pieces are ignored and nothing more is printed, so one bad body
    // prints once.
    if (m_state == Failed)
        return false;
    if (!m_xmlParser.parse(data, length, final, nullptr, nullptr))
    {
        // Goes to stdout through zq_printf, because this reader has no stack or logger.
        zq_printf("failed to parse media control XML\n");
        m_state = Failed;
        return false;
    }
    // elementStart never refuses, so only XML errors make this false.
    return true;
}

void MediaControlParser::resetParser()
{
    m_state = Reading;
    // Flags from the previous document are cleared along with the state.
    m_data = MediaControlData{};
    m_xmlParser.reset();
}

bool MediaControlParser::getMediaControlData(MediaControlData* out) const
{
    // The record is handed out only after payloadComplete, which in the tests comes from the final
    // piece of a well-formed document.
    if (m_state != Complete)
        return false;
    *out = m_data;
    return true;
}

void MediaControlParser::elementStart(const char*, size_t, const char* name, size_t nameLength,
                                      const ElementAttribute*, uint32_t)
{
    // Matches anywhere in the tree, at any depth and under any root. Flags are set here, never
    // cleared.
    if (xmlNameIs(name, nameLength, "picture_fast_update"))
        m_data.pictureFastUpdate = true;
    else if (xmlNameIs(name, nameLength, "picture_freeze"))
        m_data.pictureFreeze = true;
}

void MediaControlParser::payloadComplete()
{
    // The guard keeps a Failed reader from turning Complete.
    if (m_state == Reading)
        m_state = Complete;
}

void MediaControlParser::payloadAborted()
{
    // Returns to Reading so that the getter refuses. Flags already set stay until resetParser.
    m_state = Reading;
}

// ---- conference invitation ----

MsConfInviteParser::MsConfInviteParser(SipStack* stack) : m_stack(stack), m_state(Start)
{
    // The four views point into this object's own arrays. Their index order is the one bodyData
    // and getMsConfInviteData use.
    m_texts[0] = Text{m_focusUri, sizeof(m_focusUri), 0};
    m_texts[1] = Text{m_firstIm, sizeof(m_firstIm), 0};
    m_texts[2] = Text{m_subject, sizeof(m_subject), 0};
    m_texts[3] = Text{m_conversationId, sizeof(m_conversationId), 0};
    clearValues();
    m_xmlParser.setClient(this);
}

MsConfInviteParser::~MsConfInviteParser()
{
    m_xmlParser.setClient(nullptr);
}

void MsConfInviteParser::clearValues()
{
    // Only the lengths are reset. Old bytes stay in the arrays but lie past each length and are
    // never read.
    m_state = Start;
    for (Text& text : m_texts)
        text.length = 0;
    m_audio = m_video = m_applicationSharing = m_im = 0;
}

bool MsConfInviteParser::processData(const char* data, size_t length, bool final)
{
    if (m_state == Failed)
        return false;
    if (!m_xmlParser.parse(data, length, final, nullptr, nullptr))
    {
        // Logged only when the stack has a logger; a null stack stays silent.
        if (LoggingInterface* logger = stackLogger(m_stack))
            logger->messageWarning("failed to parse ms conf invite XML");
        m_state = Failed;
        return false;
    }
    // Also false when a callback refused the structure during this piece. Such refusals are not
    // logged.
    return m_state != Failed;
}

void MsConfInviteParser::resetParser()
{
    clearValues();
    m_xmlParser.reset();
}

bool MsConfInviteParser::append(Text* text, const char* data, size_t length)
{
    // Fills up to exactly size bytes: with focus-uri's 512, 512 bytes fit and a 513th fails. Text
    // may arrive over several calls, hence the running length.
    if (text->length + length > text->size)
        return false;
    memcpy(text->buffer + text->length, data, length);
    text->length += static_cast<uint32_t>(length);
    return true;
}

void MsConfInviteParser::elementStart(const char*, size_t, const char* name, size_t nameLength,
                                      const ElementAttribute* attributes, uint32_t count)
{
    switch (m_state)
    {
    case Start:
        // The root must be Conferencing with exactly one attribute, version="2.0". Anything else
        // at the root fails the reader.
        if (xmlNameIs(name, nameLength, "Conferencing") && count == 1 &&
            xmlNameIs(attributes[0].name, attributes[0].name_length, "version") &&
            xmlNameIs(attributes[0].value, attributes[0].value_length, "2.0"))
            m_state = InConferencing;
        else
            m_state = Failed;
        break;
    case InConferencing:
    {
        if (xmlNameIs(name, nameLength, "focus-uri"))
        {
            m_state = InFocusUri;
            break;
        }
        if (xmlNameIs(name, nameLength, "subject"))
        {
            m_state = InSubject;
            break;
        }
        if (xmlNameIs(name, nameLength, "conversation-id"))
        {
            m_state = InConversationId;
            break;
        }
        // Elements not named here leave availability null and are skipped, keeping the state at
        // InConferencing.
        uint32_t* availability = nullptr;
        // im and applicationsharing both go to InIm, where a first-im child is looked for. audio
        // and video go to states where nothing is read.
        State next = InIm;
        if (xmlNameIs(name, nameLength, "audio"))
        {
            availability = &m_audio;
            next = InAudio;
        }
        else if (xmlNameIs(name, nameLength, "video"))
        {
            availability = &m_video;
            next = InVideo;
        }
        else if (xmlNameIs(name, nameLength, "im"))
            availability = &m_im;
        else if (xmlNameIs(name, nameLength, "applicationsharing"))
            availability = &m_applicationSharing;
        if (!availability)
            break;
        const ElementAttribute* available = xmlFindAttribute(attributes, count, "available");
        // Each of the four availability elements must carry available, or the body is refused.
        if (!available)
        {
            m_state = Failed;
            break;
        }
        *availability = xmlNameIs(available->value, available->value_length, "true") ? 1 : 2;
        m_state = next;
        break;
    }
    case InIm:
        // Other children of im are ignored.
        if (xmlNameIs(name, nameLength, "first-im"))
            m_state = InFirstIm;
        break;
    default:
        break;
    }
}

void MsConfInviteParser::bodyData(const char* data, size_t length)
{
    Text* text = nullptr;
    // Text outside the four text elements, such as whitespace between elements, is dropped.
    switch (m_state)
    {
    case InFocusUri:
        text = &m_texts[0];
        break;
    case InFirstIm:
        text = &m_texts[1];
        break;
    case InSubject:
        text = &m_texts[2];
        break;
    case InConversationId:
        text = &m_texts[3];
        break;
    default:
        return;
    }
    if (!append(text, data, length))
        m_state = Failed; // longer than its buffer
}

void MsConfInviteParser::elementEnd(const char*, size_t, const char* name, size_t nameLength)
{
    switch (m_state)
    {
    case InFocusUri:
        // A mismatched end tag here means a child element closed inside focus-uri, as with <b/>,
        // and fails the body. first-im and conversation-id follow the same rule.
        m_state = xmlNameIs(name, nameLength, "focus-uri") ? InConferencing : Failed;
        break;
    case InSubject:
    case InAudio:
    case InVideo:
    case InIm:
        // These states return on any end tag, since nothing is read inside them.
        m_state = InConferencing;
        break;
    case InFirstIm:
        m_state = xmlNameIs(name, nameLength, "first-im") ? InIm : Failed;
        break;
    case InConversationId:
        m_state = xmlNameIs(name, nameLength, "conversation-id") ? InConferencing : Failed;
        break;
    default:
        break;
    }
}

void MsConfInviteParser::payloadComplete()
{
    // Complete only when the document ends back at InConferencing, not inside a child and not
    // after Failed.
    if (m_state == InConferencing)
        m_state = Complete;
}

void MsConfInviteParser::payloadAborted()
{
    // An aborted document drops everything read so far and starts over from the root.
    clearValues();
}

bool MsConfInviteParser::getMsConfInviteData(MsConfInviteData* out) const
{
    // A focus-uri is required. A body without one is refused even when it is well formed.
    if (m_state != Complete || m_texts[0].length == 0)
        return false;
    if (m_texts[0].length)
        copyCut(out->focusUri, sizeof(out->focusUri), m_focusUri, m_texts[0].length);
    // Absent texts leave the caller's fields untouched, so the caller's record needs to be
    // initialised first.
    if (m_texts[1].length)
        copyCut(out->firstIm, sizeof(out->firstIm), m_firstIm, m_texts[1].length);
    if (m_texts[2].length)
        copyCut(out->subject, sizeof(out->subject), m_subject, m_texts[2].length);
    if (m_texts[3].length)
        copyCut(out->conversationId, sizeof(out->conversationId), m_conversationId, m_texts[3].length);
    // Only available="true" reads as true. Absent (0) and any other value (2) give false.
    out->audio = m_audio == 1;
    out->video = m_video == 1;
    out->applicationSharing = m_applicationSharing == 1;
    out->im = m_im == 1;
    return true;
}

// ---- batch subscription ----

BatchSubParser::BatchSubParser(SipStack* stack) : m_state(Start), m_data{}, m_logger(stackLogger(stack))
{
    m_xmlParser.setClient(this);
}

BatchSubParser::~BatchSubParser()
{
    m_xmlParser.setClient(nullptr);
}

void BatchSubParser::traceMessage(const char* format, ...) const
{
    // Off by default: the method returns before any formatting.
    if (!sip_batchsub_trace)
        return;
    char text[256];
    // The prefix names this reader by address, so traces from several readers can be told apart.
    const uint32_t used = zq_sprintf(text, sizeof(text), "batch sub %p: ", static_cast<const void*>(this));
    // If the prefix alone used the whole buffer, the message part is skipped.
    if (used < sizeof(text))
    {
        va_list arguments;
        va_start(arguments, format);
        zq_vsprintf(text + used, static_cast<uint32_t>(sizeof(text) - used), format, arguments);
        va_end(arguments);
    }
    // The finished text is passed as the argument to "%s", so a % in element values is not read as
    // a directive.
    if (m_logger)
        m_logger->messageLog(LOG_LEVEL_INFO, "%s", text);
    else
        zq_printf("%s\n", text);
}

void BatchSubParser::moveTo(State next, unsigned line)
{
    // Every transition goes through here, so a trace shows each new state number with the line
    // that chose it.
    m_state = next;
    traceMessage("state %u at line %u", static_cast<unsigned>(next), line);
}

bool BatchSubParser::processData(const char* data, size_t length, bool final)
{
    if (m_state == Failed)
        return false;
    if (!m_xmlParser.parse(data, length, final, nullptr, nullptr))
    {
        // Only traced, so with tracing off an XML error is silent and the getter's false is the
        // only sign.
        traceMessage("failed to parse batch sub XML");
        m_state = Failed;
        return false;
    }
    // Also false when the root lacked both uri and name.
    return m_state != Failed;
}

void BatchSubParser::resetParser()
{
    m_data = BatchSubscriptionData{};
    m_state = Start;
    m_xmlParser.reset();
}

bool BatchSubParser::getSubscriptionData(BatchSubscriptionData* out) const
{
    traceMessage("getSubscriptionData state %u", static_cast<unsigned>(m_state));
    // Only </batchSub> in elementEnd sets Done, and a later XML error overwrites it with Failed.
    if (m_state != Done)
        return false;
    *out = m_data;
    traceMessage("getSubscriptionData uri:'%s' name:'%s'", m_data.uri, m_data.name);
    return true;
}

void BatchSubParser::elementStart(const char*, size_t, const char* name, size_t nameLength,
                                  const ElementAttribute* attributes, uint32_t count)
{
    switch (m_state)
    {
    case Start:
        // Elements before batchSub are skipped, so a batchSub nested under another root is still
        // read.
        if (!xmlNameIs(name, nameLength, "batchSub"))
            break;
        for (uint32_t i = 0; i < count; ++i)
        {
            const ElementAttribute& a = attributes[i];
            traceMessage("attribute %.*s", static_cast<int>(a.name_length), a.name);
            if (xmlNameIs(a.name, a.name_length, "uri"))
                copyCut(m_data.uri, sizeof(m_data.uri), a.value, a.value_length);
            else if (xmlNameIs(a.name, a.name_length, "name"))
                copyCut(m_data.name, sizeof(m_data.name), a.value, a.value_length);
        }
        // The root is accepted when uri or name is non-empty, and an empty value counts as
        // missing. Example: uri="sip:me@h" name="" is accepted, while name="" alone fails.
        moveTo(m_data.uri[0] || m_data.name[0] ? InBatchSub : Failed, __LINE__);
        break;
    case InBatchSub:
        if (!xmlNameIs(name, nameLength, "action"))
            break;
        for (uint32_t i = 0; i < count; ++i)
        {
            const ElementAttribute& a = attributes[i];
            traceMessage("attribute %.*s", static_cast<int>(a.name_length), a.name);
            if (xmlNameIs(a.name, a.name_length, "name"))
            {
                // Only "subscribe" sets the flag. Any other value, unsubscribe included, leaves it
                // at zero and is only traced.
                if (xmlNameIs(a.value, a.value_length, "subscribe"))
                    m_data.subscribe = 1;
                else
                    traceMessage("BatchSub: unrecognised action \"%*.*s\"", static_cast<int>(a.value_length),
                                 static_cast<int>(a.value_length), a.value);
            }
            else if (xmlNameIs(a.name, a.name_length, "id"))
            {
                uint32_t id = 0;
                // Example: "63792024" gives idPresent true and that id, while "x1" or an empty
                // value gives false and 0.
                m_data.idPresent = a.value_length > 0 && parseToUnsigned(&id, a.value, a.value_length, 10);
                m_data.id = m_data.idPresent ? id : 0;
            }
        }
        moveTo(InAction, __LINE__);
        break;
    case InAction:
        // Other children of action are ignored.
        if (xmlNameIs(name, nameLength, "adhocList"))
            moveTo(InAdhocList, __LINE__);
        else if (xmlNameIs(name, nameLength, "categoryList"))
            moveTo(InCategoryList, __LINE__);
        break;
    case InAdhocList:
        if (!xmlNameIs(name, nameLength, "resource"))
            break;
        for (uint32_t i = 0; i < count; ++i)
        {
            const ElementAttribute& a = attributes[i];
            if (!xmlNameIs(a.name, a.name_length, "uri"))
                continue;
            // Past kMaxResources, further uris are dropped and traced, and the body is still
            // accepted. Example: of twelve resources, the first ten are kept.
            if (m_data.resourceCount >= BatchSubscriptionData::kMaxResources)
            {
                traceMessage("Too many resources requested in bathsub: %u (max:%u)", m_data.resourceCount,
                             BatchSubscriptionData::kMaxResources);
                break;
            }
            copyCut(m_data.resources[m_data.resourceCount], sizeof(m_data.resources[0]), a.value, a.value_length);
            ++m_data.resourceCount;
        }
        // The state moves even when the uri was dropped, so the element's end tag still returns to
        // InAdhocList.
        moveTo(InResource, __LINE__);
        break;
    case InCategoryList:
        if (!xmlNameIs(name, nameLength, "category"))
            break;
        // Unknown category names set nothing. The bits accumulate, so repeats are harmless.
        if (const ElementAttribute* a = xmlFindAttribute(attributes, count, "name"))
        {
            if (xmlNameIs(a->value, a->value_length, "state"))
                m_data.categories |= BATCH_SUB_CATEGORY_STATE;
            else if (xmlNameIs(a->value, a->value_length, "note"))
                m_data.categories |= BATCH_SUB_CATEGORY_NOTE;
            else if (xmlNameIs(a->value, a->value_length, "services"))
                m_data.categories |= BATCH_SUB_CATEGORY_SERVICES;
            else if (xmlNameIs(a->value, a->value_length, "contactCard"))
                m_data.categories |= BATCH_SUB_CATEGORY_CONTACT_CARD;
            else if (xmlNameIs(a->value, a->value_length, "calendarData"))
                m_data.categories |= BATCH_SUB_CATEGORY_CALENDAR_DATA;
        }
        // Entered with or without a name attribute, so the matching end tag brings the reader
        // back.
        moveTo(InCategory, __LINE__);
        break;
    default:
        break;
    }
}

void BatchSubParser::elementEnd(const char*, size_t, const char* name, size_t nameLength)
{
    // A transition back happens only on the matching end tag; other end tags are ignored.
    switch (m_state)
    {
    case InBatchSub:
        // Reaching Done here is the only way to complete, so an unclosed batchSub never completes.
        if (xmlNameIs(name, nameLength, "batchSub"))
            moveTo(Done, __LINE__);
        break;
    case InAction:
        if (xmlNameIs(name, nameLength, "action"))
            moveTo(InBatchSub, __LINE__);
        break;
    case InAdhocList:
        if (xmlNameIs(name, nameLength, "adhocList"))
            moveTo(InAction, __LINE__);
        break;
    case InResource:
        if (xmlNameIs(name, nameLength, "resource"))
            moveTo(InAdhocList, __LINE__);
        break;
    case InCategoryList:
        if (xmlNameIs(name, nameLength, "categoryList"))
            moveTo(InAction, __LINE__);
        break;
    case InCategory:
        if (xmlNameIs(name, nameLength, "category"))
            moveTo(InCategoryList, __LINE__);
        break;
    default:
        break;
    }
}

// Completion is decided by </batchSub> in elementEnd, so the end of the document adds nothing.
void BatchSubParser::payloadComplete()
{
}

void BatchSubParser::payloadAborted()
{
    // Returns to Start, but the record is kept until resetParser.
    m_state = Start;
}

} // namespace Sip
