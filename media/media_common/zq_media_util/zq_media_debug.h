#pragma once
// Debug slots (seventeen named text areas holding each component's latest
// state, dumped together with attached micrologs) and the media trace file.

#include <cstdint>
#include <emmintrin.h>

struct zq_media_microlog;
typedef struct zq_media_microlog zq_media_microlog_t;

typedef enum
{
    ZQ_MEDIA_DEBUG_SLOT_AUDIO_IO = 0,
    ZQ_MEDIA_DEBUG_SLOT_SPEAKER,
    ZQ_MEDIA_DEBUG_SLOT_MICROPHONE,
    ZQ_MEDIA_DEBUG_SLOT_ECHO_CANCELLATION,
    ZQ_MEDIA_DEBUG_SLOT_NOISE_SUPPRESSION,
    ZQ_MEDIA_DEBUG_SLOT_CAMERA_RESELECT,
    ZQ_MEDIA_DEBUG_SLOT_CAMERA_MICROLOG,
    ZQ_MEDIA_DEBUG_SLOT_CAMERA,
    ZQ_MEDIA_DEBUG_SLOT_VIDEO_IO,
    ZQ_MEDIA_DEBUG_SLOT_DISPLAY,
    ZQ_MEDIA_DEBUG_SLOT_BITMAPIFIER,
    ZQ_MEDIA_DEBUG_SLOT_AUDIO_DECODER,
    ZQ_MEDIA_DEBUG_SLOT_HOTSWAP,
    ZQ_MEDIA_DEBUG_SLOT_WEBRTC,
    ZQ_MEDIA_DEBUG_SLOT_VIDEO_DEMUXER,
    ZQ_MEDIA_DEBUG_SLOT_MULTISTREAM_DEMUXER,
    ZQ_MEDIA_DEBUG_SLOT_SCREEN_GRAB,
    ZQ_MEDIA_DEBUG_SLOT_NUM
} zq_media_debug_slot_t;

#define ZQ_MEDIA_DEBUG_SLOT_SIZE 3840

const char* zq_media_debug_slot_label(int slot);
void zq_media_debug(int slot, const char* text);
void zq_media_debug_attach_microlog(int slot, zq_media_microlog_t* microlog);
uint32_t zq_media_get_debug(char* text, uint32_t size);

// Switched on by the media configuration keys "media_trace_enabled" and
// "media_trace_print_enabled"; "recording" also turns on the RTP pcap output.
void zq_media_file_debug_init();
bool zq_media_file_debug_is_enabled();
void zq_media_file_debug_string(const char* text);
void zq_media_file_debug(const char* format, ...);

// Set by the trace set-up when the configuration's "recording" is true.
extern volatile bool debug_new_rtp_write_pcap;

// "%08x %08x %08x %08x", highest lane first, in one shared area the next call overwrites.
const char* vec128_string(__m128i v);
