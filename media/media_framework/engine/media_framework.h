/*
 * Declares the engine's shared data model and its C-style entry points. An mf_global_context holds
 * the object lists, the schedulers with their run lists, the per-worker states, the allocators and
 * the callbacks. Each mf_object_t sits in a slot of an mf_object_list_t, keeps a call table by
 * value and three message queues, and points back to its instance through framework. Messages are
 * mf_message_t records chained into an mf_message_queue_t through an intrusive link, and payloads
 * travel as mf_data_block_t with an atomic count of holders. From outside, an instance is named by
 * an mf_handle_t and an object by an mf_object_handle_t.
 */
#pragma once
// The media framework engine: one instance runs media objects on its own
// worker threads. Work reaches an object only through its three bounded
// queues (data, command, internal); one worker at a time empties them. The
// controller hears back through a status callback (texts) and a data
// callback (tagged bytes). Instances live until the process ends.

#include <cstdint>

#include "common/include/linked_list/linked_list.h"
#include "common/include/zq_lock/zq_lock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/misc/zq_cpu_info.h"
#include "media/media_framework/engine/mf_load_management.h"
#include "media/media_framework/engine/mf_media_type_profile.h"
#include "media/mf_remote/mf_tx_packet_pacing.h"

// These forward declarations let the header name the types only through pointers, so including it
// does not pull in their definitions.
class MemoryAllocator;
struct media_block_allocator;
struct media_memory_cache;
struct media_clock;
struct rtp_context;
struct rtp_packet;
struct audioframe_context_t;
struct videosurface;
struct layout_info;
struct simple_network_emulator;
struct zq_font_job_queue_t;
struct ZqNativeSemaphoreImplementation;
struct audio_output_t;
struct audio_input_t;
struct video_output_t;
struct video_input_t;
struct rtp_output;
struct rtp_input;

// Both handle types are the same uint64_t, so the compiler cannot catch an instance handle passed
// where an object handle is due, or the reverse. Overloads such as mf_schedule_object tell their
// forms apart by pointer versus integer arguments, not by these names.
typedef uint64_t mf_handle_t;
typedef uint64_t mf_object_handle_t;

#define MAX_MEDIA_FRAMEWORK_INSTANCES 8
// MF_OBJECTS_PER_LIST also sizes the per-list bitmaps in mf_object_list_t: 2048 / 64 gives 32
// words of 64 bits.
#define MF_OBJECTS_PER_LIST 2048
#define MF_PROCESS_LIST_SIZE 8192
#define MF_MAX_REGISTERED_OBJECT_TYPES 32
// These are byte counts: 256 for a status text, 16384 for a report text, and 32 for the tag array
// that every mf_object_t carries.
#define MF_STATUS_TEXT_SIZE 256
#define MF_REPORT_TEXT_SIZE 16384
#define MF_TAG_SIZE 32

// Each kind has an explicit number, so the value a status callback receives does not depend on the
// order of this list.
typedef enum
{
    MF_STATUS_FATAL = 0,
    MF_STATUS_FRAMEWORK = 1,
    MF_STATUS_INFO = 2,
    MF_STATUS_ERROR = 3,
    MF_STATUS_PLEA = 4,
    MF_STATUS_REPORT = 5,
    MF_STATUS_TRACE = 6,
    MF_STATUS_ASYNC_TIME = 7,
    MF_STATUS_DETAILED_TRACE = 8,
    MF_STATUS_JSON_REPORT = 9
} mf_status_t;

// text is valid only during the call. For MF_STATUS_JSON_REPORT it is no text but
// the address of the report's nlohmann::json value (mf_json_report_text writes it out).
typedef void (*mf_status_callback_t)(mf_handle_t framework, mf_object_handle_t object, mf_status_t type,
                                     const char* text);
// The data callback takes the same first two arguments as the status callback, but its payload is
// a tagged byte range with a 32-bit length rather than a text.
typedef void (*mf_data_callback_t)(mf_handle_t framework, mf_object_handle_t object, const char* tag,
                                   const uint8_t* bytes, uint32_t length);

// poll, report and user_data match the context's comms_poll, comms_report and comms_user_data
// fields. start and start_argument have no field in mf_global_context. report writes into a
// caller's buffer of the given size for a period in microseconds and returns a uint32_t.
struct mf_comms_config_t
{
    void (*start)(void* argument);
    void* start_argument;
    void (*poll)(void* user_data);
    uint32_t (*report)(void* user_data, char* buffer, uint32_t size, uint64_t period_us);
    void* user_data;
};

// mf_message_t::type is a plain uint32_t, so it stores these values without the enum's type
// checking. NONE is 0, which is what a zero-filled message reads as.
typedef enum
{
    MF_MESSAGE_NONE = 0,
    MF_MESSAGE_CONTROL = 1,
    MF_MESSAGE_SYNCHRONIZE = 2,
    MF_MESSAGE_CREATE = 3,
    MF_MESSAGE_DESTROY = 4,
    MF_MESSAGE_RUN = 5,
    MF_MESSAGE_PERIODIC_RUN = 6,
    MF_MESSAGE_PERIODIC_TASKS = 7,
    MF_MESSAGE_RTP = 8,
    MF_MESSAGE_DATA = 9,
    MF_MESSAGE_SURFACE = 10
} mf_message_type_t;

struct mf_global_context;
struct mf_object_t;

// This block is handed to process_message and process_data of a call table. references_held is
// marked atomic, so more than one thread may hold the same block at once.
struct mf_data_block_t
{
    uint8_t* data;
    uint32_t length;
    int32_t references_held;  // atomic
};

// The constructor binds message_link to the message's own address, so a link taken from a
// LinkedList leads back to its message without a lookup.
struct mf_message_t
{
    explicit mf_message_t() : message_link(this) {}
    LinkedListLink<mf_message_t> message_link;
    uint32_t text_length;
    uint32_t size;
    // references is an atomic count like a data block's. mf_message_dereference and
    // mf_message_free are the two release calls declared below.
    int32_t references;  // atomic
    uint32_t type;
    // instance lets code holding only a message reach its context without resolving a handle.
    mf_global_context* instance;
    void* first;
    void* attachment;
    mf_object_handle_t handle;
    char* text;
};

// A type's table of entry points, passed to mf_register_object and looked up by name through
// mf_find_object_type. Every mf_object_t holds one by value, not by pointer.
struct mf_object_call_table_t
{
    const char* name;
    uint8_t priority;
    uint8_t notify_on_run;
    uint32_t notify_min_interval;
    // process_message gets a text with its length and an optional block. process_data and
    // process_rtp return bool, unlike process_message and process_surface.
    void (*process_message)(mf_global_context*, mf_object_t*, char* text, uint32_t length, mf_data_block_t* block);
    bool (*process_data)(mf_global_context*, mf_object_t*, mf_data_block_t* block);
    void (*process_surface)(mf_global_context*, mf_object_t*, videosurface* surface);
    bool (*process_rtp)(mf_global_context*, mf_object_t*, rtp_packet* packet);
    void (*run)(mf_global_context*, mf_object_t*);
    // periodic_run and periodic_tasks both receive the nominal time of the pass and return a
    // 64-bit value.
    uint64_t (*periodic_run)(mf_global_context*, mf_object_t*, uint64_t nominal_time);
    uint64_t (*periodic_tasks)(mf_global_context*, mf_object_t*, uint64_t nominal_time);
    void (*create)(mf_global_context*, mf_object_t*);
    void (*destroy)(mf_global_context*, mf_object_t*);
    // All port getters take a uint16_t index, so each kind has at most 65536 addressable ports.
    audio_output_t* (*get_audio_output)(mf_global_context*, mf_object_t*, uint16_t index);
    audio_input_t* (*get_audio_input)(mf_global_context*, mf_object_t*, uint16_t index);
    video_output_t* (*get_video_output)(mf_global_context*, mf_object_t*, uint16_t index);
    video_input_t* (*get_video_input)(mf_global_context*, mf_object_t*, uint16_t index);
    rtp_output* (*get_rtp_output)(mf_global_context*, mf_object_t*, uint16_t index);
    rtp_input* (*get_rtp_input)(mf_global_context*, mf_object_t*, uint16_t index);
    uint64_t media_type;
};

// Each queue carries its own lock and its owner's handle, so work on one of an object's queues
// needs no lock of the other two.
struct mf_message_queue_t
{
    LinkedList<mf_message_t> messages;
    mf_object_handle_t handle;
    zq_lock_t lock;
    uint32_t processed;  // atomic: messages handled
    uint32_t failed;
};

// A singly linked node; mf_object_t::notify points at the first node of an object's chain.
struct mf_notify_node_t
{
    mf_object_t* object;
    mf_notify_node_t* next;
};

// These values index mf_object_t::queues and queue_limit, both three entries long; any value
// outside 0 to 2 is out of range.
#define MF_QUEUE_DATA 0
#define MF_QUEUE_COMMAND 1
#define MF_QUEUE_INTERNAL 2

// The status_* flags are separate bytes rather than a bitfield, so writing one flag does not
// rewrite the others. busy_time and the skipped_* counters are marked atomic.
struct mf_object_t
{
    uint64_t last_run_time;
    uint64_t periodic_run_time;
    uint64_t periodic_run_interval;
    uint64_t periodic_tasks_time;
    uint64_t periodic_tasks_interval;
    uint64_t profile_start;
    uint64_t busy_time;  // atomic
    uint64_t last_notified_run;
    uint64_t notify_min_interval;
    uint64_t time_budget;
    uint64_t run_time;
    uint64_t long_run_threshold;
    zq_lock_t lock;
    uint8_t status_in_use;
    uint8_t queues_acquired;
    uint8_t status_create_submitted;
    uint8_t status_created;
    uint8_t status_running;
    uint8_t status_destroy_submitted;
    uint8_t status_destroyed;
    uint8_t scheduled;
    uint8_t scheduled_deferred;
    uint8_t run_attempted_while_running;
    uint8_t status_synchronizing;
    uint8_t scheduled_while_running;
    uint8_t deferred_rerun_requested;
    // handle is the 64-bit name the outside uses, while index and list are 16-bit.
    // MF_OBJECTS_PER_LIST (2048) fits well inside that range.
    mf_object_handle_t handle;
    mf_message_queue_t queues[3];
    mf_object_call_table_t call_table;
    uint32_t run_counter;
    uint32_t passes_run;
    uint32_t passes_refused_wrong_handle;
    uint32_t passes_refused_free;
    uint32_t sync_wait_count;
    uint32_t schedule_count;
    uint16_t index;
    uint16_t list;
    uint8_t media_flags;
    uint8_t content_profile;
    // There is one limit per queue. Being uint16_t, a limit tops out at 65535, while the context's
    // max_mq_data, max_mq_command and max_mq_internal are int16_t and so top out at 32767.
    uint16_t queue_limit[3];
    uint8_t priority;
    // The throttle fields are signed bytes, so levels run from -128 to 127 and can fall below
    // zero.
    int8_t throttle_priority;
    int8_t min_throttle_level;
    int8_t max_throttle_level;
    int8_t throttle_level;
    uint8_t synchronize_debug;
    uint8_t long_run;
    uint8_t trace_scheduling;
    uint32_t rl[5];
    uint32_t skipped_runs;            // atomic
    uint32_t skipped_periodic_runs;   // atomic
    uint32_t skipped_periodic_tasks;  // atomic
    mf_notify_node_t* notify;
    // state is untyped, so this struct depends on no object type's layout.
    void* state;
    const char* activity;
    // framework lets code that holds only an object reach its instance, as the mf_object_t*
    // overload of mf_90khz_clock takes no context.
    mf_global_context* framework;
    char tag[MF_TAG_SIZE];
};

// The slots are stored in place rather than through pointers, so one list holds 2048 full
// mf_object_t records and its size grows with that struct.
struct mf_object_list_t
{
    mf_object_t slots[MF_OBJECTS_PER_LIST];
    uint64_t periodic_run_filter[MF_OBJECTS_PER_LIST / 64];
    uint64_t deferred_schedule_filter[MF_OBJECTS_PER_LIST / 64];
    // The next_*_check fields and their intervals form three time/interval pairs, one each for
    // periodic runs, deferred scheduling and periodic tasks.
    uint64_t next_periodic_run_check;
    uint64_t periodic_run_check_interval;
    uint64_t next_deferred_schedule_check;
    uint64_t deferred_schedule_check_interval;
    uint64_t next_periodic_tasks_check;
    uint64_t periodic_tasks_interval;
    // atomic: native time of the next periodic-tasks pass, the regular one or
    // earlier when an object's periodic tasks asked to be called sooner
    uint64_t periodic_tasks_due;
    int32_t objects_in_use;
    // There are four separate locks, one for each kind of pass plus list_lock, so a holder of one
    // does not block a holder of another.
    zq_lock_t periodic_run_lock;
    zq_lock_t deferred_schedule_lock;
    zq_lock_t periodic_tasks_lock;
    zq_lock_t list_lock;
    // The message cache is per list, which matches the list argument of mf_allocate_message.
    media_memory_cache* message_cache;
};

// A process list holds object handles rather than pointers in a fixed array of
// MF_PROCESS_LIST_SIZE (8192) entries. Its read and write counts are atomic and 32-bit, and
// add_failures counts refused additions.
struct mf_process_list_t
{
    zq_lock_t lock;
    uint32_t write_count;  // atomic
    uint32_t read_count;   // atomic
    uint32_t add_failures; // atomic
    int32_t batch_size;
    uint64_t handles[MF_PROCESS_LIST_SIZE];
};

// Each scheduler has three run lists and one semaphore. The context holds num_schedulers of these,
// and each worker points at one through scheduler and scheduler_number.
struct mf_scheduler_state_t
{
    mf_process_list_t run_lists[3];
    ZqNativeSemaphoreImplementation* semaphore;
    int32_t threads_per_group;
    int32_t long_run_objects_running;  // atomic
    int32_t pending_wakeups;           // atomic
    uint32_t wakeups_posted;           // atomic
    int32_t awake_threads;             // atomic
    uint32_t fairness_deferrals;       // atomic
    int32_t first_housekeeping_list;
    int32_t housekeeping_list_count;
    int32_t numa_node;
    bool long_run_fairness;
    // saturated is a bool marked atomic, so it is read and written without the scheduler's locks.
    bool saturated;  // atomic
};

// media_keepalive_poke and media_keepalive_check act on this record. failure_threshold is the span
// measured against last_poke, and last_failure_report marks when a failure was last reported.
struct media_keepalive
{
    uint64_t last_poke;
    uint64_t last_failure_report;
    uint64_t failure_threshold;
    zq_lock_t lock;
    bool parked;  // atomic
};

// The role flags are stored separately, so first_in_group and not_first_in_group are two fields
// that can both be set.
struct mf_worker_state_t
{
    int32_t index;
    int32_t num_workers;
    int32_t scheduler_number;
    int32_t affinity_cpu;
    int32_t numa_node;
    bool set_affinity;
    bool set_numa;
    bool high_priority;
    bool first_in_group;
    bool reporter;
    bool not_first_in_group;
    bool object_housekeeping;
    bool general_housekeeping;
    mf_scheduler_state_t* scheduler;
    uint64_t busy_time;            // atomic
    uint32_t messages_processed;   // atomic
    uint32_t object_runs;          // atomic
    uint32_t keepalive_failures;   // atomic
    mf_object_handle_t current_object;  // atomic (read by the monitor)
    const char* current_type;           // atomic
    const char* activity;               // atomic
    uint32_t loop_count;                // atomic
    // Each worker keeps its own media profile, which
    // mf_thread_media_profile_object_process_callback receives as an untyped worker pointer.
    mf::MediaProfile media_profile;
    media_keepalive keepalive;
    mf_global_context* instance;
    ZqNativeSemaphoreImplementation* activity_semaphore;
    // The sleep of a first worker while the instance has no object, posted
    // by the first object; idle_wake_posted (atomic) keeps it to one post.
    ZqNativeSemaphoreImplementation* idle_semaphore;
    bool idle_wake_posted;
};

// Signed 64-bit totals. mf_get_pipe_stats returns a pointer to them, so callers read the live
// values.
struct mf_pipe_stats_t
{
    int64_t pipe_sinks;
    int64_t pipe_sources;
    int64_t transmit_time;
};

struct mf_cpu_usage
{
    cpu_usage usage;
    zq_lock_t lock;  // the monitor's samples against the reporter's reads
};

// workers is the last member and is allocated for more entries than declared. Nothing may follow
// it, sizeof(mf_global_context) counts only one worker, and the struct cannot be embedded or
// placed on the stack with more than one worker.
struct mf_global_context
{
    mf_handle_t handle;
    mf_status_callback_t status_callback;
    mf_data_callback_t data_callback;
    mf_object_list_t* object_lists;
    int32_t num_object_lists;
    uint32_t max_objects;
    uint32_t max_blobs;
    uint32_t marker;
    mf_tx_packet_pacing tx_pacing;
    int32_t num_schedulers;
    mf_scheduler_state_t* schedulers;
    media_clock* clock;
    MemoryAllocator* memory_allocator;
    // There are five block allocators: messages, data blocks, synchronize records, general and
    // small. mf_get_media_block_allocator hands out one of them.
    media_block_allocator* message_allocator;
    media_block_allocator* data_block_allocator;
    media_block_allocator* synchronize_allocator;
    media_block_allocator* general_allocator;
    media_block_allocator* small_allocator;
    rtp_context* rtp;
    audioframe_context_t* afc;
    zq_font_job_queue_t* font_job_queue;
    media_environment environment;
    mf_cpu_usage cpu_usage;
    mf_load_management load_management;
    mf::MediaProfile previous_profile_total;
    uint64_t previous_profile_time;
    // register_sent is an atomic flag that mf_send_register_message can read.
    bool register_sent;  // atomic
    bool rx_emulator_on;
    simple_network_emulator* rx_emulator;
    int32_t num_worker_threads;
    int16_t periodic_run_check_interval_ms;
    int16_t hp_timeout_ms;
    int32_t objects_live;  // atomic: slots in use; none lets the polling workers sleep long
    zq_lock_t async_time_lock;
    uint64_t last_housekeeping_time;
    zq_lock_t housekeeping_lock;
    uint64_t object_handle_check_mask;
    uint64_t object_handle_check_bits;
    // async_run_target is atomic because it is set through mf_asynchronous_run while workers read
    // it. async_increment and last_reported_async_time travel with it.
    uint64_t async_run_target;   // atomic
    uint64_t async_increment;
    uint64_t last_reported_async_time;
    uint64_t last_report_time;
    uint64_t last_report_time_hr;
    uint64_t keepalive_reference_time;
    uint64_t keepalive_interval;
    // keepalives_since_report counts toward keepalives_per_report, spacing reports by keepalive
    // intervals.
    uint32_t keepalives_per_report;
    uint32_t keepalives_since_report;
    // These signed 16-bit queue maxima are the instance-wide counterpart of each object's unsigned
    // queue_limit.
    int16_t max_mq_data;
    int16_t max_mq_command;
    int16_t max_mq_internal;
    // down and report_requested are marked atomic, so threads test them without a lock.
    bool down;               // atomic
    bool extra_debug;
    bool report_requested;   // atomic
    bool trace_scheduling;
    int32_t activity_state;  // atomic
    mf_pipe_stats_t pipe_stats;
    void (*comms_poll)(void* user_data);
    uint32_t (*comms_report)(void* user_data, char* buffer, uint32_t size, uint64_t period_us);
    void* comms_user_data;
    uint64_t last_ping_time;
    uint32_t last_ping_sequence;
    media_environment_thread_config_t thread_config;
    mf_worker_state_t workers[1];  // sized for num_worker_threads at allocation
};

// ---- instance ----
void mf_init(MemoryAllocator* memory_allocator, mf_status_callback_t status_callback,
             mf_data_callback_t data_callback, const char* name, mf_handle_t handle, const char* options,
             mf_comms_config_t* comms);
// mf_get_global_context and mf_get_handle map between an mf_handle_t and its context in both
// directions, and mf_check_handle answers with a bool whether a handle is usable.
mf_global_context* mf_get_global_context(mf_handle_t handle);
bool mf_check_handle(mf_handle_t handle);
mf_handle_t mf_get_handle(mf_global_context* ctx);
// Allocation goes through the instance with a text tag per block. Free blocks with mf_free on the
// same context.
void* mf_malloc(mf_global_context* ctx, uint64_t size, const char* tag);
void mf_free(mf_global_context* ctx, void* block);

MemoryAllocator* mf_get_memory_allocator(mf_global_context* ctx);
rtp_context* mf_get_rtp_context(mf_global_context* ctx);
audioframe_context_t* mf_get_audioframe_context(mf_global_context* ctx);
media_block_allocator* mf_get_media_block_allocator(mf_global_context* ctx);
media_environment* mf_get_media_environment(mf_global_context* ctx);
media_clock* mf_get_media_clock(mf_global_context* ctx);
zq_font_job_queue_t* mf_get_font_job_queue(mf_global_context* ctx);
int mf_get_num_object_lists(mf_global_context* ctx);
mf_pipe_stats_t* mf_get_pipe_stats(mf_global_context* ctx);

uint64_t mf_90khz_clock(mf_global_context* ctx);
// This overload takes an object and reaches its clock through the object's framework pointer
// instead of a context argument.
uint64_t mf_90khz_clock(mf_object_t* object);
uint64_t mf_millisecond_clock(mf_global_context* ctx);
uint64_t mf_native_clock_value(mf_global_context* ctx);
uint64_t mf_native_clock_frequency(mf_global_context* ctx);
uint64_t mf_high_resolution_real_time_clock(mf_global_context* ctx);
uint64_t mf_high_resolution_real_time_clock_frequency(mf_global_context* ctx);
void mf_sleep(mf_global_context* ctx, uint32_t ms);

void mf_cpu_usage_init(mf_cpu_usage* usage);
// mf_cpu_usage_poll samples into the struct that the mf_get_* CPU readers use; the struct's lock
// keeps the two apart.
void mf_cpu_usage_poll(mf_cpu_usage* usage);
float mf_get_process_cpu_usage(mf_global_context* ctx);
float mf_get_available_cpu(mf_global_context* ctx);
float mf_get_available_cpu_filtered_low(mf_global_context* ctx);
float mf_get_total_cpu(mf_global_context* ctx);
void mf_video_encoder_report_load(mf_global_context* ctx, uint32_t load);

// Each getter returns the base of one list's bitmap of MF_OBJECTS_PER_LIST / 64 = 32 words.
uint64_t* get_object_periodic_run_filter(mf_global_context* ctx, int list);
uint64_t* get_object_deferred_schedule_filter(mf_global_context* ctx, int list);
mf_object_t* mf_find_object(mf_global_context* ctx, mf_object_handle_t handle);
// mf_find_object and mf_object_slot_allocate work inside one context, while mf_lookup_object
// starts from an instance handle.
mf_object_t* mf_object_slot_allocate(mf_global_context* ctx, mf_object_handle_t handle);
mf_object_t* mf_lookup_object(mf_handle_t framework, mf_object_handle_t handle);
const char* mf_get_object_activity(mf_global_context* ctx, mf_object_handle_t handle);
const char* mf_get_object_type(mf_global_context* ctx, mf_object_handle_t handle);
int mf_debug_module_test_count_objects(mf_handle_t framework, const char* prefix);

// Target of the asynchronous clock: it advances only while at or below it.
void mf_asynchronous_run(mf_global_context* ctx, uint64_t target_native);

// ---- status and data ----
void mf_infof(mf_global_context* ctx, mf_object_handle_t object, const char* fmt, ...);
// These are printf-style, each a variadic format with arguments, and each is tied to an object
// handle.
void mf_errorf(mf_global_context* ctx, mf_object_handle_t object, const char* fmt, ...);
void mf_tracef(mf_global_context* ctx, mf_object_handle_t object, const char* fmt, ...);
void mf_detailed_tracef(mf_global_context* ctx, mf_object_handle_t object, const char* fmt, ...);
void mf_send_plea(mf_global_context* ctx, mf_object_handle_t object, const char* text);
void mf_send_pleaf(mf_global_context* ctx, mf_object_handle_t object, const char* fmt, ...);
void mf_send_report(mf_global_context* ctx, mf_object_handle_t object, const char* text);
void mf_send_reportf(mf_global_context* ctx, mf_object_handle_t object, const char* fmt, ...);
void mf_trace(void* instance, mf_object_handle_t object, const char* fmt, ...);
void mf_catch_fire(mf_global_context* ctx, mf_object_handle_t object, const char* text);
// This overload needs only a status callback, so it can report without a context.
void mf_catch_fire(mf_status_callback_t callback, const char* text);
void mf_send_register_message(mf_global_context* ctx);
void mf_send_keepalive(mf_global_context* ctx);
void mf_send_general_report(mf_global_context* ctx);

// mf_dispatch_data takes an arbitrary tag, while the mf_dispatch_* forms below each name their
// kind of data and take int lengths.
void mf_dispatch_data(mf_global_context* ctx, mf_object_handle_t object, const char* tag, uint8_t* bytes,
                      uint32_t length);
void mf_dispatch_layout_info(mf_global_context* ctx, mf_object_handle_t object, layout_info* info);
void mf_dispatch_lipsync_data(mf_global_context* ctx, mf_object_handle_t object, uint8_t* bytes, int length);
void mf_dispatch_lipsync_data(mf_global_context* ctx, mf_object_handle_t object, uint8_t* bytes, int length,
                              int unused);
void mf_dispatch_application_data(mf_global_context* ctx, mf_object_handle_t object, uint8_t* bytes, int length);
void mf_dispatch_rdp_data(mf_global_context* ctx, mf_object_handle_t object, uint8_t* bytes, int length);
void mf_dispatch_snapshot(mf_global_context* ctx, mf_object_handle_t object, uint8_t* bytes, int length);
void mf_dispatch_nal(mf_global_context* ctx, mf_object_handle_t object, uint8_t* bytes, int length);
void mf_dispatch_local_data(mf_global_context* ctx, mf_object_handle_t object, uint64_t a, uint64_t b,
                            uint8_t* bytes, int length);
void mf_send_zq_media_control(mf_global_context* ctx, mf_object_handle_t object, uint32_t ssrc, uint8_t* bytes,
                              int length);
void mf_dispatch_rtp(mf_global_context* ctx, mf_object_handle_t object, rtp_packet* packet);

// ---- scheduler and workers ----
void mf_schedule_object(mf_global_context* ctx, mf_object_t* object, uint32_t unused);
// The handle form resolves both the instance and the object from integers, while the pointer form
// above needs a context and an object already found.
void mf_schedule_object(mf_handle_t framework, mf_object_handle_t handle, uint32_t unused);
void mf_schedule_object_deferred(mf_global_context* ctx, mf_object_t* object);
void mf_object_schedule_deferred_rerun(mf_global_context* ctx, mf_object_t* object);
// mf_process_list_add reports refusal by returning false. mf_process_list_take writes handles to
// out and returns an int.
bool mf_process_list_add(mf_process_list_t* list, mf_object_handle_t handle);
int mf_process_list_take(mf_process_list_t* list, mf_object_handle_t* out);
void mf_set_power_state(mf_global_context* ctx, int state);
void mf_thread_media_profile_object_process_callback(void* worker, const mf_object_t& object, uint64_t time);
int mf_scheduler_debug(mf_global_context* ctx, int index, char* buffer, int size);
int mf_scheduler_debug(mf_global_context* ctx, mf_object_t* object, char* buffer, int size);
int mf_scheduler_debug(mf_global_context* ctx, char* buffer, int size);
// A worker thread's entry point; all of its settings come from its mf_worker_state_t.
void mf_worker_thread(mf_worker_state_t* worker);

// ---- monitor ----
void media_keepalive_poke(media_keepalive* k);
// media_keepalive_check returns an int. The exit threshold read and written below is a count of
// consecutive keepalive failures.
int media_keepalive_check(media_keepalive* k);
int mf_get_sequential_keepalive_failures_before_exit();
void mf_set_sequential_keepalive_failures_before_exit(int value);
void mf_monitor_thread(mf_global_context* ctx);

// ---- messages, data blocks, data entry, debugging ----
mf_message_t* mf_allocate_message(mf_global_context* ctx, uint32_t size, uint32_t list);
void mf_message_check(mf_global_context* ctx, mf_message_t* message);
void mf_message_dereference(mf_message_t* message);
void mf_message_free(mf_message_t* message);
// Null when the bytes cannot fit the data-block allocator's largest block.
mf_data_block_t* mf_data_block_create(mf_global_context* ctx, const uint8_t* bytes, uint32_t length,
                                      const char* name);
void mf_data_block_reference(mf_global_context* ctx, mf_data_block_t* block);
void mf_data_block_destroy(mf_global_context* ctx, mf_data_block_t* block);
// The rtp flag chooses how the bytes are treated, matching mf_object_post_data's flag of the same
// name.
void mf_data(mf_handle_t framework, mf_object_handle_t object, const uint8_t* bytes, uint32_t length, bool rtp);
void mf_enable_rx_network_emulator(mf_handle_t framework, bool on);
simple_network_emulator* mf_get_rx_ne(mf_handle_t framework);
void mf_enable_tx_network_emulator(mf_handle_t framework, bool on);
simple_network_emulator* mf_get_tx_ne(mf_handle_t framework);
void mf_rx_ne_callback(void* instance, const uint8_t* bytes, uint32_t length, const uint8_t* meta,
                       uint32_t meta_length, const char* kind);
void mf_dump_debug(mf_global_context* ctx);
void mf_dump_debug(mf_handle_t framework);
// The signature fits a debug command hook: a context value, a print function, an argc/argv pair
// and user data, with a bool result.
bool mf_status_debug_command(unsigned long context, void (*print)(unsigned long, const char*, ...), int argc,
                             const char** argv, void* user_data);
void mf_debug_output(mf_handle_t framework, const char* fmt, ...);
void mf_timeout(mf_global_context* ctx, mf_object_t* object);
videosurface* mf_provide_surface(mf_handle_t framework, mf_object_handle_t object, uint64_t time, int a, int b);
// Fills the caller's profile by reference and answers with a bool.
bool mf_media_profile_atomic_fetch(mf_handle_t framework, mf::MediaProfile& profile);
void mf_set_debug_file_path(const char* path, const char* company_name);
// Counters of refusals that never reach a caller: oversized texts, payloads and blocks.
uint32_t mf_get_oversize_refusals();

// ---- objects and queues ----
bool mf_object_post_message(mf_global_context* ctx, mf_object_t* object, mf_object_handle_t handle, uint32_t type,
                            const char* text, uint32_t text_length, void* first, void* attachment,
                            bool respect_limit);
// respect_limit decides whether the object's per-queue limit applies to this post.
void mf_object_post_run(mf_global_context* ctx, mf_object_t* object, bool respect_limit);
void mf_object_post_periodic_run(mf_global_context* ctx, mf_object_t* object);
void mf_object_post_periodic_tasks(mf_global_context* ctx, mf_object_t* object);
void mf_object_post_data(mf_global_context* ctx, mf_object_t* object, mf_object_handle_t handle,
                         const uint8_t* bytes, uint32_t length, bool rtp);
void mf_object_post_data(mf_handle_t framework, mf_object_handle_t handle, const uint8_t* bytes, uint32_t length);
void mf_object_post_surface(mf_handle_t framework, mf_object_handle_t handle, videosurface* surface);
// queue takes one of the MF_QUEUE_* values, and counter receives a count from the call.
bool mf_object_process_messages(mf_global_context* ctx, mf_object_t* object, uint32_t* counter, int queue,
                                void* profile);
void mf_object_clear(mf_object_t* object);
int mf_message_queue_clear(mf_global_context* ctx, mf_message_queue_t* queue);
void mf_object_deferred_schedule_filter_setbit(mf_global_context* ctx, mf_object_t* object, bool flag);
void mf_object_check_profile(mf_global_context* ctx, mf_object_t* object);
uint32_t mf_object_get_message_skip_report(mf_object_t* object, char* buffer, uint32_t size);
uint32_t mf_object_debug(mf_global_context* ctx, mf_object_t* object, char* buffer, uint32_t size);
void mf_object_error_dump(mf_object_t* object);
void mf_object_notify(mf_global_context* ctx, mf_object_t* object);
// The control plane's handling of a synchronize message (its record rides in
// the message's first pointer): true when the message is consumed, false when
// the object waits at it (the message goes back to the head of the queue).
typedef bool (*mf_synchronize_handler_t)(mf_global_context* ctx, mf_object_t* object, void* record);
// The setter takes no context, so a single handler serves every instance in the process.
void mf_set_synchronize_handler(mf_synchronize_handler_t handler);

// Claims a slot for a new object and posts its create message; false (with an
// error status) when the handle is 0 or live already, or no slot is free.
bool mf_object_submit_create(mf_global_context* ctx, mf_object_handle_t handle, const char* type_name,
                             const char* tag);
// Marks the object for destruction and posts its destroy message.
bool mf_object_submit_destroy(mf_global_context* ctx, mf_object_handle_t handle);
// Posts one control text (with an optional payload) to an object.
bool mf_object_submit_control(mf_global_context* ctx, mf_object_handle_t handle, const char* text,
                              uint32_t length, const uint8_t* payload, uint32_t payload_length);

// ---- object-type registry ----
bool mf_register_object(const mf_object_call_table_t* table);
// mf_register_object adds a table, mf_find_object_type looks one up by name, and
// mf_get_num_object_types with mf_get_registered_object_type walks the tables by position.
void mf_load();
const mf_object_call_table_t* mf_find_object_type(const char* name);
int mf_get_num_object_types();
// The table registered at position index, or null.
const mf_object_call_table_t* mf_get_registered_object_type(int index);
