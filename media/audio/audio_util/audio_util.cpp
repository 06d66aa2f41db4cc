/*
 * Converts, measures and reshapes interleaved audio held in 16-bit integer or float arrays. Each
 * typed public entry point asserts that its sample type is valid, multiplies a count of sample
 * frames by the channel count to get a count of values, and hands the array to a typed helper. A
 * conversion that changes both number format and channel count converts the format first, through
 * a stack buffer, and then remixes the channels. The energy routines share a floor of -44 and
 * treat float full scale as 32768. The only state kept is the caller's audio_volume_state.
 */
#include "media/audio/audio_util/audio_util.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"

namespace {

// Saturates a widened sum or product to the 16-bit range: 30000 + 10000 gives 32767 and -40000
// gives -32768.
inline int16_t clamp_s16(int32_t v)
{
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Rounded to nearest (ties to even); NaN gives 0 and the range saturates.
inline int16_t round_s16(float v)
{
    // NaN is the only value not equal to itself, so this catches it before the range tests below,
    // which would all be false for NaN.
    if (!(v == v))
        return 0;
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    // nearbyint follows the current rounding mode; in the default mode 2.5 gives 2 and 3.5 gives
    // 4.
    return static_cast<int16_t>(std::nearbyint(v));
}

// Truncated toward zero; NaN gives 0 and the range saturates.
inline int16_t trunc_s16(float v)
{
    if (!(v == v))
        return 0;
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    // The cast to int32_t drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

// Remixes n interleaved 16-bit sample frames from sc to dc channels, for one to four channels.
// Mixing is done in 32 bits and cast back to 16 bits. For one channel out, two inputs are averaged
// with rounding, three are averaged, and a fourth is added unscaled to the mean of the first
// three.
void channels_s16(const int16_t* s, int sc, int16_t* d, int dc, int n)
{
    if (sc == dc) {
        // Same layout: a plain copy of n*sc two-byte values.
        memcpy(d, s, size_t(n) * size_t(sc) * 2);
        return;
    }
    for (int i = 0; i < n; i++, s += sc, d += dc) {
        const int32_t a = s[0];
        // Channels the source lacks read as zero, so the formulas below can name all four.
        const int32_t b = sc > 1 ? s[1] : 0;
        const int32_t c = sc > 2 ? s[2] : 0;
        const int32_t x = sc > 3 ? s[3] : 0;
        switch (dc) {
        case 1:
            // Example: stereo 3 and 4 gives (7+1)>>1 = 4; three channels 1, 2 and 4 give (7+2)/3 =
            // 3.
            d[0] = int16_t(sc == 2 ? (a + b + 1) >> 1 : (sc == 3 ? (a + b + c + 2) / 3 : (a + b + c + 2) / 3 + x));
            break;
        case 2:
            if (sc == 1) {
                d[0] = d[1] = int16_t(a);
            } else {
                // With three or four channels in, the first and third are each weighted two to one
                // against the second, and the fourth (zero for three channels) is added to both.
                // Example: 300, 600 and 900 give (600+600+2)/3 = 400 and (1800+600+2)/3 = 1000.
                d[0] = int16_t((2 * a + b + 2) / 3 + x);
                d[1] = int16_t((2 * c + b + 2) / 3 + x);
            }
            break;
        case 3:
            // With four channels in, the fourth is folded into the second slot.
            if (sc == 4) {
                d[0] = int16_t(a);
                d[1] = int16_t(b + x);
                d[2] = int16_t(c);
            } else {
                // With one or two channels in, the mono or averaged signal goes only to the second
                // slot and the outer two are zeroed.
                d[0] = d[2] = 0;
                d[1] = int16_t(sc == 1 ? a : (a + b + 1) >> 1);
            }
            break;
        // Any dc above three is laid out as four values per frame.
        default:
            if (sc == 3) {
                d[0] = int16_t(a);
                d[1] = int16_t(b);
                d[2] = int16_t(c);
                d[3] = 0;
            } else {
                d[0] = d[2] = d[3] = 0;
                d[1] = int16_t(sc == 1 ? a : (a + b + 1) >> 1);
            }
            break;
        }
    }
}

// Float counterpart of channels_s16 with the same layouts. A down-mix to one channel here is the
// sum of the inputs rather than their mean, so stereo 1000 and 2000 gives 3000.
void channels_float(const float* s, int sc, float* d, int dc, int n)
{
    if (sc == dc) {
        memcpy(d, s, size_t(n) * size_t(sc) * 4);
        return;
    }
    const float two_thirds = 0.666666f;
    const float one_third = 0.333333f;
    for (int i = 0; i < n; i++, s += sc, d += dc) {
        const float a = s[0];
        const float b = sc > 1 ? s[1] : 0.0f;
        const float c = sc > 2 ? s[2] : 0.0f;
        const float x = sc > 3 ? s[3] : 0.0f;
        switch (dc) {
        case 1:
            d[0] = sc == 2 ? a + b : (sc == 3 ? a + b + c : a + b + c + x);
            break;
        case 2:
            if (sc == 1) {
                d[0] = d[1] = a;
            } else if (sc == 3) {
                d[0] = two_thirds * a + one_third * b;
                d[1] = two_thirds * c + one_third * b;
            } else {
                d[0] = two_thirds * a + one_third * b + x;
                d[1] = two_thirds * c + one_third * b + x;
            }
            break;
        case 3:
            if (sc == 4) {
                d[0] = a;
                d[1] = b + x;
                d[2] = c;
            } else {
                d[0] = d[2] = 0.0f;
                d[1] = sc == 1 ? a : a + b;
            }
            break;
        default:
            if (sc == 3) {
                d[0] = a;
                d[1] = b;
                d[2] = c;
                d[3] = 0.0f;
            } else {
                d[0] = d[2] = d[3] = 0.0f;
                d[1] = sc == 1 ? a : a + b;
            }
            break;
        }
    }
}

// Mixed conversions go through a stack buffer in chunks of whole sample
// frames; a chunk holds a multiple of eight values, so the grouping of the
// rounding rule is the same as over the whole array.
const int kChunkFrames = 256;

} // namespace

// Values in whole groups of eight are rounded to nearest, and the last n mod 8 values are
// truncated. Example: with n = 10 and every value 2.7, the first eight become 3 and the last two
// become 2.
void audio_copy_samples_float_to_s16(const float* src, int16_t* dst, uint32_t n)
{
    const uint32_t whole = n & ~7u;
    uint32_t i = 0;
    for (; i < whole; i++)
        dst[i] = round_s16(src[i]);
    for (; i < n; i++)
        dst[i] = trunc_s16(src[i]);
}

// A gain of exactly 1 goes to the rounding form; any other gain multiplies each value and then
// truncates it.
void audio_copy_samples_float_to_s16(const float* src, int16_t* dst, uint32_t n, float gain)
{
    if (gain == 1.0f) {
        audio_copy_samples_float_to_s16(src, dst, n);
        return;
    }
    for (uint32_t i = 0; i < n; i++)
        dst[i] = trunc_s16(src[i] * gain);
}

// The gain ramps per value from start_gain and reaches start_gain + (n-1)*step on the last value,
// not end_gain. Example: n = 4 from 0 to 1 gives gains 0, 0.25, 0.5 and 0.75.
void audio_copy_samples_float_to_s16(const float* src, int16_t* dst, uint32_t n, float start_gain, float end_gain)
{
    if (start_gain == end_gain) {
        audio_copy_samples_float_to_s16(src, dst, n, start_gain);
        return;
    }
    const float step = (end_gain - start_gain) / float(n);
    for (uint32_t i = 0; i < n; i++)
        dst[i] = trunc_s16(src[i] * (start_gain + float(i) * step));
}

void audio_copy_samples_s16_to_float(const int16_t* src, float* dst, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        dst[i] = float(src[i]);
}

// Reads n stereo frames (2n values) and writes n mono values. The integer division truncates
// toward zero before the conversion, so -3 and 0 give -1.0.
void audio_copy_samples_stereo_s16_to_mono_float(const int16_t* src, float* dst, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        dst[i] = float((int32_t(src[2 * i]) + int32_t(src[2 * i + 1])) / 2);
}

// Uses memmove, so src and dst may overlap; n counts values.
void audio_copy_samples_float_to_float(const float* src, float* dst, uint32_t n)
{
    if (n != 0)
        memmove(dst, src, size_t(n) * 4);
}

void audio_copy_samples_s16_to_s16(const int16_t* src, int16_t* dst, uint32_t n)
{
    if (n != 0)
        memmove(dst, src, size_t(n) * 2);
}

// num_samples counts sample frames, and zero or a negative count copies nothing. When the channel
// count and the format both match, the copy is one memmove of whole frames, which allows overlap.
void audio_util_copy_samples(const void* src, audio_sample_type_t src_type, void* dst, audio_sample_type_t dst_type,
                             int num_samples)
{
    zq_media_assertf(audio_sample_type_valid(src_type), "audio_sample_type_valid(src_type)");
    zq_media_assertf(audio_sample_type_valid(dst_type), "audio_sample_type_valid(dest_type)");
    if (num_samples <= 0)
        return;
    const int sc = audio_sample_num_channels(src_type);
    const int dc = audio_sample_num_channels(dst_type);
    const bool sf = audio_sample_is_float_type(src_type);
    const bool df = audio_sample_is_float_type(dst_type);
    const uint32_t values = uint32_t(num_samples) * uint32_t(sc);
    if (sc == dc) {
        if (sf == df)
            memmove(dst, src, size_t(num_samples) * size_t(audio_sample_size_bytes(src_type)));
        else if (sf)
            audio_copy_samples_float_to_s16(static_cast<const float*>(src), static_cast<int16_t*>(dst), values);
        else
            audio_copy_samples_s16_to_float(static_cast<const int16_t*>(src), static_cast<float*>(dst), values);
        return;
    }
    if (sf == df) {
        if (sf)
            channels_float(static_cast<const float*>(src), sc, static_cast<float*>(dst), dc, num_samples);
        else
            channels_s16(static_cast<const int16_t*>(src), sc, static_cast<int16_t*>(dst), dc, num_samples);
        return;
    }
    // Both format and channel count differ, so the work goes in chunks of at most kChunkFrames
    // frames, which keeps the temporary within 256 frames of four channels. Each chunk is
    // converted in the source layout and then remixed into dst. Example: 600 stereo frames go as
    // chunks of 256, 256 and 88.
    for (int done = 0; done < num_samples; done += kChunkFrames) {
        const int frames = num_samples - done < kChunkFrames ? num_samples - done : kChunkFrames;
        if (sf) {
            int16_t tmp[kChunkFrames * 4];
            audio_copy_samples_float_to_s16(static_cast<const float*>(src) + done * sc, tmp, uint32_t(frames * sc));
            channels_s16(tmp, sc, static_cast<int16_t*>(dst) + done * dc, dc, frames);
        } else {
            float tmp[kChunkFrames * 4];
            audio_copy_samples_s16_to_float(static_cast<const int16_t*>(src) + done * sc, tmp, uint32_t(frames * sc));
            channels_float(tmp, sc, static_cast<float*>(dst) + done * dc, dc, frames);
        }
    }
}

// Writes zero bytes over num_samples whole frames; a count that is not positive writes nothing.
void audio_util_zero_samples(void* samples, audio_sample_type_t type, int num_samples)
{
    zq_media_assertf(audio_sample_type_valid(type), "audio_sample_type_valid(sample_type)");
    if (num_samples > 0)
        memset(samples, 0, size_t(num_samples) * size_t(audio_sample_size_bytes(type)));
}

void audio_util_scale_samples_float(float* samples, int n, float gain)
{
    for (int i = 0; i < n; i++)
        samples[i] *= gain;
}

// The gain becomes Q10 fixed point by truncation, so it moves in steps of 1/1024, and each product
// is shifted back and saturated. Example: gain 0.5 gives q = 512, so 1000 becomes 512000 >> 10 =
// 500; gain 1.5 on 30000 saturates to 32767.
void audio_util_scale_samples_s16(int16_t* samples, int n, float gain)
{
    const int32_t q = int32_t(gain * 1024.0f);
    for (int i = 0; i < n; i++)
        samples[i] = clamp_s16((int32_t(samples[i]) * q) >> 10);
}

void audio_util_scale_samples(void* samples, audio_sample_type_t type, int num_samples, float gain)
{
    zq_media_assertf(audio_sample_type_valid(type), "audio_sample_type_valid(sample_type)");
    // Unity gain leaves the samples alone for every type. Encoded samples are neither float nor
    // 16-bit and are never touched.
    if (gain == 1.0f || num_samples <= 0)
        return;
    const int n = num_samples * audio_sample_num_channels(type);
    if (audio_sample_is_float_type(type))
        audio_util_scale_samples_float(static_cast<float*>(samples), n, gain);
    else if (type != AS_ENCODED)
        audio_util_scale_samples_s16(static_cast<int16_t*>(samples), n, gain);
}

// Returns the peak absolute value over the first n values rounded down to a multiple of eight; the
// rest are not examined, so an n below 8 gives 0. The negative peak is capped at 32767, so a lone
// -32768 reports 32767.
int audio_util_max_level_s16(const int16_t* samples, int n)
{
    int32_t hi = 0;
    int32_t lo = 0;
    const int whole = n < 0 ? 0 : n & ~7;
    for (int i = 0; i < whole; i++) {
        hi = samples[i] > hi ? samples[i] : hi;
        lo = samples[i] < lo ? samples[i] : lo;
    }
    const int32_t neg = -lo > 32767 ? 32767 : -lo;
    return hi > neg ? hi : neg;
}

// Float input is scanned in whole groups of four values, and the result is the larger of the
// highest value and the magnitude of the lowest. 16-bit input goes to audio_util_max_level_s16.
float audio_util_max_level(const void* samples, audio_sample_type_t type, int num_samples)
{
    zq_media_assertf(audio_sample_type_valid(type), "audio_sample_type_valid(sample_type)");
    const int n = num_samples * audio_sample_num_channels(type);
    if (!audio_sample_is_float_type(type))
        return float(audio_util_max_level_s16(static_cast<const int16_t*>(samples), n));
    const float* f = static_cast<const float*>(samples);
    float hi = 0.0f;
    float lo = 0.0f;
    const int whole = n < 0 ? 0 : n & ~3;
    for (int i = 0; i < whole; i++) {
        hi = f[i] > hi ? f[i] : hi;
        lo = f[i] < lo ? f[i] : lo;
    }
    return hi > -lo ? hi : -lo;
}

// Scales by *gain unless that would push the current peak above limit. In that case the gain is
// lowered to limit / peak, stored back in *gain, and true is returned. Example: gain 2, peak 20000
// and limit 30000 give 40000 > 30000, so 1.5 is used. A gain of exactly 1 does nothing and returns
// false, whatever the peak.
bool audio_util_clipped_scale_samples(void* samples, audio_sample_type_t type, int num_samples, float* gain,
                                      float limit)
{
    if (*gain == 1.0f)
        return false;
    const float peak = audio_util_max_level(samples, type, num_samples);
    bool lowered = false;
    float g = *gain;
    if (g * peak > limit) {
        g = limit / peak;
        lowered = true;
    }
    audio_util_scale_samples(samples, type, num_samples, g);
    *gain = g;
    return lowered;
}

// Sums squares over the first n values rounded down to a multiple of eight, in unsigned 32-bit
// arithmetic. Null input or an n that is not positive gives 0.
uint32_t audio_util_sumsq_s16(const int16_t* samples, int n)
{
    if (samples == nullptr || n <= 0)
        return 0;
    uint32_t sum = 0;
    const int whole = n & ~7;
    for (int i = 0; i < whole; i++)
        sum += uint32_t(int32_t(samples[i]) * int32_t(samples[i]));
    return sum;
}

// Takes the mean square relative to 32768 squared and returns 5 * log10 of it, clamped to -44..0.
// Only the first n values rounded down to a multiple of eight count. Example: a mean square of
// 1/100 of full scale squared gives 5 * -2 = -10. Silence or fewer than eight values gives -44 and
// a mean square of 0.
float audio_util_energy_s16(const int16_t* samples, int n, float* mean_square)
{
    if (mean_square != nullptr)
        *mean_square = 0.0f;
    const int whole = n <= 0 ? 0 : n & ~7;
    if (samples == nullptr || whole == 0)
        return -44.0f;
    uint64_t sum = 0;
    for (int i = 0; i < whole; i++)
        sum += uint64_t(int64_t(samples[i]) * int64_t(samples[i]));
    // 1073741824 is 2^30, which is 32768 squared, so full scale becomes 1.0 before the mean is
    // taken.
    float ms = float(double(sum) / 1073741824.0);
    if (ms <= 0.0f)
        return -44.0f;
    ms = ms / float(whole);
    if (mean_square != nullptr)
        *mean_square = ms;
    const float e = 5.0f * log10f(ms);
    if (!std::isfinite(e) || e < -44.0f)
        return -44.0f;
    return e > 0.0f ? 0.0f : e;
}

// Every value counts here and the same -44 floor applies, but there is no clamp at 0, so float
// input louder than full scale gives a positive result.
float audio_util_energy_float(const float* samples, int n, float* mean_square)
{
    if (mean_square != nullptr)
        *mean_square = 0.0f;
    if (samples == nullptr || n <= 0)
        return -44.0f;
    double sum = 0.0;
    for (int i = 0; i < n; i++)
        sum += double(samples[i]) * double(samples[i]);
    if (sum == 0.0)
        return -44.0f;
    const float ms = float(sum / 1073741824.0 / double(n));
    if (mean_square != nullptr)
        *mean_square = ms;
    const float e = 5.0f * log10f(ms);
    // The test is written as a negated >= so that NaN also maps to -44.
    if (!(e >= -44.0f))
        return -44.0f;
    return e;
}

float audio_util_energy(const void* samples, audio_sample_type_t type, int num_samples, float* mean_square)
{
    zq_media_assertf(audio_sample_type_valid(type), "audio_sample_type_valid(sample_type)");
    const int n = num_samples * audio_sample_num_channels(type);
    if (audio_sample_is_float_type(type))
        return audio_util_energy_float(static_cast<const float*>(samples), n, mean_square);
    // Encoded samples have no measurable energy, so the floor and a zero mean square are reported.
    if (type == AS_ENCODED) {
        if (mean_square != nullptr)
            *mean_square = 0.0f;
        return -44.0f;
    }
    return audio_util_energy_s16(static_cast<const int16_t*>(samples), n, mean_square);
}

// The gain moves per value, not per frame, so in interleaved audio the channels of one frame get
// slightly different gains, and the last value gets start + (n-1)*step.
void audio_util_linear_fade(void* samples, audio_sample_type_t type, int num_samples, float start_gain,
                            float end_gain)
{
    zq_media_assertf(audio_sample_type_valid(type), "audio_sample_type_valid(sample_type)");
    if (num_samples <= 0)
        return;
    const int n = num_samples * audio_sample_num_channels(type);
    if (audio_sample_is_float_type(type)) {
        float* f = static_cast<float*>(samples);
        float g = start_gain;
        const float step = (end_gain - start_gain) / float(n);
        for (int i = 0; i < n; i++) {
            f[i] *= g;
            g += step;
        }
        return;
    }
    if (type == AS_ENCODED)
        return;
    int16_t* s = static_cast<int16_t*>(samples);
    // The 16-bit path works in Q16 fixed point in 64 bits, and the step is truncated. Example:
    // start 1, end 0 and n = 4 give g0 = 65536 and step = -16384, so the values are scaled by 1,
    // 0.75, 0.5 and 0.25.
    const int64_t g0 = int64_t(start_gain * 65536.0f);
    const int64_t step = int64_t((end_gain - start_gain) / float(n) * 65536.0f);
    for (int i = 0; i < n; i++)
        s[i] = int16_t(((g0 + int64_t(i) * step) * int64_t(s[i])) >> 16);
}

// Unity gain returns a new reference to the same frame; any other gain returns a scaled copy, and
// the input frame's samples are not written. The energy flags are cleared on the copy because its
// samples no longer match the stored energy.
audioframe_t* audio_util_scale_frame(audioframe_t* frame, float gain, audioframe_allocator_cache_t* cache)
{
    if (frame == nullptr)
        return nullptr;
    if (gain == 1.0f)
        return audioframe_reference(frame);
    audioframe_t* out = audioframe_copy(frame, cache);
    audio_util_scale_samples(out->samples, out->sample_type, out->num_samples, gain);
    out->metadata.flags &= ~AF_ENERGY_BITS;
    return out;
}

void audio_util_add_samples_float(float* acc, const float* x, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        acc[i] += x[i];
}

void audio_util_add_samples_s16(float* acc, const int16_t* x, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        acc[i] += float(x[i]);
}

// Adds in place and saturates the result to 16 bits.
void audio_util_add_samples_s16(int16_t* acc, const int16_t* x, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        acc[i] = clamp_s16(int32_t(acc[i]) + int32_t(x[i]));
}

void audio_util_subtract_samples_float(const float* a, const float* b, float* out, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        out[i] = a[i] - b[i];
}

// Saturates the difference: 32767 - (-1) gives 32767.
void audio_util_subtract_samples_s16(const int16_t* a, const int16_t* b, int16_t* out, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        out[i] = clamp_s16(int32_t(a[i]) - int32_t(b[i]));
}

void audio_util_zero_samples_float(float* samples, uint32_t n)
{
    if (n != 0)
        memset(samples, 0, size_t(n) * 4);
}

void audio_util_zero_samples_s16(int16_t* samples, uint32_t n)
{
    if (n != 0)
        memset(samples, 0, size_t(n) * 2);
}

// Returns the same 2048 zero bytes, aligned to 64, whatever size is passed. Callers must read no
// more than that and, the buffer being const, must not write to it.
const void* audio_util_const_zero_buf(int)
{
    alignas(64) static const uint8_t zeros[2048] = {};
    return zeros;
}

// The asserts limit each side to one or two channels, and n counts frames. Stereo to mono averages
// with an arithmetic shift, which rounds down: -3 and 0 give -2.
void audio_util_copy_change_channels_s16(const int16_t* src, uint32_t src_channels, int16_t* dst,
                                         uint32_t dst_channels, uint32_t n)
{
    zq_media_assertf((src_channels > 0) && (src_channels <= 2), "(n_channel_src>0) && (n_channel_src<=2)");
    zq_media_assertf((dst_channels > 0) && (dst_channels <= 2), "(n_channel_dst>0) && (n_channel_dst<=2)");
    if (src_channels == dst_channels) {
        audio_copy_samples_s16_to_s16(src, dst, n * src_channels);
    } else if (src_channels == 1) {
        for (uint32_t i = 0; i < n; i++)
            dst[2 * i] = dst[2 * i + 1] = src[i];
    } else {
        for (uint32_t i = 0; i < n; i++)
            dst[i] = int16_t((int32_t(src[2 * i]) + int32_t(src[2 * i + 1])) >> 1);
    }
}

// Widens n mono values in place into n stereo frames, so buf must hold 2n values. Walking from the
// last value down means each write to 2k and 2k+1 lands at or past k, never on a mono value not
// yet read.
void audio_util_expand_mono_to_stereo(int16_t* buf, uint32_t n, int pan)
{
    // Maps pan -100..100 to 0..255: -100 gives 0, 0 gives 127 and 100 gives 255. Left takes 255 -
    // p and right takes p, in steps of 1/256.
    const int32_t p = (pan + 100) * 255 / 200;
    for (uint32_t k = n; k-- > 0;) {
        const int32_t x = buf[k];
        // Centre pan copies the value to both sides unchanged instead of scaling each side by
        // about one half.
        if (pan == 0) {
            buf[2 * k] = buf[2 * k + 1] = int16_t(x);
        } else {
            buf[2 * k] = int16_t(((255 - p) * x) >> 8);
            buf[2 * k + 1] = int16_t((p * x) >> 8);
        }
    }
}

void audio_util_create_stereo_from_mono_s16(int16_t* dst, const int16_t* left, const int16_t* right, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        dst[2 * i] = left[i];
        dst[2 * i + 1] = right[i];
    }
}

void audio_util_create_stereo_from_mono_float(float* dst, const float* left, const float* right, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        dst[2 * i] = left[i];
        dst[2 * i + 1] = right[i];
    }
}

// Halves the sum and the difference with arithmetic shifts, so l = 100 and r = 40 give 70 and 30,
// and odd totals round down.
void audio_util_split_stereo_center_diff(const int16_t* stereo, int n, int16_t* centre, int16_t* diff)
{
    for (int i = 0; i < n; i++) {
        const int32_t l = stereo[2 * i];
        const int32_t r = stereo[2 * i + 1];
        centre[i] = int16_t((l + r) >> 1);
        diff[i] = int16_t((l - r) >> 1);
    }
}

float dB_to_linear_gain_amplitude(float dB)
{
    return powf(10.0f, dB / 20.0f);
}

float linear_to_dB_gain_amplitude(float x)
{
    return 20.0f * log10f(x);
}

float dB_to_linear_gain_power(float dB)
{
    return powf(10.0f, dB / 10.0f);
}

float linear_to_dB_gain_power(float x)
{
    return 10.0f * log10f(x);
}

// Zeroes every field and then stores the name pointer as given; the string itself is not copied.
void audio_volume_init(audio_volume_state* state, const char* name)
{
    memset(state, 0, sizeof(*state));
    state->name = name;
}

// Adds one block to the running meter. A block is quiet when every square is below 5, that is
// every value lies within -2..2, and an empty block counts as quiet. More than 20 quiet blocks in
// a row set quiet and clear active; any louder block clears quiet at once.
void audio_volume_update(audio_volume_state* state, const int16_t* samples, int n, int window)
{
    float sum = 0.0f;
    bool quiet = true;
    for (int i = 0; i < n; i++) {
        const int32_t sq = int32_t(samples[i]) * int32_t(samples[i]);
        quiet = quiet && sq < 5;
        sum += float(sq);
    }
    if (quiet) {
        state->quiet_count++;
        state->quiet = state->quiet_count > 20;
        state->active = !state->quiet;
    } else {
        state->quiet_count = 0;
        state->quiet = false;
        state->active = true;
    }
    if (n > 0)
        state->num_samples += n;
    state->num_updates++;
    state->sum_squares += sum;
    if (sum > state->max_sum_squares)
        state->max_sum_squares = sum;
    // Once more than window samples have been summed, rms is taken over all of them since the last
    // reset and the totals start again; rms keeps that value until the next reset. Example: window
    // 480 with blocks of 160 publishes on the fourth block, over 640 samples.
    if (state->num_samples > window && state->num_samples > 0) {
        state->rms = sqrtf(state->sum_squares / float(state->num_samples));
        state->sum_squares = 0.0f;
        state->max_sum_squares = 0.0f;
        state->num_samples = 0;
        state->num_updates = 0;
    }
}

// Writes n raw 16-bit values in native byte order. A short write or a failed close gives false,
// and the file is closed in both cases.
bool audio_util_write_samples(const char* name, const int16_t* samples, int n)
{
    if (name == nullptr || n < 0)
        return false;
    FILE* f = zq_media_debug_file_create_supplied(name);
    if (f == nullptr)
        return false;
    const bool ok = fwrite(samples, 2, size_t(n), f) == size_t(n);
    return (fclose(f) == 0) && ok;
}

// The path is made by formatting number into format, within a 256-byte buffer.
bool audio_util_write_samples(const char* format, int number, const int16_t* samples, int n)
{
    char path[256];
    zq_sprintf(path, sizeof(path), format, number);
    return audio_util_write_samples(path, samples, n);
}
