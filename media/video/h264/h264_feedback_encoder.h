#pragma once
// Encoder side of reference-picture feedback: some reconstructed pictures
// are announced to the far decoder as long-term candidates; the ones it
// acknowledges (with a matching history hash) serve as references of a
// repair picture after a loss, so the stream recovers without an IDR picture.
// Runs only while both ends announce the RPS feature.

#include <cstdint>

#include "media/video/videosurface/videosurface.h"

struct h264_encoder;
struct h264_zq_rpb;

#define H264_FEEDBACK_FEATURE_RPS 0x4u
#define H264_FEEDBACK_FEATURE_RPR 0x8u

// Message flags of the "rpb" media-control messages.
#define H264_FEEDBACK_ACK 0x01u
#define H264_FEEDBACK_LOSS 0x02u
#define H264_FEEDBACK_LTR 0x04u
#define H264_FEEDBACK_REPAIR 0x08u
#define H264_FEEDBACK_REPAIR_FAILED 0x10u
#define H264_FEEDBACK_ACKED_REF 0x20u
#define H264_FEEDBACK_HASH 0x40u
#define H264_FEEDBACK_RESET 0x80u
#define H264_FEEDBACK_REFRESH 0x100u

// Picture flags the encoder side sets on its reconstructed pictures.
#define H264_FEEDBACK_PICTURE_ACKNOWLEDGED 0x2u
#define H264_FEEDBACK_PICTURE_CANDIDATE 0x10u
#define H264_FEEDBACK_PICTURE_REPAIR 0x100u

// What the frame step keeps of the feedback beside the encoder's buffer.
struct h264_feedback_encoder_state
{
    videosurface_t* repair_ref;  // acknowledged picture the next picture predicts from, or null
    uint8_t decoder_out_of_sync; // the next picture must be an IDR picture
    uint8_t ltr_indication;      // announce this frame's reconstruction as a candidate
    int32_t desp;                // desperation level reported by the far decoder
};

// Per-frame step before encoding; picture holds the frame's reconstruction.
void h264_encoder_zq_rpb_handling(h264_encoder* enc, h264_feedback_encoder_state* fs, videosurface_t* picture,
                                  bool intra, bool loss, bool allow_indication);
// After encoding: stores and announces the reconstruction when the frame asked for it.
void h264_encoder_zq_rpb_process_ltr_indication(h264_encoder* enc, h264_feedback_encoder_state* fs,
                                                videosurface_t* picture);
// End of every frame; picture is the frame's nearest reference or null.
void h264_encoder_zq_rpb_end_of_frame(h264_encoder* enc, h264_feedback_encoder_state* fs, videosurface_t* picture);
// One received media-control message of type 3; shorter input is ignored.
void h264_encoder_zq_rpb_receive_acknack(h264_encoder* enc, h264_feedback_encoder_state* fs, const uint8_t* message,
                                         int length);
// Counts a loss report (not within a second of the last reset); too many empty the buffer.
void h264_encoder_zq_rpb_loss_reset_check(uint8_t* decoder_out_of_sync, h264_zq_rpb* rpb);
// Releases the repair reference and the buffer (encoder going away).
void h264_encoder_zq_rpb_release(h264_encoder* enc, h264_feedback_encoder_state* fs);
