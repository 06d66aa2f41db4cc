/*
 * Installs signal handlers once per process and writes a single dump through printer. The dump
 * goes to a UTC-timestamped file in the working directory and partly to standard output. The first
 * caller of enable_crash_handler does the set-up, while later callers wait until g_installed is
 * set. write_dump lets only its first caller through, whether it comes from a signal or from
 * crash_handler_dump. The media-debug flag follows the same one-shot pattern.
 */
#include "common/crash_handler/crash_handler.h"

#include "common/crash_handler/zq_tagged_thread.h"
#include "common/include/zq_debugout/zq_debugout.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_debugout/zq_pointer_check.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_media_log/zq_media_log.h"

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <execinfo.h>

namespace
{

constexpr int kFileNameSize = 1000;
constexpr uint32_t kMessageSize = 256;
constexpr uint32_t kPrintSize = 512;

// g_started picks the single installing caller; g_installed tells the others that set-up has
// finished.
std::atomic<int> g_started{0};
std::atomic<bool> g_installed{false};
FILE* g_dump_file = nullptr;
void (*g_debug_callback)(void*) = nullptr;
void* g_debug_argument = nullptr;
std::atomic<int> g_media_debug_started{0};
std::atomic<bool> g_media_debug_set{false};

// The printer of every dump: the file always, standard output when asked.
void printer(void* context, bool also_to_stdout, const char* format, ...)
{
    char text[kPrintSize];
    va_list args;
    va_start(args, format);
    zq_vsprintf(text, sizeof(text), format, args);
    va_end(args);
    if (also_to_stdout)
        zq_printf("%s", text);
    FILE* file = static_cast<FILE*>(context);
    if (file != nullptr)
    {
        fputs(text, file);
        // Flushed after every line so the file keeps what was written even when the process ends
        // straight afterwards.
        fflush(file);
    }
}

// One dump per process: a signal raised during or after a dump writes nothing more.
std::atomic<int> g_dump_written{0};

void write_dump(const char* message)
{
    int expected = 0;
    // Only the call that swaps 0 to 1 goes on; the flag is never reset, so later signals or
    // crash_handler_dump calls return at once.
    if (!g_dump_written.compare_exchange_strong(expected, 1))
        return;
    // Debug-out rings first, then the media log, then the registered callback, all sharing printer
    // and the same file.
    zq_debugout_dump(message, printer, g_dump_file);
    zq_media_log_dump(printer, g_dump_file);
    if (g_debug_callback != nullptr)
        g_debug_callback(g_debug_argument);
}

} // namespace

void get_dump_path(char* buffer, int size)
{
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
}

void get_file_name(char* buffer, int size, const char* suffix)
{
    if (buffer == nullptr || size <= 0)
        return;
    const time_t now = time(nullptr);
    struct tm utc = {};
    gmtime_r(&now, &utc);
    // The two empty strings fill the leading %s%s fields, so the name has no directory part and
    // the file lands in the working directory; tm_year counts from 1900 and tm_mon from 0, hence
    // the additions.
    zq_sprintf(buffer, static_cast<uint32_t>(size), "%s%sorveldump_%04u%02u%02u_%02u%02u%02u%s", "", "",
               static_cast<unsigned>(utc.tm_year + 1900), static_cast<unsigned>(utc.tm_mon + 1),
               static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_hour),
               static_cast<unsigned>(utc.tm_min), static_cast<unsigned>(utc.tm_sec), suffix ? suffix : "");
}

void enable_crash_handler()
{
    int expected = 0;
    if (!g_started.compare_exchange_strong(expected, 1))
    {
        // A second caller sleeps in a loop until the first has finished, so no caller returns
        // before the handlers are in place.
        while (!g_installed.load())
            zq_sleep(1);
        return;
    }
    zq_tagged_thread_start();
    pointer_check_init();
    // The file is opened only once; if fopen fails it stays null, and printer then writes only to
    // standard output, and only when asked.
    if (g_dump_file == nullptr)
    {
        char name[kFileNameSize];
        get_file_name(name, sizeof(name), "_log.txt");
        g_dump_file = fopen(name, "w");
        // Every dump line is flushed anyway; without a buffer the first line
        // needs no allocation, which a fault inside the allocator would block.
        if (g_dump_file != nullptr)
            setvbuf(g_dump_file, nullptr, _IONBF, 0);
    }
    // The first backtrace loads the unwinder, which allocates: do it now,
    // not in the signal handler.
    void* frame = nullptr;
    backtrace(&frame, 1);
    // Writing to a closed pipe no longer ends the process; the five other signals go to
    // zq_debugout_sig_handler.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGSEGV, zq_debugout_sig_handler);
    signal(SIGILL, zq_debugout_sig_handler);
    signal(SIGABRT, zq_debugout_sig_handler);
    signal(SIGTTOU, zq_debugout_sig_handler);
    signal(SIGINT, zq_debugout_sig_handler);
    // The barrier orders the set-up before g_installed becomes visible to waiting callers.
    zq_barrier();
    g_installed.store(true);
}

void enable_crash_handler(const char* path)
{
    (void)path;
    enable_crash_handler();
}

void crash_handler_set_debug_callback(void (*callback)(void*), void* argument)
{
    g_debug_argument = argument;
    g_debug_callback = callback;
}

void crash_handler_dump(const char* message)
{
    write_dump(message);
}

void crash_handler_enable_media_debug()
{
    int expected = 0;
    if (!g_media_debug_started.compare_exchange_strong(expected, 1))
    {
        while (!g_media_debug_set.load())
            zq_sleep(1);
        return;
    }
    zq_barrier();
    g_media_debug_set.store(true);
}

bool crash_handler_media_debug_enabled()
{
    return g_media_debug_set.load();
}

void crash_handler_set_path(const char*, const char*) {}
void crash_handler_create_dump() {}
void zq_exit_messagebox(const char*, uint32_t, const char*) {}

void zq_debugout_sig_handler(int signal_number)
{
    if (signal_number != SIGINT)
    {
        char message[kMessageSize];
        zq_sprintf(message, sizeof(message), "Received signal %d", signal_number);
        write_dump(message);
    }
    // The exit status is the signal number, for SIGINT as well.
    exit(signal_number);
}
