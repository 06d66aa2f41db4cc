#pragma once
// WAV files: parsing RIFF/WAVE images of 16-bit PCM, a reader that plays a
// file into up to two audio outputs on the media clock (looping, volume,
// fixed resampling of unusual rates), a writer whose input appends frames
// and keeps the header valid after each one, and a debug dump helper.

#include <cstdint>
#include <cstdio>

#include "common/include/zq_lock/zq_lock.h"
#include "media/audio/include/audio_connection.h"
#include "media/audio/resampler/audioframe_resampler.h"

struct media_environment;
struct zq_buffer;

#define WAV_READER_MAX_OUTPUTS 2

// Parse errors
#define WAV_ERROR_SHORT 1
#define WAV_ERROR_NOT_RIFF 2
#define WAV_ERROR_NOT_WAVE 3
#define WAV_ERROR_COMPRESSION 100
#define WAV_ERROR_SAMPLE_RATE 101
#define WAV_ERROR_CHANNELS 102
#define WAV_ERROR_BITS 103
#define WAV_ERROR_NO_DATA 104

struct wav_file_info
{
    uint16_t format_tag;
    uint16_t num_channels;
    uint16_t bits_per_sample;
    uint32_t sample_rate;
    uint32_t resample_rate;
    uint32_t data_length;
    bool valid;
    uint32_t error;
    const uint8_t* data;
};

typedef void (*wav_reader_data_added_callback_t)(void* user, uint32_t played_ms, bool end);
typedef bool (*wav_reader_more_block_callback_t)(void* user, bool end);

struct wav_reader_t
{
    zq_lock_t lock;
    media_environment* environment;
    audioframe_context_t* afc;
    zq_buffer* file;
    bool running;
    bool destroy_requested;
    bool loop;
    wav_file_info info;
    uint32_t position;
    uint64_t total_played_us;
    uint64_t start_us;
    float volume;
    audio_output_t outputs[WAV_READER_MAX_OUTPUTS];
    wav_reader_data_added_callback_t data_added;
    void* data_added_user;
    wav_reader_more_block_callback_t more_block;
    void* more_block_user;
    float block_ms;
    audioframe_resampler_t* resampler;
};

struct wav_writer_t
{
    FILE* file;
    audio_input_t input;
    bool header_written;
    bool failed;                  // a write, seek or flush failed: the writer refuses frames
    uint32_t sample_rate;
    uint32_t channels;
    audio_sample_type_t sample_type;
    uint32_t data_bytes;
    audioframe_resampler_t* resampler;   // frames at another rate than the first
};

void wav_file_parse(const uint8_t* data, int length, wav_file_info* info);
audioframe_t* wav_file_read_frame(audioframe_context_t* afc, const wav_file_info* info, int block_ms,
                                  uint32_t position);

wav_reader_t* wav_reader_create(media_environment* env, const char* path, wav_reader_data_added_callback_t added,
                                void* added_user, wav_reader_more_block_callback_t more, void* more_user);
void wav_reader_destroy(wav_reader_t* r);
void wav_reader_set_loop(wav_reader_t* r, bool loop);
void wav_reader_adjust_volume(wav_reader_t* r, float linear_gain);
audio_output_t* wav_reader_get_output(wav_reader_t* r, uint16_t index);
zq_buffer* wav_reader_get_buf(wav_reader_t* r);
audioframe_context_t* wav_reader_get_afc(wav_reader_t* r);
uint32_t wav_reader_get_data_through(wav_reader_t* r);
float wav_reader_get_output_frame_size_ms(wav_reader_t* r);

wav_writer_t* wav_writer_create(const char* path);
audio_input_t* wav_writer_get_input(wav_writer_t* w);
void wav_writer_destroy(wav_writer_t* w);
bool wav_writer_input_add_frame(void* writer, audioframe_t* frame);
// Debug dump: name is a base name (no "/" or ".."); files are made anew in the
// media debug directory. Other names are refused.
void wav_writer_free_write(void* owner, const char* name, audioframe_t* frame, bool exact_name);
