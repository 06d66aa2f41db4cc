#pragma once
// Telephone-event (RFC 2833) decoder adapter: one payload to one
// rfc2833_event_t record of 24 bytes.

#include <cstdint>

#include "media/audio/audio_encoder/audio_codec.h"
#include "media/media_common/misc/dtmf_validation.h"

void* rfc2833_decoder_create(const audio_codec_info_t* info);
// Fills the event from a payload (all fields 0 when it is shorter than 4 bytes).
void rfc2833_parse_event(const uint8_t* payload, int bytes, rfc2833_event_t* event);
