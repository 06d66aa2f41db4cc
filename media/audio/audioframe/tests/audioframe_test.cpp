/*
 * Exercises the audioframe API with GoogleTest. The first group covers the sample-buffer layout,
 * reference counting, validation failures that stop the process, sub-frames, the shared default
 * context, stream ids and allocator caches. The second group covers the sample operations:
 * convert, join, add, subtract, accumulate, stereo split and combine, scaling, metadata filling,
 * and the rud subchannel insert and extract tables. Frame counts from
 * audioframe_num_frames_allocated are compared against a value read inside the same test, so
 * frames held by other tests do not change the result. Death tests use EXPECT_MEDIA_DEATH, which
 * sends standard output to standard error inside the dying statement so the media assertion text
 * can be matched.
 */
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "media/audio/audio_util/audio_util.h"
#include "media/audio/audioframe/audioframe.h"

// Media assertions print on standard output: the death tests read it there.
#define EXPECT_MEDIA_DEATH(statement, regex)                                                          \
    EXPECT_DEATH(                                                                                     \
        {                                                                                             \
            setvbuf(stdout, nullptr, _IONBF, 0);                                                      \
            dup2(2, 1);                                                                               \
            statement;                                                                                \
        },                                                                                            \
        regex)

namespace {

// Builds a frame from interleaved values with v.size() / channels samples per channel, then sets
// the sample rate, which later operations read (duration, the join rate check, extract). For
// example, six values with 3 channels give 2 samples.
audioframe_t* s16_frame(std::vector<int16_t> v, int channels, uint32_t rate)
{
    // The channel count chooses the sample type: 2 gives AS_S16_STEREO here, and 4 float channels
    // give AS_FLOAT_LCRA below.
    audioframe_t* f = audioframe_create_from_s16(nullptr, v.data(), int(v.size()) / channels, channels, nullptr);
    f->metadata.sample_rate = rate;
    return f;
}

} // namespace

TEST(AudioFrame, CreationLaysOutHeaderSamplesAndTrailer)
{
    audioframe_t* empty = audioframe_create(nullptr, AS_S16, 0, nullptr);
    // A zero-sample frame has its trailer exactly where the samples would begin.
    EXPECT_EQ(static_cast<void*>(empty->trailer), empty->samples);
    EXPECT_EQ(*empty->trailer, AUDIOFRAME_TRAILER);
    audioframe_validate(empty, "empty");
    audioframe_destroy(empty);

    std::vector<int16_t> st(960);
    for (size_t i = 0; i < st.size(); i++)
        st[i] = int16_t(i);
    audioframe_t* f = audioframe_create_from_s16(nullptr, st.data(), 480, 2, nullptr);
    EXPECT_EQ(f->sample_type, AS_S16_STEREO);
    EXPECT_EQ(f->num_samples, 480);
    EXPECT_EQ(audioframe_s16(f)[959], 959);
    // 480 stereo s16 samples are 960 values of 2 bytes, so the trailer starts 1920 bytes after the
    // samples.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(f->trailer) - static_cast<uint8_t*>(f->samples), 1920);
    audioframe_destroy(f);

    // An odd number of encoded bytes keeps the trailer on an even offset
    // (UBSan stops a misaligned trailer write).
    f = audioframe_create(nullptr, AS_ENCODED, 37, nullptr);
    // 37 encoded bytes are rounded up to 38.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(f->trailer) - static_cast<uint8_t*>(f->samples), 38);
    audioframe_validate(f, "odd encoded");
    audioframe_destroy(f);

    std::vector<float> fl(1920, 1.5f);
    // 480 four-channel samples are 1920 floats, so index 1919 is the last one.
    f = audioframe_create_from_float(nullptr, fl.data(), 480, 4, nullptr);
    EXPECT_EQ(f->sample_type, AS_FLOAT_LCRA);
    EXPECT_EQ(audioframe_float(f)[1919], 1.5f);
    audioframe_destroy(f);

    // 100 stereo samples give 200 floats. They are all zero, the rate is the one passed in, and
    // the flags are clear.
    f = audioframe_create_zero_frame(nullptr, AS_FLOAT_STEREO, 100, 16000, nullptr);
    EXPECT_EQ(f->metadata.sample_rate, 16000u);
    EXPECT_EQ(f->metadata.flags, 0u);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(audioframe_float(f)[i], 0.0f);
    audioframe_destroy(f);
}

TEST(AudioFrame, ReferenceCountingFreesOnLastDrop)
{
    const uint32_t before = audioframe_num_frames_allocated(nullptr);
    audioframe_t* f = audioframe_create(nullptr, AS_S16, 160, nullptr);
    EXPECT_EQ(audioframe_reference(f), f);
    audioframe_reference(f);
    // Create gives a count of 1, and the two references raise it to 3.
    EXPECT_EQ(f->ref_cnt, 3);
    audioframe_destroy(f);
    audioframe_destroy(f);
    // The two destroys bring the count back to 1, so the frame is still counted as allocated.
    EXPECT_EQ(audioframe_num_frames_allocated(nullptr), before + 1);
    audioframe_t* keep = f;
    // The last reference goes, the frame is freed and the pointer is set to null. The calls that
    // follow, with a null pointer and with a null address, must do nothing.
    audioframe_safe_destroy(&keep);
    EXPECT_EQ(keep, nullptr);
    EXPECT_EQ(audioframe_num_frames_allocated(nullptr), before);
    audioframe_safe_destroy(&keep);
    audioframe_safe_destroy(nullptr);
    EXPECT_EQ(audioframe_reference(nullptr), nullptr);
}

TEST(AudioFrameDeath, FreedAndCorruptFramesStop)
{
    // The threadsafe style re-runs the test binary for each death statement instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second destroy finds a freed frame, and the message names the operation.
    EXPECT_MEDIA_DEATH(
        {
            audioframe_t* f = audioframe_create(nullptr, AS_S16, 10, nullptr);
            audioframe_destroy(f);
            audioframe_destroy(f);
        },
        "audioframe validate failed audioframe destroy");
    // Index 10 of a 10-sample s16 frame is the trailer, so the next reference fails validation and
    // prints the written value as t=5555.
    EXPECT_MEDIA_DEATH(
        {
            audioframe_t* f = audioframe_create(nullptr, AS_S16, 10, nullptr);
            audioframe_s16(f)[10] = 0x5555;
            audioframe_reference(f);
        },
        "t=5555");
    // The value 10 is rejected as a sample type when the frame is created.
    EXPECT_MEDIA_DEATH(audioframe_create(nullptr, audio_sample_type_t(10), 10, nullptr),
                 "true==audio_sample_type_valid");
}

TEST(AudioFrame, SubframeHoldsItsParent)
{
    audioframe_t* parent = audioframe_create_zero_frame(nullptr, AS_S16, 480, 16000, nullptr);
    parent->metadata.duration_ms = 30.0f;
    audioframe_s16(parent)[80] = 7;
    // A 160-sample view from offset 80 shares the parent's samples, since its index 0 reads the
    // parent's index 80. It takes a reference on the parent, has max_samples 0, and scales the
    // duration to 30 ms × 160 / 480 = 10 ms.
    audioframe_t* sub = audioframe_subframe(parent, 80, 160, nullptr);
    EXPECT_EQ(parent->ref_cnt, 2);
    EXPECT_FLOAT_EQ(sub->metadata.duration_ms, 10.0f);
    EXPECT_EQ(audioframe_s16(sub)[0], 7);
    EXPECT_EQ(sub->max_samples, 0);
    const uint32_t live = audioframe_num_frames_allocated(nullptr);
    audioframe_destroy(parent);  // the sub-frame still holds it
    EXPECT_EQ(audioframe_num_frames_allocated(nullptr), live);
    audioframe_destroy(sub);
    // Dropping the sub-frame frees it and then the parent, so two frames leave the count.
    EXPECT_EQ(audioframe_num_frames_allocated(nullptr), live - 2);
}

TEST(AudioFrame, DefaultContextIsCreatedOnceAndStreamIdsCount)
{
    // Four threads ask for the default context at the same time, and every one must get the same
    // pointer.
    std::atomic<audioframe_context_t*> seen[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&seen, i] { seen[i] = audioframe_default_context(); });
    for (auto& t : threads)
        t.join();
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(seen[i].load(), seen[0].load());
    const uint32_t a = audioframe_allocate_stream_id();
    // Stream ids are handed out consecutively.
    EXPECT_EQ(audioframe_allocate_stream_id(), a + 1);
}

TEST(AudioFrame, CacheServesRepeatedAllocations)
{
    audioframe_allocator_cache_t* cache = audioframe_allocator_cache_create(nullptr, "test cache");
    const uint32_t before = audioframe_num_frames_allocated(nullptr);
    // Each of the 100 frames goes back through the cache. The count returning to its baseline
    // shows that frames held by the cache are not counted as allocated.
    for (int i = 0; i < 100; i++) {
        audioframe_t* f = audioframe_create(nullptr, AS_S16, 960, cache);
        audioframe_destroy(f);
    }
    EXPECT_EQ(audioframe_num_frames_allocated(nullptr), before);
    uint32_t in_use = 0;
    uint32_t max_in_use = 0;
    // in_use can never be above the recorded peak.
    audioframe_get_stats(nullptr, &in_use, &max_in_use);
    EXPECT_GE(max_in_use, in_use);
    audioframe_allocator_cache_destroy(cache);
}

// ---- operations ----

TEST(AudioFrameOps, ConvertSameTypeReferencesForceCopyCopies)
{
    audioframe_t* f = s16_frame({1, 2, 3, 4}, 1, 8000);
    f->metadata.flags = AF_ENERGY_BITS | AF_DURATION_SET;
    // Converting to the type the frame already has returns the same frame with one more reference.
    audioframe_t* same = audioframe_convert(f, AS_S16, nullptr);
    EXPECT_EQ(same, f);
    EXPECT_EQ(f->ref_cnt, 2);
    // A forced copy is a new frame with the same samples. The energy bits are cleared and
    // AF_DURATION_SET is kept.
    audioframe_t* copy = audioframe_convert_force_copy(f, AS_S16, nullptr);
    EXPECT_NE(copy, f);
    EXPECT_EQ(audioframe_s16(copy)[3], 4);
    EXPECT_EQ(copy->metadata.flags, AF_DURATION_SET);
    audioframe_destroy(copy);
    audioframe_destroy(same);
    audioframe_destroy(f);
}

TEST(AudioFrameOps, JoinKeepsTimingOfSecondAndRefusesMismatch)
{
    audioframe_t* a = audioframe_create_zero_frame(nullptr, AS_S16, 160, 16000, nullptr);
    audioframe_t* b = audioframe_create_zero_frame(nullptr, AS_S16, 320, 16000, nullptr);
    a->metadata.flags = AF_LEVEL_SET | AF_LEVEL_SILENT;
    b->metadata.flags = AF_LEVEL_SET | AF_RTP_TIMESTAMP_SET | AF_RTP_CLOCK_RATE_SET;
    b->metadata.rtp_timestamp = 1234;
    audioframe_s16(b)[0] = 9;
    // The joined frame has 160 + 320 = 480 samples, which is 30 ms at 16 kHz. Energy is cleared,
    // the RTP timestamp and its flags come from b, AF_LEVEL_SET stays, AF_LEVEL_SILENT is dropped,
    // and b's first sample lands at index 160.
    audioframe_t* j = audioframe_join(a, b, nullptr);
    EXPECT_EQ(j->num_samples, 480);
    EXPECT_FLOAT_EQ(j->metadata.duration_ms, 30.0f);
    EXPECT_EQ(j->metadata.energy, 0.0f);
    EXPECT_EQ(j->metadata.flags & AF_ENERGY_SET, 0u);
    EXPECT_EQ(j->metadata.rtp_timestamp, 1234u);
    EXPECT_EQ(j->metadata.flags & (AF_LEVEL_SET | AF_LEVEL_SILENT), AF_LEVEL_SET);
    EXPECT_EQ(j->metadata.flags & (AF_RTP_TIMESTAMP_SET | AF_RTP_CLOCK_RATE_SET),
              AF_RTP_TIMESTAMP_SET | AF_RTP_CLOCK_RATE_SET);
    EXPECT_EQ(audioframe_s16(j)[160], 9);
    audioframe_destroy(j);
    audioframe_t* c = audioframe_create_zero_frame(nullptr, AS_S16, 80, 8000, nullptr);
    // c runs at 8000 Hz against a's 16000, so no join happens: c is returned with an added
    // reference.
    audioframe_t* r = audioframe_join(a, c, nullptr);
    EXPECT_EQ(r, c);
    EXPECT_EQ(c->ref_cnt, 2);
    audioframe_destroy(r);
    for (audioframe_t* f : {a, b, c})
        audioframe_destroy(f);
}

TEST(AudioFrameOps, AddSubtractAccumulate)
{
    audioframe_t* a = s16_frame(std::vector<int16_t>(8, 30000), 1, 8000);
    // 30000 + 30000 saturates at 32767 instead of wrapping.
    audioframe_t* sum = audioframe_add(a, a, nullptr);
    EXPECT_EQ(audioframe_s16(sum)[7], 32767);
    audioframe_destroy(sum);

    std::vector<float> st(16, 1.0f);
    audioframe_t* fs = audioframe_create_from_float(nullptr, st.data(), 8, 2, nullptr);
    fs->metadata.sample_rate = 8000;
    // Mono s16 plus stereo float gives float stereo. The mono value is added to both channels:
    // 30000 + 1 = 30001.
    audioframe_t* mixed = audioframe_add(a, fs, nullptr);
    EXPECT_EQ(mixed->sample_type, AS_FLOAT_STEREO);
    EXPECT_EQ(audioframe_float(mixed)[0], 30001.0f);
    EXPECT_EQ(audioframe_float(mixed)[1], 30001.0f);
    audioframe_destroy(mixed);

    // A null first operand acts as zero, so the result is 0 − 30000.
    audioframe_t* neg = audioframe_subtract(nullptr, a, nullptr);
    EXPECT_EQ(audioframe_s16(neg)[0], -30000);
    audioframe_destroy(neg);
    audioframe_t* short_frame = s16_frame({1, 2}, 1, 8000);
    // The lengths differ (8 against 2), so a is returned with a reference, which is why same is
    // destroyed.
    audioframe_t* same = audioframe_subtract(a, short_frame, nullptr);
    EXPECT_EQ(same, a);
    audioframe_destroy(same);

    // A shared accumulator is not written: the other holder's frame stays.
    audioframe_t* other = audioframe_reference(a);
    // The first argument's reference is handed over: a is not destroyed again below, only other
    // is. The new frame holds 30000 + 30000 saturated to 32767.
    audioframe_t* acc = audioframe_accumulate_and_destroy(a, a, nullptr);
    EXPECT_NE(acc, a);
    EXPECT_EQ(audioframe_s16(other)[0], 30000);
    EXPECT_EQ(audioframe_s16(acc)[0], 32767);
    // A sole accumulator is written in place.
    audioframe_t* in_place = audioframe_accumulate_and_destroy(acc, other, nullptr);
    EXPECT_EQ(in_place, acc);
    audioframe_destroy(in_place);
    audioframe_destroy(other);
    audioframe_destroy(fs);
    audioframe_destroy(short_frame);
}

TEST(AudioFrameOps, CombineSplitAndMetadata)
{
    audioframe_t* left = s16_frame({100, 200}, 1, 8000);
    // A mono left input with no right frame gives an s16 stereo frame.
    audioframe_t* st = audioframe_combine_mono_to_stereo(left, nullptr, nullptr);
    EXPECT_EQ(st->sample_type, AS_S16_STEREO);
    EXPECT_EQ(audioframe_s16(st)[1], 100);
    // A frame that is already stereo is refused with null.
    EXPECT_EQ(audioframe_combine_mono_to_stereo(st, nullptr, nullptr), nullptr);
    audioframe_destroy(st);

    // Two samples of L=300, C=600, R=900.
    audioframe_t* lcr = s16_frame({300, 600, 900, 300, 600, 900}, 3, 8000);
    audioframe_t* out[2];
    // The split gives two mono s16 frames with the values shown, 600 and −200. Combining 600 and
    // −200 gives back 200 and 400.
    ASSERT_TRUE(audioframe_stereo_center_diff_split(lcr, out));
    EXPECT_EQ(out[0]->sample_type, AS_S16);
    EXPECT_EQ(out[0]->num_samples, 2);
    EXPECT_EQ(audioframe_s16(out[0])[0], (400 + 800) >> 1);
    EXPECT_EQ(audioframe_s16(out[1])[0], (400 - 800) >> 1);
    audioframe_t* back = audioframe_stereo_center_diff_combine(out[0], out[1]);
    EXPECT_EQ(audioframe_s16(back)[0], 200);
    EXPECT_EQ(audioframe_s16(back)[1], 400);
    audioframe_destroy(back);
    audioframe_destroy(out[0]);
    audioframe_destroy(out[1]);

    audioframe_t* f = audioframe_create_zero_frame(nullptr, AS_S16, 441, 44100, nullptr);
    // Asking with 2 fills the duration: 441 samples at 44100 Hz are 10 ms.
    audioframe_ensure_metadata_set(f, 2);
    EXPECT_FLOAT_EQ(f->metadata.duration_ms, 10.0f);
    audioframe_ensure_metadata_set(f, AF_ENERGY_BITS);
    // The all-zero frame reports an energy of −44.
    EXPECT_EQ(f->metadata.energy, -44.0f);
    audioframe_destroy(f);
    // Filling the duration needs a sample rate, and a frame from audioframe_create without one
    // stops the process.
    EXPECT_MEDIA_DEATH(
        {
            audioframe_t* z = audioframe_create(nullptr, AS_S16, 4, nullptr);
            audioframe_ensure_metadata_set(z, 2);
        },
        "sample_rate!=0");
    audioframe_destroy(left);
    audioframe_destroy(lcr);
}

TEST(AudioFrameOps, ConvertAndScaleRamps)
{
    std::vector<float> v(4, 1000.0f);
    audioframe_t* f = audioframe_create_from_float(nullptr, v.data(), 4, 1, nullptr);
    // The gain ramps from 0 to 1 over the 4 samples. Sample 0 gets 1000 × 0 = 0 and sample 2 gets
    // 1000 × 2/4 = 500.
    audioframe_t* s = audioframe_convert_and_scale(f, AS_S16, 0.0f, 1.0f, nullptr);
    EXPECT_EQ(audioframe_s16(s)[0], 0);
    EXPECT_EQ(audioframe_s16(s)[2], 500);
    audioframe_destroy(s);
    // A gain of 1 returns the same frame with a reference, so f is destroyed twice.
    audioframe_t* scaled = audioframe_scale(f, 1.0f);
    EXPECT_EQ(scaled, f);
    audioframe_destroy(scaled);
    audioframe_destroy(f);
}

// ---- rud subchannels ----

TEST(RudSubchannels, InsertTable)
{
    audioframe_t* x = s16_frame(std::vector<int16_t>(8, 1000), 1, 16000);
    struct Case { audio_subchannel_t sc; audio_sample_type_t t; std::vector<float> want; };
    // Each row lists the expected channel values of one sample. For example, CENTRE into stereo
    // splits 1000 into 500 and 500, and AUX goes into the middle channel of LCR but the fourth
    // channel of LCRA.
    const Case cases[] = {
        {AUDIO_SUBCHANNEL_CENTRE, AS_FLOAT_STEREO, {500, 500}},
        {AUDIO_SUBCHANNEL_LEFT, AS_FLOAT_STEREO, {1000, 0}},
        {AUDIO_SUBCHANNEL_AUX, AS_S16_LCR, {0, 1000, 0}},
        {AUDIO_SUBCHANNEL_AUX, AS_S16_LCRA, {0, 0, 0, 1000}},
        {AUDIO_SUBCHANNEL_RIGHT, AS_S16, {1000}},
        {AUDIO_SUBCHANNEL_SINGLE_SCREEN_MAIN, AS_FLOAT_LCR, {0, 1000, 0}},
    };
    for (const Case& c : cases) {
        audioframe_t* r = audioframe_insert_rud_subchannel(x, c.sc, c.t);
        ASSERT_EQ(r->sample_type, c.t);
        for (size_t i = 0; i < c.want.size(); i++) {
            // Float results are read from the last of the 8 samples (index 7 × channels + i), and
            // s16 results from the first.
            const float got = audio_sample_is_float_type(c.t) ? audioframe_float(r)[8 * c.want.size() - c.want.size() + i]
                                                              : float(audioframe_s16(r)[i]);
            EXPECT_EQ(got, c.want[i]) << int(c.sc) << " " << int(c.t) << " " << i;
        }
        audioframe_destroy(r);
    }
    // NORMAL leaves the frame as it is and returns it with a reference.
    audioframe_t* same = audioframe_insert_rud_subchannel(x, AUDIO_SUBCHANNEL_NORMAL, AS_FLOAT_LCR);
    EXPECT_EQ(same, x);
    audioframe_destroy(same);
    // LEFT into an s16 stereo destination stops, and the message reports the destination type's
    // numeric value.
    EXPECT_MEDIA_DEATH(audioframe_insert_rud_subchannel(x, AUDIO_SUBCHANNEL_LEFT, AS_S16_STEREO), "dest type is 3");
    audioframe_destroy(x);
}

TEST(RudSubchannels, ExtractTable)
{
    struct Case { std::vector<int16_t> v; int ch; audio_subchannel_t sc; float want; };
    // Mono LEFT extracts 0 and mono CENTRE extracts 100. Every result is a single float channel.
    const Case cases[] = {
        {{100, 200, 300, 400}, 4, AUDIO_SUBCHANNEL_SINGLE_SCREEN_MAIN, 600.0f},
        {{100, 200}, 2, AUDIO_SUBCHANNEL_CENTRE, 300.0f},
        {{100, 200, 300}, 3, AUDIO_SUBCHANNEL_AUX, 0.0f},
        {{100}, 1, AUDIO_SUBCHANNEL_LEFT, 0.0f},
        {{100}, 1, AUDIO_SUBCHANNEL_CENTRE, 100.0f},
        {{100, 200, 300, 400}, 4, AUDIO_SUBCHANNEL_AUX, 400.0f},
    };
    for (const Case& c : cases) {
        audioframe_t* f = s16_frame(c.v, c.ch, 16000);
        // Extraction keeps the RTP timestamp flag and the rate, and drops the energy bits.
        f->metadata.flags = AF_ENERGY_BITS | AF_RTP_TIMESTAMP_SET;
        audioframe_t* r = audioframe_extract_rud_subchannel(f, c.sc);
        EXPECT_EQ(r->sample_type, AS_FLOAT);
        EXPECT_EQ(audioframe_float(r)[0], c.want);
        EXPECT_EQ(r->metadata.flags, AF_RTP_TIMESTAMP_SET);
        EXPECT_EQ(r->metadata.sample_rate, 16000u);
        audioframe_destroy(r);
        audioframe_destroy(f);
    }
}
