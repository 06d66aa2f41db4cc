// Module state, set-up, the framework's three callbacks and the delivery of
// pending changes on the application's manager thread.
#include "common/media_framework_manager/media_framework_manager.h"

#include <cstring>
#include <new>

#include "common/logging/logging_interface.h"
#include "common/media_framework_manager/media_framework_manager_internal.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_timer/zq_timer.h"
#include "media/mf_remote/routing/mf_remote.h"

bool media_framework_object_report_trace_enabled = false;
bool media_framework_object_message_trace_enabled = false;
bool media_framework_connection_trace_enabled = false;

// Count of status callbacks currently running: raised atomically when a callback starts and
// lowered when it returns, so a non-zero value means a framework thread is inside one.
int32_t media_framework_mf_status_callbacks_active = 0;
// Same scheme as above, for the data callback.
int32_t media_framework_mf_data_callbacks_active = 0;
// Same scheme, for the death callback.
int32_t media_framework_mf_death_callbacks_active = 0;
int32_t media_framework_mf_remote_control_calls = 0;
uint32_t media_framework_mf_status_unknown_tokens = 0;
// Raised only around the mf_remote_data forward of an LDATA tag.
int32_t media_framework_mf_remote_data_calls = 0;
// Cumulative count of LDATA tags forwarded; it is never lowered.
uint32_t media_framework_mf_ldata_handled = 0;

// Posted by the callbacks and by simulate_change whenever there is something for act_on_changes to
// do; waited on by media_framework_manager_wait_for_changes.
ZqNativeSemaphore* media_framework_manager_semaphore = nullptr;
// Wherever both are held, this mutex is taken before object_entity_mutex: in act_on_changes,
// with_valid_object, the pending queries and the exit clean-up.
ZqMutex* media_framework_manager_mutex = nullptr;
ZqMutex* media_framework_manager_object_entity_mutex = nullptr;
// Guards only the send state array, and data_callback takes it on its own.
ZqMutex* media_framework_manager_send_state_mutex = nullptr;
MediaFrameworkManagerParametersImplementation media_framework_manager_parameters = {};
// media_entity_array_size slots; a slot in MFM_ENTITY_FREE holds no framework.
MediaFrameworkManagerEntity* media_entity_array = nullptr;
uint32_t media_entity_array_size = 0;
// Indexed by the low 16 bits of an object handle, alongside the in-use flags and the generations
// that media_framework_manager_object_handle_valid checks.
MediaFrameworkObjectImplementation* media_framework_manager_object_array = nullptr;
uint8_t* media_framework_manager_object_in_use_array = nullptr;
uint32_t* media_framework_manager_object_generation_array = nullptr;
uint32_t media_framework_manager_object_max = 0;
MediaFrameworkObjectSendState* media_framework_manager_send_state_array = nullptr;
LinkedList<MediaFrameworkObjectImplementation>* media_framework_manager_object_pending_list = nullptr;
MediaFrameworkManagerDiagnostics media_framework_manager_diagnostics = {};

namespace {

// Goes 1 to 255, then 0, then starts again; each newly registered entity takes the current value
// into bits 32 to 39 of its validation value.
uint32_t g_validation_counter = 1;

void post()
{
    zq_native_semaphore_post(media_framework_manager_semaphore);
}

// Returns the first non-free entity with this framework handle, or null if there is none.
MediaFrameworkManagerEntity* find_entity(mf_handle_t handle)
{
    for (uint32_t i = 0; i < media_entity_array_size; i++)
        if (media_entity_array[i].m_state != MFM_ENTITY_FREE && media_entity_array[i].m_framework_handle == handle)
            return &media_entity_array[i];
    return nullptr;
}

// Runs on a framework thread; it updates entity and object state under object_entity_mutex and
// only posts the semaphore, leaving delivery to users to act_on_changes.
void status_callback(mf_handle_t framework, mf_object_handle_t object, mf_status_t type, const char* text)
{
    LoggingInterface* log = media_framework_manager_logger();
    // Error statuses are only logged: they take no lock, are not counted as active and wake
    // nobody.
    if (type == MF_STATUS_ERROR) {
        if (log != nullptr) {
            if (object != 0)
                log->messageInfo("media framework object %08X:%08X SAD; \"%s\"", uint32_t(framework), uint32_t(object),
                                 text != nullptr ? text : "no data");
            else
                log->messageInfo("media framework %08X SAD; \"%s\"", uint32_t(framework),
                                 text != nullptr ? text : "no data");
        }
        return;
    }
    __atomic_add_fetch(&media_framework_mf_status_callbacks_active, 1, __ATOMIC_ACQ_REL);
    bool do_post = false;
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    if (object != 0) {
        // Rejects handles that have any of bits 32 to 63 set, an index at or above object_max, an
        // index not in use, or a generation that no longer matches; each rejection is counted and
        // the last rejected handle kept.
        if (!media_framework_manager_object_handle_valid(object)) {
            media_framework_manager_diagnostics.invalid_object_statuses++;
            media_framework_manager_diagnostics.last_invalid_object_handle = object;
        } else {
            media_framework_manager_diagnostics.object_statuses++;
            if (type == MF_STATUS_TRACE) {
                if (log != nullptr)
                    log->messageInfo("mf %08X: %s", uint32_t(object), text != nullptr ? text : "NULL");
            } else {
                // The low 16 bits are the array index, and the check above has shown the index is
                // in range and in use.
                MediaFrameworkObjectImplementation* o =
                    &media_framework_manager_object_array[object & 0xFFFF];
                // The object decides, from what it queued, whether the manager thread needs to be
                // woken.
                do_post = o->statusMessage(type, text);
            }
        }
    } else if (type == MF_STATUS_FRAMEWORK && (text == nullptr || strcmp(text, "KeepAlive\n") != 0)) {
        MediaFrameworkManagerEntity* found = nullptr;
        MediaFrameworkManagerEntity* free_entity = nullptr;
        // A single pass finds both the first entity already holding this handle and the first free
        // slot.
        for (uint32_t i = 0; i < media_entity_array_size; i++) {
            MediaFrameworkManagerEntity* e = &media_entity_array[i];
            if (e->m_state != MFM_ENTITY_FREE && e->m_framework_handle == framework && found == nullptr)
                found = e;
            if (e->m_state == MFM_ENTITY_FREE && free_entity == nullptr)
                free_entity = e;
        }
        // Example of the wake rule below: max_objects going from 0 to 4 posts, but going from 4 to
        // 0 posts only if the updated flag has just become set.
        if (found != nullptr) {
            const bool was_updated = found->m_updated;
            const int32_t max_before = found->m_characteristics.max_objects;
            found->parseStatus(text);
            found->m_last_contact_time = zq_timer_now();
            // A framework first registered with no objects is announced once it gives some.
            do_post = (!was_updated && found->m_updated) ||
                      (found->m_characteristics.max_objects != max_before && found->m_characteristics.max_objects > 0);
        } else if (free_entity != nullptr) {
            MediaFrameworkManagerEntity* e = free_entity;
            // reset clears whatever the slot held before, and only then are the new handle, times
            // and validation fields set.
            e->reset();
            e->m_state = MFM_ENTITY_REGISTERED;
            e->m_framework_handle = framework;
            // The entity's tag sits in bits 32 to 39 and the mask covers exactly those 8 bits; for
            // example, the third registration gets 3 << 32.
            e->m_object_handle_validation_value = uint64_t(g_validation_counter) << 32;
            e->m_object_handle_validation_mask = 0xFFull << 32;
            e->m_start_time = e->m_last_contact_time = zq_timer_now();
            g_validation_counter = (g_validation_counter + 1) % 256;
            e->parseStatus(text);
            do_post = true;
        } else if (log != nullptr) {
            // Every slot is in use, so the framework is logged and not tracked.
            log->messageError("unable to handle new media entity %L64x", framework);
        }
    } else {
        if (type == MF_STATUS_FRAMEWORK)
            type = MF_STATUS_INFO;  // "KeepAlive\n"
        MediaFrameworkManagerEntity* e = find_entity(framework);
        if (e == nullptr) {
            if (log != nullptr)
                log->messageInfo("status message %u from unknown media module %L64X discarded", uint32_t(type),
                                 framework);
        } else if (type == MF_STATUS_FATAL) {
            // Entities whose user was never told are freed at once; an available one becomes LOST
            // so that act_on_changes can tell its user, while LOST, GONE and the other states stay
            // as they are.
            switch (e->m_state) {
            case MFM_ENTITY_REGISTERED:
            case MFM_ENTITY_REFUSED:
            case MFM_ENTITY_DORMANT:
                e->m_state = MFM_ENTITY_FREE;
                break;
            case MFM_ENTITY_AVAILABLE:
                e->m_state = MFM_ENTITY_LOST;
                do_post = true;
                break;
            default:
                break;
            }
        } else if (type == MF_STATUS_INFO) {
            const int32_t max_before = e->m_characteristics.max_objects;
            e->parseStatus(text);
            // A parsed ping response updates the ping response time instead of the contact time,
            // and its flag is cleared here so that it counts only once.
            if (e->m_ping_response_received) {
                e->m_ping_response_received = false;
                e->m_last_ping_response_time = zq_timer_now();
            } else {
                e->m_last_contact_time = zq_timer_now();
            }
            // An info status wakes the manager thread only when it changes max_objects.
            do_post = e->m_characteristics.max_objects != max_before;
        } else if (type == MF_STATUS_TRACE) {
            if (log != nullptr)
                log->messageInfo("mf %08X: %s", uint32_t(framework), text != nullptr ? text : "NULL");
        }
    }
    // The mutex is released before posting, so the manager thread that wakes can take it.
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    if (do_post)
        post();
    __atomic_sub_fetch(&media_framework_mf_status_callbacks_active, 1, __ATOMIC_ACQ_REL);
}

// Reads a word of a local-data tag as a hexadecimal u64.
bool hex_word(const char* w, uint32_t n, uint64_t* out)
{
    // An empty word fails; otherwise the n characters are parsed as base 16.
    return n > 0 && parseToUnsigned(out, w, n, 16);
}

void data_callback(mf_handle_t framework, mf_object_handle_t object, const char* tag, const uint8_t* data,
                   uint32_t length)
{
    __atomic_add_fetch(&media_framework_mf_data_callbacks_active, 1, __ATOMIC_ACQ_REL);
    const size_t tag_length = tag != nullptr ? strlen(tag) : 0;
    // Only tags longer than 38 characters that begin "LDATA " are taken apart; every other tag,
    // including a null one, is routed to an object by its handle.
    if (tag_length > 38 && strncmp(tag, "LDATA ", 6) == 0) {
        // "LDATA <framework> <object>": local data for another object.
        const char* words[3] = {};
        uint32_t lengths[3] = {};
        uint32_t count = 0;
        bool error = false;
        const char* p = tag;
        const char* end = tag + tag_length;
        // Splits on single spaces: the first three words are kept and every word is counted; two
        // spaces in a row produce an empty word, which hex_word then rejects. For example, "LDATA
        // 1A 2B" yields "LDATA", "1A" and "2B".
        while (p < end) {
            const char* q = static_cast<const char*>(memchr(p, ' ', size_t(end - p)));
            if (q == nullptr)
                q = end;
            if (count < 3) {
                words[count] = p;
                lengths[count] = uint32_t(q - p);
            }
            count++;
            p = q < end ? q + 1 : end;
        }
        uint64_t target_framework = 0, target_object = 0;
        if (count >= 3) {
            error = !hex_word(words[1], lengths[1], &target_framework) || !hex_word(words[2], lengths[2], &target_object);
            // Forwarded only when both words parse and the target framework handle is valid;
            // anything else is dropped without a log.
            if (!error && mf_handle_valid(target_framework)) {
                __atomic_add_fetch(&media_framework_mf_remote_data_calls, 1, __ATOMIC_ACQ_REL);
                mf_remote_data(target_framework, target_object, data, length, false);
                __atomic_sub_fetch(&media_framework_mf_remote_data_calls, 1, __ATOMIC_ACQ_REL);
                __atomic_add_fetch(&media_framework_mf_ldata_handled, 1, __ATOMIC_ACQ_REL);
            }
        }
    } else {
        const uint32_t index = uint32_t(object & 0xFFFF);
        // The index is checked only against object_max here; an out-of-range index is logged and
        // the data dropped.
        if (index >= media_framework_manager_object_max) {
            LoggingInterface* log = media_framework_manager_logger();
            if (log != nullptr)
                log->messageWarning("mf data_callback_fn ignored %L64X %L64X (%04X/%04X) length %u meta '%s'",
                                    framework, object, index, media_framework_manager_object_max, length,
                                    tag != nullptr ? tag : "");
        } else {
            MFM_LOCK(media_framework_manager_send_state_mutex);
            const MediaFrameworkObjectSendState& s = media_framework_manager_send_state_array[index];
            // Delivered only when the stored handle equals the full handle, so data addressed to
            // an earlier holder of a reused index is dropped; send_fn runs with send_state_mutex
            // held.
            if (s.object_handle == object && s.send_fn != nullptr)
                s.send_fn(s.user, s.value, data, length, tag);
            MFM_UNLOCK(media_framework_manager_send_state_mutex);
        }
    }
    __atomic_sub_fetch(&media_framework_mf_data_callbacks_active, 1, __ATOMIC_ACQ_REL);
}

void death_callback(mf_handle_t framework)
{
    __atomic_add_fetch(&media_framework_mf_death_callbacks_active, 1, __ATOMIC_ACQ_REL);
    bool do_post = false;
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    MediaFrameworkManagerEntity* e = find_entity(framework);
    if (e != nullptr) {
        // An available entity becomes LOST and its user is told on the next act_on_changes; an
        // entity in any other state is freed at once without a wake.
        if (e->m_state == MFM_ENTITY_AVAILABLE) {
            e->m_state = MFM_ENTITY_LOST;
            do_post = true;
        } else {
            e->m_state = MFM_ENTITY_FREE;
        }
    }
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    if (do_post)
        post();
    __atomic_sub_fetch(&media_framework_mf_death_callbacks_active, 1, __ATOMIC_ACQ_REL);
}

template <typename T>
T* allocate_static(MemoryAllocator* allocator, uint64_t count, const char* name)
{
    // Returns null when there is no allocator, when count is zero, or when the byte size exceeds
    // 32 bits; for example, 2^30 items of 8 bytes make 2^33 bytes and are refused.
    const uint64_t size = count * sizeof(T);
    if (allocator == nullptr || count == 0 || size > 0xFFFFFFFFull)
        return nullptr;
    return static_cast<T*>(allocator->allocateStatic(uint32_t(size), name));
}

// At process exit both free lists are emptied (nothing is released).
struct MediaFrameworkManagerInstance
{
    // Takes both mutexes in the usual order and only unlinks the free-list entries; nothing is
    // released.
    ~MediaFrameworkManagerInstance()
    {
        // If init never ran, the mutexes are null and there is nothing to empty.
        if (media_framework_manager_mutex == nullptr || media_framework_manager_object_entity_mutex == nullptr)
            return;
        MFM_LOCK(media_framework_manager_mutex);
        MFM_LOCK(media_framework_manager_object_entity_mutex);
        if (media_framework_manager_compose_state_free_list != nullptr)
            while (media_framework_manager_compose_state_free_list->removeStart() != nullptr) {
            }
        if (media_framework_manager_mixer_slot_state_free_list != nullptr)
            while (media_framework_manager_mixer_slot_state_free_list->removeStart() != nullptr) {
            }
        MFM_UNLOCK(media_framework_manager_object_entity_mutex);
        MFM_UNLOCK(media_framework_manager_mutex);
    }
};

void register_exit_cleanup()
{
    // A function-local static is constructed on the first call, and its destructor runs at process
    // exit.
    static MediaFrameworkManagerInstance instance;
    (void)instance;
}

} // namespace

LoggingInterface* media_framework_manager_logger()
{
    return media_framework_manager_parameters.logger;
}

// Handle layout: bits 0 to 15 are the index, bits 16 to 31 the generation, and bits 32 to 63 must
// be zero. For example, 0x00010002 is index 2 with generation 1, and it is valid only while slot 2
// is in use and its generation is 1.
bool media_framework_manager_object_handle_valid(uint64_t handle)
{
    const uint32_t index = uint32_t(handle & 0xFFFF);
    return (handle >> 32) == 0 && index < media_framework_manager_object_max &&
           media_framework_manager_object_in_use_array[index] != 0 &&
           media_framework_manager_object_generation_array[index] == uint32_t(handle >> 16);
}

// Must run before any callback is handed to the framework: the callbacks use the mutexes, arrays
// and semaphore created here.
void media_framework_manager_init(const MediaFrameworkManagerParametersImplementation* parameters)
{
    media_framework_manager_semaphore = zq_native_semaphore_create(0);
    // The parameters are copied so that media_framework_manager_logger can return the logger
    // later.
    media_framework_manager_parameters = *parameters;
    MemoryAllocator* allocator = parameters->allocator;
    LoggingInterface* log = parameters->logger;
    media_framework_manager_mutex = ZqMutex::Create(allocator, "media_framework_manager_mutex", __FILE__, __LINE__);
    media_framework_manager_object_entity_mutex =
        ZqMutex::Create(allocator, "media_framework_manager_object_entity_mutex", __FILE__, __LINE__);

    void* entities = allocate_static<MediaFrameworkManagerEntity>(allocator, parameters->entity_count,
                                                                  "MediaFrameworkManagerEntity array");
    if (entities != nullptr) {
        media_entity_array = static_cast<MediaFrameworkManagerEntity*>(entities);
        // The raw static memory is constructed in place, and then every entity is reset to the
        // free state.
        for (uint32_t i = 0; i < parameters->entity_count; i++)
            new (&media_entity_array[i]) MediaFrameworkManagerEntity();
        media_entity_array_size = parameters->entity_count;
        for (uint32_t i = 0; i < media_entity_array_size; i++)
            media_entity_array[i].reset();
    }

    // Capped so that every index fits in the 16 index bits of a handle; a requested 65536 becomes
    // 65535.
    const uint32_t max = parameters->object_max < 65536 ? parameters->object_max : 65535;
    void* objects = allocate_static<MediaFrameworkObjectImplementation>(allocator, max,
                                                                       "MediaFrameworkObjectImplementation array");
    uint8_t* in_use = allocate_static<uint8_t>(allocator, max, "MediaFrameworkObject in use array");
    uint32_t* generations = allocate_static<uint32_t>(allocator, max, "MediaFrameworkObject generation array");
    // All three arrays must exist; otherwise object_max stays 0 and no object handle can pass
    // validation.
    if (objects != nullptr && in_use != nullptr && generations != nullptr) {
        media_framework_manager_object_array = static_cast<MediaFrameworkObjectImplementation*>(objects);
        for (uint32_t i = 0; i < max; i++) {
            new (&media_framework_manager_object_array[i]) MediaFrameworkObjectImplementation();
            in_use[i] = 0;
            // Generations start at 1, in the generation bits of a handle.
            generations[i] = 1;
        }
        media_framework_manager_object_in_use_array = in_use;
        media_framework_manager_object_generation_array = generations;
        media_framework_manager_object_max = max;
    }
    media_framework_manager_object_pending_list = new (std::nothrow) LinkedList<MediaFrameworkObjectImplementation>();

    media_framework_manager_send_state_mutex =
        ZqMutex::Create(allocator, "media_framework_manager_send_state_mutex", __FILE__, __LINE__);
    media_framework_manager_send_state_array = allocate_static<MediaFrameworkObjectSendState>(
        allocator, media_framework_manager_object_max, "MediaFrameworkObjectSendState array");
    if (media_framework_manager_send_state_mutex == nullptr || media_framework_manager_send_state_array == nullptr) {
        if (log != nullptr)
            log->messageWarning("media framework manager: unable to set up send state mutex / array of size %u",
                                media_framework_manager_object_max);
        // Without the send state, object_max is set to 0, so every object handle is invalid and
        // data_callback drops all object data.
        media_framework_manager_object_max = 0;
    } else {
        memset(media_framework_manager_send_state_array, 0,
               sizeof(MediaFrameworkObjectSendState) * media_framework_manager_object_max);
    }
    media_framework_manager_compose_state_free_list = new (std::nothrow) LinkedList<MediaFrameworkObjectComposeState>();
    // Every state is also kept here, so none is lost when the exit clean-up empties the free list.
    static MediaFrameworkObjectComposeState** all_compose_states = allocate_static<MediaFrameworkObjectComposeState*>(
        allocator, parameters->compose_state_count, "MediaFrameworkObjectComposeState array");
    for (uint32_t i = 0; i < parameters->compose_state_count && media_framework_manager_compose_state_free_list; i++) {
        MediaFrameworkObjectComposeState* c = MediaFrameworkObjectComposeState::Create(
            allocator, log, parameters->compose_max_cells, parameters->compose_max_text_cells);
        // A state that fails to be created is left off the free list, although its null pointer is
        // still recorded in the array.
        if (c != nullptr)
            c->m_link.addToEnd(media_framework_manager_compose_state_free_list);
        if (all_compose_states != nullptr)
            all_compose_states[i] = c;
    }

    media_framework_manager_mixer_slot_index_offset = parameters->mixer_slot_index_offset;
    media_framework_manager_mixer_slot_state_free_list =
        new (std::nothrow) LinkedList<MediaFrameworkMixerSlotStateImplementation>();
    media_framework_manager_mixer_slot_state_pending_list =
        new (std::nothrow) LinkedList<MediaFrameworkMixerSlotStateImplementation>();
    // Slot numbers stay below the span that the generation sits above.
    const uint32_t slots = parameters->mixer_slot_state_count < 16384 ? parameters->mixer_slot_state_count : 16384;
    media_framework_manager_slot_state_array = allocate_static<MediaFrameworkMixerSlotStateImplementation*>(
        allocator, slots, "MediaFrameworkMixerSlotStateImplementation array");
    if (media_framework_manager_slot_state_array == nullptr || media_framework_manager_mixer_slot_state_free_list == nullptr) {
        if (log != nullptr && slots != 0)
            log->messageWarning("media framework manager: unable to set up mixer slot state of size %u", slots);
        media_framework_manager_slot_state_array_size = 0;
    } else {
        uint32_t made = 0;
        // Each slot state is created with its index i and put on the free list in index order.
        for (uint32_t i = 0; i < slots; i++) {
            MediaFrameworkMixerSlotStateImplementation* st =
                MediaFrameworkMixerSlotStateImplementation::Create(allocator, log, i);
            media_framework_manager_slot_state_array[i] = st;
            if (st != nullptr) {
                st->m_link.addToEnd(media_framework_manager_mixer_slot_state_free_list);
                // The size becomes the highest index created plus one, so failures in the middle
                // leave null entries inside the counted range.
                made = i + 1;
            }
        }
        media_framework_manager_slot_state_array_size = made;
    }
    // Makes sure the exit clean-up is registered once the free lists exist.
    register_exit_cleanup();
    if (log != nullptr)
        log->messageInfo("media framework manager started up; %u object limit", media_framework_manager_object_max);
}

mf_status_callback_t media_framework_manager_get_status_callback()
{
    return status_callback;
}

mf_data_callback_t media_framework_manager_get_data_callback()
{
    return data_callback;
}

media_framework_manager_death_callback_t media_framework_manager_get_death_callback()
{
    return death_callback;
}

void media_framework_manager_wait_for_changes()
{
    zq_native_semaphore_wait(media_framework_manager_semaphore);
}

bool media_framework_manager_wait_for_changes(uint32_t ms)
{
    // Returns the semaphore's timed-wait result after waiting up to ms milliseconds.
    return zq_native_semaphore_timed_wait(media_framework_manager_semaphore, ms);
}

// Runs on the manager thread, normally after a wait; both mutexes stay held for every user
// callback, so framework callbacks that need object_entity_mutex wait until this returns.
void media_framework_manager_act_on_changes(MediaFrameworkManagerChangeNotifier* notifier)
{
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    media_framework_manager_diagnostics.act_passes++;
    for (uint32_t i = 0; i < media_entity_array_size; i++) {
        MediaFrameworkManagerEntity* e = &media_entity_array[i];
        switch (e->m_state) {
        case MFM_ENTITY_REGISTERED:
            // A registered entity with no object capacity stays registered and is offered again on
            // a later pass.
            if (e->m_characteristics.max_objects > 0) {
                // A null notifier, or a notifier returning null, refuses the entity, and it is not
                // offered again.
                e->m_user = notifier != nullptr ? notifier->mediaEntityAvailable(e) : nullptr;
                if (e->m_user == nullptr) {
                    e->m_state = MFM_ENTITY_REFUSED;
                } else {
                    e->m_state = MFM_ENTITY_AVAILABLE;
                    if (e->m_updated) {
                        e->m_updated = false;
                        e->m_user->mediaFrameworkEntity_updated();
                    }
                }
            }
            break;
        // The user is told once, and the state moves on so that it is not told again: LOST becomes
        // GONE and TREATED_AS_DOWN becomes DOWN.
        case MFM_ENTITY_LOST:
            if (e->m_user != nullptr)
                e->m_user->mediaFrameworkEntity_noLongerAvailable();
            e->m_state = MFM_ENTITY_GONE;
            break;
        case MFM_ENTITY_TREATED_AS_DOWN:
            if (e->m_user != nullptr)
                e->m_user->mediaFrameworkEntity_noLongerAvailable();
            e->m_state = MFM_ENTITY_DOWN;
            break;
        case MFM_ENTITY_AVAILABLE:
            if (e->m_updated) {
                e->m_updated = false;
                if (e->m_user != nullptr)
                    e->m_user->mediaFrameworkEntity_updated();
            }
            break;
        default:
            break;
        }
    }
    // Objects with reports, in list order; mixer slot states after all of them.
    if (media_framework_manager_object_pending_list != nullptr) {
        // Each object is unlinked before its reports are delivered; objects without an owner are
        // still passed to deliverReports and are counted as drops.
        while (MediaFrameworkObjectImplementation* o = media_framework_manager_object_pending_list->removeStart()) {
            if (o->getOwner() != nullptr)
                media_framework_manager_diagnostics.owner_deliveries++;
            else
                media_framework_manager_diagnostics.ownerless_drops++;
            o->deliverReports();
        }
    }
    if (media_framework_manager_mixer_slot_state_pending_list != nullptr) {
        // Each state is unlinked before its callbacks run, so the loop ends when the list is
        // empty; both pending flags are cleared even when there is no input owner.
        while (MediaFrameworkMixerSlotStateImplementation* st =
                   media_framework_manager_mixer_slot_state_pending_list->getStart()) {
            st->m_pending_link.remove();
            if (st->m_report_pending && st->m_input_owner != nullptr)
                st->m_input_owner->mixerSlotReportUpdate(&st->m_report);
            st->m_report_pending = false;
            if (st->m_input_status_pending && st->m_input_owner != nullptr)
                st->m_input_owner->mixerSlotInputStatusUpdate(&st->m_input_status);
            st->m_input_status_pending = false;
        }
    }
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
}

namespace {

// The proxy of a valid handle with both mutexes held, or null.
template <typename F>
bool with_valid_object(uint64_t handle, F f)
{
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    const bool valid = media_framework_manager_object_handle_valid(handle);
    if (valid)
        f(&media_framework_manager_object_array[handle & 0xFFFF]);
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
    return valid;
}

} // namespace

// Returns false for an invalid handle, and *valid, if given, tells that case apart from tracing
// being off.
bool media_framework_manager_get_mf_tracing(uint64_t object_handle, bool* valid)
{
    bool result = false;
    const bool ok = with_valid_object(object_handle, [&](MediaFrameworkObjectImplementation* o) {
        result = o->getMfTracing();
    });
    if (valid != nullptr)
        *valid = ok;
    return result;
}

bool media_framework_manager_set_mf_tracing(uint64_t object_handle, bool enabled)
{
    return with_valid_object(object_handle,
                             [&](MediaFrameworkObjectImplementation* o) { o->setMfTracing(enabled); });
}

bool media_framework_manager_get_detailed_tracing(uint64_t object_handle, bool* valid)
{
    bool result = false;
    const bool ok = with_valid_object(object_handle, [&](MediaFrameworkObjectImplementation* o) {
        result = o->m_detailed_tracing;
    });
    if (valid != nullptr)
        *valid = ok;
    return result;
}

bool media_framework_manager_set_detailed_tracing(uint64_t object_handle, bool enabled)
{
    return with_valid_object(object_handle,
                             [&](MediaFrameworkObjectImplementation* o) { o->m_detailed_tracing = enabled; });
}

// Copies the whole counter set under the same mutex the callbacks hold while updating it.
void media_framework_manager_get_diagnostics(MediaFrameworkManagerDiagnostics* x_diagnostics)
{
    ZQ_FATAL_ASSERT(x_diagnostics != NULL);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    *x_diagnostics = media_framework_manager_diagnostics;
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
}

uint32_t media_framework_manager_get_pending_operation_count()
{
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    // The total counts queued objects and queued mixer slot states together.
    const uint32_t n = (media_framework_manager_object_pending_list != nullptr
                            ? media_framework_manager_object_pending_list->getLength()
                            : 0) +
                       (media_framework_manager_mixer_slot_state_pending_list != nullptr
                            ? media_framework_manager_mixer_slot_state_pending_list->getLength()
                            : 0);
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
    return n;
}

bool media_framework_manager_any_pending_audio_mixer_updates()
{
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    const bool any = media_framework_manager_mixer_slot_state_pending_list != nullptr &&
                     media_framework_manager_mixer_slot_state_pending_list->getLength() != 0;
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
    return any;
}

// Going down affects only AVAILABLE entities and going up only DORMANT ones; the return value is
// true whenever the handle is known, even if nothing changed, and the semaphore is posted only on
// a change.
bool media_framework_manager_simulate_change(uint64_t framework_handle, bool down)
{
    bool found = false;
    bool changed = false;
    LoggingInterface* log = media_framework_manager_logger();
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    for (uint32_t i = 0; i < media_entity_array_size; i++) {
        MediaFrameworkManagerEntity* e = &media_entity_array[i];
        if (e->m_state == MFM_ENTITY_FREE || e->m_framework_handle != framework_handle)
            continue;
        found = true;
        if (down && e->m_state == MFM_ENTITY_AVAILABLE) {
            e->m_state = MFM_ENTITY_TREATED_AS_DOWN;
            e->m_treated_as_down = true;
            changed = true;
            if (log != nullptr)
                log->messageInfo("media_framework_manager: treat as down for %08X...", uint32_t(framework_handle));
        } else if (!down && e->m_state == MFM_ENTITY_DORMANT) {
            e->m_state = MFM_ENTITY_REGISTERED;
            e->m_treated_as_down = false;
            changed = true;
            if (log != nullptr)
                log->messageInfo("media_framework_manager: treat as up for dormant %08X...",
                                 uint32_t(framework_handle));
        }
    }
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    if (changed)
        post();
    return found;
}

uint32_t media_framework_manager_get_mf_info(MediaFrameworkMfInfo* info, uint32_t capacity)
{
    uint32_t n = 0;
    // Fills at most capacity entries with non-free entities, in array order; an entity counts as
    // down when it is treated as down, down or dormant.
    for (uint32_t i = 0; i < media_entity_array_size && n < capacity; i++) {
        const MediaFrameworkManagerEntity* e = &media_entity_array[i];
        if (e->m_state == MFM_ENTITY_FREE)
            continue;
        info[n].framework_handle = e->m_framework_handle;
        info[n].down = e->m_state == MFM_ENTITY_TREATED_AS_DOWN || e->m_state == MFM_ENTITY_DOWN ||
                       e->m_state == MFM_ENTITY_DORMANT;
        n++;
    }
    return n;
}
