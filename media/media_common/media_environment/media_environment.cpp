/*
 * Keeps one process-wide media environment in a file-scope instance that the first call to
 * zq_media_environment_init fills. It either copies the components of an environment offered
 * beforehand through zq_media_set_default_media_environment, or builds an allocator, default block
 * allocator, clock, RTP and audio-frame contexts from a packed configuration string. A start flag
 * lets one caller do this work, and a ready flag holds every other caller until it is done. Block
 * allocators and statistics callbacks register under the environment's lock, and the statistics,
 * total-memory and upkeep functions copy those registries out before walking them. Periodic upkeep
 * asks report_due whether to log the statistics text.
 */
#include "media/media_common/media_environment/media_environment.h"

#include <atomic>
#include <cstring>
#include <sys/resource.h>

#include "common/include/zq_debugout/zq_debugout.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"

// Filled in when the RTP module is linked into the program.
rtp_context* rtp_init(MemoryAllocator* allocator, media_clock* clock, const char* name, int n) __attribute__((weak));
// Both declarations are weak, so when no definition is linked their addresses are null and g_hooks
// starts with null RTP hooks.
void rtp_stats(rtp_context* rtp, uint32_t* in_use, uint32_t* max_in_use) __attribute__((weak));

namespace {

// Storage of the process-wide default; it is the only environment the init path fills, whether
// adopted or built.
media_environment_t g_environment;
// Read only by the thread that wins the start flag, inside adopt.
media_environment_t* g_offered = nullptr;
// Published pointer read by resolve and zq_media_environment_is_initialised. Build stores it
// before the clock and contexts exist, so it can be non-null while initialisation is still
// running.
std::atomic<media_environment_t*> g_default{nullptr};
// Moved from 0 to 1 by compare-exchange, so exactly one caller runs adopt or build; once set,
// zq_media_set_default_media_environment is ignored.
std::atomic<int> g_started{0};
// Set only after the environment is complete; waiting callers and the default getter test this
// rather than g_default.
std::atomic<int> g_initialised{0};
media_environment_hooks g_hooks = {rtp_init, rtp_stats, nullptr};

constexpr uint64_t kReportInterval = 14400000;  // 4 hours
// 2147483648 bytes is 2 GiB, the memory level at which the first size-triggered report fires.
constexpr uint64_t kReportThreshold = 2147483648ull;

// Read afresh on each call; the periodic upkeep uses it to size the report step.
int hardware_threads()
{
    zq_cpu_info_t info;
    zq_cpu_info(&info);
    return info.threads;
}

// Takes over the component pointers of an offered environment but not its registries, CPU info or
// configuration, so registration starts empty here and the lock is initialised fresh rather than
// copied.
void adopt(media_environment_t* env, const media_environment_t* offered)
{
    env->allocator = offered->allocator;
    env->block_allocator = offered->block_allocator;
    env->clock = offered->clock;
    env->rtp = offered->rtp;
    env->afc = offered->afc;
    env->thread_config = offered->thread_config;
    // Statistics periods are measured from the moment of adoption.
    env->previous_stats_time = media_clock_millisecond(env->clock);
    zq_lock_init(&env->lock, "media environment");
}

// The thread layout is computed first and handed to media_block_allocator_set_concurrency before
// any block allocator is created in this function. The native, allocator-provider, threading and
// networking layers are initialised before the first allocator is used.
void build(media_environment_t* env, int mode, const char* configuration)
{
    // A null configuration is stored as an empty string; the copy is bounded by the 512-byte
    // field.
    zq_string_copy(env->configuration, sizeof(env->configuration), configuration != nullptr ? configuration : "");
    media_environment_thread_config_t tc;
    zq_media_environment_determine_thread_config(&tc, env->configuration);
    media_block_allocator_set_concurrency(tc.num_groups, tc.num_sockets > 1);

    zq_native_environment_initialise();
    MemoryAllocatorProvider::initialise();
    MemoryAllocator* root = MemoryAllocatorProviderBasic::Create(16);
    ZQ_FATAL_ASSERT(root!=0);
    env->thread_config = tc;
    env->allocator = MemoryAllocatorProviderAdvanced::Create(root, "media allocator advanced");
    ZQ_FATAL_ASSERT(env->allocator!=0);
    zq_environment_initialise_multithreading(env->allocator, true);
    zq_environment_initialise_networking();
    zq_debugout_init();
    zq_cpu_info(&env->cpu_info);
    // Registered explicitly with env below, because at this point resolve would find no published
    // default.
    env->block_allocator = media_block_allocator_create(env->allocator, "ME default alloc", 4, 1048576, 0, false);

    zq_lock_init(&env->lock, "media environment");
    media_environment_register_block_allocator(env, env->block_allocator);
    // From here on the default exists, so block allocators created by the
    // next steps register themselves into this environment.
    zq_barrier();
    g_default.store(env, std::memory_order_release);

    bool asynchronous = false;
    parse_packed_parameter_string_bool(env->configuration, "asynchronous", &asynchronous);
    // With asynchronous=true in the configuration the clock gets mode -1 instead of the caller's
    // mode.
    env->clock = media_clock_create(env->block_allocator, env->cpu_info.mhz, asynchronous ? -1 : mode);
    // A quarter of the hardware threads, rounded down, is passed to both the RTP and audio-frame
    // initialisers: 16 threads give 4, and fewer than 4 threads give 0.
    const int quarter = env->cpu_info.threads / 4;
    // Without an rtp_init hook env->rtp stays null, and the RTP statistics line then prints zeros.
    if (g_hooks.rtp_init != nullptr)
        env->rtp = g_hooks.rtp_init(env->allocator, env->clock, "audio codec test rtp context", quarter);
    env->afc = audioframe_init(env->allocator, "MF audioframe allocator", quarter);
    env->previous_stats_time = media_clock_millisecond(env->clock);
}

// A null environment means the published default, which stays null until build or the init path
// stores it.
media_environment_t* resolve(media_environment_t* environment)
{
    return environment != nullptr ? environment : g_default.load(std::memory_order_acquire);
}

// getrusage reports ru_maxrss in kilobytes on Linux, hence the factor 1024; a failed call yields
// 0.
uint64_t peak_rss_bytes()
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        return 0;
    return uint64_t(ru.ru_maxrss) * 1024u;
}

} // namespace

// A null argument clears every hook, including the weak RTP defaults. rtp_init matters only before
// the environment is built, while the two statistics hooks are read at every statistics call.
void media_environment_set_hooks(const media_environment_hooks* hooks)
{
    g_hooks = hooks != nullptr ? *hooks : media_environment_hooks{};
}

// Has effect only before the first initialisation starts.
void zq_media_set_default_media_environment(media_environment_t* environment)
{
    if (g_started.load() != 0)
        return;
    g_offered = environment;
}

// Once the ready flag is set this goes straight to the configuration check. Otherwise the
// compare-exchange winner adopts or builds and publishes, and every other caller polls with
// zq_sleep(1) until the ready flag is set.
void zq_media_environment_init(int clock_mode, const char* configuration)
{
    if (!g_initialised.load(std::memory_order_acquire)) {
        int expected = 0;
        if (g_started.compare_exchange_strong(expected, 1)) {
            if (g_offered != nullptr)
                adopt(&g_environment, g_offered);
            else
                build(&g_environment, clock_mode, configuration);
            zq_barrier();
            // After build this stores the same pointer again; after adopt it is the first store.
            g_default.store(&g_environment, std::memory_order_release);
            g_initialised.store(1, std::memory_order_release);
        } else {
            while (!g_initialised.load(std::memory_order_acquire))
                zq_sleep(1);
        }
    }
    // Runs on every call. A non-null configuration must equal the stored one or the media
    // assertion fires; a null configuration skips the check.
    if (configuration != nullptr && strcmp(configuration, g_environment.configuration) != 0)
        do_zq_media_assertf(0, "Media environment attempted re-initialized with different config [%s] [%s]\n",
                            g_environment.configuration, configuration);
}

bool zq_media_environment_is_initialised()
{
    return g_default.load(std::memory_order_acquire) != nullptr;
}

// Initialises lazily with clock mode 0 and no configuration. If another thread is
// mid-initialisation, this waits inside the init call.
media_environment_t* zq_media_get_default_media_environment()
{
    if (!g_initialised.load(std::memory_order_acquire))
        zq_media_environment_init(0, nullptr);
    return &g_environment;
}

void ensure_media_environment(media_environment_t** environment)
{
    if (*environment == nullptr)
        *environment = zq_media_get_default_media_environment();
}

MemoryAllocator* zq_media_get_default_allocator()
{
    return zq_media_get_default_media_environment()->allocator;
}

media_block_allocator* zq_media_get_default_block_allocator()
{
    return zq_media_get_default_media_environment()->block_allocator;
}

media_clock* get_default_media_clock()
{
    return zq_media_get_default_media_environment()->clock;
}

rtp_context* zq_media_get_default_rtp_context()
{
    return zq_media_get_default_media_environment()->rtp;
}

audioframe_context_t* zq_media_get_default_afc()
{
    return zq_media_get_default_media_environment()->afc;
}

// Appends without checking for duplicates, and a 129th entry is fatal. With a null environment and
// no published default, the allocator is neither registered nor given an environment. The
// allocator's environment is set after the lock is released.
void media_environment_register_block_allocator(media_environment_t* environment, media_block_allocator* allocator)
{
    media_environment_t* env = resolve(environment);
    if (env == nullptr)
        return;
    zq_lock(&env->lock);
    ZQ_FATAL_ASSERT(env->num_registered_block_allocators<MEDIA_ENVIRONMENT_MAX_REGISTERED_BLOCK_ALLOCATORS);
    env->registered_block_allocators[env->num_registered_block_allocators++] = allocator;
    zq_unlock(&env->lock);
    media_block_allocator_set_media_environment(allocator, env);
}

// Callback and context are kept at the same index of two parallel arrays; a 33rd registration is
// fatal.
void zq_media_environment_register_stats_callback(media_environment_t* environment,
                                                  media_environment_stats_callback_t callback, void* context)
{
    media_environment_t* env = resolve(environment);
    if (env == nullptr)
        return;
    zq_lock(&env->lock);
    ZQ_FATAL_ASSERT(env->num_registered_stats_callbacks<MEDIA_ENVIRONMENT_MAX_STATS_CALLBACKS);
    env->stats_callbacks[env->num_registered_stats_callbacks] = callback;
    env->stats_contexts[env->num_registered_stats_callbacks] = context;
    env->num_registered_stats_callbacks++;
    zq_unlock(&env->lock);
}

void zq_media_environment_set_initialize_memory_random(media_environment_t* environment, bool random)
{
    if (environment != nullptr)
        environment->initialise_memory_random = random;
}

// Does nothing unless initialise_memory is set, and nothing for a non-positive length. Otherwise
// it fills with the byte 0xAA, or in random mode writes zq_rand words in 4-byte steps.
void zq_media_environment_initialize_memory(media_environment_t* environment, void* buffer, int32_t length)
{
    if (environment == nullptr || !environment->initialise_memory || length <= 0)
        return;
    if (!environment->initialise_memory_random) {
        memset(buffer, 0xAA, size_t(length));
        return;
    }
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    for (int32_t i = 0; i + 4 <= length; i += 4) {
        const uint32_t word = zq_rand();
        memcpy(bytes + i, &word, 4);
    }
}

namespace media_environment_detail {

void determine_thread_config(media_environment_thread_config_t* tc, const char* configuration, int hardware_threads,
                             int physical_cores, int numa_nodes)
{
    ZQ_FATAL_ASSERT(tc!=0);
    memset(tc, 0, sizeof(*tc));
    const char* text = configuration != nullptr ? configuration : "";
    int16_t force_socket = -1;
    bool numa = false;
    parse_packed_parameter_string_s16(text, "force_socket", &force_socket);
    parse_packed_parameter_string_bool(text, "set_numa", &numa);
    // Sockets equal the NUMA node count only when set_numa is on and there is more than one node;
    // otherwise numa is cleared.
    int sockets = 1;
    if (numa && numa_nodes > 1)
        sockets = numa_nodes;
    else
        numa = false;
    int32_t threads = hardware_threads;
    parse_packed_parameter_string_s32(text, "num_threads", &threads);
    // When force_socket is given, the thread count is capped at the physical core count, including
    // a num_threads override.
    if (force_socket != -1 && physical_cores < threads)
        threads = physical_cores;
    const int per_socket = threads / sockets;
    const int g = per_socket < 8 ? per_socket : 8;
    int32_t per_group = g;
    // The group size is the first candidate above 1 that divides the threads per socket, else g.
    // Example: 12 threads on one socket give g = 8; 8, 7 and 9 fail but 6 divides 12. With 32
    // threads on 2 NUMA nodes, per_socket is 16 and 8 fits.
    const int candidates[] = {g, g - 1, g + 1, g - 2, g + 2};
    for (int c : candidates) {
        if (c > 1 && per_socket % c == 0) {
            per_group = c;
            break;
        }
    }
    parse_packed_parameter_string_s32(text, "threads_per_group", &per_group);
    // Ceiling division, so 12 threads in groups of 6 give 2. A non-positive threads_per_group
    // override gives one group.
    int groups = per_group > 0 ? (threads + per_group - 1) / per_group : 1;
    if (groups < 1)
        groups = 1;
    // Rounds up to a multiple of the socket count so each socket gets equal groups: 3 groups on 2
    // sockets become 4, with groups_per_socket 2.
    groups = (groups + sockets - 1) / sockets * sockets;
    tc->num_threads = threads;
    tc->num_groups = groups;
    tc->num_sockets = sockets;
    tc->threads_per_socket = per_socket;
    tc->threads_per_group = per_group;
    tc->groups_per_socket = groups / sockets;
    tc->numa = numa;
}

// Sets its parameters on first use. The step is 32 MiB per hardware thread (256 MiB when the count
// is not positive), the threshold 2 GiB, and the first time report comes one interval after the
// first call.
bool report_due(media_environment_t* env, uint64_t now_ms, uint64_t memory_bytes, int threads)
{
    if (env->report_threshold == 0 || env->report_step == 0) {
        env->report_step = threads > 0 ? uint64_t(threads) * 33554432ull : 268435456ull;
        env->report_threshold = kReportThreshold;
    }
    if (env->next_report_time == 0) {
        env->report_interval = kReportInterval;
        env->next_report_time = now_ms + env->report_interval;
    }
    // A size report raises the threshold to current size plus one step. With 8 threads, 2.1 GiB
    // moves it to 2.1 GiB + 256 MiB, so growth is reported again only after another step. An
    // overdue time report is folded in by restarting the interval.
    if (memory_bytes >= env->report_threshold) {
        env->report_threshold = memory_bytes + env->report_step;
        if (now_ms >= env->next_report_time)
            env->next_report_time = now_ms + env->report_interval;
        return true;
    }
    // Without a size trigger, a report fires once per interval, counted from the last report.
    if (now_ms >= env->next_report_time) {
        env->next_report_time = now_ms + env->report_interval;
        return true;
    }
    return false;
}

} // namespace media_environment_detail

// Reads the live CPU description and passes its figures to the detail function.
void zq_media_environment_determine_thread_config(media_environment_thread_config_t* tc, const char* configuration)
{
    ZQ_FATAL_ASSERT(tc!=0);
    zq_cpu_info_t info;
    zq_cpu_info(&info);
    media_environment_detail::determine_thread_config(tc, configuration, info.threads, info.cores, info.numa_nodes);
}

// Returns the bytes written into buffer. The period line and its reset use the process default's
// clock and previous_stats_time even when another environment is passed, so each call starts a new
// period for the process.
uint32_t media_environment_get_stats(media_environment_t* environment, char* buffer, uint32_t size)
{
    media_environment_t* env = environment != nullptr ? environment : zq_media_get_default_media_environment();
    media_environment_t* process = zq_media_get_default_media_environment();
    uint32_t used = 0;
    const uint64_t now = media_clock_millisecond(process->clock);
    used += zq_text_append(buffer + used, size - used, "Stats period %.2f seconds\n",
                           double(now - process->previous_stats_time) / 1000.0);
    process->previous_stats_time = now;

    MemoryAllocatorProviderStats stats;
    MemoryAllocatorProviderStats tare;
    // When the allocator reports no statistics, the lines print a default-constructed value.
    if (!env->allocator->getStats(&stats, &tare))
        stats = MemoryAllocatorProviderStats();
    // CUR is dynamic minus released bytes and TOT all dynamic bytes, both in units of 10^6 bytes;
    // the videosurface lines use 2^20.
    used += zq_text_append(buffer + used, size - used, "MA DYN CUR=%.2fMB,TOT=%.2fMB,%L64u,%L64u\n",
                           double(stats.dynamic_bytes - stats.release_bytes) / 1000000.0,
                           double(stats.dynamic_bytes) / 1000000.0, stats.dynamic_count - stats.release_count,
                           stats.dynamic_count);
    used += zq_text_append(buffer + used, size - used, "MA STA %.2fMB,%L64u\n", double(stats.static_bytes) / 1000000.0,
                           stats.static_count);

    // The registry is copied under the lock and walked after release, so allocator statistics and
    // callbacks run without env->lock held.
    media_block_allocator* allocators[MEDIA_ENVIRONMENT_MAX_REGISTERED_BLOCK_ALLOCATORS];
    zq_lock(&env->lock);
    const int n = env->num_registered_block_allocators;
    memcpy(allocators, env->registered_block_allocators, sizeof(allocators[0]) * size_t(n));
    zq_unlock(&env->lock);
    for (int i = 0; i < n; i++) {
        media_block_allocator_stats s;
        media_block_allocator_get_stats(allocators[i], &s);
        // Bytes in use over bytes held: 30 MB of 40 MB gives E=75.0%. An allocator holding nothing
        // shows 100%.
        const double efficiency = s.bytes_held != 0 ? double(s.bytes_in_use) * 100.0 / double(s.bytes_held) : 100.0;
        used += zq_text_append(buffer + used, size - used,
                               "[%32s] %7.2fMB | %7.2fMB | %7.2fMB | E=%.1f%% TC=%.1f%% A=%u TA=%L64u IN C=%u TA=%L64u \n",
                               media_block_allocator_name(allocators[i]), double(s.bytes_in_use) / 1000000.0,
                               double(s.bytes_held) / 1000000.0, double(s.peak_bytes_held) / 1000000.0, efficiency,
                               double(s.reserved_percent), s.live_superblocks, s.superblocks_created,
                               s.outstanding_blocks, s.allocations);
    }

    uint32_t vs = 0, vs_max = 0, gpu = 0, gpu_max = 0;
    uint64_t vs_bytes = 0, vs_max_bytes = 0, gpu_bytes = 0, gpu_max_bytes = 0;
    if (g_hooks.videosurface_stats != nullptr)
        g_hooks.videosurface_stats(&vs, &vs_max, &vs_bytes, &vs_max_bytes, &gpu, &gpu_max, &gpu_bytes, &gpu_max_bytes);
    used += zq_text_append(buffer + used, size - used,
                           "Videosurfaces %u (max %u)\nVideosurface mem %.2fMB (max %.2fMB)\nGPU videosurfaces %u (max "
                           "%u)\nGPU videosurface mem %.2fMB (max %.2fMB)\n",
                           vs, vs_max, double(vs_bytes) / 1048576.0, double(vs_max_bytes) / 1048576.0, gpu, gpu_max,
                           double(gpu_bytes) / 1048576.0, double(gpu_max_bytes) / 1048576.0);
    uint32_t rtp = 0, rtp_max = 0;
    // Prints 0 (max 0) when the hook or the RTP context is absent, as the audio-frame line does
    // without a context.
    if (g_hooks.rtp_stats != nullptr && env->rtp != nullptr)
        g_hooks.rtp_stats(env->rtp, &rtp, &rtp_max);
    used += zq_text_append(buffer + used, size - used, "RTP packets %u (max %u)\n", rtp, rtp_max);
    uint32_t frames = 0, frames_max = 0;
    if (env->afc != nullptr)
        audioframe_get_stats(env->afc, &frames, &frames_max);
    used += zq_text_append(buffer + used, size - used, "Audioframes %u (max %u)\n", frames, frames_max);

    media_environment_stats_callback_t callbacks[MEDIA_ENVIRONMENT_MAX_STATS_CALLBACKS];
    void* contexts[MEDIA_ENVIRONMENT_MAX_STATS_CALLBACKS];
    zq_lock(&env->lock);
    const int m = env->num_registered_stats_callbacks;
    memcpy(callbacks, env->stats_callbacks, sizeof(callbacks[0]) * size_t(m));
    memcpy(contexts, env->stats_contexts, sizeof(contexts[0]) * size_t(m));
    zq_unlock(&env->lock);
    for (int i = 0; i < m; i++) {
        // The return is clamped to the remaining space: a callback claiming 150 bytes with 100
        // left advances used by only 100.
        const uint32_t added = callbacks[i](contexts[i], buffer + used, size - used);
        used += added < size - used ? added : size - used;
    }
    return used;
}

// Adds the allocator's live bytes (dynamic plus static minus released) to the bytes held by each
// registered block allocator; when getStats fails, only the block allocators count.
uint64_t media_environment_get_total_allocated(media_environment_t* environment, bool unused)
{
    (void)unused;
    media_environment_t* env = environment != nullptr ? environment : zq_media_get_default_media_environment();
    MemoryAllocatorProviderStats stats;
    MemoryAllocatorProviderStats tare;
    uint64_t total = 0;
    if (env->allocator->getStats(&stats, &tare))
        total = stats.dynamic_bytes + stats.static_bytes - stats.release_bytes;
    media_block_allocator* allocators[MEDIA_ENVIRONMENT_MAX_REGISTERED_BLOCK_ALLOCATORS];
    zq_lock(&env->lock);
    const int n = env->num_registered_block_allocators;
    memcpy(allocators, env->registered_block_allocators, sizeof(allocators[0]) * size_t(n));
    zq_unlock(&env->lock);
    for (int i = 0; i < n; i++) {
        media_block_allocator_stats s;
        media_block_allocator_get_stats(allocators[i], &s);
        total += s.bytes_held;
    }
    return total;
}

// A null environment does nothing. The default block allocator is upkept first and skipped in the
// registry loop, so it runs only once per call even when it is also registered.
void media_environment_periodic_stuff(media_environment_t* environment, bool force)
{
    if (environment == nullptr)
        return;
    media_environment_t* env = environment;
    media_block_allocator_periodic_stuff(env->block_allocator, force);
    media_block_allocator* allocators[MEDIA_ENVIRONMENT_MAX_REGISTERED_BLOCK_ALLOCATORS];
    zq_lock(&env->lock);
    const int n = env->num_registered_block_allocators;
    memcpy(allocators, env->registered_block_allocators, sizeof(allocators[0]) * size_t(n));
    zq_unlock(&env->lock);
    for (int i = 0; i < n; i++) {
        if (allocators[i] != env->block_allocator)
            media_block_allocator_periodic_stuff(allocators[i], force);
    }

    const uint64_t now = media_clock_millisecond(env->clock);
    const uint64_t rss = peak_rss_bytes();
    const uint64_t total = media_environment_get_total_allocated(env, false);
    // Uses the larger of peak RSS and the environment total, so either one passing the threshold
    // triggers a report.
    const uint64_t m = rss > total ? rss : total;
    if (!media_environment_detail::report_due(env, now, m, hardware_threads()))
        return;
    char text[4096];
    media_environment_get_stats(env, text, sizeof(text));
    zq_media_logf(0, 3,
                  "------ media environment report ------\npeak RSS=%.2fMB mf env tot=%.2fMB\n%s\n---- media "
                  "environment report end ----\n",
                  double(rss) / 1048576.0, double(total) / 1048576.0, text);
}
