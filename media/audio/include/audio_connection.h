/*
 * Joins a producer's audio output to a consumer's audio input. audio_connect copies the input's
 * user data and entry points into the output, so the producer calls the consumer through the
 * output; in the other direction it gives the input the output's request entry and request user
 * data. audio_disconnect clears both sides. Each join and break is bracketed by connection_notify
 * calls on both sides, first with after false, then with after true. The output's lock guards
 * connected_to and the copied entries, and both objects must be disconnected before their destroy
 * calls.
 */
#pragma once
// Audio connections: a producer's audio_output_t joined to a consumer's
// audio_input_t. At connection the output copies the input's table of entries,
// so the producer calls its consumer directly without knowing its type; the
// input receives the output's request entry for the reverse direction.
// Inline: every object that connects carries its own copy of this code.

#include <cstdint>
#include <cstring>

#include "common/include/zq_lock/zq_lock.h"
#include "common/zq_environment/zq_environment.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/media_common/include/media_marker.h"

#define AUDIO_NOTIFICATION_LATE_SAMPLES 2u

// kind selects how u is read; words views the same eight bytes as two plain words.
struct audio_connection_notification
{
    uint32_t kind;
    union {
        struct
        {
            uint32_t late_ms;
            uint32_t duration_ms;
        } late;
        uint32_t words[2];
    } u;
};

// Filled by the consumer's get_desired_format. sample_rate counts only when valid is set, and
// sample_type only when sample_type_valid is also set, as entry_pass in the mixer reads them.
struct audio_connection_format
{
    bool valid;
    bool sample_type_valid;
    uint32_t sample_rate;
    audio_sample_type_t sample_type;
};

// Play-out timing filled by the consumer that finally plays the audio out.
struct audio_connection_lipsync_data
{
    uint64_t ntp_time;
    uint64_t reserved;
    uint32_t rtp_timestamp;
    uint32_t rtp_clock_rate;
    uint32_t source_id;
};

typedef float (*audio_ms_query_fn)(void* user_data);
typedef bool (*audio_add_frame_fn)(void* user_data, audioframe_t* frame);
typedef bool (*audio_lipsync_fn)(void* user_data, audio_connection_lipsync_data* data);
typedef void (*audio_notify_fn)(void* user_data, audio_connection_notification notification);
typedef void (*audio_desired_format_fn)(void* user_data, audio_connection_format* format);
typedef void (*audio_spare_fn)(void* user_data);
typedef void (*audio_request_fn)(void* request_user_data, int code, float fullness_ms);
typedef void (*audio_connection_notify_fn)(void* connection_user_data, bool connected, bool after);

struct audio_output_t;

// The consumer side. Its owner fills user_data and the entries before connecting. request and
// request_user_data are written by audio_connect and cleared by audio_disconnect, so the consumer
// must not keep its own values in them.
struct audio_input_t
{
    void* user_data;
    uint32_t marker;
    void* request_user_data;
    void* connection_user_data;
    audio_ms_query_fn get_space_left_ms;
    audio_ms_query_fn get_fullness_ms;
    audio_add_frame_fn add_frame;
    audio_lipsync_fn lipsync;
    audio_notify_fn notify;
    audio_desired_format_fn get_desired_format;
    audio_spare_fn spare_entry;
    audio_request_fn request;
    audio_connection_notify_fn connection_notify;
    audio_output_t* connected_to;
};

// The producer side. Its owner sets request, request_user_data and connection_notify. Every other
// entry, and user_data, is a copy taken from the input at connection and nulled again at
// disconnection.
struct audio_output_t
{
    zq_lock_t lock;
    uint32_t marker;
    audio_input_t* connected_to;
    void* user_data;
    void* request_user_data;
    void* connection_user_data;
    audio_ms_query_fn get_space_left_ms;
    audio_ms_query_fn get_fullness_ms;
    audio_add_frame_fn add_frame;
    audio_lipsync_fn lipsync;
    audio_notify_fn notify;
    audio_desired_format_fn get_desired_format;
    audio_spare_fn spare_entry;
    audio_request_fn request;
    audio_connection_notify_fn connection_notify;
};

// Zeroes every field, so a new input has no callbacks and no connection, then stamps the marker
// that the other calls check.
inline void audio_input_init(audio_input_t* ai)
{
    memset(ai, 0, sizeof(*ai));
    media_marker_init(&ai->marker);
}

inline void audio_output_init(audio_output_t* ao)
{
    // The cast lets memset clear a struct holding a lock object. The lock is initialised only
    // after the clear, so the clear cannot wipe a live lock.
    memset(static_cast<void*>(ao), 0, sizeof(*ao));
    zq_lock_init(&ao->lock, "audio output");
    media_marker_init(&ao->marker);
    ao->connected_to = nullptr;
}

inline void audio_connect(audio_output_t* ao, audio_input_t* ai)
{
    media_marker_check(&ao->marker, "audio output");
    media_marker_check(&ai->marker, "audio input");
    // An output joins one input at a time, so connecting again without audio_disconnect fails
    // here. The input's own connected_to is not checked.
    zq_media_assertf(ao->connected_to == 0, "ao->connected_to==0");
    // The before-notifications run ahead of the copying, so any entry a callback changes on the
    // input is the one the output receives.
    if (ai->connection_notify != nullptr)
        ai->connection_notify(ai->connection_user_data, true, false);
    if (ao->connection_notify != nullptr)
        ao->connection_notify(ao->connection_user_data, true, false);
    // These copies are made outside the lock. A producer must therefore call them only after it
    // sees connected_to set under the lock.
    ao->user_data = ai->user_data;
    ao->get_space_left_ms = ai->get_space_left_ms;
    ao->get_fullness_ms = ai->get_fullness_ms;
    ao->add_frame = ai->add_frame;
    ao->lipsync = ai->lipsync;
    ao->notify = ai->notify;
    ao->get_desired_format = ai->get_desired_format;
    ao->spare_entry = ai->spare_entry;
    // The reverse direction: the consumer calls request with request_user_data to reach the
    // producer.
    ai->request = ao->request;
    ai->request_user_data = ao->request_user_data;
    // The output's lock orders these stores against producers that test
    // connected_to under it; the fence publishes the copies first.
    zq_lock(&ao->lock);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ao->connected_to = ai;
    ai->connected_to = ao;
    zq_unlock(&ao->lock);
    // The after-notifications run once the lock is released, so a callback is not run while the
    // lock is held.
    if (ai->connection_notify != nullptr)
        ai->connection_notify(ai->connection_user_data, true, true);
    if (ao->connection_notify != nullptr)
        ao->connection_notify(ao->connection_user_data, true, true);
}

// An output that is not connected returns at once, and no notification is sent.
inline void audio_disconnect(audio_output_t* ao)
{
    media_marker_check(&ao->marker, "audio output");
    audio_input_t* ai = ao->connected_to;
    if (ai == nullptr)
        return;
    media_marker_check(&ai->marker, "audio input");
    zq_media_assertf(ai->connected_to == ao, "ai->connected_to==ao");
    if (ai->connection_notify != nullptr)
        ai->connection_notify(ai->connection_user_data, false, false);
    if (ao->connection_notify != nullptr)
        ao->connection_notify(ao->connection_user_data, false, false);
    // connected_to and every copied entry are cleared under the same lock that
    // audio_output_add_frame_locked takes. A concurrent offer therefore sees the whole connection
    // or none of it.
    zq_lock(&ao->lock);
    ao->connected_to = nullptr;
    ai->connected_to = nullptr;
    ai->request = nullptr;
    ai->request_user_data = nullptr;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ao->user_data = nullptr;
    ao->get_space_left_ms = nullptr;
    ao->get_fullness_ms = nullptr;
    ao->add_frame = nullptr;
    ao->lipsync = nullptr;
    ao->notify = nullptr;
    ao->get_desired_format = nullptr;
    ao->spare_entry = nullptr;
    zq_unlock(&ao->lock);
    if (ai->connection_notify != nullptr)
        ai->connection_notify(ai->connection_user_data, false, true);
    if (ao->connection_notify != nullptr)
        ao->connection_notify(ao->connection_user_data, false, true);
}

// Requires a disconnected input. The dead marker lets later marker checks tell that the object was
// destroyed.
inline void audio_input_destroy(audio_input_t* ai)
{
    media_marker_check(&ai->marker, "audio input");
    zq_media_assertf(ai->connected_to == 0, "ai->connected_to==0");
    ai->marker = MEDIA_MARKER_DEAD;
}

inline void audio_output_destroy(audio_output_t* ao)
{
    media_marker_check(&ao->marker, "audio output");
    // The output must be disconnected first. The lock is destroyed before the marker is changed.
    zq_media_assertf(ao->connected_to == 0, "ao->connected_to==0");
    zq_lock_destroy(&ao->lock);
    ao->marker = MEDIA_MARKER_DEAD;
}

// A producer's offer through its output, atomic with respect to a
// disconnection; false when the output is free or the consumer refuses.
inline bool audio_output_add_frame_locked(audio_output_t* ao, audioframe_t* frame)
{
    zq_lock(&ao->lock);
    // Short-circuits: with no connection or no add_frame entry, the consumer is not called and the
    // result is false. The consumer's add_frame runs while the output's lock is held.
    const bool taken = ao->connected_to != nullptr && ao->add_frame != nullptr && ao->add_frame(ao->user_data, frame);
    zq_unlock(&ao->lock);
    return taken;
}
