#pragma once
// The H.264 benchmarks' streams, made by x264 from ffmpeg's noisy test
// pictures at start-up, and libavcodec's single-thread decoding of a whole
// Annex B stream as the reference beside ours.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace bench_h264 {

using Bytes = std::vector<uint8_t>;

inline Bytes read_file(const std::string& path)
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

// `frames` 30 fps testsrc2 pictures of `size` ("1920x1080") with noise,
// coded by one x264 thread without B frames and with `x264_options`; empty
// when ffmpeg or x264 fails. The work directory is /tmp/<prefix>XXXXXX.
inline Bytes make_stream(const char* prefix, const std::string& size, int frames, const std::string& x264_options)
{
    Bytes data;
    std::string dir = std::string("/tmp/") + prefix + "XXXXXX";
    if (!mkdtemp(dir.data()))
        return data;
    const std::string y4m = dir + "/src.y4m", out = dir + "/out.264";
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"testsrc2=size=" + size +
                             ":rate=30,noise=alls=12:allf=t\" -frames:v " + std::to_string(frames) +
                             " -pix_fmt yuv420p " + y4m + " && x264 --quiet --threads 1 --bframes 0 " + x264_options +
                             " -o " + out + " " + y4m + " 2>/dev/null";
    if (system(make.c_str()) == 0)
        data = read_file(out);
    const std::string cleanup = "rm -rf " + dir;
    (void)system(cleanup.c_str());
    return data;
}

// Decodes the first `size` bytes of `padded` (the stream followed by
// AV_INPUT_BUFFER_PADDING_SIZE zeros) with a fresh one-thread decoder,
// split into access units by libavcodec's parser as a demuxer would.
inline void avcodec_decode_stream(const AVCodec* codec, AVPacket* pkt, AVFrame* frame, const Bytes& padded,
                                  size_t size)
{
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    avcodec_open2(c, codec, nullptr);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    const uint8_t* at = padded.data();
    int left = int(size);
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

} // namespace bench_h264
