#pragma once
// Codec-neutral records that cross a video encoder's function table: the
// rate-control parameters handed to its rate-control entry.

#include <cstdint>

typedef void* video_encoder_context_t;

// Short or long transmit buffer of the rate control.
enum video_encoder_rc_buffer_mode_t : uint8_t
{
    VIDEO_ENCODER_RC_BUFFER_SHORT = 0,
    VIDEO_ENCODER_RC_BUFFER_LONG = 1,
};

struct video_encoder_ratecontrol_parameters_t
{
    uint32_t fixed_qp;       // 0: rate control chooses the QP
    uint32_t target_bitrate; // bit/s; 0 keeps the current one
    uint32_t min_qp;         // 0: no override
    uint32_t max_qp;         // 0: no override
    uint8_t idr_quality;     // 0 to 2: budget offset of IDR pictures
    uint8_t buffer_mode;     // video_encoder_rc_buffer_mode_t
    uint8_t idr_multiplier_override;
    uint32_t idr_multiplier_percent;
};
