// Framework instance: the process-wide table of instances, mf_init and the
// object table with its slot lookup.
#include "media/media_framework/engine/media_framework.h"

#include <cstring>
#include <new>

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/fonts/zq_font.h"
#include "media/ipp/ipp_stuff.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/misc/zq_cpu_placement.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/work_queue/work_queue.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/media_framework/engine/mf_blob.h"
#include "media/media_framework/engine/mf_crc32c.h"
#include "media/media_framework/engine/mf_internal.h"
#include "media/video/videosurface/videosurface.h"

// Instance-wide keepalive settings, set through mf_init options with relaxed atomic stores.
uint32_t mf_keepalive_failure_time_ms = 5000;
// Copied into each instance's keepalives_per_report when that instance is built.
uint32_t mf_keepalives_per_report_setting = 5;

namespace {

constexpr int kMfLog = 3;
constexpr int kLogInfo = 1;
constexpr int kLogError = 4;

// Null entries are free. A record is published here only once fully built, with a release store
// that pairs with the acquire loads in lookups.
mf_global_context* g_instances[MAX_MEDIA_FRAMEWORK_INSTANCES];
zq_lock_t g_table_lock;
// ensure_table_lock moves this from 0 to 2, so both locks are set up exactly once without needing
// a lock of their own.
int g_table_lock_state = 0;  // 0 none, 1 being set up, 2 ready
// mf_init runs one at a time, so its checks and its registration agree.
zq_lock_t g_init_lock;
// Holds the options of the first successful mf_init, which every later mf_init must match exactly.
// It fits 511 characters plus the terminator, and mf_init refuses anything longer.
char g_first_options[512];
bool g_have_first_options = false;

// The first caller wins the 0→1 compare-exchange, initialises both locks and then stores 2. Any
// caller that loses waits in 1 ms sleeps until it sees 2, so no caller can use a lock before it is
// set up.
void ensure_table_lock()
{
    if (__atomic_load_n(&g_table_lock_state, __ATOMIC_ACQUIRE) == 2)
        return;
    int expected = 0;
    if (__atomic_compare_exchange_n(&g_table_lock_state, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        zq_lock_init(&g_table_lock, "mf instance table");
        zq_lock_init(&g_init_lock, "mf init");
        __atomic_store_n(&g_table_lock_state, 2, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&g_table_lock_state, __ATOMIC_ACQUIRE) != 2)
        zq_sleep(1);
}

// The format attribute lets the compiler check the arguments against fmt as it does for printf.
void refuse(mf_status_callback_t callback, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats the reason into a buffer of MF_STATUS_TEXT_SIZE, logs it, and hands the same text to
// mf_catch_fire with the caller's status callback.
void refuse(mf_status_callback_t callback, const char* fmt, ...)
{
    char text[MF_STATUS_TEXT_SIZE];
    va_list arguments;
    va_start(arguments, fmt);
    zq_vsprintf(text, sizeof(text), fmt, arguments);
    va_end(arguments);
    zq_media_logf(kMfLog, kLogError, "mf_init refused: %s", text);
    mf_catch_fire(callback, text);
}

// For example, 512 has one set bit and passes, while 768 (two bits) and 0 fail.
bool is_power_of_two(uint32_t v)
{
    return v != 0 && __builtin_popcount(v) == 1;
}

// v must be non-zero because __builtin_clz(0) is undefined; mf_init calls this only after
// is_power_of_two has passed. For example, 512 has 22 leading zeros, giving 31 - 22 = 9.
int log2_u32(uint32_t v)
{
    return 31 - __builtin_clz(v);
}

// The list memory arrives as zeroed raw bytes, so each queue's LinkedList is constructed in place
// before use. Every slot records its own index and list number. Queue limits and trace_scheduling
// are copied from ctx, so ctx must have them set before this runs.
void object_list_init(mf_global_context* ctx, mf_object_list_t* list, int list_index)
{
    const uint64_t hr_frequency = mf_high_resolution_real_time_clock_frequency(ctx);
    for (int j = 0; j < MF_OBJECTS_PER_LIST; ++j) {
        mf_object_t* o = &list->slots[j];
        for (mf_message_queue_t& q : o->queues) {
            new (&q.messages) LinkedList<mf_message_t>();
            zq_lock_init(&q.lock, "mf object queue");
        }
        zq_lock_init(&o->lock, "mf object");
        mf_object_clear(o);
        o->index = uint16_t(j);
        o->list = uint16_t(list_index);
        o->activity = "never used";
        // One fiftieth of a second of high-resolution ticks, which is 20 ms.
        o->long_run_threshold = hr_frequency / 50;
        o->trace_scheduling = ctx->trace_scheduling ? 1 : 0;
        o->queue_limit[MF_QUEUE_DATA] = uint16_t(ctx->max_mq_data);
        o->queue_limit[MF_QUEUE_COMMAND] = uint16_t(ctx->max_mq_command);
        o->queue_limit[MF_QUEUE_INTERNAL] = uint16_t(ctx->max_mq_internal);
    }
    zq_lock_init(&list->periodic_run_lock, "mf periodic run");
    zq_lock_init(&list->deferred_schedule_lock, "mf deferred schedule");
    zq_lock_init(&list->periodic_tasks_lock, "mf periodic tasks");
    zq_lock_init(&list->list_lock, "mf object list");
    const uint64_t now = mf_native_clock_value(ctx);
    const uint64_t frequency = mf_native_clock_frequency(ctx);
    // Converts milliseconds to native ticks. For example, 5 ms at 10,000,000 ticks per second is
    // 50,000 ticks.
    list->periodic_run_check_interval = uint64_t(ctx->periodic_run_check_interval_ms) * frequency / 1000;
    // One two-hundredth of a second, which is 5 ms.
    list->deferred_schedule_check_interval = frequency / 200;
    uint32_t tasks_ms = 1000;
    // Read from the copy of the options kept in the environment, so that copy must be made before
    // the lists are built.
    parse_packed_parameter_string_u32(ctx->environment.configuration, "periodic_tasks_interval_ms", &tasks_ms);
    list->periodic_tasks_interval = uint64_t(tasks_ms) * frequency / 1000;
    // Spread the lists' checks so they do not all fall due together.
    list->next_periodic_run_check = now + list->periodic_run_check_interval * (zq_rand() % 16) / 16;
    // zq_rand() % 16 picks 0..15 sixteenths of the interval. For example, 8 with a 5 ms interval
    // puts the first check 2.5 ms from now.
    list->next_deferred_schedule_check = now + list->deferred_schedule_check_interval * (zq_rand() % 16) / 16;
    list->next_periodic_tasks_check = now + list->periodic_tasks_interval * (zq_rand() % 16) / 16;
    // The first periodic tasks fall due one full interval after the first check.
    list->periodic_tasks_due = list->next_periodic_tasks_check + list->periodic_tasks_interval;
    // Each list gets its own cache over the message allocator, so that allocator must exist before
    // the lists are initialised.
    list->message_cache = media_memory_cache_create(ctx->message_allocator, ctx->message_allocator, 8, "OL MB cache");
}

// A failed creation stops the process, so callers never receive null.
media_block_allocator* make_allocator(mf_global_context* ctx, const char* name, int per_superblock, int largest,
                                      bool numa)
{
    media_block_allocator* b =
        media_block_allocator_create(ctx->memory_allocator, name, per_superblock, largest, 0, numa);
    ZQ_FATAL_ASSERT(b!=0);
    return b;
}

// user_data is the instance handle given to mf_tx_packet_pacing_init. The instance is looked up on
// each delivery, and data is dropped if no instance has that handle or it has no data callback.
void pacing_deliver(uint64_t user_data, uint64_t object, const char* tag, const uint8_t* bytes, uint32_t length)
{
    mf_global_context* ctx = mf_get_global_context(user_data);
    if (ctx != nullptr && ctx->data_callback != nullptr)
        ctx->data_callback(ctx->handle, object, tag, bytes, length);
}

} // namespace

// Every check runs under g_init_lock before anything is allocated, so a refused call builds
// nothing. The record is registered only once fully built and before any thread starts. Options
// are parsed from the packed string, and an absent key keeps the default set just before the
// parse.
void mf_init(MemoryAllocator* memory_allocator, mf_status_callback_t status_callback,
             mf_data_callback_t data_callback, const char* name, mf_handle_t handle, const char* options,
             mf_comms_config_t* comms)
{
    ensure_table_lock();
    // This is the only refusal that just logs, since there is no callback to tell.
    if (status_callback == nullptr) {
        // Nothing could ever hear from this instance: refuse to start it.
        zq_media_logf(kMfLog, kLogError, "mf_init refused: no status callback (handle=0x%L64x)\n", handle);
        return;
    }
    ZQ_FATAL_ASSERT(memory_allocator);
    const char* opts = options != nullptr ? options : "";
    // Longer options could not be stored in g_first_options for later comparison.
    if (strlen(opts) >= sizeof(g_first_options)) {
        refuse(status_callback, "mf_init failed: options too long");
        return;
    }
    zq_lock(&g_init_lock);

    // The checks that would otherwise stop the process, made before anything is built.
    uint32_t max_blobs = 512;
    parse_packed_parameter_string_u32(opts, "max_blobs", &max_blobs);
    int32_t increment_ms = 2;
    parse_packed_parameter_string_s32(opts, "async_increment_ms", &increment_ms);
    int free_slot = -1;
    bool duplicate = false;
    // Holding g_init_lock from here to registration keeps another mf_init from claiming the same
    // free slot between this scan and the store.
    for (int i = 0; i < MAX_MEDIA_FRAMEWORK_INSTANCES; ++i) {
        mf_global_context* c = __atomic_load_n(&g_instances[i], __ATOMIC_ACQUIRE);
        if (c == nullptr) {
            if (free_slot < 0)
                free_slot = i;
        } else if (c->handle == handle) {
            duplicate = true;
        }
    }
    const char* failure = nullptr;
    char failure_text[MF_STATUS_TEXT_SIZE];
    // The first failing check decides the reported reason. For example, max_blobs=600 together
    // with a duplicate handle reports the power-of-two failure.
    if (!is_power_of_two(max_blobs)) {
        failure = "1==u32_popcount(global_context->max_blobs)";
    } else if (!((increment_ms > 0) && (increment_ms < 30))) {
        failure = "(increment_ms>0)&&(increment_ms<30)";
    } else if (duplicate) {
        zq_sprintf(failure_text, sizeof(failure_text), "mf duplicate handles 0x%L64x 0x%L64x\n", handle, handle);
        failure = failure_text;
    } else if (free_slot < 0) {
        failure = "i < MAX_MEDIA_FRAMEWORK_INSTANCES";
    } else if (g_have_first_options && strcmp(g_first_options, opts) != 0) {
        zq_sprintf(failure_text, sizeof(failure_text),
                   "Media framework attempted re-initialized with different config [%s] [%s]\n", g_first_options,
                   opts);
        failure = failure_text;
    }
    if (failure != nullptr) {
        // The lock is released before refuse, so it is not held while the status callback runs.
        zq_unlock(&g_init_lock);
        refuse(status_callback, "%s", failure);
        return;
    }

    // 1-3: CPU, thread layout and the instance-wide switches.
    zq_cpu_info_t cpu;
    zq_cpu_info(&cpu);
    media_environment_thread_config_t tc;
    zq_media_environment_determine_thread_config(&tc, opts);
    // Lock stripes are fixed once, before the process's first block allocator.
    if (!g_have_first_options && !zq_media_environment_is_initialised())
        media_block_allocator_set_concurrency(tc.num_groups, tc.num_sockets > 1);
    // Affinity defaults on only when the CPU is not virtualised. The set_affinity option can still
    // override it.
    bool set_affinity = cpu.virtualised == 0;
    bool low_memory = false;
    bool high_priority_audio_thread = false;
    bool long_run_time_fairness = true;
    parse_packed_parameter_string_bool(opts, "set_affinity", &set_affinity);
    parse_packed_parameter_string_bool(opts, "low_memory", &low_memory);
    parse_packed_parameter_string_bool(opts, "high_priority_audio_thread", &high_priority_audio_thread);
    parse_packed_parameter_string_bool(opts, "long_run_time_fairness", &long_run_time_fairness);
    // The current setting serves as the default, and it changes only if the option is present.
    uint32_t failures_before_exit = uint32_t(mf_get_sequential_keepalive_failures_before_exit());
    if (parse_packed_parameter_string_u32(opts, "sequential_keepalive_failures_before_exit", &failures_before_exit))
        mf_set_sequential_keepalive_failures_before_exit(int(failures_before_exit));
    uint32_t value = 0;
    if (parse_packed_parameter_string_u32(opts, "keepalive_failure_time_ms", &value))
        __atomic_store_n(&mf_keepalive_failure_time_ms, value, __ATOMIC_RELAXED);
    if (parse_packed_parameter_string_u32(opts, "keepalives_per_report", &value))
        __atomic_store_n(&mf_keepalives_per_report_setting, value, __ATOMIC_RELAXED);
    // The high-priority audio thread adds one worker to the thread configuration's count.
    const int num_workers = tc.num_threads + (high_priority_audio_thread ? 1 : 0);

    // 4: the instance record, sized for its workers.
    const uint32_t record_size =
        uint32_t(sizeof(mf_global_context) + sizeof(mf_worker_state_t) * uint32_t(num_workers > 1 ? num_workers - 1 : 0));
    // The 8 spare bytes let the start be rounded up to an 8-byte boundary and still fit
    // record_size.
    void* block = memory_allocator->allocateStatic(record_size + 8, name != nullptr ? name : "mf_global_context");
    if (block == nullptr) {
        zq_unlock(&g_init_lock);
        mf_catch_fire(status_callback, "mf_init failed: memory allocation failed");
        return;
    }
    // Rounds the address up to a multiple of 8. For example, 0x1003 becomes 0x1008.
    block = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + 7) & ~uintptr_t(7));
    memset(block, 0, record_size);
    mf_global_context* ctx = static_cast<mf_global_context*>(block);
    // The zeroed bytes are not constructed objects, so every MediaProfile is built in place here.
    new (&ctx->previous_profile_total) mf::MediaProfile();
    for (int i = 0; i < num_workers; ++i)
        new (&ctx->workers[i].media_profile) mf::MediaProfile();
    ctx->memory_allocator = memory_allocator;
    ctx->thread_config = tc;

    // 5: marker and the object table's size.
    ctx->marker = uint32_t(reinterpret_cast<uintptr_t>(&ctx->marker)) ^ 0xDEADBEEFu;
    ctx->num_schedulers = tc.num_groups;
    // The default is 8192 objects per scheduler group. The max_objects option overrides it.
    ctx->max_objects = 8192u * uint32_t(tc.num_groups);
    parse_packed_parameter_string_u32(opts, "max_objects", &ctx->max_objects);
    int32_t lists = 1;
    // Picks the smallest power of two with lists × 1024 ≥ max_objects. For example, 20000 gives
    // 32, since 16 × 1024 = 16384 is too few. The power of two matters because lookups pick a list
    // with the mask num_object_lists - 1.
    while (uint64_t(lists) * 1024 < ctx->max_objects)
        lists *= 2;
    ctx->num_object_lists = lists;
    // The 64 spare bytes allow rounding up to a 64-byte boundary. The assert keeps the size within
    // allocateStatic's 32-bit argument.
    const uint64_t lists_bytes = sizeof(mf_object_list_t) * uint64_t(lists) + 64;
    ZQ_FATAL_ASSERT(lists_bytes < 0xffffffffull);
    void* lists_block = memory_allocator->allocateStatic(uint32_t(lists_bytes), "mf_object_lists");
    ZQ_FATAL_ASSERT(lists_block!=0);
    lists_block = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(lists_block) + 63) & ~uintptr_t(63));
    memset(lists_block, 0, sizeof(mf_object_list_t) * size_t(lists));
    ctx->object_lists = static_cast<mf_object_list_t*>(lists_block);

    // 6-8: timing options, the general allocator, the clock and the contexts.
    ctx->periodic_run_check_interval_ms = 5;
    ctx->hp_timeout_ms = 5;
    parse_packed_parameter_string_s16(opts, "periodic_run_check_interval_ms", &ctx->periodic_run_check_interval_ms);
    parse_packed_parameter_string_s16(opts, "hp_timeout_ms", &ctx->hp_timeout_ms);
    // Zero or negative option values are raised to 1 ms.
    if (ctx->periodic_run_check_interval_ms < 1)
        ctx->periodic_run_check_interval_ms = 1;
    if (ctx->hp_timeout_ms < 1)
        ctx->hp_timeout_ms = 1;
    bool asynchronous = false;
    parse_packed_parameter_string_bool(opts, "asynchronous", &asynchronous);
    const bool numa = tc.num_sockets > 1;
    ctx->general_allocator = make_allocator(ctx, "mf_general_block_allocator", 4, 8 * 1024 * 1024, numa);
    ctx->clock = media_clock_create(ctx->general_allocator, cpu.mhz, asynchronous ? -1 : 0);
    ZQ_FATAL_ASSERT(ctx->clock!=0);
    ctx->rtp = rtp_init(memory_allocator, ctx->clock, "MF rtp context", 0);
    ctx->afc = audioframe_init(memory_allocator, "MF audioframe allocator", tc.num_groups);
    // This copy of the options is what later parsing reads, including object_list_init's
    // periodic_tasks_interval_ms.
    zq_string_copy(ctx->environment.configuration, sizeof(ctx->environment.configuration), opts);
    ctx->message_allocator = make_allocator(ctx, "MF msg alloc", 32, int(MF_MESSAGE_ALLOC_MAX), numa);
    ctx->data_block_allocator = make_allocator(ctx, "MF db alloc", 8, int(MF_DATA_BLOCK_ALLOC_MAX), numa);
    ctx->synchronize_allocator = make_allocator(ctx, "MF synchro alloc", 4, 512, numa);
    ctx->small_allocator = make_allocator(ctx, "MF small alloc", 4, 64 * 1024, numa);

    // 9: the embedded media environment becomes the process default.
    ctx->environment.allocator = memory_allocator;
    ctx->environment.block_allocator = ctx->general_allocator;
    ctx->environment.clock = ctx->clock;
    ctx->environment.rtp = ctx->rtp;
    ctx->environment.afc = ctx->afc;
    ctx->environment.cpu_info = cpu;
    ctx->environment.thread_config = tc;
    zq_lock_init(&ctx->environment.lock, "mf media environment");
    zq_lock_init(&ctx->housekeeping_lock, "mf housekeeping");
    // Only the first instance's environment becomes the process default; later instances keep
    // their own environment.
    if (!zq_media_environment_is_initialised())
        zq_media_set_default_media_environment(&ctx->environment);
    zq_media_environment_init(0, nullptr);

    // 10-11: services, then the blob table.
    ctx->font_job_queue = zq_font_thread_init(&ctx->environment, 6, "mf");
    ipp_init(&ctx->environment);
    videosurface_init(memory_allocator, memory_allocator, tc.num_groups, low_memory);
    work_queue_init(&ctx->environment);
    ctx->max_blobs = max_blobs;
    // mf_blob_init takes the log2 of the count. For example, 512 blobs pass 9.
    mf_blob_init(&ctx->environment, uint32_t(log2_u32(max_blobs)));

    // 12-14: handle, callbacks, clock step and queue limits.
    ctx->handle = handle;
    ctx->status_callback = status_callback;
    ctx->data_callback = data_callback;
    // Converts the step from milliseconds to native ticks, so it needs the clock built above. For
    // example, 2 ms at 10,000,000 Hz is 20,000 ticks.
    ctx->async_increment = uint64_t(increment_ms) * mf_native_clock_frequency(ctx) / 1000;
    ctx->max_mq_command = 32;
    ctx->max_mq_data = 256;
    ctx->max_mq_internal = 8;
    parse_packed_parameter_string_s16(opts, "max_mq_command", &ctx->max_mq_command);
    parse_packed_parameter_string_s16(opts, "max_mq_data", &ctx->max_mq_data);
    parse_packed_parameter_string_s16(opts, "max_mq_internal", &ctx->max_mq_internal);
    // Limits below 1 are raised to 1, because the values are copied into every slot's queue
    // limits.
    if (ctx->max_mq_command < 1)
        ctx->max_mq_command = 1;
    if (ctx->max_mq_data < 1)
        ctx->max_mq_data = 1;
    if (ctx->max_mq_internal < 1)
        ctx->max_mq_internal = 1;
    parse_packed_parameter_string_bool(opts, "trace_scheduling", &ctx->trace_scheduling);

    // 15: the object table.
    for (int i = 0; i < lists; ++i)
        object_list_init(ctx, &ctx->object_lists[i], i);

    // 16: keepalive cadence; keepalives are due at once.
    zq_lock_init(&ctx->async_time_lock, "mf async time");
    const uint64_t native_frequency = mf_native_clock_frequency(ctx);
    // One second of native ticks.
    ctx->keepalive_interval = native_frequency;
    // Setting the reference eight intervals in the past makes the first keepalive fall due
    // immediately.
    ctx->keepalive_reference_time = mf_native_clock_value(ctx) - 8 * native_frequency;
    ctx->keepalives_per_report = __atomic_load_n(&mf_keepalives_per_report_setting, __ATOMIC_RELAXED);
    // The count starts at the full report threshold, as if a full run of keepalives had already
    // passed.
    ctx->keepalives_since_report = ctx->keepalives_per_report;
    bool show_threads = false;
    parse_packed_parameter_string_bool(opts, "show_threads", &show_threads);
    if (show_threads) {
        zq_media_logf(kMfLog, kLogInfo, "MF max_objects: %d", int(ctx->max_objects));
        zq_media_logf(kMfLog, kLogInfo, "MF objects per list: %d\n", MF_OBJECTS_PER_LIST);
        zq_media_logf(kMfLog, kLogInfo, "MF num_object_lists: %d", int(ctx->num_object_lists));
        zq_media_logf(kMfLog, kLogInfo, "MF num_schedulers: %d", int(ctx->num_schedulers));
    }

    // 17: schedulers.
    void* schedulers = memory_allocator->allocateStatic(
        uint32_t(sizeof(mf_scheduler_state_t) * size_t(ctx->num_schedulers) + 64), "mf_schedulers");
    ZQ_FATAL_ASSERT(schedulers!=0);
    schedulers = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(schedulers) + 63) & ~uintptr_t(63));
    memset(schedulers, 0, sizeof(mf_scheduler_state_t) * size_t(ctx->num_schedulers));
    ctx->schedulers = static_cast<mf_scheduler_state_t*>(schedulers);
    for (int s = 0; s < ctx->num_schedulers; ++s) {
        mf_scheduler_init(ctx, s, &ctx->schedulers[s]);
        // Set after mf_scheduler_init, so the option's value replaces whatever the init left.
        ctx->schedulers[s].long_run_fairness = long_run_time_fairness;
    }

    // 18: pacing, CPU use, load management, report times, allocator registry.
    ctx->last_reported_async_time = 0;
    ctx->activity_state = 2;
    mf_tx_packet_pacing_init(&ctx->tx_pacing, pacing_deliver, handle, &ctx->environment);
    mf_cpu_usage_init(&ctx->cpu_usage);
    mf_load_management_init(&ctx->load_management, &ctx->environment);
    ctx->num_worker_threads = num_workers;
    ctx->last_housekeeping_time = mf_native_clock_value(ctx);
    ctx->last_report_time = mf_native_clock_value(ctx);
    ctx->last_report_time_hr = mf_hr_now(ctx);
    ctx->previous_profile_time = ctx->last_report_time_hr;
    // All five block allocators built above are registered with the instance's environment.
    media_block_allocator* registered[] = {ctx->general_allocator, ctx->message_allocator, ctx->data_block_allocator,
                                           ctx->synchronize_allocator, ctx->small_allocator};
    for (media_block_allocator* b : registered)
        media_environment_register_block_allocator(&ctx->environment, b);

    // 19: the remote layer's hooks.
    if (comms != nullptr) {
        if (comms->start != nullptr)
            comms->start(comms->start_argument);
        ctx->comms_poll = comms->poll;
        ctx->comms_report = comms->report;
        ctx->comms_user_data = comms->user_data;
    }

    mf_mark_atomic_words(ctx);

    // 12 (registration): from here on lookups by handle find the instance.
    zq_lock(&g_table_lock);
    __atomic_store_n(&g_instances[free_slot], ctx, __ATOMIC_RELEASE);
    zq_unlock(&g_table_lock);
    // Only a successful first call fixes the options that later calls must match.
    if (!g_have_first_options) {
        zq_string_copy(g_first_options, sizeof(g_first_options), opts);
        g_have_first_options = true;
    }
    zq_unlock(&g_init_lock);

    // 20-21: workers, then the monitor.
    for (int i = 0; i < num_workers; ++i)
        mf_worker_state_init(ctx, &ctx->workers[i], i);
    for (int i = 0; i < num_workers; ++i) {
        char thread_name[32];
        zq_sprintf(thread_name, sizeof(thread_name), "MF Thread %d", i);
        if (!zq_thread_start_numa_stack(mf_worker_thread_entry, &ctx->workers[i], ctx->workers[i].numa_node,
                                        8 * 1024 * 1024, thread_name)) {
            mf_catch_fire(status_callback, "mf_init failed: thread create failed");
            return;
        }
    }
    if (!zq_thread_start_impl(mf_monitor_thread_entry, ctx, "MF Monitor", __FILE__, __LINE__, "mf_init"))
        mf_catch_fire(status_callback, "mf_init failed: monitor thread create failed");

    // 22: debug commands.
    mf_register_debug_commands(ctx);
    zq_media_logf(kMfLog, kLogInfo, "mf_init() complete (handle=0x%L64x)", handle);
}

// Scans every slot without a lock, using acquire loads that pair with the release store in
// mf_init. It returns the instance with a matching handle, or null if there is none. mf_init
// refuses duplicate handles.
mf_global_context* mf_get_global_context(mf_handle_t handle)
{
    for (int i = 0; i < MAX_MEDIA_FRAMEWORK_INSTANCES; ++i) {
        mf_global_context* c = __atomic_load_n(&g_instances[i], __ATOMIC_ACQUIRE);
        if (c != nullptr && c->handle == handle)
            return c;
    }
    return nullptr;
}

bool mf_check_handle(mf_handle_t handle)
{
    return mf_get_global_context(handle) != nullptr;
}

// Recomputes the value from the marker's address. A mismatch raises a media assert naming the tag.
static void check_marker(mf_global_context* ctx, const char* tag)
{
    const uint32_t expected = uint32_t(reinterpret_cast<uintptr_t>(&ctx->marker)) ^ 0xDEADBEEFu;
    zq_media_assertf(ctx->marker == expected, "media marker check failed [%s; is %x expected %x]", tag, expected,
                     ctx->marker);
}

mf_handle_t mf_get_handle(mf_global_context* ctx)
{
    check_marker(ctx, "none");
    return ctx->handle;
}

// Sizes above the allocator's maximum return null, so only sizes within that limit reach the
// 32-bit cast.
void* mf_malloc(mf_global_context* ctx, uint64_t size, const char* tag)
{
    (void)tag;
    check_marker(ctx, "mf malloc");
    if (size > ctx->general_allocator->max_allocation_size)
        return nullptr;
    return media_block_alloc(ctx->general_allocator, uint32_t(size), nullptr);
}

void mf_free(mf_global_context* ctx, void* block)
{
    // Null returns before the marker check, so freeing null never touches ctx.
    if (block == nullptr)
        return;
    check_marker(ctx, "mf free");
    media_block_free(ctx->general_allocator, block);
}

MemoryAllocator* mf_get_memory_allocator(mf_global_context* ctx) { return ctx->memory_allocator; }
rtp_context* mf_get_rtp_context(mf_global_context* ctx) { return ctx->rtp; }
audioframe_context_t* mf_get_audioframe_context(mf_global_context* ctx) { return ctx->afc; }
// Returns the small allocator (blocks up to 64 KB), not the general one that mf_malloc uses.
media_block_allocator* mf_get_media_block_allocator(mf_global_context* ctx) { return ctx->small_allocator; }
media_environment* mf_get_media_environment(mf_global_context* ctx) { return &ctx->environment; }
media_clock* mf_get_media_clock(mf_global_context* ctx) { return ctx->clock; }
zq_font_job_queue_t* mf_get_font_job_queue(mf_global_context* ctx) { return ctx->font_job_queue; }
int mf_get_num_object_lists(mf_global_context* ctx) { return ctx->num_object_lists; }
mf_pipe_stats_t* mf_get_pipe_stats(mf_global_context* ctx) { return &ctx->pipe_stats; }

uint64_t mf_90khz_clock(mf_global_context* ctx) { return media_clock_90khz(ctx->clock); }
uint64_t mf_90khz_clock(mf_object_t* object) { return media_clock_90khz(object->framework->clock); }
uint64_t mf_millisecond_clock(mf_global_context* ctx) { return media_clock_millisecond(ctx->clock); }
uint64_t mf_native_clock_value(mf_global_context* ctx) { return media_clock_native_clock_value(ctx->clock); }
uint64_t mf_native_clock_frequency(mf_global_context* ctx) { return media_clock_native_clock_frequency(ctx->clock); }
uint64_t mf_high_resolution_real_time_clock(mf_global_context* ctx)
{
    return media_clock_high_resolution_real_time_clock(ctx->clock);
}
uint64_t mf_high_resolution_real_time_clock_frequency(mf_global_context* ctx)
{
    return media_clock_high_resolution_real_time_clock_frequency(ctx->clock);
}
void mf_sleep(mf_global_context* ctx, uint32_t ms) { media_clock_sleep(ctx->clock, ms); }

void mf_cpu_usage_init(mf_cpu_usage* usage)
{
    cpu_usage_init(&usage->usage);
    zq_lock_init(&usage->lock, "mf cpu usage");
}

void mf_cpu_usage_poll(mf_cpu_usage* usage)
{
    // Polling under the lock means cpu_figure never reads a half-updated sample.
    zq_lock(&usage->lock);
    cpu_usage_poll(&usage->usage);
    zq_unlock(&usage->lock);
}

namespace {

// One figure of the last sample, read under the sampler's lock.
float cpu_figure(mf_global_context* ctx, float (*get)(cpu_usage*))
{
    zq_lock(&ctx->cpu_usage.lock);
    const float value = get(&ctx->cpu_usage.usage);
    zq_unlock(&ctx->cpu_usage.lock);
    return value;
}

} // namespace

float mf_get_process_cpu_usage(mf_global_context* ctx) { return cpu_figure(ctx, get_process_cpu_usage); }
float mf_get_available_cpu(mf_global_context* ctx) { return cpu_figure(ctx, get_available_cpu); }
float mf_get_available_cpu_filtered_low(mf_global_context* ctx)
{
    return cpu_figure(ctx, get_available_cpu_filtered_low);
}
float mf_get_total_cpu(mf_global_context* ctx) { return cpu_figure(ctx, get_total_cpu); }
void mf_video_encoder_report_load(mf_global_context* ctx, uint32_t load)
{
    mf_load_management_video_encoder_report_load(&ctx->load_management, load);
}

// list must be below num_object_lists.
uint64_t* get_object_periodic_run_filter(mf_global_context* ctx, int list)
{
    return ctx->object_lists[list].periodic_run_filter;
}

uint64_t* get_object_deferred_schedule_filter(mf_global_context* ctx, int list)
{
    return ctx->object_lists[list].deferred_schedule_filter;
}

// The CRC32C of the handle picks a list with its low bits (e.g. c=0x1234567 with 32 lists gives
// 0x67 & 31 = 7). The same value then gives the first slot to probe, wrapping within the list;
// MF_OBJECTS_PER_LIST must be a power of two for this mask. The first slot holding the handle
// decides the result: null unless that slot is in use. Absent handles cost a scan of the whole
// list.
mf_object_t* mf_find_object(mf_global_context* ctx, mf_object_handle_t handle)
{
    if (ctx == nullptr || handle == 0)
        return nullptr;
    // No lock: a slot's handle and in-use flag are atomic, and a caller
    // checks the handle again under the object's lock before acting, as a
    // destroy can end the object just after any lookup. The list lock only
    // keeps two creates from claiming the same free slot.
    const uint32_t c = mf_crc32c_u64(handle);
    mf_object_list_t* list = &ctx->object_lists[c & uint32_t(ctx->num_object_lists - 1)];
    for (uint32_t k = 0; k < MF_OBJECTS_PER_LIST; ++k) {
        mf_object_t* o = &list->slots[(c + k) & (MF_OBJECTS_PER_LIST - 1)];
        if (__atomic_load_n(&o->handle, __ATOMIC_ACQUIRE) == handle)
            return __atomic_load_n(&o->status_in_use, __ATOMIC_ACQUIRE) ? o : nullptr;
    }
    return nullptr;
}

// Walks the same list and probe order as mf_find_object. Each free-looking slot is checked again
// under its own lock before it is claimed. Returns null when every slot in this list is in use;
// other lists are not tried.
mf_object_t* mf_object_slot_allocate(mf_global_context* ctx, mf_object_handle_t handle)
{
    const uint32_t c = mf_crc32c_u64(handle);
    mf_object_list_t* list = &ctx->object_lists[c & uint32_t(ctx->num_object_lists - 1)];
    mf_object_t* slot = nullptr;
    bool first_live = false;
    zq_lock(&list->list_lock);
    for (uint32_t k = 0; k < MF_OBJECTS_PER_LIST && slot == nullptr; ++k) {
        mf_object_t* o = &list->slots[(c + k) & (MF_OBJECTS_PER_LIST - 1)];
        if (__atomic_load_n(&o->status_in_use, __ATOMIC_ACQUIRE))
            continue;
        zq_lock(&o->lock);
        if (!o->status_in_use) {
            __atomic_store_n(&o->status_in_use, 1, __ATOMIC_RELEASE);
            // first_live is true only on the 0→1 change of the instance's live object count.
            first_live = __atomic_fetch_add(&ctx->objects_live, 1, __ATOMIC_ACQ_REL) == 0;
            o->activity = "creating";
            slot = o;
        }
        zq_unlock(&o->lock);
    }
    zq_unlock(&list->list_lock);
    // The polling workers of an instance without objects sleep until upkeep
    // (up to a second): the new object's periodic runs must not wait for it.
    if (first_live)
        mf_wake_idle_workers(ctx);
    return slot;
}

mf_object_t* mf_lookup_object(mf_handle_t framework, mf_object_handle_t handle)
{
    return mf_find_object(mf_get_global_context(framework), handle);
}

const char* mf_get_object_activity(mf_global_context* ctx, mf_object_handle_t handle)
{
    mf_object_t* o = mf_find_object(ctx, handle);
    // Returns null for an unknown handle or a slot that is no longer in use.
    return o != nullptr ? __atomic_load_n(&o->activity, __ATOMIC_RELAXED) : nullptr;
}

const char* mf_get_object_type(mf_global_context* ctx, mf_object_handle_t handle)
{
    mf_object_t* o = mf_find_object(ctx, handle);
    return o != nullptr ? __atomic_load_n(&o->call_table.name, __ATOMIC_RELAXED) : nullptr;
}

// Lists with no objects in use are skipped without locking. A slot counts only if it is both in
// use and created; its type name is copied under the slot's lock and compared after unlocking. An
// empty prefix matches every live object that has a type name, because strncmp with length 0
// returns 0.
int mf_debug_module_test_count_objects(mf_handle_t framework, const char* prefix)
{
    mf_global_context* ctx = mf_get_global_context(framework);
    if (ctx == nullptr || prefix == nullptr)
        return 0;
    const size_t n = strlen(prefix);
    int count = 0;
    for (int i = 0; i < ctx->num_object_lists; ++i) {
        mf_object_list_t* list = &ctx->object_lists[i];
        if (__atomic_load_n(&list->objects_in_use, __ATOMIC_RELAXED) == 0)
            continue;
        zq_lock(&list->list_lock);
        for (mf_object_t& o : list->slots) {
            zq_lock(&o.lock);
            const bool live = o.status_in_use && o.status_created;
            const char* type = o.call_table.name;
            zq_unlock(&o.lock);
            if (live && type != nullptr && strncmp(type, prefix, n) == 0)
                count++;
        }
        zq_unlock(&list->list_lock);
    }
    return count;
}

void mf_asynchronous_run(mf_global_context* ctx, uint64_t target_native)
{
    // Only records the target, with a release store, so a reader using an acquire load also sees
    // earlier writes.
    __atomic_store_n(&ctx->async_run_target, target_native, __ATOMIC_RELEASE);
}
