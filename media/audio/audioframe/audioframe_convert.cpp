// Operations that make new frames out of existing ones, the derived metadata
// helpers and the rud subchannel moves.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "media/audio/audio_util/audio_util.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

// Counts scalar values, not sample frames: 480 stereo samples give 960, which is the length the
// element-wise add and subtract helpers take.
inline uint32_t values_of(audioframe_t* f)
{
    return uint32_t(f->num_samples) * uint32_t(audio_sample_num_channels(f->sample_type));
}

// Energy and mean square come from one pass and are flagged together through AF_ENERGY_BITS, so
// the ensure and recalculate paths treat them as one unit.
void compute_energy(audioframe_t* f)
{
    float ms = 0.0f;
    f->metadata.energy = audio_util_energy(f->samples, f->sample_type, f->num_samples, &ms);
    f->metadata.mean_square = ms;
    f->metadata.flags |= AF_ENERGY_BITS;
}

void compute_duration(audioframe_t* f)
{
    // A rate of zero would divide by zero below, so frames whose rate was never set stop here.
    zq_media_assertf(f->metadata.sample_rate != 0, "frame->metadata.sample_rate!=0");
    // Example: 480 samples at 48000 Hz give 480 * 1000 / 48000 = 10 ms; the sum is done in double
    // and only narrowed to float at the end.
    f->metadata.duration_ms = float(double(f->num_samples) * 1000.0 / double(f->metadata.sample_rate));
    f->metadata.flags |= AF_DURATION_SET;
}

// Same type, count and rate; a new frame holding a + b (saturating for 16-bit).
audioframe_t* add_same(audioframe_t* a, audioframe_t* b, audioframe_allocator_cache_t* cache)
{
    audioframe_validate(a, "add1");
    audioframe_validate(b, "add2");
    zq_media_assertf(a->num_samples == b->num_samples, "frame->num_samples==frame1->num_samples");
    zq_media_assertf(a->metadata.sample_rate == b->metadata.sample_rate,
                     "frame->metadata.sample_rate==frame1->metadata.sample_rate");
    // The output starts as a full copy of a, metadata included, and b is added into that copy in
    // place, so neither input is changed.
    audioframe_t* out = audioframe_copy(a, cache);
    if (audio_sample_is_float_type(a->sample_type))
        audio_util_add_samples_float(audioframe_float(out), audioframe_float(b), values_of(a));
    else
        audio_util_add_samples_s16(audioframe_s16(out), audioframe_s16(b), values_of(a));
    // The copied energy described a alone and no longer fits the summed samples.
    out->metadata.flags &= ~AF_ENERGY_BITS;
    return out;
}

} // namespace

// Makes a new frame with its own buffer and the same metadata and flags; cached energy and
// duration stay valid because the samples are identical.
audioframe_t* audioframe_copy(audioframe_t* frame, audioframe_allocator_cache_t* cache)
{
    if (frame == nullptr)
        return nullptr;
    audioframe_validate(frame, "audioframe copy");
    audioframe_t* out = audioframe_create(frame->context, frame->sample_type, frame->num_samples, cache);
    out->metadata = frame->metadata;
    // The byte count is num_samples times audio_sample_size_bytes, so that size covers one sample
    // across all its channels.
    memcpy(out->samples, frame->samples, size_t(frame->num_samples) * size_t(audio_sample_size_bytes(frame->sample_type)));
    return out;
}

void audioframe_copy_samples(audioframe_t* src, int src_offset, audioframe_t* dst, int dst_offset, int num_samples)
{
    // Offsets count sample frames, and each pointer is advanced by its own type's sample size, so
    // source and destination may differ in type and the helper converts between them; the caller
    // keeps both ranges inside their frames.
    const uint8_t* s = static_cast<const uint8_t*>(src->samples) + size_t(src_offset) * audio_sample_size_bytes(src->sample_type);
    uint8_t* d = static_cast<uint8_t*>(dst->samples) + size_t(dst_offset) * audio_sample_size_bytes(dst->sample_type);
    audio_util_copy_samples(s, src->sample_type, d, dst->sample_type, num_samples);
}

audioframe_t* audioframe_subframe(audioframe_t* frame, int offset, int num_samples,
                                  audioframe_allocator_cache_t* cache)
{
    if (frame == nullptr)
        return nullptr;
    audioframe_validate(frame, "audioframe subframe start");
    // The subframe is created with no samples of its own; its samples pointer is aimed into the
    // parent's buffer below.
    audioframe_t* sub = audioframe_create(frame->context, frame->sample_type, 0, cache);
    sub->metadata = frame->metadata;
    // Duration is scaled by the share taken: 480 of 960 samples of a 20 ms frame gives 10 ms; an
    // empty parent would divide by zero, so its duration is copied unchanged.
    if (frame->num_samples != 0)
        sub->metadata.duration_ms = float(num_samples) * frame->metadata.duration_ms / float(frame->num_samples);
    // The held reference keeps the parent, and so the memory sub->samples points into, alive for
    // as long as the subframe lives.
    sub->parent = audioframe_reference(frame);
    sub->num_samples = num_samples;
    // offset is in sample frames and is not checked; offset plus num_samples must stay within the
    // parent.
    sub->samples = static_cast<uint8_t*>(frame->samples) + size_t(offset) * audio_sample_size_bytes(frame->sample_type);
    audioframe_validate(sub, "audioframe subframe end");
    return sub;
}

audioframe_t* audioframe_join(audioframe_t* a, audioframe_t* b, audioframe_allocator_cache_t* cache)
{
    // One null input yields a new reference to the other and two nulls yield null, so the caller
    // always owns whatever comes back.
    if (a == nullptr && b == nullptr)
        return nullptr;
    if (a == nullptr || b == nullptr)
        return audioframe_reference(a != nullptr ? a : b);
    if (a->metadata.sample_rate != b->metadata.sample_rate || a->sample_type != b->sample_type)
        return audioframe_reference(b);
    audioframe_ensure_metadata_set(a, 3);
    audioframe_ensure_metadata_set(b, 3);
    audioframe_t* out = audioframe_create(a->context, a->sample_type, a->num_samples + b->num_samples, cache);
    out->metadata = a->metadata;
    audioframe_metadata_t& m = out->metadata;
    const uint32_t fa = a->metadata.flags;
    const uint32_t fb = b->metadata.flags;
    // The level is marked known only if both inputs know it, and silent only if both are silent.
    if ((fa & AF_LEVEL_SET) && (fb & AF_LEVEL_SET)) {
        m.flags = (m.flags & ~AF_LEVEL_SILENT) | ((fa & fb) & AF_LEVEL_SILENT);
    } else {
        m.flags &= ~AF_LEVEL_SET;
    }
    // These timing and source fields come from b, whose samples form the end of the joined frame.
    m.rtp_clock_rate = b->metadata.rtp_clock_rate;
    m.rtp_timestamp = b->metadata.rtp_timestamp;
    m.ntp_time = b->metadata.ntp_time;
    m.ntp_rtp_timestamp = b->metadata.ntp_rtp_timestamp;
    // The smaller frame_type value of the two wins.
    m.frame_type = a->metadata.frame_type < b->metadata.frame_type ? a->metadata.frame_type : b->metadata.frame_type;
    // These flags are cleared and then copied from b so they match the fields just taken from b;
    // the energy and mean-square flags stay cleared because neither input's value covers the
    // joined samples.
    const uint32_t from_b = AF_RTP_TIMESTAMP_SET | AF_RTP_CLOCK_RATE_SET | AF_NTP_TIME_SET | AF_FADED | AF_CSRC_SET;
    m.flags &= ~(AF_ENERGY_SET | from_b | AF_MEAN_SQUARE_SET);
    m.flags |= fb & from_b;
    m.duration_ms = a->metadata.duration_ms + b->metadata.duration_ms;
    m.energy = 0.0f;
    // csrc is zeroed unless b carries one, keeping the field in step with AF_CSRC_SET.
    m.csrc = (fb & AF_CSRC_SET) ? b->metadata.csrc : 0;
    const size_t bytes = size_t(audio_sample_size_bytes(a->sample_type));
    memcpy(out->samples, a->samples, size_t(a->num_samples) * bytes);
    // b's samples start at byte a->num_samples * bytes, right after a's.
    memcpy(static_cast<uint8_t*>(out->samples) + size_t(a->num_samples) * bytes, b->samples,
           size_t(b->num_samples) * bytes);
    return out;
}

audioframe_t* audioframe_combine_mono_to_stereo(audioframe_t* left, audioframe_t* right,
                                                audioframe_allocator_cache_t* cache)
{
    if (left == nullptr && right == nullptr)
        return nullptr;
    // A missing side is mirrored, so a single mono frame becomes stereo with the same signal in
    // both channels.
    if (left == nullptr)
        left = right;
    if (right == nullptr)
        right = left;
    // Only unencoded mono inputs qualify; anything else gives null.
    if (audio_sample_num_channels(left->sample_type) != 1 || audio_sample_num_channels(right->sample_type) != 1 ||
        left->sample_type == AS_ENCODED || right->sample_type == AS_ENCODED)
        return nullptr;
    // With differing types, both sides are converted to float mono and the call repeats; it cannot
    // loop again because both are now AS_FLOAT, and the temporaries are released afterwards.
    if (left->sample_type != right->sample_type) {
        audioframe_t* l = audioframe_convert(left, AS_FLOAT, nullptr);
        audioframe_t* r = audioframe_convert(right, AS_FLOAT, nullptr);
        audioframe_t* out = audioframe_combine_mono_to_stereo(l, r, cache);
        audioframe_destroy(l);
        audioframe_destroy(r);
        return out;
    }
    audioframe_validate(left, "left");
    audioframe_validate(right, "right");
    zq_media_assertf(left->num_samples == right->num_samples, "left->num_samples==right->num_samples");
    zq_media_assertf(left->metadata.sample_rate == right->metadata.sample_rate,
                     "left->metadata.sample_rate==right->metadata.sample_rate");
    // s16 mono inputs give AS_S16_STEREO and float mono inputs give AS_FLOAT_STEREO.
    const bool is_float = left->sample_type == AS_FLOAT;
    audioframe_t* out =
        audioframe_create(left->context, is_float ? AS_FLOAT_STEREO : AS_S16_STEREO, left->num_samples, cache);
    if (is_float)
        audio_util_create_stereo_from_mono_float(audioframe_float(out), audioframe_float(left), audioframe_float(right),
                                                 uint32_t(left->num_samples));
    else
        audio_util_create_stereo_from_mono_s16(audioframe_s16(out), audioframe_s16(left), audioframe_s16(right),
                                               uint32_t(left->num_samples));
    // Metadata comes from left only; the energy no longer fits the two-channel signal and the
    // stream id is not carried over.
    out->metadata = left->metadata;
    out->metadata.flags &= ~(AF_ENERGY_BITS | AF_STREAM_ID_SET);
    return out;
}

audioframe_t* audioframe_add(audioframe_t* a, audioframe_t* b, audioframe_allocator_cache_t* cache)
{
    if (a == nullptr && b == nullptr)
        return nullptr;
    // Null handling matches audioframe_join: the other input comes back as a new reference.
    if (a == nullptr || b == nullptr)
        return audioframe_reference(a != nullptr ? a : b);
    if (a->sample_type == b->sample_type)
        return add_same(a, b, cache);
    const int ca = audio_sample_num_channels(a->sample_type);
    const int cb = audio_sample_num_channels(b->sample_type);
    // Differing types are both converted to the float type for the larger channel count, e.g. mono
    // s16 plus stereo float both become the two-channel float type, and then summed as in
    // add_same.
    const audio_sample_type_t t = num_channels_to_float_type_array[ca > cb ? ca : cb];
    audioframe_t* fa = audioframe_convert(a, t, nullptr);
    audioframe_t* fb = audioframe_convert(b, t, nullptr);
    audioframe_t* out = add_same(fa, fb, cache);
    audioframe_destroy(fa);
    audioframe_destroy(fb);
    return out;
}

audioframe_t* audioframe_subtract(audioframe_t* a, audioframe_t* b, audioframe_allocator_cache_t* cache)
{
    // With nothing to subtract the result is a new reference to a.
    if (b == nullptr)
        return audioframe_reference(a);
    // A missing a is treated as silence shaped like b, so the result is the negation of b.
    if (a == nullptr) {
        audioframe_t* silent =
            audioframe_create_zero_frame(b->context, b->sample_type, b->num_samples, b->metadata.sample_rate, nullptr);
        audioframe_t* out = audioframe_subtract(silent, b, nullptr);
        audioframe_destroy(silent);
        return out;
    }
    audioframe_validate(a, "subtract1");
    audioframe_validate(b, "subtract2");
    // Frames of different length are not subtracted; the result is a new reference to a with its
    // samples unchanged.
    if (a->num_samples != b->num_samples)
        return audioframe_reference(a);
    // b is brought to a's type, or referenced when it already matches, so the asserts and helpers
    // below work on like types.
    audioframe_t* bb = audioframe_convert(b, a->sample_type, nullptr);
    audioframe_t* out = audioframe_create(a->context, a->sample_type, a->num_samples, cache);
    out->metadata = a->metadata;
    out->metadata.flags &= ~AF_STREAM_ID_SET;
    zq_media_assertf(a->metadata.sample_rate == bb->metadata.sample_rate,
                     "frame->metadata.sample_rate==frame1->metadata.sample_rate");
    zq_media_assertf(a->sample_type == bb->sample_type, "frame->sample_type==frame1->sample_type");
    if (audio_sample_is_float_type(a->sample_type))
        audio_util_subtract_samples_float(audioframe_float(a), audioframe_float(bb), audioframe_float(out), values_of(a));
    else
        audio_util_subtract_samples_s16(audioframe_s16(a), audioframe_s16(bb), audioframe_s16(out), values_of(a));
    audioframe_destroy(bb);
    out->metadata.flags &= ~AF_ENERGY_BITS;
    return out;
}

// Takes over the caller's reference to frame and returns the sum of frame and mix; mix is only
// read, and the caller uses the return value in place of frame.
audioframe_t* audioframe_accumulate_and_destroy(audioframe_t* frame, audioframe_t* mix,
                                                audioframe_allocator_cache_t* cache)
{
    // Summing in place is limited to matching types and a reference count of 1, since any other
    // holder of frame would otherwise see its samples change.
    if (frame->sample_type == mix->sample_type && __atomic_load_n(&frame->ref_cnt, __ATOMIC_ACQUIRE) == 1) {
        audioframe_validate(frame, "none");
        audioframe_validate(mix, "none");
        zq_media_assertf(frame->num_samples == mix->num_samples, "frame->num_samples==mix_frame->num_samples");
        zq_media_assertf(frame->metadata.sample_rate == mix->metadata.sample_rate,
                         "frame->metadata.sample_rate==mix_frame->metadata.sample_rate");
        if (audio_sample_is_float_type(frame->sample_type))
            audio_util_add_samples_float(audioframe_float(frame), audioframe_float(mix), values_of(frame));
        else
            audio_util_add_samples_s16(audioframe_s16(frame), audioframe_s16(mix), values_of(frame));
        frame->metadata.flags &= ~AF_ENERGY_BITS;
        return frame;
    }
    // Otherwise a new sum is built and the caller's reference to frame is released.
    audioframe_t* out = audioframe_add(frame, mix, cache);
    audioframe_destroy(frame);
    return out;
}

// Always makes a new frame, even when the type already matches, so the result can be written
// without touching the source.
audioframe_t* audioframe_convert_force_copy(audioframe_t* frame, audio_sample_type_t type,
                                            audioframe_allocator_cache_t* cache)
{
    if (frame == nullptr)
        return nullptr;
    audioframe_validate(frame, "convert");
    audioframe_t* out = audioframe_create(frame->context, type, frame->num_samples, cache);
    out->metadata = frame->metadata;
    audio_util_copy_samples(frame->samples, frame->sample_type, out->samples, type, frame->num_samples);
    out->metadata.flags &= ~AF_ENERGY_BITS;
    return out;
}

audioframe_t* audioframe_convert(audioframe_t* frame, audio_sample_type_t type, audioframe_allocator_cache_t* cache)
{
    if (frame == nullptr)
        return nullptr;
    audioframe_validate(frame, "convert");
    // An equal type gives another reference rather than a copy; in every case the caller releases
    // the result with audioframe_destroy.
    if (frame->sample_type == type)
        return audioframe_reference(frame);
    return audioframe_convert_force_copy(frame, type, cache);
}

// Gives the channel count used to index the type tables: the frame's own count, capped by
// max_channels when that is nonzero, then clamped to 1..4; a four-channel frame with max 2 gives
// 2, with max 0 it stays 4.
static int limited_channels(audioframe_t* frame, int max_channels)
{
    int c = audio_sample_num_channels(frame->sample_type);
    if (max_channels != 0 && max_channels < c)
        c = max_channels;
    return c < 1 ? 1 : (c > 4 ? 4 : c);
}

audioframe_t* audioframe_convert_to_s16(audioframe_t* frame, int max_channels, audioframe_allocator_cache_t* cache)
{
    if (frame == nullptr)
        return nullptr;
    return audioframe_convert(frame, num_channels_to_s16_type_array[limited_channels(frame, max_channels)], cache);
}

audioframe_t* audioframe_convert_to_float(audioframe_t* frame, int max_channels, audioframe_allocator_cache_t* cache)
{
    if (frame == nullptr)
        return nullptr;
    return audioframe_convert(frame, num_channels_to_float_type_array[limited_channels(frame, max_channels)], cache);
}

audioframe_t* audioframe_convert_and_scale(audioframe_t* frame, audio_sample_type_t s16_type, float start_gain,
                                           float end_gain, audioframe_allocator_cache_t* cache)
{
    if (frame == nullptr)
        return nullptr;
    audioframe_validate(frame, "convert and scale");
    zq_media_assertf(audio_sample_is_float_type(frame->sample_type), "audio_sample_is_float_type(frame->sample_type)");
    zq_media_assertf(audio_sample_is_s16_type(s16_type) && s16_type != AS_ENCODED, "audio_sample_is_s16_type(type)");
    const int channels = audio_sample_num_channels(s16_type);
    // The float input is first matched to the float type with the target's channel count, so
    // values_of(out) counts the same number of scalars in both buffers.
    audioframe_t* f1 = audioframe_convert(frame, num_channels_to_float_type_array[channels], nullptr);
    zq_media_assertf(audio_sample_num_channels(s16_type) == audio_sample_num_channels(f1->sample_type),
                     "audio_sample_num_channels(type)==audio_sample_num_channels(frame1->sample_type)");
    audioframe_t* out = audioframe_create(frame->context, s16_type, frame->num_samples, cache);
    out->metadata = frame->metadata;
    // The gain moves from start_gain to end_gain across the frame while the floats are turned into
    // s16.
    audio_copy_samples_float_to_s16(audioframe_float(f1), audioframe_s16(out), values_of(out), start_gain, end_gain);
    audioframe_destroy(f1);
    out->metadata.flags &= ~AF_ENERGY_BITS;
    return out;
}

audioframe_t* audioframe_scale(audioframe_t* frame, float gain)
{
    return audio_util_scale_frame(frame, gain, nullptr);
}

audioframe_t* audioframe_create_from_s16_center_diff(audioframe_context_t* afc, const int16_t* centre,
                                                     const int16_t* diff, int num_samples,
                                                     audioframe_allocator_cache_t* cache)
{
    audioframe_t* out = audioframe_create(afc, AS_S16_STEREO, num_samples, cache);
    int16_t* s = audioframe_s16(out);
    for (int i = 0; i < num_samples; i++) {
        // Widening to 32 bits lets c + d reach 65534 without overflow before halving; c = 1000 and
        // d = 200 give left 600 and right 400, and >> 1 rounds odd negative sums toward negative
        // infinity.
        const int32_t c = centre[i];
        const int32_t d = diff[i];
        s[2 * i] = int16_t((c + d) >> 1);
        s[2 * i + 1] = int16_t((c - d) >> 1);
    }
    return out;
}

bool audioframe_stereo_center_diff_split(audioframe_t* frame, audioframe_t* out[2])
{
    if (frame == nullptr)
        return false;
    // The input is reduced to s16 with at most two channels; a mono result is handed back as
    // out[0] alone with out[1] null, and the caller owns every frame placed in out.
    audioframe_t* s = audioframe_convert_to_s16(frame, 2, nullptr);
    if (s->sample_type == AS_S16) {
        out[0] = s;
        out[1] = nullptr;
        return true;
    }
    out[0] = audioframe_create(frame->context, AS_S16, s->num_samples, nullptr);
    out[1] = audioframe_create(frame->context, AS_S16, s->num_samples, nullptr);
    // Both halves take the metadata of the original frame, not of the converted one.
    out[0]->metadata = frame->metadata;
    out[1]->metadata = frame->metadata;
    audio_util_split_stereo_center_diff(audioframe_s16(s), s->num_samples, audioframe_s16(out[0]),
                                        audioframe_s16(out[1]));
    audioframe_destroy(s);
    return true;
}

// Rebuilds interleaved stereo from the two s16 halves made by audioframe_stereo_center_diff_split;
// the result takes centre's metadata.
audioframe_t* audioframe_stereo_center_diff_combine(audioframe_t* centre, audioframe_t* diff)
{
    if (centre == nullptr || diff == nullptr)
        return nullptr;
    zq_media_assertf(centre->num_samples == diff->num_samples, "center->num_samples==diff->num_samples");
    zq_media_assertf(centre->sample_type == AS_S16, "center->sample_type==AS_S16");
    zq_media_assertf(diff->sample_type == AS_S16, "diff->sample_type==AS_S16");
    audioframe_t* out = audioframe_create_from_s16_center_diff(centre->context, audioframe_s16(centre),
                                                               audioframe_s16(diff), centre->num_samples, nullptr);
    out->metadata = centre->metadata;
    return out;
}

void audioframe_propogate_metadata(audioframe_t* from, audioframe_t* to)
{
    if (from == nullptr || to == nullptr)
        return;
    to->metadata = from->metadata;
    // The stream id flag is not carried from one frame to the other.
    to->metadata.flags &= ~AF_STREAM_ID_SET;
}

void audioframe_ensure_metadata_set(audioframe_t* frame, uint32_t bits)
{
    if (frame == nullptr)
        return;
    // Energy is recomputed when any requested energy bit is missing and duration only when unset,
    // so repeated calls cost nothing once the values are cached.
    if ((bits & AF_ENERGY_BITS) != 0 && (frame->metadata.flags & AF_ENERGY_BITS & bits) != (bits & AF_ENERGY_BITS))
        compute_energy(frame);
    if ((bits & AF_DURATION_SET) != 0 && (frame->metadata.flags & AF_DURATION_SET) == 0)
        compute_duration(frame);
}

void audioframe_recalculate_metadata(audioframe_t* frame, uint32_t bits)
{
    if (frame == nullptr)
        return;
    // Clearing the bits first means the values are computed afresh even when cached.
    frame->metadata.flags &= ~bits;
    if ((bits & AF_ENERGY_BITS) != 0)
        compute_energy(frame);
    if ((bits & AF_DURATION_SET) != 0)
        compute_duration(frame);
}

void audioframe_validate_metadata(const char*, audioframe_t*) {}

void audioframe_verify_energy(audioframe_t* frame, const char* tag)
{
    // Only a cached energy is checked; it is recomputed, and a difference above 1.0 prints both
    // values with the sample type and then fails the assert.
    if (frame == nullptr || (frame->metadata.flags & AF_ENERGY_SET) == 0)
        return;
    const float fresh = audio_util_energy(frame->samples, frame->sample_type, frame->num_samples, nullptr);
    if (fabsf(fresh - frame->metadata.energy) > 1.0f) {
        printf("audioframe_verify_energy FAIL %s %f %f (ST %d)\n", tag, double(fresh), double(frame->metadata.energy),
               int(frame->sample_type));
        fflush(stdout);
        do_zq_media_assertf_fileline(0, __FILE__, __LINE__, "audioframe_verify_energy");
    }
}

float audioframe_subframe_energy(audioframe_t* frame, audio_subchannel_t subchannel)
{
    // The subchannel comes back as a mono float frame, possibly a reference to frame itself; its
    // energy is computed if absent and the frame is released.
    audioframe_t* s = audioframe_extract_rud_subchannel(frame, subchannel);
    if ((s->metadata.flags & AF_ENERGY_SET) == 0)
        compute_energy(s);
    const float e = s->metadata.energy;
    audioframe_destroy(s);
    return e;
}

void audioframe_show_info(audioframe_t* frame, const char* tag)
{
    if (frame == nullptr) {
        printf("frame %s: NULL\n", tag);
        return;
    }
    // e1 is the cached energy, or a freshly computed one, while e is forced to be recomputed, so a
    // gap between them shows a stale cache; the fresh value stays cached on the frame.
    audioframe_ensure_metadata_set(frame, AF_ENERGY_SET);
    const float e1 = frame->metadata.energy;
    frame->metadata.flags &= ~AF_ENERGY_SET;
    audioframe_ensure_metadata_set(frame, AF_ENERGY_SET);
    const float e = frame->metadata.energy;
    float ec[4];
    // Energies of subchannels 1 to 4 are taken from extracted mono copies.
    for (int i = 0; i < 4; i++)
        ec[i] = audioframe_subframe_energy(frame, audio_subchannel_t(i + 1));
    printf("frame %s st %d sr %d e1 %f e %f ec %f,%f,%f,%f\n", tag, int(frame->sample_type),
           int(frame->metadata.sample_rate), double(e1), double(e), double(ec[0]), double(ec[1]), double(ec[2]),
           double(ec[3]));
}

audioframe_t* audioframe_insert_rud_subchannel(audioframe_t* frame, audio_subchannel_t subchannel,
                                               audio_sample_type_t type)
{
    if (frame == nullptr)
        return nullptr;
    // The normal subchannel needs no placement and returns a new reference to the unchanged frame.
    if (subchannel == AUDIO_SUBCHANNEL_NORMAL)
        return audioframe_reference(frame);
    zq_media_assertf(frame->sample_type == AS_S16, "frame->sample_type==AS_S16");
    zq_media_assertf(type == AS_S16 || type == AS_FLOAT || type == AS_FLOAT_STEREO || type == AS_S16_LCR ||
                         type == AS_FLOAT_LCR || type == AS_S16_LCRA || type == AS_FLOAT_LCRA,
                     "audioframe_insert_rud_subchannel: dest type is %d\n", int(type));
    const int n = frame->num_samples;
    const int16_t* x = audioframe_s16(frame);
    audioframe_t* out = audioframe_create(frame->context, type, n, nullptr);
    out->metadata = frame->metadata;
    out->metadata.flags &= ~AF_ENERGY_BITS;
    const int channels = audio_sample_num_channels(type);
    // position is the output channel for the subchannel; the three-channel layouts have no channel
    // of their own for AUX, so AUX goes to channel 1.
    int position = rud_subchannel_offset_array[subchannel];
    if (type == AS_S16_LCR || type == AS_FLOAT_LCR)
        position = subchannel == AUDIO_SUBCHANNEL_AUX ? 1 : position;
    switch (type) {
    case AS_S16:
        audio_copy_samples_s16_to_s16(x, audioframe_s16(out), uint32_t(n));
        break;
    case AS_FLOAT:
        audio_copy_samples_s16_to_float(x, audioframe_float(out), uint32_t(n));
        break;
    // Left and right fill only their own side and zero the other; any other subchannel is split at
    // half level, so 1000 becomes 500 in each channel.
    case AS_FLOAT_STEREO: {
        float* d = audioframe_float(out);
        for (int i = 0; i < n; i++) {
            const float v = float(x[i]);
            if (subchannel == AUDIO_SUBCHANNEL_LEFT) {
                d[2 * i] = v;
                d[2 * i + 1] = 0.0f;
            } else if (subchannel == AUDIO_SUBCHANNEL_RIGHT) {
                d[2 * i] = 0.0f;
                d[2 * i + 1] = v;
            } else {
                d[2 * i] = d[2 * i + 1] = 0.5f * v;
            }
        }
        break;
    }
    case AS_S16_LCR:
    case AS_S16_LCRA: {
        int16_t* d = audioframe_s16(out);
        // All channels are zeroed first, at 2 bytes per s16 value, so only the chosen position
        // carries the signal.
        memset(d, 0, size_t(n) * size_t(channels) * 2);
        for (int i = 0; i < n; i++)
            d[i * channels + position] = x[i];
        break;
    }
    // After the assert above, only AS_FLOAT_LCR and AS_FLOAT_LCRA reach this branch, at 4 bytes
    // per float.
    default: {
        float* d = audioframe_float(out);
        memset(d, 0, size_t(n) * size_t(channels) * 4);
        for (int i = 0; i < n; i++)
            d[i * channels + position] = float(x[i]);
        break;
    }
    }
    return out;
}

// Picks one subchannel out of any unencoded layout into a new mono float frame; a layout that
// lacks the requested subchannel yields silence.
audioframe_t* audioframe_extract_rud_subchannel(audioframe_t* frame, audio_subchannel_t subchannel)
{
    if (frame == nullptr)
        return nullptr;
    if (subchannel == AUDIO_SUBCHANNEL_NORMAL)
        return audioframe_reference(frame);
    const audio_sample_type_t t = frame->sample_type;
    // The range check relies on the enum values from AS_S16 to AS_FLOAT_LCRA being contiguous.
    zq_media_assertf(t >= AS_S16 && t <= AS_FLOAT_LCRA, "extract rud subchannel bad sample type %d\n", int(t));
    const int channels = audio_sample_num_channels(t);
    const int n = frame->num_samples;
    audioframe_t* out = audioframe_create(frame->context, AS_FLOAT, n, nullptr);
    out->metadata = frame->metadata;
    out->metadata.flags &= ~AF_ENERGY_BITS;
    float* d = audioframe_float(out);
    const bool is_float = audio_sample_is_float_type(t);
    const float* fs = audioframe_float(frame);
    const int16_t* ss = audioframe_s16(frame);
    // Reads channel c of sample i from whichever buffer matches the frame's type, so one loop
    // serves both s16 and float frames.
    auto at = [&](int i, int c) { return is_float ? fs[i * channels + c] : float(ss[i * channels + c]); };
    for (int i = 0; i < n; i++) {
        float v = 0.0f;
        switch (channels) {
        case 1:
            // Mono frames carry only the centre or the single-screen main subchannel.
            v = (subchannel == AUDIO_SUBCHANNEL_CENTRE || subchannel == AUDIO_SUBCHANNEL_SINGLE_SCREEN_MAIN) ? at(i, 0)
                                                                                                           : 0.0f;
            break;
        case 2:
            if (subchannel == AUDIO_SUBCHANNEL_LEFT)
                v = at(i, 0);
            else if (subchannel == AUDIO_SUBCHANNEL_RIGHT)
                v = at(i, 1);
            else if (subchannel != AUDIO_SUBCHANNEL_AUX)
                v = at(i, 0) + at(i, 1);
            break;
        default:
            if (subchannel == AUDIO_SUBCHANNEL_LEFT)
                v = at(i, 0);
            else if (subchannel == AUDIO_SUBCHANNEL_CENTRE)
                v = at(i, 1);
            else if (subchannel == AUDIO_SUBCHANNEL_RIGHT)
                v = at(i, 2);
            else if (subchannel == AUDIO_SUBCHANNEL_AUX)
                v = channels == 4 ? at(i, 3) : 0.0f;
            else
                v = at(i, 0) + at(i, 1) + at(i, 2);
            break;
        }
        d[i] = v;
    }
    audioframe_validate(out, "none");
    return out;
}
