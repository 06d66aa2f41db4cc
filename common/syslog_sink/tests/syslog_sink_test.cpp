// The sink's lines on standard output, and in the system log as a datagram
// socket at /dev/log receives them (in a private mount namespace with a tmpfs
// over /dev, so the machine's own log is never touched).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/logging/logging_hub.h"
#include "common/syslog_sink/syslog_sink.h"
#include "common/zq_environment/zq_environment.h"

namespace {

using WendlockSyslog::WendlockSyslogLogger;

// A hub per test: a sink cannot be unregistered, and loggers live as long as the
// process, so hubs are kept to the end.
LoggingHub* newHub()
{
    // Created once and never deleted; every hub made here stays alive until the process ends.
    static auto* hubs = new std::vector<LoggingHub*>;
    // The environment allocator is set up on first use only; later hubs reuse it.
    if (zq_environment_memory_allocator == nullptr)
        zq_environment_initialise_multithreading(nullptr, true);
    LoggingHub* hub = LoggingHub::Create(zq_environment_memory_allocator, "test hub", true);
    hubs->push_back(hub);
    return hub;
}

// One message to log: level, audit flag, logger name, text.
struct Message
{
    LOG_LEVEL level;
    bool audit;
    const char* logger;
    const char* text;
};

void logMessage(LoggingHub* hub, const Message& m)
{
    // The message's name becomes the second column of the line.
    LoggingInterface* logger = hub->createLogger(m.logger);
    if (m.audit)
        logger->messageLogAudit(m.level, "%s", m.text);
    else
        logger->messageLog(m.level, "%s", m.text);
}

// Runs body in a child with a private /dev; the child's exit status, 77 when the
// namespace cannot be made.
int withPrivateDev(const std::function<int()>& body)
{
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // unshare gives the child its own mount namespace. Remounting / recursively private keeps
        // the tmpfs mount from spreading to the host. The tmpfs then hides the real /dev/log.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0)
            _exit(77);
        // _exit skips the stdio flushing and atexit handlers copied from the parent, so bodies
        // flush their own output.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, so a crash never reads as 0
    // or 77.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Logs the messages through a sink in syslog mode and returns the datagrams that
// reached /dev/log, one per line.
std::vector<std::string> throughSyslog(const std::vector<Message>& messages, bool disableFirst = false)
{
    // The pipe carries the received datagrams back to the parent, because the child's memory is
    // gone after it exits.
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const int status = withPrivateDev([&]() {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, "/dev/log");
        // Binding a datagram socket at /dev/log inside the private /dev makes this process the
        // receiver of syslog().
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return 2;
        // Closing first makes the next syslog() open a new connection to the socket bound above.
        closelog();
        LoggingHub* hub = newHub();
        std::unique_ptr<WendlockSyslogLogger> sink = WendlockSyslogLogger::createDefaultSyslogLogger(hub);
        for (size_t i = 0; i < messages.size(); ++i) {
            // Set before every message, so with disableFirst only message 0 is dropped.
            sink->setEnabled(!(disableFirst && i == 0));
            logMessage(hub, messages[i]);
        }
        // Datagrams already sent stay queued on the socket after closelog.
        closelog();
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // All the messages were sent before this loop, so waiting 500 ms with nothing arriving
            // only ends the drain.
            if (poll(&p, 1, 500) != 1)
                break;
            char datagram[2048];
            ssize_t n = recv(fd, datagram, sizeof(datagram), 0);
            if (n <= 0)
                break;
            // One datagram becomes one line, keeping syslog's framing, which starts with the
            // <priority> the tests check.
            std::string line(datagram, size_t(n));
            line += '\n';
            if (write(pipeFds[1], line.data(), line.size()) != ssize_t(line.size()))
                return 3;
        }
        return 0;
    });
    // With the parent's write end closed and the child gone, read() returns 0 at the end of the
    // data.
    close(pipeFds[1]);
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        all.append(buffer, size_t(n));
    close(pipeFds[0]);
    // The skip marker comes back as the only line, and callers compare against it.
    if (status == 77)
        return {"no private mount namespace"};
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits on '\n'; every line written by the child ends in one.
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(all.substr(start, end - start));
    EXPECT_EQ(status, 0);
    return lines;
}

struct SyslogCase
{
    Message message;
    const char* priority;
    const char* line;
};

TEST(SyslogSink, EveryLevelGoesOutWithItsPriorityAndPaddedColumns)
{
    // Priority is severity plus facility, and audit adds local0 (128). Error gives <11>, or <131>
    // with audit; audit info gives 6+128 = <134>; plain and trace fall to debug 7, giving <135>
    // with audit and <15> without. The last two cases exercise the '$' filter.
    const SyslogCase cases[] = {
        {{LOG_LEVEL_ERROR, false, "FASTCGI", "Unable to start server"}, "<11>",
         "ERROR   : FASTCGI : Unable to start server"},
        {{LOG_LEVEL_ERROR, true, "FASTCGI", "Unable to start server"}, "<131>",
         "ERROR   : FASTCGI : Unable to start server"},
        {{LOG_LEVEL_WARNING, false, "H2L", "slow"}, "<12>", "WARNING : H2L     : slow"},
        {{LOG_LEVEL_INFO, true, "AUTH", "login"}, "<134>", "INFO    : AUTH    : login"},
        {{LOG_LEVEL_PLAIN, true, "AUTH", "plain"}, "<135>", "        : AUTH    : plain"},
        {{LOG_LEVEL_TRACE, false, "WEBSOCKET", "trace"}, "<15>", "        : WEBSOCKET : trace"},
        {{LOG_LEVEL_INFO, false, "FILTER", "a$cmd$b"}, "<14>", "INFO    : FILTER  : ab"},
        {{LOG_LEVEL_INFO, false, "FILTER", "a$b"}, "<14>", "INFO    : FILTER  : a"},
    };
    std::vector<Message> messages;
    for (const SyslogCase& c : cases)
        messages.push_back(c.message);
    const std::vector<std::string> lines = throughSyslog(messages);
    if (lines.size() == 1 && lines[0] == "no private mount namespace")
        GTEST_SKIP() << lines[0];
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        // rfind(prefix, 0) == 0 checks that the line starts with the priority.
        EXPECT_EQ(lines[i].rfind(cases[i].priority, 0), 0u);
        // Only the part after the last ": " is compared, because syslog puts a timestamp and a tag
        // between the priority and the message.
        const std::string tail = std::string(": ") + cases[i].line;
        ASSERT_GE(lines[i].size(), tail.size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail);
    }
}

TEST(SyslogSink, ADisabledSinkWritesNothing)
{
    const std::vector<std::string> lines = throughSyslog(
        {{LOG_LEVEL_ERROR, false, "FASTCGI", "dropped"}, {LOG_LEVEL_ERROR, false, "FASTCGI", "kept"}}, true);
    if (lines.size() == 1 && lines[0] == "no private mount namespace")
        GTEST_SKIP() << lines[0];
    // The disabled sink dropped the first message, so only the second reached the socket.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept"), std::string::npos);
}

TEST(SyslogSink, ConsoleModePrintsTheLocalTimeAndTheLineAndNothingToSyslog)
{
    // Printing to the console must not reach /dev/log: run in the private /dev too.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const int status = withPrivateDev([&]() {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, "/dev/log");
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return 2;
        // The child's standard output now goes into the pipe, so the parent reads what zq_printf
        // writes.
        if (dup2(pipeFds[1], 1) < 0)
            return 3;
        LoggingHub* hub = newHub();
        std::unique_ptr<WendlockSyslogLogger> sink = WendlockSyslogLogger::createDefaultSyslogLogger(hub);
        sink->setPrintToConsole(true);
        // The default filter removes "$secret$", leaving "Unable to start server".
        logMessage(hub, {LOG_LEVEL_ERROR, false, "FASTCGI", "Unable to start $secret$server"});
        // Trace has no level word, so its column is blank; audit changes only the syslog priority,
        // which console mode does not use.
        logMessage(hub, {LOG_LEVEL_TRACE, true, "X", "t"});
        // Flushed here because the child ends with _exit, which does not flush.
        fflush(stdout);
        pollfd p{fd, POLLIN, 0};
        // A datagram arriving within 300 ms means a line reached the system log, so the body
        // returns 4.
        return poll(&p, 1, 300) == 0 ? 0 : 4;
    });
    close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        out.append(buffer, size_t(n));
    close(pipeFds[0]);
    if (status == 77)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(status, 0) << "4: a line reached the system log";
    // The timestamp is matched as six digits, a dot and three digits.
    EXPECT_TRUE(std::regex_match(out, std::regex("[0-9]{6}\\.[0-9]{3} : ERROR   : FASTCGI : Unable to start server\n"
                                                 "[0-9]{6}\\.[0-9]{3} :         : X       : t\n")))
        << out;
}

TEST(SyslogSink, CreationNeedsAHubAndAFilter)
{
    LoggingHub* hub = newHub();
    // Each failing call returns null and registers nothing with the hub.
    EXPECT_FALSE(WendlockSyslogLogger::createDefaultSyslogLogger(nullptr));
    EXPECT_FALSE(WendlockSyslogLogger::createSyslogLogger(nullptr, hub));
    EXPECT_FALSE(
        WendlockSyslogLogger::createSyslogLogger(std::make_unique<WendlockSyslog::EmptyFilter>(), nullptr));
    // Nothing was registered: logging through the hub reaches no sink.
    testing::internal::CaptureStdout();
    logMessage(hub, {LOG_LEVEL_ERROR, false, "FASTCGI", "nobody hears this"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SyslogSink, LevelNames)
{
    const std::pair<LOG_LEVEL, const char*> cases[] = {{LOG_LEVEL_ERROR, "ERROR"},   {LOG_LEVEL_WARNING, "WARNING"},
                                                       {LOG_LEVEL_INFO, "INFO"},     {LOG_LEVEL_PLAIN, ""},
                                                       {LOG_LEVEL_TRACE, ""},        {LOG_LEVEL_UNUSED, ""}};
    for (const auto& [level, word] : cases) {
        char buffer[16];
        // The returned value equals the word's length, 0 for the empty ones; 16 bytes hold the
        // longest, "WARNING".
        EXPECT_EQ(WendlockSyslog::getLogLevelName(buffer, sizeof(buffer), level), strlen(word));
        EXPECT_STREQ(buffer, word);
    }
}

} // namespace
