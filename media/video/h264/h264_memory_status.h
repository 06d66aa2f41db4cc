#pragma once
// The default tuning text of H.264 encoders created from now on, set by a
// framework debug command. (The codec memory counters are in h264_mem.h.)

void h264_encoder_set_default_tune_string(const char* text);
// Copies the current text into buffer (always terminated); returns its length.
unsigned h264_encoder_get_default_tune_string(char* buffer, unsigned size);
