// Debug command lines from outside text: the tokeniser and the dispatch,
// with a few commands registered.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/media_debug_command.h"

namespace {

// Formats each message into a local 256-byte buffer and then drops it, so the formatting runs
// without producing any output; longer text is cut off by vsnprintf.
void print(unsigned long, const char* format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
}

// Echoes each argument through the print function it is given, and reports success only when the
// argument count is even, so the dispatcher sees both results.
bool handler(unsigned long context, media_debug_command_print_fn p, int argc, const char** argv, void*)
{
    for (int i = 0; i < argc; i++)
        p(context, "%s\n", argv[i]);
    return argc % 2 == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initialiser runs once per process, so the environment is created and the commands
    // are registered before the first input.
    static bool ready = [] {
        zq_media_get_default_media_environment();
        media_debug_command_register_command("a", handler, "a help", "a more", nullptr);
        media_debug_command_register_command("help", handler, nullptr, nullptr, nullptr);
        return true;
    }();
    (void)ready;
    // Fuzz input has no terminator, so it is copied into a buffer with a trailing NUL.
    char* text = new char[size + 1];
    memcpy(text, data, size);
    text[size] = '\0';
    media_debug_command(1, text, print);
    delete[] text;
    return 0;
}
