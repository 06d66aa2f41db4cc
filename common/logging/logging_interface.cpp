/*
 * Gives every logger its convenience entry points on top of the one pure virtual four-argument
 * vMessageLog that a concrete logger supplies. The variadic methods gather their arguments and
 * forward them with a fixed level and audit flag, while the va_list methods pass theirs straight
 * through. writeMultiLine and hexDump turn a block of text or bytes into one messageLog call per
 * line, so each line reaches the logger's sinks as its own message.
 */
#include "common/logging/logging_interface.h"

#include "common/text_utils/text_writer.h"

LoggingInterface::~LoggingInterface() = default;

// Needs a parameter named format as the last named parameter of the enclosing function, because
// va_start is given that name; va_end runs only after vMessageLog has used the list.
#define ZQ_LOG_FORWARD(level, audit)                \
    do                                              \
    {                                               \
        va_list args;                               \
        va_start(args, format);                     \
        vMessageLog((level), (audit), format, args); \
        va_end(args);                               \
    } while (0)

void LoggingInterface::messageLog(LOG_LEVEL level, const char* format, ...)
{
    ZQ_LOG_FORWARD(level, false);
}

void LoggingInterface::messageLogAudit(LOG_LEVEL level, const char* format, ...)
{
    ZQ_LOG_FORWARD(level, true);
}

// Audit is always false here; subclasses that override the four-argument form bring this overload
// back with a using declaration, because the override would otherwise hide it.
void LoggingInterface::vMessageLog(LOG_LEVEL level, const char* format, va_list args)
{
    vMessageLog(level, false, format, args);
}

void LoggingInterface::messageError(const char* format, ...)
{
    ZQ_LOG_FORWARD(LOG_LEVEL_ERROR, false);
}

void LoggingInterface::messageWarning(const char* format, ...)
{
    ZQ_LOG_FORWARD(LOG_LEVEL_WARNING, false);
}

void LoggingInterface::messageInfo(const char* format, ...)
{
    ZQ_LOG_FORWARD(LOG_LEVEL_INFO, false);
}

void LoggingInterface::messageTrace(const char* format, ...)
{
    ZQ_LOG_FORWARD(LOG_LEVEL_TRACE, false);
}

void LoggingInterface::message(const char* format, ...)
{
    ZQ_LOG_FORWARD(LOG_LEVEL_PLAIN, false);
}

#undef ZQ_LOG_FORWARD

void LoggingInterface::vaMessageInfo(const char* format, va_list args)
{
    vMessageLog(LOG_LEVEL_INFO, false, format, args);
}

void LoggingInterface::vaMessageTrace(const char* format, va_list args)
{
    vMessageLog(LOG_LEVEL_TRACE, false, format, args);
}

void LoggingInterface::writeMultiLine(LOG_LEVEL level, const char* text, unsigned length, const char* prefix)
{
    if (!prefix)
        prefix = "";
    if (!text)
        return;
    unsigned position = 0;
    while (position < length)
    {
        // Line breaks are skipped one at a time, so CRLF pairs and runs of blank lines yield no
        // message: "a\r\n\r\nb" of length 6 gives only "a" and "b".
        if (text[position] == '\r' || text[position] == '\n')
        {
            ++position;
            continue;
        }
        unsigned end = position;
        while (end < length && text[end] != '\r' && text[end] != '\n')
            ++end;
        // Width and precision both bound the line, so nothing past it is read.
        const int width = static_cast<int>(end - position);
        messageLog(level, "%s%*.*s", prefix, width, width, text + position);
        position = end;
    }
}

void LoggingInterface::hexDump(LOG_LEVEL level, const unsigned char* data, unsigned long length,
                               unsigned bytes_per_line)
{
    hexDump(level, data, length, nullptr, bytes_per_line);
}

void LoggingInterface::hexDump(LOG_LEVEL level, const unsigned char* data, unsigned long length,
                               const char* prefix, unsigned bytes_per_line)
{
    // Zero bytes per line would never advance.
    if (length == 0 || !data || bytes_per_line == 0)
        return;
    for (unsigned long start = 0; start < length; start += bytes_per_line)
    {
        // The bytes on this line: 20 bytes at 16 per line give runs of 16, then 4.
        const unsigned long run = length - start < bytes_per_line ? length - start : bytes_per_line;
        char line[128];
        TextBuffer<char> out(line, sizeof(line));
        if (prefix)
            out.printf("%s", prefix);
        // Missing bytes are padded with three blanks each so the character column lines up: a
        // 4-byte last line of 16 gets 36 blanks.
        for (unsigned column = 0; column < bytes_per_line; ++column)
        {
            if (column < run)
                out.printf("%02X ", static_cast<unsigned>(data[start + column]));
            else
                out.stringCopy("   ", 3);
        }
        for (unsigned long i = 0; i < run; ++i)
        {
            const unsigned char c = data[start + i];
            out.write(c >= 32 && c <= 126 ? static_cast<char>(c) : '.');
        }
        // The line goes in as the argument to "%s", so a '%' byte in the dump is never read as a
        // format directive.
        messageLog(level, "%s", line);
    }
}
