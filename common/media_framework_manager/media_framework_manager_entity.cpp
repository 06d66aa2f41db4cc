// The entity's operations: object creation, fonts, counters and records.
#include "common/media_framework_manager/media_framework_manager_entity.h"

#include <cstring>

#include "common/logging/logging_interface.h"
#include "common/media_framework_manager/media_framework_manager_internal.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_timer/zq_timer.h"
#include "media/mf_remote/routing/mf_remote.h"

// Returns the entity to the state the rest of the code treats as empty: handle 0, state FREE,
// counters and records zeroed, no user. Both buffer channels get host_id 0xFFFFFFFF, above the 254
// limit that marks a channel absent. The logged copy is taken afterwards, so checkPing compares
// against the same absent baseline and logs nothing until a report fills in a channel.
void MediaFrameworkManagerEntity::reset()
{
    m_framework_handle = 0;
    m_state = MFM_ENTITY_FREE;
    m_num_objects = 0;
    m_object_limit_reported = false;
    m_object_handle_validation_value = 0;
    m_object_handle_validation_mask = 0;
    num_sourced = num_sunk = 0;
    memset(&m_characteristics, 0, sizeof(m_characteristics));
    memset(&m_status, 0, sizeof(m_status));
    m_ping_sequence_sent = 0;
    m_ping_response_time_at_send = 0;
    m_ping_send_time = 0;
    memset(&m_ping_data, 0, sizeof(m_ping_data));
    memset(&m_buffer_stats, 0, sizeof(m_buffer_stats));
    m_buffer_stats.channel[0].host_id = m_buffer_stats.channel[1].host_id = 0xFFFFFFFFu;
    m_buffer_stats_logged = m_buffer_stats;
    m_updated = false;
    m_ping_response_received = false;
    m_treated_as_down = false;
    m_start_time = m_last_contact_time = m_last_ping_response_time = 0;
    m_next_ping_time = m_buffer_stats_time = 0;
    m_user = nullptr;
}

// Folds the parser's result into sticky flags: m_updated and m_ping_response_received are only set
// here, never cleared. A buffer statistics report stamps m_buffer_stats_time with zq_timer_now, so
// getBufferStats can tell that a report exists and when it came.
void MediaFrameworkManagerEntity::parseStatus(const char* text)
{
    const MediaFrameworkStatusParseResult r = media_framework_manager_parse_status(this, text);
    if (r.updated)
        m_updated = true;
    if (r.ping_response)
        m_ping_response_received = true;
    if (r.buffer_stats)
        m_buffer_stats_time = zq_timer_now();
}

MediaFrameworkObject* MediaFrameworkManagerEntity::createObject(const char* type, MediaFrameworkObjectOwner* owner,
                                                                const char* extra)
{
    MediaFrameworkObject* object = nullptr;
    MFM_LOCK(media_framework_manager_mutex);
    // Both sides are widened to int64_t so that a zero or negative max_objects, as left by reset,
    // refuses every creation; a plain unsigned comparison would turn -1 into 4294967295. Example:
    // 0 objects against max_objects 0 gives no object. The check and Create run together under the
    // manager mutex.
    if (int64_t(m_num_objects) < int64_t(m_characteristics.max_objects)) {
        object = MediaFrameworkObjectImplementation::Create(this, type, owner, extra);
    } else if (!m_object_limit_reported) {
        // The flag is set here and cleared by reset, so the limit message is logged once rather
        // than on every refused call.
        m_object_limit_reported = true;
        LoggingInterface* log = media_framework_manager_logger();
        if (log != nullptr)
            log->messageInfo("media entity %08X object limit reached (%u)", uint32_t(m_framework_handle),
                             m_num_objects);
    }
    MFM_UNLOCK(media_framework_manager_mutex);
    return object;
}

bool MediaFrameworkManagerEntity::loadFont(const char* font_name, uint32_t font_index)
{
    char text[128];
    // The command is two lines, "load_font <name>" then "font_index <n>".
    const uint32_t n = zq_sprintf(text, sizeof(text), "load_font %s\nfont_index %u", font_name, font_index);
    __atomic_add_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
    // The length sent is cut to 127 when the formatted text would not fit the 128-byte buffer, so
    // a very long font name goes out truncated. The counter around the call counts remote control
    // calls in progress.
    mf_remote_control(m_framework_handle, 0, text, n < sizeof(text) ? n : uint32_t(sizeof(text) - 1));
    __atomic_sub_fetch(&media_framework_mf_remote_control_calls, 1, __ATOMIC_ACQ_REL);
    return true;
}

void MediaFrameworkManagerEntity::getStats(uint32_t* objects, uint32_t* sourced, uint32_t* sunk)
{
    if (objects != nullptr)
        *objects = m_num_objects;
    if (sourced != nullptr)
        *sourced = num_sourced;
    if (sunk != nullptr)
        *sunk = num_sunk;
}

void MediaFrameworkManagerEntity::getObjectHandleValidationInfo(uint64_t* value, uint64_t* mask)
{
    if (value != nullptr)
        *value = m_object_handle_validation_value;
    if (mask != nullptr)
        *mask = m_object_handle_validation_mask;
}

bool MediaFrameworkManagerEntity::getCharacteristics(MediaFrameworkManagerEntityCharacteristics* out)
{
    *out = m_characteristics;
    return true;
}

bool MediaFrameworkManagerEntity::getStatus(MediaFrameworkManagerEntityStatus* out)
{
    *out = m_status;
    return true;
}

uint64_t MediaFrameworkManagerEntity::getBufferStats(MediaFrameworkManagerReportBufferStats* out)
{
    // Returns 0 and leaves *out untouched until a buffer statistics report has arrived; after that
    // it copies the record and returns the zq_timer_now time of the latest report.
    if (m_buffer_stats_time == 0)
        return 0;
    *out = m_buffer_stats;
    return m_buffer_stats_time;
}

void MediaFrameworkManagerEntity::nowInUse()
{
    MFM_LOCK(media_framework_manager_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
}

void MediaFrameworkManagerEntity::noLongerInUse()
{
    LoggingInterface* log = media_framework_manager_logger();
    MFM_LOCK(media_framework_manager_mutex);
    MFM_LOCK(media_framework_manager_object_entity_mutex);
    // Only a framework that is gone or down can be released: GONE becomes FREE and DOWN becomes
    // DORMANT. Leftover objects or connections are logged as warnings but do not stop the change.
    // In any other state the call is logged and the state is left as it is. Both mutexes are taken
    // in the header's lock order.
    if (m_state == MFM_ENTITY_GONE || m_state == MFM_ENTITY_DOWN) {
        if (m_num_objects != 0 && log != nullptr)
            log->messageWarning("media entity %08X noLongerInUse() with objects in use %u",
                                uint32_t(m_framework_handle), m_num_objects);
        if ((num_sourced != 0 || num_sunk != 0) && log != nullptr)
            log->messageWarning("media entity %08X noLongerInUse() with interframework connections (%u / %u)",
                                uint32_t(m_framework_handle), num_sourced, num_sunk);
        m_state = m_state == MFM_ENTITY_GONE ? MFM_ENTITY_FREE : MFM_ENTITY_DORMANT;
    } else if (log != nullptr) {
        log->messageWarning("media entity %08X noLongerInUse() received in state %u", uint32_t(m_framework_handle),
                            m_state);
    }
    MFM_UNLOCK(media_framework_manager_object_entity_mutex);
    MFM_UNLOCK(media_framework_manager_mutex);
}

uint64_t MediaFrameworkManagerEntity::getIncommunicadoInterval()
{
    // The time is read once into a local, so the zero test and the subtraction use the same value;
    // 0 means no contact recorded yet, otherwise the result is milliseconds since that contact.
    const uint64_t last = m_last_contact_time;
    return last == 0 ? 0 : zq_timer_now() - last;
}

uint64_t MediaFrameworkManagerEntity::getStartTime()
{
    MFM_LOCK(media_framework_manager_mutex);
    const uint64_t t = m_start_time;
    MFM_UNLOCK(media_framework_manager_mutex);
    return t;
}

// Counts one connection on each side, the source's num_sourced and the consumer's num_sunk; no
// lock is taken here.
void MediaFrameworkManagerEntity::registerInterFrameworkConnection(MediaFrameworkManagerEntity* consumer)
{
    num_sourced++;
    consumer->num_sunk++;
}

void MediaFrameworkManagerEntity::registerInterFrameworkDisconnection(MediaFrameworkManagerEntity* consumer)
{
    LoggingInterface* log = media_framework_manager_logger();
    // A count already at zero is logged and left at zero instead of wrapping to 4294967295; the
    // two sides are checked separately.
    if (num_sourced == 0) {
        if (log != nullptr)
            log->messageWarning("mf %08X: deregister connection to %08X with num_sourced=0",
                                uint32_t(m_framework_handle), uint32_t(consumer->m_framework_handle));
    } else {
        num_sourced--;
    }
    if (consumer->num_sunk == 0) {
        if (log != nullptr)
            log->messageWarning("mf %08X: deregister connection to %08X with num_sunk=0",
                                uint32_t(m_framework_handle), uint32_t(consumer->m_framework_handle));
    } else {
        consumer->num_sunk--;
    }
}
