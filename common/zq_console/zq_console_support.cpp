/*
 * Adapts logging hub messages to the console. formatLogLine builds a single line from a parameters
 * block, writeLogLine sends it to a console and/or a stream, and the two sink functions are thin
 * adapters that cast their user pointer. ZqConsoleInputHandler is created in allocator memory and
 * is released through Destroy. Its activate call starts a thread that runs the Linux keyboard loop
 * with the console pointer.
 */
#include "common/zq_console/zq_console_support.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_console/zq_console.h"
#include "common/zq_console/zq_console_linux.h"
#include "common/zq_environment/zq_environment.h"

#include <new>

namespace ZqConsoleSupport
{

namespace
{

// The size of the buffers that hold the timestamp and the level word.
constexpr uint32_t kPartSize = 64;

// Every level other than these three gives an empty word, which is then padded to seven blanks.
const char* levelWord(LOG_LEVEL level)
{
    switch (level)
    {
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

} // namespace

uint32_t formatLogLine(const LoggingSinkParametersImplementation* params, char (&line)[kLineSize])
{
    // The line is emptied first, so with null parameters the caller still gets a terminated empty
    // string.
    line[0] = '\0';
    if (!params)
        return 0;

    char timestamp[kPartSize];
    params->real_time.printConsoleLogTimestamp(timestamp, sizeof(timestamp));
    const char* audit = params->audit ? "[AUDIT] " : "";
    const char* text = params->text ? params->text : "";

    uint32_t length;
    // Plain messages omit the level column, for example "TS : text".
    if (params->level == LOG_LEVEL_PLAIN)
        length = zq_sprintf(line, kLineSize, "%s : %s%s", timestamp, audit, text);
    else
    {
        char word[kPartSize];
        char padded[kPartSize];
        zq_sprintf(word, sizeof(word), "%s", levelWord(params->level));
        // Pads to seven characters, the length of "WARNING", so "INFO" becomes "INFO   " and the
        // text column lines up.
        zq_sprintf(padded, sizeof(padded), "%-7s", word);
        length = zq_sprintf(line, kLineSize, "%s : %s : %s%s", timestamp, padded, audit, text);
    }
    // A reported length of 512 or more is clamped to 511, the most the buffer holds before its
    // terminator.
    return length < kLineSize ? length : kLineSize - 1;
}

void writeLogLine(const LoggingSinkParametersImplementation* params, ZqConsoleInterface* console, FILE* file)
{
    if (!params)
        return;
    char line[kLineSize];
    const uint32_t length = formatLogLine(params, line);
    if (console)
        console->write(line, length);
    if (file)
        zq_fprintf(file, "%s\n", line);
}

void fileLoggingSinkFn(void* file, LoggingSinkParametersImplementation* params)
{
    if (!file)
        return;
    FILE* stream = static_cast<FILE*>(file);
    writeLogLine(params, nullptr, stream);
    // Flushed after every message, so the file is current even if the process ends abruptly.
    fflush(stream);
}

void consoleLoggingSinkFn(void* console, LoggingSinkParametersImplementation* params)
{
    if (console == nullptr)
        return;
    writeLogLine(params, static_cast<ZqConsoleInterface*>(console), nullptr);
}

ZqConsoleInputHandler* ZqConsoleInputHandler::Create(MemoryAllocator* allocator, ZqConsoleInterface* console)
{
    if (allocator == nullptr || console == nullptr)
        return nullptr;
    void* memory = allocator->allocateDynamic(sizeof(ZqConsoleInputHandler), "ZqConsoleInputHandler");
    if (memory == nullptr)
        return nullptr;
    // Constructed in the allocator's memory, so it must be released with Destroy and never with
    // delete.
    return new (memory) ZqConsoleInputHandler(allocator, console);
}

void ZqConsoleInputHandler::Destroy()
{
    // The allocator is copied out first because members must not be read once the destructor has
    // run.
    MemoryAllocator* allocator = m_allocator;
    this->~ZqConsoleInputHandler();
    allocator->releaseDynamic(this);
}

bool ZqConsoleInputHandler::activate()
{
    // The thread gets the console itself: it must not depend on the handler,
    // which may be destroyed while the thread runs.
    return zq_thread_start_impl(threadFn, m_console, nullptr, __FILE__, __LINE__, "activate");
}

void ZqConsoleInputHandler::threadFn(void* console)
{
    // Never returns, because the keyboard loop it calls is declared noreturn.
    ZqConsoleProviderLinuxInputThread(static_cast<ZqConsoleInterface*>(console));
}

} // namespace ZqConsoleSupport
