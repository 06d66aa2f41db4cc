#pragma once
// Line cursor over a writable control text of a given length: a NUL before
// the length ends the text; each line is returned NUL-terminated in place.

#include <cstdint>
#include <cstring>

class mf_control_text
{
public:
    // text must have room for length + 1 bytes (a terminator is written at the end).
    mf_control_text(char* text, uint32_t length) : m_text(text), m_position(0)
    {
        const void* nul = memchr(text, '\0', length);
        m_end = nul != nullptr ? uint32_t(static_cast<const char*>(nul) - text) : length;
        m_text[m_end] = '\0';
    }

    // The next line, or null when the text is used up.
    char* next_line()
    {
        if (m_position >= m_end && !(m_position == 0 && m_end == 0 && !m_started))
            return nullptr;
        m_started = true;
        char* line = m_text + m_position;
        char* feed = static_cast<char*>(memchr(line, '\n', m_end - m_position));
        if (feed == nullptr) {
            m_position = m_end + 1;
        } else {
            *feed = '\0';
            m_position = uint32_t(feed - m_text) + 1;
        }
        return line;
    }

    uint32_t end_offset() const { return m_end; }

private:
    char* m_text;
    uint32_t m_position;
    uint32_t m_end;
    bool m_started = false;
};
