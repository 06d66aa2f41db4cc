// TextWriter: the abstract text sink of writers and debug dumps.
// TextBuffer<char>: a writer over a caller's fixed array that keeps its text
// terminated and counts every character asked for, so truncation shows as
// requested > used.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

class TextWriter
{
public:
    virtual ~TextWriter() = default;
    virtual void newText(const char* text, uint32_t length) = 0;

    bool write(char c);
    uint32_t printf(const char* format, ...);
    uint32_t vprintf(const char* format, va_list arguments);
    size_t stringCopy(const char* text, size_t length);
    size_t stringCopyTerminated(const char* text);
    size_t stringCopyToLower(const char* text, size_t length);
    size_t stringCopyToLower(const char* text);
    size_t stringCopyToUpper(const char* text, size_t length);
    size_t stringCopyToUpper(const char* text);
    void writeAsPercentEncoded(const char* text, size_t length);
    void writeAsPercentEncoded(const char* text);
    void writeAsEscapedXml(const char* text, size_t length, bool html_attribute);
    void writeAsEscapedXml(const char* text);
    void writeAsEscapedHtmlAttribute(const char* text);
    void writeAsEscapedJson(const char* text, size_t length);
    void writeAsEscapedJson(const char* text);
    void writeEscapedBackslashes(const char* text, size_t length);
    void writeEscapedBackslashes(const char* text);

    // Printf sink: hands each piece to the writer's newText.
    static bool printf_char_fn(void* writer, const char* text, uint32_t length);
};

template <typename CharType>
class TextBuffer;

template <>
class TextBuffer<char> : public TextWriter
{
public:
    TextBuffer(char* buffer, uint32_t capacity);

    void newText(const char* text, uint32_t length) override;
    virtual void reset();

    uint32_t getUsed() const { return m_used; }
    uint32_t getRequested() const { return m_requested; }
    char* getBuffer() const { return m_buffer; }
    uint32_t getCapacity() const { return m_capacity; }
    // True when more text was asked for than was stored.
    bool truncated() const { return m_requested > m_used; }

private:
    uint32_t m_used;
    uint32_t m_requested;
    char* m_buffer;
    uint32_t m_capacity;
};
