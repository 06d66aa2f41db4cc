/*
 * TextWriter turns copying, case conversion, printf and several escapers into a series of
 * newText(pointer, length) calls, and a subclass decides where those pieces go. printf and vprintf
 * run zq_vprintf with printf_char_fn as its output callback and the writer as its context. The
 * percent and XML escapers scan their input, hand over unchanged stretches as one stringCopy and
 * each replacement as another. The JSON escaper, the backslash doubler and the case copiers write
 * piece by piece. TextBuffer<char> implements newText by copying into caller-owned storage,
 * counting the bytes kept in m_used and the bytes offered in m_requested.
 */
#include "common/text_utils/text_writer.h"

#include <cctype>
#include <cstring>
#include <limits>

#include "common/text_utils/utf8_sequence.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"

namespace
{

const char LOWER_HEX[] = "0123456789abcdef";
const char UPPER_HEX[] = "0123456789ABCDEF";

// ASCII only, whatever the process locale.
inline bool is_ascii_alnum(uint32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_unreserved(unsigned char c)
{
    // The bytes percent encoding leaves as they are; every other byte, including NUL and any byte
    // from 0x80 up, becomes %xx.
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Code points that XML cannot carry.
inline bool xml_dropped(uint32_t cp)
{
    // Tab, LF and CR are kept; NUL never gets here, because bounded_length ends the text at the
    // first NUL.
    return (cp >= 0x01 && cp <= 0x08) || cp == 0x0B || cp == 0x0C || (cp >= 0x0E && cp <= 0x1F) ||
           (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF;
}

// Length of a text that ends after length bytes or at its first NUL.
inline size_t bounded_length(const char* text, size_t length)
{
    if (length == 0)
    {
        return 0;
    }
    // The maximum size_t comes from the terminated overloads and means "up to the NUL"; otherwise
    // strnlen stops at an embedded NUL, so ("abc<def\0ghi", 11) gives 7.
    return length == std::numeric_limits<size_t>::max() ? strlen(text) : strnlen(text, length);
}

} // namespace

bool TextWriter::write(char c)
{
    // Always reports success; a single character is a one-byte piece.
    newText(&c, 1);
    return true;
}

uint32_t TextWriter::printf(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The result is whatever count zq_vprintf returns; the output itself arrives through
    // printf_char_fn.
    const uint32_t n = zq_vprintf(printf_char_fn, this, format, arguments);
    va_end(arguments);
    return n;
}

uint32_t TextWriter::vprintf(const char* format, va_list arguments)
{
    // The caller owns the va_list, so va_start and va_end stay with it.
    return zq_vprintf(printf_char_fn, this, format, arguments);
}

bool TextWriter::printf_char_fn(void* writer, const char* text, uint32_t length)
{
    // The context pointer is the writer passed by printf or vprintf; this callback always returns
    // true.
    static_cast<TextWriter*>(writer)->newText(text, length);
    return true;
}

size_t TextWriter::stringCopy(const char* text, size_t length)
{
    // Pieces are 32-bit; a longer text goes in several.
    size_t left = length;
    // A do-while, so a zero length still hands newText one empty piece.
    do
    {
        const uint32_t piece = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
        newText(text, piece);
        text += piece;
        left -= piece;
    } while (left > 0);
    return length;
}

size_t TextWriter::stringCopyTerminated(const char* text)
{
    return stringCopy(text, strlen(text));
}

size_t TextWriter::stringCopyToLower(const char* text, size_t length)
{
    for (size_t i = 0; i < length; i++)
    {
        // One write, and so one piece, per byte; the return value is always the length given.
        write(static_cast<char>(tolower(static_cast<unsigned char>(text[i]))));
    }
    return length;
}

size_t TextWriter::stringCopyToLower(const char* text)
{
    return stringCopyToLower(text, strlen(text));
}

size_t TextWriter::stringCopyToUpper(const char* text, size_t length)
{
    for (size_t i = 0; i < length; i++)
    {
        write(static_cast<char>(toupper(static_cast<unsigned char>(text[i]))));
    }
    return length;
}

size_t TextWriter::stringCopyToUpper(const char* text)
{
    return stringCopyToUpper(text, strlen(text));
}

void TextWriter::writeAsPercentEncoded(const char* text, size_t length)
{
    // run is the start of the unreserved stretch not yet handed over.
    size_t run = 0;
    for (size_t i = 0; i < length; i++)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_unreserved(c))
        {
            continue;
        }
        // Skipped when the stretch is empty, so no empty pieces are produced between adjacent
        // escapes.
        if (i > run)
        {
            stringCopy(text + run, i - run);
        }
        write('%');
        // The high nibble, then the low one: a space (0x20) becomes "%20", and '/' becomes "%2f".
        write(LOWER_HEX[c >> 4]);
        write(LOWER_HEX[c & 0x0F]);
        run = i + 1;
    }
    if (length > run)
    {
        stringCopy(text + run, length - run);
    }
}

void TextWriter::writeAsPercentEncoded(const char* text)
{
    writeAsPercentEncoded(text, strlen(text));
}

void TextWriter::writeAsEscapedXml(const char* text, size_t length, bool html_attribute)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    // The text ends at its first NUL even when a longer length is given.
    length = bounded_length(text, length);
    // run is the start of the bytes to be copied unchanged; i walks one code point, or one bad
    // sequence, at a time.
    size_t run = 0;
    size_t i = 0;
    while (i < length)
    {
        const uint8_t b = bytes[i];
        uint32_t cp = b;
        size_t n = 1;
        bool bad = false;
        if (b >= 0x80)
        {
            // A length of 0 marks a byte that cannot start a sequence, such as a stray 0x80; it is
            // dropped on its own.
            n = utf8_sequence_length(b);
            if (n == 0)
            {
                bad = true;
                n = 1;
            }
            else
            {
                size_t k = 1;
                // Counts the continuation bytes that are actually present, stopping at the end of
                // the text.
                while (k < n && i + k < length && utf8_is_continuation(bytes[i + k]))
                {
                    k++;
                }
                if (k < n)
                {
                    bad = true;
                    // An interrupting byte goes with the sequence; the end of the text just cuts it.
                    n = i + k < length ? k + 1 : k;
                }
                else
                {
                    uint32_t decoded[2];
                    uint32_t flags = 0;
                    // A complete sequence is still rejected unless it decodes to exactly one code
                    // point with no flags set; the encoded surrogate ED A0 80 is dropped, either
                    // here or by xml_dropped.
                    bad = zq_utf8_to_utf32(decoded, 2, bytes + i, static_cast<uint32_t>(n), &flags) != 1 || flags != 0;
                    cp = decoded[0];
                }
            }
        }

        const char* replacement = nullptr;
        char reference[16];
        // Bad bytes and dropped code points skip this block with no replacement, so the flush
        // below removes them from the output.
        if (!bad && !xml_dropped(cp))
        {
            if (html_attribute)
            {
                // Every code point from 0x01 to 0xFF except ASCII letters and digits becomes a hex
                // reference: a space becomes "&#x20;" and U+00E9 becomes "&#xe9;", both of its
                // bytes replaced; U+20AC passes unchanged.
                if (cp >= 0x01 && cp <= 0xFF && !is_ascii_alnum(cp))
                {
                    zq_sprintf(reference, sizeof(reference), "&#x%x;", cp);
                    replacement = reference;
                }
            }
            else
            {
                switch (cp)
                {
                case '"':
                    replacement = "&quot;";
                    break;
                case '&':
                    replacement = "&amp;";
                    break;
                case '\'':
                    replacement = "&apos;";
                    break;
                case '<':
                    replacement = "&lt;";
                    break;
                case '>':
                    replacement = "&gt;";
                    break;
                default:
                    break;
                }
            }
            if (replacement == nullptr)
            {
                // Unchanged: the code point just joins the pending run.
                i += n;
                continue;
            }
        }

        // Replaced or dropped: hand over the pending run first.
        if (i > run)
        {
            stringCopy(text + run, i - run);
        }
        if (replacement != nullptr)
        {
            stringCopyTerminated(replacement);
        }
        // The run resumes after the bytes that were replaced or dropped.
        i += n;
        run = i;
    }
    // Hands over the unchanged tail in one piece.
    if (length > run)
    {
        stringCopy(text + run, length - run);
    }
}

void TextWriter::writeAsEscapedXml(const char* text)
{
    writeAsEscapedXml(text, std::numeric_limits<size_t>::max(), false);
}

void TextWriter::writeAsEscapedHtmlAttribute(const char* text)
{
    writeAsEscapedXml(text, std::numeric_limits<size_t>::max(), true);
}

void TextWriter::writeAsEscapedJson(const char* text, size_t length)
{
    // Works byte by byte with no batching; bytes from 0x7F up are copied as they are, so UTF-8
    // passes through unchanged.
    for (size_t i = 0; i < length; i++)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c)
        {
        case '"':
            stringCopy("\\\"", 2);
            break;
        case '\\':
            stringCopy("\\\\", 2);
            break;
        case '/':
            stringCopy("\\/", 2);
            break;
        case '\b':
            stringCopy("\\b", 2);
            break;
        case '\t':
            stringCopy("\\t", 2);
            break;
        case '\n':
            stringCopy("\\n", 2);
            break;
        case '\f':
            stringCopy("\\f", 2);
            break;
        case '\r':
            stringCopy("\\r", 2);
            break;
        default:
            if (c < 0x20)
            {
                const char escaped[6] = {'\\', 'u', '0', '0', UPPER_HEX[c >> 4], UPPER_HEX[c & 0x0F]};
                stringCopy(escaped, sizeof(escaped));
            }
            else
            {
                write(static_cast<char>(c));
            }
            break;
        }
    }
}

void TextWriter::writeAsEscapedJson(const char* text)
{
    writeAsEscapedJson(text, strlen(text));
}

void TextWriter::writeEscapedBackslashes(const char* text, size_t length)
{
    for (size_t i = 0; i < length; i++)
    {
        if (text[i] == '\\')
        {
            // A backslash is written twice; each character is its own piece.
            write('\\');
        }
        write(text[i]);
    }
}

void TextWriter::writeEscapedBackslashes(const char* text)
{
    writeEscapedBackslashes(text, strlen(text));
}

TextBuffer<char>::TextBuffer(char* buffer, uint32_t capacity)
    : m_used(0), m_requested(0), m_buffer(buffer), m_capacity(capacity)
{
    // With capacity 0 the storage is never written; the terminator is set directly, not through
    // newText.
    if (m_capacity > 0)
    {
        m_buffer[0] = '\0';
    }
}

void TextBuffer<char>::newText(const char* text, uint32_t length)
{
    // Once m_used reaches the capacity, nothing more is stored; the tests show at most capacity-1
    // bytes kept, which leaves room for the terminator.
    if (m_used < m_capacity)
    {
        m_used += zq_string_copy(m_buffer + m_used, m_capacity - m_used, text, length);
    }
    // Counted even when nothing is stored, so m_requested minus m_used is the amount lost to
    // truncation.
    m_requested += length;
}

void TextBuffer<char>::reset()
{
    m_used = 0;
    m_requested = 0;
    // Goes through the virtual newText with an empty piece, which rewrites the terminator at the
    // start and is seen by any override.
    newText("", 0);
}
