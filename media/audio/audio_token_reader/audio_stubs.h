#pragma once
// Token detectors and the audio capture object. Empty in this system: every
// call is accepted, nothing is kept and nothing is reported, so no token is
// ever found and the capture object has no output.

#include <cstdint>

#include "media/audio/include/audio_connection.h"

struct media_environment;
typedef media_environment media_environment_t;

// A token read from audio; all zero when none was read.
struct pairing_token
{
    uint32_t kind;
    uint32_t length;
    uint64_t value;
};

struct audio_grab;
struct pairing_reader;
struct rzss_reader;

audio_grab* audio_grab_create(media_environment_t* env);
void audio_grab_destroy(audio_grab* grab);
audio_output_t* audio_grab_get_output(audio_grab* grab, int index);
void audio_grab_poll(audio_grab* grab);

pairing_reader* pairing_reader_create(media_environment_t* env, uint32_t sample_rate);
void pairing_reader_destroy(pairing_reader* reader);
void pairing_reader_process(pairing_reader* reader, float* samples, uint64_t count);
uint32_t pairing_reader_get_report(pairing_reader* reader, char* buf, uint32_t size, uint64_t arg);
pairing_token pairing_reader_get_token(pairing_reader* reader);

rzss_reader* rzss_reader_create(media_environment_t* env);
void rzss_reader_destroy(rzss_reader* reader);
void rzss_reader_process(rzss_reader* reader, float* samples, uint64_t count);
uint32_t rzss_reader_get_report(rzss_reader* reader, char* buf, uint32_t size, uint64_t arg);
uint64_t rzss_reader_get_token(rzss_reader* reader);
