#pragma once
// The console's Linux provider: ANSI sequences on standard output, the
// terminal in raw mode (no canonical input, no echo) while the keyboard loop
// runs, and the kept settings restored when the process exits.

#include "common/zq_console/zq_console.h"

class MemoryAllocator;

class ZqConsoleProviderLinux : public ZqConsoleProvider
{
public:
    // Null when the allocation fails.
    static ZqConsoleProviderLinux* create(MemoryAllocator* allocator);

    unsigned outputText(const char* text, unsigned length) override;
    bool outputNewLine() override;
    bool cursorUp(unsigned count) override;
    bool cursorBack(unsigned count) override;
    bool cursorForwards(unsigned count, bool blanks) override;
    bool backspaceAndDelete(unsigned count) override;
    bool controlSequence(const char* name, unsigned length) override;

private:
    ZqConsoleProviderLinux() = default;
    ~ZqConsoleProviderLinux() override = default;
    void repeat(char c, unsigned count);
};

ZqConsoleProviderLinux* ZqConsoleProviderLinuxCreate(MemoryAllocator* allocator);

// The keyboard loop: switches standard input to raw mode and turns keys into
// console operations for ever.
[[noreturn]] void ZqConsoleProviderLinuxInputThread(ZqConsoleInterface* console);
