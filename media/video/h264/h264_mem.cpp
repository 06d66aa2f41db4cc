/*
 * Keeps two process-wide block allocators, one for decoders and one for encoders. h264_mem_init
 * creates them once, fills the dispatch table, registers both with the media environment and
 * registers the status command as a second one-time step. Allocation, check and statistics calls
 * run the initialisation lazily while an allocator pointer is still null. Freeing and
 * get_mem_stats read the globals directly. run_once lets one caller perform each step while the
 * others wait.
 */
#include "media/video/h264/h264_mem.h"

#include <cstring>

#include "common/zq_environment/zq_environment.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/zq_media_util/media_debug_command.h"
#include "media/video/h264/h264_dispatch.h"

// Read with relaxed loads when formatted, so the six counts are not one consistent snapshot.
h264_status_counters h264_status;

namespace {

// Null until h264_mem_init publishes it with a release store after registration, and read with
// acquire loads in enc() and dec().
media_block_allocator_t* g_enc_allocator;
media_block_allocator_t* g_dec_allocator;

// Claim word and completion flag of each one-time step.
uint32_t g_init_claim;
uint32_t g_init_done;
uint32_t g_command_claim;
uint32_t g_command_done;

const int kMaxAllocation = 1048576;

media_block_allocator_t* make_allocator(const char* name)
{
    return media_block_allocator_create(zq_media_get_default_allocator(), name, 8, kMaxAllocation, 0, false);
}

// Arguments are ignored. The line is at most 127 characters, and the command always reports
// success.
bool status_command(unsigned long context, media_debug_command_print_fn print, int, const char**, void*)
{
    char line[128];
    h264_status_format(line, sizeof line);
    print(context, "%s", line);
    return true;
}

bool is_done(const uint32_t* flag)
{
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
}

// One winner runs the step; the others wait until its flag is published.
template <typename Step> void run_once(uint32_t* claim, uint32_t* done, Step step)
{
    if (is_done(done))
        return;
    uint32_t expected = 0;
    // The claim goes from 0 to 1 for exactly one caller and is never reset, so each step runs at
    // most once per process. done is stored with release after the step, so a waiter that sees it
    // also sees the step's writes.
    if (__atomic_compare_exchange_n(claim, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        step();
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        __atomic_store_n(done, 1u, __ATOMIC_RELEASE);
        return;
    }
    // Callers that lose the claim poll, sleeping between checks, until the winner publishes done.
    while (!is_done(done))
        zq_sleep(1);
}

// Initialises on first use; later calls to h264_mem_init return at the done check.
media_block_allocator_t* enc()
{
    if (!__atomic_load_n(&g_enc_allocator, __ATOMIC_ACQUIRE))
        h264_mem_init();
    return g_enc_allocator;
}

media_block_allocator_t* dec()
{
    if (!__atomic_load_n(&g_dec_allocator, __ATOMIC_ACQUIRE))
        h264_mem_init();
    return g_dec_allocator;
}

// Zeroes only a non-null block of positive size, so a failed allocation stays null.
void* zeroed(void* block, int bytes)
{
    if (block && bytes > 0)
        memset(block, 0, size_t(bytes));
    return block;
}

uint64_t bytes_in_use(media_block_allocator_t* allocator)
{
    media_block_allocator_stats stats{};
    media_block_allocator_get_stats(allocator, &stats);
    return stats.bytes_in_use;
}

} // namespace

// Both allocator pointers are published only after the dispatch table is set and both allocators
// are registered. A caller that sees a non-null pointer therefore sees the finished setup.
void h264_mem_init()
{
    run_once(&g_init_claim, &g_init_done, [] {
        media_block_allocator_t* d = make_allocator("h264 dec block allocator");
        media_block_allocator_t* e = make_allocator("h264 enc block allocator");
        h264_setup_dispatch(0);
        media_environment_register_block_allocator(nullptr, e);
        media_environment_register_block_allocator(nullptr, d);
        __atomic_store_n(&g_dec_allocator, d, __ATOMIC_RELEASE);
        __atomic_store_n(&g_enc_allocator, e, __ATOMIC_RELEASE);
    });
    run_once(&g_command_claim, &g_command_done,
             [] { media_debug_command_register_command("h264_status", status_command, nullptr, nullptr, nullptr); });
}

// Returns the characters written, capped at space - 1 on truncation: with space 10 and a
// 40-character line it returns 9. A null buffer or a space of 0 or less returns 0.
int h264_status_format(char* buffer, int space)
{
    if (!buffer || space <= 0)
        return 0;
    auto load = [](const uint32_t& v) { return int(__atomic_load_n(&v, __ATOMIC_RELAXED)); };
    int n = snprintf(buffer, size_t(space), "h264_status: enc %d/%d dec %d/%d parse %d/%d",
                     load(h264_status.encoders_created), load(h264_status.encoders_destroyed),
                     load(h264_status.decoders_created), load(h264_status.decoders_destroyed),
                     load(h264_status.parsers_created), load(h264_status.parsers_destroyed));
    return n < space ? n : space - 1;
}

void* h264_enc_mem_alloc(int bytes) { return media_block_alloc(enc(), uint32_t(bytes), nullptr); }
void* h264_dec_mem_alloc(int bytes) { return media_block_alloc(dec(), uint32_t(bytes), nullptr); }
void* h264_enc_mem_calloc(int bytes) { return zeroed(media_block_alloc(enc(), uint32_t(bytes), nullptr), bytes); }
void* h264_dec_mem_calloc(int bytes) { return zeroed(media_block_alloc(dec(), uint32_t(bytes), nullptr), bytes); }

// Null is ignored, and unlike allocation this reads the global directly and never runs
// h264_mem_init.
void h264_enc_mem_free(void* p)
{
    if (p)
        media_block_free(g_enc_allocator, p);
}

void h264_dec_mem_free(void* p)
{
    if (p)
        media_block_free(g_dec_allocator, p);
}

void h264_enc_mem_check(void* p)
{
    if (p)
        media_block_check(enc(), p);
}

void h264_dec_mem_check(void* p)
{
    if (p)
        media_block_check(dec(), p);
}

// Runs the allocators' periodic upkeep, initialising them first if needed.
void h264_mem_check()
{
    media_block_allocator_periodic_stuff(enc(), false);
    media_block_allocator_periodic_stuff(dec(), false);
}

// Bytes currently in use, taken from the allocator's statistics.
uint64_t h264_enc_mem_allocated() { return bytes_in_use(enc()); }
uint64_t h264_dec_mem_allocated() { return bytes_in_use(dec()); }

// These two assume the allocators exist; before the first allocation they
// report nothing rather than touch a missing allocator.
void h264_enc_get_mem_stats(media_block_allocator_stats* stats)
{
    if (g_enc_allocator && stats)
        media_block_allocator_get_stats(g_enc_allocator, stats);
}

void h264_dec_get_mem_stats(media_block_allocator_stats* stats)
{
    if (g_dec_allocator && stats)
        media_block_allocator_get_stats(g_dec_allocator, stats);
}
