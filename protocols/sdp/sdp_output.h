#pragma once

// The writer's output: lines are assembled in a local buffer with direct
// number and address formatting and handed to the TextWriter in large
// pieces. The general printf engine costs more than the whole rest of the
// writer, and SDP needs only texts, decimals, two-digit hex and addresses.

#include "common/ip_address/ip_address.h"
#include "common/text_utils/text_writer.h"
#include "protocols/sdp/sdp_writer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

class SdpOutput
{
public:
    SdpOutput(TextWriter* out, const SessionDescriptionWriterParams* params) : m_out(out), m_params(params), m_length(0)
    {
    }
    ~SdpOutput() { flush(); }
    SdpOutput(const SdpOutput&) = delete;
    SdpOutput& operator=(const SdpOutput&) = delete;

    SdpOutput& text(const char* text, size_t length)
    {
        if (length > sizeof(m_buffer) - m_length)
        {
            flush();
            if (length > sizeof(m_buffer))
            {
                m_out->stringCopy(text, length);
                return *this;
            }
        }
        std::memcpy(m_buffer + m_length, text, length);
        m_length += length;
        return *this;
    }
    SdpOutput& text(const char* terminated) { return text(terminated, std::strlen(terminated)); }
    template <size_t N>
    SdpOutput& literal(const char (&text)[N])
    {
        return this->text(text, N - 1);
    }
    SdpOutput& character(char c)
    {
        if (m_length == sizeof(m_buffer))
            flush();
        m_buffer[m_length++] = c;
        return *this;
    }
    SdpOutput& number(uint64_t value)
    {
        char digits[20];
        size_t count = 0;
        do
        {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        char ordered[20];
        for (size_t i = 0; i < count; ++i)
            ordered[i] = digits[count - 1 - i];
        return text(ordered, count);
    }
    SdpOutput& hexUpper(uint8_t byte)
    {
        static const char kDigits[] = "0123456789ABCDEF";
        character(kDigits[byte >> 4]);
        return character(kDigits[byte & 15]);
    }
    // As printed by %I: the address text, "-" for an invalid address.
    SdpOutput& address(const IpAddress* address)
    {
        char area[64];
        size_t length = ipAddressToString(area, sizeof(area), address);
        return text(area, length);
    }
    // Changes ASCII case of a terminated text.
    SdpOutput& textInCase(const char* terminated, bool upper)
    {
        for (const char* p = terminated; *p != '\0'; ++p)
        {
            char c = *p;
            if (upper && c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            else if (!upper && c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            character(c);
        }
        return *this;
    }
    SdpOutput& eol()
    {
        if (m_params->escapeLineEnds)
            return literal("\\r\\n");
        return literal("\r\n");
    }
    // The underlying writer, with everything assembled so far handed over.
    TextWriter* writer()
    {
        flush();
        return m_out;
    }
    void flush()
    {
        if (m_length != 0)
            m_out->stringCopy(m_buffer, m_length);
        m_length = 0;
    }
    const SessionDescriptionWriterParams* params() const { return m_params; }

private:
    TextWriter* m_out;
    const SessionDescriptionWriterParams* m_params;
    size_t m_length;
    char m_buffer[2048];
};
