#pragma once
// In-band DTMF: the tone pairs of the digits and the tone sequence added to
// outgoing audio.

#include "media/audio/audioframe/audioframe.h"

// Low- and high-group frequencies of a digit ('0'-'9', '*', '#', 'A'-'D' in
// either case); false for anything else (',' included).
bool dtmf_digit_frequencies(char digit, int* low_hz, int* high_hz);

// Keeps only the characters the tone generator and the telephone-event sender
// know: 0-9 * # A-D a-d and ','. Returns the kept length (at most max_length).
int dtmf_filter_digits(const char* in, int length, char* out, int max_length);

// Adds the part of the tone sequence that falls into this frame; position is
// the number of samples of the sequence already produced. done reports the
// end of the sequence.
void audioframe_accumulate_dtmf(audioframe_t** frame, char* digits, int length, int tone_ms, int gap_ms, int position,
                                int peak_low, int peak_high, int freq_modifier_low, int freq_modifier_high,
                                audio_subchannel_t subchannel, int pause_ms, bool* done);
