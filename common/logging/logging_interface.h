#pragma once

#include "common/zq_timer/zq_timer.h"

#include <cstdarg>
#include <cstdint>

enum LOG_LEVEL : int32_t
{
    LOG_LEVEL_PLAIN = 0, // no level word
    LOG_LEVEL_ERROR = 1,
    LOG_LEVEL_UNUSED = 2, // no operation passes it; sinks print it as trace
    LOG_LEVEL_WARNING = 3,
    LOG_LEVEL_INFO = 4,
    LOG_LEVEL_TRACE = 5,
};

// What every sink receives for one message. Lives on the logging thread's
// stack: valid only during the sink call.
struct LoggingSinkParametersImplementation
{
    uint64_t time = 0;      // zq_timer_now()
    ZqRealTime real_time;   // wall clock
    LOG_LEVEL level = LOG_LEVEL_PLAIN;
    bool audit = false;
    const char* logger_name = nullptr;
    const char* text = nullptr; // at most 511 characters, terminated
};

// A named logger. Formats follow zq_printf, including %G and %I.
class LoggingInterface
{
public:
    // A formatted message holds at most this many characters plus the terminator.
    static constexpr uint32_t kMessageSize = 512;

    virtual ~LoggingInterface();
    virtual void vMessageLog(LOG_LEVEL level, bool audit, const char* format, va_list args) = 0;

    void messageLog(LOG_LEVEL level, const char* format, ...);
    void messageLogAudit(LOG_LEVEL level, const char* format, ...);
    void vMessageLog(LOG_LEVEL level, const char* format, va_list args);
    void messageError(const char* format, ...);
    void messageWarning(const char* format, ...);
    void messageInfo(const char* format, ...);
    void messageTrace(const char* format, ...);
    void message(const char* format, ...);
    void vaMessageInfo(const char* format, va_list args);
    void vaMessageTrace(const char* format, va_list args);

    // Logs a text block line by line; CR and LF end lines, empty lines are
    // skipped, nothing past `length` is read. A null prefix is empty.
    void writeMultiLine(LOG_LEVEL level, const char* text, unsigned length, const char* prefix);

    // Hex-dump lines: two hex digits and a blank per byte, then the bytes as
    // characters (a full stop outside 32..126).
    void hexDump(LOG_LEVEL level, const unsigned char* data, unsigned long length, unsigned bytes_per_line);
    void hexDump(LOG_LEVEL level, const unsigned char* data, unsigned long length, const char* prefix,
                 unsigned bytes_per_line);
};

class LoggerEnumerator
{
public:
    virtual void enumerateLogger(LoggingInterface& logger) = 0;

protected:
    ~LoggerEnumerator() = default;
};
