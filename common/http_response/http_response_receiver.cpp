/*
 * Parses an HTTP response that arrives in pieces of any size and hands its parts to an owner
 * object. Create builds the receiver in allocator memory. Each process() call advances a state
 * machine: it copies the status line into the caller's buffer, passes header lines to the
 * Rfc822Parser base, whose fields are handled in fieldRead, and then reads the body either by
 * Content-Length or as chunks. The owner gets each header field, then contentStart, then
 * contentData for each body piece and finally contentFinish; the last two come only if
 * contentStart returned true. Once Complete, process() refuses input until reset() is called, and
 * getStatusCode() reads the code from the stored line.
 */
#include "common/http_response/http_response_receiver.h"

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_string_utils.h"

#include <climits>
#include <cstdarg>
#include <cstring>
#include <new>

namespace
{

// Gives the value of one hex digit in either case, or -1 for any other character; the chunk-size
// reader treats -1 as the end of the digits or as an error.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// True when the name equals `wanted` ignoring case, so "content-length" also matches.
bool nameIs(const char* name, size_t name_length, const char* wanted)
{
    return zq_string_compare_case_insensitive(name, static_cast<uint32_t>(name_length), wanted) == 0;
}

} // namespace

NetworkConnectionHttpResponseReceiver* NetworkConnectionHttpResponseReceiver::Create(
    MemoryAllocator* allocator, NetworkConnectionHttpResponseReceiverParameters* parameters,
    NetworkConnectionHttpResponseReceiverOwner* owner, LoggingInterface* log)
{
    // Returns null, building nothing, when a required pointer or buffer is missing; a null status
    // buffer is accepted only with size 0, in which case no status line is stored.
    if (allocator == nullptr || parameters == nullptr || owner == nullptr)
        return nullptr;
    // The RFC 822 parser needs room for one byte and its terminator.
    if (parameters->header_buffer == nullptr || parameters->header_buffer_size < 2)
        return nullptr;
    if (parameters->status_line_buffer == nullptr && parameters->status_line_buffer_size != 0)
        return nullptr;
    // The receiver lives in memory from the given allocator and is built in place, so it must be
    // freed with Release on the same allocator, not with delete.
    void* memory = allocator->allocateDynamic(sizeof(NetworkConnectionHttpResponseReceiver),
                                              "NetworkConnectionHttpResponseReceiver");
    if (memory == nullptr)
        return nullptr;
    return new (memory) NetworkConnectionHttpResponseReceiver(parameters, owner, log);
}

void NetworkConnectionHttpResponseReceiver::Release(MemoryAllocator* allocator)
{
    // The destructor runs before the memory is handed back, since after that this object no longer
    // exists.
    this->~NetworkConnectionHttpResponseReceiver();
    allocator->releaseDynamic(this);
}

NetworkConnectionHttpResponseReceiver::NetworkConnectionHttpResponseReceiver(
    NetworkConnectionHttpResponseReceiverParameters* parameters, NetworkConnectionHttpResponseReceiverOwner* owner,
    LoggingInterface* log)
    : Rfc822Parser(parameters->header_buffer, parameters->header_buffer_size),
      m_status_line_buffer(parameters->status_line_buffer),
      m_status_line_buffer_size(parameters->status_line_buffer_size),
      m_header_buffer(parameters->header_buffer),
      m_header_buffer_size(parameters->header_buffer_size),
      m_owner(owner),
      m_log(log)
{
}

void NetworkConnectionHttpResponseReceiver::trace(const char* format, ...)
{
    // Info messages need both the trace switch and a log; warnings need only the log.
    if (!m_trace || m_log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    m_log->vMessageLog(LOG_LEVEL_INFO, format, args);
    va_end(args);
}

void NetworkConnectionHttpResponseReceiver::warning(const char* format, ...)
{
    if (m_log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    m_log->vMessageLog(LOG_LEVEL_WARNING, format, args);
    va_end(args);
}

void NetworkConnectionHttpResponseReceiver::reset()
{
    Rfc822Parser::reset();
    // The RFC 822 parser resets itself on a syntax error; that must not wipe
    // what this receiver knows about the failed response.
    if (m_in_header_parse)
        return;
    // Every per-response field returns to its starting value, so the next process() call reads a
    // new status line.
    m_state = ParseState_FirstLine;
    m_status_line_length = 0;
    m_content_length = 0;
    m_content_type[0] = '\0';
    m_chunked = false;
    m_chunk_size = 0;
    m_chunk_received = 0;
    m_content_received = 0;
    m_deliver = false;
    m_process_failure = 0;
    m_chunk_size_digits = 0;
}

void NetworkConnectionHttpResponseReceiver::fieldRead(const char* name, size_t name_length, const char* value,
                                                      size_t value_length, bool truncated)
{
    (void)truncated;
    // Trailing blanks and tabs belong to no field value (the RFC 822 parser
    // has already dropped the leading ones); "219  " is the length 219.
    while (value_length > 0 && (value[value_length - 1] == ' ' || value[value_length - 1] == '\t'))
        value_length--;
    // Content-Type is kept in m_content_type so it can be handed to the owner in contentStart.
    if (nameIs(name, name_length, "Content-Type"))
    {
        zq_string_copy(m_content_type, kContentTypeSize, value, static_cast<uint32_t>(value_length));
    }
    else if (nameIs(name, name_length, "Content-Length"))
    {
        uint32_t length = 0;
        // A value that does not parse as decimal leaves the earlier length in place; a repeated
        // valid header overwrites it.
        if (parseToUnsigned(&length, value, value_length, 10))
        {
            m_content_length = length;
            trace("HTTP response receiver parsing has content length %u", length);
        }
    }
    else if (nameIs(name, name_length, "Transfer-Encoding"))
    {
        // Only a value of exactly "chunked", in any case, switches to chunked reading; a list such
        // as "gzip, chunked" does not.
        if (zq_string_compare_case_insensitive(value, static_cast<uint32_t>(value_length), "chunked") == 0)
        {
            m_chunked = true;
            trace("HTTP response receiver parsing has chunked content");
        }
    }
    // Every field, known or not, is passed on to the owner with its trailing blanks removed.
    m_owner->httpResponseReceiverOwner_headerField(name, name_length, value, value_length);
}

bool NetworkConnectionHttpResponseReceiver::headerComplete()
{
    // Transfer-Encoding chunked takes precedence over any Content-Length, and the owner is told -1
    // as the length.
    if (m_chunked)
    {
        m_state = ParseState_ChunkSize;
        m_chunk_size = 0;
        m_chunk_size_digits = 0;
        trace("HTTP response receiver, chunked content data receive starting");
        m_deliver = m_owner->httpResponseReceiverOwner_contentStart(m_content_type, -1);
        return true;
    }
    // With no body, the response is complete at once, and the owner gets neither contentStart nor
    // contentFinish.
    if (m_content_length == 0)
    {
        m_state = ParseState_Complete;
        trace("HTTP response receiver, response header parsed, no content");
        return true;
    }
    // The owner is told the length as an int, where -1 means chunked.
    if (m_content_length > static_cast<uint32_t>(INT_MAX))
    {
        trace("HTTP response receiver, content length %u too large", m_content_length);
        return false;
    }
    m_state = ParseState_ContentUnchunked;
    m_content_received = 0;
    trace("HTTP response receiver, content data receive starting, size %u", m_content_length);
    // The owner's answer decides whether body bytes are delivered, or only counted and skipped.
    m_deliver = m_owner->httpResponseReceiverOwner_contentStart(m_content_type, static_cast<int>(m_content_length));
    return true;
}

uint32_t NetworkConnectionHttpResponseReceiver::takeContent(const char* data, uint32_t available, uint32_t missing)
{
    // Takes no more than the current body or chunk still needs: with 10 bytes available and 4
    // missing, it takes 4 and leaves 6 for the next state.
    const uint32_t take = available < missing ? available : missing;
    if (take > 0 && m_deliver)
        m_owner->httpResponseReceiverOwner_contentData(reinterpret_cast<const uint8_t*>(data), take);
    return take;
}

void NetworkConnectionHttpResponseReceiver::finish()
{
    // contentFinish pairs with contentStart, so it is sent only when the owner accepted delivery.
    if (m_deliver)
        m_owner->httpResponseReceiverOwner_contentFinish();
    m_state = ParseState_Complete;
}

uint32_t NetworkConnectionHttpResponseReceiver::process(const char* data, uint32_t length)
{
    // A finished receiver accepts nothing more; the caller must read the result and call reset()
    // first.
    if (m_state == ParseState_Complete)
    {
        warning("NetworkConnectionHttpResponseReceiver::process() called when complete");
        m_process_failure = 0;
        return kProcessFailed;
    }
    // Zero length is checked before the data pointer, so (nullptr, 0) returns 0 rather than
    // failing.
    if (length == 0)
        return 0;
    if (data == nullptr)
        return kProcessFailed;

    // position counts the bytes of this call consumed so far; each state either moves it forward
    // or returns. The state persists between calls, so a line or chunk may be split across calls.
    uint32_t position = 0;
    while (position < length)
    {
        switch (m_state)
        {
        case ParseState_FirstLine:
        {
            const void* cr = memchr(data + position, '\r', length - position);
            // With no CR in this piece, every byte belongs to the status line, and the line
            // continues in the next call.
            const uint32_t end = cr ? static_cast<uint32_t>(static_cast<const char*>(cr) - data) : length;
            for (uint32_t i = position; i < end; i++)
            {
                // Bytes past the end of the buffer are counted but not stored, and the count stops
                // at UINT32_MAX instead of wrapping.
                if (m_status_line_length < m_status_line_buffer_size)
                    m_status_line_buffer[m_status_line_length] = data[i];
                if (m_status_line_length < UINT32_MAX)
                    m_status_line_length++;
            }
            position = end;
            if (cr)
            {
                position++;
                m_state = ParseState_FirstLineLF;
            }
            break;
        }

        case ParseState_FirstLineLF:
        {
            const unsigned char c = static_cast<unsigned char>(data[position]);
            // The CR must be followed at once by LF; any other byte fails the response.
            if (c != '\n')
            {
                m_process_failure = 1;
                trace("HTTP response receiver, ParseState_FirstLineLF %u/%u, unexpected 0x%02X", position, length,
                      static_cast<unsigned>(c));
                return kProcessFailed;
            }
            position++;
            m_state = ParseState_Header;
            // The base parser starts fresh for each response's header block.
            Rfc822Parser::reset();
            trace("HTTP response receiver, ParseState_FirstLineLF OK - starting RFC822");
            break;
        }

        case ParseState_Header:
        {
            size_t consumed = 0;
            bool done = false;
            m_in_header_parse = true;
            const bool parsed = parse(data + position, length - position, &consumed, &done, nullptr);
            m_in_header_parse = false;
            if (!parsed)
            {
                trace("HTTP response receiver, RFC822 parse failed");
                return kProcessFailed;
            }
            // The parser may stop partway through the piece; the rest of it goes to the state that
            // headerComplete chose.
            position += static_cast<uint32_t>(consumed);
            if (done)
            {
                if (!headerComplete())
                    return kProcessFailed;
                // A response with no body stops here, so the bytes of a following response stay
                // with the caller.
                if (m_state == ParseState_Complete)
                    return position;
            }
            break;
        }

        case ParseState_ContentUnchunked:
        {
            // Example: with Content-Length 100, 60 bytes received and 70 available, this takes 40,
            // finishes, and returns the position just past the body.
            const uint32_t take =
                takeContent(data + position, length - position, m_content_length - m_content_received);
            position += take;
            m_content_received += take;
            if (m_content_received == m_content_length)
            {
                trace("HTTP response receiver, finished ParseState_ContentUnchunked; %u / %u", m_content_received,
                      m_content_length);
                finish();
                return position;
            }
            break;
        }

        case ParseState_ChunkSize:
        {
            // Size digits accumulate across calls: "1A" gives 1 * 16 + 10 = 26.
            const char c = data[position++];
            const int digit = hexValue(c);
            if (digit >= 0)
            {
                // A digit beyond kMaximumChunkSizeDigits fails the response instead of extending
                // the size.
                if (m_chunk_size_digits == kMaximumChunkSizeDigits)
                {
                    trace("HTTP response receiver, chunk size has more than %u digits", kMaximumChunkSizeDigits);
                    return kProcessFailed;
                }
                m_chunk_size = m_chunk_size * 16 + static_cast<uint32_t>(digit);
                m_chunk_size_digits++;
            }
            else if ((c == '\r' || c == '\n') && m_chunk_size_digits == 0)
            {
                trace("HTTP response receiver, empty chunk size");
                return kProcessFailed;
            }
            else if (c == '\r')
            {
                m_state = ParseState_ChunkSizeLF;
            }
            else if (c == '\n')
            {
                m_state = ParseState_ContentChunkData;
                m_chunk_received = 0;
            }
            else
            {
                // Any other character after the digits, including a space or ';', fails the
                // response.
                trace("HTTP response receiver, unexpected character %02X in chunk size",
                      static_cast<unsigned>(static_cast<unsigned char>(c)));
                return kProcessFailed;
            }
            break;
        }

        case ParseState_ChunkSizeLF:
        {
            const char c = data[position++];
            if (c != '\n')
            {
                trace("HTTP response receiver, unexpected character %02X after chunk size \\r",
                      static_cast<unsigned>(static_cast<unsigned char>(c)));
                return kProcessFailed;
            }
            m_chunk_received = 0;
            // A size-0 chunk is the last one and carries no data, so the CRLF that ends the body
            // must follow at once; any trailer line fails in ParseState_ChunkDataCR.
            m_state = m_chunk_size == 0 ? ParseState_ChunkDataCR : ParseState_ContentChunkData;
            break;
        }

        case ParseState_ContentChunkData:
        {
            // A chunk of size 0 reached by a bare LF takes nothing and moves on.
            const uint32_t take = takeContent(data + position, length - position, m_chunk_size - m_chunk_received);
            position += take;
            m_chunk_received += take;
            // m_content_received counts the whole body across all chunks, while m_chunk_received
            // restarts at each chunk.
            m_content_received += take;
            if (m_chunk_received == m_chunk_size)
            {
                trace("HTTP response receiver, finished ParseState_ContentChunkData; %u / %u", m_chunk_received,
                      m_chunk_size);
                m_state = ParseState_ChunkDataCR;
            }
            break;
        }

        case ParseState_ChunkDataCR:
        {
            const char c = data[position++];
            if (c != '\r')
            {
                trace("HTTP response receiver, unexpected character %02X after chunk data",
                      static_cast<unsigned>(static_cast<unsigned char>(c)));
                return kProcessFailed;
            }
            m_state = ParseState_ChunkDataLF;
            break;
        }

        case ParseState_ChunkDataLF:
        {
            // After a size-0 chunk, this CRLF ends the body; otherwise the next chunk size is read
            // starting from a cleared value.
            if (data[position++] != '\n')
                return kProcessFailed;
            if (m_chunk_size == 0)
            {
                trace("HTTP response receiver, finished chunked content data");
                finish();
                return position;
            }
            m_chunk_size = 0;
            m_chunk_size_digits = 0;
            m_state = ParseState_ChunkSize;
            break;
        }

        default:
            return kProcessFailed;
        }
    }
    // Every byte of this piece was used, and the response is not complete yet.
    return position;
}

uint32_t NetworkConnectionHttpResponseReceiver::getStatusCode()
{
    // The status line is read only after a whole response has been received.
    if (m_state != ParseState_Complete)
    {
        warning("HTTP response receiver; getStatusCode() called in invalid state %u", m_state);
        return 0;
    }
    // Only the stored part of the line is examined; bytes past the buffer were counted but not
    // kept.
    const uint32_t length =
        m_status_line_length < m_status_line_buffer_size ? m_status_line_length : m_status_line_buffer_size;
    const char* line = m_status_line_buffer;
    uint32_t i = 0;
    // Skips the first word, such as "HTTP/1.1", then anything up to the first digit; for "HTTP/1.1
    // 404 Not Found", the digits 404 are read and the space after them returns 404.
    while (i < length && line[i] != ' ')
        i++;
    while (i < length && (line[i] < '0' || line[i] > '9'))
        i++;
    uint32_t code = 0;
    for (; i < length; i++)
    {
        const char c = line[i];
        if (c == ' ')
            return code;
        if (c < '0' || c > '9')
        {
            warning("HTTP response receiver; status code parsing failure");
            return 0;
        }
        // Past any real status code; stop before the value can wrap.
        if (code > 99999999u)
        {
            warning("HTTP response receiver; status code parsing failure");
            return 0;
        }
        // code is at most 99999999 here, so the result is at most 999999999 and stays below
        // UINT32_MAX.
        code = code * 10 + static_cast<uint32_t>(c - '0');
    }
    // Reaching the end of the stored text with no space after the digits, or with no digits at
    // all, gives 0.
    return 0;
}
