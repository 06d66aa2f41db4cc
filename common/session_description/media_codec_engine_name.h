#pragma once

// The media engine's name of a codec (the call manager configures its
// decoders and the streamer by it), or null when the engine cannot take it.

#include "common/session_description/media_codec.h"

const char* media_codec_engine_name(const MediaCodec* codec);
