#pragma once
// Blobs: byte blocks that clients upload once and objects use by handle
// (images kept as ready-made surfaces, sounds, other bytes). One table serves
// every framework instance of the process.

#include <cstdint>

struct media_environment;
struct videosurface;

typedef enum
{
    BLOB_FORMAT_BYTES = 0,
    BLOB_FORMAT_IMAGE_ARGB = 1,
    BLOB_FORMAT_AUDIO_WAV = 2,
    BLOB_FORMAT_AUDIO_PCM16 = 3
} blob_format_t;

#define MF_BLOB_MAX_ALLOCATION 134217728u

struct mf_blob_t
{
    uint64_t handle;
    uint64_t original;
    int32_t reference_count;
    uint8_t* data;
    uint32_t data_size;
    blob_format_t fmt;
    union {
        struct
        {
            videosurface* surf;
            uint16_t width;
            uint16_t height;
            uint16_t stride;
        } id;
        struct
        {
            const int16_t* samples;
            uint32_t num_samples;
            uint32_t channels;
            uint32_t sample_rate;
        } audio;
    };
};

struct blob_hash_entry_t
{
    uint64_t handle;
    mf_blob_t* blob;
};

void mf_blob_init(media_environment* environment, uint32_t max_blobs_log2);
// False (with a log line) when the blob was not made.
bool mf_blob_create(uint64_t handle, const uint8_t* bytes, uint32_t length, blob_format_t format);
bool mf_blob_copy(uint64_t source, uint64_t destination);
void mf_blob_reference(uint64_t handle);
bool mf_blob_try_reference(uint64_t handle);
void mf_blob_destroy(uint64_t handle);
mf_blob_t* mf_blob_lookup(uint64_t handle);
mf_blob_t* mf_blob_lookup_original(uint64_t handle);
videosurface* mf_blob_get_videosurface(uint64_t handle);
// False (with a log line) when the call was refused and nothing set.
bool mf_blob_set_argb_data(uint64_t handle, int width, int height, int stride);
bool mf_blob_set_wav_data(uint64_t handle);
bool mf_blob_set_pcm16_data(uint64_t handle, int sample_rate, int channels);
bool mf_blob_create_wav(uint64_t handle, int sample_rate, const int16_t* samples, int count);
uint32_t mf_get_num_blobs();
uint32_t mf_get_max_blobs_in_use();
uint32_t mf_get_blob_creation_failures();

// The cap on live blobs (the "blob_limit" debug command).
void mf_blob_set_limit(uint32_t limit);
uint32_t mf_blob_get_limit();
