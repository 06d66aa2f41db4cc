#pragma once
// The control plane of the media framework: control texts addressed to a
// framework of this process, either to one of its objects (queued for the
// object's own parser) or, with object handle 0, to the framework itself
// (global messages, run on the caller's thread).
//
// Text syntax: lines separated by a line feed; a NUL ends the text early.
// Line 1 is the message name, optionally a space and an argument. Every
// further line is a key, optionally a space and a value (up to the next
// space); empty lines are skipped.

#include <cstdint>

#include "media/media_framework/engine/media_framework.h"

struct mf_pipe_manager_t;
struct mf_join_t;

typedef enum
{
    MF_GLOBAL_UNKNOWN = 0,
    MF_GLOBAL_CREATE = 1,
    MF_GLOBAL_DESTROY = 2,
    MF_GLOBAL_OBJECT_HANDLE_CHECKING = 3,
    MF_GLOBAL_CONNECT = 4,
    MF_GLOBAL_DISCONNECT = 5,
    MF_GLOBAL_LOAD_FONT = 6,
    MF_GLOBAL_DESTROY_FONT = 7,
    MF_GLOBAL_BLOB_UPLOAD = 8,
    MF_GLOBAL_BLOB_COPY = 9,
    MF_GLOBAL_BLOB_DESTROY = 10,
    MF_GLOBAL_BLOB_DOWNLOAD = 11,
    MF_GLOBAL_DEBUG = 12,
    MF_GLOBAL_SET_ACTIVITY = 13,
    MF_GLOBAL_RECORDING = 14,
    MF_GLOBAL_RECORDING_FILENAME = 15,
    MF_GLOBAL_KEY_VALUE_RESTORE = 16,
    MF_GLOBAL_ASYNCHRONOUS_RUN = 17,
    MF_GLOBAL_EXTRA_DEBUG = 18,
    MF_GLOBAL_REQUEST_STATUS_REPORT = 19,
    MF_GLOBAL_FLUSH_CACHED_MEMORY = 20,
    MF_GLOBAL_RTP_VIDEO_PACKET_PACING = 21,
    MF_GLOBAL_PING = 22
} mf_global_message_kind_t;

#define MF_DESTROY_FONT_MAX_HANDLES 16

struct mf_global_create_t
{
    const char* type_name;
    const char* object_name;
    uint64_t handle;
    int32_t priority;
    uint8_t priority_present;
    int32_t min_throttle_level;
    uint8_t min_throttle_level_present;
    int32_t max_throttle_level;
    uint8_t max_throttle_level_present;
    int32_t profile_type;  // 0 none, 1 content, 2 any other word
};

struct mf_global_handle_t
{
    uint64_t handle;
};

struct mf_global_object_handle_checking_t
{
    uint64_t mask;
    uint64_t bits;
};

struct mf_global_connect_t
{
    uint64_t producer_handle;
    uint16_t producer_index;
    uint64_t consumer_handle;
    uint16_t consumer_index;
    uint8_t speculative_present;
    uint8_t speculative;
};

struct mf_global_load_font_t
{
    const char* path;
    uint8_t font_index;
};

struct mf_global_destroy_font_t
{
    uint8_t font_index;
    uint64_t handles[MF_DESTROY_FONT_MAX_HANDLES];
    uint32_t num_handles;
};

struct mf_global_blob_upload_t
{
    uint64_t handle;
    int32_t format;  // 1 image_argb, 2 image_png, 3 audio_pcm16, 4 audio_wav, 5 other, 0 absent
    uint32_t image_width;
    uint8_t image_width_present;
    uint32_t image_height;
    uint8_t image_height_present;
    uint32_t image_stride;
    uint8_t image_stride_present;
    uint32_t audio_sample_rate;
    uint8_t audio_sample_rate_present;
    uint32_t audio_num_channels;
    uint8_t audio_num_channels_present;
};

struct mf_global_blob_copy_t
{
    uint64_t source_handle;
    uint64_t dest_handle;
};

struct mf_global_text_t
{
    const char* text;  // debug command line, recording file name
};

struct mf_global_word_t
{
    int32_t value;  // keyword code, 0 when absent
};

struct mf_global_asynchronous_run_t
{
    uint64_t target_time;
};

struct mf_global_extra_debug_t
{
    int32_t synchronize_debug;  // 1 on, 2 off, 3 other, 0 absent
    uint8_t synchronize_debug_present;
};

struct mf_global_ping_t
{
    uint32_t sequence_number;
    uint64_t timestamp_last;
    uint64_t timestamp_now;
};

struct mf_global_message_t
{
    int32_t kind;  // mf_global_message_kind_t
    union {
        mf_global_create_t create;
        mf_global_handle_t destroy;
        mf_global_object_handle_checking_t object_handle_checking;
        mf_global_connect_t connect;  // connect and disconnect
        mf_global_load_font_t load_font;
        mf_global_destroy_font_t destroy_font;
        mf_global_blob_upload_t blob_upload;
        mf_global_blob_copy_t blob_copy;
        mf_global_handle_t blob_handle;  // blob_destroy, blob_download
        mf_global_text_t text;           // debug, recording_filename
        mf_global_word_t word;           // set_activity (state), recording and rtp_video_packet_pacing (enabled)
        mf_global_asynchronous_run_t asynchronous_run;
        mf_global_extra_debug_t extra_debug;
        mf_global_ping_t ping;
    };
};

typedef enum
{
    MF_SYNCHRONIZE_CONNECT = 1,
    MF_SYNCHRONIZE_DISCONNECT = 2,
    MF_SYNCHRONIZE_DESTROY_FONT = 3
} mf_synchronize_kind_t;

// Shared by the objects that take part in a connect, disconnect or font
// destruction; the last to arrive carries the operation out.
struct mf_synchronize_t
{
    int32_t in_count;      // atomic: participants + 1 at creation
    int32_t participants;  // atomic: released to 0, which frees the record
    int32_t kind;
    uint8_t speculative;
    uint8_t cancelled;     // a participant could not be reached: nothing is done
    uint32_t font_index;
    mf_object_t* producer;
    mf_object_t* consumer;
    uint16_t producer_index;
    uint16_t consumer_index;
    uint64_t created;
    uint64_t last_progress_report;  // atomic
    mf_global_context* framework;
    mf_object_handle_t producer_handle;
    mf_object_handle_t consumer_handle;
    mf_join_t* join;  // connect, disconnect: the pair of ends in the control plane's record
};

// Parses a global message in place (NULs are written into text); reports
// its errors as error statuses with report_handle (none when ctx is null).
int mf_process_global_message(mf_global_context* ctx, mf_object_handle_t report_handle,
                              mf_global_message_t* message, char* text, uint32_t length);

// Executes one control message on a framework of this process.
void mf_control_internal(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                         const uint8_t* payload, uint32_t payload_length);

// Through the given pipe manager (null: the default one).
void mf_control(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                const uint8_t* payload, uint32_t payload_length, mf_pipe_manager_t* manager);
// Through the default pipe manager, no payload; the manager argument is unused.
void mf_control(mf_handle_t framework, mf_object_handle_t object, const char* text, uint32_t length,
                mf_pipe_manager_t* manager);
// A message naming two frameworks: both must be the same and the object 0;
// otherwise it is refused with an error status and nothing is done.
void mf_control(mf_handle_t framework1, mf_handle_t framework2, mf_object_handle_t object, const char* text,
                uint32_t length, mf_pipe_manager_t* manager);

// Installs the control plane's engine hooks (synchronize handling, local
// delivery of the remote layer). Idempotent; every entry calls it.
void mf_control_init();

// Synchronize records and the two-object queue mark.
mf_synchronize_t* mf_synchronize_alloc(mf_global_context* ctx);
void mf_synchronize_free(mf_global_context* ctx, mf_synchronize_t* record);
// False when the mark could not be taken within about ten seconds.
bool mf_object_message_queue_blocking_acquire(mf_global_context* ctx, const char* label, mf_object_t* a,
                                              mf_object_t* b);
void mf_object_message_queue_release(mf_global_context* ctx, const char* label, mf_object_t* a, mf_object_t* b);
bool mf_synchronize_process(mf_global_context* ctx, mf_object_t* object, void* record);
