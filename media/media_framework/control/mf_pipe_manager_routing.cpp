// The pipe manager's routing entries, its two small parsers, the managers'
// life cycle, host registration and the statistics report.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/include/media_marker.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_framework/control/mf_control.h"
#include "media/media_framework/control/mf_control_text.h"
#include "media/media_framework/control/mf_pipe_manager_internal.h"
#include "media/mf_remote/mf_remote_control.h"

namespace {

// Process-wide default manager, built once by mf_pipe_manager_default. g_creating picks the single
// builder by compare-and-swap, and g_ready is published with release order only after
// g_pipe_manager is set.
mf_pipe_manager_t* g_pipe_manager = nullptr;
int g_creating = 0;  // atomic
int g_ready = 0;     // atomic

// A null manager means the process default, so each public entry point here accepts nullptr. The
// marker is checked on every resolution, before the mutex is touched.
mf_pipe_manager_t* resolve(mf_pipe_manager_t* manager)
{
    mf_pipe_manager_t* m = manager != nullptr ? manager : mf_pipe_manager_default();
    media_marker_check(&m->marker, "pipe manager");
    return m;
}

// 0 "yes", 1 "no", 2 any other word.
uint8_t yes_no(const char* value)
{
    // Matching is exact and case-sensitive, so Yes counts as another word.
    if (strcmp(value, "yes") == 0)
        return 0;
    if (strcmp(value, "no") == 0)
        return 1;
    return 2;
}

// Lets the pipe manager act on the first line of the text before the same text goes on, unchanged,
// to the remote or local control path. The forward happens whether or not the manager recognised
// the text, and also when the heap copy cannot be made. Object 0 is checked for a destroy message,
// and any other object for an output_pane message.
void control_internal(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                      const uint8_t* payload, uint32_t payload_length, mf_pipe_manager_t* manager, bool remote)
{
    mf_control_init();
    // Null text with a nonzero length is dropped without forwarding. Null text with length 0 skips
    // the parse and is still forwarded.
    if (text == nullptr && length != 0)
        return;
    // Only the first line decides whether the manager looks further: parse a
    // heap copy, the caller's text goes on unchanged.
    if (length > 0) {
        std::unique_ptr<char[]> copy(new (std::nothrow) char[size_t(length) + 1]);
        if (copy) {
            memcpy(copy.get(), text, length);
            // The parsers write NUL bytes into the buffer they are given, so they need a writable,
            // terminated copy; this keeps the caller's text intact for the forward.
            copy[length] = '\0';
            if (object == 0) {
                mf_pipe_manager_global_message_t m;
                if (mf_process_pipe_manager_global_message(nullptr, 0, &m, copy.get(), length)) {
                    mf_pipe_manager_t* pm = resolve(manager);
                    zq_native_mutex_lock(pm->mutex);
                    // m.handle stays 0 when the destroy text carried no parsable handle parameter.
                    mf_pipe_manager_destroy_object(pm, framework, m.handle);
                    zq_native_mutex_unlock(pm->mutex);
                }
            } else {
                mf_pipe_manager_object_message_t m;
                if (mf_process_pipe_manager_object_message(nullptr, 0, &m, copy.get(), length)) {
                    uint8_t flags = 0;
                    // Each answer is 0 for yes, so a bit is set only for a channel explicitly
                    // answered yes. For example, centre yes, left no, right yes and content maybe
                    // give 1 | 4 = 5.
                    if (m.filtered)
                        flags = uint8_t((m.centre == 0 ? 1 : 0) | (m.left == 0 ? 2 : 0) | (m.right == 0 ? 4 : 0) |
                                        (m.content == 0 ? 8 : 0));
                    mf_pipe_manager_t* pm = resolve(manager);
                    zq_native_mutex_lock(pm->mutex);
                    // An unfiltered message passes uid 0 and flags 0, whatever the text held.
                    mf_pipe_manager_set_output_filter(pm, framework, object, m.producer_index, m.filtered,
                                                      m.filtered ? m.uid : 0, flags);
                    zq_native_mutex_unlock(pm->mutex);
                }
            }
        }
    }
    if (remote)
        mf_remote_control_internal(framework, object, text, length, payload, payload_length);
    else
        mf_control_internal(framework, object, text, length, payload, payload_length);
}

} // namespace

// Allocates the manager from the given allocator, which it keeps for later records and for its own
// release. Failure to allocate, or to create the mutex, is fatal. A null name labels both the
// block and the name field as unnamed pipe manager.
mf_pipe_manager_t* mf_pipe_manager_create(MemoryAllocator* allocator, const char* name)
{
    void* block = allocator->allocateDynamic(uint32_t(sizeof(mf_pipe_manager_t)),
                                             name != nullptr ? name : "unnamed pipe manager");
    ZQ_FATAL_ASSERT(block != nullptr);
    // Zeroing leaves hosts empty, stats at zero and logging off before the remaining fields are
    // set.
    memset(block, 0, sizeof(mf_pipe_manager_t));
    mf_pipe_manager_t* m = static_cast<mf_pipe_manager_t*>(block);
    m->allocator = allocator;
    m->next_pipe_id = 0x8000000000000000ull;
    m->mutex = zq_native_mutex_create(true);
    ZQ_FATAL_ASSERT(m->mutex != nullptr);
    zq_string_copy(m->name, sizeof(m->name), name != nullptr ? name : "unnamed pipe manager");
    // The marker is initialised last, once every other field is in place.
    media_marker_init(&m->marker);
    return m;
}

// Every host must already be gone or the process stops. The marker is set dead before the memory
// goes back to the manager's own allocator.
void mf_pipe_manager_destroy(mf_pipe_manager_t* m)
{
    ZQ_FATAL_ASSERT(m != nullptr);
    media_marker_check(&m->marker, "pipe manager");
    ZQ_FATAL_ASSERT(m->hosts == nullptr);
    zq_native_mutex_destroy(m->mutex);
    m->marker = MEDIA_MARKER_DEAD;
    m->allocator->releaseDynamic(m);
}

mf_pipe_manager_t* mf_pipe_manager_default()
{
    // Fast path: once g_ready is seen with acquire order, g_pipe_manager is fully built.
    if (__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE))
        return g_pipe_manager;
    int expected = 0;
    // Only the caller that moves g_creating from 0 to 1 builds the allocators and the manager.
    // Every other first-time caller sleeps in 1 ms steps until g_ready is set, with no timeout.
    if (__atomic_compare_exchange_n(&g_creating, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        ZQ_FATAL_ASSERT(g_pipe_manager == nullptr);
        MemoryAllocatorProviderBasic* basic = MemoryAllocatorProviderBasic::Create(16);
        ZQ_FATAL_ASSERT(basic != nullptr);
        MemoryAllocatorProviderAdvanced* advanced = MemoryAllocatorProviderAdvanced::Create(basic, "pipe manager allocator");
        ZQ_FATAL_ASSERT(advanced != nullptr);
        g_pipe_manager = mf_pipe_manager_create(advanced, "default pipe manager");
        zq_barrier();
        __atomic_store_n(&g_ready, 1, __ATOMIC_RELEASE);
    } else {
        while (!__atomic_load_n(&g_ready, __ATOMIC_ACQUIRE))
            zq_sleep(1);
    }
    ZQ_FATAL_ASSERT(g_pipe_manager != nullptr);
    return g_pipe_manager;
}

void mf_pipe_manager_init()
{
    mf_pipe_manager_default();
    mf_control_init();
}

// Adds a host record under the mutex. A host already listed is not added again; instead it is
// counted in registerAlreadyRegistered, which feeds the error total. A new record is zeroed, so
// its source, sink and sleeping-sink lists start empty.
void mf_pipe_manager_register_host(mf_handle_t host, mf_pipe_manager_t* manager)
{
    mf_pipe_manager_t* m = resolve(manager);
    zq_native_mutex_lock(m->mutex);
    if (m->logging)
        zq_printf("mf_pipe_manager: register host %L64x\n", host);
    for (mf_host_shadow_t* h = m->hosts; h != nullptr; h = h->next) {
        if (h->host == host) {
            if (m->logging)
                zq_printf("mf_pipe_manager: register already registered (%L64x)\n", host);
            m->stats.registerAlreadyRegistered++;
            zq_native_mutex_unlock(m->mutex);
            return;
        }
    }
    // Allocation failure here is fatal rather than reported.
    mf_host_shadow_t* h = static_cast<mf_host_shadow_t*>(m->allocator->allocateDynamic(uint32_t(sizeof(mf_host_shadow_t)), "pipe manager host"));
    ZQ_FATAL_ASSERT(h != nullptr);
    memset(static_cast<void*>(h), 0, sizeof(*h));
    h->host = host;
    media_marker_init(&h->marker);
    h->next = m->hosts;
    m->hosts = h;
    m->stats.hostsAdded++;
    zq_native_mutex_unlock(m->mutex);
}

void mf_pipe_manager_control(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                             const uint8_t* payload, uint32_t payload_length, mf_pipe_manager_t* manager)
{
    control_internal(framework, object, text, length, payload, payload_length, manager, false);
}

void mf_pipe_manager_remote_control(mf_handle_t framework, mf_object_handle_t object, const char* text,
                                    uint32_t length, const uint8_t* payload, uint32_t payload_length,
                                    mf_pipe_manager_t* manager)
{
    control_internal(framework, object, text, length, payload, payload_length, manager, true);
}

// Two-framework form: only connect and disconnect texts are acted on, with the producer end in
// producer_framework and the consumer end in consumer_framework. Unlike the single-object forms,
// this one forwards the text nowhere. A failed copy allocation drops the text silently.
void mf_pipe_manager_control(mf_handle_t producer_framework, mf_handle_t consumer_framework, const char* text,
                             uint32_t length, mf_pipe_manager_t* manager)
{
    mf_control_init();
    if (text == nullptr && length != 0)
        return;
    mf_pipe_manager_t* m = resolve(manager);
    std::unique_ptr<char[]> copy(new (std::nothrow) char[size_t(length) + 1]);
    if (!copy)
        return;
    if (length > 0)
        memcpy(copy.get(), text, length);
    // With length 0 the copy is an empty string, which the parser is still given.
    copy[length] = '\0';
    // No framework to report parse errors to: they are dropped.
    mf_global_message_t message;
    const int kind = mf_process_global_message(nullptr, 0, &message, copy.get(), length);
    // connect is read for any kind, but its fields are used only in the two matching branches.
    const mf_global_connect_t& c = message.connect;
    zq_native_mutex_lock(m->mutex);
    if (kind == MF_GLOBAL_CONNECT)
        mf_pipe_manager_connect(m, producer_framework, c.producer_handle, c.producer_index, consumer_framework,
                                c.consumer_handle, c.consumer_index);
    else if (kind == MF_GLOBAL_DISCONNECT)
        mf_pipe_manager_disconnect(m, producer_framework, c.producer_handle, c.producer_index, consumer_framework,
                                   c.consumer_handle, c.consumer_index);
    else if (m->logging)
        zq_printf("mf_pipe_manager: two-host text refused: only connect and disconnect name two frameworks\n");
    zq_native_mutex_unlock(m->mutex);
}

// Accepts only text whose first line is exactly destroy, and then returns 1 whatever follows.
// Later lines are split at the first space into name and value, and lines without a space are
// skipped. Only handle is recognised, as a decimal number, and a later valid handle line overrides
// an earlier one. The text is modified in place.
int mf_process_pipe_manager_global_message(mf_global_context*, mf_object_handle_t,
                                           mf_pipe_manager_global_message_t* message, char* text, uint32_t length)
{
    message->handle = 0;
    mf_control_text cursor(text, length);
    char* line = cursor.next_line();
    if (line == nullptr || strcmp(line, "destroy") != 0)
        return 0;
    while (char* parameter = cursor.next_line()) {
        char* value = strchr(parameter, ' ');
        if (value == nullptr)
            continue;
        *value++ = '\0';
        uint64_t handle = 0;
        // A value that fails to parse leaves the handle as it was, 0 if no earlier line set it.
        if (strcmp(parameter, "handle") == 0 && parseToUnsigned(&handle, value, strlen(value), 10))
            message->handle = handle;
    }
    return 1;
}

// Returns 1 for any text whose first word is output_pane, even with no parameters, so the caller
// then sets a filter from the defaults.
int mf_process_pipe_manager_object_message(mf_global_context*, mf_object_handle_t,
                                           mf_pipe_manager_object_message_t* message, char* text, uint32_t length)
{
    *message = mf_pipe_manager_object_message_t{0, 0, false, 1, 1, 1, 1};
    mf_control_text cursor(text, length);
    char* line = cursor.next_line();
    if (line == nullptr)
        return 0;
    // Only the first word is compared, so output_pane 3 matches.
    if (char* space = strchr(line, ' '))
        *space = '\0';
    if (strcmp(line, "output_pane") != 0)
        return 0;
    while (char* parameter = cursor.next_line()) {
        char* value = strchr(parameter, ' ');
        // A line with no space gives an empty value, which fails the number parse and reads as
        // another word in yes_no.
        if (value != nullptr)
            *value++ = '\0';
        else
            value = parameter + strlen(parameter);
        // Values end at their first space: uid 12 34 parses 12.
        if (char* space = strchr(value, ' '))
            *space = '\0';
        const size_t n = strlen(value);
        if (strcmp(parameter, "producer_index") == 0) {
            uint16_t index = 0;
            if (parseToUnsigned(&index, value, n, 10))
                message->producer_index = index;
        } else if (strcmp(parameter, "uid") == 0) {
            uint32_t uid = 0;
            if (parseToUnsigned(&uid, value, n, 10))
                message->uid = uid;
            // Any uid line marks the message filtered, even one whose number fails to parse and so
            // leaves uid at its default.
            message->filtered = true;
        } else if (strcmp(parameter, "centre") == 0) {
            message->centre = yes_no(value);
        } else if (strcmp(parameter, "left") == 0) {
            message->left = yes_no(value);
        } else if (strcmp(parameter, "right") == 0) {
            message->right = yes_no(value);
        } else if (strcmp(parameter, "content") == 0) {
            message->content = yes_no(value);
        }
    }
    return 1;
}

void mf_pipe_manager_get_stats(mf_pipe_manager_stats_t* stats, mf_pipe_manager_t* manager)
{
    // A null destination returns before the manager is resolved or locked. Otherwise the counters
    // are copied as one snapshot under the mutex.
    if (stats == nullptr)
        return;
    mf_pipe_manager_t* m = resolve(manager);
    zq_native_mutex_lock(m->mutex);
    *stats = m->stats;
    zq_native_mutex_unlock(m->mutex);
}

uint32_t mf_pipe_manager_get_total_errors(const mf_pipe_manager_stats_t* s)
{
    if (s == nullptr)
        return 0;
    // Sums the error counters only; the added, removed and current counts are not errors.
    return s->noHost + s->connectAlreadyConnected + s->disconnectMismatch + s->disconnectNotConnected +
           s->setOutputFilterWhenConnected + s->destroyWhenConnected + s->deregisterWithProducers +
           s->deregisterWithConsumers + s->deregisterWithObjects + s->deregisterNotRegistered +
           s->registerAlreadyRegistered;
}

// Appends the report piece by piece and returns the offset reached, or 0 for null stats, a null
// buffer or zero size. The lambda skips every piece once n is no longer below size. Each net count
// is added minus removed as int, so hostsAdded 5 and hostsRemoved 2 print hosts 3 (+5-2).
uint32_t mf_pipe_manager_get_formatted_report(char* buffer, uint32_t size, const mf_pipe_manager_stats_t* s)
{
    if (s == nullptr || buffer == nullptr || size == 0)
        return 0;
    uint32_t n = 0;
    auto add = [&](const char* fmt, auto... values) {
        if (n < size)
            n += zq_text_append(buffer + n, size - n, fmt, values...);
    };
    add("Pipe manager: ");
    add("hosts %d (+%d-%d), ", int(s->hostsAdded - s->hostsRemoved), int(s->hostsAdded), int(s->hostsRemoved));
    add("connections %d (+%d-%d), ", int(s->connectionsAdded - s->connectionsRemoved), int(s->connectionsAdded),
        int(s->connectionsRemoved));
    add("filteredConnections %d (+%d-%d)\n", int(s->filteredConnectionsAdded - s->filteredConnectionsRemoved),
        int(s->filteredConnectionsAdded), int(s->filteredConnectionsRemoved));
    add("outputsTracked %d, ", int(s->outputsTracked));
    add("maxFilteredSourceOutputs %d\n", int(s->maxFilteredSourceOutputs));
    add("  sources %d filteredSources %d, ", int(s->sources), int(s->filteredSources));
    add("sinks %d, sleeping sinks %d, ", int(s->sinks), int(s->sleepingSinks));
    add("sourceConnections %d, ", int(s->sourceConnections));
    add("sinkConnections %d\n", int(s->sinkConnections));
    add("  pipeSourceObjects %d, ", int(s->pipeSourceObjects));
    add("pipeSinkObjects %d, ", int(s->pipeSinkObjects));
    add("pipeConnections %d\n", int(s->pipeConnections));
    const uint32_t errors = mf_pipe_manager_get_total_errors(s);
    add("  totalErrors %d", int(errors));
    // The per-error breakdown is appended only when the total is nonzero.
    if (errors == 0)
        return n;
    add(" (noHost %d, ", int(s->noHost));
    add("connectAlreadyConnected %d, ", int(s->connectAlreadyConnected));
    add("disconnectNotConnected %d\n", int(s->disconnectNotConnected));
    add("    disconnectMismatch %d, ", int(s->disconnectMismatch));
    add("setOutputFilterWhenConnected %d, ", int(s->setOutputFilterWhenConnected));
    add("destroyWhenConnected %d, ", int(s->destroyWhenConnected));
    add("deregisterWithProducers %d\n", int(s->deregisterWithProducers));
    add("    deregisterWithConsumers %d, ", int(s->deregisterWithConsumers));
    add("deregisterWithObjects %d, ", int(s->deregisterWithObjects));
    add("deregisterNotRegistered %d, ", int(s->deregisterNotRegistered));
    add("registerAlreadyRegistered %d)", int(s->registerAlreadyRegistered));
    return n;
}

void mf_pipe_manager_set_logging_enabled(bool enabled, mf_pipe_manager_t* manager)
{
    mf_pipe_manager_t* m = resolve(manager);
    zq_native_mutex_lock(m->mutex);
    // The logging checks in this file read this flag while holding the mutex, so it is written
    // under it too.
    m->logging = enabled;
    zq_native_mutex_unlock(m->mutex);
}
