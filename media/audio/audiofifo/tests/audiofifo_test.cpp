/*
 * Drives the audio FIFO only through its public functions and its audio_input_t, checking
 * capacity, whole, split and joined reads, repaid underflow padding, the autofade ramp,
 * noise-floor tracking, immediate and deferred stretch and shrink, late-sample notifications and
 * the desired format. A second group checks the audio_output_t connection layer: the order of
 * connect and disconnect callbacks, which output entries are set and cleared, and the assertions
 * that stop misuse. The helpers build sine frames and hand them over, and Fifo ties one FIFO's
 * lifetime to one test scope.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "media/audio/audio_util/audio_util.h"
#include "media/audio/audiofifo/audiofifo.h"
#include "media/audio/include/audio_connection.h"

namespace {

// Builds n mono S16 samples of a 440 Hz sine scaled by level and tags the frame with the rate and
// type; 320 samples at 16000 Hz make 20 ms.
audioframe_t* tone(int n, uint32_t rate, int16_t level = 8000, int frame_type = 0)
{
    audioframe_t* f = audioframe_create(nullptr, AS_S16, n, nullptr);
    for (int i = 0; i < n; i++)
        audioframe_s16(f)[i] = int16_t(level * sin(2 * M_PI * 440 * i / double(rate)));
    f->metadata.sample_rate = rate;
    f->metadata.frame_type = frame_type;
    return f;
}

// The caller's frame is destroyed right after the add whether or not it was taken, and the add's
// result is passed back.
bool offer(audiofifo_t* fifo, audioframe_t* f)
{
    const bool taken = audiofifo_add_frame(fifo, f);
    audioframe_destroy(f);
    return taken;
}

// Owns one S16 FIFO with a null environment and cache, sized in ms, and destroys it at scope end.
struct Fifo
{
    audiofifo_t* f;
    explicit Fifo(float size = 1000) : f(audiofifo_create(nullptr, size, AS_S16, nullptr)) {}
    ~Fifo() { audiofifo_destroy(f); }
};

} // namespace

// Six 20 ms frames fill a 100 ms FIFO to 120 ms and the seventh is refused, so the space left goes
// negative and reads -20.
TEST(AudioFifo, CapacityAllowsTwentyMillisecondsOver)
{
    Fifo q(100);
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(offer(q.f, tone(320, 16000))) << i;
    EXPECT_FALSE(offer(q.f, tone(320, 16000)));
    EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 120.0f);
    EXPECT_FLOAT_EQ(audiofifo_space_left_ms(q.f), -20.0f);
}

TEST(AudioFifo, ReadsWholeSplitAndJoinedFrames)
{
    Fifo q;
    audioframe_t* a = tone(480, 48000);
    audioframe_t* b = tone(480, 48000);
    audiofifo_add_frame(q.f, a);
    audiofifo_add_frame(q.f, b);
    audioframe_t* r = audiofifo_get_frame(q.f, AS_S16, 48000, 480);
    // The FIFO hands back the oldest frame object itself, so the test drops its read reference and
    // its own reference separately; the next read drains b.
    EXPECT_EQ(r, a);  // by reference, the oldest
    audioframe_destroy(r);
    audioframe_destroy(a);
    audioframe_destroy(b);
    audioframe_destroy(audiofifo_get_frame(q.f, AS_S16, 48000, 480));

    // A 960-sample (20 ms) frame read as 480 float samples is split and converted, leaving 480
    // samples (10 ms) queued.
    audioframe_t* big = tone(960, 48000);
    audiofifo_add_frame(q.f, big);
    r = audiofifo_get_frame(q.f, AS_FLOAT, 48000, 480);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->sample_type, AS_FLOAT);
    EXPECT_EQ(r->num_samples, 480);
    EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 10.0f);
    audioframe_destroy(r);
    // 10 ms left, 15 ms asked: too little audio
    EXPECT_EQ(audiofifo_get_frame(q.f, AS_S16, 48000, 720), nullptr);
    // The queue now holds 10 ms of big plus 10 ms new; reading 720 joins big's last 480 samples
    // with 240 of the new frame, and the first sample equals big[480], so the read resumes exactly
    // where the split stopped.
    offer(q.f, tone(480, 48000));
    r = audiofifo_get_frame(q.f, AS_S16, 48000, 720);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(audioframe_s16(r)[0], audioframe_s16(big)[480]);
    EXPECT_EQ(audiofifo_get_stats(q.f).frames_joined, 1u);
    // Two splits: the float read at 48000 and the joined read, which leaves 240 samples of the new
    // frame behind.
    EXPECT_EQ(audiofifo_get_stats(q.f).frames_split, 2u);
    audioframe_destroy(r);
    audioframe_destroy(big);

    // Asked at another rate: the oldest frame is discarded.
    EXPECT_EQ(audiofifo_get_frame(q.f, AS_S16, 16000, 80), nullptr);
    // Those 240 leftover samples (5 ms) were the only frame queued, so after the discard nothing
    // remains.
    EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 0.0f);
}

TEST(AudioFifo, UnderflowPaddingIsPaidBack)
{
    // An allowance of 40 ms does not pad a FIFO that was never fed: the read still returns null.
    Fifo never;
    audiofifo_set_allowed_underflow(never.f, 40);
    EXPECT_EQ(audiofifo_get_frame(never.f, AS_S16, 48000, 960), nullptr);

    Fifo q;
    audiofifo_set_allowed_underflow(q.f, 40);
    offer(q.f, tone(960, 48000));
    audioframe_destroy(audiofifo_get_frame(q.f, AS_S16, 48000, 960));
    // After the only 20 ms has been read, a further 20 ms read yields a silent frame typed
    // AF_TYPE_FIFO_SILENCE instead of null.
    audioframe_t* pad = audiofifo_get_frame(q.f, AS_S16, 48000, 960);
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->metadata.frame_type, AF_TYPE_FIFO_SILENCE);
    EXPECT_EQ(audio_util_max_level_s16(audioframe_s16(pad), 960), 0);
    audioframe_destroy(pad);
    // The 20 ms of padding is repaid from the next 20 ms offered, so that frame is accepted yet
    // leaves the queue empty; the frame after it queues normally.
    EXPECT_TRUE(offer(q.f, tone(960, 48000)));  // swallowed
    EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 0.0f);
    EXPECT_TRUE(offer(q.f, tone(960, 48000)));
    EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 20.0f);
}

// Every frame holds the constant 10000, so the last sample of a read frame divided by 10000 gives
// its end gain in dB.
TEST(AudioFifo, AutofadeRampsTwoDecibelsPerFrame)
{
    Fifo q(2000);
    audiofifo_set_autofade(q.f, true);
    std::vector<int16_t> ones(160, 10000);
    auto frame = [&](int type) {
        audioframe_t* f = audioframe_create_from_s16(nullptr, ones.data(), 160, 1, nullptr);
        f->metadata.sample_rate = 16000;
        f->metadata.frame_type = type;
        return f;
    };
    auto last_gain_db = [&]() {
        audioframe_t* r = audiofifo_get_frame(q.f, AS_S16, 16000, 160);
        const float end = audioframe_s16(r)[159];
        const bool faded = r->metadata.flags & AF_FADED;
        audioframe_destroy(r);
        return std::make_pair(20 * log10(end / 10000.0), faded);
    };
    offer(q.f, frame(0));
    auto [g1, faded1] = last_gain_db();
    // The first frame ends 30 dB down and carries AF_FADED; the second ends at -28, a rise of 2 dB
    // per frame.
    EXPECT_NEAR(g1, -30, 0.5);
    EXPECT_TRUE(faded1);
    offer(q.f, frame(0));
    EXPECT_NEAR(last_gain_db().first, -28, 0.5);
    // Fourteen more frames raise the end gain from -28 dB in 2 dB steps to 0, so the frame after
    // them is at full level without AF_FADED.
    for (int i = 0; i < 14; i++) {
        offer(q.f, frame(0));
        audioframe_destroy(audiofifo_get_frame(q.f, AS_S16, 16000, 160));
    }
    offer(q.f, frame(0));
    auto [g0, faded0] = last_gain_db();
    EXPECT_NEAR(g0, 0, 0.1);
    EXPECT_FALSE(faded0);
    audioframe_t* clean = frame(0);
    audiofifo_add_frame(q.f, clean);
    audioframe_t* same = audiofifo_get_frame(q.f, AS_S16, 16000, 160);
    // Once the gain rests at 0 dB, a frame of type 0 is returned as the very object that was
    // added.
    EXPECT_EQ(same, clean);  // passes unchanged at 0 dB
    audioframe_destroy(same);
    audioframe_destroy(clean);
    // Two frames of type 3 are read unmeasured, and the third ends 2 dB down, so the gain now
    // moves downward.
    for (int i = 0; i < 2; i++) {
        offer(q.f, frame(3));
        audioframe_destroy(audiofifo_get_frame(q.f, AS_S16, 16000, 160));
    }
    offer(q.f, frame(3));
    EXPECT_NEAR(last_gain_db().first, -2, 0.5);
}

TEST(AudioFifo, NoiseFloorFollowsQuietFrames)
{
    Fifo q(2000);
    // Sets an explicit energy in the metadata and marks it with AF_ENERGY_BITS before the frame is
    // offered.
    auto at_energy = [&](float energy) {
        audioframe_t* f = tone(160, 16000);
        f->metadata.energy = energy;
        f->metadata.flags |= AF_ENERGY_BITS;
        offer(q.f, f);
    };
    at_energy(-20);
    EXPECT_FLOAT_EQ(audiofifo_get_noise_floor(q.f), -20.0f);
    // The first frame sets the floor to its own -20; a -60 frame leaves it there, while a
    // following -35 frame moves it straight to -35.
    at_energy(-60);
    EXPECT_FLOAT_EQ(audiofifo_get_noise_floor(q.f), -20.0f);
    at_energy(-35);
    EXPECT_FLOAT_EQ(audiofifo_get_noise_floor(q.f), -35.0f);
}

TEST(AudioFifo, StretchShrinkAndDeferredAdjust)
{
    Fifo q(2000);
    // Ten 20 ms frames queue 200 ms; the stretch works at the oldest end and the shrink at the
    // newest.
    for (int i = 0; i < 10; i++)
        offer(q.f, tone(320, 16000));
    EXPECT_TRUE(audiofifo_stretch(q.f, 20, true));
    EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 220.0f);
    EXPECT_TRUE(audiofifo_shrink(q.f, 10, false));
    EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 210.0f);
    EXPECT_EQ(audiofifo_get_stats(q.f).stretches, 1u);
    EXPECT_EQ(audiofifo_get_stats(q.f).shrinks, 1u);
    // Taking 200 ms out of 210 is refused outright.
    EXPECT_FALSE(audiofifo_shrink(q.f, 200, true));
    // Every sample is still delivered in order of reading.
    float total = 0;
    // Reading in 10 ms pieces yields exactly the 210 ms left after the adjustments.
    while (audioframe_t* r = audiofifo_get_frame(q.f, AS_S16, 16000, 160)) {
        total += 10;
        audioframe_destroy(r);
    }
    EXPECT_FLOAT_EQ(total, 210.0f);

    audiofifo_set_deferred_adjust(q.f, true);
    offer(q.f, tone(320, 16000));
    offer(q.f, tone(320, 16000));
    // In deferred mode the stretch reports success but leaves the 40 ms queued unchanged until the
    // next write, which applies it: 40 + 20 offered + 20 stretched = 80, and nothing is pending.
    EXPECT_TRUE(audiofifo_stretch(q.f, 20, true));
    EXPECT_TRUE(audiofifo_is_pending_deferred_adjust(q.f));
    EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 40.0f);
    offer(q.f, tone(320, 16000));
    EXPECT_FALSE(audiofifo_is_pending_deferred_adjust(q.f));
    EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 80.0f);
}

// A stretch of more than half of what is queued, or of more than is queued,
// still joins the audio read before it and the audio offered after it: no
// sample step above the tone's own (plus the cross-fades' share), no silence.
TEST(AudioFifo, StretchOfAShortQueueJoinsTheAudioAround)
{
    const int16_t level = 10000;
    auto sample = [&](int i) { return int16_t(level * sin(2 * M_PI * 440 * i / 48000.0)); };
    auto part = [&](int from, int n) {
        audioframe_t* f = audioframe_create(nullptr, AS_S16, n, nullptr);
        for (int i = 0; i < n; i++)
            audioframe_s16(f)[i] = sample(from + i);
        f->metadata.sample_rate = 48000;
        return f;
    };
    // The largest step between neighbouring samples of the clean tone over 100 ms is the baseline
    // for judging the joins.
    int input_step = 0;
    for (int i = 1; i < 4800; i++)
        input_step = std::max(input_step, std::abs(sample(i) - sample(i - 1)));
    // 480, 240 and 720 samples are 10, 5 and 15 ms at 48 kHz, so the 10 ms stretch equals, exceeds
    // or is two thirds of what is queued.
    for (const int queued : {480, 240, 720}) {
        Fifo q(1000);
        offer(q.f, part(0, 960));
        // Reading 960 minus queued leaves exactly queued samples in the FIFO.
        audioframe_t* first = audiofifo_get_frame(q.f, AS_S16, 48000, uint32_t(960 - queued));
        ASSERT_NE(first, nullptr);
        std::vector<int16_t> out(audioframe_s16(first), audioframe_s16(first) + first->num_samples);
        audioframe_destroy(first);
        ASSERT_TRUE(audiofifo_stretch(q.f, 10, true)) << queued;
        // For 240 queued this is 5 + 10 = 15 ms.
        EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), float(queued) / 48.0f + 10.0f) << queued;
        offer(q.f, part(960, 960));
        // All that remains: the queued samples, the 480 samples (10 ms) added by the stretch and
        // the 960 offered, for example 240 + 480 + 960 = 1680.
        const uint32_t rest = uint32_t(queued + 480 + 960);
        audioframe_t* r = audiofifo_get_frame(q.f, AS_S16, 48000, rest);
        ASSERT_NE(r, nullptr) << queued;
        out.insert(out.end(), audioframe_s16(r), audioframe_s16(r) + r->num_samples);
        audioframe_destroy(r);
        int largest = 0;
        size_t zeros = 0;
        size_t longest_zeros = 0;
        for (size_t i = 1; i < out.size(); i++) {
            largest = std::max(largest, std::abs(out[i] - out[i - 1]));
            zeros = out[i] == 0 ? zeros + 1 : 0;
            longest_zeros = std::max(longest_zeros, zeros);
        }
        // A step up to a fifth above the tone's own largest step is allowed for the cross-fades.
        EXPECT_LE(largest, input_step + input_step / 5) << queued;
        // 48 samples are 1 ms at 48 kHz, so any run of zeros that long counts as inserted silence.
        EXPECT_LT(longest_zeros, 48u) << queued;
    }
}

TEST(AudioFifo, LateNotificationsAndFormatThroughTheInput)
{
    Fifo q;
    audio_input_t* in = audiofifo_get_input(q.f);
    // Seventeen notifications go to a log of AUDIOFIFO_MAX_LATE_NOTIFICATIONS (16) entries.
    for (int i = 0; i < 17; i++) {
        audio_connection_notification n{};
        n.kind = AUDIO_NOTIFICATION_LATE_SAMPLES;
        n.u.late.late_ms = uint32_t(i);
        n.u.late.duration_ms = 20;
        in->notify(in->user_data, n);
    }
    audio_connection_notification other{};
    other.kind = 7;
    // A notification of any other kind is not logged.
    in->notify(in->user_data, other);
    audiofifo_late_sample_notification_t got[16];
    EXPECT_EQ(audiofifo_get_late_sample_notifications(q.f, got, 16), 16u);
    // The last entry returned has late_ms 15, so the first sixteen are kept and the seventeenth is
    // dropped; a second fetch returns 0 because fetching empties the log.
    EXPECT_EQ(got[15].late_ms, 15);
    EXPECT_EQ(got[15].duration_ms, 20);
    EXPECT_EQ(audiofifo_get_late_sample_notifications(q.f, got, 16), 0u);
    audiofifo_set_desired_sample_rate(q.f, 16000);
    audio_connection_format fmt{};
    in->get_desired_format(in->user_data, &fmt);
    EXPECT_TRUE(fmt.valid);
    EXPECT_TRUE(fmt.sample_type_valid);
    EXPECT_EQ(fmt.sample_rate, 16000u);
    audio_connection_lipsync_data ls{};
    // With no lipsync callback set, the input's lipsync entry returns false.
    EXPECT_FALSE(in->lipsync(in->user_data, &ls));
}

// ---- connections ----

namespace {

// Collects one string per connection callback, such as "in c0": the side, c or d for connect or
// disconnect, and 0 or 1 for the after flag.
struct Events
{
    std::vector<std::string> seen;
};

void note_in(void* user, bool connected, bool after)
{
    static_cast<Events*>(user)->seen.push_back(std::string("in ") + (connected ? "c" : "d") + (after ? "1" : "0"));
}
void note_out(void* user, bool connected, bool after)
{
    static_cast<Events*>(user)->seen.push_back(std::string("out ") + (connected ? "c" : "d") + (after ? "1" : "0"));
}

} // namespace

TEST(AudioConnection, ConnectCopiesEntriesAndNotifiesInOrder)
{
    Fifo q;
    Events ev;
    audio_input_t* in = audiofifo_get_input(q.f);
    in->connection_notify = note_in;
    in->connection_user_data = &ev;
    audio_output_t out;
    audio_output_init(&out);
    out.connection_notify = note_out;
    out.connection_user_data = &ev;
    audio_connect(&out, in);
    // Both before-callbacks run, input first, and then both after-callbacks in the same order.
    EXPECT_EQ(ev.seen, (std::vector<std::string>{"in c0", "out c0", "in c1", "out c1"}));
    EXPECT_TRUE(audiofifo_input_connected(q.f));
    audioframe_t* f = tone(160, 16000);
    EXPECT_TRUE(audio_output_add_frame_locked(&out, f));
    audioframe_destroy(f);
    // Frames added through the output reach the FIFO, and the output's fullness entry reads the
    // FIFO through its user_data.
    EXPECT_FLOAT_EQ(out.get_fullness_ms(out.user_data), 10.0f);
    ev.seen.clear();
    audio_disconnect(&out);
    // Disconnect follows the same order and clears the links and entries on both sides, so a later
    // add through the output fails.
    EXPECT_EQ(ev.seen, (std::vector<std::string>{"in d0", "out d0", "in d1", "out d1"}));
    EXPECT_EQ(out.connected_to, nullptr);
    EXPECT_EQ(in->connected_to, nullptr);
    EXPECT_EQ(out.add_frame, nullptr);
    EXPECT_EQ(out.user_data, nullptr);
    EXPECT_EQ(out.notify, nullptr);
    f = tone(160, 16000);
    EXPECT_FALSE(audio_output_add_frame_locked(&out, f));
    audioframe_destroy(f);
    Fifo second;
    audio_connect(&out, audiofifo_get_input(second.f));
    // Connecting to another FIFO fills the output's user_data from that FIFO's input.
    EXPECT_EQ(out.user_data, second.f);
    audio_disconnect(&out);
    audio_output_destroy(&out);
    // The callback points at ev, which is destroyed before q.
    in->connection_notify = nullptr;
}

TEST(AudioConnectionDeath, MisuseStops)
{
    // Each death statement runs in a re-executed child; stdout is made unbuffered and pointed at
    // stderr so the message printed on failure is where the matcher looks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Connecting an output that is already connected stops on the assertion named in the matcher.
    EXPECT_DEATH(
        {
            setvbuf(stdout, nullptr, _IONBF, 0);
            dup2(2, 1);
            audiofifo_t* f = audiofifo_create(nullptr, 100, AS_S16, nullptr);
            audio_output_t out;
            audio_output_init(&out);
            audio_connect(&out, audiofifo_get_input(f));
            audio_connect(&out, audiofifo_get_input(f));
        },
        "ao->connected_to==0");
    // Destroying a FIFO whose input is still connected stops the process.
    EXPECT_DEATH(
        {
            setvbuf(stdout, nullptr, _IONBF, 0);
            dup2(2, 1);
            audiofifo_t* f = audiofifo_create(nullptr, 100, AS_S16, nullptr);
            audio_output_t out;
            audio_output_init(&out);
            audio_connect(&out, audiofifo_get_input(f));
            audiofifo_destroy(f);
        },
        "destroy of audiofifo with connected input");
}

// Adjustments larger than one frame can hold are refused, not attempted:
// 8-byte stereo float sample frames at 48 kHz fit about 340 ms in a frame.
TEST(AudioFifo, OversizedAdjustmentsAreRefused)
{
    // Fifty 20 ms stereo float frames queue 1000 ms in a FIFO sized 1100.
    Fifo q(1100);
    auto stereo_float = []() {
        audioframe_t* f = audioframe_create_zero_frame(nullptr, AS_FLOAT_STEREO, 960, 48000, nullptr);
        for (int i = 0; i < 1920; i++)
            audioframe_float(f)[i] = float((i * 37) % 2000 - 1000);
        return f;
    };
    for (int i = 0; i < 50; i++)
        offer(q.f, stereo_float());
    EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 1000.0f);
    // Both oversized requests return false and leave 1000 ms queued, while a 100 ms shrink
    // succeeds.
    EXPECT_FALSE(audiofifo_shrink(q.f, 300, true));
    EXPECT_FALSE(audiofifo_stretch(q.f, 400, false));
    EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 1000.0f);
    EXPECT_TRUE(audiofifo_shrink(q.f, 100, true));
    EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 900.0f);

    audiofifo_set_deferred_adjust(q.f, true);
    for (int i = 0; i < 100; i++)
        audiofifo_shrink(q.f, 100, true);  // piles up, bounded by the queue size
    EXPECT_GE(q.f->pending_adjust_ms, -1100.0f);
    offer(q.f, stereo_float());
    // The write does not clear the pending adjustment, and a 10 ms read converted to mono S16
    // still returns audio.
    EXPECT_TRUE(audiofifo_is_pending_deferred_adjust(q.f));
    audioframe_t* r = audiofifo_get_frame(q.f, AS_S16, 48000, 480);
    ASSERT_NE(r, nullptr);
    audioframe_destroy(r);
}

// A frame far longer than the stretch needs (a long block joined earlier) is
// cut to what was asked: the stretched block still fits one frame, and the rest
// keeps its samples and its place in time at either end.
TEST(AudioFifo, StretchOfALongFrameTakesOnlyWhatItNeeds)
{
    for (const bool at_tail : {true, false}) {
        Fifo q(1000);
        // 28800 sample frames at 48 kHz are 600 ms.
        const int n = 28800;  // 600 ms of stereo S16: stretched whole by 100 ms it no longer fits a frame
        audioframe_t* big = audioframe_create_zero_frame(nullptr, AS_S16_STEREO, n, 48000, nullptr);
        for (int i = 0; i < 2 * n; i++)
            audioframe_s16(big)[i] = int16_t((i * 37) % 2000 - 1000);
        std::vector<int16_t> original(audioframe_s16(big), audioframe_s16(big) + 2 * n);
        offer(q.f, big);
        ASSERT_TRUE(audiofifo_stretch(q.f, 100, at_tail)) << at_tail;
        EXPECT_FLOAT_EQ(audiofifo_fullness_ms(q.f), 700.0f) << at_tail;
        EXPECT_EQ(audiofifo_get_stats(q.f).stretches, 1u);
        std::vector<int16_t> out;
        while (audioframe_t* r = audiofifo_get_frame(q.f, AS_S16_STEREO, 48000, 4800)) {
            out.insert(out.end(), audioframe_s16(r), audioframe_s16(r) + 2 * r->num_samples);
            audioframe_destroy(r);
        }
        // 28800 + 4800 = 33600 sample frames, that is 700 ms read in 100 ms pieces.
        ASSERT_EQ(out.size(), 2u * 33600) << at_tail;
        // 400 ms untouched: after the stretched 300 ms from the oldest end, before it from the newest.
        const size_t untouched = 2 * 19200;
        // With at_tail the last 400 ms of output must match the last 400 ms of the original;
        // otherwise the first 400 ms must match.
        const int16_t* kept = at_tail ? out.data() + out.size() - untouched : out.data();
        const int16_t* expected = at_tail ? original.data() + 2 * n - untouched : original.data();
        EXPECT_TRUE(std::equal(kept, kept + untouched, expected)) << at_tail;
    }
}
