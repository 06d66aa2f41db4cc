// Registration of debug commands from several threads while others execute
// command lines and help: built with ThreadSanitizer; exits non-zero on a
// data race or a lost or doubled registration.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/media_debug_command.h"

namespace {

// Counts handler calls; the final check resets and reads it once per command.
std::atomic<int> g_calls{0};
// Registrations from every thread pass pointers into this one array.
char g_names[48][16];

// Formats and discards the output, so the threads share no output buffer.
void print(unsigned long, const char* format, ...)
{
    char buffer[9000];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
}

// The user data is the name's index. The handler exits with 3 if the first word differs from the
// name at that index, i.e. if a line reached another name's entry.
bool handler(unsigned long, media_debug_command_print_fn, int argc, const char** argv, void* user)
{
    if (argc < 1 || strcmp(argv[0], g_names[reinterpret_cast<uintptr_t>(user)]) != 0)
        _exit(3);
    g_calls++;
    return true;
}

} // namespace

int main()
{
    zq_media_get_default_media_environment();
    for (int i = 0; i < 48; i++)
        snprintf(g_names[i], sizeof(g_names[i]), "cmd%d", i);
    std::vector<std::thread> threads;
    // Offsets 12 apart make the four threads register the same 48 names in different orders.
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            // Every thread registers every name: the first registration stays.
            for (int i = 0; i < 48; i++)
                media_debug_command_register_command(g_names[(i + t * 12) % 48], handler, "h", "x",
                                                     reinterpret_cast<void*>(uintptr_t((i + t * 12) % 48)));
        });
    }
    // These threads dispatch while the registrations are still running, so a name may not be
    // registered yet when its line arrives.
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            char line[64];
            for (int i = 0; i < 2000; i++) {
                snprintf(line, sizeof(line), "cmd%d arg %d", (i * 7 + t) % 48, i);
                media_debug_command(t, line, print);
                if (i % 100 == 0)
                    media_debug_command(t, "help", print);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // After the join, each of the 48 names must call the handler exactly once; any other total
    // fails.
    int listed = 0;
    for (int i = 0; i < 48; i++) {
        g_calls = 0;
        char line[32];
        snprintf(line, sizeof(line), "cmd%d", i);
        media_debug_command(0, line, print);
        listed += g_calls.load();
    }
    if (listed != 48) {
        fprintf(stderr, "%d of 48 commands answer\n", listed);
        return 2;
    }
    printf("media debug commands threads: ok\n");
    return 0;
}
