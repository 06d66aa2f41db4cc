// Resampling throughput (input sample frames per second on one core):
// audioframe_resample on whole 20 ms frames and audioframe_resample_10ms on
// 10 ms blocks, beside bare SpeexDSP (quality 3, interleaved int) and
// libswresample's swr_convert with its default filter.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "media/audio/resampler/audioframe_resampler.h"
#include "media/media_common/media_environment/media_environment.h"

namespace {

// A 1 kHz sine at amplitude 8000, with the same value in every channel and the channels
// interleaved: frame i of channel c sits at index i*channels + c. For example, 960 stereo frames
// make 1920 values.
std::vector<int16_t> tone(int frames, int channels, int rate)
{
    std::vector<int16_t> v(size_t(frames) * size_t(channels));
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < channels; c++)
            v[size_t(i * channels + c)] = int16_t(8000 * sin(2 * M_PI * 1000 * i / double(rate)));
    return v;
}

// Each benchmark gets three rate pairs, in mono and in stereo: downsampling 48000 to 16000,
// upsampling 16000 to 48000, and the non-integer ratio 44100 to 48000. The arguments are read back
// as range(0) for the input rate, range(1) for the output rate and range(2) for the channel count.
void args(benchmark::internal::Benchmark* b)
{
    for (int ch : {1, 2}) {
        b->Args({48000, 16000, ch});
        b->Args({16000, 48000, ch});
        b->Args({44100, 48000, ch});
    }
}

// The same whole 20 ms frame is resampled on every iteration, and each output frame is destroyed
// inside the loop, so that freeing is timed too.
void BM_AudioframeResampleFrame(benchmark::State& state)
{
    const int in_rate = int(state.range(0));
    const int out_rate = int(state.range(1));
    const int ch = int(state.range(2));
    zq_media_get_default_media_environment();
    audioframe_resampler_t* r = audioframe_resampler_create(nullptr, "bench");
    audioframe_allocator_cache_t* cache = audioframe_allocator_cache_create(nullptr, "bench");
    // Frames in 20 ms: 48000/50 = 960, 44100/50 = 882 and 16000/50 = 320. These input frames are
    // what SetItemsProcessed counts.
    const int n = in_rate / 50;
    std::vector<int16_t> in = tone(n, ch, in_rate);
    audioframe_t* f = audioframe_create_from_s16(nullptr, in.data(), n, ch, nullptr);
    f->metadata.sample_rate = uint32_t(in_rate);
    for (auto _ : state) {
        audioframe_t* g = audioframe_resample(r, f, uint32_t(out_rate), cache);
        benchmark::DoNotOptimize(g->samples);
        audioframe_destroy(g);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    audioframe_destroy(f);
    audioframe_allocator_cache_destroy(cache);
    audioframe_resampler_destroy(r);
}

// Works on 10 ms blocks of in_rate/100 frames, for example 441 frames at 44100. The same input
// block is passed again on every iteration into a reused output buffer.
void BM_AudioframeResample10ms(benchmark::State& state)
{
    const int in_rate = int(state.range(0));
    const int out_rate = int(state.range(1));
    const int ch = int(state.range(2));
    zq_media_get_default_media_environment();
    audioframe_resampler_t* r = audioframe_resampler_create(nullptr, "bench");
    std::vector<int16_t> in = tone(in_rate / 100, ch, in_rate);
    // Four frames per channel of room beyond the nominal output, for example (480 + 4) * ch values
    // at 48000.
    std::vector<int16_t> out(size_t(out_rate / 100 + 4) * size_t(ch));
    for (auto _ : state) {
        benchmark::DoNotOptimize(audioframe_resample_10ms(r, in.data(), in_rate, out.data(), out_rate, ch));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (in_rate / 100));
    audioframe_resampler_destroy(r);
}

void BM_SpeexBare(benchmark::State& state)
{
    const int in_rate = int(state.range(0));
    const int out_rate = int(state.range(1));
    const int ch = int(state.range(2));
    int err = 0;
    // Quality 3 on an interleaved resampler with ch channels; the error code in err is not read.
    SpeexResamplerState* s = speex_resampler_init(uint32_t(ch), uint32_t(in_rate), uint32_t(out_rate), 3, &err);
    std::vector<int16_t> in = tone(in_rate / 100, ch, in_rate);
    std::vector<int16_t> out(size_t(out_rate / 100 + 4) * size_t(ch));
    for (auto _ : state) {
        // Both lengths are set again on every pass, because the call overwrites them with the
        // frames it consumed and wrote. Only out_rate/100 of the buffer's room is offered.
        spx_uint32_t il = uint32_t(in_rate / 100);
        spx_uint32_t ol = uint32_t(out_rate / 100);
        speex_resampler_process_interleaved_int(s, in.data(), &il, out.data(), &ol);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (in_rate / 100));
    speex_resampler_destroy(s);
}

void BM_Swresample(benchmark::State& state)
{
    const int in_rate = int(state.range(0));
    const int out_rate = int(state.range(1));
    const int ch = int(state.range(2));
    AVChannelLayout layout;
    av_channel_layout_default(&layout, ch);
    SwrContext* swr = nullptr;
    // The output layout, format and rate come first, then the input ones. Both sides share the
    // default layout for ch channels and S16, so only the rate changes.
    swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, out_rate, &layout, AV_SAMPLE_FMT_S16, in_rate, 0, nullptr);
    swr_init(swr);
    std::vector<int16_t> in = tone(in_rate / 100, ch, in_rate);
    std::vector<int16_t> out(size_t(out_rate / 100 + 64) * size_t(ch));
    for (auto _ : state) {
        const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data());
        uint8_t* dst = reinterpret_cast<uint8_t*>(out.data());
        // The output capacity out_rate/100 + 64 leaves room for samples the filter held back from
        // the previous call.
        benchmark::DoNotOptimize(swr_convert(swr, &dst, out_rate / 100 + 64, &src, in_rate / 100));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (in_rate / 100));
    swr_free(&swr);
}

} // namespace

// Each of the four benchmarks runs the six argument sets from args, 24 cases in all.
BENCHMARK(BM_AudioframeResampleFrame)->Apply(args);
BENCHMARK(BM_AudioframeResample10ms)->Apply(args);
BENCHMARK(BM_SpeexBare)->Apply(args);
BENCHMARK(BM_Swresample)->Apply(args);
