// Media-level a= lines of RTP sections.

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sdp/sdp_parser_internal.h"
#include "protocols/sdp/sdp_text_tables.h"

#include <cstring>

namespace
{
// Adds a fixed set of feedback bits to each codec it visits; safelyAddFeedback uses it for the "*"
// payload type of a=rtcp-fb.
class FeedbackVisitor : public ModifyingMediaCodecVisitor
{
public:
    explicit FeedbackVisitor(uint32_t bits) : m_bits(bits) {}
    bool visit(MediaCodec* codec) override
    {
        codec->feedback |= m_bits;
        return false;
    }

private:
    uint32_t m_bits;
};

// A plain substring search, so a needle is also found inside a longer token, e.g. "x-pli" inside
// "x-plix".
bool contains(const char* text, size_t length, const char* needle)
{
    return zq_string_find(text, static_cast<uint32_t>(length), needle) != nullptr;
}

// Feedback kinds are whole words: "nack sli" is not "nack", and an unknown
// kind is never read as a known one. Only "ccm tmmbr" takes parameters after
// its words (RFC 5104 "smaxpr=").
uint32_t feedbackKindBits(const char* kind, size_t length)
{
    // A feedback word, its length, the MediaCodec bit it sets, and whether parameters may follow
    // it after one space.
    struct Kind
    {
        const char* text;
        size_t length;
        uint32_t bits;
        bool takesParameters;
    };
    static const Kind kKinds[] = {
        {SDP_LITERAL("nack"), MediaCodec::FEEDBACK_NACK, false},
        {SDP_LITERAL("nack pli"), MediaCodec::FEEDBACK_NACK_PLI, false},
        {SDP_LITERAL("ccm fir"), MediaCodec::FEEDBACK_CCM_FIR, false},
        {SDP_LITERAL("ccm tmmbr"), MediaCodec::FEEDBACK_CCM_TMMBR, true},
        {SDP_LITERAL("goog-remb"), MediaCodec::FEEDBACK_GOOG_REMB, false},
        {SDP_LITERAL("ccm vexin-scr"), MediaCodec::FEEDBACK_CCM_VEXIN_SCR, false},
        {SDP_LITERAL("ccm msync"), MediaCodec::FEEDBACK_CCM_MSYNC, false},
    };
    for (const Kind& entry : kKinds)
    {
        // The exact comparison keeps "nack pli" from matching the shorter "nack" entry, because
        // the lengths differ.
        if (sdp_equals(kind, length, entry.text, entry.length))
            return entry.bits;
        // For kinds that take parameters, a space right after the words is enough, e.g. "ccm tmmbr
        // smaxpr=120" has length 20, and kind[9] is ' ', so it yields FEEDBACK_CCM_TMMBR.
        if (entry.takesParameters && length > entry.length && kind[entry.length] == ' ' &&
            sdp_starts_with(kind, length, entry.text, entry.length))
            return entry.bits;
    }
    // 0 means the kind is unknown; the caller logs it and still accepts the line.
    return 0;
}

void reportUnhandledFeedback(const char* kind, size_t length)
{
    // The kind is counted text, not terminated, so its length is printed first and its characters
    // are then printed one at a time.
    zq_printf("Unhandled RTCP feedback method (%u)'", static_cast<uint32_t>(length));
    for (size_t i = 0; i < length; ++i)
        zq_printf("%c", kind[i]);
    zq_printf("'\n");
}

// State carried across the space-separated tokens of one a=extmap value. index counts every token
// seen, and error stays set once raised so that later tokens are skipped.
struct ExtmapContext
{
    uint32_t index;
    uint32_t id;
    bool hasDirection;
    bool send;
    bool receive;
    MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE type;
    bool error;
};

void extmap_line_separate_fn(void* user, const char* item, uint32_t length, bool, bool)
{
    auto* context = static_cast<ExtmapContext*>(user);
    // The count goes up even after an error, so handleExtmapLine can tell an empty value (index 0)
    // from a value whose tokens failed.
    uint32_t index = context->index++;
    if (context->error)
        return;
    if (index == 0)
    {
        // With no slash, slash equals length and the whole token is read as the id.
        size_t slash = sdp_find(item, length, '/');
        if (!parseToUnsigned(&context->id, item, slash, 10))
        {
            context->error = true;
            return;
        }
        // A direction needs eight characters after the slash: in "2/recvonly" slash is 1 and
        // length is 10, so 1 + 9 <= 10 holds. Only those eight characters are compared,
        // case-insensitively. A token with no slash, or an unknown word, leaves hasDirection false
        // and is not an error.
        if (slash + 9 <= length)
        {
            const char* direction = item + slash + 1;
            static const char* const kDirections[] = {"sendrecv", "sendonly", "recvonly", "inactive"};
            static const bool kSend[] = {true, true, false, false};
            static const bool kReceive[] = {true, false, true, false};
            for (uint32_t i = 0; i < 4; ++i)
            {
                if (zq_string_compare_case_insensitive(direction, 8, kDirections[i], 8) == 0)
                {
                    context->hasDirection = true;
                    context->send = kSend[i];
                    context->receive = kReceive[i];
                }
            }
        }
        return;
    }
    // The URI is the second token; when it is unknown the third is tried in
    // its place (an encryption marker may come first). Later tokens are
    // extension attributes, never URIs.
    if (index <= 2 && context->type == MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE_NONE)
        context->type = sdp_header_extension_type(item, length);
}

struct XcapsContext
{
    MediaCodec* codec;
    bool error;
};

// The fields of one x-caps description, separated by ':'. index counts them, so the caller can
// require exactly six.
struct XcapFieldContext
{
    uint32_t index;
    MediaCodec::XCapsEntry entry;
    bool error;
};

void handleXcapDescriptionInner(void* user, const char* item, uint32_t length, bool, bool)
{
    auto* context = static_cast<XcapFieldContext*>(user);
    uint32_t index = context->index++;
    if (context->error)
        return;
    switch (index)
    {
    case 0:
        context->error = !parseToUnsigned(&context->entry.value1, item, length, 10);
        break;
    case 1:
        context->error = !parseToUnsigned(&context->entry.value2, item, length, 10);
        break;
    case 2:
        context->error = !parseToUnsigned(&context->entry.value3, item, length, 10);
        break;
    case 3:
    {
        // The fourth field is read as tenths with one fractional digit and clamped at 30.0: 125
        // tenths gives 12.5, and 450 tenths gives 30.0. Fields 4 and 5 are only counted.
        uint32_t tenths = 0;
        if (!parseToUnsignedFixedPoint(&tenths, item, length, 1))
        {
            context->error = true;
            break;
        }
        context->entry.rate = tenths > 300 ? 30.0f : static_cast<float>(tenths) / 10.0f;
        break;
    }
    default:
        break;
    }
}

void handleXcapDescription(void* user, const char* item, uint32_t length, bool, bool)
{
    auto* context = static_cast<XcapsContext*>(user);
    if (context->error)
        return;
    XcapFieldContext fields{0, {}, false};
    zq_string_separate(item, length, handleXcapDescriptionInner, &fields, ':', false);
    // Any field error, or a count other than six, fails the whole x-caps line. When xCaps is full,
    // a valid description is dropped without an error.
    if (fields.error || fields.index != 6)
    {
        context->error = true;
        return;
    }
    MediaCodec* codec = context->codec;
    if (codec->numXCaps < MediaCodec::MAX_XCAPS)
        codec->xCaps[codec->numXCaps++] = fields.entry;
}

struct SpropContext
{
    MediaDescription::SpropSourceLine* line;
};

// Each comma item must start with one of the five three-character prefixes, and its list position
// becomes the policy type (as: 0 … mc: 4). Unknown prefixes, bad 16-bit numbers, and items
// arriving when the list is full are skipped silently.
void handleSpropSourceLinePolicies(void* user, const char* item, uint32_t length, bool, bool)
{
    auto* line = static_cast<SpropContext*>(user)->line;
    static const char* const kPrefixes[] = {"as:", "al:", "rs:", "cs:", "mc:"};
    for (uint32_t type = 0; type < 5; ++type)
    {
        if (!sdp_starts_with(item, length, kPrefixes[type], 3))
            continue;
        uint16_t value = 0;
        if (line->numPolicies < MediaDescription::SpropSourceLine::MAX_POLICIES &&
            parseToUnsigned(&value, item + 3, length - 3, 10))
        {
            line->policies[line->numPolicies].type = type;
            line->policies[line->numPolicies].value = value;
            ++line->numPolicies;
        }
        return;
    }
}

// Keys other than csi=, count= and policies= are ignored, and a malformed value never fails the
// line. hasCsi is set only when csi parses.
void handleSpropSourceLineAttributes(void* user, const char* item, uint32_t length, bool, bool)
{
    auto* line = static_cast<SpropContext*>(user)->line;
    const char* rest = item;
    size_t restLength = length;
    if (SDP_TAKE(rest, restLength, "csi="))
    {
        if (parseToUnsigned(&line->csi, rest, restLength, 10))
            line->hasCsi = true;
    }
    else if (SDP_TAKE(rest, restLength, "count="))
    {
        parseToUnsigned(&line->count, rest, restLength, 10);
    }
    else if (SDP_TAKE(rest, restLength, "policies="))
    {
        zq_string_separate(rest, static_cast<uint32_t>(restLength), handleSpropSourceLinePolicies, user, ',', false);
    }
}

struct ContentContext
{
    uint32_t bits;
};

// Each exact, case-sensitive word sets the bit at its list position: "main,slides" sets bits 3 and
// 0, giving 9. Unknown words change nothing.
void contentSplitFn(void* user, const char* item, uint32_t length, bool, bool)
{
    static const char* const kWords[] = {"slides", "speaker", "sl", "main", "alt"};
    for (uint32_t i = 0; i < 5; ++i)
        if (zq_string_compare_case_sensitive(item, length, kWords[i]) == 0)
            static_cast<ContentContext*>(user)->bits |= 1u << i;
}
}  // namespace

// "48000/2" sets clockRate 48000 and channels 2. The clock rate is stored before the channel count
// is parsed, so a bad count still leaves the new clock rate in place.
bool SdpParser::handleRtpmapParameters(const char* value, size_t length, MediaCodec* codec)
{
    // "clock[/channels]"
    size_t slash = sdp_find(value, length, '/');
    uint32_t clockRate = 0;
    if (!parseToUnsigned(&clockRate, value, slash, 10))
        return false;
    codec->clockRate = clockRate;
    if (slash < length)
    {
        uint32_t channels = 0;
        if (!parseToUnsigned(&channels, value + slash + 1, length - slash - 1, 10))
            return false;
        codec->channels = channels;
    }
    // Without a count the codec keeps the channels its name gave it (0 for video).
    return true;
}

// Each ';' item is split at its first '='. Leading whitespace is skipped only before the name (or
// before a bare value), and an item with no '=' goes in as a value with a null name. Because the
// loop runs while start <= length, an empty value or a trailing ';' passes one empty item to
// setParameter. The first rejected item stops the loop, and items before it stay applied.
bool SdpParser::handleFmtpParameters(const char* value, size_t length, MediaCodec* codec, Logger* logger)
{
    size_t start = 0;
    while (start <= length)
    {
        size_t end = sdp_find(value, length, ';', start);
        const char* item = value + start;
        size_t itemLength = end - start;
        size_t equals = sdp_find(item, itemLength, '=');
        bool accepted = false;
        if (equals == itemLength)
        {
            size_t skip = 0;
            while (skip < itemLength && zq_character_is_whitespace(item[skip]))
                ++skip;
            accepted = codec->setParameter(nullptr, 0, item + skip, itemLength - skip);
        }
        else
        {
            size_t skip = 0;
            while (skip < equals && zq_character_is_whitespace(item[skip]))
                ++skip;
            accepted = codec->setParameter(item + skip, equals - skip, item + equals + 1, itemLength - equals - 1);
        }
        if (!accepted)
        {
            handleLogOutput(logger, "Couldn't handle FTMP parameter %*.*s", sdp_shown(itemLength), sdp_shown(itemLength),
                            item);
            return false;
        }
        start = end + 1;
    }
    return true;
}

// 255 is the wildcard that handleRtcpFbParameters stores for "*"; it refuses numbers of 128 and
// above, so a real payload type never reaches 255. A payload type with no codec is ignored.
void SdpParser::safelyAddFeedback(uint8_t payloadType, uint32_t bits)
{
    MediaDescription* media = m_currentMediaDescription;
    if (payloadType == 255)
    {
        FeedbackVisitor visitor(bits);
        media->enumerateMediaCodecs(&visitor);
        return;
    }
    MediaCodec* codec = media->lookupMediaCodecByPayloadType(payloadType);
    if (codec != nullptr)
        codec->feedback |= bits;
}

void SdpParser::setDirection(bool send, bool receive)
{
    m_currentMediaDescription->rtpProperties.send = send;
    m_currentMediaDescription->rtpProperties.receive = receive;
    // The header extensions are rebuilt here, so extmap lines seen before the direction attribute
    // still take on the new direction.
    updateHeaderExtensionDirections();
}

// The public list is rebuilt in full from m_headerExtensions. Entries without their own direction
// copy the current media direction, while hasDirection stays only in the kept copy.
void SdpParser::updateHeaderExtensionDirections()
{
    MediaDescription::RtpProperties& rtp = m_currentMediaDescription->rtpProperties;
    for (uint32_t i = 0; i < m_currentMediaDescriptionNumHeaderExtensions; ++i)
    {
        KeptHeaderExtension& kept = m_headerExtensions[i];
        if (!kept.hasDirection)
        {
            kept.send = rtp.send;
            kept.receive = rtp.receive;
        }
        rtp.headerExtensions[i].id = kept.id;
        rtp.headerExtensions[i].send = kept.send;
        rtp.headerExtensions[i].receive = kept.receive;
        rtp.headerExtensions[i].type = kept.type;
    }
    rtp.numHeaderExtensions = static_cast<uint8_t>(m_currentMediaDescriptionNumHeaderExtensions);
}

// A failed SDP_TAKE leaves rest and restLength untouched, so each test below sees the whole value.
// Attributes that match nothing are accepted unchanged.
bool SdpParser::handleMediaLevelAttributeForRtp(const char* value, size_t length)
{
    MediaDescription* media = m_currentMediaDescription;
    MediaDescription::RtpProperties& rtp = media->rtpProperties;
    const char* rest = value;
    size_t restLength = length;

    if (SDP_TAKE(rest, restLength, "rtpmap:"))
        return handleRtpmapLine(rest, restLength);
    if (SDP_TAKE(rest, restLength, "fmtp:"))
        return handleFmtpLine(rest, restLength);
    if (SDP_TAKE(rest, restLength, "rtcp:"))
    {
        uint16_t port = 0;
        if (parseToUnsigned(&port, rest, sdp_find(rest, restLength, ' '), 10))
            rtp.rtcpPort = port;
        return true;
    }
    if (sdp_equals(value, length, SDP_LITERAL("rtcp-mux")))
    {
        // rtcp-mux overwrites any port set by an earlier a=rtcp line with the media port.
        rtp.rtcpPort = media->port;
        rtp.rtcpMux = true;
        return true;
    }
    if (sdp_equals(value, length, SDP_LITERAL("rtcp-rsize")))
    {
        rtp.rtcpRsize = true;
        return true;
    }
    if (SDP_TAKE(rest, restLength, "rtcp-fb:"))
        return handleRtcpFbParameters(rest, restLength);
    if (SDP_TAKE(rest, restLength, "content:"))
        return handleContentParameter(rest, restLength);
    if (sdp_equals(value, length, SDP_LITERAL("sendrecv")))
    {
        setDirection(true, true);
        return true;
    }
    if (sdp_equals(value, length, SDP_LITERAL("sendonly")))
    {
        setDirection(true, false);
        return true;
    }
    if (sdp_equals(value, length, SDP_LITERAL("recvonly")))
    {
        setDirection(false, true);
        return true;
    }
    if (sdp_equals(value, length, SDP_LITERAL("inactive")))
    {
        setDirection(false, false);
        return true;
    }
    if (SDP_TAKE(rest, restLength, "extmap:"))
        return handleExtmapLine(rest, restLength);
    if (SDP_TAKE(rest, restLength, "ssrc:"))
        return handleSsrcLine(rest, restLength);
    if (SDP_TAKE(rest, restLength, "x-ssrc-range:"))
        return handleXssrcRangeLine(rest, restLength);
    if (SDP_TAKE(rest, restLength, "x-sourceid:"))
    {
        // The source id is cut to fit the fixed field.
        sdp_copy_text(rtp.sourceId, sizeof(rtp.sourceId), rest, restLength);
        return true;
    }
    if (SDP_TAKE(rest, restLength, "X-vexin-media:"))
        return handleXvexinMediaLine(rest, restLength);
    if (SDP_TAKE(rest, restLength, "x-caps:"))
        return handleXcapsLine(rest, restLength);
    if (SDP_TAKE(rest, restLength, "sprop-source:"))
        return handleSpropSourceLine(rest, restLength);
    if (SDP_TAKE(rest, restLength, "sprop-simul:"))
        return handleSpropSimulLine(rest, restLength);
    if (SDP_TAKE(rest, restLength, "X-orvel-keyframes:"))
    {
        // Unlike most attributes here, a bad interval fails the whole line.
        if (!parseToUnsigned(&rtp.keyframeInterval, rest, restLength, 10))
        {
            zq_printf("could not parse regular keyframe interval\n");
            return false;
        }
        return true;
    }
    return true;
}

// Finds the codec named by the leading payload type and hands back the position of the first space
// through space. The number is narrowed to 8 bits for both the lookup and the message, so 300 is
// looked up as 44.
MediaCodec* SdpParser::lookupPayloadLineCodec(const char* value, size_t length, bool isRtpmap, size_t* space)
{
    *space = sdp_find(value, length, ' ');
    if (*space == length)
    {
        handleLogOutput(isRtpmap ? "No codec name" : "No parameters");
        return nullptr;
    }
    uint32_t payloadType = 0;
    if (!parseToUnsigned(&payloadType, value, *space, 10))
    {
        handleLogOutput("Couldn't parse payload type");
        return nullptr;
    }
    MediaCodec* codec = m_currentMediaDescription->lookupMediaCodecByPayloadType(static_cast<uint8_t>(payloadType));
    if (codec == nullptr)
        handleLogOutput(isRtpmap ? "Got rtpmap for unknown payload type %u" : "Got fmtp for unknown payload type %u",
                        payloadType & 0xFF);
    return codec;
}

bool SdpParser::handleRtpmapLine(const char* value, size_t length)
{
    size_t space = 0;
    MediaCodec* codec = lookupPayloadLineCodec(value, length, true, &space);
    if (codec == nullptr)
        return false;
    // For "111 opus/48000/2", space is 3, name is "opus/48000/2" and slash is 4, so setCodec gets
    // "opus" and the parameters get "48000/2".
    const char* name = value + space + 1;
    size_t restLength = length - space - 1;
    size_t slash = sdp_find(name, restLength, '/');
    if (slash == restLength)
    {
        handleLogOutput("No clock rate");
        return false;
    }
    codec->setCodec(name, slash);
    if (!handleRtpmapParameters(name + slash + 1, restLength - slash - 1, codec))
        return false;
    // A name the table does not know is written back from its own text.
    if (codec->codec == MediaCodec::MEDIA_CODEC_UNKNOWN)
        codec->keptRtpmap.assign(name, restLength);
    return true;
}

bool SdpParser::handleFmtpLine(const char* value, size_t length)
{
    size_t space = 0;
    MediaCodec* codec = lookupPayloadLineCodec(value, length, false, &space);
    if (codec == nullptr)
        return false;
    // Kept while no known codec is named; naming one drops it again.
    if (codec->codec == MediaCodec::MEDIA_CODEC_UNKNOWN)
        codec->keptFmtp.assign(value + space + 1, length - space - 1);
    // The kept fmtp copy is taken before the parameters are applied, so it holds the full text
    // even when a parameter is rejected.
    return handleFmtpParameters(value + space + 1, length - space - 1, codec, m_logger);
}

bool SdpParser::handleRtcpFbParameters(const char* value, size_t length)
{
    size_t space = sdp_find(value, length, ' ');
    if (space == length)
        return false;
    uint8_t payloadType = 255;
    // "* nack" applies to every codec of the media; a number must be below 128.
    if (!sdp_equals(value, space, SDP_LITERAL("*")))
    {
        uint32_t number = 0;
        if (!parseToUnsigned(&number, value, space, 10) || number >= 128)
            return false;
        payloadType = static_cast<uint8_t>(number);
    }
    const char* kind = value + space + 1;
    size_t kindLength = length - space - 1;
    uint32_t bits = 0;
    const char* rest = kind;
    size_t restLength = kindLength;
    // App x-messages may set several bits at once, and each one is found by a substring test
    // anywhere in the rest.
    if (SDP_TAKE(rest, restLength, "x-message app "))
    {
        if (contains(rest, restLength, "dsh"))
            bits |= MediaCodec::FEEDBACK_X_MESSAGE_DSH;
        if (contains(rest, restLength, "src"))
            bits |= MediaCodec::FEEDBACK_X_MESSAGE_SRC;
        if (contains(rest, restLength, "x-pli"))
            bits |= MediaCodec::FEEDBACK_X_MESSAGE_X_PLI;
    }
    else
    {
        bits = feedbackKindBits(kind, kindLength);
    }
    // An unknown kind is logged but is not an error, so a single line does not fail the whole
    // description.
    if (bits == 0)
    {
        reportUnhandledFeedback(kind, kindLength);
        return true;
    }
    safelyAddFeedback(payloadType, bits);
    return true;
}

bool SdpParser::handleContentParameter(const char* value, size_t length)
{
    // Starting from the current bits lets several a=content lines add up instead of replacing each
    // other.
    ContentContext context{m_currentMediaDescription->rtpProperties.content};
    zq_string_separate(value, static_cast<uint32_t>(length), contentSplitFn, &context, ',', false);
    m_currentMediaDescription->rtpProperties.content = context.bits;
    return true;
}

bool SdpParser::handleExtmapLine(const char* value, size_t length)
{
    ExtmapContext context{0, 0, false, false, false, MediaDescription::HeaderExtensionLine::HEADER_EXTENSION_TYPE_NONE,
                          false};
    zq_string_separate(value, static_cast<uint32_t>(length), extmap_line_separate_fn, &context, ' ', false);
    // Fails on a parse error or an empty value; an unknown URI is not an error and is kept as
    // HEADER_EXTENSION_TYPE_NONE.
    if (context.error || context.index == 0)
    {
        handleLogOutput("could not parse extmap line");
        return false;
    }
    // Once the list is full, further extmap lines are accepted and dropped.
    if (m_currentMediaDescriptionNumHeaderExtensions >= MediaDescription::MAX_HEADER_EXTENSIONS)
        return true;
    KeptHeaderExtension& kept = m_headerExtensions[m_currentMediaDescriptionNumHeaderExtensions++];
    kept.hasDirection = context.hasDirection;
    kept.id = context.id;
    kept.send = context.send;
    kept.receive = context.receive;
    kept.type = context.type;
    updateHeaderExtensionDirections();
    return true;
}

bool SdpParser::handleSsrcLine(const char* value, size_t length)
{
    MediaDescription::RtpProperties& rtp = m_currentMediaDescription->rtpProperties;
    size_t space = sdp_find(value, length, ' ');
    uint32_t ssrc = 0;
    if (space == length || !parseToUnsigned(&ssrc, value, space, 10))
    {
        handleLogOutput("could not parse SSRC line");
        return false;
    }
    MediaDescription::SsrcData* entry = nullptr;
    // The scan finds an SSRC already seen, so "1234 cname:x" and "1234 label:y" fill the same
    // entry.
    for (uint32_t i = 0; i < rtp.numSsrcs; ++i)
        if (rtp.ssrcs[i].ssrc == ssrc)
            entry = &rtp.ssrcs[i];
    if (entry == nullptr)
    {
        if (rtp.numSsrcs >= MediaDescription::MAX_SSRCS)
        {
            handleLogOutput("Too many pre-defined SSRCs");
            return false;
        }
        entry = &rtp.ssrcs[rtp.numSsrcs++];
        // A new entry is zeroed so fields that no line sets read as empty text.
        std::memset(entry, 0, sizeof(*entry));
        entry->ssrc = ssrc;
    }
    const char* attribute = value + space + 1;
    size_t attributeLength = length - space - 1;
    size_t colon = sdp_find(attribute, attributeLength, ':');
    // The entry was already created, so a line with no ':' fails but leaves that SSRC recorded.
    if (colon == attributeLength)
    {
        handleLogOutput("could not parse SSRC line");
        return false;
    }
    const char* text = attribute + colon + 1;
    size_t textLength = attributeLength - colon - 1;
    if (sdp_equals(attribute, colon, SDP_LITERAL("cname")))
        sdp_copy_text(entry->cname, sizeof(entry->cname), text, textLength);
    else if (sdp_equals(attribute, colon, SDP_LITERAL("label")))
        sdp_copy_text(entry->label, sizeof(entry->label), text, textLength);
    else if (sdp_equals(attribute, colon, SDP_LITERAL("msid")))
    {
        size_t split = sdp_find(text, textLength, ' ');
        sdp_copy_text(entry->msid, sizeof(entry->msid), text, split);
        // The app data is cleared first so a later msid without a second part does not keep an old
        // value; "s1 t1" gives msid "s1" and app data "t1".
        entry->msidAppData[0] = '\0';
        if (split < textLength)
            sdp_copy_text(entry->msidAppData, sizeof(entry->msidAppData), text + split + 1, textLength - split - 1);
    }
    return true;
}

bool SdpParser::handleXssrcRangeLine(const char* value, size_t length)
{
    size_t dash = sdp_find(value, length, '-');
    uint32_t first = 0;
    uint32_t last = 0;
    // Needs "first-last" with a non-zero first, last >= first, and last no more than 0xFFFFFF00,
    // e.g. "100-200".
    if (dash == length || !parseToUnsigned(&first, value, dash, 10) ||
        !parseToUnsigned(&last, value + dash + 1, length - dash - 1, 10) || first == 0 || last < first ||
        last > 0xFFFFFF00u)
    {
        handleLogOutput("could not parse x-ssrc-range line");
        return false;
    }
    m_currentMediaDescription->rtpProperties.ssrcRangeStart = first;
    m_currentMediaDescription->rtpProperties.ssrcRangeEnd = last;
    return true;
}

bool SdpParser::handleXvexinMediaLine(const char* value, size_t length)
{
    uint32_t& media = m_currentMediaDescription->rtpProperties.vexinMedia;
    // Case-insensitive; "umoh" is stored as 1 and "mmoh" as 2.
    if (zq_string_compare_case_insensitive(value, static_cast<uint32_t>(length), "umoh") == 0)
        media = 1;
    else if (zq_string_compare_case_insensitive(value, static_cast<uint32_t>(length), "mmoh") == 0)
        media = 2;
    else
    {
        handleLogOutput("could not parse X-vexin-media line");
        return false;
    }
    return true;
}

bool SdpParser::handleXcapsLine(const char* value, size_t length)
{
    size_t space = sdp_find(value, length, ' ');
    uint32_t payloadType = 0;
    if (space == length || !parseToUnsigned(&payloadType, value, space, 10))
    {
        handleLogOutput("could not parse x-caps line");
        return false;
    }
    MediaCodec* codec = m_currentMediaDescription->lookupMediaCodecByPayloadType(static_cast<uint8_t>(payloadType));
    if (codec == nullptr)
    {
        handleLogOutput("Got x-caps for unknown payload type %u", payloadType & 0xFF);
        handleLogOutput("could not parse x-caps line");
        return false;
    }
    XcapsContext context{codec, false};
    // Descriptions are separated by ';'. One bad description fails the line, but descriptions
    // appended before it stay on the codec.
    zq_string_separate(value + space + 1, static_cast<uint32_t>(length - space - 1), handleXcapDescription, &context,
                       ';', false);
    if (context.error)
    {
        handleLogOutput("could not parse x-caps line");
        return false;
    }
    return true;
}

bool SdpParser::handleSpropSourceLine(const char* value, size_t length)
{
    MediaDescription::RtpProperties& rtp = m_currentMediaDescription->rtpProperties;
    if (rtp.numSpropSources >= MediaDescription::MAX_SPROP_SOURCES)
    {
        handleLogOutput("could not parse sprop-source line");
        return false;
    }
    // The slot is reset before parsing, but numSpropSources only grows once the id parses, so a
    // failed line leaves the count unchanged.
    MediaDescription::SpropSourceLine* line = &rtp.spropSources[rtp.numSpropSources];
    line->sourceId = 0;
    line->hasCsi = false;
    line->count = 0;
    line->numPolicies = 0;
    size_t digits = 0;
    // The id is the leading digits, and parsing of attributes starts after them and any spaces, so
    // "12 csi=3;count=2" gives id 12 and then the attributes.
    while (digits < length && value[digits] >= '0' && value[digits] <= '9')
        ++digits;
    if (digits == 0 || !parseToUnsigned(&line->sourceId, value, digits, 10))
    {
        handleLogOutput("could not parse sprop-source line");
        return false;
    }
    ++rtp.numSpropSources;
    size_t position = digits;
    while (position < length && value[position] == ' ')
        ++position;
    SpropContext context{line};
    zq_string_separate(value + position, static_cast<uint32_t>(length - position), handleSpropSourceLineAttributes,
                       &context, ';', false);
    // Attribute problems never fail the line once the id is read.
    return true;
}

bool SdpParser::handleSpropSimulLine(const char* value, size_t length)
{
    MediaDescription::RtpProperties& rtp = m_currentMediaDescription->rtpProperties;
    size_t firstEnd = sdp_find(value, length, ' ');
    // Both numbers must be followed by a space, so "1 2" fails while "1 2 x" gives 1 and 2. Each
    // number must fit in 8 bits.
    size_t secondEnd = firstEnd < length ? sdp_find(value, length, ' ', firstEnd + 1) : length;
    uint8_t first = 0;
    uint8_t second = 0;
    if (rtp.numSpropSimuls >= MediaDescription::MAX_SPROP_SIMULS || secondEnd == length ||
        !parseToUnsigned(&first, value, firstEnd, 10) ||
        !parseToUnsigned(&second, value + firstEnd + 1, secondEnd - firstEnd - 1, 10))
    {
        handleLogOutput("could not parse sprop-simul line");
        return false;
    }
    rtp.spropSimuls[rtp.numSpropSimuls].first = first;
    rtp.spropSimuls[rtp.numSpropSimuls].second = second;
    ++rtp.numSpropSimuls;
    return true;
}
