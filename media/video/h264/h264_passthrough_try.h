#pragma once
// The encoder's passthrough step for one picture: when the picture is a
// decoded picture of a received H.264 stream (its passthrough identification
// names the source), the encoder claims the source and forwards the source's
// due frames instead of encoding the picture, once a complete key frame of
// the source has been taken.

#include <cstdint>

#include "media/video/video_passthrough/video_passthrough.h"

struct h264_encoder;
struct mhint;
struct videosurface;

// Passthrough states.
enum h264_passthrough_state_t : uint32_t
{
    H264_PASSTHROUGH_OFF = 0,          // switched off, no source, claim refused
    H264_PASSTHROUGH_NOT_POSSIBLE = 1, // claimed, forwarding not possible, picture marked
    H264_PASSTHROUGH_CAPS = 2,         // far end still reflects RPS: capabilities acknowledged first
    H264_PASSTHROUGH_WAIT_KEY = 3,     // waiting for a key frame of the source
    H264_PASSTHROUGH_JOINED = 4,       // forwarding
    H264_PASSTHROUGH_NOT_MARKED_HINT = 5,
    H264_PASSTHROUGH_NOT_MARKED = 6,
    H264_PASSTHROUGH_FLUSHED = 7,
};

// What the encoder keeps of its passthrough between pictures.
struct h264_passthrough_context
{
    uint32_t state;
    uint32_t flags; // failure flags of the last picture
    uint16_t width, height;
    uint32_t frame_period;
    video_passthrough_id_t source;
    uint64_t last_forwarded_time;
    uint32_t joins;
    uint32_t frames;
    uint8_t keyframe_needed; // the encoder's first own picture after leaving is a key frame
    // Motion hints of the delivered pictures: a hint against the picture our
    // newest reference was coded from is held; per hinted picture of the
    // claimed source time a bit (newest in bit 0), set for a non-reference picture.
    struct mhint* hint;
    uint32_t hint_history;
    uint64_t hint_reference_time;
};

// True when the picture was handled by passthrough (forwarded, or nothing
// due while joined); it is then not encoded. out_claimed tells whether a
// claim was obtained, out_source_time the source time the picture carried,
// out_allows_p whether the source, which has been sending non-reference
// pictures, coded this picture as a reference picture (a predicted picture
// may then follow it).
bool h264_encoder_try_passthrough(h264_encoder* enc, h264_passthrough_context* pc, videosurface* picture,
                                  bool* out_claimed, uint64_t* out_source_time, bool* out_allows_p = nullptr);
// Leaves the claimed source (the encoder is going away) and drops a held motion hint.
void h264_encoder_leave_passthrough(h264_encoder* enc, h264_passthrough_context* pc);
