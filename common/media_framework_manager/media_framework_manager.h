#pragma once
// The media framework manager: one module per process, set up once. The
// framework calls its status, data and death callbacks on the framework's
// own threads; they record what changed and post a semaphore. The
// application's manager thread waits for changes and delivers them, under its
// application lock, with act_on_changes.
//
// Lock order: application lock, media_framework_manager_mutex,
// media_framework_manager_object_entity_mutex,
// media_framework_manager_send_state_mutex. None is recursive: a callback run
// by act_on_changes must not call an operation that takes the manager mutex.

#include <cstdint>

#include "common/media_framework_manager/media_framework_manager_records.h"
#include "media/media_framework/engine/media_framework.h"

class MemoryAllocator;
class LoggingInterface;
class MediaFrameworkObject;
class MediaFrameworkObjectOwner;

struct MediaFrameworkManagerParametersImplementation
{
    uint32_t entity_count;
    uint32_t object_max;
    uint32_t compose_state_count;
    uint32_t compose_max_cells;
    uint32_t compose_max_text_cells;
    uint32_t mixer_slot_state_count;
    uint32_t mixer_slot_index_offset;
    MemoryAllocator* allocator;
    LoggingInterface* logger;
};

// The application's binding to one framework.
class MediaFrameworkManagerEntityUser
{
public:
    virtual void mediaFrameworkEntity_noLongerAvailable() {}
    virtual void mediaFrameworkEntity_updated() {}

protected:
    ~MediaFrameworkManagerEntityUser() = default;
};

// One framework as the application sees it.
class MediaFrameworkManagerEntityInterface
{
public:
    virtual mf_handle_t getFrameworkHandle() = 0;
    virtual MediaFrameworkObject* createObject(const char* type, MediaFrameworkObjectOwner* owner,
                                               const char* extra) = 0;
    virtual bool loadFont(const char* font_name, uint32_t font_index) = 0;
    virtual void getStats(uint32_t* objects, uint32_t* num_sourced, uint32_t* num_sunk) = 0;
    virtual void getObjectHandleValidationInfo(uint64_t* value, uint64_t* mask) = 0;
    virtual bool getCharacteristics(MediaFrameworkManagerEntityCharacteristics* out) = 0;
    virtual bool getStatus(MediaFrameworkManagerEntityStatus* out) = 0;
    virtual uint64_t getBufferStats(MediaFrameworkManagerReportBufferStats* out) = 0;
    // The liveness step, left to the user to call: pings on a 15-second grid and
    // treats the framework as down after five unanswered minutes. now is the
    // zq_timer_now clock in milliseconds; the caller must not hold the manager's
    // object-entity mutex.
    virtual void checkPing(uint64_t now) = 0;
    virtual void nowInUse() = 0;
    virtual void noLongerInUse() = 0;
    virtual uint64_t getIncommunicadoInterval() = 0;
    // Milliseconds since the last ping response (0: none yet), with its values when data is not null.
    virtual uint64_t getPingResponseInterval(MediaFrameworkManagerEntityPingData* data) = 0;
    virtual uint64_t getStartTime() = 0;

protected:
    ~MediaFrameworkManagerEntityInterface() = default;
};

// Implemented by the application: which user receives a new framework's changes.
class MediaFrameworkManagerChangeNotifier
{
public:
    virtual MediaFrameworkManagerEntityUser* mediaEntityAvailable(MediaFrameworkManagerEntityInterface* entity) = 0;

protected:
    ~MediaFrameworkManagerChangeNotifier() = default;
};

typedef void (*media_framework_manager_death_callback_t)(mf_handle_t framework);

void media_framework_manager_init(const MediaFrameworkManagerParametersImplementation* parameters);
mf_status_callback_t media_framework_manager_get_status_callback();
mf_data_callback_t media_framework_manager_get_data_callback();
media_framework_manager_death_callback_t media_framework_manager_get_death_callback();
void media_framework_manager_wait_for_changes();
// As above, but gives up after ms milliseconds; true when a change was signalled.
bool media_framework_manager_wait_for_changes(uint32_t ms);
void media_framework_manager_act_on_changes(MediaFrameworkManagerChangeNotifier* notifier);
bool media_framework_manager_get_mf_tracing(uint64_t object_handle, bool* valid);
bool media_framework_manager_set_mf_tracing(uint64_t object_handle, bool enabled);
bool media_framework_manager_get_detailed_tracing(uint64_t object_handle, bool* valid);
bool media_framework_manager_set_detailed_tracing(uint64_t object_handle, bool enabled);
void media_framework_manager_get_diagnostics(MediaFrameworkManagerDiagnostics* diagnostics);
uint32_t media_framework_manager_get_pending_operation_count();
// True while a mixer slot state has an undelivered report.
bool media_framework_manager_any_pending_audio_mixer_updates();
bool media_framework_manager_simulate_change(uint64_t framework_handle, bool down);
uint32_t media_framework_manager_get_mf_info(MediaFrameworkMfInfo* info, uint32_t capacity);

// Process-wide switches, off by default.
extern bool media_framework_object_report_trace_enabled;
extern bool media_framework_object_message_trace_enabled;
extern bool media_framework_connection_trace_enabled;

// Activity counters (atomic).
extern int32_t media_framework_mf_status_callbacks_active;
extern int32_t media_framework_mf_data_callbacks_active;
extern int32_t media_framework_mf_death_callbacks_active;
extern int32_t media_framework_mf_remote_control_calls;
extern int32_t media_framework_mf_remote_data_calls;
extern uint32_t media_framework_mf_ldata_handled;
// Report names and keys of object status texts that the manager does not know.
extern uint32_t media_framework_mf_status_unknown_tokens;
