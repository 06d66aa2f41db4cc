#pragma once
// Media assertion: one formatted line on standard output, then the process
// aborts. Used for marker checks and allocator misuse, where carrying on
// would corrupt media state. Formats are the printf engine's (%L64u, %p).

#include <cstdint>

[[noreturn]] void zq_media_die();
void do_zq_media_assertf_fileline(int condition, const char* file, int line, const char* format, ...);
void do_zq_media_assertf(int condition, const char* format, ...);

// The message is formatted only when the condition fails.
#define zq_media_assertf(condition, ...)                                          \
    do {                                                                          \
        if (!(condition))                                                         \
            do_zq_media_assertf_fileline(0, __FILE__, __LINE__, __VA_ARGS__);     \
    } while (0)
