/*
 * Implements the Linux console provider and its keyboard loop. Each output method writes to
 * standard output through stdio and flushes before returning. The first successful create captures
 * the terminal settings and derives a raw copy from them. Each create installs the window-size
 * handler, and only the first one registers the exit action. The input loop applies the raw
 * settings on its own thread, then reads standard input one byte at a time. It turns each byte or
 * escape sequence into a call on the console interface.
 */
#include "common/zq_console/zq_console_linux.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace
{

constexpr char kEscape = 27;

// Terminal settings kept at creation, for the keyboard loop and the exit action.
std::atomic<bool> g_have_settings{false};
// Both values are written only by the first create whose tcgetattr succeeds, and they are read
// only after g_have_settings becomes true.
struct termios g_kept_settings;
struct termios g_raw_settings;
std::atomic<bool> g_exit_action_registered{false};
// Written from the SIGWINCH handler, which is why it is a volatile sig_atomic_t.
volatile sig_atomic_t g_window_columns = 0;

void restoreTerminal()
{
    // When standard input was not a terminal at creation, no settings were kept and only the
    // newline is written.
    if (g_have_settings.load())
        tcsetattr(STDIN_FILENO, TCSANOW, &g_kept_settings);
    fputc('\n', stdout);
    fflush(stdout);
}

void windowSizeChanged(int)
{
    struct winsize size;
    // If the ioctl fails, the previous column count is kept.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0)
        g_window_columns = size.ws_col;
}

// One byte of standard input; waits 500 ms and tries again at the end of input.
int readKey()
{
    for (;;)
    {
        unsigned char c;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1)
            return c;
        // A signal such as SIGWINCH can interrupt the blocking read; in that case the read is
        // retried at once without the sleep.
        if (n < 0 && errno == EINTR)
            continue;
        // Reached at end of input (n == 0) or on any other read error, so a closed input waits and
        // retries rather than spinning.
        zq_sleep(500);
    }
}

} // namespace

ZqConsoleProviderLinux* ZqConsoleProviderLinuxCreate(MemoryAllocator* allocator)
{
    return ZqConsoleProviderLinux::create(allocator);
}

ZqConsoleProviderLinux* ZqConsoleProviderLinux::create(MemoryAllocator* allocator)
{
    if (allocator == nullptr)
        return nullptr;
    void* memory = allocator->allocateDynamic(sizeof(ZqConsoleProviderLinux), "ZqConsoleProviderLinux");
    if (memory == nullptr)
        return nullptr;
    // The provider is constructed before the terminal is queried, so creation still succeeds when
    // standard input is not a terminal.
    ZqConsoleProviderLinux* provider = new (memory) ZqConsoleProviderLinux();
    struct termios settings;
    // Only the first successful capture counts, so a later create made after the loop has switched
    // to raw mode cannot record raw settings as the ones to restore.
    if (!g_have_settings.load() && tcgetattr(STDIN_FILENO, &settings) == 0)
    {
        g_kept_settings = settings;
        g_raw_settings = settings;
        // Only canonical mode and echo are cleared; ISIG stays set, so Ctrl-C still raises its
        // signal.
        g_raw_settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // A read returns as soon as a single byte is available, and no timeout is applied.
        g_raw_settings.c_cc[VMIN] = 1;
        g_raw_settings.c_cc[VTIME] = 0;
        g_have_settings.store(true);
    }
    // Installed on every create; installing the same handler again has no further effect.
    signal(SIGWINCH, windowSizeChanged);
    bool expected = false;
    // The exchange succeeds for exactly one caller, so restoreTerminal is registered with atexit
    // only once even when creates race.
    if (g_exit_action_registered.compare_exchange_strong(expected, true))
        atexit(restoreTerminal);
    return provider;
}

void ZqConsoleProviderLinux::repeat(char c, unsigned count)
{
    // Writes in chunks of 64 bytes; for example, a count of 150 is written as 64, 64 and then 22.
    // It does not flush, which is left to the caller.
    char run[64];
    memset(run, c, sizeof(run));
    while (count > 0)
    {
        const unsigned n = count < sizeof(run) ? count : sizeof(run);
        fwrite(run, 1, n, stdout);
        count -= n;
    }
}

unsigned ZqConsoleProviderLinux::outputText(const char* text, unsigned length)
{
    fwrite(text, 1, length, stdout);
    fflush(stdout);
    return length;
}

bool ZqConsoleProviderLinux::outputNewLine()
{
    // Resets the terminal's attributes before the line feed, so a colour chosen through
    // controlSequence does not carry over to the next line.
    fputs("\033[0m\n", stdout);
    fflush(stdout);
    return true;
}

bool ZqConsoleProviderLinux::cursorUp(unsigned count)
{
    fprintf(stdout, "%c[%u%c", kEscape, count, 'A');
    fflush(stdout);
    return true;
}

bool ZqConsoleProviderLinux::cursorBack(unsigned count)
{
    repeat('\b', count);
    fflush(stdout);
    return true;
}

bool ZqConsoleProviderLinux::cursorForwards(unsigned count, bool blanks)
{
    repeat(blanks ? ' ' : '\t', count);
    fflush(stdout);
    return true;
}

bool ZqConsoleProviderLinux::backspaceAndDelete(unsigned count)
{
    // Backs up, overwrites with spaces, then backs up again; for a count of 3 the cursor ends
    // three cells to the left with those three cells blank.
    repeat('\b', count);
    repeat(' ', count);
    repeat('\b', count);
    fflush(stdout);
    return true;
}

bool ZqConsoleProviderLinux::controlSequence(const char* name, unsigned length)
{
    // An empty or null name counts as handled and produces no output.
    if (name == nullptr || length == 0)
        return true;
    struct Colour
    {
        const char* name;
        const char* code;
    };
    static const Colour colours[] = {
        {"RED", "31"},   {"CYAN", "36"},   {"BLUE", "34"},    {"WHITE", "37"},
        {"GREEN", "32"}, {"YELLOW", "33"}, {"MAGENTA", "35"},
    };
    for (const Colour& colour : colours)
    {
        // The length must match exactly and the match ignores case, so "red", "Red" and "RED" all
        // match, while "re" and "redx" do not. An unknown name produces no output but still
        // returns true.
        if (strlen(colour.name) == length && zq_string_compare_case_insensitive(name, length, colour.name) == 0)
        {
            // The case of the first letter chooses bold: "Red" writes ESC[31;1m and "red" writes
            // ESC[31m.
            const bool bold = isupper(static_cast<unsigned char>(name[0])) != 0;
            fprintf(stdout, "\33[%s%sm", colour.code, bold ? ";1" : "");
            fflush(stdout);
            break;
        }
    }
    return true;
}

void ZqConsoleProviderLinuxInputThread(ZqConsoleInterface* console)
{
    // Raw mode is applied here on the loop's thread, not at create, so the terminal stays in its
    // kept mode until the loop starts.
    if (g_have_settings.load())
        tcsetattr(STDIN_FILENO, TCSANOW, &g_raw_settings);
    for (;;)
    {
        const int c = readKey();
        switch (c)
        {
        // Both backspace (8) and DEL (127) delete a character, since terminals differ in which one
        // the key sends.
        case 8:
        case 127:
            console->inputDelete();
            break;
        case '\t':
            console->inputTab();
            break;
        case '\n':
        case '\r':
            console->inputComplete();
            break;
        // Any byte after ESC other than '[' or 'O' is passed on as ordinary input and the ESC
        // itself is dropped; for example, ESC x gives input('x').
        case kEscape:
        {
            const int next = readKey();
            if (next != '[' && next != 'O')
            {
                console->input(next);
                break;
            }
            // Only the '[' form skips digits and semicolons, so ESC [ 1 ; 5 C still arrives as
            // cursor right.
            int key = readKey();
            // Parameters of a longer sequence (such as ESC [ 3 ~) are dropped with it.
            while (next == '[' && (isdigit(key) || key == ';'))
                key = readKey();
            switch (key)
            {
            case 'A':
                console->inputCursorUp();
                break;
            case 'B':
                console->inputCursorDown();
                break;
            case 'C':
                console->inputCursorRight();
                break;
            case 'D':
                console->inputCursorLeft();
                break;
            // Home and End are honoured only in the ESC O form, so ESC [ H and ESC [ F are
            // dropped.
            case 'H':
                if (next == 'O')
                    console->inputCursorHome();
                break;
            case 'F':
                if (next == 'O')
                    console->inputCursorEnd();
                break;
            default:
                break;
            }
            break;
        }
        default:
            console->input(c);
            break;
        }
    }
}
