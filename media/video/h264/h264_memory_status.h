#pragma once
// The default tuning text of H.264 encoders created from now on, set by a
// framework debug command. (The codec memory counters are in h264_mem.h.)

#include "media/video/h264/h264_encoder_tuning.h"
