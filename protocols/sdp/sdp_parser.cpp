/*
 * Parses SDP text that arrives through writeData in pieces of any size, building a
 * SessionDescription with one MediaDescription per m= line. Each byte passes through a state
 * machine that reads the type letter, the '=', the value, then an optional CR before the LF, and
 * the value is assembled in the caller's scratch buffer. completeValue routes each finished value
 * by the current level, which acceptType moves between session, time and media as type letters
 * arrive. Session-level ICE, fingerprint and setup values are kept in parser members. They are
 * pushed by visitors into sections that already exist and copied into each section created later.
 * getSessionDescription hands the result to the caller, and reset clears every piece of state for
 * a new body.
 */
#include "protocols/sdp/sdp_parser.h"

#include "common/session_description/sdes_crypto_text.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/text_utils/zq_text_encoders.h"
#include "protocols/sdp/sdp_parser_internal.h"
#include "protocols/sdp/sdp_text_tables.h"

#include <cstring>

namespace
{
// Session values pushed into the sections that exist when the line is read.
class SetupParamsVisitor : public ModifyingMediaDescriptionVisitor
{
public:
    // Fills only sections whose setup is still SETUP_NONE, so a media-level a=setup wins whether
    // it comes before or after the session-level one.
    explicit SetupParamsVisitor(MediaDescription::SETUP role) : m_role(role) {}
    void visit(MediaDescription* description) override
    {
        if (description->setup == MediaDescription::SETUP_NONE)
            description->setup = m_role;
    }

private:
    MediaDescription::SETUP m_role;
};

class IceParamsVisitor : public ModifyingMediaDescriptionVisitor
{
public:
    IceParamsVisitor(const char* password, const char* userFragment) : m_password(password), m_userFragment(userFragment)
    {
    }
    // An empty ICE field in a section takes the session's value. A field the section set itself is
    // kept.
    void visit(MediaDescription* description) override
    {
        if (description->icePwd[0] == '\0')
            std::memcpy(description->icePwd, m_password, sizeof(description->icePwd));
        if (description->iceUfrag[0] == '\0')
            std::memcpy(description->iceUfrag, m_userFragment, sizeof(description->iceUfrag));
    }

private:
    const char* m_password;
    const char* m_userFragment;
};

class FingerprintParamsVisitor : public ModifyingMediaDescriptionVisitor
{
public:
    FingerprintParamsVisitor(uint32_t hash, const uint8_t* bytes) : m_hash(hash), m_bytes(bytes) {}
    // A fingerprintHash of 0 means the section has no fingerprint of its own yet, and only then
    // are the session's hash and bytes copied in.
    void visit(MediaDescription* description) override
    {
        if (description->fingerprintHash != 0)
            return;
        description->fingerprintHash = m_hash;
        std::memcpy(description->fingerprint, m_bytes, sizeof(description->fingerprint));
    }

private:
    uint32_t m_hash;
    const uint8_t* m_bytes;
};

struct FingerprintSplitContext
{
    uint8_t* bytes;
    uint32_t count;
    bool error;
};

// Each colon-separated item must be unquoted and exactly two hex characters, and the total must
// fit in MAX_FINGERPRINT_LENGTH. For example, "AB:CD" gives two bytes. After the first failure,
// error stays set and the remaining items are skipped.
void fingerprintSplitFn(void* user, const char* item, uint32_t length, bool quoted, bool)
{
    auto* context = static_cast<FingerprintSplitContext*>(user);
    if (context->error)
        return;
    size_t decoded = 0;
    if (quoted || length != 2 || context->count >= MediaDescription::MAX_FINGERPRINT_LENGTH ||
        !parseHexByteArray(context->bytes + context->count, 1, &decoded, item, length) || decoded != 1)
    {
        context->error = true;
        return;
    }
    ++context->count;
}

struct TulnContext
{
    uint32_t versions;
};

// Looks for the first 'v' that has a character after it. A digit from 1 to 3 there sets bit digit
// - '1', so "v2" sets bit 1 (value 2). After that first 'v', the word is finished whatever
// follows.
void tulnVersionSplitFn(void* user, const char* item, uint32_t length, bool, bool)
{
    auto* context = static_cast<TulnContext*>(user);
    for (uint32_t i = 0; i + 1 < length; ++i)
    {
        if (item[i] != 'v')
            continue;
        char digit = item[i + 1];
        if (digit >= '1' && digit <= '3')
            context->versions |= 1u << (digit - '1');
        return;
    }
}

// How much of a refused a= value a message may show. An SDES line carries the
// master key: it is shown only up to its key parameter, which is where
// "inline:" begins or, when that word is missing, the word after the suite.
size_t attributeShownLength(const char* value, size_t length)
{
    size_t shown = sdes_crypto_loggable_length(value, length);
    size_t wordsBeforeKey = 0;
    if (sdp_starts_with(value, length, SDP_LITERAL("crypto:")))
        wordsBeforeKey = 2;  // tag, suite
    else if (sdp_starts_with(value, length, SDP_LITERAL("cryptoscale:")))
        wordsBeforeKey = 3;  // tag, role, suite
    if (wordsBeforeKey == 0)
        return shown;
    // Tracing "crypto:1 SUITE inline:KEY" with two words before the key: the first search finds
    // the space after "crypto:1", position then moves one past it, and the second search stops at
    // the space after SUITE. That position is returned, and it is never beyond the cap from
    // sdes_crypto_loggable_length.
    size_t position = 0;
    for (size_t word = 0; word < wordsBeforeKey && position < shown; ++word)
    {
        position = sdp_find(value, shown, ' ', position);
        if (word + 1 < wordsBeforeKey && position < shown)
            ++position;
    }
    return position < shown ? position : shown;
}

// Compares only the first prefixLength characters, ignoring case, and fails when the text is
// shorter than the prefix.
bool startsWithInsensitive(const char* text, size_t length, const char* prefix, size_t prefixLength)
{
    return length >= prefixLength &&
           zq_string_compare_case_insensitive(text, static_cast<uint32_t>(prefixLength), prefix,
                                              static_cast<uint32_t>(prefixLength)) == 0;
}
}  // namespace

// Hash names are the candidates 1 to 3 given by sdp_fingerprint_hash_name, matched ignoring case.
// An unknown name gives IGNORED, a bad byte list gives REFUSED, and hash and bytes are written
// only on OK.
SDP_FINGERPRINT_RESULT sdp_parse_fingerprint(const char* value, size_t length, uint32_t* hash, uint8_t* bytes)
{
    // The hash name is the text up to the first space.
    size_t nameEnd = sdp_find(value, length, ' ');
    uint32_t found = 0;
    for (uint32_t candidate = 1; candidate <= 3; ++candidate)
    {
        const char* name = sdp_fingerprint_hash_name(candidate);
        if (zq_string_compare_case_insensitive(value, static_cast<uint32_t>(nameEnd), name) == 0)
        {
            found = candidate;
            break;
        }
    }
    if (found == 0)
        return SDP_FINGERPRINT_IGNORED;
    size_t position = nameEnd;
    while (position < length && value[position] == ' ')
        ++position;
    // Zeroed first, so a fingerprint shorter than the maximum leaves zeros in the rest of the
    // returned bytes.
    uint8_t parsed[MediaDescription::MAX_FINGERPRINT_LENGTH] = {};
    FingerprintSplitContext context{parsed, 0, false};
    zq_string_separate(value + position, static_cast<uint32_t>(length - position), fingerprintSplitFn, &context, ':',
                       false);
    if (context.error)
        return SDP_FINGERPRINT_REFUSED;
    *hash = found;
    std::memcpy(bytes, parsed, sizeof(parsed));
    return SDP_FINGERPRINT_OK;
}

// The default logger discards every message.
void SdpParser::Logger::logMessage(const char*, va_list) {}

// The caller owns the scratch buffer of size bytes, and each value, with its terminating NUL, must
// fit in it. The session description is allocated lazily by writeData.
SdpParser::SdpParser(char* scratch, size_t size, Logger* logger)
    : m_logger(logger),
      m_state(ExpectType),
      m_level(SessionLevel),
      m_scratchStart(scratch),
      m_scratchWrite(scratch),
      m_scratchEnd(scratch + size),
      m_type(0),
      m_sessionIceUfrag(),
      m_sessionIcePwd(),
      m_sessionFingerprintHash(0),
      m_sessionFingerprint(),
      m_sessionSetup(MediaDescription::SETUP_NONE),
      m_sessionDescription(nullptr),
      m_currentMediaDescription(nullptr),
      m_currentMediaDescriptionNumHeaderExtensions(0),
      m_headerExtensions()
{
    ipAddressMakeInvalid(&m_sessionConnectionAddress);
}

// Frees any description not yet taken and restores every member to its constructor value, so the
// next body starts with no session ICE, fingerprint, setup or connection address.
void SdpParser::reset()
{
    SessionDescription::free(m_sessionDescription);
    m_sessionDescription = nullptr;
    m_currentMediaDescription = nullptr;
    m_state = ExpectType;
    m_level = SessionLevel;
    m_scratchWrite = m_scratchStart;
    m_type = 0;
    ipAddressMakeInvalid(&m_sessionConnectionAddress);
    std::memset(m_sessionIceUfrag, 0, sizeof(m_sessionIceUfrag));
    std::memset(m_sessionIcePwd, 0, sizeof(m_sessionIcePwd));
    m_sessionFingerprintHash = 0;
    std::memset(m_sessionFingerprint, 0, sizeof(m_sessionFingerprint));
    m_sessionSetup = MediaDescription::SETUP_NONE;
    m_currentMediaDescriptionNumHeaderExtensions = 0;
    std::memset(m_headerExtensions, 0, sizeof(m_headerExtensions));
}

// Returns false so callers can return its result directly. The description built so far is kept.
bool SdpParser::structureFailed()
{
    // Whether the failing byte came alone or inside a larger piece, the parser
    // is left the same: at a line start with an empty value, so the next body
    // begins cleanly and nothing of the broken line is carried into it.
    m_state = ExpectType;
    m_scratchWrite = m_scratchStart;
    m_type = 0;
    return false;
}

SdpParser::~SdpParser()
{
    SessionDescription::free(m_sessionDescription);
}

void SdpParser::setLogger(Logger* logger)
{
    m_logger = logger;
}

// Ownership passes to the caller, and the parser forgets both pointers, so a later writeData
// starts a new description.
SessionDescription* SdpParser::getSessionDescription()
{
    SessionDescription* description = m_sessionDescription;
    m_sessionDescription = nullptr;
    m_currentMediaDescription = nullptr;
    return description;
}

// This overload takes the logger as an argument, so parseNetinfo and parseBandwidth can log
// through the logger they are given. Without a logger, the message is printed with a newline.
void SdpParser::handleLogOutput(Logger* logger, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    if (logger != nullptr)
    {
        logger->logMessage(format, arguments);
    }
    else
    {
        zq_vaprintf(format, arguments);
        zq_printf("\n");
    }
    va_end(arguments);
}

void SdpParser::handleLogOutput(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    if (m_logger != nullptr)
    {
        m_logger->logMessage(format, arguments);
    }
    else
    {
        zq_vaprintf(format, arguments);
        zq_printf("\n");
    }
    va_end(arguments);
}

// TimeLevel accepts only 'r', and MediaLevel accepts only a, b, c, i and k. Any other letter drops
// back to SessionLevel and is judged there. For example, after an m= line, 'a' stays at media
// level, while 't' leaves it and enters TimeLevel.
bool SdpParser::acceptType(char type)
{
    if (m_level == TimeLevel)
    {
        if (type == 'r')
            return true;
        m_level = SessionLevel;
    }
    if (m_level == MediaLevel)
    {
        if (type == 'a' || type == 'b' || type == 'c' || type == 'i' || type == 'k')
            return true;
        m_level = SessionLevel;
    }
    switch (type)
    {
    case 'a':
    case 'b':
    case 'c':
    case 'e':
    case 'i':
    case 'k':
    case 'o':
    case 'p':
    case 's':
    case 'u':
    case 'v':
    case 'z':
        return true;
    case 'm':
        m_level = MediaLevel;
        return true;
    case 't':
        m_level = TimeLevel;
        return true;
    default:
        return false;
    }
}

// A value may be split across calls: when the data ends inside a value, the state stays
// ReadingValue and the next call continues it. Tracing "v=0\r\n": 'v' is taken, '=' rewinds the
// scratch buffer, the run "0" is copied, '\r' completes the value and sets ExpectLf, and '\n'
// returns to ExpectType.
bool SdpParser::writeData(const char* data, size_t length)
{
    if (m_sessionDescription == nullptr)
        m_sessionDescription = SessionDescription::allocate();
    for (size_t i = 0; i < length; ++i)
    {
        // Checked before every byte, so at least one byte is always free for the NUL that
        // completeValue writes.
        if (m_scratchWrite == m_scratchEnd)
        {
            handleLogOutput("Reached end of scratch buffer!");
            return structureFailed();
        }
        char byte = data[i];
        switch (m_state)
        {
        case ExpectType:
            if (!acceptType(byte))
            {
                handleLogOutput("Bad type %c (%u) at session level", byte,
                                static_cast<uint32_t>(static_cast<unsigned char>(byte)));
                return structureFailed();
            }
            m_type = byte;
            m_state = ExpectEquals;
            break;
        case ExpectEquals:
            if (byte != '=')
            {
                handleLogOutput("Failed to get '=' after type");
                return structureFailed();
            }
            m_scratchWrite = m_scratchStart;
            m_state = ReadingValue;
            break;
        case ReadingValue:
        {
            // Copy the run up to the next line end or NUL in one step; the
            // scratch-end test then holds for the run as a whole.
            const char* run = data + i;
            const char* end = data + length;
            const char* stop = static_cast<const char*>(std::memchr(run, '\n', static_cast<size_t>(end - run)));
            if (stop == nullptr)
                stop = end;
            const char* carriageReturn = static_cast<const char*>(std::memchr(run, '\r', static_cast<size_t>(stop - run)));
            if (carriageReturn != nullptr)
                stop = carriageReturn;
            const char* nul = static_cast<const char*>(std::memchr(run, '\0', static_cast<size_t>(stop - run)));
            if (nul != nullptr)
                stop = nul;
            size_t count = static_cast<size_t>(stop - run);
            size_t room = static_cast<size_t>(m_scratchEnd - m_scratchWrite);
            if (count > room)
            {
                handleLogOutput("Reached end of scratch buffer!");
                return structureFailed();
            }
            std::memcpy(m_scratchWrite, run, count);
            m_scratchWrite += count;
            // i now indexes the terminator, and the for loop's ++i moves past it after the break.
            i += count;
            if (i == length)
                return true;
            // The copied run may have filled the buffer exactly, which would leave no room for the
            // NUL.
            if (m_scratchWrite == m_scratchEnd)
            {
                handleLogOutput("Reached end of scratch buffer!");
                return structureFailed();
            }
            byte = data[i];
            if (byte == '\n')
            {
                completeValue();
                m_state = ExpectType;
            }
            else if (byte == '\r')
            {
                completeValue();
                m_state = ExpectLf;
            }
            else if (byte == '\0')
            {
                handleLogOutput("Received Nul in SDP value");
                return structureFailed();
            }
            break;
        }
        case ExpectLf:
            if (byte != '\n')
            {
                handleLogOutput("Bad character %c (%u) following carriage return", byte,
                                static_cast<uint32_t>(static_cast<unsigned char>(byte)));
                return structureFailed();
            }
            m_state = ExpectType;
            break;
        }
    }
    return true;
}

// Values at TimeLevel are dropped here. The handlers' results are used only for the logging they
// do themselves.
void SdpParser::completeValue()
{
    // The write position is always below the end here, so the value can be terminated.
    *m_scratchWrite = '\0';
    const char* value = m_scratchStart;
    size_t length = static_cast<size_t>(m_scratchWrite - m_scratchStart);
    if (m_level == SessionLevel)
        handleSessionLevelValue(value, length);
    else if (m_level == MediaLevel)
        handleMediaLevelValue(value, length);
}

// Only the first unreadable c= line is kept. Three bytes of room go to "c=" and the NUL, so with a
// 64-byte field at most 61 value bytes are kept.
void SdpParser::noteUnreadConnectionLine(const char* value, size_t length)
{
    char* line = m_sessionDescription->unreadConnectionLine;
    if (line[0] != '\0')
        return;
    // "c=" and the value, cut to fit, with any byte that is not printable shown as "?".
    const size_t room = sizeof(m_sessionDescription->unreadConnectionLine) - 3;
    const size_t kept = length < room ? length : room;
    line[0] = 'c';
    line[1] = '=';
    for (size_t i = 0; i < kept; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        line[2 + i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    line[2 + kept] = '\0';
}

bool SdpParser::parseNetinfo(const char* text, size_t length, IpAddress* out, Logger* logger)
{
    size_t first = sdp_find(text, length, ' ');
    if (first == length)
        return false;
    size_t second = sdp_find(text, length, ' ', first + 1);
    if (second == length)
        return false;
    if (length < 2 || text[0] != 'I' || text[1] != 'N')
    {
        handleLogOutput(logger, "Unknown netType");
        return false;
    }
    // A multicast "/ttl" or "/count" suffix is allowed by the grammar; only the address is kept.
    const char* address = text + second + 1;
    size_t addressLength = length - second - 1;
    size_t slash = sdp_find(address, addressLength, '/');
    return ipAddressFromString(out, address, slash);
}

// Two-letter types map by table index to SDP_BANDWIDTH_TYPE with a multiplier of 1000, and TIAS
// uses 1. For example, "AS:128" gives kind 1 and a rate of 128000, and "TIAS:64000" gives 64000.
bool SdpParser::parseBandwidth(const char* text, size_t length, uint32_t* out, SDP_BANDWIDTH_TYPE* kind,
                               Logger* logger)
{
    size_t colon = sdp_find(text, length, ':');
    if (colon == length)
        return false;
    uint32_t multiplier = 0;
    if (colon == 2)
    {
        static const char* const kTwoLetter[] = {"CT", "AS", nullptr, "RS", "RR"};
        for (uint32_t i = 0; i < 5; ++i)
        {
            if (kTwoLetter[i] != nullptr && text[0] == kTwoLetter[i][0] && text[1] == kTwoLetter[i][1])
            {
                *kind = static_cast<SDP_BANDWIDTH_TYPE>(i);
                multiplier = 1000;
            }
        }
        if (multiplier == 0)
            handleLogOutput(logger, "Unknown bandwidth type specifier %c%c", text[0], text[1]);
    }
    else if (colon == 4)
    {
        if (sdp_starts_with(text, length, SDP_LITERAL("TIAS")))
        {
            *kind = SDP_BANDWIDTH_TYPE_TIAS;
            multiplier = 1;
        }
        else
        {
            handleLogOutput(logger, "Unknown bandwidth type specifier %c%c%c%c", text[0], text[1], text[2], text[3]);
        }
    }
    uint32_t number = 0;
    if (!parseToUnsigned(&number, text + colon + 1, length - colon - 1, 10))
        return false;
    // A rate too large for the 32-bit field refuses the line rather than wrapping to a small one.
    uint64_t product = static_cast<uint64_t>(number) * multiplier;
    if (product > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(product);
    return true;
}

// Only v, o, c, b and a are checked. A failed c= line also records the line's text in the
// description.
bool SdpParser::handleSessionLevelValue(const char* value, size_t length)
{
    SessionDescription* session = m_sessionDescription;
    switch (m_type)
    {
    case 'v':
        if (sdp_equals(value, length, SDP_LITERAL("0")))
            return true;
        handleLogOutput("Bad protocol version");
        return false;
    case 'o':
        if (handleSessionLevelOriginator(value, length))
            return true;
        handleLogOutput("Bad originator");
        return false;
    case 's':
        zq_string_copy(session->sessionName, sizeof(session->sessionName), value, static_cast<uint32_t>(length));
        return true;
    case 'c':
        if (parseNetinfo(value, length, &m_sessionConnectionAddress, m_logger))
            return true;
        noteUnreadConnectionLine(value, length);
        handleLogOutput("Bad session level connection data");
        return false;
    case 'b':
    {
        SDP_BANDWIDTH_TYPE kind = SDP_BANDWIDTH_TYPE_CT;
        if (parseBandwidth(value, length, &session->bandwidth, &kind, m_logger))
            return true;
        handleLogOutput("Bad session level bandwidth");
        return false;
    }
    case 'a':
    {
        if (handleSessionLevelAttribute(value, length))
            return true;
        // The length shown is limited by attributeShownLength, so an SDES key never reaches the
        // log.
        const int shown = sdp_shown(attributeShownLength(value, length));
        handleLogOutput("Bad session level attribute (%*.*s)", shown, shown, value);
        return false;
    }
    default:
        return true;  // e, i, k, p, u, z
    }
}

// The value must have at least four space-separated fields. For "- 123 1 IN IP4 host", first is 1,
// so the '-' clears the user name; sessionId is 123 and sessionVersion is 1, and "IN IP4 host"
// becomes the origin address.
bool SdpParser::handleSessionLevelOriginator(const char* value, size_t length)
{
    size_t first = sdp_find(value, length, ' ');
    size_t second = first < length ? sdp_find(value, length, ' ', first + 1) : length;
    size_t third = second < length ? sdp_find(value, length, ' ', second + 1) : length;
    if (third == length)
        return false;
    SessionDescription* session = m_sessionDescription;
    if (first == 0 || sdp_equals(value, first, SDP_LITERAL("-")))
        session->originUserName[0] = '\0';
    else
        zq_string_copy(session->originUserName, sizeof(session->originUserName), value, static_cast<uint32_t>(first));
    uint64_t sessionId = 0;
    uint64_t sessionVersion = 0;
    if (!parseToUnsigned(&sessionId, value + first + 1, second - first - 1, 10) ||
        !parseToUnsigned(&sessionVersion, value + second + 1, third - second - 1, 10))
        return false;
    session->sessionId = sessionId;
    session->sessionVersion = sessionVersion;
    return parseNetinfo(value + third + 1, length - third - 1, &session->originAddress, m_logger);
}

// Session ICE, fingerprint and setup values are stored in parser members and pushed to the
// sections that already exist. Sections created later copy them in handleMediaLevelMediaLine, so a
// section gets them whichever order the lines come in. The length checks reject an empty value.
// Unknown attributes are accepted.
bool SdpParser::handleSessionLevelAttribute(const char* value, size_t length)
{
    SessionDescription* session = m_sessionDescription;
    if (sdp_equals(value, length, SDP_LITERAL("ice-lite")))
    {
        session->iceLite = true;
        return true;
    }
    if (sdp_starts_with(value, length, SDP_LITERAL("ice-pwd:")) && length > 8)
    {
        zq_string_copy(m_sessionIcePwd, sizeof(m_sessionIcePwd), value + 8, static_cast<uint32_t>(length - 8));
        IceParamsVisitor visitor(m_sessionIcePwd, m_sessionIceUfrag);
        session->enumerateMediaDescriptions(&visitor);
        return true;
    }
    if (sdp_starts_with(value, length, SDP_LITERAL("ice-ufrag:")) && length > 10)
    {
        zq_string_copy(m_sessionIceUfrag, sizeof(m_sessionIceUfrag), value + 10, static_cast<uint32_t>(length - 10));
        IceParamsVisitor visitor(m_sessionIcePwd, m_sessionIceUfrag);
        session->enumerateMediaDescriptions(&visitor);
        return true;
    }
    if (startsWithInsensitive(value, length, SDP_LITERAL("fingerprint:")) && length > 12)
        return handleSessionFingerprint(value + 12, length - 12);
    if (sdp_starts_with(value, length, SDP_LITERAL("setup:")))
    {
        MediaDescription::SETUP role = parseSetupValue(value + 6, length - 6);
        if (role == MediaDescription::SETUP_NONE)
            return false;
        m_sessionSetup = role;
        SetupParamsVisitor visitor(role);
        session->enumerateMediaDescriptions(&visitor);
        return true;
    }
    if (sdp_starts_with(value, length, SDP_LITERAL("group:BUNDLE")) && length > 12)
    {
        session->bundle = true;
        return true;
    }
    if (sdp_starts_with(value, length, SDP_LITERAL("vexin-tuln-rate")))
    {
        session->tulnRate = true;
        return true;
    }
    if (sdp_starts_with(value, length, SDP_LITERAL("vexin-tuln:")) && length > 11)
    {
        // Starts from the versions already recorded, so several vexin-tuln lines add up.
        TulnContext context{session->tulnVersions};
        zq_string_separate(value + 11, static_cast<uint32_t>(length - 11), tulnVersionSplitFn, &context, ',', false);
        session->tulnVersions = context.versions;
        return true;
    }
    if (sdp_starts_with(value, length, SDP_LITERAL("vexin-tuln-multistream-only")))
    {
        session->multistreamOnly = true;
        return true;
    }
    return true;
}

// An unknown hash is accepted without changing anything. A refused byte list returns false so that
// the caller logs the line.
bool SdpParser::handleSessionFingerprint(const char* value, size_t length)
{
    uint32_t hash = 0;
    uint8_t bytes[MediaDescription::MAX_FINGERPRINT_LENGTH];
    SDP_FINGERPRINT_RESULT result = sdp_parse_fingerprint(value, length, &hash, bytes);
    if (result == SDP_FINGERPRINT_IGNORED)
        return true;
    if (result == SDP_FINGERPRINT_REFUSED)
        return false;
    m_sessionFingerprintHash = hash;
    std::memcpy(m_sessionFingerprint, bytes, sizeof(m_sessionFingerprint));
    FingerprintParamsVisitor visitor(hash, m_sessionFingerprint);
    m_sessionDescription->enumerateMediaDescriptions(&visitor);
    return true;
}

// The media != nullptr tests keep media-level lines from being applied when no section is current.
bool SdpParser::handleMediaLevelValue(const char* value, size_t length)
{
    MediaDescription* media = m_currentMediaDescription;
    switch (m_type)
    {
    case 'm':
        if (handleMediaLevelMediaLine(value, length))
            return true;
        handleLogOutput("Bad media level media line");
        return false;
    case 'c':
        if (media != nullptr && parseNetinfo(value, length, &media->connectionAddress, m_logger))
            return true;
        // The media's address is then none rather than the session's.
        if (media != nullptr)
            ipAddressMakeInvalid(&media->connectionAddress);
        noteUnreadConnectionLine(value, length);
        handleLogOutput("Bad media level connection data");
        return false;
    case 'b':
    {
        SDP_BANDWIDTH_TYPE kind = SDP_BANDWIDTH_TYPE_CT;
        // Bandwidth is stored only for RTP sections, so a b= line in any other section is refused.
        if (media != nullptr && media->protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP &&
            parseBandwidth(value, length, &media->rtpProperties.bandwidth, &kind, m_logger))
            return true;
        handleLogOutput("Bad media level bandwidth");
        return false;
    }
    case 'a':
    {
        if (media != nullptr && handleMediaLevelAttribute(value, length))
            return true;
        const int shown = sdp_shown(attributeShownLength(value, length));
        handleLogOutput("Bad media level attribute '%*.*s'", shown, shown, value);
        return false;
    }
    default:
        return true;  // i, k
    }
}

// For "audio 49170 RTP/AVP 0 8", first is 5, second is 11 and third is 19. The section is added
// before any check, so even a refused m= line leaves a section that the following a= lines modify.
bool SdpParser::handleMediaLevelMediaLine(const char* value, size_t length)
{
    size_t first = sdp_find(value, length, ' ');
    if (first == length)
        return false;
    size_t second = sdp_find(value, length, ' ', first + 1);
    if (second == length)
        return false;
    size_t third = sdp_find(value, length, ' ', second + 1);

    // Header extension numbering starts again for each section.
    m_currentMediaDescriptionNumHeaderExtensions = 0;
    MediaDescription* media = MediaDescription::allocate();
    m_sessionDescription->addMediaDescription(media);
    m_currentMediaDescription = media;

    if (sdp_equals(value, first, SDP_LITERAL("x-ms-message")))
    {
        media->mediaType = MediaDescription::MEDIA_DESCRIPTION_TYPE_X_MS_MESSAGE;
        return false;
    }
    media->mediaType = sdp_media_type_from_name(value, first);
    if (media->mediaType == MediaDescription::MEDIA_DESCRIPTION_TYPE_NONE)
    {
        handleLogOutput("Unknown media type");
        return false;
    }
    media->connectionAddress = m_sessionConnectionAddress;

    // The search is limited to the port field, so "49170/2" gives port 49170. With no '/', portEnd
    // is second.
    size_t portEnd = sdp_find(value, second, '/', first + 1);
    if (!parseToUnsigned(&media->port, value + first + 1, portEnd - first - 1, 10))
    {
        handleLogOutput("Couldn't parse port");
        return false;
    }

    const char* token = value + second + 1;
    // When there are no formats, third equals length, so the token is the rest of the value.
    size_t tokenLength = third - second - 1;
    MediaDescription::MEDIA_DESCRIPTION_PROTOCOL protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_UNKNOWN;
    bool secure = false;
    bool avpf = false;
    bool tcp = false;
    bool udpTls = false;
    const MediaDescription::MEDIA_DESCRIPTION_TYPE type = media->mediaType;
    if (sdp_equals(token, tokenLength, SDP_LITERAL("TCP/BFCP")))
    {
        protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP;
        tcp = true;
    }
    else if (sdp_equals(token, tokenLength, SDP_LITERAL("TCP/TLS/BFCP")))
    {
        protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP;
        tcp = true;
        secure = true;
    }
    else if (sdp_equals(token, tokenLength, SDP_LITERAL("UDP/BFCP")))
    {
        protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP;
    }
    else if (sdp_equals(token, tokenLength, SDP_LITERAL("UDP/TLS/BFCP")))
    {
        protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP;
        secure = true;
    }
    else
    {
        const char* rtpToken = token;
        size_t rtpLength = tokenLength;
        // Strips the "UDP/TLS/" prefix before the RTP names are tried. For example,
        // "UDP/TLS/RTP/SAVPF" gives udpTls, secure and avpf.
        if (tokenLength > 8 && sdp_starts_with(token, tokenLength, SDP_LITERAL("UDP/TLS/")))
        {
            udpTls = true;
            rtpToken += 8;
            rtpLength -= 8;
        }
        if (sdp_equals(rtpToken, rtpLength, SDP_LITERAL("RTP/AVP")))
        {
            protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP;
        }
        else if (sdp_equals(rtpToken, rtpLength, SDP_LITERAL("RTP/SAVP")))
        {
            protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP;
            secure = true;
        }
        else if (sdp_equals(rtpToken, rtpLength, SDP_LITERAL("RTP/AVPF")))
        {
            protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP;
            avpf = true;
        }
        else if (sdp_equals(rtpToken, rtpLength, SDP_LITERAL("RTP/SAVPF")))
        {
            protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP;
            secure = true;
            avpf = true;
        }
        else
        {
            // The prefix counts only before an RTP name, so the other protocols are matched
            // against the full token.
            udpTls = false;
            if (type == MediaDescription::MEDIA_DESCRIPTION_TYPE_MESSAGE && sdp_equals(token, tokenLength, SDP_LITERAL("sip")))
            {
                protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_MESSAGE;
            }
            else if (type == MediaDescription::MEDIA_DESCRIPTION_TYPE_APPLICATIONSHARING &&
                     sdp_equals(token, tokenLength, SDP_LITERAL("TCP/RTP/AVP")))
            {
                protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_APPLICATIONSHARING;
            }
            else if (type == MediaDescription::MEDIA_DESCRIPTION_TYPE_APPLICATIONSHARING &&
                     sdp_equals(token, tokenLength, SDP_LITERAL("TCP/RTP/SAVP")))
            {
                protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_APPLICATIONSHARING;
                secure = true;
            }
            else if (type == MediaDescription::MEDIA_DESCRIPTION_TYPE_APPLICATION &&
                     sdp_equals(token, tokenLength, SDP_LITERAL("DTLS/SCTP")))
            {
                protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_DTLS_SCTP;
            }
            else if (type == MediaDescription::MEDIA_DESCRIPTION_TYPE_APPLICATION &&
                     sdp_equals(token, tokenLength, SDP_LITERAL("UDP/UDT/IX")))
            {
                protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_IX;
            }
            else if (type == MediaDescription::MEDIA_DESCRIPTION_TYPE_APPLICATION &&
                     sdp_equals(token, tokenLength, SDP_LITERAL("UDP/DTLS/UDT/IX")))
            {
                protocol = MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_IX;
                secure = true;
            }
        }
    }
    media->setProtocol(protocol);
    media->secure = secure;
    media->udpTls = udpTls;
    if (protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP)
        media->rtpProperties.avpf = avpf;
    else if (protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_BFCP)
        media->bfcpProperties.tcp = tcp;
    else if (protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_UNKNOWN)
        zq_string_copy(media->unknownProtocolName, sizeof(media->unknownProtocolName), token,
                       static_cast<uint32_t>(length - second - 1));

    // Session ICE, fingerprint and setup values read so far become this section's defaults, and
    // its own a= lines may replace them later.
    std::memcpy(media->icePwd, m_sessionIcePwd, sizeof(media->icePwd));
    std::memcpy(media->iceUfrag, m_sessionIceUfrag, sizeof(media->iceUfrag));
    media->fingerprintHash = m_sessionFingerprintHash;
    if (m_sessionFingerprintHash != 0)
        std::memcpy(media->fingerprint, m_sessionFingerprint, sizeof(media->fingerprint));
    media->setup = m_sessionSetup;

    if (protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_RTP)
    {
        // For example, port 49170 gives rtcpPort 49171.
        media->rtpProperties.rtcpPort = static_cast<uint16_t>(media->port + 1);
        size_t position = third;
        // position is always at the space before the next format, and end is the next space or the
        // end of the value. Each payload type keeps only its low byte, so "0 8" adds codecs 0 and
        // 8.
        while (position < length)
        {
            size_t end = sdp_find(value, length, ' ', position + 1);
            int16_t payloadType = 0;
            if (!parseToSigned(&payloadType, value + position + 1, end - position - 1))
            {
                handleLogOutput("Couldn't parse payload type");
                return false;
            }
            media->addMediaCodec(MediaCodec::allocate(static_cast<uint8_t>(payloadType & 0xFF)));
            position = end;
        }
    }
    else if (protocol == MediaDescription::MEDIA_DESCRIPTION_PROTOCOL_DTLS_SCTP)
    {
        MediaDescription::DtlsSctpProperties& sctp = media->dtlsSctpProperties;
        size_t position = third;
        while (position < length)
        {
            size_t end = sdp_find(value, length, ' ', position + 1);
            uint32_t channel = 0;
            if (!parseToUnsigned(&channel, value + position + 1, end - position - 1, 10))
            {
                handleLogOutput("Couldn't parse sctp channel value");
                return false;
            }
            // Channels past MAX_SCTP_MAPS are dropped. The stored ports are the ones
            // handleSctpLine later matches against a=sctpmap lines.
            if (sctp.numSctpMaps < MediaDescription::MAX_SCTP_MAPS)
                sctp.sctpMaps[sctp.numSctpMaps++].port = channel;
            position = end;
        }
    }
    return true;
}
