/*
 * Keeps, for each of the ten logs, a ring of its last 32 lines, each with its level and clock
 * tick, for a later dump, and prints each line as it is logged while printing is on. zq_media_logf
 * and zq_media_log_enable first run a once-only set-up: a compare-exchange lets one thread do it,
 * and the others spin until it publishes setup_done. zq_media_logf filters each call through a
 * per-level bitmask of logs. It then splits the text into lines and hands each line to
 * log_one_line, which stores it under the lock, and to print_line. zq_media_log_dump sets frozen,
 * after which zq_media_logf drops every call, then lists each ring oldest first.
 */
#include "common/zq_media_log/zq_media_log.h"

#include "common/include/zq_lock/zq_lock.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"

#include <atomic>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

const int kNumLevels = 5;
const int kEntriesPerLog = 32;
const int kEntryLength = 128;
// Level stored in slots that were never written, so the dump can skip them; real levels are only
// 0..4.
const uint32_t kNeverWritten = 0xFFFFFFFFu;

struct MediaLogState
{
    zq_lock_t lock;
    char history[ZQ_MEDIA_NUM_LOGS][kEntriesPerLog][kEntryLength];
    uint32_t entry_level[ZQ_MEDIA_NUM_LOGS][kEntriesPerLog];
    uint64_t entry_time[ZQ_MEDIA_NUM_LOGS][kEntriesPerLog];
    // Count of lines ever written to each log; modulo 32 it names the next slot to overwrite,
    // which is also the oldest entry once the ring has filled. It starts at zero because g_log has
    // static storage.
    int32_t next_entry[ZQ_MEDIA_NUM_LOGS];
    // Masks, flags and the stream are read without the lock by every logging thread.
    std::atomic<uint32_t> enable_mask[kNumLevels];
    // Set to ZQ_MEDIA_LOG_MARKER during set-up and checked before every write and by the dump, so
    // overwritten state is noticed instead of being used.
    uint32_t marker;
    // Set by the dump and never cleared in this file, so logging stops for good once a dump has
    // run.
    std::atomic<uint32_t> frozen;
    std::atomic<uint32_t> setup_done;
    // The one thread that moves this from 0 to 1 performs the set-up.
    std::atomic<uint32_t> setup_claimed;
    std::atomic<FILE*> print_stream;
};

MediaLogState g_log;
std::atomic<bool> g_print_enabled{true};

const char* const kLogNames[ZQ_MEDIA_NUM_LOGS] = {"GENERAL", "PIPE", "H264", "MF", "VIDEO",
                                                  "GPU", "AUDIO", "RTP", "CAMERA", "RDP"};
const char* const kLevelNames[kNumLevels] = {"DEBUG", "INFO", "WARNING", "NOTICE", "ERROR"};
const char* const kLevelLetters[kNumLevels] = {"d", "i", "w", "N", "E"};

void zq_media_log_initialise()
{
    if (g_log.setup_done.load(std::memory_order_acquire))
        return;
    uint32_t expected = 0;
    // Only the winner of the exchange initialises; the others fall through to the wait below.
    if (g_log.setup_claimed.compare_exchange_strong(expected, 1)) {
        zq_lock_init(&g_log.lock, "zq_media_log");
        // DEBUG (level 0) starts off for every log, and levels 1..4 start on for all ten: (1 <<
        // 10) - 1 = 0x3FF.
        g_log.enable_mask[0].store(0);
        for (int level = 1; level < kNumLevels; ++level)
            g_log.enable_mask[level].store((1u << ZQ_MEDIA_NUM_LOGS) - 1);
        g_log.marker = ZQ_MEDIA_LOG_MARKER;
        for (int log = 0; log < ZQ_MEDIA_NUM_LOGS; ++log)
            for (int entry = 0; entry < kEntriesPerLog; ++entry)
                g_log.entry_level[log][entry] = kNeverWritten;
        zq_barrier();
        // This release store pairs with the acquire loads, so a thread that reads 1 also sees the
        // lock, masks and marker written above.
        g_log.setup_done.store(1, std::memory_order_release);
    }
    // Threads that lost the claim spin here until set-up has finished.
    while (!g_log.setup_done.load(std::memory_order_acquire)) {
    }
}

int clamp_level(int level)
{
    if (level < 0)
        return 0;
    if (level > kNumLevels - 1)
        return kNumLevels - 1;
    return level;
}

// Maps any int, in range or not, to a name: 7 gives ERROR and -2 gives DEBUG, the same names
// clamp_level would lead to.
const char* printed_level_name(int level)
{
    if (level == 3)
        return "NOTICE";
    if (level > 3)
        return "ERROR";
    if (level == 1)
        return "INFO";
    if (level == 2)
        return "WARNING";
    return "DEBUG";
}

void log_one_line(int log, int level, const char* line, size_t length)
{
    ZQ_FATAL_ASSERT(ZQ_MEDIA_LOG_MARKER==g_log.marker);
    zq_lock(&g_log.lock);
    // The counter is signed but counted in unsigned arithmetic: its wrap keeps the slot order.
    const uint32_t counter = uint32_t(g_log.next_entry[log]);
    // Example: after 35 writes the counter is 35, so this line goes to slot 3 and replaces the
    // line that was written as number 3.
    const uint32_t slot = counter % kEntriesPerLog;
    char* entry = g_log.history[log][slot];
    // At most 127 characters are kept, which leaves room for the terminator.
    const size_t stored = length < size_t(kEntryLength - 1) ? length : size_t(kEntryLength - 1);
    memcpy(entry, line, stored);
    entry[stored] = '\0';
    g_log.entry_level[log][slot] = uint32_t(level);
    g_log.entry_time[log][slot] = zq_native_clock_value();
    // The entry is complete before the counter moves past it, so the dump, which reads without the
    // lock, finds finished slots.
    zq_barrier();
    g_log.next_entry[log] = int32_t(counter + 1);
    zq_unlock(&g_log.lock);
}

void print_line(int log, int level, const char* line)
{
    if (!g_print_enabled.load(std::memory_order_relaxed))
        return;
    FILE* stream = g_log.print_stream.load(std::memory_order_relaxed);
    // With a stream set, lines go to that stream without a time stamp; otherwise they go through
    // the printf engine with one.
    if (stream)
        fprintf(stream, "zq_media_logF [%s %s]: %s\n", kLogNames[log], printed_level_name(level), line);
    else {
        // The console's other lines begin with the same local-time stamp,
        // HHMMSS.mmm (this log sits below the timer module, so it reads the
        // clock itself).
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        struct tm local;
        localtime_r(&now.tv_sec, &local);
        zq_printf("%02u%02u%02u.%03u : zq_media_log [%s %s]: %s\n", unsigned(local.tm_hour), unsigned(local.tm_min),
                  unsigned(local.tm_sec), unsigned(now.tv_nsec / 1000000), kLogNames[log], printed_level_name(level),
                  line);
    }
}

} // namespace

void zq_media_logf(int log, int level, const char* format, ...)
{
    zq_media_log_initialise();
    ZQ_FATAL_ASSERT(log>=0 && log<ZQ_MEDIA_NUM_LOGS);
    // After a dump, lines are neither stored nor printed.
    if (g_log.frozen.load(std::memory_order_relaxed))
        return;
    const int clamped = clamp_level(level);
    // Out-of-range levels are filtered as DEBUG or ERROR, through the clamp above.
    if (!(g_log.enable_mask[clamped].load(std::memory_order_relaxed) & (1u << log)))
        return;

    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    zq_vsprintf(text, sizeof(text), format, arguments);
    va_end(arguments);

    size_t length = strlen(text);
    // Trailing newlines are dropped; a format that yields nothing or only newlines logs nothing.
    while (length > 0 && text[length - 1] == '\n')
        text[--length] = '\0';
    if (length == 0)
        return;

    char* line = text;
    // Each embedded newline starts a new entry: "a\n\nb\n" becomes "a" and "b", and the empty
    // middle line is skipped.
    while (line < text + length) {
        // The last line has no newline, so its end is the terminator; in either case the end byte
        // becomes a terminator so that line is a C string for print_line.
        char* end = static_cast<char*>(memchr(line, '\n', size_t(text + length - line)));
        if (!end)
            end = text + length;
        *end = '\0';
        if (end > line) {
            log_one_line(log, clamped, line, size_t(end - line));
            // The unclamped level goes to print_line, whose name mapping gives the same result as
            // the clamped level.
            print_line(log, level, line);
        }
        line = end + 1;
    }
}

void zq_media_log_enable(int log, int level)
{
    zq_media_log_initialise();
    uint32_t bits;
    // -1 selects all ten logs; any other out-of-range log makes the call do nothing.
    if (log == -1)
        bits = (1u << ZQ_MEDIA_NUM_LOGS) - 1;
    else if (log >= 0 && log < ZQ_MEDIA_NUM_LOGS)
        bits = 1u << log;
    else
        return;
    const int top = clamp_level(level);
    // Example: enable(8, 2) sets bit 8 in the DEBUG, INFO and WARNING masks, and the higher levels
    // keep what they had; bits are only ever added.
    for (int l = 0; l <= top; ++l)
        g_log.enable_mask[l].fetch_or(bits);
}

void zq_media_log_set_printf(bool on, FILE* stream)
{
    // The flag and the stream are two separate stores, so a thread logging in between can pair the
    // new flag with the old stream.
    g_print_enabled.store(on);
    g_log.print_stream.store(stream);
}

void zq_media_log_dump(void (*print)(void* context, bool flag, const char* format, ...), void* context)
{
    // Before any set-up there is no history to list, and the log is left unfrozen.
    if (!g_log.setup_done.load(std::memory_order_acquire))
        return;
    // Freezing first keeps new lines out of the rings while they are read.
    g_log.frozen.store(1);
    if (g_log.marker != ZQ_MEDIA_LOG_MARKER) {
        // Reports the stored marker in hex and lists nothing.
        print(context, true, "zq_media_log marker corrupt (%x)\n", g_log.marker);
        return;
    }
    static const char separator[] =
        "==============================================================================";
    static_assert(sizeof(separator) == 79, "78 equals signs");
    print(context, true, "zq_media_log_dump: start\n");
    const uint64_t now = zq_native_clock_value();
    // Clock ticks per millisecond, used to print ages in whole milliseconds.
    const uint64_t ticks_per_ms = zq_native_clock_frequency() / 1000;
    for (int log = 0; log < ZQ_MEDIA_NUM_LOGS; ++log) {
        print(context, true, "%s\n", separator);
        print(context, true, "zq_media_log '%s':\n", kLogNames[log]);
        const uint32_t counter = uint32_t(g_log.next_entry[log]);
        for (uint32_t i = 0; i < uint32_t(kEntriesPerLog); ++i) {
            // Starting at the next slot to be overwritten lists the ring oldest first, and
            // unwritten slots are skipped.
            const uint32_t slot = (counter + i) % kEntriesPerLog;
            const uint32_t level = g_log.entry_level[log][slot];
            if (level == kNeverWritten)
                continue;
            // Milliseconds since the entry was written, printed as eight hex digits.
            const uint32_t age = uint32_t((now - g_log.entry_time[log][slot]) / ticks_per_ms);
            // The level is printed as its single letter.
            print(context, true, "%08x %s %s\n", age, zq_media_log_level_to_string(int(level), true),
                  g_log.history[log][slot]);
        }
    }
    print(context, true, "%s\n", separator);
}

const char* zq_media_log_level_to_string(int level, bool letter)
{
    // Anything outside 0..4 is named "?" or "UNKNOWN".
    if (level < 0 || level >= kNumLevels)
        return letter ? "?" : "UNKNOWN";
    return letter ? kLevelLetters[level] : kLevelNames[level];
}

const char* zq_media_log_log_to_string(int log)
{
    if (log < 0 || log >= ZQ_MEDIA_NUM_LOGS)
        return "UNKNOWN";
    return kLogNames[log];
}
