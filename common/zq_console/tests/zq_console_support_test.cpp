/*
 * Tests how the console support code formats log lines and how its logging sinks deliver them.
 * formatLogLine turns a sink message into a line of local time, level column and text, at most 511
 * characters long. writeLogLine and consoleLoggingSinkFn hand that line to a console, and
 * fileLoggingSinkFn writes it to a FILE with a line end. The TimeZone guard pins TZ so that the
 * fixed instant from fixedMessage formats to a known clock time. The last test sends real messages
 * through a LoggingHub into a memory stream.
 */
#include "common/zq_console/zq_console_support.h"

#include "common/logging/logging_hub.h"
#include "common/logging/tests/test_allocator.h"
#include "common/zq_console/tests/console_fakes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <regex>
#include <string>
#include <unistd.h>

namespace
{

// Sets the process time zone for one test and puts the old one back.
class TimeZone
{
public:
    // Remembers whether TZ was set, and its value, before overriding it; tzset makes the C
    // library's local-time conversion see the new zone at once.
    explicit TimeZone(const char* zone)
    {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores the zone the test found, removing TZ when none was set, so no test leaks its zone
    // into the next.
    ~TimeZone()
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    std::string m_old;
};

// 2026-12-13 14:30:05.123 UTC.
LoggingSinkParametersImplementation fixedMessage(LOG_LEVEL level, bool audit, const char* text)
{
    LoggingSinkParametersImplementation params;
    struct tm t = {};
    // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 13;
    t.tm_hour = 14;
    t.tm_min = 30;
    t.tm_sec = 5;
    // timegm reads the fields as UTC; seconds times 1000 plus 123 gives the milliseconds, which is
    // why a UTC zone formats the time as 143005.123.
    ZqRealTime::generateWithMillisecondsSinceEpoch(static_cast<uint64_t>(timegm(&t)) * 1000 + 123,
                                                   params.real_time);
    params.level = level;
    params.audit = audit;
    params.logger_name = "SYSTEM";
    params.text = text;
    return params;
}

// The buffer is one console line; the returned length must equal strlen, so the line is terminated
// and holds no embedded null.
std::string lineOf(const LoggingSinkParametersImplementation& params)
{
    char line[ZqConsoleSupport::kLineSize];
    const uint32_t length = ZqConsoleSupport::formatLogLine(&params, line);
    EXPECT_EQ(length, strlen(line));
    return line;
}

TEST(LogLineWriter, LineFormatTable)
{
    TimeZone utc("UTC");
    const std::string long_text(511, 'x');
    struct Case
    {
        int level;
        bool audit;
        const char* text;
        std::string line;
    };
    // Levels 1, 3 and 4 get named columns, levels 2, 5 and 9 a blank seven-character column, and
    // level 0 no column at all. A null text formats like an empty one.
    const Case cases[] = {
        {4, false, "x", "143005.123 : INFO    : x"},
        {1, false, "disk full", "143005.123 : ERROR   : disk full"},
        {3, false, "w", "143005.123 : WARNING : w"},
        {5, false, "t", "143005.123 :         : t"},
        {2, false, "t", "143005.123 :         : t"},
        {9, false, "t", "143005.123 :         : t"},
        {0, false, "plain", "143005.123 : plain"},
        {1, true, "locked", "143005.123 : ERROR   : [AUDIT] locked"},
        {4, true, "i", "143005.123 : INFO    : [AUDIT] i"},
        {0, true, "p", "143005.123 : [AUDIT] p"},
        {4, false, "", "143005.123 : INFO    : "},
        {4, false, nullptr, "143005.123 : INFO    : "},
        // 511 characters in all: the prefix (23, 13 at level 0, 8 more for
        // the audit marker) costs characters at the text's end.
        {4, false, long_text.c_str(), "143005.123 : INFO    : " + long_text.substr(0, 488)},
        {0, false, long_text.c_str(), "143005.123 : " + long_text.substr(0, 498)},
        {1, true, long_text.c_str(), "143005.123 : ERROR   : [AUDIT] " + long_text.substr(0, 480)},
        {0, true, long_text.c_str(), "143005.123 : [AUDIT] " + long_text.substr(0, 490)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " audit " << c.audit);
        const std::string line = lineOf(fixedMessage(static_cast<LOG_LEVEL>(c.level), c.audit, c.text));
        EXPECT_EQ(line, c.line);
        // Holds for every case, including the 511-character texts that the prefix pushes over the
        // limit.
        EXPECT_LE(line.size(), 511u);
    }
}

TEST(LogLineWriter, TimestampIsLocalTime)
{
    // The POSIX zone EST5 is five hours west of UTC with no daylight rule, so 14:30:05 UTC shows
    // as 09:30:05.
    TimeZone eastern("EST5");
    EXPECT_EQ(lineOf(fixedMessage(LOG_LEVEL_INFO, false, "x")), "093005.123 : INFO    : x");
}

TEST(LogLineWriter, NullParametersGiveNothing)
{
    char line[ZqConsoleSupport::kLineSize];
    // A marker character that the call must overwrite, proving a null message still leaves an
    // empty, terminated string.
    line[0] = 'q';
    EXPECT_EQ(ZqConsoleSupport::formatLogLine(nullptr, line), 0u);
    EXPECT_EQ(line[0], '\0');

    RecordingConsole console;
    ZqConsoleSupport::writeLogLine(nullptr, &console, stdout);
    EXPECT_TRUE(console.writes.empty());
}

TEST(LogLineWriter, ConsoleGetsTheLineWithoutLineEnd)
{
    TimeZone utc("UTC");
    RecordingConsole console;
    auto params = fixedMessage(LOG_LEVEL_WARNING, false, "careful");
    // A null file does not stop the console write, and the console receives the line without a
    // line end.
    ZqConsoleSupport::writeLogLine(&params, &console, nullptr);
    ASSERT_EQ(console.writes.size(), 1u);
    EXPECT_EQ(console.writes[0], "143005.123 : WARNING : careful");
    // The console sink does the same, and nothing without a console.
    ZqConsoleSupport::consoleLoggingSinkFn(&console, &params);
    // With no console the sink drops the message, so the count stays at two.
    ZqConsoleSupport::consoleLoggingSinkFn(nullptr, &params);
    ASSERT_EQ(console.writes.size(), 2u);
    EXPECT_EQ(console.writes[1], console.writes[0]);
}

// The sink flushes every line: the reader of a pipe sees it before the
// stream is closed.
TEST(FileSink, WritesOneFlushedLinePerMessage)
{
    TimeZone utc("UTC");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* writer = fdopen(fds[1], "w");
    ASSERT_NE(writer, nullptr);
    // Full buffering of 4096 bytes would keep the short line in the stream, so only the sink's own
    // flush lets the read below see it.
    setvbuf(writer, nullptr, _IOFBF, 4096); // would hold the line without the flush
    // Non-blocking, so a read of an empty pipe returns -1 at once instead of hanging the test.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);

    auto params = fixedMessage(LOG_LEVEL_INFO, false, "SIP traffic tracing now enabled");
    ZqConsoleSupport::fileLoggingSinkFn(writer, &params);
    char buffer[256] = {};
    const ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0),
              "143005.123 : INFO    : SIP traffic tracing now enabled\n");

    ZqConsoleSupport::fileLoggingSinkFn(nullptr, &params); // nothing, no crash
    ZqConsoleSupport::fileLoggingSinkFn(writer, nullptr);
    // Neither null call wrote anything: the pipe is still empty and the non-blocking read fails.
    EXPECT_EQ(read(fds[0], buffer, sizeof(buffer)), -1);
    fclose(writer);
    close(fds[0]);
}

// A message through a hub with the file sink, on the real clock.
TEST(FileSink, EndToEndThroughTheHub)
{
    zq_timer_init();
    char* text = nullptr;
    size_t size = 0;
    FILE* memory = open_memstream(&text, &size);
    ASSERT_NE(memory, nullptr);
    TestAllocator allocator;
    LoggingHubImpl* hub = LoggingHub::Create(&allocator, "logging hub", true);
    // The hub stamps messages with the real clock, so the expected pattern accepts any six-digit
    // time and three-digit milliseconds.
    hub->registerSink(memory, ZqConsoleSupport::fileLoggingSinkFn);
    {
        // The block ends the logger's lifetime before the hub is destroyed.
        std::shared_ptr<LoggingInterface> log = hub->createLoggerSharedPtr("SYSTEM");
        log->messageInfo("x");
        log->messageTrace("t %d", 5);
        log->message("plain");
        log->messageLogAudit(LOG_LEVEL_ERROR, "who");
    }
    LoggingHub::Destroy(hub);
    // open_memstream publishes text and size on flush or close, so the stream is closed before
    // they are read.
    fclose(memory);
    const std::string out(text, size);
    free(text);
    // The trace message gets the blank column, the level-less message has no column, and the audit
    // message carries ERROR and the marker.
    const std::regex expected("\\d{6}\\.\\d{3} : INFO    : x\n"
                              "\\d{6}\\.\\d{3} :         : t 5\n"
                              "\\d{6}\\.\\d{3} : plain\n"
                              "\\d{6}\\.\\d{3} : ERROR   : \\[AUDIT\\] who\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

} // namespace
