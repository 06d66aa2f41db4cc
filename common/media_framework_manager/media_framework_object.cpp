// Object proxies: the pool of slots with their generations, creation and
// destruction, and every control text a proxy writes.
#include "common/media_framework_manager/media_framework_object.h"

#include <cstdarg>
#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/media_framework_manager/media_framework_manager_internal.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/mf_remote/routing/mf_remote.h"

namespace {

constexpr uint32_t kShortText = 128;
constexpr uint32_t kDestroyText = 64;
constexpr uint32_t kCallerText = 1024;

// Length of a bounded format result: cut, never overrun.
uint32_t bounded(uint32_t n, uint32_t size)
{
    // A result equal to or above the buffer size is clamped to size − 1, the longest text a
    // terminated buffer can hold: 200 with a 128-byte buffer gives 127.
    return n < size ? n : size - 1;
}

void send_global(mf_handle_t framework, const char* text, uint32_t length)
{
    // The counter stays raised for the duration of the remote call, so other code can see that a
    // control call is in progress; handle 0 addresses the framework itself.
    __atomic_add_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
    mf_remote_control(framework, 0, text, length);
    __atomic_sub_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
}

// The escaped form of a text for trace lines, cut at 512 bytes.
void escape(const char* text, int size, char* out, uint32_t out_size)
{
    uint32_t o = 0;
    // A negative size means the text is measured with strlen.
    const uint32_t n = size >= 0 ? uint32_t(size) : uint32_t(strlen(text));
    // The loop stops while at least six bytes remain, enough for the longest escape (four bytes,
    // such as \x07) plus the terminator, and output stops growing once 512 bytes are written.
    for (uint32_t i = 0; i < n && o + 5 < out_size && o < 512; i++) {
        const uint8_t c = uint8_t(text[i]);
        if (c == '\n') {
            out[o++] = '\\';
            out[o++] = 'n';
        } else if (c == '\r') {
            out[o++] = '\\';
            out[o++] = 'r';
        } else if (c < 0x20 || c > 0x7E) {
            // Other control and non-ASCII bytes become a four-character hex escape; a byte 0xE9 is
            // written as \xE9.
            o += zq_sprintf(out + o, out_size - o, "\\x%02X", c);
        } else {
            out[o++] = char(c);
        }
    }
    out[o] = '\0';
}

} // namespace

void media_framework_manager_write_object_trace(MediaFrameworkObjectImplementation* object, const char* name,
                                                const char* text, int size)
{
    LoggingInterface* log = media_framework_manager_logger();
    if (log == nullptr)
        return;
    // A proxy with no entity is shown as framework 0.
    const uint32_t framework = object->m_entity != nullptr ? uint32_t(object->m_entity->m_framework_handle) : 0;
    if (size >= 0)
        log->messageInfo("mf object %08X:%X %s (data size %d):", framework, uint32_t(object->m_handle), name, size);
    else
        log->messageInfo("mf object %08X:%X %s:", framework, uint32_t(object->m_handle), name);
    char escaped[600];
    // Only the text is escaped; the size argument is shown in the header line, not used to bound
    // the text.
    escape(text, -1, escaped, sizeof(escaped));
    log->messageInfo("  %s", escaped);
}

void media_framework_manager_write_compact_message_trace(MediaFrameworkObjectImplementation* object,
                                                         const char* text, int size)
{
    LoggingInterface* log = media_framework_manager_logger();
    if (log == nullptr)
        return;
    char escaped[600];
    escape(text, -1, escaped, sizeof(escaped));
    if (size >= 0)
        log->messageInfo("mf %08X %s: %s (data size %d)", uint32_t(object->m_handle), object->m_type, escaped, size);
    else
        log->messageInfo("mf %08X %s: %s", uint32_t(object->m_handle), object->m_type, escaped);
}

MediaFrameworkObjectImplementation* MediaFrameworkObjectImplementation::Create(MediaFrameworkManagerEntity* entity,
                                                                               const char* type,
                                                                               MediaFrameworkObjectOwner* owner,
                                                                               const char* extra)
{
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    uint32_t index = 0;
    // Linear scan for the lowest free slot, done under the object-entity mutex so two creators
    // cannot claim the same slot.
    while (index < media_framework_manager_object_max && media_framework_manager_object_in_use_array[index] != 0)
        index++;
    if (index >= media_framework_manager_object_max) {
        MFM_UNLOCK(media_framework_manager_object_entity_mutex);
        return nullptr;
    }
    // The slot is marked in use and its generation read before the lock is dropped, so the rest of
    // the setup runs unlocked on a slot no one else can take.
    media_framework_manager_object_in_use_array[index] = 1;
    const uint32_t generation = media_framework_manager_object_generation_array[index];
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);

    // The low 16 bits hold the slot index and the bits above hold the generation: slot 5 at
    // generation 3 gives 5 + 3 × 65536 = 196613. Destroy and setSendFn recover the index with &
    // 0xFFFF.
    const uint64_t new_object_handle = uint64_t(index) + (uint64_t(generation) << 16);
    // The handle must not overlap the entity's validation mask bits.
    ZQ_FATAL_ASSERT(((uint64_t)new_object_handle & entity->m_object_handle_validation_mask) == 0);

    MediaFrameworkObjectImplementation* o = &media_framework_manager_object_array[index];
    // Any pending link left from the slot's previous user is removed before the proxy is reused.
    o->m_pending_link.remove();
    o->m_entity = entity;
    o->m_handle = new_object_handle;
    o->m_type = type;
    o->m_mf_tracing = false;
    o->m_detailed_tracing = false;
    o->m_connected_outputs = o->m_connected_inputs = 0;
    o->m_utilization_valid = false;
    o->m_utilization = 0;
    o->m_owner = owner;
    media_framework_object_reports_init(&o->m_reports);
    // A proxy destroyed with reports waiting leaves nothing to its slot's next user.
    o->m_mixer_reports_pending = false;
    o->m_mixer_input_pending = false;

    char text[kShortText];
    uint32_t n;
    if (extra != nullptr)
        n = zq_sprintf(text, sizeof(text), "create %s %s\nhandle %L64u", type, extra, new_object_handle);
    else
        n = zq_sprintf(text, sizeof(text), "create %s\nhandle %L64u", type, new_object_handle);
    n = bounded(n, sizeof(text));
    if (media_framework_object_message_trace_enabled)
        media_framework_manager_write_compact_message_trace(o, text, -1);
    // Create is sent to the framework as a whole (handle 0), not to the object, which does not
    // exist there yet.
    send_global(entity->m_framework_handle, text, n);
    entity->m_num_objects++;
    return o;
}

void MediaFrameworkObjectImplementation::Destroy()
{
    LoggingInterface* log = media_framework_manager_logger();
    // Every mixer slot state must be released from this proxy before Destroy.
    ZQ_FATAL_ASSERT(m_mixer_slot_state_list.getLength() == 0);
    ZQ_FATAL_ASSERT(m_mixer_slot_state_pending_list.getLength() == 0);
    MFM_LOCK(media_framework_manager_mutex);
    MediaFrameworkManagerEntity* entity = m_entity;
    // An already-zero count is only warned about, so the unsigned counter does not wrap.
    if (entity->m_num_objects == 0) {
        if (log != nullptr)
            log->messageWarning("media entity %X: object destroy with m_num_objects=%u",
                                uint32_t(entity->m_framework_handle), 0u);
    } else {
        entity->m_num_objects--;
    }
    // Dropping below the entity's max_objects re-arms the limit report so it can fire again.
    if (int64_t(entity->m_num_objects) < int64_t(entity->m_characteristics.max_objects))
        entity->m_object_limit_reported = false;
    if ((m_connected_outputs != 0 || m_connected_inputs != 0) && log != nullptr)
        log->messageWarning("framework object %L64u (%s) Destroy() with connections (%u / %u)", m_handle, m_type,
                            m_connected_outputs, m_connected_inputs);
    // The slot index is taken before the generation changes, from the handle's low 16 bits.
    const uint32_t index = uint32_t(m_handle & 0xFFFF);

    MFM_LOCK(media_framework_manager_object_entity_mutex);
    // A proxy destroyed while queued is unlinked and counted in diagnostics.
    if (m_pending_link.getList() != nullptr) {
        media_framework_manager_diagnostics.destroyed_while_pending++;
        m_pending_link.remove();
    }
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);

    MFM_LOCK(media_framework_manager_send_state_mutex);
    // The send record is zeroed, so the slot's next user starts with no send function and no
    // handle.
    memset(&media_framework_manager_send_state_array[index], 0, sizeof(MediaFrameworkObjectSendState));
    MFM_UNLOCK(media_framework_manager_send_state_mutex);

    MFM_LOCK(media_framework_manager_object_entity_mutex);
    // The slot is freed and its generation advanced under the same lock as the scan in Create, so
    // old handles stop matching before the slot can be claimed again.
    media_framework_manager_object_in_use_array[index] = 0;
    // Generation 0 is skipped when it wraps: slot 0 would otherwise get handle 0, the framework itself.
    uint32_t next = (media_framework_manager_object_generation_array[index] + 1) % 65536;
    if (next == 0)
        next = 1;
    media_framework_manager_object_generation_array[index] = next;
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);

    char text[kDestroyText];
    // The destroy message uses the old handle, which m_handle still holds.
    const uint32_t n = bounded(zq_sprintf(text, sizeof(text), "destroy\nhandle %L64u", m_handle), sizeof(text));
    if (media_framework_object_message_trace_enabled)
        media_framework_manager_write_compact_message_trace(this, text, -1);
    send_global(entity->m_framework_handle, text, n);
    m_owner = nullptr;
    // What the proxy borrowed goes back.
    MediaFrameworkManagerParametersImplementation& p = media_framework_manager_parameters;
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    if (m_compose_state != nullptr)
        m_compose_state->m_link.addToEnd(media_framework_manager_compose_state_free_list);
    m_compose_state = nullptr;
    // The mixer arrays are detached under the lock, then released afterwards, so no reader holding
    // the object-entity mutex sees a pointer to freed memory.
    void* reports = m_mixer_reports;
    void* status = m_mixer_input_status;
    void* updated = m_mixer_input_updated;
    m_mixer_reports = nullptr;
    m_mixer_input_status = nullptr;
    m_mixer_input_updated = nullptr;
    m_mixer_report_count = m_mixer_input_count = 0;
    m_mixer_input_highest = -1;
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    for (void* block : {reports, status, updated})
        if (block != nullptr)
            p.allocator->releaseDynamic(block);
    // The manager mutex is held across the whole teardown, from the count update to the release of
    // the arrays.
    MFM_UNLOCK(media_framework_manager_mutex);
}

bool MediaFrameworkObjectImplementation::configureAudioMixer(uint32_t count)
{
    MemoryAllocator* allocator = media_framework_manager_parameters.allocator;
    bool result = false;
    MFM_LOCK(media_framework_manager_mutex);
    // Counts from 1 to 65535 are accepted; a proxy that already has report storage keeps it.
    if (m_mixer_reports == nullptr && count > 0 && count < 65536) {
        auto* reports = static_cast<MediaFrameworkManagerMixerReport*>(allocator->allocateDynamic(
            uint32_t(sizeof(MediaFrameworkManagerMixerReport) * count), "MediaFrameworkManagerMixerReport array"));
        if (reports != nullptr) {
            // New arrays are zeroed before being published under the object-entity mutex, so
            // readers never see uninitialized reports.
            memset(static_cast<void*>(reports), 0, sizeof(*reports) * count);
            MFM_LOCK(media_framework_manager_object_entity_mutex);
            m_mixer_reports = reports;
            m_mixer_report_count = count;
            MFM_UNLOCK(media_framework_manager_object_entity_mutex);
            result = true;
        }
    }
    if (m_mixer_input_status == nullptr && count > 0 && count < 65536) {
        auto* status = static_cast<MediaFrameworkManagerMixerInputStatus*>(allocator->allocateDynamic(
            uint32_t(sizeof(MediaFrameworkManagerMixerInputStatus) * count), "MediaFrameworkManagerMixerInputStatus array"));
        auto* updated = static_cast<bool*>(
            allocator->allocateDynamic(uint32_t(sizeof(bool) * count), "MediaFrameworkManagerMixerInputStatus updated array"));
        // The status and updated arrays are kept only as a pair; if either allocation fails, both
        // are released.
        if (status != nullptr && updated != nullptr) {
            memset(static_cast<void*>(status), 0, sizeof(*status) * count);
            memset(updated, 0, sizeof(bool) * count);
            MFM_LOCK(media_framework_manager_object_entity_mutex);
            m_mixer_input_status = status;
            m_mixer_input_updated = updated;
            m_mixer_input_count = count;
            MFM_UNLOCK(media_framework_manager_object_entity_mutex);
        } else {
            if (status != nullptr)
                allocator->releaseDynamic(status);
            if (updated != nullptr)
                allocator->releaseDynamic(updated);
            result = false;
        }
    } else {
        // The call returns true only when both report and input-status storage were allocated by
        // this call.
        result = false;
    }
    MFM_UNLOCK(media_framework_manager_mutex);
    return result;
}

bool MediaFrameworkObjectImplementation::getMixerReport(MediaFrameworkManagerMixerReport* report, uint32_t index)
{
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    // Fails when no mixer storage is configured or the index is past the count; a null report
    // pointer just tests the index.
    const bool ok = m_mixer_reports != nullptr && index < m_mixer_report_count;
    if (ok && report != nullptr)
        *report = m_mixer_reports[index];
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
    return ok;
}

bool MediaFrameworkObjectImplementation::configureComposeReport(uint32_t)
{
    bool result = false;
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    // A second configuration only logs a warning and returns false; an empty or missing pool also
    // returns false.
    if (m_compose_state != nullptr) {
        LoggingInterface* log = media_framework_manager_logger();
        if (log != nullptr)
            log->messageWarning("multiple MediaFrameworkObject::configureComposeReport() attempts");
    } else if (media_framework_manager_compose_state_free_list != nullptr) {
        m_compose_state = media_framework_manager_compose_state_free_list->removeStart();
        if (m_compose_state != nullptr) {
            // A state taken from the pool has its pending flags and surface size cleared; the
            // zeroed contents from creation are not cleared again.
            m_compose_state->reset();
            result = true;
        }
    }
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
    return result;
}

uint64_t MediaFrameworkObjectImplementation::getFrameworkHandle()
{
    MFM_LOCK(media_framework_manager_mutex);
    const uint64_t h = m_entity != nullptr ? m_entity->m_framework_handle : 0;
    MFM_UNLOCK(media_framework_manager_mutex);
    return h;
}

void MediaFrameworkObjectImplementation::getInfo(uint32_t* utilization, uint32_t* outputs, uint32_t* inputs)
{
    MFM_LOCK(media_framework_manager_mutex);
    if (utilization != nullptr)
        *utilization = getUtilization();
    if (outputs != nullptr)
        *outputs = m_connected_outputs;
    if (inputs != nullptr)
        *inputs = m_connected_inputs;
    MFM_UNLOCK(media_framework_manager_mutex);
}

uint32_t MediaFrameworkObjectImplementation::getNumConnectedInputs()
{
    MFM_LOCK(media_framework_manager_mutex);
    const uint32_t n = m_connected_inputs;
    MFM_UNLOCK(media_framework_manager_mutex);
    return n;
}

uint32_t MediaFrameworkObjectImplementation::getNumConnectedOutputs()
{
    MFM_LOCK(media_framework_manager_mutex);
    const uint32_t n = m_connected_outputs;
    MFM_UNLOCK(media_framework_manager_mutex);
    return n;
}

void MediaFrameworkObjectImplementation::getType(char* buffer, uint32_t size)
{
    // A zero size returns without writing to the buffer; a null type gives an empty string.
    if (size == 0)
        return;
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    zq_sprintf(buffer, size, "%s", m_type != nullptr ? m_type : "");
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
}

void MediaFrameworkObjectImplementation::configureDetailedTracing(bool enabled)
{
    MFM_LOCK(media_framework_manager_mutex);
    m_detailed_tracing = enabled;
    MFM_UNLOCK(media_framework_manager_mutex);
}

bool MediaFrameworkObjectImplementation::detailedTracingEnabled()
{
    MFM_LOCK(media_framework_manager_mutex);
    const bool b = m_detailed_tracing;
    MFM_UNLOCK(media_framework_manager_mutex);
    return b;
}

void MediaFrameworkObjectImplementation::setSendFn(MediaFrameworkObjectSendFn fn, void* user, uint64_t value)
{
    const uint32_t object_array_index = uint32_t(m_handle & 0xFFFF);
    // The index from the handle's low 16 bits must lie inside the object array.
    ZQ_FATAL_ASSERT(object_array_index < media_framework_manager_object_max);
    MFM_LOCK(media_framework_manager_send_state_mutex);
    // The handle is stored with the function, tying the record to this proxy's generation of the
    // slot.
    media_framework_manager_send_state_array[object_array_index] = {m_handle, fn, user, value};
    MFM_UNLOCK(media_framework_manager_send_state_mutex);
}

void MediaFrameworkObjectImplementation::sendControlMessage(const char* format, ...)
{
    char text[kCallerText];
    va_list arguments;
    va_start(arguments, format);
    // The formatted text is limited to 1024 bytes; longer output is cut, and n is clamped to
    // match.
    const uint32_t n = bounded(zq_vsprintf(text, sizeof(text), format, arguments), sizeof(text));
    va_end(arguments);
    MFM_LOCK(media_framework_manager_mutex);
    if (m_detailed_tracing)
        media_framework_manager_write_object_trace(this, "control", text, -1);
    if (media_framework_object_message_trace_enabled)
        media_framework_manager_write_compact_message_trace(this, text, -1);
    __atomic_add_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
    // The message is sent to this object's own handle while the manager mutex is held.
    mf_remote_control(m_entity->m_framework_handle, m_handle, text, n);
    __atomic_sub_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
    MFM_UNLOCK(media_framework_manager_mutex);
}

void MediaFrameworkObjectImplementation::sendControlMessageWithData(const uint8_t* data, uint32_t size,
                                                                    const char* format, ...)
{
    char text[kCallerText];
    va_list arguments;
    va_start(arguments, format);
    const uint32_t n = bounded(zq_vsprintf(text, sizeof(text), format, arguments), sizeof(text));
    va_end(arguments);
    MFM_LOCK(media_framework_manager_mutex);
    // The framework, handle and tracing flag are copied under the mutex so the send, which may
    // move a large payload, runs without holding it.
    const mf_handle_t framework = m_entity->m_framework_handle;
    const uint64_t handle = m_handle;
    const bool detailed = m_detailed_tracing;
    MFM_UNLOCK(media_framework_manager_mutex);
    if (detailed)
        media_framework_manager_write_object_trace(this, "control", text, int(size));
    if (media_framework_object_message_trace_enabled)
        media_framework_manager_write_compact_message_trace(this, text, int(size));
    __atomic_add_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
    mf_remote_control(framework, handle, text, n, data, size, nullptr);
    __atomic_sub_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
}

void MediaFrameworkObjectImplementation::sendConnection(bool connect, const uint32_t* pi,
                                                        MediaFrameworkObject* consumer_object, const uint32_t* ci)
{
    auto* consumer = static_cast<MediaFrameworkObjectImplementation*>(consumer_object);
    const char* verb = connect ? "connect" : "disconnect";
    char text[kShortText];
    uint32_t n = 0;
    // The message has four forms, chosen by which index pointers are null: a null pointer means
    // that side has no index line.
    if (pi == nullptr && ci == nullptr)
        n = zq_sprintf(text, sizeof(text), "%s\nproducer_handle %L64u\nconsumer_handle %L64u", verb, m_handle,
                       consumer->m_handle);
    else if (pi == nullptr)
        n = zq_sprintf(text, sizeof(text), "%s\nproducer_handle %L64u\nconsumer_handle %L64u\nconsumer_index %u", verb,
                       m_handle, consumer->m_handle, *ci);
    else if (ci == nullptr)
        n = zq_sprintf(text, sizeof(text), "%s\nproducer_handle %L64u\nproducer_index %u\nconsumer_handle %L64u",
                       verb, m_handle, *pi, consumer->m_handle);
    else
        n = zq_sprintf(text, sizeof(text),
                       "%s\nproducer_handle %L64u\nproducer_index %u\nconsumer_handle %L64u\nconsumer_index %u", verb,
                       m_handle, *pi, consumer->m_handle, *ci);
    n = bounded(n, sizeof(text));

    MFM_LOCK(media_framework_manager_mutex);
    // Tracing on either end of the connection is enough to write the detailed trace.
    if (m_detailed_tracing || consumer->m_detailed_tracing)
        media_framework_manager_write_object_trace(this, verb, text, -1);
    if (media_framework_object_message_trace_enabled)
        media_framework_manager_write_compact_message_trace(this, text, -1);
    MediaFrameworkManagerEntity* producer_entity = m_entity;
    MediaFrameworkManagerEntity* consumer_entity = consumer->m_entity;
    const mf_handle_t pf = producer_entity->m_framework_handle;
    const mf_handle_t cf = consumer_entity->m_framework_handle;
    LoggingInterface* log = media_framework_manager_logger();
    if (media_framework_connection_trace_enabled && log != nullptr) {
        char where[64];
        if (producer_entity == consumer_entity)
            zq_sprintf(where, sizeof(where), "(framework %08X)", uint32_t(pf));
        else
            zq_sprintf(where, sizeof(where), "(inter-framework %08X -> %08X)", uint32_t(pf), uint32_t(cf));
        char producer[48], consumer_text[48];
        if (pi != nullptr)
            zq_sprintf(producer, sizeof(producer), "%L64u:%u", m_handle, *pi);
        else
            zq_sprintf(producer, sizeof(producer), "%L64u", m_handle);
        if (ci != nullptr)
            zq_sprintf(consumer_text, sizeof(consumer_text), "%L64u:%u", consumer->m_handle, *ci);
        else
            zq_sprintf(consumer_text, sizeof(consumer_text), "%L64u", consumer->m_handle);
        log->messageInfo(connect ? "connecting object %s to %s %s" : "disconnecting object %s from %s %s", producer,
                         consumer_text, where);
    }
    __atomic_add_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
    // Within one framework the message goes to the framework itself; across frameworks it goes
    // through both framework handles, and the entity records the link.
    if (producer_entity == consumer_entity) {
        mf_remote_control(pf, 0, text, n);
    } else {
        mf_remote_control(pf, cf, 0, text, n, nullptr);
        if (connect)
            producer_entity->registerInterFrameworkConnection(consumer_entity);
        else
            producer_entity->registerInterFrameworkDisconnection(consumer_entity);
    }
    __atomic_sub_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
    // Connection counters change only after the message is sent; Destroy warns when they are not
    // back to zero.
    if (connect) {
        m_connected_outputs++;
        consumer->m_connected_inputs++;
    } else {
        m_connected_outputs--;
        consumer->m_connected_inputs--;
    }
    MFM_UNLOCK(media_framework_manager_mutex);
}

void MediaFrameworkObjectImplementation::connect(MediaFrameworkObject* consumer)
{
    // The index overloads pass the address of their own parameter, while this one passes null for
    // both sides.
    sendConnection(true, nullptr, consumer, nullptr);
}

void MediaFrameworkObjectImplementation::connect(MediaFrameworkObject* consumer, uint32_t consumer_index)
{
    sendConnection(true, nullptr, consumer, &consumer_index);
}

void MediaFrameworkObjectImplementation::connect(uint32_t producer_index, MediaFrameworkObject* consumer)
{
    sendConnection(true, &producer_index, consumer, nullptr);
}

void MediaFrameworkObjectImplementation::connect(uint32_t producer_index, MediaFrameworkObject* consumer,
                                                 uint32_t consumer_index)
{
    sendConnection(true, &producer_index, consumer, &consumer_index);
}

void MediaFrameworkObjectImplementation::disconnect(MediaFrameworkObject* consumer)
{
    sendConnection(false, nullptr, consumer, nullptr);
}

void MediaFrameworkObjectImplementation::disconnect(MediaFrameworkObject* consumer, uint32_t consumer_index)
{
    sendConnection(false, nullptr, consumer, &consumer_index);
}

void MediaFrameworkObjectImplementation::disconnect(uint32_t producer_index, MediaFrameworkObject* consumer)
{
    sendConnection(false, &producer_index, consumer, nullptr);
}

void MediaFrameworkObjectImplementation::disconnect(uint32_t producer_index, MediaFrameworkObject* consumer,
                                                    uint32_t consumer_index)
{
    sendConnection(false, &producer_index, consumer, &consumer_index);
}

bool MediaFrameworkObjectImplementation::ensurePending()
{
    // Returns true only when the proxy was newly queued; a proxy already on any list is left where
    // it is.
    if (m_pending_link.getList() != nullptr)
        return false;
    m_pending_link.addToEnd(media_framework_manager_object_pending_list);
    return true;
}

void MediaFrameworkObjectImplementation::setMfTracing(bool enabled)
{
    // An unchanged setting sends nothing, so repeated calls do not repeat the message.
    if (m_mf_tracing == enabled)
        return;
    char text[kShortText];
    const uint32_t n = bounded(zq_sprintf(text, sizeof(text), "trace\nenabled %s", enabled ? "yes" : "no"),
                               sizeof(text));
    __atomic_add_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
    mf_remote_control(m_entity->m_framework_handle, m_handle, text, n);
    __atomic_sub_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
    // The flag is updated after the message is sent.
    m_mf_tracing = enabled;
}

uint32_t MediaFrameworkObject::enumerate(void (*fn)(void*, uint64_t, const char*, uint32_t), void* user)
{
    uint32_t count = 0;
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    // Every in-use slot is reported with its handle, type and utilization, and the callback runs
    // with both mutexes held.
    for (uint32_t i = 0; i < media_framework_manager_object_max; i++) {
        if (media_framework_manager_object_in_use_array[i] == 0)
            continue;
        MediaFrameworkObjectImplementation* o = &media_framework_manager_object_array[i];
        fn(user, o->m_handle, o->m_type, o->getUtilization());
        count++;
    }
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
    return count;
}

void MediaFrameworkObject::supplyData(uint64_t handle, const uint8_t* data, uint32_t length)
{
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    // An invalid or stale handle is dropped silently; the framework handle is read under the locks
    // while the slot is known to be valid.
    const bool valid = media_framework_manager_object_handle_valid(handle);
    const mf_handle_t framework =
        valid ? media_framework_manager_object_array[handle & 0xFFFF].m_entity->m_framework_handle : 0;
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
    if (!valid)
        return;
    __atomic_add_fetch(&media_framework_mf_remote_data_calls, 1, __ATOMIC_ACQ_REL);
    // The data is sent with no lock held, with the data-call counter raised for the duration of
    // the remote call.
    mf_remote_data(framework, handle, data, length, true);
    __atomic_sub_fetch(&media_framework_mf_remote_data_calls, 1, __ATOMIC_ACQ_REL);
}
