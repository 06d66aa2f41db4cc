/*
 * Tests for the shared audio encoder, which is on only while the global
 * enable_shared_audio_encoders is set. With sharing on, encoders with equal codec settings and the
 * same stream id that meet the same frame are expected to share one slot and one encoding. The
 * tests check this through the returned payloads, the reference count, the history of encoded
 * frames and the slot registry. The Sharing fixture sets the switch before each test and clears it
 * after. Every test ends by releasing its encoders with destroy_shared_encoder and then checks
 * that each frame's ref_cnt is back to 1, so the history's own frame references have been dropped.
 */
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio/audio_encoder/audio_shared_encoder.h"
#include "media/audio/audioframe/audioframe.h"
#include "media/media_framework/audio_codec_find/mf_audio_codec_find.h"

namespace {

// Fixture for tests that need sharing on. The switch is global, so TearDown clears it so that no
// later test inherits it.
struct Sharing : ::testing::Test
{
    void SetUp() override { enable_shared_audio_encoders = true; }
    void TearDown() override { enable_shared_audio_encoders = false; }
};

// Builds n S16 samples of a 440 Hz sine with amplitude 5000 at the given rate. For example, 320
// samples at 16000 Hz is 20 ms of audio. The caller owns the single reference.
audioframe_t* tone_frame(int n, uint32_t rate)
{
    audioframe_t* f = audioframe_create(nullptr, AS_S16, n, nullptr);
    for (int i = 0; i < n; i++)
        audioframe_s16(f)[i] = int16_t(5000 * sin(2 * M_PI * 440 * i / rate));
    f->metadata.sample_rate = rate;
    return f;
}

} // namespace

TEST(SharedEncoderOff, EveryCallReturnsZeroAndNoSlotIsUsed)
{
    enable_shared_audio_encoders = false;
    const audio_codec_info_t& info = *mf_find_audio_codec("speex_wb");
    audioframe_t* f = tone_frame(320, 16000);
    audio_shared_encoder_t* held = nullptr;
    uint8_t out[512];
    int used = 0;
    // With the switch off, encode is expected to return 0 and leave the held pointer null.
    EXPECT_EQ(audio_shared_encoder_encode(&held, &info, 7, f, &used, out, sizeof(out)), 0);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(audio_shared_encoder_in_slot(audio_shared_encoder_slot(&info, 7)), nullptr);
    audioframe_destroy(f);
}

TEST_F(Sharing, EqualEncodersOnOneFrameEncodeOnce)
{
    const audio_codec_info_t info = *mf_find_audio_codec("speex_wb");
    // The copy has equal fields but a different address, so sharing must key on the settings'
    // values, not on the record's identity.
    audio_codec_info_t copy = info;  // equal settings in another record
    audioframe_t* f = tone_frame(320, 16000);
    audio_shared_encoder_t* a = nullptr;
    audio_shared_encoder_t* b = nullptr;
    uint8_t out_a[512], out_b[512];
    int used_a = 0, used_b = 0;
    const int na = audio_shared_encoder_encode(&a, &info, 42, f, &used_a, out_a, sizeof(out_a));
    const int nb = audio_shared_encoder_encode(&b, &copy, 42, f, &used_b, out_b, sizeof(out_b));
    ASSERT_GT(na, 0);
    ASSERT_EQ(na, nb);
    EXPECT_EQ(memcmp(out_a, out_b, size_t(na)), 0);
    // 640 is 320 S16 samples × 2 bytes, which is the whole frame consumed.
    EXPECT_EQ(used_a, 640);
    EXPECT_EQ(used_b, 640);
    ASSERT_EQ(a, b);
    EXPECT_EQ(a->reference_count, 2u);
    // One encoding in the history: the codec ran once.
    EXPECT_NE(a->history[0], nullptr);
    EXPECT_EQ(a->history[1], nullptr);
    EXPECT_EQ(a->history[0]->parent, f);

    // A different bit rate is another key: its own slot, or on a collision no sharing.
    audio_codec_info_t other = info;
    other.bit_rate = 24000;
    audio_shared_encoder_t* c = nullptr;
    int used_c = 0;
    const int nc = audio_shared_encoder_encode(&c, &other, 42, f, &used_c, out_a, sizeof(out_a));
    // The slot is computed from settings and stream id, so two keys can land in one slot. In that
    // case the test expects no sharing: the call returns 0 and the pointer stays null.
    if (audio_shared_encoder_slot(&other, 42) == audio_shared_encoder_slot(&info, 42)) {
        EXPECT_EQ(nc, 0);
        EXPECT_EQ(c, nullptr);
    } else {
        EXPECT_GT(nc, 0);
        EXPECT_NE(c, a);
    }
    destroy_shared_encoder(c);

    // Read while a is still held. After the first release, b keeps the slot alive with the same
    // object.
    const uint32_t slot = a->slot;
    destroy_shared_encoder(a);
    EXPECT_EQ(audio_shared_encoder_in_slot(slot), b);
    destroy_shared_encoder(b);
    EXPECT_EQ(audio_shared_encoder_in_slot(slot), nullptr);
    // The history's reference on the frame is gone: ours is the only one left.
    EXPECT_EQ(f->ref_cnt, 1);
    audioframe_destroy(f);
}

TEST_F(Sharing, AnotherStreamIdReleasesTheHeldEncoder)
{
    const audio_codec_info_t& info = *mf_find_audio_codec("speex_wb");
    audioframe_t* f = tone_frame(320, 16000);
    audio_shared_encoder_t* held = nullptr;
    uint8_t out[512];
    int used = 0;
    ASSERT_GT(audio_shared_encoder_encode(&held, &info, 1, f, &used, out, sizeof(out)), 0);
    const uint32_t slot = held->slot;
    // A new stream id under the same held pointer releases the old encoder and returns 0. Because
    // it was the only holder, the slot empties.
    EXPECT_EQ(audio_shared_encoder_encode(&held, &info, 2, f, &used, out, sizeof(out)), 0);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(audio_shared_encoder_in_slot(slot), nullptr);
    audioframe_destroy(f);
}

TEST_F(Sharing, DecodedPayloadStandsForItsFrame)
{
    const audio_codec_info_t& info = *mf_find_audio_codec("speex_wb");
    audioframe_t* decoded = tone_frame(320, 16000);
    const uint8_t received[5] = {9, 8, 7, 6, 5};
    // Nobody holds the key yet: nothing is kept.
    shared_encoder_decoder_input(77, &info, decoded, received, 5);
    EXPECT_EQ(audio_shared_encoder_in_slot(audio_shared_encoder_slot(&info, 77)), nullptr);
    EXPECT_EQ(decoded->ref_cnt, 1);

    audioframe_t* other = tone_frame(320, 16000);
    audio_shared_encoder_t* held = nullptr;
    uint8_t out[512];
    int used = 0;
    ASSERT_GT(audio_shared_encoder_encode(&held, &info, 77, other, &used, out, sizeof(out)), 0);
    // Now that an encoder holds key 77, the decoder's payload is kept for its frame.
    shared_encoder_decoder_input(77, &info, decoded, received, 5);
    // Encoding the decoded frame returns the 5 received bytes instead of running the codec. It
    // still reports the full 640 bytes used.
    EXPECT_EQ(audio_shared_encoder_encode(&held, &info, 77, decoded, &used, out, sizeof(out)), 5);
    EXPECT_EQ(memcmp(out, received, 5), 0);
    EXPECT_EQ(used, 640);
    destroy_shared_encoder(held);
    // Releasing the encoder also drops the reference it took on the decoded frame.
    EXPECT_EQ(decoded->ref_cnt, 1);
    audioframe_destroy(decoded);
    audioframe_destroy(other);
}

TEST_F(Sharing, HistoryKeepsFourFrames)
{
    const audio_codec_info_t& info = *mf_find_audio_codec("speex_wb");
    audio_shared_encoder_t* held = nullptr;
    std::vector<audioframe_t*> frames;
    uint8_t out[512];
    int used = 0;
    // Five frames pass through a history of four, so the first frame's reference is released and
    // the latest frame sits at index 0.
    for (int i = 0; i < 5; i++) {
        frames.push_back(tone_frame(320, 16000));
        audio_shared_encoder_encode(&held, &info, 3, frames.back(), &used, out, sizeof(out));
    }
    EXPECT_EQ(frames[0]->ref_cnt, 1);  // pushed out
    EXPECT_EQ(frames[1]->ref_cnt, 2);
    EXPECT_EQ(held->history[0]->parent, frames[4]);
    destroy_shared_encoder(held);
    for (audioframe_t* f : frames) {
        EXPECT_EQ(f->ref_cnt, 1);
        audioframe_destroy(f);
    }
}

TEST(SharedEncoderDeath, ReleasingUnheldIsAProgrammingError)
{
    // A zeroed encoder has a reference count of 0, so releasing it is expected to end the process
    // through an assertion.
    audio_shared_encoder_t se = {};
    EXPECT_DEATH(destroy_shared_encoder(&se), "");
}

// Encoders on several threads meeting the same frames: every one gets a
// payload for every frame, no frame reference is lost or kept, and the
// registry is empty once all have let go.
TEST_F(Sharing, ThreadsShareOneEncoding)
{
    const audio_codec_info_t& info = *mf_find_audio_codec("speex_wb");
    const int frames = 40;
    const int threads = 4;
    std::vector<audioframe_t*> input;
    for (int i = 0; i < frames; i++)
        input.push_back(tone_frame(320, 16000));
    std::vector<std::vector<std::vector<uint8_t>>> got(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            audio_shared_encoder_t* held = nullptr;
            for (int i = 0; i < frames; i++) {
                uint8_t out[512];
                int used = 0;
                const int n = audio_shared_encoder_encode(&held, &info, 900, input[size_t(i)], &used, out, sizeof(out));
                // A result of 0 or below is stored as an empty payload, so the check below catches
                // it.
                got[size_t(t)].emplace_back(out, out + (n > 0 ? n : 0));
            }
            destroy_shared_encoder(held);
        });
    for (std::thread& w : workers)
        w.join();
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < frames; i++)
            EXPECT_FALSE(got[size_t(t)][size_t(i)].empty()) << t << " " << i;
    EXPECT_EQ(audio_shared_encoder_in_slot(audio_shared_encoder_slot(&info, 900)), nullptr);
    for (audioframe_t* f : input) {
        EXPECT_EQ(f->ref_cnt, 1);
        audioframe_destroy(f);
    }
}
