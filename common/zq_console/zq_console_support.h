#pragma once

#include "common/logging/logging_interface.h"

#include <cstdint>
#include <cstdio>

class MemoryAllocator;
class ZqConsoleInterface;

// Turns one logging hub message into one console line:
//   HHMMSS.mmm : LEVEL   : [AUDIT] text
// and writes it to a console, a stream or both.
namespace ZqConsoleSupport
{

constexpr uint32_t kLineSize = 512;

// Formats the line into `line` (kLineSize bytes, cut at 511 characters);
// returns the characters stored. Nothing (an empty line) for null parameters.
uint32_t formatLogLine(const LoggingSinkParametersImplementation* params, char (&line)[kLineSize]);

// Writes the line to the console (in one piece, without a line end: the
// console puts it above its input line) and to the stream (with a line feed),
// each when given.
void writeLogLine(const LoggingSinkParametersImplementation* params, ZqConsoleInterface* console, FILE* file);

// Sink for a FILE* user pointer: one line per message, flushed at once.
void fileLoggingSinkFn(void* file, LoggingSinkParametersImplementation* params);

// Sink for a ZqConsoleInterface* user pointer (owned by the registrant).
void consoleLoggingSinkFn(void* console, LoggingSinkParametersImplementation* params);

// Starts the console's keyboard loop on a thread of its own. The thread
// belongs to the console: destroying the handler does not stop it.
class ZqConsoleInputHandler
{
public:
    // Null when an argument is null or the allocation fails.
    static ZqConsoleInputHandler* Create(MemoryAllocator* allocator, ZqConsoleInterface* console);

    virtual void Destroy();
    // The result of the thread start.
    virtual bool activate();
    virtual ~ZqConsoleInputHandler() = default;

private:
    ZqConsoleInputHandler(MemoryAllocator* allocator, ZqConsoleInterface* console)
        : m_allocator(allocator), m_console(console)
    {
    }
    static void threadFn(void* console);

    MemoryAllocator* m_allocator;
    ZqConsoleInterface* m_console;
};

} // namespace ZqConsoleSupport
