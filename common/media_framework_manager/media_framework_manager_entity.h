#pragma once
// One registered framework (an entity of the manager's fixed table).

#include <cstdint>

#include "common/media_framework_manager/media_framework_manager.h"

enum MediaFrameworkManagerEntityState : uint32_t
{
    MFM_ENTITY_FREE = 0,
    MFM_ENTITY_REGISTERED = 1,
    MFM_ENTITY_AVAILABLE = 2,
    MFM_ENTITY_LOST = 3,
    MFM_ENTITY_GONE = 4,
    MFM_ENTITY_REFUSED = 5,
    MFM_ENTITY_TREATED_AS_DOWN = 6,
    MFM_ENTITY_DOWN = 7,
    MFM_ENTITY_DORMANT = 8
};

class MediaFrameworkObjectImplementation;

class MediaFrameworkManagerEntity final : public MediaFrameworkManagerEntityInterface
{
public:
    mf_handle_t getFrameworkHandle() override { return m_framework_handle; }
    MediaFrameworkObject* createObject(const char* type, MediaFrameworkObjectOwner* owner, const char* extra) override;
    bool loadFont(const char* font_name, uint32_t font_index) override;
    void getStats(uint32_t* objects, uint32_t* num_sourced, uint32_t* num_sunk) override;
    void getObjectHandleValidationInfo(uint64_t* value, uint64_t* mask) override;
    bool getCharacteristics(MediaFrameworkManagerEntityCharacteristics* out) override;
    bool getStatus(MediaFrameworkManagerEntityStatus* out) override;
    uint64_t getBufferStats(MediaFrameworkManagerReportBufferStats* out) override;
    // Liveness: pings on a 15-second grid, the answer to the previous one
    // checked, the framework treated as down after five silent minutes;
    // between pings, marked changes of the buffer statistics are logged.
    // now is the zq_timer_now clock in milliseconds. Takes no lock; the
    // caller must not hold the object-entity mutex.
    void checkPing(uint64_t now) override;
    void nowInUse() override;
    void noLongerInUse() override;
    uint64_t getIncommunicadoInterval() override;
    // Milliseconds since the last ping response (0: none yet); copies its
    // values when data is not null.
    uint64_t getPingResponseInterval(MediaFrameworkManagerEntityPingData* data) override;
    uint64_t getStartTime() override;

    // Framework-level status text ("Register", "Report", "KeepAlive", "PingResponse").
    void parseStatus(const char* text);
    void registerInterFrameworkConnection(MediaFrameworkManagerEntity* consumer);
    void registerInterFrameworkDisconnection(MediaFrameworkManagerEntity* consumer);
    // Sets the entity up as free.
    void reset();

    mf_handle_t m_framework_handle;
    uint32_t m_state;
    uint32_t m_num_objects;
    bool m_object_limit_reported;
    uint64_t m_object_handle_validation_value;
    uint64_t m_object_handle_validation_mask;
    uint32_t num_sourced;
    uint32_t num_sunk;
    MediaFrameworkManagerEntityCharacteristics m_characteristics;
    MediaFrameworkManagerEntityStatus m_status;
    uint32_t m_ping_sequence_sent;
    uint64_t m_ping_response_time_at_send;
    uint64_t m_ping_send_time;
    MediaFrameworkManagerEntityPingData m_ping_data;
    MediaFrameworkManagerReportBufferStats m_buffer_stats;
    MediaFrameworkManagerReportBufferStats m_buffer_stats_logged;
    bool m_updated;
    bool m_ping_response_received;
    bool m_treated_as_down;
    uint64_t m_start_time;
    uint64_t m_last_contact_time;
    uint64_t m_last_ping_response_time;
    uint64_t m_next_ping_time;
    uint64_t m_buffer_stats_time;
    MediaFrameworkManagerEntityUser* m_user;
};

// Parses one framework-level status text into the entity's records; the
// parser of the entity's parseStatus, usable on its own.
struct MediaFrameworkStatusParseResult
{
    bool updated;
    bool ping_response;
    bool buffer_stats;
};
MediaFrameworkStatusParseResult media_framework_manager_parse_status(MediaFrameworkManagerEntity* entity,
                                                                     const char* text);
