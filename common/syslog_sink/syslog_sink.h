// Registered with the logging hub, the sink writes every message as one line
// "<level word, 7 wide> : <logger name, 7 wide> : <text>" to the system log, or
// with print-to-console to standard output after the local time. The text passes
// a filter first: runs between two "$" markers go to its command operation (the
// pass-all filter drops them), the rest to its plain operation.
#pragma once

#include <cstdint>
#include <memory>

#include "common/logging/logging_interface.h"
#include "common/text_utils/text_writer.h"

class LoggingHub;

namespace WendlockSyslog {

class FilterInterface
{
public:
    virtual ~FilterInterface() = default;
    // A run outside marker pairs: write what should appear into line.
    virtual void syslogMessageFilterPlainFn(TextBuffer<char>* line, const char* text, uint32_t length) = 0;
    // A run between two markers, the markers left out.
    virtual void syslogMessageFilterCommandFn(TextBuffer<char>* line, const char* text, uint32_t length) = 0;
};

// Keeps the plain runs as they are and drops the marked ones.
class EmptyFilter : public FilterInterface
{
public:
    void syslogMessageFilterPlainFn(TextBuffer<char>* line, const char* text, uint32_t length) override;
    void syslogMessageFilterCommandFn(TextBuffer<char>* line, const char* text, uint32_t length) override;
};

// The hub keeps the registration for its whole life: the sink must outlive every
// message the hub still delivers.
class WendlockSyslogLogger
{
public:
    // Null without a hub.
    static std::unique_ptr<WendlockSyslogLogger> createDefaultSyslogLogger(LoggingHub* hub);
    // Null without a filter or a hub (the filter is then destroyed).
    static std::unique_ptr<WendlockSyslogLogger> createSyslogLogger(std::unique_ptr<FilterInterface> filter,
                                                                    LoggingHub* hub);

    virtual ~WendlockSyslogLogger() = default;

    // Flags set at start-up; the sink reads them on whichever thread logs.
    void setEnabled(bool enabled) { m_enabled = enabled; }
    void setPrintToConsole(bool printToConsole) { m_printToConsole = printToConsole; }

protected:
    WendlockSyslogLogger() = default;

    bool m_enabled = true;
    bool m_printToConsole = false;
};

class WendlockSyslogLoggerImpl : public WendlockSyslogLogger
{
public:
    explicit WendlockSyslogLoggerImpl(std::unique_ptr<FilterInterface> filter) : m_filter(std::move(filter)) {}

    void logSinkFunction(const LoggingSinkParametersImplementation* params);

    static void internalLogSinkFn(void* user, LoggingSinkParametersImplementation* params);

private:
    struct FilterRun
    {
        WendlockSyslogLoggerImpl* sink;
        TextBuffer<char>* line;
    };
    static void internalSyslogMessageFilterPlainFn(void* user, const char* text, uint32_t length);
    static void internalSyslogMessageFilterCommandFn(void* user, const char* text, uint32_t length);

    std::unique_ptr<FilterInterface> m_filter;
};

// The module's start-up hook; nothing to do.
void init();

// The level word ("ERROR", "WARNING", "INFO", or empty) into buffer; its length.
uint32_t getLogLevelName(char* buffer, uint32_t size, LOG_LEVEL level);

} // namespace WendlockSyslog
