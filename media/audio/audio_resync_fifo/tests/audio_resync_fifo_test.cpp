#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/audio/audio_resync_fifo/audio_resync_fifo.h"
#include "common/memory_allocator/memory_allocator.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"

namespace {

// Every test runs on the asynchronous media clock: time moves only when the
// test advances it, so runs repeat exactly.
class AsynchronousEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { zq_media_environment_init(-1, nullptr); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new AsynchronousEnvironment);

media_clock* clock_of()
{
    return zq_media_get_default_media_environment()->clock;
}

void advance_ms(uint32_t ms)
{
    media_clock_asynchronous_mode_advance(clock_of(), uint64_t(ms) * 1000u);
}

// A producer: its own output joined to the FIFO's input, with a request entry.
struct Producer
{
    audio_output_t out;
    int events[6] = {};
    uint64_t sample = 0;
    explicit Producer(audio_resync_fifo_t* f)
    {
        audio_output_init(&out);
        out.request_user_data = this;
        out.request = [](void* u, int code, float) { static_cast<Producer*>(u)->events[code % 6]++; };
        audio_connect(&out, audio_resync_fifo_get_input(f));
    }
    ~Producer()
    {
        audio_disconnect(&out);
        audio_output_destroy(&out);
    }
    bool send(int n, uint32_t rate, int16_t level = 6000)
    {
        audioframe_t* f = audioframe_create(nullptr, AS_S16, n, nullptr);
        for (int i = 0; i < n; i++, sample++)
            audioframe_s16(f)[i] = int16_t(level * sin(2 * M_PI * 440 * double(sample) / rate));
        f->metadata.sample_rate = rate;
        const bool taken = audio_output_add_frame_locked(&out, f);
        audioframe_destroy(f);
        return taken;
    }
};

// Calls made on the MemoryAllocators under the chain: the environment's and
// the one behind the default frame context the producer creates frames in.
uint64_t allocator_calls()
{
    uint64_t total = 0;
    for (MemoryAllocator* a : {zq_media_get_default_media_environment()->allocator,
                               audioframe_default_context()->allocator}) {
        MemoryAllocatorProviderStats current;
        MemoryAllocatorProviderStats tare;
        if (a->getStats(&current, &tare))
            total += current.static_count + current.dynamic_count + current.release_count;
    }
    return total;
}

} // namespace

TEST(ResyncFifo, StartsAfterEightyMillisecondsAndFadesIn)
{
    audio_resync_fifo_t* f = audio_resync_fifo_create(nullptr, 48000, "fade", nullptr);
    {
        Producer p(f);
        for (int i = 0; i < 7; i++) {
            p.send(480, 48000, 10000);
            audioframe_t* r = audio_resync_fifo_get_10ms_frame(f, AS_S16, false);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->metadata.duration_ms, 10.0f);
            bool silent = true;
            for (int k = 0; k < r->num_samples; k++)
                silent = silent && audioframe_s16(r)[k] == 0;
            EXPECT_TRUE(silent) << i;  // under 80 ms queued
            audioframe_destroy(r);
        }
        for (int i = 0; i < 25; i++)
            p.send(480, 48000, 10000);
        std::vector<float> gains;
        for (int i = 1; i <= 21; i++) {
            p.send(480, 48000, 10000);
            audioframe_t* r = audio_resync_fifo_get_10ms_frame(f, AS_S16, false);
            int peak = 0;
            for (int k = 0; k < r->num_samples; k++)
                peak = std::max(peak, std::abs(int(audioframe_s16(r)[k])));
            gains.push_back(float(peak) / 10000.0f);
            audioframe_destroy(r);
        }
        for (int i = 0; i < 19; i++)
            EXPECT_NEAR(gains[size_t(i)], 0.05 * (i + 1), 0.01) << i;
        EXPECT_NEAR(gains[19], 1.0, 0.01);
        EXPECT_NEAR(gains[20], 1.0, 0.01);
    }
    audio_resync_fifo_destroy(f);
}

TEST(ResyncFifo, DrainsEarlyBacklogAndCountsMissedReads)
{
    audio_resync_fifo_t* f = audio_resync_fifo_create(nullptr, 48000, "drain", nullptr);
    {
        Producer p(f);
        audioframe_destroy(audio_resync_fifo_get_10ms_frame(f, AS_S16, false));  // the restart after connecting
        for (int i = 0; i < 15; i++)
            p.send(960, 48000);
        EXPECT_FLOAT_EQ(audio_resync_fifo_fullness_ms(f), 300.0f);
        audioframe_destroy(audio_resync_fifo_get_10ms_frame(f, AS_S16, false));
        EXPECT_LE(audio_resync_fifo_fullness_ms(f), 100.0f);
        EXPECT_GT(audio_resync_fifo_get_stats(f).dropped_samples, 0u);
        const float before = audio_resync_fifo_fullness_ms(f);
        audio_resync_fifo_missed_gets(f, 35);
        EXPECT_FLOAT_EQ(audio_resync_fifo_fullness_ms(f), before - 30.0f);
        char text[1024];
        audio_resync_fifo_get_stats_string(f, text, sizeof(text));
        EXPECT_NE(std::string(text).find("MG 35 "), std::string::npos) << text;
    }
    audio_resync_fifo_destroy(f);
}

namespace {

struct RunResult
{
    uint32_t up = 0;  // adjustments after the warm-up
    uint32_t down = 0;
    uint32_t starved_reads = 0;  // reads after the start that found less than their own length
    uint32_t underflows = 0;     // the FIFO's own count of them
    float c1 = 0;
    std::string text;
    uint64_t calls_after_warmup = 0;
    uint64_t calls_at_end = 0;
};

// 20 ms frames at 48 kHz from a sender whose clock runs at (1 + drift),
// arriving with scripted 0-40 ms jitter, read in blocks of read_ms.
// ZQ_RESYNC_TRACE=1 prints every target evaluation. With output given, every
// sample read is appended to it; jitter false sends on the sender's clock.
RunResult run(double drift, int seconds, uint32_t read_ms = 20, uint32_t warmup_s = 10,
              std::vector<int16_t>* output = nullptr, bool jitter = true)
{
    RunResult result;
    audioframe_allocator_cache_t* cache = audioframe_allocator_cache_create(nullptr, "resync test");
    audio_resync_fifo_t* f = audio_resync_fifo_create(nullptr, 48000, "run", cache);
    auto* p = new Producer(f);
    const bool trace = getenv("ZQ_RESYNC_TRACE") != nullptr;
    double next_send = 0;
    double last_arrival = 0;
    uint32_t k = 0;
    uint32_t up_at_warmup = 0;
    uint32_t down_at_warmup = 0;
    std::vector<double> pending;
    for (uint32_t t = 1; t <= uint32_t(seconds) * 1000u; t++) {
        advance_ms(1);
        while (next_send <= t) {
            const double late = jitter ? double((k * 37u + (k / 7u) * 11u) % 41u) : 0.0;
            last_arrival = std::max(last_arrival, next_send + late);
            pending.push_back(last_arrival);
            next_send += 20.0 / (1.0 + drift);
            k++;
        }
        while (!pending.empty() && pending.front() <= t) {
            p->send(960, 48000);
            pending.erase(pending.begin());
        }
        if (t % read_ms == 0) {
            const float fullness = audio_resync_fifo_fullness_ms(f);
            const bool started = f->frames_taken > 0;
            const float evaluated = f->last_evaluation_ms;
            const uint32_t allowed = f->stats.adjust_allowed;
            audioframe_t* r = audio_resync_fifo_get_frame(f, AS_S16, 48u * read_ms, false);
            if (started && fullness < float(read_ms))
                result.starved_reads++;
            if (trace && f->last_evaluation_ms != evaluated)
                printf("t %u full %.0f c1 %.0f c10 %.0f c90 %.0f targets %.0f/%.0f adjust %u allowed %u up %u "
                       "down %u underflows %u\n",
                       t, double(fullness), double(f->floor_delay_ms), double(f->stats.centile_10),
                       double(f->stats.centile_90), double(f->low_target), double(f->high_target), f->adjust,
                       f->stats.adjust_allowed - allowed, f->stats.total.up, f->stats.total.down,
                       f->stats.total.underflows);
            if (output != nullptr)
                output->insert(output->end(), audioframe_s16(r), audioframe_s16(r) + r->num_samples);
            audioframe_destroy(r);
        }
        if (t == warmup_s * 1000u) {
            result.calls_after_warmup = allocator_calls();
            up_at_warmup = f->stats.total.up;
            down_at_warmup = f->stats.total.down;
        }
    }
    const audio_resync_fifo_stats s = audio_resync_fifo_get_stats(f);
    result.up = s.total.up - up_at_warmup;
    result.down = s.total.down - down_at_warmup;
    result.underflows = s.total.underflows;
    result.c1 = f->floor_delay_ms;
    result.calls_at_end = allocator_calls();
    char text[2048];
    audio_resync_fifo_get_stats_string(f, text, sizeof(text));
    result.text = text;
    delete p;
    audio_resync_fifo_destroy(f);
    audioframe_allocator_cache_destroy(cache);
    return result;
}

} // namespace

// No read after the start finds less than its own length, and the 1.5th
// centile of the margin ends between the targets. The margin of a 20 ms read
// also counts up to 20 ms since the last arrival, so its targets are 45 and 60;
// reads of 10 ms keep 25 and 40.
TEST(ResyncFifo, JitteredStreamSettlesBetweenTheTargets)
{
    for (uint32_t read_ms : {20u, 10u}) {
        const RunResult r = run(0.0, 120, read_ms);
        const float low = read_ms == 20 ? 45.0f : 25.0f;
        EXPECT_EQ(r.starved_reads, 0u) << read_ms << " " << r.text;
        EXPECT_EQ(r.underflows, 0u) << read_ms << " " << r.text;
        EXPECT_GE(r.c1, low) << read_ms << " " << r.text;
        EXPECT_LT(r.c1, low + 15.0f) << read_ms << " " << r.text;
        EXPECT_EQ(r.up + r.down, 0u) << read_ms << " " << r.text;  // settled: nothing left to adjust
        if (read_ms != 20)
            continue;
        // the statistics text has its fixed layout
        const std::regex layout(
            "RFifo B=0 v [0-9.-]+ f [0-9.-]+ SR 48->48 tsa [0-9]+ [0-9]+ c [0-9]+ rst [0-9]+ Con "
            "H -?[0-9]+->-?[0-9]+->-?[0-9]+ m/a/m [0-9]+->[0-9]+->[0-9]+ th 20->(45|55)->60 C [0-9.]+ "
            "\\(([0-9]+ ){4}[0-9]+ [0-9]+/[0-9]+/[0-9]+/[0-9]+\\) Gd [0-9.]+ jt [0-9.]+ lng [0-9.]+ "
            "up [0-9]+/[0-9]+ dn [0-9]+/[0-9]+ fl [0-9]+/[0-9]+ efl 0/0 uf 0/0 uls 0/0 lw [0-9]+/[0-9]+ aj [0-9]+ "
            ".*LS +0 0 E -?[0-9]+->-?[0-9]+ r [0-9]+ or [0-9]+ ");
        EXPECT_TRUE(std::regex_match(r.text, layout)) << r.text;
    }
}

// A sender 0.1 % off brings or lacks 1 ms per second. The margin's low
// centile remembers about 80 s of arrivals, so the first shrinks for a fast
// sender come late; from then on, every 10 ms of drift is one step: over the
// last 200 s of a 300 s run, 20 steps in the drift's direction.
TEST(ResyncFifo, FollowsASenderClockThatDrifts)
{
    struct Case
    {
        double drift;
        uint32_t read_ms;
    };
    for (const Case c : {Case{0.001, 20}, Case{-0.001, 20}, Case{0.001, 10}, Case{-0.001, 10}}) {
        const RunResult r = run(c.drift, 300, c.read_ms, 100);
        const std::string what = std::to_string(c.drift) + " " + std::to_string(c.read_ms) + " ms: " + r.text;
        const float low = c.read_ms == 20 ? 45.0f : 25.0f;
        EXPECT_EQ(r.starved_reads, 0u) << what;
        EXPECT_EQ(r.underflows, 0u) << what;
        EXPECT_GE(r.c1, low) << what;
        EXPECT_LE(r.c1, low + 15.0f) << what;
        const int net = c.drift > 0 ? int(r.down) - int(r.up) : int(r.up) - int(r.down);
        EXPECT_GE(net, 18) << what;
        EXPECT_LE(net, 22) << what;
        if (c.drift > 0) {
            EXPECT_EQ(r.up, 0u) << what;
        } else {
            // a stretch made for a read that found the queue at one read may be taken back
            EXPECT_LE(r.down, 5u) << what;
        }
    }
}

// A slow sender is made up for by stretching the queued audio, which must not
// be heard: no sample step of the read tone larger than the tone's own (plus
// the cross-fades' share), and never a block of inserted silence.
TEST(ResyncFifo, StretchesForASlowSenderJoinTheAudioThatFollows)
{
    for (const bool jitter : {false, true}) {
        std::vector<int16_t> out;
        const RunResult r = run(-0.002, 40, 20, 5, &out, jitter);
        ASSERT_GE(r.up, 5u) << r.text;  // the run did stretch: 80 ms lacking over 40 s
        int input_step = 0;
        for (int i = 1; i < 48000; i++)
            input_step = std::max(input_step, std::abs(int(int16_t(6000 * sin(2 * M_PI * 440 * i / 48000.0))) -
                                                       int(int16_t(6000 * sin(2 * M_PI * 440 * (i - 1) / 48000.0)))));
        int largest = 0;
        size_t largest_at = 0;
        size_t zero_run = 0;
        size_t longest_zero_run = 0;
        for (size_t i = 5u * 48000u; i < out.size(); i++) {
            const int step = std::abs(int(out[i]) - int(out[i - 1]));
            if (step > largest) {
                largest = step;
                largest_at = i;
            }
            zero_run = out[i] == 0 ? zero_run + 1 : 0;
            longest_zero_run = std::max(longest_zero_run, zero_run);
        }
        EXPECT_LE(largest, input_step + input_step / 5)
            << "jitter " << jitter << " at sample " << largest_at << " " << r.text;
        EXPECT_LT(longest_zero_run, 48u) << "jitter " << jitter << " " << r.text;
    }
}

TEST(ResyncFifo, SteadyStateAllocatesNothing)
{
    const RunResult r = run(0.0, 70);
    EXPECT_GT(r.calls_after_warmup, 0u);  // the allocators do count
    EXPECT_EQ(r.calls_at_end, r.calls_after_warmup);
}

namespace {

// Feeds 20 ms frames and reads 20 ms blocks, one of each per 20 ms of media time.
void steady(audio_resync_fifo_t* f, Producer& p, int reads)
{
    for (int i = 0; i < reads; i++) {
        advance_ms(20);
        p.send(960, 48000);
        audioframe_destroy(audio_resync_fifo_get_20ms_frame(f, AS_S16, false));
    }
}

} // namespace

TEST(ResyncFifo, HardMaximumShrinksAndSoftMaximumWaits)
{
    for (float target : {520.0f, 560.0f}) {
        audio_resync_fifo_t* f = audio_resync_fifo_create(nullptr, 48000, "max", nullptr);
        auto* p = new Producer(f);
        audioframe_destroy(audio_resync_fifo_get_20ms_frame(f, AS_S16, false));
        for (int i = 0; i < 5; i++)
            p->send(960, 48000);
        steady(f, *p, 60);  // past the first 200 ms: the drain limit is 1000 ms
        const uint32_t down_before = f->stats.total.down;
        while (audio_resync_fifo_fullness_ms(f) < target)
            p->send(960, 48000);
        const float full = audio_resync_fifo_fullness_ms(f);
        steady(f, *p, 60);  // an evaluation and allowed reads follow
        const uint32_t downs = f->stats.total.down - down_before;
        if (target == 560.0f) {
            EXPECT_GE(full, 550.0f);
            EXPECT_GE(downs, 1u) << full;
        } else {
            EXPECT_GE(full, 500.0f);
            EXPECT_LT(full, 550.0f);
            EXPECT_EQ(downs, 0u) << full;
        }
        delete p;
        audio_resync_fifo_destroy(f);
    }
}

TEST(ResyncFifo, LipSyncSkewAsksForAStretch)
{
    audio_resync_fifo_t* f = audio_resync_fifo_create(nullptr, 48000, "skew", nullptr);
    audio_output_t out;
    audio_output_init(&out);
    audio_connect(&out, audio_resync_fifo_get_input(f));
    audioframe_destroy(audio_resync_fifo_get_20ms_frame(f, AS_S16, false));
    media_clock* c = clock_of();
    uint32_t ts = 1000;
    auto send = [&]() {
        audioframe_t* fr = audioframe_create_zero_frame(nullptr, AS_S16, 960, 48000, nullptr);
        fr->metadata.flags = AF_RTP_TIMESTAMP_SET | AF_RTP_CLOCK_RATE_SET | AF_NTP_TIME_SET;
        fr->metadata.rtp_clock_rate = 48000;
        fr->metadata.rtp_timestamp = ts;
        fr->metadata.ntp_rtp_timestamp = ts;
        // the sender's time of the first sample lies 120 ms after the send, so
        // about 20 ms after the read that plays it ~100 ms later: skew +20 ms
        fr->metadata.ntp_time = media_clock_ntp(c) + uint64_t(media_clock_ms_to_ntp(c, 20.0 + 100.0));
        ts += 960;
        audio_output_add_frame_locked(&out, fr);
        audioframe_destroy(fr);
    };
    for (int i = 0; i < 5; i++)
        send();
    for (int i = 0; i < 20; i++) {
        advance_ms(20);
        send();
        audioframe_t* r = audio_resync_fifo_get_20ms_frame(f, AS_S16, false);
        EXPECT_TRUE(r->metadata.flags & AF_LIPSYNC_DELAY_SET);
        audioframe_destroy(r);
    }
    EXPECT_GT(audio_resync_fifo_get_lipsync_skew_ms(f), 15.0f);
    EXPECT_GE(f->stats.total.up_for_lipsync, 1u);
    audio_connection_lipsync_data ls{};
    audio_input_t* in = audio_resync_fifo_get_input(f);
    EXPECT_TRUE(in->lipsync(in->user_data, &ls));
    EXPECT_EQ(ls.rtp_clock_rate, 48000u);
    char text[2048];
    audio_resync_fifo_get_stats_string(f, text, sizeof(text));
    EXPECT_TRUE(std::regex_search(std::string(text), std::regex("uls [1-9][0-9]*/[1-9]"))) << text;
    audio_disconnect(&out);
    audio_output_destroy(&out);
    audio_resync_fifo_destroy(f);
}

TEST(ResyncFifo, NoRequestEntryMeansNoEvents)
{
    audio_resync_fifo_t* f = audio_resync_fifo_create(nullptr, 48000, "quiet", nullptr);
    audio_output_t out;
    audio_output_init(&out);  // offers no request entry
    audio_connect(&out, audio_resync_fifo_get_input(f));
    audioframe_destroy(audio_resync_fifo_get_20ms_frame(f, AS_S16, false));
    for (int i = 0; i < 10; i++) {
        audioframe_t* fr = audioframe_create_zero_frame(nullptr, AS_S16, 960, 48000, nullptr);
        audio_output_add_frame_locked(&out, fr);
        audioframe_destroy(fr);
    }
    for (int i = 0; i < 30; i++) {
        advance_ms(20);
        audioframe_destroy(audio_resync_fifo_get_20ms_frame(f, AS_S16, false));
        audio_resync_fifo_ensure_fullness(f, 500);  // too little, but nobody to ask
    }
    EXPECT_FALSE(f->fullness_alarm);
    EXPECT_EQ(f->stats.total.fill_requests + f->stats.total.low_requests + f->stats.total.ensure_requests, 0u);
    audio_disconnect(&out);
    audio_output_destroy(&out);
    audio_resync_fifo_destroy(f);
}

namespace {

struct ExactRun
{
    int largest_step = 0;  // after the first 5 s
    double largest_step_at_ms = 0;
    size_t longest_zero_run = 0;
    double longest_zero_run_at_ms = 0;
    float least_queued = 2000.0f;  // at a read after the first 5 s
    uint32_t up = 0;
    std::string text;
};

// 20 ms frames of a 440 Hz tone at 48 kHz from a sender whose clock runs at
// (1 + drift), read in blocks of read_ms starting read_offset_ms after the
// first write. The clock moves to each write and read at its exact instant
// (to the microsecond), so reads fall between the writes, not on them.
ExactRun run_exact(double drift, double seconds, uint32_t read_ms, double read_offset_ms, bool deferred)
{
    ExactRun result;
    audioframe_allocator_cache_t* cache = audioframe_allocator_cache_create(nullptr, "resync exact");
    audio_resync_fifo_t* f = audio_resync_fifo_create(nullptr, 48000, "exact", cache);
    audio_resync_fifo_set_deferred_adjust(f, deferred);
    auto* p = new Producer(f);
    const uint64_t base = media_clock_microsecond(clock_of());
    auto move_to = [&](double ms) {
        const uint64_t target = base + uint64_t(ms * 1000.0);
        const uint64_t now = media_clock_microsecond(clock_of());
        if (target > now)
            media_clock_asynchronous_mode_advance(clock_of(), target - now);
    };
    const double write_interval = 20.0 / (1.0 + drift);
    double next_write = 0;
    double next_read = read_offset_ms;
    int16_t last = 0;
    bool have_last = false;
    size_t zero_run = 0;
    while (next_read < seconds * 1000.0) {
        if (next_write <= next_read) {
            move_to(next_write);
            p->send(960, 48000, 10000);
            next_write += write_interval;
            continue;
        }
        move_to(next_read);
        const bool judged = next_read >= 5000.0;
        if (judged)
            result.least_queued = std::min(result.least_queued, audio_resync_fifo_fullness_ms(f));
        audioframe_t* r = audio_resync_fifo_get_frame(f, AS_S16, 48u * read_ms, false);
        for (int i = 0; i < r->num_samples; i++) {
            const int16_t v = audioframe_s16(r)[i];
            if (judged && have_last && std::abs(int(v) - int(last)) > result.largest_step) {
                result.largest_step = std::abs(int(v) - int(last));
                result.largest_step_at_ms = next_read;
            }
            zero_run = v == 0 ? zero_run + 1 : 0;
            if (judged && zero_run > result.longest_zero_run) {
                result.longest_zero_run = zero_run;
                result.longest_zero_run_at_ms = next_read;
            }
            last = v;
            have_last = true;
        }
        audioframe_destroy(r);
        next_read += read_ms;
    }
    result.up = f->stats.total.up;
    char text[2048];
    audio_resync_fifo_get_stats_string(f, text, sizeof(text));
    result.text = text;
    delete p;
    audio_resync_fifo_destroy(f);
    audioframe_allocator_cache_destroy(cache);
    return result;
}

} // namespace

// Reads that fall between a slow sender's writes can find the queue holding
// little more than one read. The stretch that makes up for the sender must
// then be made on the audio still queued, before the read takes it: made after
// the read, it found an empty queue and put 10 ms of silence before the next
// frame (a jump from the tone's peak to zero and back). Each run stretches,
// and no sample step exceeds the tone's own (plus the cross-fades' share).
TEST(ResyncFifo, StretchesForReadsBetweenTheWritesKeepTheToneWhole)
{
    struct Case
    {
        uint32_t read_ms;
        double read_offset_ms;
        bool deferred;
    };
    int input_step = 0;
    for (int i = 1; i < 48000; i++)
        input_step = std::max(input_step, std::abs(int(int16_t(10000 * sin(2 * M_PI * 440 * i / 48000.0))) -
                                                   int(int16_t(10000 * sin(2 * M_PI * 440 * (i - 1) / 48000.0)))));
    for (const Case c : {Case{20, 7.0, false}, Case{20, 1.0, false}, Case{20, 19.0, false}, Case{10, 7.0, false},
                         Case{20, 7.0, true}}) {
        const ExactRun r = run_exact(-0.002, 60.0, c.read_ms, c.read_offset_ms, c.deferred);
        const std::string what = std::to_string(c.read_ms) + " ms reads at +" + std::to_string(c.read_offset_ms) +
                                 (c.deferred ? " deferred" : "") + ", least queued " +
                                 std::to_string(r.least_queued) + " ms: " + r.text;
        EXPECT_GE(r.up, 8u) << what;  // 120 ms lacking over 60 s
        EXPECT_GE(r.least_queued, float(c.read_ms) / 2.0f) << what;
        EXPECT_LE(r.largest_step, input_step + input_step / 5) << "at " << r.largest_step_at_ms << " ms, " << what;
        EXPECT_LT(r.longest_zero_run, 48u) << "at " << r.longest_zero_run_at_ms << " ms, " << what;
    }
}
