/*
 * Parses one SIP message from chunks passed to parse. The start line is read byte by byte into the
 * scratch buffer as three NUL-terminated parts; once its CRLF arrives, interpretStartLine stores
 * it in the MessageData and the remaining bytes go to the Rfc822Parser base for the headers. State
 * kept between calls lets a start line be split across any number of chunks: the start-line state,
 * a pending CR, the part offsets and the byte count. Each error records the offset of the failing
 * byte within the message and whether it lay in the headers, then resets the parser and returns
 * false.
 */
#include "protocols/sip/sip_message/sip_parser.h"

#include "common/text_utils/zq_printf.h"
#include "protocols/sip/sip_message/sip_stack.h"

#include <cstdarg>
#include <cstring>
#include <strings.h>

namespace Sip
{

// With no scratch buffer the size is 0, so the first start-line byte fails the bounds check.
SipParser::SipParser(SipStack* stack, char* scratch, size_t scratchSize, MessageData* message)
    : Rfc822Parser(scratch, scratchSize),
      m_message(message),
      m_stack(stack),
      m_startLineState(START_BEFORE),
      m_crPending(0),
      m_token2Start(0),
      m_restStart(0),
      m_scratch(scratch),
      m_scratchSize(scratch ? scratchSize : 0),
      m_scratchWrite(0),
      m_rulesRun(0),
      m_compactRulesRun(0)
{
    acceptBlankBeforeColon();
    if (m_message)
        m_message->clear();
}

SipParser::~SipParser() = default;

void SipParser::reset()
{
    if (m_message)
        clearRecord();
    m_startLineState = START_BEFORE;
    m_crPending = 0;
    m_token2Start = 0;
    m_restStart = 0;
    m_scratchWrite = 0;
    m_messageBytes = 0;
    Rfc822Parser::reset();
}

// The level argument is ignored: every line is logged at INFO, or printed when the stack has no
// logger. The prefix is copied with its NUL, and formatting starts over that NUL.
void SipParser::logMessage(LOG_LEVEL, const char* format, ...)
{
    char text[LoggingInterface::kMessageSize];
    static constexpr char kPrefix[] = "sip parse: ";
    memcpy(text, kPrefix, sizeof(kPrefix));
    va_list arguments;
    va_start(arguments, format);
    zq_vsprintf(text + sizeof(kPrefix) - 1, sizeof(text) - (sizeof(kPrefix) - 1), format, arguments);
    va_end(arguments);
    LoggingInterface* logger = stackLogger(m_stack);
    if (logger)
        logger->messageLog(LOG_LEVEL_INFO, "%s", text);
    else
        zq_printf("%s\n", text);
}

// Returns false so each error path can end with "return syntaxError()".
bool SipParser::syntaxError()
{
    reset();
    return false;
}

// The scratch holds "token1\0token2\0rest\0". For "INVITE sip:a SIP/2.0\r", token1 spans 0 to 5,
// m_token2Start is 7, token2 spans 7 to 11, m_restStart is 13 and m_scratchWrite is 21, so
// restLength is 21 - 1 - 13 = 7.
void SipParser::interpretStartLine()
{
    const char* token1 = m_scratch;
    const size_t token1Length = m_token2Start - 1;
    const char* token2 = m_scratch + m_token2Start;
    const size_t token2Length = m_restStart - 1 - m_token2Start;
    const char* rest = m_scratch + m_restStart;
    const size_t restLength = m_scratchWrite - 1 - m_restStart;
    MessageData* message = m_message;

    if (token1Length >= 7 && memcmp(token1, "SIP/2.0", 7) == 0)
    {
        message->method = METHOD_RESPONSE;
        message->checks.statusBad = token2Length != 3 || token2[0] < '1' || token2[0] > '6' || token2[1] < '0' ||
                                    token2[1] > '9' || token2[2] < '0' || token2[2] > '9';
        // The code is read from the first three digits even when statusBad is set, so "2000"
        // stores 200 and is still refused.
        if (token2Length >= 3 && token2[0] >= '0' && token2[0] <= '9' && token2[1] >= '0' && token2[1] <= '9' &&
            token2[2] >= '0' && token2[2] <= '9')
            message->statusCode =
                static_cast<uint16_t>((token2[0] - '0') * 100 + (token2[1] - '0') * 10 + (token2[2] - '0'));
        const size_t phraseLength = restLength < sizeof(message->reasonPhrase) ? restLength
                                                                                : sizeof(message->reasonPhrase);
        memcpy(message->reasonPhrase, rest, phraseLength);
        message->reasonPhraseLength = phraseLength;
    }
    else
    {
        // The length counts the token's terminator, so a token that begins
        // with a method name is recognised.
        message->method = getMethodFromName(token1, token1Length + 1);
        // At most 63 characters are kept, so the name stays terminated for the strcmp with the
        // CSeq method.
        const size_t nameLength = token1Length < sizeof(message->methodName) - 1 ? token1Length
                                                                                 : sizeof(message->methodName) - 1;
        memcpy(message->methodName, token1, nameLength);
        message->methodName[nameLength] = '\0';
        message->methodNameLength = nameLength;
        // Exactly one space between the three parts, and the only version.
        bool blank = token2Length == 0 || restLength == 0;
        for (size_t i = 0; i < restLength && !blank; ++i)
            blank = rest[i] == ' ' || rest[i] == '\t';
        message->checks.startLineBad = blank;
        message->checks.versionBad = !blank && (restLength != 7 || strncasecmp(rest, "SIP/2.0", 7) != 0);
    }
    // Runs for responses too, storing the status-code text. A part too long to fit with its
    // terminator leaves requestUriLength at 0, its cleared value, meaning not stored.
    if (token2Length < sizeof(message->requestUri))
    {
        memcpy(message->requestUri, token2, token2Length);
        message->requestUri[token2Length] = '\0';
        message->requestUriLength = token2Length + 1;
    }
}

bool SipParser::parse(const char* data, size_t length, size_t* consumed, bool* complete)
{
    size_t ignoredConsumed;
    bool ignoredComplete;
    if (!consumed)
        consumed = &ignoredConsumed;
    if (!complete)
        complete = &ignoredComplete;
    *consumed = 0;
    *complete = false;
    // Null data is read as an empty chunk; both outputs are optional.
    if (!data)
        length = 0;

    size_t i = 0;
    while (m_startLineState != START_HEADERS && i < length)
    {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        // m_crPending carries a CR across calls, so a CRLF split between chunks is still skipped.
        if (m_startLineState == START_BEFORE && m_crPending)
        {
            m_crPending = 0;
            if (c == '\n')
            {
                ++i; // a blank line or keep-alive before the message
                continue;
            }
            // Anything else after the CR is the first byte of the start line.
        }
        // Every state writes at most one byte per pass, so checking before the switch keeps writes
        // inside the scratch.
        if (m_scratchWrite >= m_scratchSize)
            return startLineError(i);
        switch (m_startLineState)
        {
        case START_BEFORE:
            // Only a printable, non-blank byte can open the start line; a bare LF, a space or a
            // tab before it is an error.
            if (c == '\r')
                m_crPending = 1;
            else if (c >= 0x21 && c <= 0x7E)
            {
                m_scratch[m_scratchWrite++] = static_cast<char>(c);
                m_startLineState = START_TOKEN1;
            }
            else
                return startLineError(i);
            break;
        case START_TOKEN1:
        case START_TOKEN2:
            // A single space ends a part; a tab or any control byte is an error.
            if (c == ' ')
            {
                m_scratch[m_scratchWrite++] = '\0';
                if (m_startLineState == START_TOKEN1)
                {
                    m_token2Start = static_cast<uint32_t>(m_scratchWrite);
                    m_startLineState = START_TOKEN2;
                }
                else
                {
                    m_restStart = static_cast<uint32_t>(m_scratchWrite);
                    m_startLineState = START_REST;
                }
            }
            else if (c >= 0x21 && c <= 0x7E)
                m_scratch[m_scratchWrite++] = static_cast<char>(c);
            else
                return startLineError(i);
            break;
        // The rest allows spaces, tab and bytes above 0x7E, and ends only at CR, which is stored
        // as its terminator.
        case START_REST:
            if (c == '\r')
            {
                m_scratch[m_scratchWrite++] = '\0';
                m_startLineState = START_AFTER_CR;
            }
            else if ((c >= 0x20 && c != 0x7F) || c == '\t')
                m_scratch[m_scratchWrite++] = static_cast<char>(c); // a reason phrase may be UTF-8
            else
                return startLineError(i);
            break;
        case START_AFTER_CR:
            if (c != '\n')
                return startLineError(i);
            interpretStartLine();
            m_startLineState = START_HEADERS;
            continue; // the LF itself goes to the header parser
        default:
            return startLineError(i);
        }
        ++i;
    }
    *consumed = i;
    // Still inside the start line: the bytes are counted, and the caller feeds more.
    if (m_startLineState != START_HEADERS)
    {
        m_messageBytes += i;
        return true;
    }

    size_t headerConsumed = 0;
    // A failing header parser resets this one (reset is virtual): the count is kept first.
    const size_t before = m_messageBytes;
    // The failure offset adds the bytes from earlier calls, this chunk's start-line bytes and the
    // header bytes up to the failing one: 10 earlier, 5 here and 3 header bytes give 17.
    if (!Rfc822Parser::parse(data + i, length - i, &headerConsumed, complete, nullptr))
    {
        *consumed += headerConsumed;
        *complete = false;
        // The byte that failed is the last one taken.
        m_failureOffset = before + i + (headerConsumed ? headerConsumed - 1 : 0);
        m_failureInHeaders = true;
        return syntaxError();
    }
    *consumed += headerConsumed;
    // *consumed already includes this call's start-line bytes, so the count covers the whole chunk
    // taken.
    m_messageBytes += *consumed;
    return true;
}

bool SipParser::startLineError(size_t index)
{
    // The offset is the bytes from earlier calls plus the failing byte's index in this chunk.
    m_failureOffset = m_messageBytes + index;
    m_failureInHeaders = false;
    return syntaxError();
}

} // namespace Sip
