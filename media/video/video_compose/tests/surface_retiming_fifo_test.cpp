// The retiming FIFO on an asynchronous clock: what each get hands out for
// pictures arriving with jitter, the learnt period, the paced mode's counts,
// the resets with their reasons and the jitter buffer's 15 ms steps.
#include "media/video/video_compose/surface_retiming_fifo.h"

#include <gtest/gtest.h>

#include <random>

#include "media/video/video_compose/tests/compose_test_env.h"

namespace {

class RetimingFifo : public testing::Test
{
protected:
    void SetUp() override
    {
        env.advance(90000);
        f = surface_retiming_fifo_create(&env.env, "pane_input_0");
        ASSERT_NE(f, nullptr);
        surface_retiming_fifo_set_trace(f, &log.stuff);
    }
    void TearDown() override { surface_retiming_fifo_destroy(f); }

    void add(uint64_t sample_time, uint32_t ssrc = 7)
    {
        videosurface_t* s = stamped(sample_time, ssrc);
        surface_retiming_fifo_add_surface(f, s);
        videosurface_destroy(s);
    }
    // Sample time of the picture shown at output time t (0 when none).
    uint64_t get(uint64_t t, bool* is_new = nullptr, bool paced = false)
    {
        videosurface_t* s = surface_retiming_fifo_get_surface(f, t, is_new, paced, false);
        const uint64_t st = s != nullptr ? s->metadata.timestamp : 0;
        if (s != nullptr)
            videosurface_destroy(s);
        return st;
    }

    AsyncEnv env;
    TraceLog log;
    surface_retiming_fifo_t* f = nullptr;
};

TEST_F(RetimingFifo, FirstSurfaceOfAStreamResetsAndIsShownAtOnce)
{
    add(1000000);
    EXPECT_TRUE(log.has("pane_input_0 surf_retiming_fifo reset [SSRC change]"));
    EXPECT_EQ(f->num_surf, 1);
    EXPECT_EQ(f->reset_count, 1u);
    bool is_new = false;
    // Far before it is due: still the current picture.
    EXPECT_EQ(get(5, &is_new), 1000000u);
    EXPECT_TRUE(is_new);   // re-anchored on it
}

TEST_F(RetimingFifo, TimingResetWithEmptyQueueRepeatsCurrent)
{
    bool is_new = true;
    EXPECT_EQ(get(3000, &is_new), 0u);
    EXPECT_FALSE(is_new);
    EXPECT_EQ(get(6000, &is_new), 0u);
    int resets = 0;
    for (const std::string& l : log.lines)
        resets += l == "pane_input_0 surf_retiming_fifo timing reset";
    EXPECT_EQ(resets, 2);
    EXPECT_TRUE(f->timing_reset);
}

TEST_F(RetimingFifo, ReanchoredSurfaceFallsDue6006TicksLater)
{
    add(500000);
    add(503000);
    bool is_new = false;
    // Anchoring: target = 500000 - 6006 at output time 10000; the oldest is
    // taken (early tolerance 0 before a window is learnt): time offset fixed.
    EXPECT_EQ(get(10000, &is_new), 500000u);   // current is the first picture already
    EXPECT_EQ(f->time_offset, int64_t(500000 - 6006) - 10000);
    // 503000 is due at output time 10000 + 6006 + 3000.
    EXPECT_EQ(get(10000 + 6006 + 2999, &is_new), 500000u);
    EXPECT_EQ(get(10000 + 6006 + 3000, &is_new), 503000u);
    EXPECT_TRUE(is_new);
}

// 30 fps pictures arriving with up to 20 ms of jitter, taken every 3000
// ticks: one new picture per period, the period learnt, nothing dropped.
TEST_F(RetimingFifo, JitteredArrivalsGiveOnePicturePerPeriod)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> jitter(0, 1800);
    const uint64_t base = 900000;
    uint64_t out = 40000;
    uint64_t shown = 0;
    int repeats = 0, skips = 0;
    int next = 0;
    std::vector<int64_t> arrival(400);
    for (int i = 0; i < 400; i++)
        arrival[i] = int64_t(i) * 3000 + jitter(rng);
    const uint64_t t0 = env.now();
    for (int tick = 0; tick < 380 * 3000; tick += 500) {
        while (next < 400 && arrival[next] <= tick) {
            add(base + uint64_t(next) * 3000);
            next++;
        }
        if (tick % 3000 == 0) {
            const uint64_t s = get(out);
            if (tick > 30000 && tick < 370 * 3000) {
                if (s == shown)
                    repeats++;
                else if (s != shown + 3000)
                    skips++;
            }
            shown = s;
            out += 3000;
        }
        env.advance(500);
    }
    (void)t0;
    // Only the jitter buffer's 15 ms steps may skip or repeat a picture.
    int reduces = 0, increases = 0;
    for (const std::string& l : log.lines) {
        reduces += l.find("JB reduce") != std::string::npos;
        increases += l.find("JB increase") != std::string::npos;
    }
    EXPECT_LE(skips, reduces);
    EXPECT_LE(repeats, increases);
    EXPECT_LE(skips + repeats, 4);
    EXPECT_FALSE(log.has("reset JB"));
    EXPECT_EQ(f->frame_period, 3000u);
    EXPECT_FALSE(f->irregular);
    EXPECT_EQ(f->early_tolerance, 750u);
    EXPECT_EQ(f->reset_count, 1u);   // the first SSRC only
    EXPECT_GT(f->add_jitter_ms, 0.0f);
}

TEST_F(RetimingFifo, IrregularSourceTakesTheAveragePeriod)
{
    // Alternating 2000 and 4000: smallest 2000, 4000 % 2000 = 0 ... use 2500/3500.
    uint64_t st = 100000;
    for (int i = 0; i < 64; i++) {
        add(st);
        st += (i % 2) ? 2500 : 3500;
        env.advance(3000);
        if (f->num_surf > 20)
            get(uint64_t(i) * 3000 + 1000000);   // keep room
    }
    EXPECT_TRUE(f->irregular);
    // The average follows the shorter intervals faster, so it lies below the mean.
    EXPECT_GT(f->frame_period, 2500u);
    EXPECT_LT(f->frame_period, 3000u);
    EXPECT_EQ(f->early_tolerance, 2 * f->frame_period / 3);
    EXPECT_TRUE(log.has("irregular switch 0->1"));
}

struct PacedCase
{
    int queued;
    int calls;
    std::vector<int> taken;   // taken on each consecutive call, refilled to `queued` each time
};

TEST_F(RetimingFifo, PacedModeCounts)
{
    const PacedCase cases[] = {
        {1, 3, {1, 1, 1}},
        {2, 6, {1, 1, 1, 1, 2, 1}},
        {3, 5, {1, 1, 1, 1, 2}},
        {4, 2, {3, 3}},
        {6, 1, {5}},
    };
    uint64_t st = 200000;
    for (const PacedCase& c : cases) {
        surface_retiming_fifo_flush(f);
        f->paced_count = 0;
        for (int call = 0; call < c.calls; call++) {
            while (f->num_surf < c.queued) {
                add(st);
                st += 3000;
            }
            const int before = f->num_surf;
            get(1, nullptr, true);
            EXPECT_EQ(before - f->num_surf, c.taken[call]) << "queued " << c.queued << " call " << call;
        }
    }
}

struct ResetCase
{
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> adds;   // sample time, SSRC
    const char* reason;
    bool timing_reset;
};

TEST_F(RetimingFifo, AddResetsWithReasons)
{
    const ResetCase cases[] = {
        {"ssrc", {{10000, 7}, {13000, 7}, {16000, 9}}, "SSRC change", true},
        {"backward one tick", {{10000, 7}, {13000, 7}, {12999, 7}}, "added sample time discontinuity", true},
        {"jump over 4 s", {{10000, 7}, {13000, 7}, {13000 + 360001, 7}}, "added sample time discontinuity", true},
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.name);
        surface_retiming_fifo_t* g = surface_retiming_fifo_create(&env.env, "g");
        TraceLog l;
        surface_retiming_fifo_set_trace(g, &l.stuff);
        for (auto [st, ssrc] : c.adds) {
            videosurface_t* s = stamped(st, ssrc);
            surface_retiming_fifo_add_surface(g, s);
            videosurface_destroy(s);
        }
        // The stream's first picture resets too (SSRC 0 at creation); the case's own reset is the last line.
        ASSERT_FALSE(l.lines.empty());
        EXPECT_EQ(l.lines.back(), std::string("g surf_retiming_fifo reset [") + c.reason + "]");
        EXPECT_EQ(g->num_surf, 1);   // the surface that raised it is queued alone
        EXPECT_EQ(g->timing_reset, c.timing_reset);
        surface_retiming_fifo_destroy(g);
    }
    // A jump of exactly 4 s is no discontinuity.
    add(10000);
    add(10000 + 360000);
    EXPECT_EQ(f->num_surf, 2);
}

TEST_F(RetimingFifo, OverflowDropsThenResets)
{
    uint64_t st = 10000;
    for (int i = 0; i < 32; i++, st += 3000)
        add(st);
    EXPECT_EQ(f->num_surf, 32);
    // Drops do not move the last sample time, so they repeat the newest one.
    st -= 3000;
    for (int i = 0; i < 128; i++)
        add(st);
    EXPECT_EQ(f->overflow_count, 128u);
    EXPECT_EQ(f->num_surf, 32);
    EXPECT_FALSE(log.has("[overflow count]"));
    add(st);
    EXPECT_TRUE(log.has("pane_input_0 surf_retiming_fifo reset [overflow count]"));
    EXPECT_EQ(f->num_surf, 0);
    EXPECT_FALSE(f->timing_reset);
}

TEST_F(RetimingFifo, BadFifoSizeResetsOnGet)
{
    add(10000);
    get(1000);   // anchors
    add(13000);
    // An output time 3 s past the pictures makes the FIFO delay below -2 s.
    get(1000 + 270000);
    EXPECT_TRUE(log.has("pane_input_0 surf_retiming_fifo reset [bad fifo size]"));
    EXPECT_TRUE(f->timing_reset);
}

TEST_F(RetimingFifo, JitterBufferProposalsMoveTheOffset)
{
    add(10000);
    get(1000);
    const int64_t offset = f->time_offset;
    f->jb.state = JITTER_BUFFER_REDUCE;
    f->jb.run = 2;
    get(4000);
    EXPECT_EQ(f->time_offset, offset + 1350);
    EXPECT_TRUE(log.has("JB reduce"));
    f->jb.state = JITTER_BUFFER_INCREASE;
    f->jb.run = 1;   // not repeated: ignored
    get(7000);
    EXPECT_EQ(f->time_offset, offset + 1350);
    f->jb.state = JITTER_BUFFER_INCREASE;
    f->jb.run = 3;
    get(10000);
    EXPECT_EQ(f->time_offset, offset);
    // A reset proposal waits for the next add.
    f->jb.state = JITTER_BUFFER_RESET;
    f->jb.run = 100;
    f->jb.target = 40;
    get(13000);
    EXPECT_EQ(f->time_offset, offset);
    EXPECT_EQ(f->pending_jb_delay, 3600);
    add(22000);
    EXPECT_EQ(f->time_offset, int64_t(22000) - 13000 - 3600);
    EXPECT_EQ(f->pending_jb_delay, 0);
}

TEST_F(RetimingFifo, StringsAndStaleCurrent)
{
    char text[1024] = {};
    EXPECT_EQ(surface_retiming_fifo_get_debug_string(f, text, sizeof(text)), 0u);
    videosurface_t* s = stamped(10000, 7);
    videosurface_set_source_creation_time(s, env.now());
    surface_retiming_fifo_add_surface(f, s);
    videosurface_destroy(s);
    EXPECT_GT(surface_retiming_fifo_get_debug_string(f, text, sizeof(text)), 0u);
    EXPECT_NE(strstr(text, "BMF: CNT 1 "), nullptr);
    EXPECT_NE(strstr(text, "oflo 0 rst 1"), nullptr);
    const uint32_t n = surface_retiming_fifo_get_report_string(f, text, sizeof(text));
    EXPECT_GT(n, 0u);
    EXPECT_NE(strstr(text, "AddJitter 0\nGetJitter 0\n"), nullptr);
    // After a flush, a current picture older than half a second is let go.
    surface_retiming_fifo_flush(f);
    env.advance(46000);   // beyond 45000 ticks whatever the clock's rounding
    EXPECT_EQ(get(5000), 0u);
    EXPECT_EQ(f->current, nullptr);
}

} // namespace

namespace {

// Heavy arrival jitter: the jitter buffer moves the delay, and every move of
// the time offset is one 1350-tick step announced by its trace line.
TEST_F(RetimingFifo, DelayMovesIn1350TickSteps)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> jitter(0, 5400);
    std::vector<int64_t> arrival(700);
    for (size_t i = 0; i < arrival.size(); i++)
        arrival[i] = int64_t(i) * 3000 + jitter(rng) + ((i / 100) % 2 ? 4000 : 0);
    size_t next = 0;
    uint64_t out = 70000;
    int steps = 0, repeats = 0;
    bool anchored = false;
    uint64_t shown = 0;
    for (int tick = 0; tick < 690 * 3000; tick += 500) {
        while (next < arrival.size() && arrival[next] <= tick) {
            add(500000 + uint64_t(next) * 3000);
            next++;
        }
        if (tick % 3000 == 0) {
            const int64_t before = f->time_offset;
            const size_t lines = log.lines.size();
            const uint64_t s = get(out);
            out += 3000;
            if (anchored && s == shown)
                repeats++;
            shown = s;
            if (!anchored) {
                anchored = !f->timing_reset;
                continue;
            }
            const int64_t moved = f->time_offset - before;
            bool reduce = false, increase = false;
            for (size_t k = lines; k < log.lines.size(); k++) {
                reduce |= log.lines[k].find("JB reduce") != std::string::npos;
                increase |= log.lines[k].find("JB increase") != std::string::npos;
            }
            ASSERT_EQ(moved, reduce ? 1350 : increase ? -1350 : 0) << "tick " << tick;
            steps += reduce || increase;
        }
        env.advance(500);
    }
    EXPECT_GT(steps, 0);
    EXPECT_EQ(f->reset_count, 1u);
    // One picture per period apart from the steps' repeats and skips.
    EXPECT_LE(repeats, steps + 5);
}

} // namespace

namespace {

// A decoder's pictures carry their sample time as the extended RTP timestamp.
TEST_F(RetimingFifo, DecoderPicturesTimedByTheirRtpTimestamp)
{
    for (uint64_t st : {30000ull, 33000ull, 29999ull}) {
        videosurface_t* s = stamped(0, 7);
        s->metadata.producer_u64[0] = st;
        surface_retiming_fifo_add_surface(f, s);
        videosurface_destroy(s);
    }
    EXPECT_TRUE(log.has("pane_input_0 surf_retiming_fifo reset [added sample time discontinuity]"));
    EXPECT_EQ(f->last_add_sample_time, 29999u);
}

} // namespace
