#pragma once
// Small services shared by all media code: allocation through the default
// media environment, process clocks, file loading, a fast pseudo-random
// generator, the bounded text append and the readers of the framework's
// registration and status-report texts.

#include <cstdint>
#include <cstdio>

// ---- allocation (default media environment's MemoryAllocator) ----
void* zq_malloc(uint32_t size, const char* tag);
void* zq_calloc(uint32_t size, const char* tag);
void zq_free(void* block);
void* base_malloc(uint32_t size, const char* tag);
void base_free(void* block);
void zq_mem_check(void* block, const char* tag);

// ---- clocks ----
typedef uint64_t (*zq_microsecond_clock_fn)();
// Replaces the time source of the three clocks below (null restores the monotonic clock).
void zq_set_microsecond_clock_fn(zq_microsecond_clock_fn fn);
uint64_t zq_microsecond_clock();
uint64_t zq_millisecond_clock();
uint64_t zq_90khz_clock();

// ---- files ----
struct zq_buffer
{
    uint8_t* data;
    uint32_t length;
};
typedef zq_buffer zq_buffer_t;

bool zq_file_exists(const char* path);
FILE* zq_open_file_for_reading(const char* path);
FILE* zq_open_file_for_reading(int fd);
// Whole file or a range of an open descriptor (which is closed); any failure stops the process.
zq_buffer_t* zq_load_file(const char* path);
zq_buffer_t* zq_load_file(int fd, uint32_t offset, uint32_t length);
void zq_buffer_destroy(zq_buffer_t* buffer);

// ---- random numbers (multiply-with-carry; not locked) ----
struct zq_rand_state
{
    uint32_t z;
    uint32_t w;
};
void zq_rand_state_init(zq_rand_state* state, uint32_t z, uint32_t w);
void zq_rand_state_destroy(zq_rand_state* state);
uint32_t zq_rand(zq_rand_state* state);
uint32_t zq_rand();

// ---- text ----
// Appends within size bytes (always terminated when size > 0) and returns the
// formatted length, at most size: a truncated append returns size, so every
// later append into the same area writes nothing.
uint32_t zq_text_append(char* text, uint32_t size, const char* format, ...);

// ---- framework text readers ----
struct mf_parsed_register_message
{
    int32_t MaxObjects;
    int32_t NumberOfThreads;
    int32_t CpuFrequency;
    int32_t CpuThreads;
    int32_t CpuRating;
};

struct mf_parsed_report
{
    int32_t ReportPeriod;
    int32_t NumObjects;
    int32_t NumMfMessages;
    int32_t RtpPacketsInUse;
    int32_t MaxRtpPacketsInUse;
    int32_t AudioFramesInUse;
    int32_t MaxAudioFramesInUse;
    int32_t VideoSurfacesInUse;
    int32_t MaxVideoSurfacesInUse;
    int32_t GPUVideoSurfacesInUse;
    int32_t GPUMaxVideoSurfacesInUse;
    uint64_t VideoCodecMemoryInUse;
};

// Texts above 8191 characters are ignored (output untouched).
void parse_mf_register(const char* text, mf_parsed_register_message* out);
// A text above 65536 characters is a programming error.
void parse_mf_status_report(const char* text, mf_parsed_report* out);
