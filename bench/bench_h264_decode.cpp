// Single-thread H.264 decoding speed: our decoder, libavcodec (one thread)
// and openh264's decoder on the same streams, made by x264 at start-up:
// 1080p High CABAC (about 8 Mbit/s), 720p CAVLC baseline and CIF Main CABAC.
// Each iteration decodes the whole stream; frames per second are reported.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

void BM_Ours(benchmark::State& state)
{
    const Stream& s = stream(int(state.range(0)));
    if (s.data.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    int shown = 0;
    for (auto _ : state) {
        video_decoder_parameters_t p;
        memset(&p, 0, sizeof p);
        p.output_callback = count_output;
        p.callback_context = &shown;
        p.reference_mode = 1;
        p.codec_name = "h264";
        p.decoder_name = "bench";
        void* d = h264_decoder_fns.create(&p);
        video_decoder_input_t in{s.data.data(), int(s.data.size()), nullptr};
        h264_decoder_fns.decode(d, &in);
        h264_decoder_fns.destroy(d);
    }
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

} // namespace

// 0: 1080p High CABAC, 1: 720p CAVLC baseline, 2: CIF Main CABAC.
BENCHMARK(BM_Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libavcodec)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenH264)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
