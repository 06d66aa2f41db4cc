/*
 * Keeps a fixed table of 64 debug commands and answers command lines by splitting them into words.
 * Registration appends entries under a lock and publishes the new count with release, so dispatch
 * reads the table without the lock and sees only complete entries. media_debug_command answers
 * "help" and "help <name>" itself; for any other line it calls the handler of the first word, then
 * frees the words. The lock is set up on first registration by whichever thread claims it, while
 * others sleep until it is ready.
 */
#include "media/media_common/zq_media_util/media_debug_command.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/include/zq_lock/zq_lock.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

const char* media_debug_command_string = "debug";

namespace {

struct command_entry
{
    const char* name;
    media_debug_command_handler_fn handler;
    const char* help;
    const char* extended_help;
    void* user_data;
};

command_entry g_commands[MEDIA_DEBUG_COMMAND_MAX_COMMANDS];
// Number of published entries; it is written only under g_lock and read without it.
std::atomic<int> g_count{0};
zq_lock_t g_lock;
std::atomic<int> g_claimed{0};
std::atomic<int> g_ready{0};

// The claiming thread initialises the lock; other threads sleep in 1-unit steps until g_ready is
// stored with release.
void set_up_table()
{
    if (g_ready.load(std::memory_order_acquire))
        return;
    int expected = 0;
    if (g_claimed.compare_exchange_strong(expected, 1)) {
        zq_lock_init(&g_lock, "media debug commands");
        g_count.store(0);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        g_ready.store(1, std::memory_order_release);
        return;
    }
    while (!g_ready.load(std::memory_order_acquire))
        zq_sleep(1);
}

// Linear search of the first count entries by strcmp; the first match wins.
const command_entry* find(const char* name, int count)
{
    for (int i = 0; i < count; i++) {
        if (strcmp(g_commands[i].name, name) == 0)
            return &g_commands[i];
    }
    return nullptr;
}

} // namespace

void media_debug_command_register_command(const char* name, media_debug_command_handler_fn handler, const char* help,
                                          const char* extended_help, void* user_data)
{
    set_up_table();
    zq_lock(&g_lock);
    const int count = g_count.load(std::memory_order_relaxed);
    // A duplicate name is dropped silently, leaving the first handler in place.
    if (find(name, count) != nullptr) {
        zq_unlock(&g_lock);
        return;
    }
    if (count >= MEDIA_DEBUG_COMMAND_MAX_COMMANDS) {
        zq_unlock(&g_lock);
        zq_media_logf(3, 4, "media_debug_command: table full, command '%s' not registered\n", name);
        return;
    }
    // Entries are only appended at index count and never removed, so published slots stay stable
    // for lock-free readers.
    command_entry& e = g_commands[count];
    e.name = name;
    e.handler = handler;
    e.help = help != nullptr ? help : "(no help)";
    e.extended_help = extended_help != nullptr ? extended_help : "(no extended help)";
    e.user_data = user_data;
    // The entry is complete before readers, who take no lock, can count it.
    g_count.store(count + 1, std::memory_order_release);
    zq_unlock(&g_lock);
}

int media_debug_command_tokenise_command(const char* text, char** argv)
{
    const int n = int(strlen(text));
    int start = 0;
    int end = n;
    // A leading quote is skipped and the last character is dropped, as is the one before it when
    // that is a quote. For example, "a b" with its quotes gives n = 5, text[3] = 'b', end = 4, and
    // the words a and b.
    if (n > 0 && text[0] == '"') {
        start = 1;
        end = (n >= 2 && text[n - 2] == '"') ? n - 2 : n - 1;
    }
    int argc = 0;
    bool notice = false;
    int i = start;
    while (i < end) {
        while (i < end && isspace(static_cast<unsigned char>(text[i])))
            i++;
        if (i >= end)
            break;
        // At 64 words the rest of the text is ignored and a single notice is printed.
        if (argc == MEDIA_DEBUG_COMMAND_MAX_TOKENS) {
            if (!notice)
                printf("media_debug_command: truncating command that exceeds max of %d tokens ('%s')\n",
                       MEDIA_DEBUG_COMMAND_MAX_TOKENS, text);
            notice = true;
            break;
        }
        const int word = i;
        while (i < end && !isspace(static_cast<unsigned char>(text[i])))
            i++;
        const int token_len = i - word;
        ZQ_FATAL_ASSERT(token_len>0);
        // Zero-filled with one spare byte, so each copied word ends in a terminator.
        argv[argc] = static_cast<char*>(zq_calloc(uint32_t(token_len + 1), "mf debug"));
        ZQ_FATAL_ASSERT(argv[argc]);
        memcpy(argv[argc], text + word, size_t(token_len));
        argc++;
    }
    return argc;
}

void media_debug_command_free_tokens(int argc, char** argv)
{
    for (int i = 0; i < argc; i++)
        zq_free(argv[i]);
}

void media_debug_command(unsigned long context, const char* text, media_debug_command_print_fn print)
{
    if (text == nullptr) {
        print(context, "media_debug_command with no arguments\n");
        return;
    }
    print(context, "media_debug_command: command '%s'\n", text);
    // Sized to the tokeniser's 64-word limit.
    char* argv[MEDIA_DEBUG_COMMAND_MAX_TOKENS];
    const int argc = media_debug_command_tokenise_command(text, argv);
    if (argc == 0) {
        print(context, "media_debug_command: invalid command '%s'\n", text);
        return;
    }
    // Acquire pairs with the release store in registration, so entries below count are fully
    // written.
    const int count = g_count.load(std::memory_order_acquire);
    const char* s = media_debug_command_string;
    bool handled = false;
    static const uint32_t kSize = MEDIA_DEBUG_COMMAND_HELP_SIZE;
    if (argc == 1 && strcmp(argv[0], "help") == 0) {
        char* help = new char[kSize];
        uint32_t n = zq_text_append(help, kSize,
                                    "---------------------------------\n          mf debug help\n"
                                    "---------------------------------\nusage: %s <command>\n   or: %s \"<command> "
                                    "<args>\"\nwhere <command> is one of:\n",
                                    s, s);
        // n adds up what each append returns, and later appends happen only while n is below 8192.
        for (int i = 0; i < count && n < kSize; i++)
            n += zq_text_append(help + n, kSize - n, "  %s: %s\n", g_commands[i].name, g_commands[i].help);
        if (n < kSize)
            zq_text_append(help + n, kSize - n, "use %s \"help <command>\" for more info\n"
                                                 "---------------------------------\n", s);
        print(context, help);
        delete[] help;
        handled = true;
    } else if (argc == 2 && strcmp(argv[0], "help") == 0 && find(argv[1], count) != nullptr) {
        const command_entry* e = find(argv[1], count);
        char* help = new char[kSize];
        uint32_t n = zq_text_append(help, kSize,
                                    "---------------------------------\n  mf debug help on command %s\n"
                                    "---------------------------------\n",
                                    e->name);
        if (n < kSize)
            n += zq_text_append(help + n, kSize - n, "  %s: %s\n", e->name, e->extended_help);
        if (n < kSize)
            zq_text_append(help + n, kSize - n, "---------------------------------\n");
        print(context, help);
        delete[] help;
        handled = true;
    } else {
        const command_entry* e = find(argv[0], count);
        if (e != nullptr)
            handled = e->handler(context, print, argc, const_cast<const char**>(argv), e->user_data);
    }
    // Words are freed right after the handler returns, so a handler must not keep argv pointers.
    media_debug_command_free_tokens(argc, argv);
    if (!handled)
        print(context, "media_debug_command: invalid command '%s'\n", text);
}
