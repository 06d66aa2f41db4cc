/*
 * Turns each message the logging hub delivers into one text line and sends it to syslog or to
 * standard output. The factories build a WendlockSyslogLoggerImpl around a filter and register it
 * with the hub through the static internalLogSinkFn trampoline, which casts the user pointer back
 * to the sink. For each message, logSinkFunction writes the level and logger columns into a stack
 * buffer. zq_string_filter then splits the text at '$' markers and routes each run, through a
 * FilterRun context, to the filter's plain or command operation, which write into that same
 * buffer.
 */
#include "common/syslog_sink/syslog_sink.h"

#include <syslog.h>

#include "common/logging/logging_hub.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"

namespace WendlockSyslog {

namespace {

// Line buffer of one message.
constexpr uint32_t kLineSize = 512;

// Only error, warning and info have a word; any other level, such as plain or trace, gives the
// empty string, so its column is seven spaces.
const char* levelWord(LOG_LEVEL level)
{
    switch (level) {
    case LOG_LEVEL_ERROR:
        return "ERROR";
    case LOG_LEVEL_WARNING:
        return "WARNING";
    case LOG_LEVEL_INFO:
        return "INFO";
    default:
        return "";
    }
}

// Every level below info, plain and trace included, goes out as LOG_DEBUG, so a non-audit trace
// arrives as <15>: the user facility 8 plus debug 7.
int severity(LOG_LEVEL level)
{
    switch (level) {
    case LOG_LEVEL_ERROR:
        return LOG_ERR;
    case LOG_LEVEL_WARNING:
        return LOG_WARNING;
    case LOG_LEVEL_INFO:
        return LOG_INFO;
    default:
        return LOG_DEBUG;
    }
}

} // namespace

void init() {}

uint32_t getLogLevelName(char* buffer, uint32_t size, LOG_LEVEL level)
{
    // The tests show the returned value is the word's length, and 0 for the levels without a word.
    return zq_sprintf(buffer, size, "%s", levelWord(level));
}

void EmptyFilter::syslogMessageFilterPlainFn(TextBuffer<char>* line, const char* text, uint32_t length)
{
    // The tests show that runs accumulate after the columns: "a$cmd$b" becomes "ab".
    line->stringCopy(text, length);
}

// Command runs are ignored, so the text between a pair of markers disappears; an unclosed marker
// drops the rest, so "a$b" gives "a".
void EmptyFilter::syslogMessageFilterCommandFn(TextBuffer<char>*, const char*, uint32_t) {}

std::unique_ptr<WendlockSyslogLogger> WendlockSyslogLogger::createDefaultSyslogLogger(LoggingHub* hub)
{
    // A null hub returns null before any filter is built.
    if (hub == nullptr)
        return nullptr;
    return createSyslogLogger(std::make_unique<EmptyFilter>(), hub);
}

std::unique_ptr<WendlockSyslogLogger> WendlockSyslogLogger::createSyslogLogger(std::unique_ptr<FilterInterface> filter,
                                                                               LoggingHub* hub)
{
    // On failure the filter argument is destroyed when this function returns.
    if (!filter || hub == nullptr)
        return nullptr;
    auto sink = std::make_unique<WendlockSyslogLoggerImpl>(std::move(filter));
    // The hub keeps only the raw pointer while the caller owns the sink, so the sink must stay
    // alive for as long as the hub can deliver.
    hub->registerSink(sink.get(), &WendlockSyslogLoggerImpl::internalLogSinkFn);
    return sink;
}

void WendlockSyslogLoggerImpl::internalLogSinkFn(void* user, LoggingSinkParametersImplementation* params)
{
    // The only registration is in createSyslogLogger, so user is always a
    // WendlockSyslogLoggerImpl.
    static_cast<WendlockSyslogLoggerImpl*>(user)->logSinkFunction(params);
}

void WendlockSyslogLoggerImpl::internalSyslogMessageFilterPlainFn(void* user, const char* text, uint32_t length)
{
    // user is the FilterRun on logSinkFunction's stack; it lives only for that one
    // zq_string_filter call.
    FilterRun* run = static_cast<FilterRun*>(user);
    run->sink->m_filter->syslogMessageFilterPlainFn(run->line, text, length);
}

void WendlockSyslogLoggerImpl::internalSyslogMessageFilterCommandFn(void* user, const char* text, uint32_t length)
{
    FilterRun* run = static_cast<FilterRun*>(user);
    run->sink->m_filter->syslogMessageFilterCommandFn(run->line, text, length);
}

void WendlockSyslogLoggerImpl::logSinkFunction(const LoggingSinkParametersImplementation* params)
{
    // The flag is read for each message, so a change takes effect from the next message on.
    if (!m_enabled)
        return;
    char text[kLineSize];
    TextBuffer<char> line(text, sizeof(text));
    // A null logger name prints as an empty column padded to seven spaces.
    const char* name = params->logger_name != nullptr ? params->logger_name : "";
    // %-7s pads but never cuts, so "WEBSOCKET" widens its column.
    line.printf("%-7s : %-7s : ", levelWord(params->level), name);
    if (params->text != nullptr) {
        FilterRun run{this, &line};
        zq_string_filter(params->text, zq_string_length(params->text), '$',
                         &internalSyslogMessageFilterPlainFn, &internalSyslogMessageFilterCommandFn, &run);
    }
    if (!m_printToConsole) {
        // Audit adds the local0 facility: error 3 | 128 gives <131>. Without it, the default user
        // facility 8 gives <11>.
        const int priority = severity(params->level) | (params->audit ? LOG_LOCAL0 : 0);
        // Passing the line through "%s" keeps any '%' in the message from being read as a format.
        syslog(priority, "%s", text);
        return;
    }
    char stamp[64];
    // Console mode never calls syslog; the timestamp goes before the same line.
    params->real_time.printConsoleLogTimestamp(stamp, sizeof(stamp));
    zq_printf("%s : %s\n", stamp, text);
}

} // namespace WendlockSyslog
