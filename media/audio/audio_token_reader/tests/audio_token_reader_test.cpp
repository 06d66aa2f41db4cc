/*
 * Tests the token reader through its public input. A Source writes sine frames at a chosen rate
 * and length, and the tests compare FIFO fullness before and after process to count the 920-sample
 * blocks taken. The media environment is set up once before any test runs, so create can be passed
 * a null environment. The last test checks that the empty detectors leave report buffers untouched
 * and return zeroed tokens.
 */
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "media/audio/audio_token_reader/audio_token_reader.h"
#include "media/media_common/media_environment/media_environment.h"

namespace {

class AsynchronousEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { zq_media_environment_init(-1, nullptr); }
};
// gtest takes ownership of this environment and runs its SetUp before the first test.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new AsynchronousEnvironment);

// Source disconnects its output in its destructor, so it must be destroyed before the reader,
// which is why each test puts it in an inner block.
struct Source
{
    audio_output_t out;
    // This running sample index keeps the sine phase continuous from one send to the next.
    uint64_t sample = 0;
    explicit Source(audio_token_reader_t* r)
    {
        audio_output_init(&out);
        audio_connect(&out, audio_token_reader_get_input(r));
    }
    ~Source()
    {
        audio_disconnect(&out);
        audio_output_destroy(&out);
    }
    bool send(uint32_t rate, uint32_t ms)
    {
        // The sample count is rate*ms/1000: 16000 Hz for 10 ms gives 160 samples.
        const int n = int(rate * ms / 1000);
        audioframe_t* f = audioframe_create(nullptr, AS_S16, n, nullptr);
        for (int i = 0; i < n; i++, sample++)
            audioframe_s16(f)[i] = int16_t(8000 * sin(2 * M_PI * 1000 * double(sample) / rate));
        f->metadata.sample_rate = rate;
        // The frame is destroyed right after this call, whether or not the output took it.
        const bool taken = audio_output_add_frame_locked(&out, f);
        audioframe_destroy(f);
        return taken;
    }
};

TEST(AudioTokenReader, TakesWhole920SampleBlocksWhileTwentyMillisecondsAreQueued)
{
    audio_token_reader_t* r = audio_token_reader_create(nullptr, "reader");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "reader");
    {
        Source s(r);
        for (int i = 0; i < 10; i++)
            ASSERT_TRUE(s.send(16000, 10));
        const float before = audiofifo_fullness_ms(r->fifo);
        // Ten 10 ms frames at 16 kHz arrive in the FIFO, after resampling, as about 100 ms at 48
        // kHz.
        EXPECT_NEAR(before, 100.0f, 1.0f);
        EXPECT_EQ(audiofifo_get_sample_rate(r->fifo), 48000u);
        audio_token_reader_process(r);
        const float after = audiofifo_fullness_ms(r->fifo);
        // Five blocks of 920 samples (19.17 ms each) went to the detectors.
        EXPECT_NEAR(before - after, 5 * 920 / 48.0f, 0.01f);
        EXPECT_NEAR(after, 100.0f - 5 * 920 / 48.0f, 1.0f);
        // Only about 4.17 ms remains, which is under 20 ms, so this call takes nothing.
        audio_token_reader_process(r);
        EXPECT_FLOAT_EQ(audiofifo_fullness_ms(r->fifo), after);
    }
    audio_token_reader_destroy(r);
}

TEST(AudioTokenReader, KeepsLessThanTwentyMillisecondsAfterEachCall)
{
    audio_token_reader_t* r = audio_token_reader_create(nullptr, nullptr);
    {
        Source s(r);
        // 48 kHz needs no conversion; keep the FIFO topped up between calls.
        for (int round = 0; round < 3; round++) {
            while (audiofifo_fullness_ms(r->fifo) < 80.0f)
                ASSERT_TRUE(s.send(48000, 10));
            const float before = audiofifo_fullness_ms(r->fifo);
            audio_token_reader_process(r);
            const float taken = before - audiofifo_fullness_ms(r->fifo);
            // The expected number of blocks is floor((before-20)/19.17)+1. With 80 ms queued,
            // 60/19.17+1 = 4.13, so 4 blocks (76.67 ms) are taken and 3.33 ms is left.
            EXPECT_NEAR(taken, std::floor((before - 20.0f) / (920 / 48.0f) + 1) * 920 / 48.0f, 0.01f);
        }
    }
    audio_token_reader_destroy(r);
}

TEST(AudioTokenReader, EmptyDetectorsReportNothing)
{
    audio_token_reader_t* r = audio_token_reader_create(nullptr, "r");
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    // The 'x' fill must survive, showing that neither detector wrote anything.
    EXPECT_EQ(audio_token_reader_get_report(r, buf, sizeof(buf), 42), 0u);
    for (char c : buf)
        EXPECT_EQ(c, 'x');
    const pairing_token t = audio_token_reader_get_token(r);
    EXPECT_EQ(t.kind, 0u);
    EXPECT_EQ(t.length, 0u);
    EXPECT_EQ(t.value, 0u);
    audio_token_reader_destroy(r);
    EXPECT_EQ(audio_grab_create(nullptr), nullptr);
    EXPECT_EQ(audio_grab_get_output(nullptr, 0), nullptr);
    EXPECT_EQ(rzss_reader_get_token(nullptr), 0u);
}

} // namespace
