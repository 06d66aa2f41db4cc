/*
 * Changes the length of 16-bit audio by a set number of samples using overlap-add. It searches for
 * the offset where two stretches of the signal best match under a windowed correlation, then
 * crossfades at that point so the cut or the repeated section joins smoothly. The frame helpers
 * convert the input to S16, write a new frame of the target length, convert it back to the input's
 * sample type and mark it as shrunk or stretched.
 */
#include "media/audio/audio_util/audio_sola.h"

#include <cstring>

#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

// This is a linear crossfade with weight k/length on the incoming sample. Because k stops at
// length-1, the last sample is not fully incoming; with length 4 and k=1, the result is 25%
// incoming.
inline int16_t fade(int16_t outgoing, int16_t incoming, int k, int length)
{
    const float w = float(double(k) / double(length));
    return int16_t(static_cast<int32_t>(w * float(incoming) + (1.0f - w) * float(outgoing)));
}

} // namespace

// The w(1-w) window is zero at j=0 and largest at the middle, so the ends of each stretch count
// least. An n of zero or less gives 0.
float corr(const int16_t* a, const int16_t* b, int n)
{
    if (n <= 0)
        return 0.0f;
    float sum = 0.0f;
    for (int j = 0; j < n; j++) {
        const float w = float(j) / float(n);
        sum += float(a[j]) * float(b[j]) * w * (1.0f - w);
    }
    return sum;
}

// The output has num_samples-num_to_remove samples. With fewer than twice that many input samples,
// the head is kept and the tail dropped, without a crossfade.
void audio_sola_shrink(const int16_t* src, int16_t* dst, int num_samples, int num_to_remove)
{
    const int n_total = num_samples;
    const int r = num_to_remove;
    if (n_total < 2 * r) {
        zq_media_assertf(n_total >= r, "num_samples>=num_to_remove");
        memmove(dst, src, size_t(n_total - r) * 2);
        return;
    }
    // Example with n=100 and r=10, so l=5 and best=20: dst[0..20) is copied, dst[20..25) fades
    // src[20..25) into src[30..35), and src[35..100) fills dst[25..90). Because best_corr starts
    // at 0, best stays 0 unless some correlation is positive.
    const int l = r / 2;
    int best = 0;
    float best_corr = 0.0f;
    for (int i = 0; i < n_total - 3 * l; i++) {
        const float c = corr(src + i, src + 2 * l + i, l);
        if (c > best_corr) {
            best_corr = c;
            best = i;
        }
    }
    const int right = n_total - l - r - best;
    zq_media_assertf(right >= 0, "right_samples>=0");
    memcpy(dst, src, size_t(best) * 2);
    for (int k = 0; k < l; k++)
        dst[best + k] = fade(src[best + k], src[2 * l + best + k], k, l);
    memcpy(dst + best + l, src + best + 3 * l, size_t(right) * 2);
}

// The output has num_samples+num_to_add samples.
void audio_sola_stretch(const int16_t* src, int16_t* dst, int num_samples, int num_to_add)
{
    const int n_total = num_samples;
    const int a_len = num_to_add;
    zq_media_assertf(n_total >= a_len, "num_samples>=(num_to_add)");
    // With a short input, the whole input is copied and its first num_to_add samples are appended
    // again, without a crossfade.
    if (n_total < 2 * a_len) {
        memcpy(dst, src, size_t(n_total) * 2);
        memcpy(dst + n_total, src, size_t(a_len) * 2);
        return;
    }
    // Example with n=100 and a=10, so l=5, m=45 and best=20: copy src[0..20), fade into
    // src[40..45), copy src[45..55), fade src[55..60) into src[25..30), then copy src[30..100).
    // That gives 110 samples.
    const int l = a_len / 2;
    const int m = (n_total - a_len) / 2;
    int best = 0;
    // When num_to_add is 1, l is 0, so the search is skipped and both fades are empty.
    if (l > 0) {
        float best_corr = 0.0f;
        for (int i = 0; i < n_total - 2 * l; i++) {
            const float c = corr(src + i, src + m - l, l) + corr(src + l + i, src + m + a_len, l);
            if (c > best_corr) {
                best_corr = c;
                best = i;
            }
        }
    }
    int o = 0;
    memcpy(dst, src, size_t(best) * 2);
    o += best;
    for (int k = 0; k < l; k++)
        dst[o + k] = fade(src[best + k], src[m - l + k], k, l);
    o += l;
    memcpy(dst + o, src + m, size_t(a_len) * 2);
    o += a_len;
    for (int k = 0; k < l; k++)
        dst[o + k] = fade(src[m + a_len + k], src[best + l + k], k, l);
    o += l;
    memcpy(dst + o, src + best + 2 * l, size_t(n_total - 2 * l - best) * 2);
}

static audioframe_t* sola_frame(audioframe_t* frame, int ms, bool shrink)
{
    const uint32_t rate = frame->metadata.sample_rate;
    // The amount is ms*rate/1000 samples; for example, 10 ms at 48000 Hz gives 480.
    const int amount = int(float(ms * int(rate)) * 0.001f);
    const int n = frame->num_samples;
    if (shrink && amount > n)
        return nullptr;
    audioframe_t* out = audioframe_create(frame->context, AS_S16, shrink ? n - amount : n + amount, nullptr);
    out->metadata.sample_rate = rate;
    audioframe_t* mono = audioframe_convert(frame, AS_S16, nullptr);
    if (shrink) {
        audioframe_validate(mono, "sola shrink input");
        audio_sola_shrink(audioframe_s16(mono), audioframe_s16(out), n, amount);
        audioframe_validate(out, "sola shrink1");
    } else {
        audio_sola_stretch(audioframe_s16(mono), audioframe_s16(out), n, amount);
        audioframe_validate(out, "sola stretch");
    }
    audioframe_destroy(mono);
    audioframe_t* result = audioframe_convert(out, frame->sample_type, nullptr);
    audioframe_destroy(out);
    result->metadata.sample_rate = rate;
    // Clearing these bits lets the energy and duration metadata be set again for the new length.
    // The input frame is not destroyed here.
    result->metadata.flags &= ~(AF_ENERGY_BITS | AF_DURATION_SET);
    audioframe_ensure_metadata_set(result, AF_ENERGY_BITS | AF_DURATION_SET);
    result->metadata.frame_type = shrink ? AF_TYPE_SHRUNK : AF_TYPE_STRETCHED;
    return result;
}

audioframe_t* audio_sola_shrink_frame(audioframe_t* frame, int ms)
{
    return sola_frame(frame, ms, true);
}

audioframe_t* audio_sola_stretch_frame(audioframe_t* frame, int ms)
{
    return sola_frame(frame, ms, false);
}
