// The parse-only H.264 parser beside libavcodec's single-thread decoding of
// the same 1080p High CABAC stream (about 8 Mbit/s, made by x264 at
// start-up). The parser reads the stream as RTP packets (single NAL units
// and FU-A fragments of at most 1400 bytes) gathered into one RTP-format
// picture per frame, as a passthrough source hands them over; libavcodec
// decodes the Annex B stream. Each iteration reads the whole stream; frames
// per second are reported.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_h264_streams.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/h264/h264_parser.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using namespace bench_h264;

constexpr int kFrames = 60;

const Bytes& stream()
{
    static Bytes data;
    static bool made = false;
    if (!made) {
        made = true;
        data = make_stream("bench_h264_parse_", "1920x1080", kFrames,
                           "--profile high --preset medium --weightp 0 --bitrate 8000");
    }
    return data;
}

// RTP payloads per frame: a slice starting at macroblock 0 opens a frame.
std::vector<std::vector<Bytes>> payloads_per_frame(const Bytes& s)
{
    std::vector<std::pair<size_t, size_t>> units;
    size_t i = 0, start = 0;
    bool open = false;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (open) {
                size_t end = i;
                while (end > start && s[end - 1] == 0)
                    end--;
                units.emplace_back(start, end);
            }
            start = i + 3;
            open = true;
            i += 3;
        } else {
            i++;
        }
    }
    if (open)
        units.emplace_back(start, s.size());
    std::vector<std::vector<Bytes>> frames;
    std::vector<Bytes> current;
    bool current_has_slice = false;
    for (auto [b, e] : units) {
        if (e <= b)
            continue;
        const int type = s[b] & 0x1f;
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice 0 is the single bit 1 right after the header.
        if (slice && e > b + 1 && (s[b + 1] & 0x80) && current_has_slice) {
            frames.push_back(std::move(current));
            current.clear();
            current_has_slice = false;
        }
        current_has_slice |= slice;
        const size_t n = e - b;
        if (n <= 1400) {
            current.emplace_back(s.begin() + long(b), s.begin() + long(e));
            continue;
        }
        for (size_t at = 1; at < n; at += 1398) {
            const size_t len = std::min<size_t>(1398, n - at);
            Bytes fu = {uint8_t((s[b] & 0xe0) | 28),
                        uint8_t((s[b] & 0x1f) | (at == 1 ? 0x80 : 0) | (at + len == n ? 0x40 : 0))};
            fu.insert(fu.end(), s.begin() + long(b + at), s.begin() + long(b + at + len));
            current.push_back(std::move(fu));
        }
    }
    if (!current.empty())
        frames.push_back(std::move(current));
    return frames;
}

void BM_Parser(benchmark::State& state)
{
    const auto frames = payloads_per_frame(stream());
    if (frames.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    int hinted = 0;
    for (auto _ : state) {
        h264_parser_t* parser = h264_parser_create(nullptr, nullptr, nullptr);
        uint16_t sequence = 0;
        uint32_t timestamp = 9000;
        uint64_t arrival = 1000000;
        bool keyframe = false;
        for (const auto& frame : frames) {
            // Building the packets and the picture is the source's work, not the parser's.
            state.PauseTiming();
            videosurface* picture = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RTP, 64, 64, 0);
            auto* block = static_cast<videosurface_rtp_block*>(picture->mem);
            for (const Bytes& p : frame) {
                rtp_packet* pkt = rtp_packet_create(nullptr, 96, 0, sequence++, timestamp, 0x1234, p.data(),
                                                    int32_t(p.size()), nullptr, 0);
                pkt->x_timestamp = timestamp;
                pkt->handover_time = arrival += 30;
                block->packets[block->num_packets++] = pkt;
            }
            state.ResumeTiming();
            h264_parse(parser, picture, &keyframe);
            state.PauseTiming();
            hinted += picture->mh != nullptr;
            videosurface_destroy(picture);
            timestamp += 3000;
            state.ResumeTiming();
        }
        h264_parser_destroy(parser);
    }
    if (hinted != int(state.iterations()) * kFrames)
        state.SkipWithError("frames without hints");
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Libavcodec(benchmark::State& state)
{
    const Bytes& s = stream();
    if (s.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    Bytes padded = s;
    padded.resize(padded.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    for (auto _ : state) {
        avcodec_decode_stream(codec, pkt, frame, padded, s.size());
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    state.counters["fps"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

BENCHMARK(BM_Parser)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Libavcodec)->Unit(benchmark::kMillisecond)->UseRealTime();
