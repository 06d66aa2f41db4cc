// Single-thread H.264 decoding speed: our decoder, libavcodec (one thread)
// and openh264's decoder on the same streams, made by x264 at start-up:
// 1080p High CABAC (about 8 Mbit/s), 720p CAVLC baseline and CIF Main CABAC.
// Each iteration decodes the whole stream; frames per second are reported.
// BM_Paired runs ours and libavcodec in turn and reports their CPU-time ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <wels/codec_api.h>

#include "bench/bench_h264_streams.h"
#include "media/video/h264/h264_decoder.h"

namespace {

using namespace bench_h264;

struct Stream
{
    Bytes data;
    int frames = 0;
};

const Stream& stream(int which)
{
    static Stream streams[3];
    static bool made[3];
    struct Recipe
    {
        const char* size;
        int frames;
        const char* options;
    };
    static const Recipe recipes[3] = {
        {"1920x1080", 60, "--profile high --preset medium --bitrate 8000"},
        {"1280x720", 90, "--profile baseline --bitrate 3000"},
        {"352x288", 150, "--profile main --bitrate 800"},
    };
    if (!made[which]) {
        made[which] = true;
        const Recipe& r = recipes[which];
        streams[which].data = make_stream("bench_h264_", r.size, r.frames, r.options);
        if (!streams[which].data.empty())
            streams[which].frames = r.frames;
    }
    return streams[which];
}

void count_output(void* context, video_decoder_output_t* out)
{
    if (out->picture)
        ++*static_cast<int*>(context);
}

void decode_ours(const Stream& s, int* shown)
{
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = count_output;
    p.callback_context = shown;
    p.reference_mode = 1;
    p.codec_name = "h264";
    p.decoder_name = "bench";
    void* d = h264_decoder_fns.create(&p);
    video_decoder_input_t in{s.data.data(), int(s.data.size()), nullptr};
    h264_decoder_fns.decode(d, &in);
    h264_decoder_fns.destroy(d);
}

void BM_Ours(benchmark::State& state)
{
    const Stream& s = stream(int(state.range(0)));
    if (s.data.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    int shown = 0;
    for (auto _ : state)
        decode_ours(s, &shown);
    state.counters["fps"] = benchmark::Counter(double(s.frames) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["shown"] = double(shown) / double(state.iterations());
}

void BM_Libavcodec(benchmark::State& state)
{
    const Stream& s = stream(int(state.range(0)));
    if (s.data.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    Bytes padded = s.data;
    padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    for (auto _ : state) {
        avcodec_decode_stream(codec, pkt, frame, padded, s.data.size());
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    state.counters["fps"] = benchmark::Counter(double(s.frames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OpenH264(benchmark::State& state)
{
    const Stream& s = stream(int(state.range(0)));
    if (s.data.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    for (auto _ : state) {
        ISVCDecoder* d = nullptr;
        WelsCreateDecoder(&d);
        SDecodingParam param{};
        param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        d->Initialize(&param);
        uint8_t* planes[3];
        SBufferInfo info{};
        d->DecodeFrameNoDelay(s.data.data(), int(s.data.size()), planes, &info);
        d->Uninitialize();
        WelsDestroyDecoder(d);
    }
    state.counters["fps"] = benchmark::Counter(double(s.frames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

double thread_cpu_ms()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Both decoders in every iteration, in alternating order, each timed by the
// thread's CPU clock: on a shared machine the load changes between the
// separate benchmarks above, while both halves of a pair see the same one.
// ours_over_libavcodec is the ratio of the summed times.
void BM_Paired(benchmark::State& state)
{
    const Stream& s = stream(int(state.range(0)));
    if (s.data.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    Bytes padded = s.data;
    padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    int shown = 0;
    double ours = 0, theirs = 0;
    bool ours_first = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; k++) {
            const double t0 = thread_cpu_ms();
            if (ours_first == (k == 0)) {
                decode_ours(s, &shown);
                ours += thread_cpu_ms() - t0;
            } else {
                avcodec_decode_stream(codec, pkt, frame, padded, s.data.size());
                theirs += thread_cpu_ms() - t0;
            }
        }
        ours_first = !ours_first;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    const double n = double(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["libavcodec_ms"] = theirs / n;
    state.counters["ours_over_libavcodec"] = theirs > 0 ? ours / theirs : 0;
}

} // namespace

// 0: 1080p High CABAC, 1: 720p CAVLC baseline, 2: CIF Main CABAC.
BENCHMARK(BM_Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libavcodec)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Paired)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenH264)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
