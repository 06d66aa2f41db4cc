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

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/video/h264/h264_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Stream
{
    Bytes data;
    int frames = 0;
};

Bytes read_file(const std::string& path)
{
    Bytes b;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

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
        char dir[] = "/tmp/bench_h264_XXXXXX";
        if (!mkdtemp(dir))
            return streams[which];
        const std::string y4m = std::string(dir) + "/src.y4m", out = std::string(dir) + "/out.264";
        const std::string make = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i \"testsrc2=size=") +
                                 r.size + ":rate=30,noise=alls=12:allf=t\" -frames:v " + std::to_string(r.frames) +
                                 " -pix_fmt yuv420p " + y4m + " && x264 --quiet --threads 1 --bframes 0 " +
                                 r.options + " -o " + out + " " + y4m + " 2>/dev/null";
        if (system(make.c_str()) == 0) {
            streams[which].data = read_file(out);
            streams[which].frames = r.frames;
        }
        const std::string cleanup = std::string("rm -rf ") + dir;
        (void)system(cleanup.c_str());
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
        AVCodecContext* c = avcodec_alloc_context3(codec);
        c->thread_count = 1;
        avcodec_open2(c, codec, nullptr);
        // Split into access units by the parser, as a demuxer would.
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        const uint8_t* at = padded.data();
        int left = int(s.data.size());
        while (left > 0) {
            uint8_t* out = nullptr;
            int out_size = 0;
            const int used = av_parser_parse2(parser, c, &out, &out_size, at, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            at += used;
            left -= used;
            if (out_size > 0) {
                pkt->data = out;
                pkt->size = out_size;
                avcodec_send_packet(c, pkt);
                while (avcodec_receive_frame(c, frame) == 0)
                    av_frame_unref(frame);
            }
        }
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse2(parser, c, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (out_size > 0) {
            pkt->data = out;
            pkt->size = out_size;
            avcodec_send_packet(c, pkt);
        }
        av_parser_close(parser);
        avcodec_send_packet(c, nullptr);
        while (avcodec_receive_frame(c, frame) == 0)
            av_frame_unref(frame);
        avcodec_free_context(&c);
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
