/*
 * Declares the audio frame types, the sample-type tables and the C-style API that creates,
 * references, transforms and releases frames. Inline accessors turn a sample type into its channel
 * count, bytes per sample and float or s16 kind, sending bad types to the unknown entry. Each
 * frame is an audioframe_t header followed in the same block by its samples and a trailer guard,
 * and validation checks the header's marker, ref_cnt and trailer. The context groups the block
 * allocators frames come from with the usage statistics.
 */
#pragma once
// Audio frames: reference-counted blocks of interleaved samples of one sample
// type with a fixed metadata record. Frames come from an audio-frame context
// (block allocators over a MemoryAllocator); a per-user cache makes allocation
// nearly lock-free for one producer. A shared frame is read-only: only the
// holder of the sole reference changes it in place.

#include <cstdint>

class MemoryAllocator;
struct media_block_allocator;
struct media_memory_cache;

// The values index the ten-entry tables declared below, so a new type needs an entry in each of
// them.
enum audio_sample_type
{
    AS_UNKNOWN = 0,
    AS_S16 = 1,
    AS_FLOAT = 2,
    AS_S16_STEREO = 3,
    AS_FLOAT_STEREO = 4,
    AS_S16_LCR = 5,
    AS_FLOAT_LCR = 6,
    AS_S16_LCRA = 7,
    AS_FLOAT_LCRA = 8,
    AS_ENCODED = 9,
};
typedef audio_sample_type audio_sample_type_t;

// Six values, matching the six entries of rud_subchannel_offset_array.
enum audio_subchannel
{
    AUDIO_SUBCHANNEL_NORMAL = 0,
    AUDIO_SUBCHANNEL_LEFT = 1,
    AUDIO_SUBCHANNEL_CENTRE = 2,
    AUDIO_SUBCHANNEL_RIGHT = 3,
    AUDIO_SUBCHANNEL_AUX = 4,
    AUDIO_SUBCHANNEL_SINGLE_SCREEN_MAIN = 5,
};
typedef audio_subchannel audio_subchannel_t;

extern const int audio_sample_num_channels_array[10];
extern const int audio_sample_size_bytes_array[10];
extern const bool audio_sample_is_float_type_array[10];
extern const bool audio_sample_is_s16_type_array[10];
extern const char* const audio_sample_type_name_array[10];
extern const audio_sample_type_t num_channels_to_s16_type_array[5];
extern const audio_sample_type_t num_channels_to_float_type_array[5];
extern const int rud_subchannel_offset_array[6];

inline bool audio_sample_type_valid(audio_sample_type_t t)
{
    // Accepts 1 to 9; AS_UNKNOWN and anything out of range are invalid, and audioframe_create
    // asserts on them.
    return t >= AS_S16 && t <= AS_ENCODED;
}
inline int audio_sample_num_channels(audio_sample_type_t t)
{
    // The unsigned cast also sends negative values past 10, so any out-of-range type reads entry 0
    // and yields 0 channels.
    return audio_sample_num_channels_array[static_cast<unsigned>(t) < 10 ? t : 0];
}
inline int audio_sample_size_bytes(audio_sample_type_t t)
{
    // Out-of-range types read entry 0 and give 0 bytes per sample.
    return audio_sample_size_bytes_array[static_cast<unsigned>(t) < 10 ? t : 0];
}
inline bool audio_sample_is_float_type(audio_sample_type_t t)
{
    return audio_sample_is_float_type_array[static_cast<unsigned>(t) < 10 ? t : 0];
}
inline bool audio_sample_is_s16_type(audio_sample_type_t t)
{
    return audio_sample_is_s16_type_array[static_cast<unsigned>(t) < 10 ? t : 0];
}

#define AF_ENERGY_SET 0x1u
#define AF_DURATION_SET 0x2u
#define AF_LEVEL_SILENT 0x4u
#define AF_LEVEL_SET 0x8u
#define AF_STREAM_ID_SET 0x10u
#define AF_RTP_TIMESTAMP_SET 0x40u
#define AF_RTP_CLOCK_RATE_SET 0x80u
#define AF_NTP_TIME_SET 0x100u
#define AF_LIPSYNC_DELAY_SET 0x200u
#define AF_FADED 0x400u
#define AF_CSRC_SET 0x800u
#define AF_MEAN_SQUARE_SET 0x1000u
#define AF_TRACE 0x80000000u
// Joins the two energy-related bits, so one mask tests or requests both.
#define AF_ENERGY_BITS (AF_ENERGY_SET | AF_MEAN_SQUARE_SET)

// audioframe_create writes this into marker, release overwrites it with AUDIOFRAME_MARKER_DEAD,
// and frame_good accepts only the first value.
#define AUDIOFRAME_MARKER_OK 0xaabb1234u
#define AUDIOFRAME_MARKER_DEAD 0xdeadfaaau
// Written just past the sample bytes at the next even offset, so a changed value shows a write
// beyond the samples.
#define AUDIOFRAME_TRAILER 0x1234u
// Extra bytes in each frame block, enough for the 2-byte trailer plus one pad byte when the sample
// byte count is odd.
#define AUDIOFRAME_TAIL_ROOM 32u

// frame_type values
#define AF_TYPE_REAL 0
#define AF_TYPE_STRETCHED 1
#define AF_TYPE_SHRUNK 2
#define AF_TYPE_CONCEALED 3
#define AF_TYPE_CONCEALED_ON_REQUEST 4
#define AF_TYPE_MIXER_SILENCE 5
#define AF_TYPE_FIFO_SILENCE 6

struct audioframe_metadata_t
{
    uint32_t rtp_timestamp;
    uint32_t sample_rate;
    uint32_t rtp_clock_rate;
    int32_t frame_type;
    float duration_ms;
    float energy;
    float mean_square;
    uint32_t flags;
    uint32_t stream_id;
    uint64_t ntp_time;
    int64_t lipsync_uncompensated_delay;
    uint32_t ntp_rtp_timestamp;
    uint32_t csrc;
};

struct audioframe_context_t;

struct audioframe_t
{
    // release frees the block to this context's frames allocator.
    audioframe_context_t* context;
    audio_sample_type_t sample_type;
    // Points into the same block, just after this header.
    void* samples;
    // Loses one reference when this frame is freed; audioframe_create leaves it null.
    audioframe_t* parent;
    // Points at the guard word after the samples, at an even offset from samples.
    uint16_t* trailer;
    // Both counts start as the requested sample count, and num_samples must stay nonnegative to
    // pass validation.
    int32_t num_samples;
    int32_t max_samples;
    audioframe_metadata_t metadata;
    uint32_t marker;
    // Starts at 1; release frees the frame when the count drops from 1, and validation rejects 0.
    int32_t ref_cnt;
};

struct audioframe_context_t
{
    MemoryAllocator* allocator;
    media_block_allocator* frames;           // "audio frames"
    media_block_allocator* cache_allocator;  // "af cache"
    // Created but not registered with the media environment, unlike the other two.
    media_block_allocator* links;            // "audio links"
    // Holds the last count stored by audioframe_get_stats; max_frames_in_use only grows.
    uint32_t frames_in_use;
    uint32_t max_frames_in_use;
};

// audioframe_create uses a cache only if it backs onto that context's frames allocator; otherwise
// it allocates directly.
typedef media_memory_cache audioframe_allocator_cache_t;

// ---- context ----
// A null allocator gets a basic heap provider with alignment 16. The last
// argument is not used.
audioframe_context_t* audioframe_init(MemoryAllocator* allocator, const char* name, int unused);
// Builds the shared default context on the first call; every function given a null context uses
// it.
audioframe_context_t* audioframe_default_context();
audioframe_allocator_cache_t* audioframe_allocator_cache_create(audioframe_context_t* afc, const char* name);
// Null is ignored.
void audioframe_allocator_cache_destroy(audioframe_allocator_cache_t* cache);
// Blocks of the frames allocator that are out and not parked in a per-user cache.
uint32_t audioframe_num_frames_allocated(audioframe_context_t* afc);
// Stores the current count, raises the maximum, and returns both.
void audioframe_get_stats(audioframe_context_t* afc, uint32_t* in_use, uint32_t* max_in_use);
void audioframe_periodic_stuff(audioframe_context_t* afc);
// Each call returns the next value of a process-wide atomic counter, so concurrent callers get
// distinct ids until it wraps.
uint32_t audioframe_allocate_stream_id();

// ---- creation and references ----
audioframe_t* audioframe_create(audioframe_context_t* afc, audio_sample_type_t type, int32_t num_samples,
                                audioframe_allocator_cache_t* cache);
// A channel count outside 2..4 gives a mono frame.
audioframe_t* audioframe_create_from_s16(audioframe_context_t* afc, const int16_t* samples, int num_samples,
                                         int channels, audioframe_allocator_cache_t* cache);
audioframe_t* audioframe_create_from_float(audioframe_context_t* afc, const float* samples, int num_samples,
                                           int channels, audioframe_allocator_cache_t* cache);
// Like audioframe_create, with the samples cleared and the sample rate set.
audioframe_t* audioframe_create_zero_frame(audioframe_context_t* afc, audio_sample_type_t type, int num_samples,
                                           uint32_t sample_rate, audioframe_allocator_cache_t* cache);
// Returns the same pointer with one more reference; null returns null.
audioframe_t* audioframe_reference(audioframe_t* frame);
// Drops one reference; null is ignored.
void audioframe_destroy(audioframe_t* frame);
// Also sets *frame to null.
void audioframe_safe_destroy(audioframe_t** frame);
// A null frame passes; a non-null frame failing the check is printed and asserted.
void audioframe_validate(audioframe_t* frame, const char* tag);
void audioframe_dump(audioframe_t* frame);

// Plain casts of the sample pointer that do not check sample_type.
inline int16_t* audioframe_s16(audioframe_t* f)
{
    return static_cast<int16_t*>(f->samples);
}
inline float* audioframe_float(audioframe_t* f)
{
    return static_cast<float*>(f->samples);
}

// ---- operations (results carry one reference for the caller) ----
audioframe_t* audioframe_copy(audioframe_t* frame, audioframe_allocator_cache_t* cache);
void audioframe_copy_samples(audioframe_t* src, int src_offset, audioframe_t* dst, int dst_offset, int num_samples);
audioframe_t* audioframe_subframe(audioframe_t* frame, int offset, int num_samples,
                                  audioframe_allocator_cache_t* cache);
audioframe_t* audioframe_join(audioframe_t* a, audioframe_t* b, audioframe_allocator_cache_t* cache);
audioframe_t* audioframe_combine_mono_to_stereo(audioframe_t* left, audioframe_t* right,
                                                audioframe_allocator_cache_t* cache);
audioframe_t* audioframe_add(audioframe_t* a, audioframe_t* b, audioframe_allocator_cache_t* cache);
audioframe_t* audioframe_subtract(audioframe_t* a, audioframe_t* b, audioframe_allocator_cache_t* cache);
audioframe_t* audioframe_accumulate_and_destroy(audioframe_t* frame, audioframe_t* mix,
                                                audioframe_allocator_cache_t* cache);
audioframe_t* audioframe_convert(audioframe_t* frame, audio_sample_type_t type, audioframe_allocator_cache_t* cache);
audioframe_t* audioframe_convert_force_copy(audioframe_t* frame, audio_sample_type_t type,
                                            audioframe_allocator_cache_t* cache);
audioframe_t* audioframe_convert_to_s16(audioframe_t* frame, int max_channels, audioframe_allocator_cache_t* cache);
audioframe_t* audioframe_convert_to_float(audioframe_t* frame, int max_channels,
                                          audioframe_allocator_cache_t* cache);
audioframe_t* audioframe_convert_and_scale(audioframe_t* frame, audio_sample_type_t s16_type, float start_gain,
                                           float end_gain, audioframe_allocator_cache_t* cache);
audioframe_t* audioframe_scale(audioframe_t* frame, float gain);
audioframe_t* audioframe_create_from_s16_center_diff(audioframe_context_t* afc, const int16_t* centre,
                                                     const int16_t* diff, int num_samples,
                                                     audioframe_allocator_cache_t* cache);
bool audioframe_stereo_center_diff_split(audioframe_t* frame, audioframe_t* out[2]);
audioframe_t* audioframe_stereo_center_diff_combine(audioframe_t* centre, audioframe_t* diff);
void audioframe_propogate_metadata(audioframe_t* from, audioframe_t* to);
void audioframe_ensure_metadata_set(audioframe_t* frame, uint32_t bits);
void audioframe_recalculate_metadata(audioframe_t* frame, uint32_t bits);
void audioframe_validate_metadata(const char* tag, audioframe_t* frame);
void audioframe_verify_energy(audioframe_t* frame, const char* tag);
float audioframe_subframe_energy(audioframe_t* frame, audio_subchannel_t subchannel);
void audioframe_show_info(audioframe_t* frame, const char* tag);

// ---- rud subchannels ----
audioframe_t* audioframe_insert_rud_subchannel(audioframe_t* frame, audio_subchannel_t subchannel,
                                               audio_sample_type_t type);
audioframe_t* audioframe_extract_rud_subchannel(audioframe_t* frame, audio_subchannel_t subchannel);
