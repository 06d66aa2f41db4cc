// The mixer object's 20 ms tick beside a bare mixer_run: 100 entries, each
// with a consumer on its output, 8 of them talking (tones) and the rest
// silent, every input fed one 20 ms block per tick. Only the tick call is
// timed (this thread's CPU clock). The ratio benchmark alternates the two in
// blocks and reports object CPU over bare CPU per tick (goal: at most 1.1).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/audio/include/audio_connection.h"
#include "media/media_framework/audio_mixer/mf_audio_mixer.h"
#include "media/media_framework/engine/media_framework.h"

extern "C" void mf_audio_mixer_link_anchor();

namespace {

constexpr int kEntries = 100;
constexpr int kTalking = 8;
constexpr uint32_t kRate = 16000;
constexpr int kBlock = int(kRate / 50);

void on_status(mf_handle_t, mf_object_handle_t, mf_status_t, const char*) {}
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

constexpr mf_handle_t kFramework = 0xBE0C0062;

mf_global_context* framework()
{
    static mf_global_context* ctx = [] {
        mf_audio_mixer_link_anchor();
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* a = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(a, true);
        mf_load();
        mf_init(a, on_status, on_data, "mixer bench", kFramework, "set_affinity=0", nullptr);
        return mf_get_global_context(kFramework);
    }();
    return ctx;
}

uint64_t thread_cpu_ns()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// One conference on one mixer: a producer and a consumer per entry.
struct conference
{
    explicit conference(mixer_t* m) : mixer(m)
    {
        producers.resize(kEntries);
        consumers.resize(kEntries);
        for (int i = 0; i < kEntries; i++) {
            audio_output_init(&producers[i]);
            audio_connect(&producers[i], mixer_get_input(m, i));
            audio_input_init(&consumers[i]);
            consumers[i].add_frame = [](void*, audioframe_t*) { return true; };
            audio_connect(mixer_get_output(m, i), &consumers[i]);
        }
    }
    ~conference()
    {
        for (int i = 0; i < kEntries; i++) {
            audio_disconnect(&producers[i]);
            audio_output_destroy(&producers[i]);
            audio_disconnect(mixer_get_output(mixer, i));
            audio_input_destroy(&consumers[i]);
        }
    }
    // One 20 ms block into every input: tones on the talking entries, silence elsewhere.
    void feed()
    {
        for (int i = 0; i < kEntries; i++) {
            audioframe_t* f = audioframe_create(nullptr, AS_S16, kBlock, nullptr);
            int16_t* s = audioframe_s16(f);
            for (int k = 0; k < kBlock; k++)
                s[k] = i < kTalking ? int16_t(std::lround(3000 * sin(2 * M_PI * (300.0 + 97.0 * i) *
                                                                       double(sample + uint64_t(k)) / kRate)))
                                    : 0;
            f->metadata.sample_rate = kRate;
            audio_output_add_frame_locked(&producers[i], f);
            audioframe_destroy(f);
        }
        sample += kBlock;
    }
    mixer_t* mixer;
    std::vector<audio_output_t> producers;
    std::vector<audio_input_t> consumers;
    uint64_t sample = 0;
};

// The object outside the framework's scheduling, its periodic run called here.
struct object_side
{
    object_side()
    {
        ctx = framework();
        object = std::make_unique<mf_object_t>();
        object->handle = 0x62;
        object->framework = ctx;
        snprintf(object->tag, sizeof(object->tag), "bench_mixer");
        mf_audio_mixer_create(ctx, object.get());
        c = std::make_unique<conference>(static_cast<mf_audio_mixer_context_t*>(object->state)->mixer);
    }
    ~object_side()
    {
        c.reset();
        mf_audio_mixer_destroy(ctx, object.get());
    }
    // Due now, as the framework's periodic pass calls it on time.
    void prepare() { due = mf_90khz_clock(ctx); }
    bool tick() { return mf_audio_mixer_periodic_run(ctx, object.get(), due) == 1800u; }
    uint64_t due = 0;
    mf_global_context* ctx;
    std::unique_ptr<mf_object_t> object;
    std::unique_ptr<conference> c;
};

struct bare_side
{
    bare_side()
    {
        m = mixer_create(mf_get_media_environment(framework()), "bench_bare");
        mixer_set_frame_size_ms(m, 20);
        c = std::make_unique<conference>(m);
    }
    ~bare_side()
    {
        c.reset();
        mixer_destroy(m);
    }
    void prepare() {}
    bool tick() { return mixer_run(m, true); }
    mixer_t* m;
    std::unique_ptr<conference> c;
};

template <typename Side>
void BM_MixerTick(benchmark::State& state)
{
    Side side;
    uint64_t mixed = 0;
    for (auto _ : state) {
        side.c->feed();
        side.prepare();
        const uint64_t t0 = thread_cpu_ns();
        mixed += side.tick() ? 1 : 0;
        state.SetIterationTime(double(thread_cpu_ns() - t0) * 1e-9);
    }
    if (mixed != uint64_t(state.iterations()))
        state.SkipWithError("a tick with every input fed mixed no frame");
    state.counters["entries"] = kEntries;
    state.counters["talking"] = kTalking;
}
BENCHMARK_TEMPLATE(BM_MixerTick, bare_side)->Name("BM_MixerTick/bare_mixer_run")->UseManualTime();
BENCHMARK_TEMPLATE(BM_MixerTick, object_side)->Name("BM_MixerTick/object_periodic_run")->UseManualTime();

// Both conferences side by side, ticked in alternating blocks so that
// cache and frequency drift fall on both alike.
void BM_MixerTickObjectOverBare(benchmark::State& state)
{
    object_side object;
    bare_side bare;
    uint64_t object_ns = 0, bare_ns = 0, ticks = 0;
    constexpr int kRound = 25;
    for (auto _ : state) {
        for (int i = 0; i < kRound; i++) {
            bare.c->feed();
            bare.prepare();
            uint64_t t0 = thread_cpu_ns();
            bare.tick();
            bare_ns += thread_cpu_ns() - t0;
            object.c->feed();
            object.prepare();
            t0 = thread_cpu_ns();
            object.tick();
            object_ns += thread_cpu_ns() - t0;
        }
        ticks += kRound;
    }
    state.counters["bare_us_per_tick"] = double(bare_ns) / double(ticks) / 1000.0;
    state.counters["object_us_per_tick"] = double(object_ns) / double(ticks) / 1000.0;
    state.counters["object_over_bare"] = double(object_ns) / double(bare_ns > 0 ? bare_ns : 1);
}
BENCHMARK(BM_MixerTickObjectOverBare)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
