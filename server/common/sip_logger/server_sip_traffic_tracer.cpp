/*
 * Turns SIP bytes into trace log lines one byte at a time, while a state machine in m_parse_state
 * tracks where in the text each byte falls. writeMultiLine sends each CR or LF to
 * lineEndTransition and every other byte to byteTransition, which also reports whether the byte
 * belongs to an SDES key and so prints as '*'. In stream mode the states follow the headers to a
 * Content-Length value and then count body bytes, so a message closes only once its body has been
 * seen. In message mode every call starts at a body line and ends its own message.
 */
#include "server/common/sip_logger/server_sip_traffic_tracer.h"

#include "common/logging/logging_interface.h"

std::atomic<bool> server_sip_traffic_trace_enabled{false};
std::atomic<bool> server_async_trace_enabled{false};

namespace {

// Position in the SIP text. Name matching states count the characters matched so far.
enum ParseState : uint32_t
{
    // The order of the values is relied on. States below kAfterColon are the length-name states,
    // every state from kBodyLineStart on is body, and body states below kCryptoName are plain
    // lines.
    kHeaderLineStart = 0,
    kLengthNameFirst = 1,                        // 1..13 characters of "content-length" matched
    kAfterLengthName = kLengthNameFirst + 13,
    kAfterColon,
    kDigits,
    kOtherHeader,
    kHeadersDone,
    kSawCr,
    kSawCrLf,
    kSawCrLfCr,
    kBodyLineStart,
    kBodyLine,
    kCryptoPrefixFirst,                          // 1..7 characters of "a=crypto" matched
    kCryptoName = kCryptoPrefixFirst + 7,        // "a=crypto"
    kScaleSuffixFirst,                           // 0..4 characters of "cale:" after "a=cryptos"
    kScaleTag = kScaleSuffixFirst + 5,
    kScaleGap,
    kScaleField,
    kCryptoTag,
    kSuiteGap,
    kSuite,
    kKeyGap,
    kMasking,
    kCryptoRest,
};

constexpr char kLengthName[] = "content-length";
constexpr char kCryptoPrefix[] = "a=crypto";
constexpr char kScaleSuffix[] = "cale:";

// Only ASCII A-Z are folded; bytes at 0x80 and above stay as they are.
uint8_t lower(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') ? uint8_t(c + ('a' - 'A')) : c;
}

// Letters compare without regard to case, every other character exactly.
bool matches(uint8_t byte, char expected)
{
    return lower(byte) == uint8_t(expected);
}

bool isBodyState(uint32_t state)
{
    return state >= kBodyLineStart;
}

// A message may close here: at or in a plain body line, not inside a crypto attribute.
bool isPlainBodyLine(uint32_t state)
{
    return state >= kBodyLineStart && state < kCryptoName;
}

} // namespace

// Message mode starts at a body line, so each whole message is scanned for crypto lines without
// parsing headers. m_at_message_start makes the first call write the BEGINNING line.
ServerSipTrafficTracer::ServerSipTrafficTracer(ServerSipTrafficDirection direction, bool stream_mode)
    : m_direction(direction),
      m_parse_state(stream_mode ? kHeaderLineStart : kBodyLineStart),
      m_stream_mode(stream_mode ? 1 : 0),
      m_at_message_start(1),
      m_body_remaining(0)
{
}

// The three prefix-matching ranges are checked before the switch because each covers several state
// values. Example with "Content-Length": 'C' gives state 1, each next matching letter adds one,
// and the 'h' at state 13 completes the 14 letters and gives kAfterLengthName.
bool ServerSipTrafficTracer::byteTransition(uint8_t byte)
{
    const uint32_t state = m_parse_state;
    if (state == kHeaderLineStart) {
        if (matches(byte, 'c'))
            m_parse_state = kLengthNameFirst;
        else if (matches(byte, 'l'))
            m_parse_state = kAfterLengthName;
        else
            m_parse_state = kOtherHeader;
        return false;
    }
    if (state >= kLengthNameFirst && state < kAfterLengthName) {
        const uint32_t matched = state - kLengthNameFirst + 1;
        if (!matches(byte, kLengthName[matched]))
            m_parse_state = kOtherHeader;
        else
            m_parse_state = matched + 1 == sizeof(kLengthName) - 1 ? uint32_t(kAfterLengthName) : state + 1;
        return false;
    }
    if (state >= kCryptoPrefixFirst && state < kCryptoName) {
        const uint32_t matched = state - kCryptoPrefixFirst + 1;
        if (!matches(byte, kCryptoPrefix[matched]))
            m_parse_state = kBodyLine;
        else
            m_parse_state = state + 1; // kCryptoName follows the last prefix state
        return false;
    }
    if (state >= kScaleSuffixFirst && state < kScaleTag) {
        const uint32_t matched = state - kScaleSuffixFirst;
        m_parse_state = matches(byte, kScaleSuffix[matched]) ? state + 1 : uint32_t(kBodyLine);
        return false;
    }
    switch (state) {
    case kAfterLengthName:
        if (byte == ':')
            m_parse_state = kAfterColon;
        else if (byte != ' ')
            m_parse_state = kOtherHeader;
        return false;
    case kAfterColon:
        // Digits build the length in decimal: "12" gives 1, then 12. Any other character except a
        // space stops the header parsing and leaves the length at 0.
        if (byte >= '0' && byte <= '9') {
            m_body_remaining = m_body_remaining * 10 + (byte - '0');
            m_parse_state = kDigits;
        } else if (byte != ' ') {
            m_parse_state = kHeadersDone;
        }
        return false;
    case kDigits:
        // The guard limits growth to (INT32_MAX - 9) / 10 = 214748363, and 214748363 * 10 + 9
        // still fits in int32_t.
        if (byte >= '0' && byte <= '9') {
            // A length past what the count can hold is no real message; stop growing it.
            if (m_body_remaining <= (INT32_MAX - 9) / 10)
                m_body_remaining = m_body_remaining * 10 + (byte - '0');
        } else {
            m_parse_state = kHeadersDone;
        }
        return false;
    case kOtherHeader:
    case kHeadersDone:
        return false;
    case kSawCr:
    case kSawCrLf:
    case kSawCrLfCr:
        m_parse_state = kHeadersDone;
        return false;
    case kBodyLineStart:
        m_parse_state = matches(byte, 'a') ? uint32_t(kCryptoPrefixFirst) : uint32_t(kBodyLine);
        return false;
    case kBodyLine:
        return false;
    // After "a=crypto", ':' starts the plain form and 's' may begin "a=cryptoscale". Anything
    // else, as in "a=cryptex" or "a=crypto-x", makes the line an ordinary one.
    case kCryptoName:
        if (byte == ':')
            m_parse_state = kCryptoTag;
        else if (matches(byte, 's'))
            m_parse_state = kScaleSuffixFirst;
        else
            m_parse_state = kBodyLine;
        return false;
    // The scale form has one extra field. In "a=cryptoscale:1 4 AES... inline:K", the "1" is read
    // in kScaleTag and the "4" in kScaleField before the suite.
    case kScaleTag:
        if (byte == ' ')
            m_parse_state = kScaleGap;
        return false;
    case kScaleGap:
        if (byte != ' ')
            m_parse_state = kScaleField;
        return false;
    case kScaleField:
    case kCryptoTag:
        if (byte == ' ')
            m_parse_state = kSuiteGap;
        return false;
    case kSuiteGap:
        if (byte != ' ')
            m_parse_state = kSuite;
        return false;
    case kSuite:
        if (byte == ' ')
            m_parse_state = kKeyGap;
        return false;
    // The first non-space byte after the suite starts the key parameter and is already masked, so
    // "inline:SECRET" prints as 13 stars.
    case kKeyGap:
        if (byte == ' ')
            return false;
        m_parse_state = kMasking;
        return true;
    case kMasking:
        if (byte == '|') {
            m_parse_state = kCryptoRest;
            return false;
        }
        return true;
    case kCryptoRest:
    default:
        return false;
    }
}

// Headers with no length go back to kHeaderLineStart, where further line ends change nothing, so
// such a message never reaches the body. After a length value only the run CR LF CR LF reaches
// kBodyLineStart; any break in that run falls back to kSawCr or kHeadersDone.
void ServerSipTrafficTracer::lineEndTransition(uint8_t byte)
{
    const uint32_t state = m_parse_state;
    if (state == kHeaderLineStart)
        return; // an empty line before a length header does not start the body
    if (state < kAfterColon) {
        m_parse_state = kBodyLineStart; // a length header cut short by its line end
        return;
    }
    switch (state) {
    case kAfterColon:
        m_parse_state = kBodyLineStart;
        return;
    case kOtherHeader:
        m_parse_state = kHeaderLineStart;
        return;
    case kDigits:
    case kHeadersDone:
        m_parse_state = byte == '\r' ? uint32_t(kSawCr) : uint32_t(kHeadersDone);
        return;
    case kSawCr:
        if (byte == '\n')
            m_parse_state = kSawCrLf;
        return;
    case kSawCrLf:
        m_parse_state = byte == '\r' ? uint32_t(kSawCrLfCr) : uint32_t(kHeadersDone);
        return;
    case kSawCrLfCr:
        m_parse_state = byte == '\n' ? uint32_t(kBodyLineStart) : uint32_t(kSawCr);
        return;
    default:
        m_parse_state = kBodyLineStart; // every body state
        return;
    }
}

// "%.*s" cuts the identifier at kTraceIdMax characters, and "%*.*s" prints exactly length bytes of
// a line that has no terminating NUL.
void ServerSipTrafficTracer::writeLine(LoggingInterface* logger, const char* trace_id, const char* line,
                                       uint32_t length) const
{
    const int n = int(length);
    logger->messageInfo("SIP trace #%.*s%c: %*.*s", kTraceIdMax, trace_id, int(m_direction), n, n, line);
}

// The line buffer lives only for this call, and any text left at the end is written, so a line cut
// across two calls appears as two trace lines. CR and LF are never printed; each one closes a
// non-empty line, so CR LF or a blank line writes no empty trace line.
void ServerSipTrafficTracer::writeMultiLine(const uint8_t* data, uint32_t length, LoggingInterface* logger,
                                            const char* trace_id)
{
    if (trace_id == nullptr)
        trace_id = "";
    if (m_at_message_start) {
        logger->messageInfo("SIP trace #%.*s%c: BEGINNING OF MESSAGE", kTraceIdMax, trace_id, int(m_direction));
        m_at_message_start = 0;
    }

    static constexpr char kHex[] = "0123456789ABCDEF";
    char line[kLineSize];
    uint32_t used = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t byte = data[i];
        // Taken before the transition, so the LF that ends the headers is not counted as body,
        // while the first body byte is.
        const bool in_body = isBodyState(m_parse_state);
        if (byte == '\r' || byte == '\n') {
            if (used != 0) {
                writeLine(logger, trace_id, line, used);
                used = 0;
            }
            if (m_stream_mode && in_body)
                --m_body_remaining;
            lineEndTransition(byte);
            continue;
        }
        const bool masked = byteTransition(byte);
        // The count is used only in stream mode.
        if (m_stream_mode && in_body && m_body_remaining > 0)
            --m_body_remaining;
        // An escape is "\xHH " (5 characters): NUL prints "\x00 " and '$' prints "\x24 ". Masked
        // bytes print '*' whatever their value.
        if (!masked && (byte < 0x20 || byte > 0x7E || byte == '$')) {
            // Escapes are never split. With 252 characters used, 252 + 5 = 257 > 256, so the line
            // is written first; with 251 the escape just fits at 256.
            if (used + 5 > kLineSize) {
                writeLine(logger, trace_id, line, used);
                used = 0;
            }
            line[used++] = '\\';
            line[used++] = 'x';
            line[used++] = kHex[byte >> 4];
            line[used++] = kHex[byte & 0x0F];
            line[used++] = ' ';
            continue;
        }
        if (used == kLineSize) {
            writeLine(logger, trace_id, line, used);
            used = 0;
        }
        line[used++] = masked ? '*' : char(byte);
    }
    if (used != 0)
        writeLine(logger, trace_id, line, used);

    // In stream mode a message closes at a call's end only when no body bytes are owed and the
    // parser is at or inside a plain body line. Since it closes only at a call's end, bytes of a
    // following message in the same call are written as part of the current message.
    if (m_stream_mode && (m_body_remaining > 0 || !isPlainBodyLine(m_parse_state)))
        return; // the message goes on in the next call
    logger->messageInfo("SIP trace #%.*s%c: END OF MESSAGE", kTraceIdMax, trace_id, int(m_direction));
    m_body_remaining = 0;
    m_at_message_start = 1;
    // Every message starts afresh, so a message cut inside a crypto line cannot mask the next.
    m_parse_state = m_stream_mode ? kHeaderLineStart : kBodyLineStart;
}
