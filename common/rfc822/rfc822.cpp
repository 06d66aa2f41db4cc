/*
 * Runs a state machine over a header block one byte at a time. The current field lives in one
 * scratch buffer, laid out as name, terminator, value, terminator. parse() moves between the
 * states, and the store helpers append through ensureRoom(), which either doubles an owned buffer
 * or refuses when the buffer is the caller's. completeField() then hands the finished field to
 * fieldRead(). A field is reported only once the first byte of the next line shows it is not
 * folded. A name that does not fit, or a syntax error, prints a message and resets; a value that
 * does not fit is only cut and flagged.
 */
#include "common/rfc822/rfc822.h"

#include "common/zq_environment/zq_environment_assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr char kCr = '\r';
constexpr char kLf = '\n';

// Printable ASCII except the colon. Space and tab are excluded, so a blank can never start or
// continue a name on its own.
bool isNameCharacter(unsigned char c)
{
    return c >= 0x21 && c <= 0x7E && c != ':';
}

// The messages print the byte as the C library would after sign extension.
unsigned signExtended(unsigned char c)
{
    // For 0xC3 the signed char is -61, which converts to 4294967235 with a 32-bit unsigned. That
    // is the number the error messages print.
    return static_cast<unsigned>(static_cast<int>(static_cast<signed char>(c)));
}

} // namespace

Rfc822Parser::Rfc822Parser()
    : m_scratchBuffer(static_cast<char*>(malloc(kInitialScratchSize))),
      m_writePosition(m_scratchBuffer),
      m_scratchEnd(m_scratchBuffer + kInitialScratchSize),
      m_state(STATE_LINE_START),
      m_nameStart(nullptr),
      m_valueStart(nullptr),
      m_truncated(false),
      m_growable(true)
{
    // Running out of memory for the first 128 bytes is fatal, not a parse error.
    if (!m_scratchBuffer)
        zq_fatal_assert_fail("m_scratchBuffer", __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

Rfc822Parser::Rfc822Parser(char* buffer, size_t size)
    : m_scratchBuffer(buffer),
      m_writePosition(buffer),
      m_scratchEnd(buffer ? buffer + size : buffer),
      m_state(STATE_LINE_START),
      m_nameStart(nullptr),
      m_valueStart(nullptr),
      m_truncated(false),
      m_growable(false)
{
}

Rfc822Parser::~Rfc822Parser()
{
    // Only a buffer this parser allocated is freed; a caller's buffer stays the caller's.
    if (m_growable)
        free(m_scratchBuffer);
}

void Rfc822Parser::fieldRead(const char*, size_t, const char*, size_t, bool)
{
}

// Keeps the buffer, including any growth, and the blank-before-colon setting. Only parse state and
// field pointers go back to the start.
void Rfc822Parser::reset()
{
    m_state = STATE_LINE_START;
    m_writePosition = m_scratchBuffer;
    m_nameStart = nullptr;
    m_valueStart = nullptr;
    m_truncated = false;
}

bool Rfc822Parser::ensureRoom()
{
    // Two free bytes are required so that, after the byte being stored, the terminator still fits.
    if (m_scratchEnd - m_writePosition >= 2)
        return true;
    if (!m_growable)
        return false;
    const size_t size = static_cast<size_t>(m_scratchEnd - m_scratchBuffer);
    // Sizes go 128, 256, and so on up to 16384. The next doubling, to 32768, exceeds the cap, so a
    // full 16384-byte buffer stays full.
    const size_t grown = size * 2;
    if (grown > kMaximumScratchSize)
        return false;
    // realloc may move the block, so offsets are taken first and every pointer is rebuilt from
    // them. A null field pointer stays null, and its placeholder offset of 0 is never used.
    const size_t written = static_cast<size_t>(m_writePosition - m_scratchBuffer);
    const size_t name_offset = m_nameStart ? static_cast<size_t>(m_nameStart - m_scratchBuffer) : 0;
    const size_t value_offset = m_valueStart ? static_cast<size_t>(m_valueStart - m_scratchBuffer) : 0;
    char* grown_buffer = static_cast<char*>(realloc(m_scratchBuffer, grown));
    if (!grown_buffer)
        zq_fatal_assert_fail("m_scratchBuffer", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    m_scratchBuffer = grown_buffer;
    m_scratchEnd = grown_buffer + grown;
    m_writePosition = grown_buffer + written;
    if (m_nameStart)
        m_nameStart = grown_buffer + name_offset;
    if (m_valueStart)
        m_valueStart = grown_buffer + value_offset;
    return true;
}

bool Rfc822Parser::startField(char c)
{
    // Each new field rewinds to the start of the buffer. The previous field has already been
    // passed to fieldRead(), so its bytes can be overwritten.
    m_writePosition = m_scratchBuffer;
    m_nameStart = m_scratchBuffer;
    m_valueStart = nullptr;
    m_truncated = false;
    m_state = STATE_NAME;
    return storeNameByte(c);
}

bool Rfc822Parser::storeNameByte(char c)
{
    // A name that does not fit is a hard error for the caller, unlike a value, which is only cut.
    if (!ensureRoom())
        return false;
    *m_writePosition++ = c;
    return true;
}

void Rfc822Parser::storeValueByte(char c, bool* truncated)
{
    // When there is no room, the byte is dropped and the cut is flagged both for the field and for
    // this call. The write position does not move again until the next field starts, so every
    // later byte of the same value is dropped too.
    if (!ensureRoom())
    {
        m_truncated = true;
        *truncated = true;
        return;
    }
    *m_writePosition++ = c;
}

void Rfc822Parser::storeValueRun(const char* run, size_t length, bool* truncated)
{
    while (length > 0)
    {
        if (!ensureRoom())
        {
            m_truncated = true;
            *truncated = true;
            return;
        }
        // ensureRoom() keeps a byte free for the terminator.
        const size_t room = static_cast<size_t>(m_scratchEnd - m_writePosition) - 1;
        const size_t n = length < room ? length : room;
        memcpy(m_writePosition, run, n);
        m_writePosition += n;
        run += n;
        length -= n;
    }
}

void Rfc822Parser::completeField()
{
    // ensureRoom() always left a byte free for this terminator.
    *m_writePosition = '\0';
    // The name's terminator sits just before the value. For "X" the value starts two bytes after
    // the name, giving a name length of 1.
    const size_t name_length = static_cast<size_t>(m_valueStart - m_nameStart) - 1;
    const size_t value_length = static_cast<size_t>(m_writePosition - m_valueStart);
    const bool truncated = m_truncated;
    // The flag is cleared here so that a cut belongs to this one field only.
    m_truncated = false;
    fieldRead(m_nameStart, name_length, m_valueStart, value_length, truncated);
}

bool Rfc822Parser::fail(const char* format, unsigned char c)
{
    // The message is printed with the sign-extended byte, then the parser returns to a fresh block
    // before reporting failure.
    printf(format, signExtended(c));
    reset();
    return false;
}

bool Rfc822Parser::parse(const char* data, size_t length, size_t* consumed, bool* complete, bool* truncated)
{
    size_t ignored_consumed;
    bool ignored_complete;
    // Null output pointers are redirected to locals, so the loop can write through them without
    // checks.
    if (!consumed)
        consumed = &ignored_consumed;
    if (!complete)
        complete = &ignored_complete;
    if (!data)
        length = 0;
    bool truncated_here = false;
    *consumed = 0;
    *complete = m_state == STATE_COMPLETE;
    if (truncated)
        *truncated = false;

    for (size_t i = 0; i < length; ++i)
    {
        // Stopping before the byte after the final LF keeps the body out of *consumed.
        if (m_state == STATE_COMPLETE)
            break;

        const unsigned char c = static_cast<unsigned char>(data[i]);
        ++*consumed;

        switch (m_state)
        {
        case STATE_LINE_START:
            // A CR at a line start begins the empty line that ends the block. Blanks and other
            // non-name bytes here are skipped without error.
            if (c == kCr)
                m_state = STATE_EMPTY_LINE_CR;
            else if (isNameCharacter(c))
            {
                if (!startField(static_cast<char>(c)))
                {
                    printf("Header name too long!\n");
                    reset();
                    return false;
                }
            }
            break;

        // After a blank in a name, only more blanks or the colon may follow. The colon falls
        // through to the colon handling below.
        case STATE_NAME_BLANK:
            if (c == ' ' || c == '\t')
                break;
            if (c != ':')
                return fail("Found bad character (%u) in RFC 822 field name\n", c);
            [[fallthrough]];
        case STATE_NAME:
            // Blanks are accepted only before the colon in lenient mode. For "Bad Name", the 'N'
            // after the blank fails in STATE_NAME_BLANK and prints 78.
            if ((c == ' ' || c == '\t') && m_blankBeforeColon && m_state == STATE_NAME)
                m_state = STATE_NAME_BLANK;
            else if (c == ':')
            {
                // The name is terminated in place, and the value begins on the very next byte.
                if (!storeNameByte('\0'))
                {
                    printf("Header name too long!\n");
                    reset();
                    return false;
                }
                m_valueStart = m_writePosition;
                m_state = STATE_VALUE;
            }
            else if (c >= 0x21 && c <= 0x7E)
            {
                if (!storeNameByte(static_cast<char>(c)))
                {
                    printf("Header name too long!\n");
                    reset();
                    return false;
                }
            }
            else
                return fail("Found bad character (%u) in RFC 822 field name\n", c);
            break;

        case STATE_VALUE:
            // Once a value holds a byte, every byte up to the next CR in this piece is copied in
            // one run. That includes blanks, LF and NUL. If the piece has no CR, the run ends at
            // the end of the piece. runLength is at least 1 because c is not a CR. Only runLength
            // - 1 is added, because the loop's own increment covers the last byte.
            if (m_writePosition != m_valueStart && c != kCr)
            {
                // Past the leading white space every byte up to the CR is
                // kept: take the whole run at once.
                const char* run = data + i;
                const void* cr = memchr(run, kCr, length - i);
                const size_t runLength = cr ? static_cast<size_t>(static_cast<const char*>(cr) - run) : length - i;
                storeValueRun(run, runLength, &truncated_here);
                *consumed += runLength - 1;
                i += runLength - 1;
                break;
            }
            // Blanks are dropped only while the value is still empty; inner and trailing blanks
            // are kept.
            if ((c == ' ' || c == '\t') && m_writePosition == m_valueStart)
                break; // leading white space of a value is dropped
            if (c == kCr)
                m_state = STATE_VALUE_CR;
            else
                storeValueByte(static_cast<char>(c), &truncated_here);
            break;

        case STATE_VALUE_CR:
            // A CR inside a field body must be followed by LF. A lone LF, by contrast, is stored
            // as value text.
            if (c != kLf)
                return fail("Found bad character (%u) following CR in field body\n", c);
            m_state = STATE_LINE_END;
            break;

        case STATE_LINE_END:
            if (c == ' ' || c == '\t')
            {
                // Folded line: the CRLF goes, the blank stays.
                m_state = STATE_VALUE;
                storeValueByte(static_cast<char>(c), &truncated_here);
                break;
            }
            // The byte after a CRLF is not a blank, so the field cannot be folded any further. It
            // is reported now, at the first byte of the next line.
            completeField();
            if (isNameCharacter(c))
            {
                if (!startField(static_cast<char>(c)))
                {
                    printf("Header name too long!\n");
                    reset();
                    return false;
                }
            }
            else if (c == kCr)
                m_state = STATE_EMPTY_LINE_CR;
            else
                return fail("Bad character after field finished %u\n", c);
            break;

        case STATE_EMPTY_LINE_CR:
            if (c != kLf)
                return fail("Found bad character (%u) when expecting LF before message body\n", c);
            // *complete is set in this same call, and the loop stops before any following byte.
            m_state = STATE_COMPLETE;
            *complete = true;
            break;

        default:
            // Only an m_state value outside the listed states reaches here.
            printf("Bad state in RFC 822 parser\n");
            reset();
            return false;
        }

        // truncated_here only collects cuts from this call, so a cut made in an earlier call is
        // never reported again.
        if (truncated && truncated_here)
            *truncated = true;
    }
    // Running out of data in the middle of a field is success. The state carries over to the next
    // call.
    return true;
}
