// DTMF tone pairs and the in-band tone sequence. The generator keeps no state
// between calls: the caller's sample position says where the sequence stands.

#include "media/audio/dtmf/dtmf_generate.h"

#include <cmath>
#include <cstdint>

// Looks the digit up in the 4×4 keypad: the row gives the low frequency and the column the high
// one. For example, '9' is row 2, column 2, giving 852 and 1477. On a miss the outputs are left
// untouched.
bool dtmf_digit_frequencies(char digit, int* low_hz, int* high_hz)
{
    static const char rows[4][5] = {"123A", "456B", "789C", "*0#D"};
    static const int low[4] = {697, 770, 852, 941};
    static const int high[4] = {1209, 1336, 1477, 1633};
    if (digit >= 'a' && digit <= 'd')
        digit = char(digit - 'a' + 'A');
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            if (rows[r][c] == digit) {
                *low_hz = low[r];
                *high_hz = high[c];
                return true;
            }
    return false;
}

// Copies each character that is ',' or has a tone pair. It stops at length, at a NUL, at a null
// input, or once max_length characters are kept. The output is not NUL-terminated.
int dtmf_filter_digits(const char* in, int length, char* out, int max_length)
{
    int n = 0;
    for (int i = 0; in != nullptr && i < length && in[i] != 0 && n < max_length; i++) {
        int lo = 0;
        int hi = 0;
        if (in[i] == ',' || dtmf_digit_frequencies(in[i], &lo, &hi))
            out[n++] = in[i];
    }
    return n;
}

namespace {

struct element
{
    bool is_pause;
    int32_t active;  // tone or pause samples
    int32_t total;   // with the gap
};

// active = ms·sr/1000 and total = sr·(ms+gap)/1000, so pauses also get the gap. At 8 kHz a 150 ms
// tone with a 50 ms gap gives 1200 and 1600, and a 1950 ms pause gives 15600 and 16000.
element element_at(const char* digits, int index, int32_t sr, int tone_ms, int gap_ms, int pause_ms)
{
    element e;
    e.is_pause = digits[index] == ',';
    const int ms = e.is_pause ? pause_ms : tone_ms;
    e.active = ms * sr / 1000;
    e.total = sr * (ms + gap_ms) / 1000;
    return e;
}

// Adds the sine of the low frequency to the cosine of the high one at t seconds. Each modifier
// scales its frequency by modifier/1000, so 1000 leaves it as it is. At t=0 the result is
// peak_high. The sum is clamped before truncation so that large peaks saturate instead of
// wrapping.
int16_t tone_sample(float t, int low, int high, int peak_low, int peak_high, int mod_low, int mod_high)
{
    const float a = float(2.0 * double(t * 3.141592654f));
    const float v = sinf(a * float(low) * float(mod_low) * 0.001f) * float(peak_low) +
                    cosf(a * float(high) * float(mod_high) * 0.001f) * float(peak_high);
    const float clamped = v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v);
    return int16_t(truncf(clamped));
}

} // namespace

void audioframe_accumulate_dtmf(audioframe_t** frame, char* digits, int length, int tone_ms, int gap_ms, int position,
                                int peak_low, int peak_high, int freq_modifier_low, int freq_modifier_high,
                                audio_subchannel_t subchannel, int pause_ms, bool* done)
{
    // With no frame nothing is added and done is false.
    if (frame == nullptr || *frame == nullptr) {
        *done = false;
        return;
    }
    audioframe_t* f = *frame;
    const int32_t sr = int32_t(f->metadata.sample_rate);
    const int n = f->num_samples;
    // The tones go into a separate mono s16 frame of the same length and rate, and are placed and
    // added to the caller's frame afterwards.
    audioframe_t* tones = audioframe_create(f->context, AS_S16, n, nullptr);
    tones->metadata.sample_rate = uint32_t(sr);
    int16_t* out = audioframe_s16(tones);

    // Find the element that holds the position.
    int index = 0;
    int32_t m = 0;
    int32_t start = 0;
    // Skips whole elements that end at or before the position, leaving m as the offset inside the
    // element that holds it. For example, at 8 kHz with a 150 ms tone and 50 ms gap, position 1700
    // gives index 1 and m 100. A position past the end leaves index at length, and the frame is
    // then all silence.
    while (index < length) {
        const element e = element_at(digits, index, sr, tone_ms, gap_ms, pause_ms);
        if (start + e.total > position) {
            m = position - start;
            break;
        }
        start += e.total;
        index++;
    }

    int filled = 0;
    while (filled < n) {
        if (index >= length) {
            for (; filled < n; filled++)
                out[filled] = 0;
            break;
        }
        const element e = element_at(digits, index, sr, tone_ms, gap_ms, pause_ms);
        // Inside the active part it writes up to the rest of the tone. Pauses and characters
        // without a tone pair write zeros.
        if (m < e.active) {
            const int k = n - filled < e.active - m ? n - filled : e.active - m;
            int low = 0;
            int high = 0;
            if (!e.is_pause && dtmf_digit_frequencies(digits[index], &low, &high)) {
                const float step = 1.0f / float(sr);
                // t starts at m/sr so the tone's phase carries on across frames.
                float t = float(m) * step;
                for (int j = 0; j < k; j++, t += step)
                    out[filled + j] =
                        tone_sample(t, low, high, peak_low, peak_high, freq_modifier_low, freq_modifier_high);
            } else {
                for (int j = 0; j < k; j++)
                    out[filled + j] = 0;
            }
            m += k;
            filled += k;
        } else {
            // In the gap it writes zeros up to the rest of the gap, then steps to the next
            // element.
            const int gap_left = e.total - m;
            const int k = n - filled < gap_left ? n - filled : gap_left;
            for (int j = 0; j < k; j++)
                out[filled + j] = 0;
            filled += k;
            // Step on even when the frame ends inside the gap: the sequence is
            // over as soon as the last gap has begun.
            index++;
            m = 0;
        }
    }
    const bool finished = index >= length;

    // Any subchannel other than NORMAL goes into a four-channel s16 LCRA frame. Otherwise the
    // caller's type is kept.
    const audio_sample_type_t type = subchannel != AUDIO_SUBCHANNEL_NORMAL ? AS_S16_LCRA : f->sample_type;
    audioframe_t* placed = audioframe_insert_rud_subchannel(tones, subchannel, type);
    audioframe_destroy(tones);
    // The sum takes over f's reference and may be a different frame, which is why *frame is
    // replaced. placed still has its own reference to drop.
    audioframe_t* sum = audioframe_accumulate_and_destroy(f, placed, nullptr);
    audioframe_destroy(placed);
    sum->metadata.flags &= ~0x1011u;
    audioframe_validate(sum, "none");
    *done = finished;
    *frame = sum;
}
