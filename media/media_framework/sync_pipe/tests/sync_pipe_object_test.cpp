// The sync pipe object on a running framework: descriptors, the audio clock
// against the pictures, the picture layout in the pipe, full rings, SSRC
// resets, write failures and the final release.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "media/audio/audioframe/audioframe.h"
#include "media/audio/include/audio_connection.h"
#include "media/media_common/held_media_budget/held_media_budget.h"
#include "media/media_framework/sync_pipe/tests/sync_pipe_fixture.h"

using namespace sync_pipe_test;

namespace {

std::atomic<mf_object_handle_t> g_next_handle{0x100};

mf_object_handle_t next_handle()
{
    return ++g_next_handle;
}

std::string pipe_fd_text(int audio, int video, bool own)
{
    return "pipe_fd\naudio " + std::to_string(audio) + "\nvideo " + std::to_string(video) +
           "\ntake_ownership " + (own ? "yes" : "no");
}

// Reads the pipe until it has given want bytes and nothing more arrives.
std::vector<uint8_t> collect(pipe_pair& p, size_t want, int timeout_ms = 30000)
{
    std::vector<uint8_t> out;
    wait_until([&] {
        p.drain(out, 5);
        return out.size() >= want;
    }, timeout_ms);
    p.drain(out, 200);
    return out;
}

uint32_t steps_in(const std::vector<uint8_t>& audio)
{
    return uint32_t(audio.size() / (MF_SYNC_PIPE_STEP_SAMPLES * 2));
}

TEST(SyncPipeObject, DescriptorsAreTakenOnlyWhenTheyArePipesOpenForWriting)
{
    pipe_pair a, v, a2;
    object sp(next_handle());
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
    EXPECT_EQ(sp.state->audio_fd, a.write_fd);
    EXPECT_EQ(sp.state->video_fd, v.write_fd);
    EXPECT_TRUE(errors_for(sp.handle).empty());

    // A read end, a regular file and a closed number are refused by key; the old descriptor stays.
    char path[] = "/tmp/sync_pipe_fileXXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    sp.control("pipe_fd\naudio " + std::to_string(a.read_fd) + "\nvideo " + std::to_string(file));
    sp.control("pipe_fd\naudio 987");
    EXPECT_EQ(sp.state->audio_fd, a.write_fd);
    EXPECT_EQ(sp.state->video_fd, v.write_fd);
    // The commands count as processed before their statuses reach the recorder.
    ASSERT_TRUE(wait_until([&] { return errors_for(sp.handle).size() >= 3; }));
    const std::vector<std::string> errors = errors_for(sp.handle);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("pipe_fd.audio"), std::string::npos);
    EXPECT_NE(errors[1].find("pipe_fd.video"), std::string::npos);
    EXPECT_NE(errors[2].find("987"), std::string::npos);
    close(file);

    // A key left out leaves its descriptor as it was.
    sp.control("pipe_fd\naudio " + std::to_string(a2.write_fd));
    EXPECT_EQ(sp.state->audio_fd, a2.write_fd);
    EXPECT_EQ(sp.state->video_fd, v.write_fd);
}

// The recorder's audio-only hand-over names no video pipe (-1): taken
// without an error.
TEST(SyncPipeObject, NoVideoPipeForAudioOnlyIsNoError)
{
    pipe_pair a;
    object sp(next_handle());
    sp.control("pipe_fd\naudio " + std::to_string(a.write_fd) + "\nvideo -1\ntake_ownership no");
    EXPECT_EQ(sp.state->audio_fd, a.write_fd);
    EXPECT_EQ(sp.state->video_fd, -1);
    EXPECT_TRUE(errors_for(sp.handle).empty());
}

TEST(SyncPipeObject, OwnedDescriptorsAreClosedWhenReplacedAndAtTheEnd)
{
    pipe_pair a1, v1, a2, v2, a3, v3;
    {
        object sp(next_handle());
        // Not owned: replacing leaves them open.
        sp.control(pipe_fd_text(a1.write_fd, v1.write_fd, false));
        sp.control(pipe_fd_text(a2.write_fd, v2.write_fd, true));
        EXPECT_TRUE(descriptor_open(a1.write_fd));
        EXPECT_TRUE(descriptor_open(v1.write_fd));
        // Owned from the previous message on: closed when replaced.
        a2.handed_over = v2.handed_over = true;
        sp.control(pipe_fd_text(a3.write_fd, v3.write_fd, true));
        a3.handed_over = v3.handed_over = true;
        EXPECT_TRUE(a2.at_eof());
        EXPECT_TRUE(v2.at_eof());
        EXPECT_FALSE(descriptor_open(a2.write_fd));
    }
    // The final release closes the owned ones: the reader sees the end.
    EXPECT_TRUE(a3.at_eof());
    EXPECT_TRUE(v3.at_eof());
}

TEST(SyncPipeObject, AReplacedDescriptorIsClosedOnlyAfterTheWriteInProgress)
{
    pipe_pair a, v, v2;
    object sp(next_handle());
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, true));
    a.handed_over = v.handed_over = true;
    sp.control("control\nenabled yes");
    // One 512x512 picture is larger than the pipe: the writer blocks in it.
    videosurface* big = picture(512, 512, 10, 20, 0, 1);
    ASSERT_EQ(sp.add(big), 1);
    videosurface_destroy(big);
    ASSERT_TRUE(wait_until([&] { return sp.state->video_fd_in_write == v.write_fd; }));
    sp.control("pipe_fd\nvideo " + std::to_string(v2.write_fd));
    v2.handed_over = true;
    EXPECT_EQ(sp.state->video_fd, v2.write_fd);
    // Still open while the writer uses it: the reader gets the whole picture, then the end.
    std::vector<uint8_t> got = collect(v, 512 * 512 * 3 / 2);
    EXPECT_EQ(got.size(), size_t(512 * 512 * 3 / 2));
    EXPECT_TRUE(v.at_eof());
    char text[MF_REPORT_TEXT_SIZE];
    mf_sync_pipe_format_report(sp.state, text, sizeof(text));
    EXPECT_EQ(report_value(text, "PipeWriteError"), 0);
}

TEST(SyncPipeObject, WithoutPicturesOneSilentStepIsTaken)
{
    pipe_pair a, v;
    object sp(next_handle());
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
    sp.control("control\nenabled yes");
    // The FIFO has no audio: the step is written as 960 zero samples.
    const std::vector<uint8_t> audio = collect(a, 1920);
    ASSERT_EQ(audio.size(), 1920u);
    for (uint8_t b : audio)
        ASSERT_EQ(b, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<uint8_t> more;
    EXPECT_EQ(a.drain(more, 50), 0u);
    EXPECT_EQ(sp.state->audio_time, MF_SYNC_PIPE_STEP_TICKS);
}

TEST(SyncPipeObject, AudioFollowsTheSpanOfThePictures)
{
    pipe_pair a, v;
    object sp(next_handle());
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
    sp.control("control\nenabled yes");
    for (int i = 0; i < 30; i++) {
        videosurface* s = picture(16, 16, uint8_t(i), 128, 1000000 + uint64_t(i) * 3000, 0x1234);
        ASSERT_EQ(sp.add(s), 1);
        videosurface_destroy(s);
        std::vector<uint8_t> ignore;
        v.drain(ignore, 0);
    }
    // A span of 29 x 3000 ticks: steps at 0, 1800, ... 86400, that is 49 steps (0.98 s).
    const std::vector<uint8_t> audio = collect(a, 49 * 1920);
    EXPECT_EQ(steps_in(audio), 49u);
    EXPECT_EQ(audio.size() % 1920, 0u);
    EXPECT_EQ(sp.state->audio_time, 49u * MF_SYNC_PIPE_STEP_TICKS);
}

TEST(SyncPipeObject, AudioOnlyFollowsTheFrameworkClock)
{
    pipe_pair a, v;
    object sp(next_handle());
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
    sp.control("control\nenabled yes\naudio_only yes");
    ASSERT_TRUE(wait_until([&] { return sp.state->audio_time != 0; }));
    const uint64_t start = sp.state->audio_time;
    std::vector<uint8_t> audio;
    // Keep reading for a while; the clock keeps running whatever the load.
    const uint64_t begin = mf_90khz_clock(sp.ctx);
    ASSERT_TRUE(wait_until([&] {
        a.drain(audio, 0);
        return mf_90khz_clock(sp.ctx) - begin > 90000 / 2;
    }));
    zq_lock(&sp.state->lock);
    const uint64_t audio_time = sp.state->audio_time;
    zq_unlock(&sp.state->lock);
    const uint64_t now = mf_90khz_clock(sp.ctx);
    // The audio clock is never ahead of the framework clock by more than a step,
    // and at most a few runs behind it.
    EXPECT_LE(audio_time, now + MF_SYNC_PIPE_STEP_TICKS);
    EXPECT_GE(audio_time + 20 * MF_SYNC_PIPE_STEP_TICKS, now);
    EXPECT_GT(audio_time - start, 0u);
    // Every step taken is written, 1920 bytes per 1800 ticks, apart from what the ring still holds.
    a.drain(audio, 0);
    EXPECT_GE(audio.size() + 64 * 1920, (audio_time - start) / MF_SYNC_PIPE_STEP_TICKS * 1920);
}

// An audio-only sync pipe whose periodic runs the test makes itself, with the
// times it chooses.
struct audio_only_runs
{
    mf_global_context* ctx = framework();
    std::unique_ptr<mf_object_t> o = std::make_unique<mf_object_t>();
    mf_sync_pipe_context_t* c = nullptr;

    audio_only_runs()
    {
        o->handle = next_handle();
        mf_sync_pipe_create(ctx, o.get());
        c = static_cast<mf_sync_pipe_context_t*>(o->state);
        if (c == nullptr)
            return;
        char text[] = "control\nenabled yes\naudio_only yes";
        mf_sync_pipe_process_message(ctx, o.get(), text, uint32_t(strlen(text)), nullptr);
    }
    uint64_t run(uint64_t time) { return mf_sync_pipe_periodic_run(ctx, o.get(), time); }
    void message(std::string text)
    {
        mf_sync_pipe_process_message(ctx, o.get(), text.data(), uint32_t(text.size()), nullptr);
    }
    uint32_t frames_dropped()
    {
        zq_lock(&c->lock);
        const uint32_t n = c->audio_frames_dropped;
        zq_unlock(&c->lock);
        return n;
    }
    uint64_t audio_time()
    {
        zq_lock(&c->lock);
        const uint64_t t = c->audio_time;
        zq_unlock(&c->lock);
        return t;
    }
    // The last of the object and its two writers to let go marks the object;
    // only then may the record go.
    bool destroy()
    {
        mf_sync_pipe_destroy(ctx, o.get());
        return wait_until([&] {
            const char* a = __atomic_load_n(&o->activity, __ATOMIC_ACQUIRE);
            return a != nullptr && strcmp(a, "sync_pipe destroy2") == 0;
        });
    }
};

// The audio step driven directly with the times a worker would hand it (ahead
// of the framework clock here, so that they lead): a run that comes late takes
// every 20 ms step it missed at once, at most 32 per run, and the next run
// takes the rest.
TEST(SyncPipeObject, AudioOnlyRunAfterAStallTakesTheMissedStepsAtOnce)
{
    struct run_case
    {
        const char* what;
        uint64_t late_by;     // ticks after the run 10 ms past the first
        uint32_t steps;       // taken by the late run
        uint32_t steps_next;  // taken by the run 10 ms after it
    };
    const run_case cases[] = {
        {"on time", 900, 1, 0},
        {"100 ms stall", 9000, 5, 1},
        {"1.5 s stall", 135000, 32, 32},
    };
    for (const run_case& rc : cases) {
        SCOPED_TRACE(rc.what);
        audio_only_runs sp;
        ASSERT_NE(sp.c, nullptr);
        const uint64_t start = mf_90khz_clock(sp.ctx) + 900000;
        EXPECT_EQ(sp.run(start), MF_SYNC_PIPE_RUN_INTERVAL);
        // No step before the lead has passed; then one per 20 ms.
        EXPECT_EQ(sp.audio_time(), start + MF_SYNC_PIPE_AUDIO_ONLY_LEAD_TICKS);
        const uint64_t t0 = start + MF_SYNC_PIPE_AUDIO_ONLY_LEAD_TICKS;
        EXPECT_EQ(sp.run(t0), MF_SYNC_PIPE_RUN_INTERVAL);
        EXPECT_EQ(sp.audio_time(), t0 + MF_SYNC_PIPE_STEP_TICKS);
        sp.run(t0 + 900);
        EXPECT_EQ(sp.audio_time(), t0 + MF_SYNC_PIPE_STEP_TICKS);
        const uint64_t late = t0 + 900 + rc.late_by;
        EXPECT_EQ(sp.run(late), MF_SYNC_PIPE_RUN_INTERVAL);
        EXPECT_EQ(sp.audio_time(), t0 + uint64_t(1 + rc.steps) * MF_SYNC_PIPE_STEP_TICKS);
        sp.run(late + 900);
        EXPECT_EQ(sp.audio_time(), t0 + uint64_t(1 + rc.steps + rc.steps_next) * MF_SYNC_PIPE_STEP_TICKS);
        ASSERT_TRUE(sp.destroy());
    }
}

// A worker's periodic-run grid that fell behind (its first run came late on a
// busy machine) hands out times in the past, then catches up at two runs per
// 10 ms. Audio only follows the framework clock instead: it starts there, and
// the catching-up runs take no step before its time, so no step is taken
// before its audio could have arrived (each would be a silent one in the
// recording, half a second of them for half a second behind).
TEST(SyncPipeObject, AudioOnlyFollowsTheClockWhenTheRunsAreBehindIt)
{
    audio_only_runs sp;
    ASSERT_NE(sp.c, nullptr);
    const uint64_t behind = 45000;  // half a second
    const uint64_t start = mf_90khz_clock(sp.ctx);
    sp.run(start - behind);
    const uint64_t first = sp.audio_time();
    EXPECT_GE(first, start) << "the audio clock started on the late grid";
    // The grid catching up: fifty runs at once, 10 ms of grid each.
    for (uint64_t k = 1; k <= 50; k++)
        sp.run(start - behind + k * MF_SYNC_PIPE_RUN_INTERVAL);
    const uint64_t elapsed = mf_90khz_clock(sp.ctx) - start;
    EXPECT_LE((sp.audio_time() - first) / MF_SYNC_PIPE_STEP_TICKS, elapsed / MF_SYNC_PIPE_STEP_TICKS + 1)
        << "steps taken ahead of the clock";
    ASSERT_TRUE(sp.destroy());
}

// A decoder's output joined to a sync pipe's audio input: 20 ms of a 1 kHz
// tone per send.
struct tone_feed
{
    audio_output_t out;
    uint64_t sample = 0;
    bool joined = true;
    explicit tone_feed(audio_input_t* input)
    {
        audio_output_init(&out);
        out.request = [](void*, int, float) {};
        audio_connect(&out, input);
    }
    ~tone_feed()
    {
        leave();
        audio_output_destroy(&out);
    }
    void leave()
    {
        if (joined)
            audio_disconnect(&out);
        joined = false;
    }
    void send(int frames = 1)
    {
        for (int k = 0; k < frames; k++) {
            audioframe_t* f = audioframe_create(nullptr, AS_S16, MF_SYNC_PIPE_STEP_SAMPLES, nullptr);
            for (uint32_t i = 0; i < MF_SYNC_PIPE_STEP_SAMPLES; i++, sample++)
                audioframe_s16(f)[i] = int16_t(8000 * sin(2 * M_PI * 1000 * double(sample) / 48000));
            f->metadata.sample_rate = 48000;
            audio_output_add_frame_locked(&out, f);
            audioframe_destroy(f);
        }
    }
};

// Of the samples between the first and the last sound: how many, and the
// longest run of silence among them (the tone itself crosses zero at single
// samples).
struct sound_span
{
    size_t samples = 0;
    size_t longest_silence = 0;
};

sound_span span_of(const std::vector<uint8_t>& bytes)
{
    const auto* s = reinterpret_cast<const int16_t*>(bytes.data());
    const size_t n = bytes.size() / 2;
    auto loud = [&](size_t i) { return std::abs(int(s[i])) > 50; };
    size_t first = 0, last = n;
    while (first < n && !loud(first))
        first++;
    while (last > first && !loud(last - 1))
        last--;
    sound_span span;
    span.samples = last - first;
    size_t run = 0;
    for (size_t i = first; i < last; i++) {
        run = loud(i) ? 0 : run + 1;
        span.longest_silence = std::max(span.longest_silence, run);
    }
    return span;
}

// An audio-only sync pipe run by the test, its pipe, and a decoder feeding
// it a tone: each step sends some frames, makes the run at that moment of
// the call (ahead of the framework clock) and lets the writer keep up.
struct fed_recording
{
    audio_only_runs sp;
    pipe_pair a;
    tone_feed feed{mf_sync_pipe_get_audio_input(sp.ctx, sp.o.get(), 0)};
    const uint64_t t0 = mf_90khz_clock(sp.ctx) + 900000;
    std::vector<uint8_t> out;

    fed_recording() { sp.message(pipe_fd_text(a.write_fd, -1, false)); }
    void step(int ms, int frames, int pause_ms, bool read)
    {
        feed.send(frames);
        sp.run(t0 + uint64_t(ms) * 90);
        if (read)
            a.drain(out, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
};

// The decoder of an audio-only recording delivers its 20 ms frames on time,
// except once, when the machine holds its run back for 160 ms and it then
// delivers all it owes at once; the call then ends. The recording's clock
// keeps a lead over the audio, so the stall finds audio still queued rather
// than an empty FIFO (which would write a silent step into the file), and the
// end writes what the lead still holds: the tone comes out unbroken and whole.
TEST(SyncPipeObject, AudioOnlyToneStaysWholeThroughADecoderStallAndToTheEnd)
{
    fed_recording r;
    ASSERT_NE(r.sp.c, nullptr);
    int sent = 0;
    for (int ms = 0; ms <= 3000; ms += 10) {
        const int frames = ms % 20 != 0 || (ms >= 1000 && ms < 1160) ? 0 : ms == 1160 ? 9 : 1;
        sent += frames;
        r.step(ms, frames, 1, true);
    }
    // The recorder lets go of the decoder, then of the sync pipe.
    r.feed.leave();
    const uint32_t dropped = r.sp.frames_dropped();
    ASSERT_TRUE(r.sp.destroy());
    r.a.drain(r.out, 200);
    const sound_span span = span_of(r.out);
    EXPECT_LT(span.longest_silence, 48u) << "a silent stretch in the tone";
    const size_t tone = size_t(sent) * MF_SYNC_PIPE_STEP_SAMPLES;
    EXPECT_GE(span.samples + MF_SYNC_PIPE_STEP_SAMPLES, tone) << "tone lost";
    EXPECT_LE(span.samples, tone + MF_SYNC_PIPE_STEP_SAMPLES) << "tone added";
    EXPECT_EQ(dropped, 0u);
}

// Once what was held is written, a child that stops reading for 2.5 s (still
// starting, or starved beside others) costs no audio: the writer waits with
// the steps in its held list rather than in a blocked write while the ring
// fills. One that stops for good still fills the ring, past the live backlog,
// which is how its report shows a stalled child.
TEST(SyncPipeObject, AudioOnlySlowReaderLosesNothingAndAStoppedOneFillsTheRing)
{
    fed_recording r;
    ASSERT_NE(r.sp.c, nullptr);
    int ms = 0;
    auto play = [&](int until_ms, bool read) {
        for (; ms < until_ms; ms += 10)
            r.step(ms, ms % 20 == 0 ? 1 : 0, 3, read);
    };
    play(1000, true);
    play(3500, false);
    play(5000, true);
    // Every step taken reaches the reader.
    EXPECT_TRUE(wait_until([&] {
        r.a.drain(r.out, 0);
        return steps_in(r.out) + 2 >=
               (r.sp.audio_time() - r.t0 - MF_SYNC_PIPE_AUDIO_ONLY_LEAD_TICKS) / MF_SYNC_PIPE_STEP_TICKS;
    }, 10000));
    EXPECT_EQ(r.sp.frames_dropped(), 0u) << "steps dropped behind a reader that paused";
    EXPECT_LT(span_of(r.out).longest_silence, 48u);

    play(12000, false);
    EXPECT_GT(r.sp.frames_dropped(), 0u) << "a reader stopped for 7 s never filled the ring";
    r.feed.leave();
    close(r.a.read_fd);  // the child is gone: the writer's next write fails
    r.a.read_fd = -1;
    ASSERT_TRUE(r.sp.destroy());
}

TEST(SyncPipeObject, PicturesArePlanarWithoutPaddingAndOddSizesRoundChromaUp)
{
    pipe_pair a, v;
    object sp(next_handle());
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
    sp.control("control\nenabled yes");
    const int w = 33, h = 17;  // chroma 17 x 9
    videosurface* s = picture(w, h, 50, 90, 0, 7);
    ASSERT_EQ(sp.add(s), 1);
    videosurface_destroy(s);
    const size_t y_bytes = size_t(w) * h, c_bytes = size_t(17) * 9;
    const std::vector<uint8_t> got = collect(v, y_bytes + 2 * c_bytes);
    ASSERT_EQ(got.size(), y_bytes + 2 * c_bytes);
    for (size_t i = 0; i < y_bytes; i++)
        ASSERT_EQ(got[i], 50) << i;
    for (size_t i = 0; i < c_bytes; i++) {
        ASSERT_EQ(got[y_bytes + i], 90) << i;
        ASSERT_EQ(got[y_bytes + c_bytes + i], 91) << i;
    }
    ASSERT_TRUE(wait_until([&] { return sp.state->surfaces_sent == 1; }));
}

TEST(SyncPipeObject, TallPicturesGrowTheScatterListAndGoOutInBoundedWrites)
{
    pipe_pair a, v;
    object sp(next_handle());
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
    sp.control("control\nenabled yes");
    EXPECT_EQ(sp.state->iov_capacity, MF_SYNC_PIPE_IOVS);
    // 2050 rows: the luma plane needs three writes of at most 1024 rows.
    const int w = 8, h = 2050;
    videosurface* s = picture(w, h, 0, 0, 0, 1);
    for (int r = 0; r < h; r++)
        memset(s->y + r * s->stride_y, uint8_t(r % 251), size_t(w));
    ASSERT_EQ(sp.add(s), 1);
    videosurface_destroy(s);
    const size_t total = size_t(w) * h + 2 * size_t(w / 2) * (h / 2);
    const std::vector<uint8_t> got = collect(v, total);
    ASSERT_EQ(got.size(), total);
    for (int r = 0; r < h; r++)
        ASSERT_EQ(got[size_t(r) * w + 3], uint8_t(r % 251)) << "row " << r;
    EXPECT_EQ(sp.state->iov_capacity, h);
}

TEST(SyncPipeObject, AFullRingDropsTheNewestPictureAndNeverBlocks)
{
    pipe_pair a, v;
    object sp(next_handle());
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
    sp.control("control\nenabled yes");
    videosurface* big = picture(512, 512, 1, 2, 0, 9);
    ASSERT_EQ(sp.add(big), 1);
    ASSERT_TRUE(wait_until([&] { return sp.state->video_fd_in_write >= 0; }));
    // The writer is blocked in the first picture; 64 fill the ring.
    for (int i = 1; i <= 64; i++) {
        big->metadata.timestamp = uint64_t(i) * 3000;
        ASSERT_EQ(sp.add(big), 1) << i;
    }
    big->metadata.timestamp = 65 * 3000;
    EXPECT_EQ(sp.add(big), 0);
    EXPECT_EQ(sp.state->surfaces_dropped, 1u);
    EXPECT_EQ(sp.state->surfaces_added, 66u);
    videosurface_destroy(big);
    // Reading lets every queued picture through.
    std::vector<uint8_t> got;
    ASSERT_TRUE(wait_until([&] {
        v.drain(got, 5);
        return sp.state->surfaces_sent == 65;
    }));
}

TEST(SyncPipeObject, AnSsrcChangeEmptiesTheRingsAndAudioContinuesFromItsTime)
{
    pipe_pair a, v;
    object sp(next_handle());
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
    sp.control("control\nenabled yes");
    std::vector<uint8_t> audio, video;
    for (int i = 0; i < 30; i++) {
        videosurface* s = picture(16, 16, 1, 1, uint64_t(i) * 3000, 0xA);
        sp.add(s);
        videosurface_destroy(s);
    }
    wait_until([&] {
        a.drain(audio, 5);
        return steps_in(audio) == 49;
    });
    ASSERT_EQ(steps_in(audio), 49u);
    // The first picture of the new source resets and is not queued.
    videosurface* s = picture(16, 16, 1, 1, 5000000, 0xB);
    EXPECT_EQ(sp.add(s), 0);
    EXPECT_EQ(sp.state->surfaces_added, 0u);
    EXPECT_EQ(sp.state->video_count, 0);
    // 11 pictures of the new source span 30000 ticks: audio goes on from where it
    // stood, one step per 20 ms of new pictures, instead of waiting for the new
    // span to pass the whole recording so far.
    for (int i = 0; i < 11; i++) {
        s->metadata.timestamp = 5000000 + uint64_t(i) * 3000;
        EXPECT_EQ(sp.add(s), 1);
    }
    videosurface_destroy(s);
    EXPECT_EQ(sp.state->surfaces_added, 11u);
    // Base 86400 (the start of the last step), span 86400 + 30000: steps at 88200 ... 115200.
    wait_until([&] {
        a.drain(audio, 5);
        return steps_in(audio) >= 49 + 16;
    });
    a.drain(audio, 200);
    EXPECT_EQ(steps_in(audio), 49u + 16u);
}

TEST(SyncPipeObject, AClosedReaderEndsBothWritersAndIsReported)
{
    pipe_pair a, v;
    object sp(next_handle());
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
    close(a.read_fd);
    a.read_fd = -1;
    sp.control("control\nenabled yes");
    // The silent first step meets the closed pipe.
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&sp.state->pipe_write_error, __ATOMIC_ACQUIRE) == 1; }));
    // Both writers have dropped their references; only the object's is left.
    ASSERT_TRUE(wait_until([&] { return sp.refs() == 1; }));
    char text[MF_REPORT_TEXT_SIZE];
    mf_sync_pipe_format_report(sp.state, text, sizeof(text));
    EXPECT_EQ(report_value(text, "PipeWriteError"), 1);
    // Pictures are still taken by the framework side without blocking, until the ring is full.
    videosurface* s = picture(16, 16, 1, 1, 0, 3);
    for (int i = 0; i < 70; i++) {
        s->metadata.timestamp = uint64_t(i) * 3000;
        sp.add(s);
    }
    videosurface_destroy(s);
    EXPECT_EQ(sp.state->surfaces_dropped, 6u);
    // The periodic report carries the error.
    ASSERT_TRUE(wait_until([&] {
        for (const std::string& r : reports_for(sp.handle))
            if (report_value(r, "PipeWriteError") == 1)
                return true;
        return false;
    }));
}

TEST(SyncPipeObject, ReportsCountUpAndNameEveryFigure)
{
    object sp(next_handle());
    sp.control("control\nwidth 640\nheight 360\nframe_period 3000");
    ASSERT_TRUE(wait_until([&] { return reports_for(sp.handle).size() >= 2; }));
    const std::vector<std::string> reports = reports_for(sp.handle);
    EXPECT_EQ(reports[0].rfind("SyncPipeReport\nReportCount 0\n", 0), 0u);
    EXPECT_EQ(report_value(reports[1], "ReportCount"), 1);
    for (const char* key : {"PipeWriteError", "AudioFifoAvgFullness", "VideoFifoAvgFullness", "SurfacesAdded",
                            "SurfacesSent", "SurfaceSsrc", "SurfacesDropped", "ReportWidth", "ReportHeight",
                            "FramePeriod", "VideoBytesSent", "AudioTime", "AudioBytesSent", "AudioFramesDropped"})
        EXPECT_GE(report_value(reports[1], key), 0) << key;
    EXPECT_EQ(report_value(reports[1], "ReportWidth"), 640);
    EXPECT_EQ(report_value(reports[1], "FramePeriod"), 3000);
}

// Before its descriptors arrive (the start of a call whose path is not known
// yet), what the pipe takes is held and then written first, in order.
TEST(SyncPipeObject, WhatIsTakenBeforeTheDescriptorsIsWrittenFirst)
{
    pipe_pair a, v;
    object sp(next_handle());
    sp.control("control\nenabled yes");
    for (int i = 0; i < 30; i++) {
        videosurface* s = picture(16, 16, uint8_t(i), 128, uint64_t(i) * 3000, 0x1234);
        ASSERT_EQ(sp.add(s), 1);
        videosurface_destroy(s);
    }
    ASSERT_TRUE(wait_until([&] { return sp.state->held_video_pictures == 30 && sp.state->held_audio_count == 49; }));
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
    videosurface* last = picture(16, 16, 30, 128, 30 * 3000, 0x1234);
    ASSERT_EQ(sp.add(last), 1);
    videosurface_destroy(last);
    const size_t picture_bytes = 16 * 16 + 2 * 8 * 8;
    const std::vector<uint8_t> video = collect(v, 31 * picture_bytes);
    ASSERT_EQ(video.size(), 31 * picture_bytes);
    for (int i = 0; i < 31; i++)
        EXPECT_EQ(video[size_t(i) * picture_bytes], uint8_t(i)) << "picture " << i;
    // Steps at 0, 1800, ... 90000.
    const std::vector<uint8_t> audio = collect(a, 51 * 1920);
    EXPECT_EQ(steps_in(audio), 51u);
    EXPECT_EQ(sp.state->held_audio_count, 0u);
    EXPECT_EQ(sp.state->held_video_count, 0u);
}

// A recording's child takes its pipes while it is still starting: the held
// audio fills the pipe and the writer waits on it. What the audio clock takes
// meanwhile joins the held steps instead of the ring, which alone would fill
// in 1.28 s and drop steps: a child that starts reading 2 s late still gets
// every step, in one unbroken stream.
TEST(SyncPipeObject, StepsTakenWhileTheHeldAudioIsWrittenAreKept)
{
    pipe_pair a, v;
    object sp(next_handle());
    sp.control("control\nenabled yes\naudio_only yes");
    ASSERT_TRUE(wait_until([&] { return sp.state->held_audio_count >= 100; }));
    sp.control(pipe_fd_text(a.write_fd, -1, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // The child reads at last: every step since the first held one comes,
    // 4 s of them and more.
    std::vector<uint8_t> audio;
    EXPECT_TRUE(wait_until([&] {
        a.drain(audio, 0);
        return steps_in(audio) >= 200;
    }));
    zq_lock(&sp.state->lock);
    const uint32_t dropped = sp.state->audio_frames_dropped;
    zq_unlock(&sp.state->lock);
    EXPECT_EQ(dropped, 0u) << "steps dropped while the held audio was written";
}

// The bound on what is held: past 10 s the oldest go (audio and pictures
// alike); past the picture count or bytes every other picture is folded into
// the one before, so the video keeps its length.
TEST(SyncPipeObject, HeldMediaIsBoundedAndKeepsItsLength)
{
    struct bound_case
    {
        const char* what;
        int pictures;
        uint64_t spacing;       // ticks between pictures
        int first_written;      // the first picture in the pipe
        uint32_t frames;        // pictures written, the last (after the descriptors) included
        bool folded;
    };
    const bound_case cases[] = {
        {"past the picture count", 400, 1000, 0, 401, true},
        {"past 10 s", 12, 90000, 1, 12, false},
    };
    for (const bound_case& bc : cases) {
        SCOPED_TRACE(bc.what);
        pipe_pair a, v;
        object sp(next_handle());
        sp.control("control\nenabled yes");
        // Lumas rise with the pictures, below the last one's 250.
        auto luma = [&](int i) { return uint8_t(i * 250 / bc.pictures); };
        for (int i = 0; i < bc.pictures; i++) {
            videosurface* s = picture(8, 8, luma(i), 128, uint64_t(i) * bc.spacing, 0x55);
            ASSERT_EQ(sp.add(s), 1) << i;
            videosurface_destroy(s);
            // The ring holds 64: let the writer keep up.
            ASSERT_TRUE(wait_until([&] { return sp.state->held_video_pictures == uint32_t(i + 1); }));
        }
        if (bc.folded)
            EXPECT_LT(sp.state->held_video_count, uint32_t(bc.pictures));
        const uint64_t end = uint64_t(bc.pictures) * bc.spacing;
        ASSERT_TRUE(wait_until([&] {
            zq_lock(&sp.state->lock);
            const bool taken = sp.state->audio_time > end - bc.spacing && sp.state->audio_count == 0;
            zq_unlock(&sp.state->lock);
            return taken;
        }));
        sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
        videosurface* last = picture(8, 8, 250, 128, end, 0x55);
        ASSERT_EQ(sp.add(last), 1);
        videosurface_destroy(last);
        const size_t picture_bytes = 8 * 8 + 2 * 4 * 4;
        const std::vector<uint8_t> video = collect(v, bc.frames * picture_bytes);
        ASSERT_EQ(video.size(), bc.frames * picture_bytes);
        EXPECT_EQ(video[0], luma(bc.first_written));
        EXPECT_EQ(video[video.size() - picture_bytes], 250);
        // Pictures go out in the order taken, folded ones standing in for their successors.
        for (size_t i = 1; i + 1 < bc.frames; i++)
            ASSERT_LE(video[(i - 1) * picture_bytes], video[i * picture_bytes]) << i;
        // Every audio step taken is written, but for those the 10 s bound dropped.
        zq_lock(&sp.state->lock);
        const uint64_t steps = sp.state->audio_time / MF_SYNC_PIPE_STEP_TICKS - sp.state->audio_frames_dropped;
        zq_unlock(&sp.state->lock);
        const uint32_t dropped = sp.state->held_audio_dropped;
        EXPECT_EQ(dropped > 0, bc.spacing * uint64_t(bc.pictures) > MF_SYNC_PIPE_HELD_TICKS);
        const std::vector<uint8_t> audio = collect(a, (steps - dropped) * 1920);
        EXPECT_EQ(steps_in(audio), steps - dropped);
    }
}

// Many calls whose recording paths come late hold their first seconds at
// once: together they stay within the process-wide budget (a fifth of what
// they would hold), each thinning its own pictures and saying so, and each
// still writes as many pictures as it took, in order.
TEST(SyncPipeObject, CallsHeldAtOnceStayWithinTheProcessWideBudget)
{
    constexpr int kCalls = 8;
    constexpr int kPictures = 150;  // 5 s at 30 a second
    constexpr int kW = 320, kH = 240;
    videosurface* probe = picture(kW, kH, 0, 128, 0, 1);
    ASSERT_NE(probe, nullptr);
    const uint64_t bytes = uint64_t(probe->stride_y) * kH + 2 * uint64_t(probe->stride_uv) * (kH / 2);
    videosurface_destroy(probe);
    const uint64_t budget = bytes * kCalls * kPictures / 5;
    held_media_budget_set_limit(budget);
    held_media_budget_reset_peak();
    struct call
    {
        pipe_pair v;
        std::unique_ptr<object> sp;
    };
    std::vector<call> calls(kCalls);
    for (call& c : calls) {
        c.sp = std::make_unique<object>(next_handle());
        c.sp->control("control\nenabled yes");
    }
    auto luma = [](int i) { return uint8_t(i * 250 / kPictures); };
    for (int i = 0; i < kPictures; i++)
        for (call& c : calls) {
            videosurface* s = picture(kW, kH, luma(i), 128, uint64_t(i) * 3000, 0x99);
            ASSERT_EQ(c.sp->add(s), 1) << i;
            videosurface_destroy(s);
            ASSERT_TRUE(wait_until([&] { return c.sp->state->held_video_pictures == uint32_t(i + 1); }));
        }
    uint64_t held = 0;
    for (call& c : calls) {
        held += c.sp->state->held_video_bytes;
        EXPECT_EQ(c.sp->state->held_video_over_budget, 1u);
    }
    EXPECT_LE(held, budget);
    EXPECT_LE(held_media_budget_peak(), budget);
    // Each call's recording path arrives; no audio pipe, the audio stays held.
    for (call& c : calls) {
        c.sp->control(pipe_fd_text(-1, c.v.write_fd, false));
        videosurface* last = picture(kW, kH, 250, 128, uint64_t(kPictures) * 3000, 0x99);
        ASSERT_EQ(c.sp->add(last), 1);
        videosurface_destroy(last);
        const size_t written = size_t(kW) * kH + 2 * size_t(kW / 2) * (kH / 2);
        const std::vector<uint8_t> video = collect(c.v, (kPictures + 1) * written);
        ASSERT_EQ(video.size(), (kPictures + 1) * written);
        EXPECT_EQ(video[0], luma(0));
        for (size_t i = 1; i <= kPictures; i++)
            ASSERT_LE(video[(i - 1) * written], video[i * written]) << i;
        EXPECT_EQ(video[kPictures * written], 250);
    }
    EXPECT_LE(held_media_budget_peak(), budget);
    calls.clear();
    EXPECT_EQ(held_media_budget_in_use(), 0u) << "every held picture's bytes given back";
    held_media_budget_set_limit(0);
}

// Every thread of this process on one core, which a spinning thread keeps
// busy, for the life of the object.
class busy_core
{
public:
    busy_core()
    {
        sched_getaffinity(0, sizeof(m_saved), &m_saved);
        CPU_ZERO(&m_one);
        CPU_SET(sched_getcpu(), &m_one);
        pin_all(&m_one);
        m_spinner = std::thread([this] {
            while (!m_stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    ~busy_core()
    {
        m_stop = true;
        m_spinner.join();
        pin_all(&m_saved);
    }

private:
    static void pin_all(const cpu_set_t* set)
    {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
            sched_setaffinity(pid_t(std::stol(task.path().filename().string())), sizeof(*set), set);
    }
    cpu_set_t m_saved;
    cpu_set_t m_one;
    std::atomic<bool> m_stop{false};
    std::thread m_spinner;
};

// The call's first two seconds of 720p, held until the recording path came,
// go into a child that starts reading a second late and then reads a little
// faster than real time, all on one busy core. The live pictures that arrive
// meanwhile join the held ones instead of overflowing the 64-picture ring:
// the reading end gets every picture, in order.
TEST(SyncPipeObject, LivePicturesBehindAHeldBurstAreAllWritten)
{
    constexpr int kW = 1280, kH = 720;
    constexpr int kHeld = 60;
    constexpr int kLive = 120;
    constexpr size_t kBytes = size_t(kW) * kH * 3 / 2;
    auto numbered = [](int n) {
        videosurface* s = picture(kW, kH, 16, 128, uint64_t(n) * 3000, 0x720);
        if (s != nullptr) {
            s->y[0] = uint8_t(n);
            s->y[1] = uint8_t(n >> 8);
        }
        return s;
    };
    busy_core core;
    pipe_pair a, v;
    object sp(next_handle());
    sp.control("control\nenabled yes");
    for (int n = 0; n < kHeld; n++) {
        videosurface* s = numbered(n);
        ASSERT_EQ(sp.add(s), 1) << n;
        videosurface_destroy(s);
        ASSERT_TRUE(wait_until([&] { return sp.state->held_video_pictures == uint32_t(n + 1); }));
    }
    std::atomic<bool> fed{false};
    std::vector<int> got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto start = std::chrono::steady_clock::now();
        std::vector<uint8_t> one(kBytes), audio;
        auto idle_since = std::chrono::steady_clock::now();
        for (int k = 0; got.size() < size_t(kHeld + kLive); k++) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1000000 / 35));
            a.drain(audio, 0);
            size_t have = 0;
            while (have < kBytes) {
                pollfd p{v.read_fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) {
                    if (fed && std::chrono::steady_clock::now() - idle_since > std::chrono::seconds(3))
                        return;
                    continue;
                }
                const ssize_t n = read(v.read_fd, one.data() + have, kBytes - have);
                if (n <= 0)
                    return;
                have += size_t(n);
                idle_since = std::chrono::steady_clock::now();
            }
            got.push_back(one[0] | (one[1] << 8));
        }
    });
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
    const auto start = std::chrono::steady_clock::now();
    for (int n = kHeld; n < kHeld + kLive; n++) {
        std::this_thread::sleep_until(start + std::chrono::microseconds((n - kHeld) * 100000 / 3));
        videosurface* s = numbered(n);
        sp.add(s);
        videosurface_destroy(s);
    }
    fed = true;
    reader.join();
    ASSERT_EQ(got.size(), size_t(kHeld + kLive)) << "pictures the reading end got";
    for (int n = 0; n < kHeld + kLive; n++)
        ASSERT_EQ(got[size_t(n)], n) << "picture " << n;
}

// At its end, each writer closes the descriptor it owns at once: a reader
// that waits for the end of the pictures before it reads more audio (as
// ffmpeg may) gets it although the audio writer is still blocked in a write.
TEST(SyncPipeObject, AnEndingWriterClosesItsOwnDescriptorAtOnce)
{
    pipe_pair a, v;
    object sp(next_handle());
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, true));
    a.handed_over = v.handed_over = true;
    sp.control("control\nenabled yes");
    // Three seconds of pictures: 150 audio steps, more than the audio pipe takes unread.
    for (int i = 0; i <= 90; i++) {
        std::vector<uint8_t> pictures;
        ASSERT_TRUE(wait_until([&] {
            v.drain(pictures, 0);
            return sp.state->video_count < MF_SYNC_PIPE_RING_SIZE / 2;
        }));
        videosurface* s = picture(16, 16, 1, 1, uint64_t(i) * 3000, 0x77);
        ASSERT_EQ(sp.add(s), 1);
        videosurface_destroy(s);
    }
    ASSERT_TRUE(wait_until([&] { return sp.state->audio_fd_in_write >= 0 && sp.state->audio_count > 0; }));
    sp.destroy();
    EXPECT_TRUE(v.at_eof(10000)) << "the picture pipe stayed open while audio was blocked";
    EXPECT_TRUE(a.at_eof(30000));
}

TEST(SyncPipeObject, DisabledTakesNothing)
{
    pipe_pair a, v;
    object sp(next_handle());
    sp.control(pipe_fd_text(a.write_fd, v.write_fd, false));
    videosurface* s = picture(16, 16, 1, 1, 0, 3);
    EXPECT_EQ(sp.add(s), 0);
    videosurface_destroy(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<uint8_t> got;
    EXPECT_EQ(a.drain(got, 20), 0u);
    EXPECT_EQ(sp.state->audio_time, 0u);
}

TEST(SyncPipeObject, UnknownMessageGivesTwoErrors)
{
    object sp(next_handle());
    sp.control("start\nnow yes");
    // The command counts as processed before its statuses reach the recorder.
    ASSERT_TRUE(wait_until([&] { return errors_for(sp.handle).size() >= 2; }));
    EXPECT_EQ(errors_for(sp.handle),
              (std::vector<std::string>{"Unrecognised message start to sync_pipe.", "Unrecognised sync_pipe message."}));
}

} // namespace
