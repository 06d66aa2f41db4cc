// The console on a real pseudo-terminal: this test binary is started again
// as the console program on the terminal's far side, and the test types
// keys into it and reads the screen back.
#include "common/zq_console/zq_console.h"

#include "common/logging/logging_hub.h"
#include "common/logging/tests/test_allocator.h"
#include "common/zq_console/zq_console_linux.h"
#include "common/zq_console/zq_console_support.h"
#include "common/zq_environment/zq_environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const char kChildVariable[] = "ZQ_CONSOLE_PTY_CHILD";

// ---- the console program ----

class EchoCommand : public ZqConsoleCommandProvider
{
public:
    void execute(int word_count, const char** words, ZqConsoleCommandServer* server) override
    {
        std::string text;
        for (int i = 1; i < word_count; i++)
            text += (i > 1 ? " " : "") + std::string(words[i]);
        server->printf("echo: %s", text.c_str());
    }
};

class NamedCommand : public ZqConsoleCommandProvider
{
public:
    explicit NamedCommand(const char* answer) : m_answer(answer) {}
    void execute(int, const char**, ZqConsoleCommandServer* server) override { server->printf("%s", m_answer); }

private:
    const char* m_answer;
};

class QuitCommand : public ZqConsoleCommandProvider
{
public:
    void execute(int, const char**, ZqConsoleCommandServer*) override
    {
        fflush(stdout);
        exit(0);
    }
};

// Logs from a thread of its own: the sink needs the console lock that the
// running command holds.
class LogCommand : public ZqConsoleCommandProvider
{
public:
    explicit LogCommand(LoggingHubImpl* hub) : m_hub(hub) {}
    void execute(int, const char**, ZqConsoleCommandServer*) override
    {
        LoggingHubImpl* hub = m_hub;
        std::thread([hub] { hub->createLoggerSharedPtr("PTY")->messageInfo("background message"); }).detach();
    }

private:
    LoggingHubImpl* m_hub;
};

TEST(ConsolePtyChild, Run)
{
    const char* dir = getenv(kChildVariable);
    if (dir == nullptr)
        GTEST_SKIP() << "runs only on the far side of a pseudo-terminal";
    zq_environment_initialise_multithreading(nullptr, true);
    TestAllocator* allocator = permanentAllocator();
    ZqConsoleProviderLinux* provider = ZqConsoleProviderLinuxCreate(allocator);
    ZqConsole* console = ZqConsoleCreate(allocator, provider, "zq> ");
    console->setCommandHistoryStoragePath((std::string(dir) + "/history").c_str());
    LoggingHubImpl* hub = LoggingHub::Create(allocator, "pty hub", true);
    hub->registerSink(console, ZqConsoleSupport::consoleLoggingSinkFn);
    static EchoCommand echo;
    static NamedCommand status("status ran"), stats("stats ran");
    static QuitCommand quit;
    static LogCommand log(hub);
    console->registerCommand("echo", &echo);
    console->registerCommand("status", &status);
    console->registerCommand("stats", &stats);
    console->registerCommand("quit", &quit);
    console->registerCommand("log", &log);
    ZqConsoleSupport::ZqConsoleInputHandler* handler = ZqConsoleSupport::ZqConsoleInputHandler::Create(allocator, console);
    ASSERT_TRUE(handler->activate());
    handler->Destroy(); // the keyboard thread carries on
    for (;;)
        pause();
}

// ---- the test side ----

// Just enough of a terminal: overwrite at the cursor, backspace, CR, LF; escape sequences are skipped.
class Screen
{
public:
    void feed(const char* data, size_t length)
    {
        for (size_t i = 0; i < length; i++)
        {
            const char c = data[i];
            raw += c;
            if (m_escape == 1)
            {
                m_escape = c == '[' ? 2 : 0;
                continue;
            }
            if (m_escape == 2)
            {
                if (c >= 0x40 && c <= 0x7e)
                    m_escape = 0;
                continue;
            }
            if (c == 27)
                m_escape = 1;
            else if (c == '\r')
                m_column = 0;
            else if (c == '\n')
            {
                lines.push_back(trimmed(current));
                current.clear();
                m_column = 0;
            }
            else if (c == '\b')
                m_column = m_column > 0 ? m_column - 1 : 0;
            else if (static_cast<unsigned char>(c) >= 32)
            {
                if (m_column < current.size())
                    current[m_column] = c;
                else
                {
                    current.resize(m_column, ' ');
                    current.push_back(c);
                }
                m_column++;
            }
        }
    }
    std::string shown() const
    {
        std::string s = trimmed(current);
        if (m_column > s.size())
            s.append(m_column - s.size(), ' ');
        s.insert(m_column, "|");
        return s;
    }
    bool printed(const std::string& line) const
    {
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    }

    std::vector<std::string> lines;
    std::string current;
    std::string raw;

private:
    static std::string trimmed(std::string s)
    {
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }
    size_t m_column = 0;
    int m_escape = 0;
};

class ConsolePty : public testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zq_console_pty_XXXXXX";
        m_dir = mkdtemp(pattern);
        // The child's environment is built before fork: the child of a
        // multithreaded process must not allocate, so it cannot call setenv.
        const std::string own = std::string(kChildVariable) + "=";
        std::vector<std::string> entries;
        for (char** e = environ; *e != nullptr; e++)
            if (strncmp(*e, own.c_str(), own.size()) != 0 && strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
                entries.emplace_back(*e);
        entries.push_back(own + m_dir);
        entries.push_back("ASAN_OPTIONS=detect_leaks=0");
        std::vector<char*> envp;
        for (std::string& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        char arg0[] = "console_child";
        char arg1[] = "--gtest_filter=ConsolePtyChild.Run";
        char* argv[] = {arg0, arg1, nullptr};
        m_pid = forkpty(&m_master, nullptr, nullptr, nullptr);
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0)
        {
            execve("/proc/self/exe", argv, envp.data());
            _exit(127);
        }
    }
    void TearDown() override
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            close(m_master);
        (void)!system(("rm -rf '" + m_dir + "'").c_str());
    }

    // Reads the terminal until the condition holds; false after 30 s (generous
    // for a loaded machine: the wait ends as soon as the condition holds).
    bool waitFor(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd p = {m_master, POLLIN, 0};
            if (poll(&p, 1, 50) > 0)
            {
                char buffer[4096];
                const ssize_t n = read(m_master, buffer, sizeof(buffer));
                if (n > 0)
                    m_screen.feed(buffer, static_cast<size_t>(n));
                else
                    usleep(10000); // the far side has closed; only the condition can change now
            }
        }
        return true;
    }
    bool waitForLine(const std::string& shown)
    {
        return waitFor([&] { return m_screen.shown() == shown; });
    }
    bool terminalIsRaw()
    {
        termios t;
        return tcgetattr(m_master, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0;
    }
    void keys(const std::string& text) { ASSERT_EQ(write(m_master, text.data(), text.size()), ssize_t(text.size())); }

    std::string m_dir;
    int m_master = -1;
    pid_t m_pid = -1;
    Screen m_screen;
};

TEST_F(ConsolePty, EditingHistoryCompletionAndCommands)
{
    ASSERT_TRUE(waitFor([&] { return m_screen.shown() == "zq> |" && terminalIsRaw(); })) << m_screen.raw;

    // Typing with a cursor move: arrow left three times, then insert.
    keys("echo wrld\x1b[D\x1b[D\x1b[D");
    ASSERT_TRUE(waitForLine("zq> echo w|rld")) << m_screen.shown();
    keys("o");
    ASSERT_TRUE(waitForLine("zq> echo wo|rld"));
    keys("\r");
    ASSERT_TRUE(waitFor([&] { return m_screen.printed("echo: world") && m_screen.shown() == "zq> |"; }));
    EXPECT_TRUE(m_screen.printed("zq> echo world"));

    // History: arrow up brings the line back; entering it again stores it once.
    keys("\x1b[A");
    ASSERT_TRUE(waitForLine("zq> echo world|"));
    keys("\n");
    ASSERT_TRUE(waitForLine("zq> |"));

    // Backspace and DEL, Home and End (ESC O H / ESC O F), and a delete key sequence that is dropped.
    keys("cho abcxy\x7f\x08\x1bOHe\x1bOF\x1b[3~!\r");
    ASSERT_TRUE(waitFor([&] { return m_screen.printed("echo: abc!"); })) << m_screen.raw;

    // Completion of command names: the common start and a listing, then a unique completion.
    keys("sta\t");
    ASSERT_TRUE(waitForLine("zq> stat|"));
    EXPECT_TRUE(m_screen.printed("  stats"));
    EXPECT_TRUE(m_screen.printed("  status"));
    keys("u\t");
    ASSERT_TRUE(waitForLine("zq> status |"));
    keys("\r");
    ASSERT_TRUE(waitFor([&] { return m_screen.printed("status ran"); }));

    keys("bogus\r");
    ASSERT_TRUE(waitFor([&] { return m_screen.printed("error: unrecognised command \"bogus\""); }));

    // A log line from another thread appears above the input line, which is drawn again below it.
    keys("log\rpartial");
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& l : m_screen.lines)
            if (l.find(" : INFO    : background message") != std::string::npos)
                return m_screen.shown() == "zq> partial|";
        return false;
    })) << m_screen.raw;
    keys("\x7f\x7f\x7f\x7f\x7f\x7f\x7f");

    std::ifstream history(m_dir + "/history");
    std::stringstream s;
    s << history.rdbuf();
    EXPECT_EQ(s.str(), "log\nbogus\nstatus \necho abc!\necho world\n");

    // Quitting restores the terminal settings.
    keys("quit\r");
    int status = -1;
    ASSERT_TRUE(waitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }));
    m_pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    termios t;
    if (tcgetattr(m_master, &t) == 0)
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
}

} // namespace
