#pragma once
// The recording stand-in of the video decoder engine (its functions are
// defined in video_decoder_double.cpp in place of the engine's).

#include <string>
#include <vector>

#include "media/video/video_decoder/video_decoder.h"

namespace video_decoder_double {

// The calls recorded since the last take, in order.
std::vector<std::string> take();

} // namespace video_decoder_double
