/*
 * Declares the message codes, the slot and per-object record kept by the diagnostics store, and
 * its entry points: producers call media_diagnostic, and a reporter calls
 * media_diagnostic_get_messages to list what was stored and age it out; the two lookup helpers act
 * on the same records.
 */
#pragma once
// Media diagnostics: short-lived messages (type, severity, value, lifetime)
// about media objects identified by a 64-bit id, at most 8 per object (one
// per type), collected as text lines for the framework's status reports.

#include <cstdint>

// Codes are grouped by tens per source (audio, microphone, speaker, camera, CPU, network, screen,
// video); type 0 marks an empty slot.
typedef enum
{
    MEDIA_DIAGNOSTIC_NONE = 0,
    MEDIA_DIAGNOSTIC_AUDIO_ECHO = 1,
    MEDIA_DIAGNOSTIC_AUDIO_LOSS = 2,
    MEDIA_DIAGNOSTIC_AUDIO_STOPPED = 3,
    MEDIA_DIAGNOSTIC_AUDIO_DEVICE_FAILED = 4,
    MEDIA_DIAGNOSTIC_NO_MICROPHONE = 10,
    MEDIA_DIAGNOSTIC_MICROPHONE_TOO_LOUD = 11,
    MEDIA_DIAGNOSTIC_MICROPHONE_MUTED = 12,
    MEDIA_DIAGNOSTIC_MICROPHONE_LOW_VOLUME = 13,
    MEDIA_DIAGNOSTIC_MICROPHONE_NOISY = 14,
    MEDIA_DIAGNOSTIC_MICROPHONE_VOLUME_CHANGED = 15,
    MEDIA_DIAGNOSTIC_MICROPHONE_INIT_FAILED = 16,
    MEDIA_DIAGNOSTIC_MICROPHONE_STOPPED = 17,
    MEDIA_DIAGNOSTIC_NO_SPEAKER = 20,
    MEDIA_DIAGNOSTIC_SPEAKER_MUTED = 21,
    MEDIA_DIAGNOSTIC_SPEAKER_LOW_VOLUME = 22,
    MEDIA_DIAGNOSTIC_SPEAKER_INIT_FAILED = 23,
    MEDIA_DIAGNOSTIC_SPEAKER_STOPPED = 24,
    MEDIA_DIAGNOSTIC_CAMERA_MUTED = 30,
    MEDIA_DIAGNOSTIC_CAMERA_LOW_FRAMERATE = 31,
    MEDIA_DIAGNOSTIC_NO_CAMERA = 32,
    MEDIA_DIAGNOSTIC_CAMERA_RUN_FAILED = 33,
    MEDIA_DIAGNOSTIC_CAMERA_STOP_FAILED = 34,
    MEDIA_DIAGNOSTIC_CAMERA_SET_FORMAT_FAILED = 35,
    MEDIA_DIAGNOSTIC_CAMERA_CREATE_FAILED = 36,
    MEDIA_DIAGNOSTIC_LOW_AVAILABLE_CPU = 40,
    MEDIA_DIAGNOSTIC_PACKET_LOSS = 50,
    MEDIA_DIAGNOSTIC_DECRYPTION_FAILURE = 52,
    MEDIA_DIAGNOSTIC_NETWORK_JITTER = 53,
    MEDIA_DIAGNOSTIC_PACKET_REORDERING = 54,
    MEDIA_DIAGNOSTIC_SHARED_WINDOW_OBSCURED = 60,
    MEDIA_DIAGNOSTIC_SCREEN_GRAB_FAILURE = 61,
    MEDIA_DIAGNOSTIC_VIDEO_LOSS = 70
} media_diagnostic_message_type;

// Zero never claims a new slot, and among the first seven slots one at zero counts as free.
typedef uint32_t media_diagnostic_message_severity;

#define MEDIA_DIAGNOSTIC_SLOTS 8

struct media_diagnostic_slot
{
    uint32_t type;
    uint32_t severity;
    uint32_t value;
    // Both are the millisecond clock cut to 32 bits; expiry is set_time plus the lifetime.
    uint32_t set_time;
    uint32_t expiry;
};

struct media_diagnostic_object
{
    media_diagnostic_object* next;
    uint64_t object_id;
    // Full millisecond clock of the last lookup or live slot, used for the ten-second idle check.
    uint64_t last_used;
    media_diagnostic_slot slots[MEDIA_DIAGNOSTIC_SLOTS];
};

void media_diagnostic(uint64_t object_id, media_diagnostic_message_type type,
                      media_diagnostic_message_severity severity, uint32_t value, uint32_t lifetime_ms);
// Writes a terminator first when size is nonzero and returns the sum of what each append reported.
uint32_t media_diagnostic_get_messages(char* buffer, uint32_t size, bool with_names);
const char* media_diagnostic_message_to_string(media_diagnostic_message_type type);
// Both need the store's lock held by the caller.
media_diagnostic_object* get_object_messages(uint64_t object_id);
media_diagnostic_slot* get_stored_message_slot(uint64_t object_id, media_diagnostic_message_type type,
                                               media_diagnostic_message_severity severity);
