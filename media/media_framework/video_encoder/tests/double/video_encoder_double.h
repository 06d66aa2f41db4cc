#pragma once
// The recording stand-in of the video encoder engine (its functions are
// defined in video_encoder_double.cpp in place of the engine's).

#include <cstdint>
#include <string>
#include <vector>

#include "media/video/video_encoder/video_encoder.h"

namespace video_encoder_double {

// The calls recorded since the last take, in order.
std::vector<std::string> take();
// Sequence numbers of the packets handed to the RTP outputs since the last take.
std::vector<uint16_t> take_output_packets();
// What the next video_encoder_create returns null for, and the overload figure to report.
void fail_next_create(bool fail);
void set_overload(uint32_t overload);

} // namespace video_encoder_double
