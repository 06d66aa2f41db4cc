/*
 * Parses SIP header values in name-addr form: it splits comma-separated lists, separates an
 * optional display name from a URI and its parameters, and walks semicolon-separated parameters.
 * Delimiters inside double quotes are skipped through strchrIgnoreSipQuoted. nameAddrHeaderParse
 * copies the display name into the fixed buffer of NameAddrData, but its uri and parameters point
 * into the caller's text, so that text must outlive the data. getUriFromLine and
 * getDisplayNameFromLine copy pieces of a line into caller buffers.
 */
#include "protocols/sip/sip_message/sip_header_helpers.h"

#include "common/logging/logging_interface.h"
#include "common/text_utils/zq_printf.h"

#include <cstring>

namespace Sip
{

namespace
{

bool isBlank(char c)
{
    // CR and LF count as blank along with space and tab, so line endings are trimmed too.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Appends one display-name character, keeping room for the terminator.
void appendDisplay(char* out, size_t* used, char c)
{
    // Characters beyond the buffer are dropped silently, so a buffer of N bytes keeps at most N-1
    // of them.
    if (*used < sizeof(NameAddrData::displayName) - 1)
        out[(*used)++] = c;
}

// Reads a quoted string starting at the opening quote; returns the position
// after the closing quote, or null when the value ends first.
const char* readQuoted(const char* p, const char* end, char* out, size_t* used)
{
    // Skips the opening quote; the caller has already checked that *p is '"'.
    ++p;
    while (p < end)
    {
        if (*p == '\\' && p + 1 < end && (p[1] == '"' || p[1] == '\\'))
        {
            appendDisplay(out, used, p[1]);
            p += 2;
            continue;
        }
        if (*p == '"')
            return p + 1;
        appendDisplay(out, used, *p++);
    }
    // Characters read so far stay in out, so the caller can still terminate them.
    return nullptr;
}

// Trims blanks at both ends in place and terminates, so "  Bob " becomes "Bob"; used is always
// below the buffer size because appendDisplay caps it.
void finishDisplay(char* out, size_t used)
{
    size_t start = 0;
    while (start < used && isBlank(out[start]))
        ++start;
    while (used > start && isBlank(out[used - 1]))
        --used;
    memmove(out, out + start, used - start);
    out[used - start] = '\0';
}

} // namespace

void nameAddrDataClear(NameAddrData* data)
{
    memset(data, 0, sizeof(*data));
}

const char* strchrIgnoreSipQuoted(const char* text, size_t length, char c)
{
    // Searching for '"' itself can never succeed because quotes only toggle the quoted state.
    if (!text || c == '"')
        return nullptr;
    bool quoted = false;
    for (size_t i = 0; i < length; ++i)
    {
        const char ch = text[i];
        if (quoted)
        {
            // Inside quotes a backslash skips the next character, so \" does not end the quoted
            // run; outside quotes a backslash has no effect.
            if (ch == '\\')
                ++i; // the next character is literal
            else if (ch == '"')
                quoted = false;
            continue;
        }
        if (ch == '"')
            quoted = true;
        else if (ch == c)
            return text + i;
    }
    return nullptr;
}

HeaderParameterIterator::HeaderParameterIterator(const char* text, size_t length)
    : m_start(text), m_end(text), m_textEnd(text + length)
{
    // Leading blanks are skipped before the first parameter's bounds are found.
    while (m_start < m_textEnd && isBlank(*m_start))
        ++m_start;
    findEnd();
}

void HeaderParameterIterator::findEnd()
{
    // The current parameter ends at the first unquoted ';' or at the text end.
    const char* semicolon = strchrIgnoreSipQuoted(m_start, static_cast<size_t>(m_textEnd - m_start), ';');
    m_end = semicolon ? semicolon : m_textEnd;
}

CharArrayPointer HeaderParameterIterator::get_key() const
{
    const char* p = m_start;
    // The key stops at '=' or a blank, so "tag = abc" gives key "tag" and, through get_value,
    // value "abc".
    while (p < m_end && *p != '=' && !isBlank(*p))
        ++p;
    return CharArrayPointer{m_start, static_cast<uint32_t>(p - m_start)};
}

CharArrayPointer HeaderParameterIterator::get_value() const
{
    // If the parameter has no '=' (a flag such as "lr"), the value is a default, empty
    // CharArrayPointer.
    const char* equals = static_cast<const char*>(memchr(m_start, '=', static_cast<size_t>(m_end - m_start)));
    if (!equals)
        return CharArrayPointer{};
    const char* p = equals + 1;
    const char* e = m_end;
    while (p < e && isBlank(*p))
        ++p;
    while (e > p && isBlank(e[-1]))
        --e;
    return CharArrayPointer{p, static_cast<uint32_t>(e - p)};
}

void HeaderParameterIterator::advance()
{
    // After the last parameter both bounds collapse to the text end, and get_key then returns an
    // empty key.
    if (m_end >= m_textEnd)
    {
        m_start = m_textEnd;
        m_end = m_textEnd;
        return;
    }
    // Steps past the ';' that ended the previous parameter.
    m_start = m_end + 1;
    while (m_start < m_textEnd && isBlank(*m_start))
        ++m_start;
    findEnd();
}

// Returns the position after the separating comma, end for the last element, or null when only
// blanks remain or a '<' has no '>'; trailing blanks are trimmed from the element.
const char* nameAddrListGetNextElement(const char* text, size_t length, const char** element,
                                       size_t* elementLength)
{
    *element = nullptr;
    *elementLength = 0;
    const char* end = text + length;
    const char* p = text;
    while (p < end && isBlank(*p))
        ++p;
    if (p >= end)
        return nullptr;

    const size_t rest = static_cast<size_t>(end - p);
    const char* comma = strchrIgnoreSipQuoted(p, rest, ',');
    const char* open = strchrIgnoreSipQuoted(p, rest, '<');
    // A comma inside the angle brackets must not split the element. For "<sip:a,b@x>, <sip:c>" the
    // first comma (index 6) lies before '>' (index 10), so the search restarts after '>' and finds
    // index 11.
    if (open && (!comma || open < comma))
    {
        const char* close = static_cast<const char*>(memchr(open, '>', static_cast<size_t>(end - open)));
        if (!close)
            return nullptr;
        if (comma && comma < close)
            comma = strchrIgnoreSipQuoted(close + 1, static_cast<size_t>(end - close - 1), ',');
    }

    const char* elementEnd = comma ? comma : end;
    const char* next = comma ? comma + 1 : end;
    while (elementEnd > p && isBlank(elementEnd[-1]))
        --elementEnd;
    *element = p;
    *elementLength = static_cast<size_t>(elementEnd - p);
    return next;
}

bool nameAddrHeaderParse(NameAddrData* data, const char* value, size_t length)
{
    const char* end = value + length;
    const char* firstOpen = static_cast<const char*>(memchr(value, '<', length));
    const char* p = value;
    char* display = data->displayName;
    size_t used = 0;
    bool haveDisplay = false;

    // Only spaces are skipped here, not tabs.
    while (p < end && *p == ' ')
        ++p;
    if (p >= end)
        return false;

    // A second quoted string directly after the first is appended to the same display buffer; on
    // an unterminated quote the buffer is still terminated before failing.
    if (*p == '"')
    {
        p = readQuoted(p, end, display, &used);
        if (!p)
        {
            finishDisplay(display, used);
            return false;
        }
        haveDisplay = true;
        while (p < end && *p == ' ')
            ++p;
        if (p < end && *p == '"')
        {
            p = readQuoted(p, end, display, &used);
            if (!p)
            {
                finishDisplay(display, used);
                return false;
            }
            while (p < end && *p == ' ')
                ++p;
        }
        finishDisplay(display, used);
        // A quoted display name with nothing after it is a failure.
        if (p >= end)
            return false;
    }
    else if (firstOpen && firstOpen >= p)
    {
        // Unquoted display name up to the "<".
        while (p < firstOpen)
        {
            // Same escape handling as readQuoted, bounded by the '<'.
            if (*p == '\\' && p + 1 < firstOpen && (p[1] == '"' || p[1] == '\\'))
            {
                appendDisplay(display, &used, p[1]);
                p += 2;
                continue;
            }
            appendDisplay(display, &used, *p++);
        }
        finishDisplay(display, used);
        haveDisplay = true;
    }
    (void)haveDisplay;

    // After a quoted name, any character other than '<' sends parsing to the bare-URI path below.
    if (*p == '<')
    {
        const char* close = static_cast<const char*>(memchr(p + 1, '>', static_cast<size_t>(end - p - 1)));
        if (!close)
            return false;
        const size_t uriLength = static_cast<size_t>(close - p - 1);
        // Bracketed URIs of 512 characters or more are rejected.
        if (uriLength >= 512)
            return false;
        data->uri = p + 1;
        data->uriLength = uriLength;
        const char* parameters = close + 1;
        // One leading ';' is dropped, and parameters may be empty, pointing at end.
        if (parameters < end && *parameters == ';')
            ++parameters;
        data->parameters = parameters;
        data->parametersLength = static_cast<uint64_t>(end - parameters);
        return true;
    }

    // A bare URI: at least two characters, up to the first ";" after its first.
    if (end - p < 2)
        return false;
    // The search starts after the first character, so "sip:a@b;lr" gives uri "sip:a@b" and
    // parameters "lr".
    const char* semicolon = static_cast<const char*>(memchr(p + 1, ';', static_cast<size_t>(end - p - 1)));
    data->uri = p;
    if (semicolon)
    {
        data->uriLength = static_cast<uint64_t>(semicolon - p);
        data->parameters = semicolon + 1;
        data->parametersLength = static_cast<uint64_t>(end - semicolon - 1);
    }
    else
    {
        data->uriLength = static_cast<uint64_t>(end - p);
        // Without parameters the pointer is null here, whereas the bracketed path points it at
        // end.
        data->parameters = nullptr;
        data->parametersLength = 0;
    }
    return true;
}

// Copies the text between the first '<' and the next '>', or the whole line when there is no '<';
// returns the number of bytes copied, and 0 when '<' is unclosed.
uint32_t getUriFromLine(char* destination, uint32_t size, const char* line, size_t length, LoggingInterface* logger)
{
    const char* uri = line;
    size_t uriLength = length;
    const char* open = static_cast<const char*>(memchr(line, '<', length));
    if (open)
    {
        const char* close = static_cast<const char*>(memchr(open, '>', static_cast<size_t>(line + length - open)));
        if (!close)
        {
            if (logger)
                logger->messageWarning("Malformed line; can't get URI");
            else
                zq_printf("Malformed line; can't get URI\n");
            return 0;
        }
        uri = open + 1;
        uriLength = static_cast<size_t>(close - open - 1);
    }
    // A URI of exactly size bytes fits; longer ones are cut to size with a warning.
    if (uriLength > size)
    {
        if (logger)
            logger->messageWarning("SIP: truncating uri from length %L64u to %u", static_cast<uint64_t>(uriLength),
                                   size);
        else
            zq_printf("SIP: truncating uri from length %L64u to %u", static_cast<uint64_t>(uriLength), size);
        uriLength = size;
    }
    // The destination is not terminated; callers use the returned length.
    memcpy(destination, uri, uriLength);
    return static_cast<uint32_t>(uriLength);
}

// Tries, in order: the first pair of quotes, non-blank text before '<' (kept untrimmed), the
// bracketed URI, and finally everything up to the first ';'.
uint32_t getDisplayNameFromLine(char* destination, uint32_t size, const char* line, size_t length)
{
    // A zero size returns 0 without touching the destination.
    if (size == 0)
        return 0;
    const char* end = line + length;
    const char* quote = static_cast<const char*>(memchr(line, '"', length));
    if (quote)
    {
        const char* closing = static_cast<const char*>(memchr(quote + 1, '"', static_cast<size_t>(end - quote - 1)));
        // An unmatched quote falls through to the later rules.
        if (closing)
            return zq_string_copy(destination, size, quote + 1, static_cast<uint32_t>(closing - quote - 1));
    }
    const char* open = static_cast<const char*>(memchr(line, '<', length));
    if (open)
    {
        bool somethingBefore = false;
        for (const char* p = line; p < open; ++p)
            if (*p != ' ' && *p != '\t')
                somethingBefore = true;
        if (somethingBefore)
            return zq_string_copy(destination, size, line, static_cast<uint32_t>(open - line));
        const char* close = static_cast<const char*>(memchr(open, '>', static_cast<size_t>(end - open)));
        if (close)
            return zq_string_copy(destination, size, open + 1, static_cast<uint32_t>(close - open - 1));
    }
    const char* semicolon = static_cast<const char*>(memchr(line, ';', length));
    // Reached when there is no usable quote or bracket, so "sip:a@b;lr" yields "sip:a@b".
    return zq_string_copy(destination, size, line, static_cast<uint32_t>((semicolon ? semicolon : end) - line));
}

} // namespace Sip
