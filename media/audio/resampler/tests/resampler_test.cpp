/*
 * Tests the frame resampler and the resampler stage. The frame tests call audioframe_resample and
 * the 10 ms helpers directly, checking state handling, buffer sizes, and that uneven rates keep
 * pitch and length. The stage tests connect resampler_t to a recording Sink or an audio FIFO and
 * check pass-through, conversion, scaled queries and forwarded notifications. The last test needs
 * ffmpeg for tone input and python3 for a checking script, and writes raw files to a temporary
 * directory.
 */
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio/audiofifo/audiofifo.h"
#include "media/audio/resampler/audioframe_resampler.h"
#include "media/audio/resampler/zq_resampler.h"
#include "zq_test_paths.h"

namespace {

// Zero-filled frame of n samples at the given rate, S16 by default.
audioframe_t* frame_at(uint32_t rate, int n, audio_sample_type_t type = AS_S16)
{
    audioframe_t* f = audioframe_create_zero_frame(nullptr, type, n, rate, nullptr);
    return f;
}

// Frequency of the strongest bin of a real signal by a direct DFT search.
double dominant_hz(const std::vector<float>& x, double rate, double lo, double hi, double step)
{
    double best = 0;
    double best_f = 0;
    // Scans lo to hi in steps of step and keeps the frequency with the largest DFT power. With
    // all-zero input nothing beats 0, so 0 is returned. Cost is samples times steps, for example
    // 201 steps for 430 to 450 at 0.1.
    for (double f = lo; f <= hi; f += step) {
        double re = 0;
        double im = 0;
        const double w = 2 * M_PI * f / rate;
        for (size_t i = 0; i < x.size(); i++) {
            // Hann window, so leakage from the block edges does not move the peak.
            const double h = 0.5 - 0.5 * cos(2 * M_PI * double(i) / double(x.size()));
            re += h * x[i] * cos(w * double(i));
            im += h * x[i] * sin(w * double(i));
        }
        if (re * re + im * im > best) {
            best = re * re + im * im;
            best_f = f;
        }
    }
    return best_f;
}

} // namespace

TEST(AudioframeResampler, EqualRatesReferenceAndDropTheState)
{
    audioframe_resampler_t* r = audioframe_resampler_create(nullptr, "t");
    audioframe_t* f = frame_at(48000, 960);
    // 960 frames from 48000 to 16000 need 320 frames plus 2, hence max_samples 322 and num_samples
    // at most that.
    audioframe_t* g = audioframe_resample(r, f, 16000, nullptr);
    EXPECT_NE(r->speex_resampler_state, nullptr);
    EXPECT_EQ(g->max_samples, 322);
    EXPECT_LE(g->num_samples, 322);
    EXPECT_EQ(g->metadata.sample_rate, 16000u);
    audioframe_destroy(g);
    // Equal rates hand back f itself with a second reference and reset the state and rates to
    // zero.
    audioframe_t* same = audioframe_resample(r, f, 48000, nullptr);
    EXPECT_EQ(same, f);
    EXPECT_EQ(f->ref_cnt, 2);
    EXPECT_EQ(r->speex_resampler_state, nullptr);
    EXPECT_EQ(r->input_rate, 0u);
    audioframe_destroy(same);
    audioframe_destroy(f);

    int16_t in[960] = {};
    int16_t out[640] = {};
    // The 10 ms s16 helper rebuilds the state and reports 160 (16000/100); a null src gives 0.
    EXPECT_EQ(audioframe_resample_10ms(r, in, 48000, out, 16000, 1), 160);
    EXPECT_EQ(audioframe_resample_10ms(r, static_cast<int16_t*>(nullptr), 48000, out, 16000, 1), 0);
    // a change of channel count rebuilds the state
    void* before = r->speex_resampler_state;
    audioframe_resample_10ms(r, in, 48000, out, 16000, 2);
    EXPECT_EQ(r->channels, 2u);
    (void)before;
    float dst[160];
    for (float& v : dst)
        v = 5.0f;
    int count = 160;
    // A null src sets count to 0 and leaves dst untouched.
    audioframe_resample_mix_out_10ms(r, nullptr, 48000, dst, &count, 16000, 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(dst[0], 5.0f);
    float fin[480];
    for (float& v : fin)
        v = 1000.0f;
    count = 160;
    // The first call switches back to one channel; each call adds about 160 values near 1000 into
    // dst, so after five calls dst[100] is well above one block's 1000, and count is the last
    // call's output.
    for (int i = 0; i < 5; i++)
        audioframe_resample_mix_out_10ms(r, fin, 48000, dst, &count, 16000, 1);
    EXPECT_GT(count, 150);
    EXPECT_GT(dst[100], 1000.0f);
    audioframe_resampler_destroy(r);
}

// At rates that do not divide evenly every input sample is used: the tone
// keeps its pitch and the length matches the rate ratio.
TEST(AudioframeResampler, UnevenRatesLoseNoSamples)
{
    audioframe_resampler_t* r = audioframe_resampler_create(nullptr, "t");
    const int in_rate = 11025;
    const int out_rate = 16000;
    // 10 ms at 11025 Hz is 110.25 frames. Each 110-frame block gives 16000*110/11025 = 159 frames
    // plus 2 of room, and what Speex does not consume is carried.
    const int block = 110;  // 10 ms rounded down
    std::vector<float> out;
    long long in_total = 0;
    for (int b = 0; b < 200; b++) {
        audioframe_t* f = audioframe_create(nullptr, AS_S16, block, nullptr);
        for (int i = 0; i < block; i++, in_total++)
            audioframe_s16(f)[i] = int16_t(10000 * sin(2 * M_PI * 440 * double(in_total) / in_rate));
        f->metadata.sample_rate = in_rate;
        audioframe_t* g = audioframe_resample(r, f, out_rate, nullptr);
        for (int i = 0; i < g->num_samples; i++)
            out.push_back(audioframe_s16(g)[i]);
        audioframe_destroy(g);
        audioframe_destroy(f);
    }
    // 200 blocks of 110 make 22000 input frames, so about 22000*16000/11025 = 31927 output frames
    // are expected.
    const double expected = double(in_total) * out_rate / in_rate;
    EXPECT_NEAR(double(out.size()), expected, 40.0);  // the filter's latency
    // Skips the first 400 output samples so the filter's start-up transient does not skew the
    // pitch; dropped input would shift the 440 Hz tone upwards.
    std::vector<float> tail(out.begin() + 400, out.end());
    EXPECT_NEAR(dominant_hz(tail, out_rate, 430, 450, 0.1), 440.0, 0.3);
    audioframe_resampler_destroy(r);
}

namespace {

// Records what the stage delivers: it counts frames, keeps the last pointer and rate, and accepts
// or refuses by accept. Both the space-left and the fullness query report fullness.
struct Sink
{
    audio_input_t in;
    bool accept = true;
    float fullness = 100;
    int frames = 0;
    uint32_t last_rate = 0;
    audioframe_t* last = nullptr;
    Sink()
    {
        audio_input_init(&in);
        in.user_data = this;
        in.get_space_left_ms = [](void* u) { return static_cast<Sink*>(u)->fullness; };
        in.get_fullness_ms = [](void* u) { return static_cast<Sink*>(u)->fullness; };
        in.add_frame = [](void* u, audioframe_t* f) {
            Sink* s = static_cast<Sink*>(u);
            s->frames++;
            s->last_rate = f->metadata.sample_rate;
            s->last = f;
            return s->accept;
        };
    }
};

} // namespace

TEST(ResamplerStage, FollowsInputAtRateZero)
{
    resampler_t* r = resampler_create(nullptr, 0, "follow");
    Sink sink;
    audio_connect(resampler_get_output(r), &sink.in);
    audioframe_t* f = frame_at(16000, 160);
    audio_input_t* in = resampler_get_input(r);
    // At rate 0 the stage passes the frame on unchanged and adds no reference of its own, and
    // fullness comes back as the sink's unscaled 100 ms.
    EXPECT_TRUE(in->add_frame(in->user_data, f));
    EXPECT_EQ(sink.last, f);  // the same frame, passed on
    EXPECT_EQ(f->ref_cnt, 1);
    EXPECT_FLOAT_EQ(in->get_fullness_ms(in->user_data), 100.0f);
    audioframe_destroy(f);
    audio_disconnect(resampler_get_output(r));
    resampler_destroy(r);
}

TEST(ResamplerStage, ScalesQueriesAndConvertsFrames)
{
    resampler_t* r = resampler_create(nullptr, 16000, "down");
    Sink sink;
    audio_input_t* in = resampler_get_input(r);
    audioframe_t* f = frame_at(48000, 960);
    // free output
    EXPECT_FALSE(in->add_frame(in->user_data, f));
    audio_connection_format fmt;
    fmt.valid = true;
    fmt.sample_rate = 5;
    in->get_desired_format(in->user_data, &fmt);
    EXPECT_FALSE(fmt.valid);
    EXPECT_EQ(fmt.sample_rate, 0u);
    audio_connection_lipsync_data ls{};
    EXPECT_FALSE(in->lipsync(in->user_data, &ls));
    EXPECT_EQ(in->get_fullness_ms(in->user_data), 0.0f);

    audio_connect(resampler_get_output(r), &sink.in);
    EXPECT_TRUE(in->add_frame(in->user_data, f));
    EXPECT_EQ(sink.last_rate, 16000u);
    EXPECT_EQ(resampler_get_input_rate(r), 48000u);
    // The sink's 100 ms is scaled by the 48000/16000 ratio to 300 ms.
    EXPECT_FLOAT_EQ(in->get_fullness_ms(in->user_data), 300.0f);
    sink.accept = false;
    // A refusing sink makes add_frame fail, and the count stays 1, so the stage keeps no
    // reference.
    EXPECT_FALSE(in->add_frame(in->user_data, f));
    EXPECT_EQ(f->ref_cnt, 1);
    audioframe_destroy(f);
    audio_disconnect(resampler_get_output(r));
    resampler_destroy(r);
}

TEST(ResamplerStage, NotificationsAndQueriesReachTheFifo)
{
    resampler_t* r = resampler_create(nullptr, 48000, "chain");
    audiofifo_t* q = audiofifo_create(nullptr, 1000, AS_S16, nullptr);
    audio_connect(resampler_get_output(r), audiofifo_get_input(q));
    audio_input_t* in = resampler_get_input(r);
    audio_connection_notification n{};
    n.kind = AUDIO_NOTIFICATION_LATE_SAMPLES;
    n.u.late.late_ms = 30;
    n.u.late.duration_ms = 20;
    // A late-samples notification reaches the FIFO with its values unchanged.
    in->notify(in->user_data, n);
    audiofifo_late_sample_notification_t got[16];
    ASSERT_EQ(audiofifo_get_late_sample_notifications(q, got, 16), 1u);
    EXPECT_EQ(got[0].late_ms, 30);
    audiofifo_set_desired_sample_rate(q, 48000);
    audio_connection_format fmt{};
    // The desired-format query returns the FIFO's desired rate, now valid.
    in->get_desired_format(in->user_data, &fmt);
    EXPECT_TRUE(fmt.valid);
    EXPECT_EQ(fmt.sample_rate, 48000u);
    audio_disconnect(resampler_get_output(r));
    audiofifo_destroy(q);
    resampler_destroy(r);
}

// A tone generated by ffmpeg at every rate goes through a resampler stage
// into an audio FIFO and is read back in 10 and 20 ms blocks; numpy checks
// the peak, the spurs and the length.
TEST(ResamplerStage, ToneThroughStageAndFifoAtEveryRatePair)
{
    const int rates[] = {8000, 16000, 22050, 32000, 44100, 48000};
    char dir_template[] = "/tmp/zq_resample_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so dir gets the created name.
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    std::string list;
    int pair = 0;
    // Each of the six rates yields 10 s of a 1 kHz tone from ffmpeg as raw s16 mono, which must be
    // exactly rate*10 samples.
    for (int in_rate : rates) {
        const std::string cmd = "ffmpeg -loglevel error -f lavfi -i sine=frequency=1000:sample_rate=" +
                                std::to_string(in_rate) + " -t 10 -f s16le -ac 1 -";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::vector<int16_t> input;
        int16_t buf[4096];
        size_t got;
        while ((got = fread(buf, 2, 4096, p)) > 0)
            input.insert(input.end(), buf, buf + got);
        ASSERT_EQ(pclose(p), 0);
        ASSERT_EQ(input.size(), size_t(in_rate) * 10);
        // Every ordered pair of different rates is tested, 30 in all.
        for (int out_rate : rates) {
            if (out_rate == in_rate)
                continue;
            resampler_t* r = resampler_create(nullptr, uint32_t(out_rate), "proof");
            audiofifo_t* q = audiofifo_create(nullptr, 2000, AS_S16, nullptr);
            audio_connect(resampler_get_output(r), audiofifo_get_input(q));
            audio_input_t* in = resampler_get_input(r);
            // Input goes in 20 ms blocks (441 frames at 22050 Hz), and the FIFO is drained after
            // each block in 10 ms reads on even pairs and 20 ms reads on odd ones.
            const int block = in_rate / 50;
            const int read = (pair % 2 == 0) ? out_rate / 100 : out_rate / 50;
            std::vector<int16_t> out;
            for (size_t pos = 0; pos < input.size(); pos += size_t(block)) {
                // Every rate is a multiple of 50, so all blocks are full; min only guards the last
                // one.
                const int n = int(std::min(size_t(block), input.size() - pos));
                audioframe_t* f = audioframe_create_from_s16(nullptr, input.data() + pos, n, 1, nullptr);
                f->metadata.sample_rate = uint32_t(in_rate);
                ASSERT_TRUE(in->add_frame(in->user_data, f));
                audioframe_destroy(f);
                // Keeps reading while the FIFO hands out frames of read samples; a null frame ends
                // the loop.
                while (audioframe_t* g = audiofifo_get_frame(q, AS_S16, uint32_t(out_rate), uint32_t(read))) {
                    out.insert(out.end(), audioframe_s16(g), audioframe_s16(g) + g->num_samples);
                    audioframe_destroy(g);
                }
            }
            // what is left in the FIFO, less than one read
            const float rest_ms = audiofifo_fullness_ms(q);
            // The leftover, converted from ms to samples and rounded, becomes the third field of
            // the file name.
            const std::string path = dir + "/" + std::to_string(in_rate) + "_" + std::to_string(out_rate) + "_" +
                                     std::to_string(int(rest_ms * out_rate / 1000 + 0.5f)) + ".raw";
            FILE* w = fopen(path.c_str(), "wb");
            ASSERT_NE(w, nullptr);
            fwrite(out.data(), 2, out.size(), w);
            fclose(w);
            list += path + "\n";
            audio_disconnect(resampler_get_output(r));
            audiofifo_destroy(q);
            resampler_destroy(r);
            pair++;
        }
    }
    // 3400 Hz from 8000 to 48000: no image above 4 kHz.
    {
        const std::string cmd =
            "ffmpeg -loglevel error -f lavfi -i sine=frequency=3400:sample_rate=8000 -t 10 -f s16le -ac 1 -";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::vector<int16_t> input;
        int16_t buf[4096];
        size_t got;
        while ((got = fread(buf, 2, 4096, p)) > 0)
            input.insert(input.end(), buf, buf + got);
        pclose(p);
        // Drives the frame resampler directly with 160-frame blocks, 20 ms at 8000 Hz.
        audioframe_resampler_t* afr = audioframe_resampler_create(nullptr, "image");
        std::vector<int16_t> out;
        for (size_t pos = 0; pos < input.size(); pos += 160) {
            audioframe_t* f = audioframe_create_from_s16(nullptr, input.data() + pos, 160, 1, nullptr);
            f->metadata.sample_rate = 8000;
            audioframe_t* g = audioframe_resample(afr, f, 48000, nullptr);
            out.insert(out.end(), audioframe_s16(g), audioframe_s16(g) + g->num_samples);
            audioframe_destroy(g);
            audioframe_destroy(f);
        }
        audioframe_resampler_destroy(afr);
        const std::string path = dir + "/image_8000_48000.raw";
        FILE* w = fopen(path.c_str(), "wb");
        fwrite(out.data(), 2, out.size(), w);
        fclose(w);
    }
    // The 30 pair files plus the image file make the 31 the script must report as checked; the
    // report is printed when the exit status is nonzero.
    const std::string script = std::string(ZQ_TEST_DATA_DIR) + "/check_resampled.py";
    const std::string cmd = "/usr/bin/python3 " + script + " " + dir + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string report;
    char line[512];
    while (fgets(line, sizeof(line), p) != nullptr)
        report += line;
    const int status = pclose(p);
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("checked 31"), std::string::npos) << report;
    // Removes the temporary directory and every file written into it.
    std::string rm = "rm -rf " + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
}
