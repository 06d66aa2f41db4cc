/*
 * Collects media diagnostics: fatal assertions, per-component debug slots and a timestamped trace
 * file. Assertions format a message, report it through dbgout and standard output, and end in
 * zq_media_die, which lets only the first failing thread start the abort. Each slot holds a
 * component's latest text plus an optional microlog under one shared lock, and zq_media_get_debug
 * walks all slots into one report. The trace is configured once from the media configuration file
 * on first use; every later trace call checks the flags that set-up stored and writes under the
 * trace lock.
 */
#include "media/media_common/zq_media_util/zq_media_debug.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <sched.h>

#include "common/include/zq_debugout/zq_debugout.h"
#include "common/include/zq_lock/zq_lock.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_configfile.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"
#include "media/media_common/zq_media_util/zq_media_microlog.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

volatile bool debug_new_rtp_write_pcap = false;

// ---- death and assertions ----

namespace {

// Set by the first thread that dies.
std::atomic<uint8_t> g_dead{0};

void assert_report(const char* label, const char* message)
{
    dbgout(label, 0, 0, 0, 0);
    zq_printf("zq_media_assert %s\n", message);
    zq_media_die();
}

} // namespace

// The exchange lets only the first caller run the fatal assert. Any later caller, or the first one
// if that call returns, yields forever, so this function never returns.
void zq_media_die()
{
    if (g_dead.exchange(1) == 0) {
        zq_fatal_assert_fail("0", __FILE__, __LINE__, "zq_media_die");
    }
    // A second failure while the first one aborts: wait for the abort.
    while (true)
        sched_yield();
}

// The macro passes 0 after making its own test. A direct caller may pass a live condition instead,
// and the function returns at once when it is true.
void do_zq_media_assertf_fileline(int condition, const char* file, int line, const char* format, ...)
{
    if (condition)
        return;
    // The message and the composed text are each bounded to 512 bytes, so a long file name plus
    // message is cut at the end.
    char message[512];
    va_list arguments;
    va_start(arguments, format);
    zq_vsprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    char composed[512];
    zq_sprintf(composed, sizeof(composed), "[%s, line %d] %s", file, line, message);
    assert_report("zq_media_assert_fl", composed);
}

void do_zq_media_assertf(int condition, const char* format, ...)
{
    if (condition)
        return;
    char message[512];
    va_list arguments;
    va_start(arguments, format);
    zq_vsprintf(message, sizeof(message), format, arguments);
    va_end(arguments);
    char composed[512];
    zq_sprintf(composed, sizeof(composed), "%s", message);
    assert_report("zq_media_assert", composed);
}

// ---- debug slots ----

namespace {

struct DebugSlots
{
    zq_lock_t lock;
    char text[ZQ_MEDIA_DEBUG_SLOT_NUM][ZQ_MEDIA_DEBUG_SLOT_SIZE];
    zq_media_microlog_t* microlog[ZQ_MEDIA_DEBUG_SLOT_NUM];
};

DebugSlots g_slots;
std::atomic<int> g_slots_started{0};
std::atomic<int> g_slots_ready{0};

// There is one label more than there are slots, so zq_media_debug_slot_label can also name the
// count value itself.
const char* const kSlotLabels[ZQ_MEDIA_DEBUG_SLOT_NUM + 1] = {
    "audio io", "speaker", "microphone", "echo cancellation", "noise suppression", "camera reselect",
    "camera microlog", "camera", "video io", "display", "bitmapifier", "audio decoder", "hotswap", "webrtc",
    "video demuxer", "multistream demuxer", "screen_grab", "num"};

void slots_setup()
{
    if (g_slots_ready.load(std::memory_order_acquire))
        return;
    int expected = 0;
    if (g_slots_started.compare_exchange_strong(expected, 1)) {
        zq_lock_init(&g_slots.lock, "media debug slots");
        memset(g_slots.text, 0, sizeof(g_slots.text));
        zq_barrier();
        g_slots_ready.store(1, std::memory_order_release);
        return;
    }
    while (!g_slots_ready.load(std::memory_order_acquire))
        zq_sleep(1);
}

void check_slot(int slot)
{
    ZQ_FATAL_ASSERT(slot>=0 && slot<ZQ_MEDIA_DEBUG_SLOT_NUM);
}

} // namespace

// NUM is accepted here even though check_slot rejects it for writes. Any other out-of-range value
// gives "unknown".
const char* zq_media_debug_slot_label(int slot)
{
    if (slot < 0 || slot > ZQ_MEDIA_DEBUG_SLOT_NUM)
        return "unknown";
    return kSlotLabels[slot];
}

// An out-of-range slot ends the process before the lock is touched. A null text clears the slot.
void zq_media_debug(int slot, const char* text)
{
    check_slot(slot);
    slots_setup();
    zq_lock(&g_slots.lock);
    // strncpy fills the rest of the 3839 bytes with NULs; the last byte stays 0.
    strncpy(g_slots.text[slot], text != nullptr ? text : "", ZQ_MEDIA_DEBUG_SLOT_SIZE - 1);
    zq_unlock(&g_slots.lock);
}

// Only the pointer is stored. zq_media_get_debug later reads through it, so the microlog has to
// stay alive while it is attached.
void zq_media_debug_attach_microlog(int slot, zq_media_microlog_t* microlog)
{
    check_slot(slot);
    slots_setup();
    zq_lock(&g_slots.lock);
    g_slots.microlog[slot] = microlog;
    zq_unlock(&g_slots.lock);
}

// The lock is taken per slot, so the report is consistent within each slot but not across slots.
// Slots with no text and no microlog are skipped, and every section after the first starts with a
// blank line. used grows only by capped counts, so size - used never wraps.
uint32_t zq_media_get_debug(char* text, uint32_t size)
{
    slots_setup();
    uint32_t used = 0;
    if (size > 0)
        text[0] = '\0';
    for (int slot = 0; slot < ZQ_MEDIA_DEBUG_SLOT_NUM; slot++) {
        zq_lock(&g_slots.lock);
        zq_media_microlog_t* microlog = g_slots.microlog[slot];
        if (g_slots.text[slot][0] != '\0' || microlog != nullptr) {
            used += zq_text_append(text + used, size - used, "%s--------------- %s ---------------\n",
                                   used == 0 ? "" : "\n", kSlotLabels[slot]);
            used += zq_text_append(text + used, size - used, "%s", g_slots.text[slot]);
            // The microlog's own lock is taken while the slot lock is held.
            if (microlog != nullptr)
                used += zq_get_zq_media_microlog(text + used, size - used, microlog);
        }
        zq_unlock(&g_slots.lock);
    }
    return used;
}

// ---- media trace file ----

namespace {

struct TraceState
{
    bool enabled;
    bool print;
    FILE* file;
    uint64_t start_ms;
    zq_lock_t lock;
};

TraceState g_trace;
std::atomic<int> g_trace_started{0};
std::atomic<int> g_trace_ready{0};

// Missing keys leave their flags false. The print key alone also turns tracing on, while recording
// only sets the pcap flag. start_ms becomes the zero point for trace timestamps.
void trace_setup()
{
    if (g_trace_ready.load(std::memory_order_acquire))
        return;
    int expected = 0;
    if (g_trace_started.compare_exchange_strong(expected, 1)) {
        bool print = false;
        bool enabled = false;
        bool recording = false;
        zq_configfile_get_bool_parameter("media_trace_print_enabled", &print);
        zq_configfile_get_bool_parameter("media_trace_enabled", &enabled);
        zq_configfile_get_bool_parameter("recording", &recording);
        g_trace.enabled = enabled || print;
        g_trace.print = print;
        if (recording)
            debug_new_rtp_write_pcap = true;
        zq_lock_init(&g_trace.lock, "media trace");
        // The trace file is created only when tracing is on, so a disabled
        // trace never truncates or creates anything.
        if (g_trace.enabled) {
            char path[1024];
            media_get_debug_file_path(path, sizeof(path), "media_trace.txt");
            g_trace.file = zq_media_debug_file_create(path, false);
        }
        g_trace.start_ms = zq_millisecond_clock();
        zq_barrier();
        g_trace_ready.store(1, std::memory_order_release);
        return;
    }
    while (!g_trace_ready.load(std::memory_order_acquire))
        zq_sleep(1);
}

} // namespace

void zq_media_file_debug_init()
{
    trace_setup();
}

bool zq_media_file_debug_is_enabled()
{
    trace_setup();
    return g_trace.enabled;
}

void zq_media_file_debug_string(const char* text)
{
    trace_setup();
    // A failed file create leaves file null, so tracing then stays silent even when it is enabled.
    if (!g_trace.enabled || g_trace.file == nullptr)
        return;
    zq_lock(&g_trace.lock);
    // Milliseconds since set-up, truncated to 32 bits: 1500 ms prints "000005dc: ". No newline is
    // added, so text must carry its own.
    const uint32_t t = uint32_t(zq_millisecond_clock() - g_trace.start_ms);
    zq_fprintf(g_trace.file, "%08x: ", t);
    fputs(text, g_trace.file);
    fflush(g_trace.file);
    if (g_trace.print)
        zq_printf("%08x: %s", t, text);
    zq_unlock(&g_trace.lock);
}

void zq_media_file_debug(const char* format, ...)
{
    trace_setup();
    if (!g_trace.enabled || g_trace.file == nullptr)
        return;
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    // Formatted text longer than 511 bytes is cut.
    zq_vsprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    zq_media_file_debug_string(text);
}

// ---- vectors ----

namespace {
char g_vec128_text[256];
}

// lanes[0] holds the lowest 32 bits and is printed last, e.g. _mm_set_epi32(4,3,2,1) gives
// "00000004 00000003 00000002 00000001". The result lives in one static buffer shared by all
// callers.
const char* vec128_string(__m128i v)
{
    uint32_t lanes[4];
    memcpy(lanes, &v, sizeof(lanes));
    zq_sprintf(g_vec128_text, sizeof(g_vec128_text), "%08x %08x %08x %08x", lanes[3], lanes[2], lanes[1], lanes[0]);
    return g_vec128_text;
}
