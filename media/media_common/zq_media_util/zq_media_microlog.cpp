/*
 * Keeps the last lines that one media object logged in a 16-entry ring, each with its media-clock
 * millisecond time, and renders the ring for debug slots. A log call stamps the time and formats
 * the line outside the lock. It may echo the line to the console and the trace, then writes the
 * ring entry and raises count under the lock. count only grows until it is cleared, so count % 16
 * gives the next entry to write, and count shows which entries are oldest when reading.
 */
#include "media/media_common/zq_media_util/zq_media_microlog.h"

#include <cstdarg>

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"

#include <cstring>
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/zq_media_debug.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

volatile uint8_t zq_microlog_global_print_enable = 1;

zq_media_microlog_t* zq_media_microlog_create(const char* name, media_environment* environment)
{
    // The environment pointer goes through ensure_media_environment, and the microlog keeps that
    // environment and its clock. The name pointer is stored, not copied.
    ensure_media_environment(&environment);
    zq_media_microlog_t* ul = static_cast<zq_media_microlog_t*>(zq_malloc(sizeof(zq_media_microlog_t), "zq_calloc"));
    if (ul == nullptr)
        return nullptr;
    // Zeroing starts count at 0 with console echo off.
    memset(ul, 0, sizeof(*ul));
    zq_lock_init(&ul->lock, "microlog");
    ul->name = name != nullptr ? name : "noname";
    ul->environment = environment;
    ul->clock = environment->clock;
    return ul;
}

void zq_media_microlog_destroy(zq_media_microlog_t* microlog)
{
    if (microlog == nullptr)
        return;
    zq_lock_destroy(&microlog->lock);
    zq_free(microlog);
}

void zq_media_microlog_print_to_console(zq_media_microlog_t* microlog, bool on)
{
    if (microlog == nullptr)
        return;
    zq_lock(&microlog->lock);
    microlog->print_to_console = on;
    zq_unlock(&microlog->lock);
}

void zq_media_microlog(zq_media_microlog_t* microlog, const char* format, ...)
{
    if (microlog == nullptr)
        return;
    // The time is read before formatting and locking, so the stored time is the moment of the
    // call.
    const uint32_t now = uint32_t(media_clock_millisecond(microlog->clock));
    // One byte shorter than a ring entry, so the later copy into lines never truncates.
    char line[ZQ_MEDIA_MICROLOG_LINE_SIZE - 1];
    va_list arguments;
    va_start(arguments, format);
    zq_vsprintf(line, sizeof(line), format, arguments);
    va_end(arguments);

    zq_lock(&microlog->lock);
    // The flag is read under the lock, but console and trace output happen after release, so slow
    // output does not hold the lock.
    const bool echo = microlog->print_to_console;
    zq_unlock(&microlog->lock);
    if (echo && zq_microlog_global_print_enable)
        zq_printf("ul:[%12s] %s", microlog->name, line);
    if (zq_media_file_debug_is_enabled())
        zq_media_file_debug("ul: [%s] %s", microlog->name, line);

    zq_lock(&microlog->lock);
    // For example, count 17 picks entry 1 and overwrites the line that was logged as number 1.
    const uint32_t slot = microlog->count % ZQ_MEDIA_MICROLOG_LINES;
    microlog->times[slot] = now;
    zq_string_copy(microlog->lines[slot], ZQ_MEDIA_MICROLOG_LINE_SIZE, line);
    // An atomic store, so the unlocked count check in zq_get_zq_media_microlog reads a whole
    // value.
    __atomic_store_n(&microlog->count, microlog->count + 1, __ATOMIC_RELAXED);
    zq_unlock(&microlog->lock);
}

void zq_clear_media_microlog(zq_media_microlog_t* microlog)
{
    if (microlog == nullptr)
        return;
    zq_lock(&microlog->lock);
    // The lines stay in memory, but a count of 0 hides them from reads.
    __atomic_store_n(&microlog->count, 0u, __ATOMIC_RELAXED);
    zq_unlock(&microlog->lock);
}

uint32_t zq_get_zq_media_microlog(char* text, uint32_t size, zq_media_microlog_t* microlog)
{
    if (microlog == nullptr || __atomic_load_n(&microlog->count, __ATOMIC_RELAXED) == 0)
        return 0;
    const uint32_t now = uint32_t(media_clock_millisecond(microlog->clock));
    uint32_t used = 0;
    zq_lock(&microlog->lock);
    used += zq_text_append(text + used, size - used, "%s\n", microlog->name);
    const uint32_t count = microlog->count;
    // Lines are printed oldest first: count 20 gives n = 16 and k from 4 to 19, i.e. entries 4..15
    // then 0..3. Each line shows k and its age (now minus its stored time), both in hex.
    const uint32_t n = count < ZQ_MEDIA_MICROLOG_LINES ? count : ZQ_MEDIA_MICROLOG_LINES;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t k = count - n + i;
        const uint32_t slot = k % ZQ_MEDIA_MICROLOG_LINES;
        used += zq_text_append(text + used, size - used, "%08x %08x %s", k, now - microlog->times[slot],
                               microlog->lines[slot]);
    }
    zq_unlock(&microlog->lock);
    return used;
}
