// The parse-only parser against the full decoder and libavcodec: x264
// streams (both entropy modes, both transform sizes, all partitionings,
// several references, several slices) are packetised into RTP, gathered into
// one RTP-format picture per frame and parsed. Every macroblock's kind and
// vector must equal our decoder's motion hints, kind and QP libavcodec's
// macroblock map, and the vectors of 16x16 and skipped macroblocks the
// vectors libavcodec exports.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/motion_vector.h>
}

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_parser.h"
#include "media/video/h264/h264_parser_internal.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t read_ue(const Bytes& rbsp, size_t* bit)
{
    auto read = [&]() {
        const int v = *bit / 8 < rbsp.size() ? (rbsp[*bit / 8] >> (7 - *bit % 8)) & 1 : 1;
        (*bit)++;
        return v;
    };
    int zeros = 0;
    while (read() == 0 && zeros < 32)
        zeros++;
    uint32_t v = 1;
    for (int i = 0; i < zeros; i++)
        v = (v << 1) | uint32_t(read());
    return v - 1;
}

bool is_slice(const Bytes& nal) { return (nal[0] & 0x1f) == 1 || (nal[0] & 0x1f) == 5; }

uint32_t first_mb_of(const Bytes& nal)
{
    size_t bit = 8;
    return read_ue(h264_trace::unescape(nal), &bit);
}

// NAL units per frame: a slice starting at macroblock 0 opens a frame; the
// units in front of it (parameter sets, SEI) travel with it.
std::vector<std::vector<Bytes>> frames_of(const Bytes& stream)
{
    std::vector<std::vector<Bytes>> frames;
    std::vector<Bytes> current;
    for (auto& nal : h264_trace::split_nals(stream)) {
        if (nal.empty())
            continue;
        const bool starts = is_slice(nal) && first_mb_of(nal) == 0;
        if (starts) {
            bool has_slice = false;
            for (auto& n : current)
                has_slice |= is_slice(n);
            if (has_slice) {
                // Trailing non-slice units belong to the next frame.
                std::vector<Bytes> carry;
                while (!current.empty() && !is_slice(current.back())) {
                    carry.insert(carry.begin(), current.back());
                    current.pop_back();
                }
                frames.push_back(std::move(current));
                current = std::move(carry);
            }
        }
        current.push_back(nal);
    }
    if (!current.empty())
        frames.push_back(std::move(current));
    return frames;
}

struct Rtp
{
    uint16_t sequence = 1000;
    uint32_t ssrc = 0x5eed;
    uint64_t arrival = 1000000;
    int max_payload = 1100;

    rtp_packet* packet(const Bytes& payload, bool marker, uint32_t timestamp)
    {
        rtp_packet* p = rtp_packet_create(nullptr, 96, marker ? 1 : 0, sequence++, timestamp, ssrc, payload.data(),
                                          int32_t(payload.size()), nullptr, 0);
        p->x_timestamp = timestamp;
        p->handover_time = arrival;
        arrival += 300;
        return p;
    }

    // Parameter sets in one STAP-A, large units as FU-A fragments, the rest
    // as single NAL unit packets.
    std::vector<rtp_packet*> packets(const std::vector<Bytes>& frame, uint32_t timestamp)
    {
        std::vector<rtp_packet*> out;
        Bytes stap = {0x78};
        for (const Bytes& nal : frame)
            if ((nal[0] & 0x1f) == 7 || (nal[0] & 0x1f) == 8) {
                stap.push_back(uint8_t(nal.size() >> 8));
                stap.push_back(uint8_t(nal.size()));
                stap.insert(stap.end(), nal.begin(), nal.end());
            }
        if (stap.size() > 1)
            out.push_back(packet(stap, false, timestamp));
        for (size_t i = 0; i < frame.size(); i++) {
            const Bytes& nal = frame[i];
            if ((nal[0] & 0x1f) == 7 || (nal[0] & 0x1f) == 8)
                continue;
            const bool last = i + 1 == frame.size();
            if (int(nal.size()) <= max_payload) {
                out.push_back(packet(nal, last, timestamp));
                continue;
            }
            for (size_t at = 1; at < nal.size(); at += size_t(max_payload)) {
                const size_t n = std::min(size_t(max_payload), nal.size() - at);
                Bytes fu = {uint8_t((nal[0] & 0xe0) | 28),
                            uint8_t((nal[0] & 0x1f) | (at == 1 ? 0x80 : 0) | (at + n == nal.size() ? 0x40 : 0))};
                fu.insert(fu.end(), nal.begin() + long(at), nal.begin() + long(at + n));
                out.push_back(packet(fu, last && at + n == nal.size(), timestamp));
            }
        }
        return out;
    }
};

// An RTP-format picture holding the packets (it takes them over).
videosurface* rtp_picture(const std::vector<rtp_packet*>& packets)
{
    videosurface* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RTP, 64, 64, 0);
    auto* block = static_cast<videosurface_rtp_block*>(s->mem);
    for (rtp_packet* p : packets)
        block->packets[block->num_packets++] = p;
    return s;
}

struct Hints
{
    bool present = false;
    std::vector<mhint_mb_t> mbs;
    bool intra = false, reference = false;
    uint64_t sample_time = 0, reference_time = 0;
};

Hints take_hints(videosurface* s)
{
    Hints h;
    if (s->mh) {
        h.present = true;
        h.mbs.assign(s->mh->macroblocks, s->mh->macroblocks + s->mh->num_mbs);
        h.intra = s->mh->intra_frame;
        h.reference = s->mh->is_reference;
        h.sample_time = s->mh->surface_sample_time;
        h.reference_time = s->mh->reference_sample_time;
    }
    videosurface_destroy(s);
    return h;
}

struct Ended
{
    std::vector<h264_parser_output_t> reports;
    static void output(void* context, h264_parser_output_t* out)
    {
        static_cast<Ended*>(context)->reports.push_back(*out);
    }
};

// One RTP-format picture per frame, timestamps 3000 apart.
std::vector<Hints> parse_frames(const Bytes& stream, Ended* ended = nullptr, int max_payload = 1100)
{
    h264_parser_t* parser = h264_parser_create(nullptr, ended ? Ended::output : nullptr, ended);
    Rtp rtp;
    rtp.max_payload = max_payload;
    std::vector<Hints> out;
    uint32_t timestamp = 9000;
    for (const auto& frame : frames_of(stream)) {
        bool keyframe = false;
        videosurface* s = rtp_picture(rtp.packets(frame, timestamp));
        h264_parse(parser, s, &keyframe);
        EXPECT_FALSE(keyframe);
        out.push_back(take_hints(s));
        timestamp += 3000;
    }
    h264_parser_destroy(parser);
    return out;
}

struct DecoderHints
{
    std::vector<Hints> frames;
    static void output(void* context, video_decoder_output_t* out)
    {
        if (out->no_picture || !out->picture)
            return;
        Hints h;
        if (const mhint* mh = out->picture->mh) {
            h.present = true;
            h.mbs.assign(mh->macroblocks, mh->macroblocks + mh->num_mbs);
        }
        static_cast<DecoderHints*>(context)->frames.push_back(h);
    }
};

std::vector<Hints> decoder_hints(const Bytes& stream)
{
    DecoderHints c;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = DecoderHints::output;
    p.callback_context = &c;
    p.reference_mode = 1;
    p.codec_name = "h264";
    p.decoder_name = "parser test";
    void* d = h264_decoder_fns.create(&p);
    video_decoder_input_t in{stream.data(), int(stream.size()), nullptr};
    h264_decoder_fns.decode(d, &in);
    h264_decoder_fns.destroy(d);
    return c.frames;
}

// libavcodec's macroblock map (-debug qp+mb_type): QP, kind and split signs.
struct RefMb
{
    int qp;
    char kind, split;
};

std::vector<std::vector<RefMb>> reference_map(const std::string& path, int w_mbs, int h_mbs, size_t pictures)
{
    const std::string log =
        h264_trace::run_capture("ffmpeg -nostdin -threads 1 -debug qp+mb_type -i " + path + " -f null - 2>&1");
    std::vector<std::vector<RefMb>> all;
    size_t pos = 0;
    while ((pos = log.find("New frame", pos)) != std::string::npos) {
        std::vector<RefMb> mbs;
        size_t line = log.find('\n', pos) + 1;
        int rows = 0;
        while (rows < h_mbs && line < log.size()) {
            const size_t end = log.find('\n', line);
            const std::string text = log.substr(line, end - line);
            line = end + 1;
            const size_t body = text.find("] ");
            if (text.rfind("[h264", 0) != 0 || body == std::string::npos || text.size() - body - 2 != size_t(5 * w_mbs))
                continue;
            for (int x = 0; x < w_mbs; x++) {
                const char* mb = text.c_str() + body + 2 + 5 * x;
                mbs.push_back(RefMb{atoi(std::string(mb, 2).c_str()), mb[2], mb[3]});
            }
            rows++;
        }
        all.push_back(mbs);
        pos = line;
    }
    // The probe decodes the first pictures once more before the run.
    if (all.size() > pictures)
        all.erase(all.begin(), all.end() - long(pictures));
    return all;
}

// libavcodec's sign for one of our hint modes.
std::string sign_of(uint8_t mode)
{
    switch (mode) {
    case 0: return "P ";
    case 1:
    case 2: return "S ";
    case 3: return "> ";
    case 4:
    case 10: return "i ";
    case 5: return "I ";
    case 6: return ">|";
    case 7: return ">-";
    case 8: return ">+";
    default: return "? ";
    }
}

// Vectors libavcodec exports for its 16x16 partitions, per macroblock index.
std::vector<std::map<int, std::pair<int, int>>> exported_vectors(const std::vector<std::vector<Bytes>>& frames,
                                                                 int w_mbs)
{
    std::vector<std::map<int, std::pair<int, int>>> out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags2 |= AV_CODEC_FLAG2_EXPORT_MVS;
    if (avcodec_open2(ctx, codec, nullptr) < 0)
        return out;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            std::map<int, std::pair<int, int>> mvs;
            if (const AVFrameSideData* sd = av_frame_get_side_data(frame, AV_FRAME_DATA_MOTION_VECTORS)) {
                const auto* v = reinterpret_cast<const AVMotionVector*>(sd->data);
                for (size_t i = 0; i < sd->size / sizeof(AVMotionVector); i++)
                    if (v[i].w == 16 && v[i].h == 16 && v[i].motion_scale == 4)
                        mvs[(v[i].dst_y / 16) * w_mbs + v[i].dst_x / 16] = {v[i].motion_x, v[i].motion_y};
            }
            out.push_back(std::move(mvs));
            av_frame_unref(frame);
        }
    };
    for (const auto& f : frames) {
        Bytes au;
        for (const Bytes& nal : f) {
            au.insert(au.end(), {0, 0, 0, 1});
            au.insert(au.end(), nal.begin(), nal.end());
        }
        av_new_packet(pkt, int(au.size()));
        memcpy(pkt->data, au.data(), au.size());
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

class H264Parser : public ::testing::Test
{
public:
    static void SetUpTestSuite() { dir_ = h264_trace::make_temp_dir(); }
    static void TearDownTestSuite()
    {
        if (!getenv("H264_TEST_KEEP"))
            h264_trace::remove_dir(dir_);
    }

    static std::string source(const std::string& size, int frames)
    {
        const std::string y4m = dir_ + "/src_" + size + "_" + std::to_string(frames) + ".y4m";
        h264_trace::run_capture("test -f " + y4m + " || ffmpeg -nostdin -loglevel error -y -f lavfi -i \"testsrc2=size=" +
                                size + ":rate=30,noise=alls=12:allf=t\" -frames:v " + std::to_string(frames) +
                                " -pix_fmt yuv420p " + y4m);
        return y4m;
    }

    static std::string encode(const std::string& name, const std::string& y4m, const std::string& options)
    {
        const std::string out = dir_ + "/" + name + ".264";
        h264_trace::run_capture("x264 --quiet --threads 1 --bframes 0 " + options + " -o " + out + " " + y4m + " 2>&1");
        return out;
    }

    static std::string dir_;
};

std::string H264Parser::dir_;

} // namespace

TEST_F(H264Parser, HintsEqualTheDecoderAndTheReferenceDecoder)
{
    struct Case
    {
        const char* name;
        const char* options;
    };
    const Case cases[] = {
        {"baseline", "--profile baseline --qp 26"},
        {"baseline_slices", "--profile baseline --crf 22 --slices 4 --ref 2"},
        {"main_refs", "--profile main --crf 24 --ref 3 --weightp 0"},
        {"main_slices", "--profile main --crf 30 --slices 3 --keyint 4 --weightp 0"},
        {"high_all_partitions", "--profile high --crf 20 --partitions all --ref 2 --weightp 0"},
        {"high_cavlc", "--profile high --no-cabac --crf 22 --partitions all --ref 3 --weightp 0"},
        {"high_still", "--profile high --qp 40 --partitions all --weightp 0"},
        {"weighted", "--profile main --crf 26 --weightp 1 --ref 2"},
    };
    const int w_mbs = 11, h_mbs = 9, count = 8;
    const std::string y4m = source("176x144", count);
    uint32_t modes_seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = encode(c.name, y4m, c.options);
        const Bytes stream = h264_trace::read_file(path);
        ASSERT_FALSE(stream.empty());
        Ended ended;
        const auto parsed = parse_frames(stream, &ended);
        const auto decoded = decoder_hints(stream);
        const auto ref = reference_map(path, w_mbs, h_mbs, count);
        const auto vectors = exported_vectors(frames_of(stream), w_mbs);
        ASSERT_EQ(parsed.size(), size_t(count));
        ASSERT_EQ(decoded.size(), size_t(count));
        ASSERT_EQ(ref.size(), size_t(count));
        ASSERT_EQ(vectors.size(), size_t(count));
        ASSERT_EQ(ended.reports.size(), size_t(count));
        for (int f = 0; f < count; f++) {
            SCOPED_TRACE("frame " + std::to_string(f));
            EXPECT_EQ(ended.reports[size_t(f)].frame, 1);
            EXPECT_EQ(ended.reports[size_t(f)].error, 0u);
            ASSERT_TRUE(parsed[size_t(f)].present);
            ASSERT_TRUE(decoded[size_t(f)].present);
            ASSERT_EQ(parsed[size_t(f)].mbs.size(), size_t(w_mbs * h_mbs));
            ASSERT_EQ(decoded[size_t(f)].mbs.size(), size_t(w_mbs * h_mbs));
            ASSERT_EQ(ref[size_t(f)].size(), size_t(w_mbs * h_mbs));
            for (int i = 0; i < w_mbs * h_mbs; i++) {
                const mhint_mb_t& p = parsed[size_t(f)].mbs[size_t(i)];
                const mhint_mb_t& d = decoded[size_t(f)].mbs[size_t(i)];
                const RefMb& r = ref[size_t(f)][size_t(i)];
                SCOPED_TRACE("macroblock " + std::to_string(i));
                modes_seen |= 1u << p.mode;
                EXPECT_EQ(p.flags, MHINT_MB_FLAG_DESCRIBED);
                EXPECT_EQ(p.mode, d.mode);
                EXPECT_EQ(p.extra1, d.extra1);
                EXPECT_EQ(p.mv_x, d.mv_x);
                EXPECT_EQ(p.mv_y, d.mv_y);
                EXPECT_EQ(sign_of(p.mode), std::string(1, r.kind) + r.split);
                if (p.mode != 0)
                    EXPECT_EQ(p.extra0, r.qp);
                if (p.mode >= 1 && p.mode <= 3) {
                    const auto it = vectors[size_t(f)].find(i);
                    ASSERT_NE(it, vectors[size_t(f)].end());
                    EXPECT_EQ(p.mv_x, it->second.first);
                    EXPECT_EQ(p.mv_y, it->second.second);
                }
            }
        }
    }
    // Every kind of macroblock but I_PCM showed up across the streams.
    for (int mode : {1, 2, 3, 4, 5, 6, 7, 8, 10})
        EXPECT_TRUE(modes_seen & (1u << mode)) << "mode " << mode;
}

namespace {

// A parser fed with RTP-format pictures, and the frame reports it gives.
struct Feeder
{
    h264_parser_t* parser = h264_parser_create(nullptr, Ended::output, &ended);
    Ended ended;
    Rtp rtp;
    bool keyframe = false;
    ~Feeder()
    {
        if (parser)
            h264_parser_destroy(parser);
    }
    Hints picture(const std::vector<rtp_packet*>& packets)
    {
        videosurface* s = rtp_picture(packets);
        h264_parse(parser, s, &keyframe);
        return take_hints(s);
    }
    Hints frame(const std::vector<Bytes>& nals, uint32_t timestamp) { return picture(rtp.packets(nals, timestamp)); }
};

std::vector<Bytes> slices_of(const std::vector<Bytes>& frame)
{
    std::vector<Bytes> out;
    for (const Bytes& nal : frame)
        if (is_slice(nal))
            out.push_back(nal);
    return out;
}

} // namespace

// The stream resets on an SSRC change and on an arrival step of more than
// 270000 ticks either way: the parameter sets go, so the next P frame names
// a picture parameter set that is not held and the caller hears of it.
TEST_F(H264Parser, ArrivalJumpsAndSsrcChangesResetTheStream)
{
    const auto frames = frames_of(h264_trace::read_file(encode("reset", source("64x64", 4), "--profile baseline")));
    ASSERT_EQ(frames.size(), 4u);
    struct Case
    {
        const char* name;
        int64_t arrival_step;
        bool new_ssrc;
        bool resets;
    };
    const Case cases[] = {
        {"270000 later", 270000, false, false},
        {"270001 later", 270001, false, true},
        {"270000 earlier", -270000, false, false},
        {"270001 earlier", -270001, false, true},
        {"new ssrc", 300, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feed;
        EXPECT_TRUE(feed.frame(frames[0], 9000).present);
        feed.rtp.arrival = feed.rtp.arrival - 300 + uint64_t(c.arrival_step);
        if (c.new_ssrc)
            feed.rtp.ssrc++;
        const Hints h = feed.frame(frames[1], 12000);
        EXPECT_EQ(h.present, !c.resets);
        EXPECT_EQ(feed.keyframe, c.resets);
    }
}

// Hints go to the picture during whose packets their frame ended: the last
// of two, none to a picture that ends no frame, and a frame cut by a new
// SSRC or by the next frame's first slice ends damaged and gives none.
TEST_F(H264Parser, HintsFollowTheFramesThatEndedClean)
{
    const auto frames =
        frames_of(h264_trace::read_file(encode("two_slices", source("64x64", 6), "--profile baseline --slices 2")));
    ASSERT_EQ(frames.size(), 6u);
    Feeder feed;
    // Frames 0 and 1 in one picture: the hints of frame 1.
    std::vector<rtp_packet*> both = feed.rtp.packets(frames[0], 9000);
    for (rtp_packet* p : feed.rtp.packets(frames[1], 12000))
        both.push_back(p);
    Hints h = feed.picture(both);
    ASSERT_TRUE(h.present);
    EXPECT_EQ(h.sample_time, 12000u);
    EXPECT_FALSE(h.intra);
    EXPECT_TRUE(h.reference);
    EXPECT_EQ(h.reference_time, 9000u);
    // Frame 2 split over two pictures: the first gets nothing.
    const auto slices = slices_of(frames[2]);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_FALSE(feed.frame({slices[0]}, 15000).present);
    h = feed.frame({slices[1]}, 15000);
    ASSERT_TRUE(h.present);
    EXPECT_EQ(h.sample_time, 15000u);
    EXPECT_EQ(h.reference_time, 12000u);
    // Frame 3 loses its last slice: frame 4's first slice ends it ("wrong frame").
    EXPECT_FALSE(feed.frame({slices_of(frames[3])[0]}, 18000).present);
    h = feed.frame(frames[4], 21000);
    EXPECT_TRUE(h.present);
    // Frame 3 was a reference frame, damaged or not; it ended on the packet
    // of frame 4's first slice, whose time it takes.
    EXPECT_EQ(h.reference_time, 21000u);
    // Frame 5 cut by a new SSRC: "missing macroblocks at end".
    EXPECT_FALSE(feed.frame({slices_of(frames[5])[0]}, 24000).present);
    feed.rtp.ssrc++;
    EXPECT_FALSE(feed.frame({slices_of(frames[5])[1]}, 24000).present);
    std::vector<uint32_t> errors;
    for (const auto& r : feed.ended.reports) {
        EXPECT_EQ(r.frame, 1);
        errors.push_back(r.error);
    }
    const std::vector<uint32_t> expect = {0, 0, 0, VIDEO_DECODER_ERROR_WRONG_FRAME, 0,
                                          VIDEO_DECODER_ERROR_MISSING_MACROBLOCKS_AT_END};
    EXPECT_EQ(errors, expect);
    // The first picture ever was an intra frame: intra, no reference time.
    Feeder fresh;
    h = fresh.frame(frames[0], 9000);
    EXPECT_TRUE(h.intra);
    EXPECT_EQ(h.reference_time, 0u);
    EXPECT_EQ(h.sample_time, 9000u);
}

// A slice naming an unknown parameter set raises the caller's flag; a later
// clean picture leaves a raised flag alone and a lowered one lowered.
TEST_F(H264Parser, MissingParameterSetsAskForAKeyFrame)
{
    const auto frames = frames_of(h264_trace::read_file(encode("reset", source("64x64", 4), "--profile baseline")));
    Feeder feed;
    EXPECT_FALSE(feed.frame(frames[1], 12000).present);
    EXPECT_TRUE(feed.keyframe);
    EXPECT_TRUE(feed.frame(frames[0], 15000).present);
    EXPECT_TRUE(feed.keyframe);
    feed.keyframe = false;
    EXPECT_TRUE(feed.frame(frames[2], 18000).present);
    EXPECT_FALSE(feed.keyframe);
}

// Parameter sets inside a frame: an identical one changes nothing, a
// different one ends the frame damaged ("parameter set mid-frame").
TEST_F(H264Parser, ParameterSetsInsideAFrame)
{
    const auto frames =
        frames_of(h264_trace::read_file(encode("two_slices", source("64x64", 6), "--profile baseline --slices 2")));
    Bytes sps, pps;
    for (const Bytes& nal : frames[0]) {
        if ((nal[0] & 0x1f) == 7)
            sps = nal;
        if ((nal[0] & 0x1f) == 8)
            pps = nal;
    }
    ASSERT_FALSE(sps.empty());
    const auto slices = slices_of(frames[1]);
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed" : "identical");
        Feeder feed;
        ASSERT_TRUE(feed.frame(frames[0], 9000).present);
        Bytes middle = sps;
        if (changed)
            middle[3] ^= 1;  // level_idc
        // The set rides in its own single-unit packet between the two slices.
        std::vector<rtp_packet*> packets = {feed.rtp.packet(slices[0], false, 12000), feed.rtp.packet(middle, false, 12000),
                                            feed.rtp.packet(slices[1], true, 12000)};
        const Hints h = feed.picture(packets);
        EXPECT_EQ(h.present, !changed);
        ASSERT_EQ(feed.ended.reports.size(), changed ? 3u : 2u);
        EXPECT_EQ(feed.ended.reports[1].error, changed ? uint32_t(VIDEO_DECODER_ERROR_PARAMETER_SET_MID_FRAME) : 0u);
    }
}

// Reference list modifications other than the trivial one are not followed:
// the frame reports it and gives no hints.
TEST_F(H264Parser, ReorderedReferenceListsDropTheHints)
{
    const std::string path = encode("reordered", source("176x144", 8), "--profile main --ref 3 --weightp 2 --crf 24");
    Ended ended;
    const auto hints = parse_frames(h264_trace::read_file(path), &ended);
    ASSERT_EQ(ended.reports.size(), hints.size());
    int reordered = 0;
    for (size_t f = 0; f < hints.size(); f++) {
        const bool flagged = ended.reports[f].error == VIDEO_DECODER_ERROR_UNSUPPORTED_FEATURE_PIC_REORDERING;
        reordered += flagged;
        EXPECT_EQ(hints[f].present, ended.reports[f].error == 0) << "frame " << f;
    }
    EXPECT_GT(reordered, 0);
}

// Destroying a parser inside a frame reports nothing.
TEST_F(H264Parser, DestroyInsideAFrameReportsNothing)
{
    const auto frames =
        frames_of(h264_trace::read_file(encode("two_slices", source("64x64", 6), "--profile baseline --slices 2")));
    Feeder feed;
    feed.frame(frames[0], 9000);
    feed.frame({slices_of(frames[1])[0]}, 12000);
    const size_t before = feed.ended.reports.size();
    h264_parser_destroy(feed.parser);
    feed.parser = nullptr;
    EXPECT_EQ(feed.ended.reports.size(), before);
    EXPECT_EQ(h264_status.parsers_created, h264_status.parsers_destroyed);
}

// Macroblock QP updates wrap modulo 52 both ways.
TEST_F(H264Parser, QpDeltasWrap)
{
    const auto frames =
        frames_of(h264_trace::read_file(encode("two_slices", source("64x64", 6), "--profile baseline --slices 2")));
    Feeder feed;
    feed.frame({frames[0][0], frames[0][1], slices_of(frames[0])[0]}, 9000);  // a frame stays open
    ASSERT_NE(feed.parser->frame, nullptr);
    auto* s = new h264_parser_slice_t{};
    s->dec = feed.parser;
    const int cases[][3] = {{0, -1, 51}, {51, 1, 0}, {26, -27, 51}, {10, 5, 15}, {3, -56, 51}, {50, 106, 0}};
    for (const auto& c : cases) {
        s->mb.qp = c[0];
        h264_parser_delta_qp(s, c[1]);
        EXPECT_EQ(s->mb.qp, c[2]) << c[0] << " + " << c[1];
    }
    delete s;
}

// Payload walk damage: each case's error is reported outside a frame when
// the next unit arrives.
TEST_F(H264Parser, DamagedPayloadsReportTheirErrors)
{
    const auto frames = frames_of(h264_trace::read_file(encode("reset", source("64x64", 4), "--profile baseline")));
    struct Case
    {
        const char* name;
        Bytes payload;
        uint32_t error;
    };
    const Case cases[] = {
        {"stap-a overrun", {0x78, 0x00, 0x10, 0x67, 0x42}, VIDEO_DECODER_ERROR_STAP_A_OVERRUN},
        {"type 25", {0x79, 0x00, 0x01}, VIDEO_DECODER_ERROR_UNKNOWN_TYPE},
        {"type 30", {0x7e, 0x00, 0x01}, VIDEO_DECODER_ERROR_UNKNOWN_TYPE},
        {"type 31", {0x7f, 0x00, 0x01}, VIDEO_DECODER_ERROR_UNKNOWN_TYPE},
        {"short payload", {0x65}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feed;
        std::vector<rtp_packet*> packets = {feed.rtp.packet(c.payload, true, 9000)};
        for (rtp_packet* p : feed.rtp.packets(frames[0], 12000))
            packets.push_back(p);
        EXPECT_TRUE(feed.picture(packets).present);  // the error came before the frame
        std::vector<std::pair<int, uint32_t>> reports;
        for (const auto& r : feed.ended.reports)
            reports.emplace_back(r.frame, r.error);
        std::vector<std::pair<int, uint32_t>> expect;
        if (c.error)
            expect.emplace_back(0, c.error);
        expect.emplace_back(1, 0u);
        EXPECT_EQ(reports, expect);
    }
    // Above 1 MiB a unit is dropped whole: in an Annex B stream, where no
    // packet size bounds it.
    Bytes stream = {0, 0, 0, 1, 0x06};
    stream.resize(5 + H264_MAX_NAL_BYTES, 0x55);
    for (const Bytes& nal : frames[0]) {
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), nal.begin(), nal.end());
    }
    Ended ended;
    h264_parser_t* parser = h264_parser_create(nullptr, Ended::output, &ended);
    h264_parse_annexb(parser, stream.data(), int(stream.size()));
    h264_parser_destroy(parser);
    ASSERT_EQ(ended.reports.size(), 2u);
    EXPECT_EQ(ended.reports[0].frame, 0);
    EXPECT_EQ(ended.reports[0].error, uint32_t(VIDEO_DECODER_ERROR_BITBUFFER_OVERFLOW));
    EXPECT_EQ(ended.reports[1].frame, 1);
    EXPECT_EQ(ended.reports[1].error, 0u);
}

// Damaged streams in both entropy modes: flipped bits and cut packets give
// errors, never a fault, and hints only for the frames that ended clean.
TEST_F(H264Parser, DamagedStreamsGiveErrorsAndNoHints)
{
    const std::string y4m = source("176x144", 8);
    uint32_t damaged = 0;
    for (const char* options : {"--profile baseline --slices 2", "--profile high --partitions all --weightp 0"}) {
        SCOPED_TRACE(options);
        const auto frames = frames_of(h264_trace::read_file(encode(std::string("damaged_") + (options[10] == 'b' ? "b" : "h"), y4m, options)));
        uint32_t seed = 12345;
        for (int round = 0; round < 40; round++) {
            Feeder feed;
            feed.rtp.max_payload = 300;
            uint32_t timestamp = 9000;
            size_t reports_before = 0;
            for (const auto& frame : frames) {
                std::vector<rtp_packet*> packets = feed.rtp.packets(frame, timestamp);
                for (rtp_packet* p : packets) {
                    seed = seed * 1103515245u + 12345u;
                    const int payload = p->length - p->header_length;
                    if (payload > 4 && (seed >> 16) % 5 == 0) {
                        uint8_t* b = p->data + p->header_length;
                        const int at = 2 + int((seed >> 8) % uint32_t(payload - 2));
                        if (round % 2)
                            b[at] ^= uint8_t(1u << (seed % 8));
                        else
                            p->length = p->header_length + at;  // cut short
                    }
                }
                const Hints h = feed.picture(packets);
                // A picture that got hints saw a clean frame end during its packets.
                bool clean_end = false;
                for (size_t i = reports_before; i < feed.ended.reports.size(); i++) {
                    const auto& r = feed.ended.reports[i];
                    clean_end |= r.frame == 1 && r.error == 0;
                    damaged += r.error != 0;
                }
                if (h.present)
                    EXPECT_TRUE(clean_end);
                reports_before = feed.ended.reports.size();
                timestamp += 3000;
            }
        }
    }
    EXPECT_GT(damaged, 0u);
}

namespace {

// Bits of hand-made NAL units.
struct Bits
{
    std::vector<uint8_t> bits;
    void u(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; i--)
            bits.push_back(uint8_t((v >> i) & 1));
    }
    void ue(uint32_t v)
    {
        const uint32_t x = v + 1;
        const int n = 32 - __builtin_clz(x);
        u(0, n - 1);
        u(x, n);
    }
    void se(int v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); }
    // The unit: header byte, then the bits with the stop bit, escaped.
    Bytes nal(uint8_t header, bool stop = true) const
    {
        std::vector<uint8_t> b = bits;
        if (stop)
            b.push_back(1);
        while (b.size() % 8)
            b.push_back(0);
        Bytes rbsp;
        for (size_t i = 0; i < b.size(); i += 8) {
            uint8_t v = 0;
            for (int k = 0; k < 8; k++)
                v = uint8_t(v << 1 | b[i + size_t(k)]);
            rbsp.push_back(v);
        }
        Bytes out = {header};
        const Bytes escaped = h264_trace::escape(rbsp);
        out.insert(out.end(), escaped.begin(), escaped.end());
        return out;
    }
};

// 64x64 Baseline: 16 macroblocks, frame_num of 4 bits, no picture order
// count in the slices, deblocking control present.
Bytes small_sps()
{
    Bits b;
    b.u(66, 8);
    b.u(0, 8);
    b.u(30, 8);
    b.ue(0);  // sps id
    b.ue(0);  // log2_max_frame_num_minus4
    b.ue(2);  // pic_order_cnt_type
    b.ue(3);  // max_num_ref_frames
    b.u(0, 1);
    b.ue(3);  // width in mbs - 1
    b.ue(3);  // height in map units - 1
    b.u(1, 1);  // frame_mbs_only
    b.u(1, 1);  // direct_8x8_inference
    b.u(0, 1);  // cropping
    b.u(0, 1);  // vui
    return b.nal(0x67);
}

Bytes small_pps()
{
    Bits b;
    b.ue(0);
    b.ue(0);
    b.u(0, 1);  // CAVLC
    b.u(0, 1);
    b.ue(0);    // slice groups
    b.ue(0);    // num_ref_idx_l0_default_active_minus1
    b.ue(0);
    b.u(0, 1);  // weighted_pred
    b.u(0, 2);
    b.se(0);    // pic_init_qp_minus26
    b.se(0);
    b.se(0);
    b.u(1, 1);  // deblocking_filter_control_present
    b.u(0, 1);
    b.u(0, 1);
    return b.nal(0x68);
}

// IDR picture of 16 I_16x16 macroblocks without residual; the first one's
// chroma mode is given.
Bytes small_idr(uint32_t first_chroma_mode)
{
    Bits b;
    b.ue(0);
    b.ue(7);  // I
    b.ue(0);
    b.u(0, 4);  // frame_num
    b.ue(0);    // idr_pic_id
    b.u(0, 2);  // marking
    b.se(0);    // slice_qp_delta
    b.ue(1);    // deblocking off
    for (int i = 0; i < 16; i++) {
        b.ue(1);  // I_16x16, vertical, no coded luma or chroma
        b.ue(i == 0 ? first_chroma_mode : 0);
        b.se(0);  // mb_qp_delta
        b.u(1, 1);  // DC block: coeff_token of no coefficients
    }
    return b.nal(0x65);
}

// P slice header with three active references; then 'data' writes the
// slice data.
// The list modification, when given, is written as (idc, value) pairs and
// ends with idc 3.
Bytes small_p(int qp_delta, uint32_t first_mb, const std::function<void(Bits&)>& data, bool stop = true,
              const std::vector<std::pair<uint32_t, uint32_t>>& modification = {})
{
    Bits b;
    b.ue(first_mb);
    b.ue(5);  // P
    b.ue(0);
    b.u(1, 4);  // frame_num
    b.u(1, 1);  // num_ref_idx_active_override
    b.ue(2);    // three active
    b.u(modification.empty() ? 0 : 1, 1);
    for (auto [idc, value] : modification) {
        b.ue(idc);
        b.ue(value);
    }
    if (!modification.empty())
        b.ue(3);
    b.u(0, 1);  // marking: sliding window
    b.se(qp_delta);
    b.ue(1);
    data(b);
    return b.nal(0x41, stop);
}

// Macroblock 0 coded as P_L0_16x16 with the given reference index and no
// residual, the other 15 skipped.
std::function<void(Bits&)> one_p16x16(uint32_t ref, uint32_t cbp_code = 0)
{
    return [=](Bits& b) {
        b.ue(0);  // mb_skip_run
        b.ue(0);  // P_L0_16x16
        b.ue(ref);
        b.se(4);
        b.se(-2);
        b.ue(cbp_code);
        if (cbp_code != 0)
            b.se(0);  // mb_qp_delta, then whatever residual follows
        b.ue(15);
    };
}

} // namespace

// Hand-made CAVLC slices: reference indices up to 15 are kept whatever the
// active count, each kind of damage records its own code (and the frame then
// gives no hints), skip runs cross rows, and slices end on their stop bit or
// when the picture is full.
TEST_F(H264Parser, CavlcSliceDataEdgeCases)
{
    struct Case
    {
        const char* name;
        std::vector<Bytes> p_slices;
        uint32_t error;
    };
    const auto p8x8 = [](Bits& b) {
        b.ue(0);
        b.ue(3);  // P_8x8
        for (uint32_t sub : {5u, 0u, 0u, 0u})
            b.ue(sub);
        for (int i = 0; i < 4; i++)
            b.ue(0);  // ref_idx
        for (int i = 0; i < 4 + 3; i++) {  // the invalid sub-macroblock as 4x4
            b.se(1);
            b.se(1);
        }
        b.ue(0);
        b.ue(15);
    };
    const Case cases[] = {
        {"reference 5 of 3", {small_p(0, 0, one_p16x16(5))}, 0},
        {"reference 15 of 3", {small_p(0, 0, one_p16x16(15))}, 0},
        {"reference 16", {small_p(0, 0, one_p16x16(16))}, VIDEO_DECODER_ERROR_BAD_REFERENCE_FRAME},
        {"cbp code 48", {small_p(0, 0, one_p16x16(0, 48))}, VIDEO_DECODER_ERROR_BAD_CBP},
        {"sub_mb_type 5", {small_p(0, 0, p8x8)}, VIDEO_DECODER_ERROR_BAD_B8MODE},
        {"slice_qp_delta -27", {small_p(-27, 0, one_p16x16(0))}, VIDEO_DECODER_ERROR_BAD_SLICE_QP_DELTA},
        {"slice_qp_delta 25", {small_p(25, 0, one_p16x16(0))}, 0},
        {"list modification 0 0", {small_p(0, 0, one_p16x16(0), true, {{0, 0}})}, 0},
        {"list modification 0 1", {small_p(0, 0, one_p16x16(0), true, {{0, 1}})},
         VIDEO_DECODER_ERROR_UNSUPPORTED_FEATURE_PIC_REORDERING},
        {"list modification 1 0", {small_p(0, 0, one_p16x16(0), true, {{1, 0}})},
         VIDEO_DECODER_ERROR_UNSUPPORTED_FEATURE_PIC_REORDERING},
        {"two list modifications", {small_p(0, 0, one_p16x16(0), true, {{0, 0}, {0, 0}})},
         VIDEO_DECODER_ERROR_UNSUPPORTED_FEATURE_PIC_REORDERING},
        // Two slices: the first ends exactly on its stop bit after 8 macroblocks.
        {"two slices",
         {small_p(0, 0, [](Bits& b) { b.ue(0); b.ue(0); b.ue(1); b.se(0); b.se(0); b.ue(0); b.ue(7); }),
          small_p(0, 8, [](Bits& b) { b.ue(8); })},
         0},
        // A slice that fills the picture ends there, whatever bits follow.
        {"bits after the picture", {small_p(0, 0, [](Bits& b) { b.ue(16); b.u(0x5a5a, 16); }, false)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Feeder feed;
        const Hints idr = feed.frame({small_sps(), small_pps(), small_idr(0)}, 9000);
        ASSERT_TRUE(idr.present);
        ASSERT_EQ(idr.mbs.size(), 16u);
        EXPECT_EQ(idr.mbs[0].mode, 5);
        EXPECT_EQ(idr.mbs[0].extra0, 26);
        const Hints p = feed.frame(c.p_slices, 12000);
        ASSERT_EQ(feed.ended.reports.size(), 2u);
        EXPECT_EQ(feed.ended.reports[1].error, c.error);
        EXPECT_EQ(p.present, c.error == 0);
        if (!p.present)
            continue;
        // Skip runs go across the rows; the coded macroblock has its vector.
        for (size_t i = 1; i < 16; i++)
            if (std::string(c.name) != "two slices")
                EXPECT_TRUE(p.mbs[i].mode == 1 || p.mbs[i].mode == 2) << i;
        if (std::string(c.name).rfind("reference", 0) == 0) {
            EXPECT_EQ(p.mbs[0].mode, 3);
            EXPECT_EQ(p.mbs[0].mv_x, 4);
            EXPECT_EQ(p.mbs[0].mv_y, -2);
        }
        if (std::string(c.name) == "slice_qp_delta 25")
            EXPECT_EQ(p.mbs[5].extra0, 51);
    }
    // A chroma prediction mode above 3 in an I slice; the damaged slice
    // skips its residual from there on, so the frame ends only at the next one.
    Feeder feed;
    EXPECT_FALSE(feed.frame({small_sps(), small_pps(), small_idr(4)}, 9000).present);
    EXPECT_TRUE(feed.frame({small_p(0, 0, one_p16x16(0))}, 12000).present);
    ASSERT_GE(feed.ended.reports.size(), 1u);
    EXPECT_EQ(feed.ended.reports[0].error, uint32_t(VIDEO_DECODER_ERROR_BAD_CHROMA_IPREDMODE));
}

namespace {

// Datagrams a packetiser sends to a loopback port (@PORT@ in the command).
std::vector<Bytes> capture_rtp(const std::string& command)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string cmd = command;
    cmd.replace(cmd.find("@PORT@"), 6, std::to_string(ntohs(a.sin_port)));
    std::atomic<bool> done{false};
    std::thread sender([&] {
        h264_trace::run_capture(cmd + " >/dev/null 2>&1");
        done = true;
    });
    std::vector<Bytes> got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) {
            if (done)
                break;
            continue;
        }
        uint8_t b[65536];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n >= 12)
            got.emplace_back(b, b + n);
    }
    sender.join();
    close(fd);
    return got;
}

} // namespace

// Datagrams of real packetisers (ffmpeg: STAP-A and FU-A at 500 bytes;
// GStreamer: STAP-A of parameter sets, SEI and the four slices of each
// frame), gathered per RTP timestamp into pictures, give every frame the
// hints that our own packetising gives.
TEST_F(H264Parser, PacketsOfRealPacketisers)
{
    const std::string path =
        encode("peers", source("176x144", 8), "--profile high --slices 4 --weightp 0 --partitions all --keyint 4");
    const auto expect = parse_frames(h264_trace::read_file(path));
    ASSERT_EQ(expect.size(), 8u);
    const std::string commands[] = {
        "ffmpeg -nostdin -loglevel error -re -f h264 -i " + path +
            " -c copy -f rtp -payload_type 96 \"rtp://127.0.0.1:@PORT@?pkt_size=500\"",
        "gst-launch-1.0 -q filesrc location=" + path +
            " ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au ! rtph264pay aggregate-mode=max-stap "
            "mtu=1400 config-interval=-1 pt=96 ! udpsink host=127.0.0.1 port=@PORT@",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command.substr(0, 20));
        const auto datagrams = capture_rtp(command);
        ASSERT_FALSE(datagrams.empty());
        Feeder feed;
        std::vector<Hints> got;
        // A picture ends with the packet that carries the marker bit (GStreamer
        // gives every frame of a file the same timestamp).
        std::vector<rtp_packet*> pending;
        uint64_t arrival = 1000000;
        for (const Bytes& d : datagrams) {
            rtp_packet* p = rtp_packet_create_copy(nullptr, d.data(), int32_t(d.size()), "test", false);
            ASSERT_NE(p, nullptr);
            p->x_timestamp = p->timestamp;
            p->handover_time = arrival += 300;
            pending.push_back(p);
            if (d[1] & 0x80) {
                got.push_back(feed.picture(pending));
                pending.clear();
            }
        }
        if (!pending.empty())
            got.push_back(feed.picture(pending));
        ASSERT_EQ(got.size(), expect.size()) << datagrams.size() << " datagrams";
        for (size_t f = 0; f < got.size(); f++) {
            ASSERT_TRUE(got[f].present) << "frame " << f;
            EXPECT_EQ(got[f].intra, f % 4 == 0) << "frame " << f;
            ASSERT_EQ(got[f].mbs.size(), expect[f].mbs.size());
            for (size_t i = 0; i < got[f].mbs.size(); i++) {
                EXPECT_EQ(got[f].mbs[i].mode, expect[f].mbs[i].mode) << f << "/" << i;
                EXPECT_EQ(got[f].mbs[i].mv_x, expect[f].mbs[i].mv_x) << f << "/" << i;
                EXPECT_EQ(got[f].mbs[i].mv_y, expect[f].mbs[i].mv_y) << f << "/" << i;
                EXPECT_EQ(got[f].mbs[i].extra0, expect[f].mbs[i].extra0) << f << "/" << i;
            }
        }
        for (const auto& r : feed.ended.reports)
            EXPECT_EQ(r.error, 0u);
    }
}

// Annex B input: bytes before the first start code, start codes of three and
// four bytes and zero bytes between units change nothing; every frame ends
// clean, and the last frame's hints wait for a picture.
TEST_F(H264Parser, AnnexBStreamsWithStrayZeros)
{
    const Bytes stream = h264_trace::read_file(encode("annexb", source("64x64", 4), "--profile main --slices 2 --weightp 0"));
    Bytes odd = {0x12, 0x00, 0x34};
    size_t k = 0;
    for (const Bytes& nal : h264_trace::split_nals(stream)) {
        odd.insert(odd.end(), k % 3 == 0 ? 3 : 2, 0);
        odd.insert(odd.end(), k % 2 ? std::initializer_list<uint8_t>{0, 1} : std::initializer_list<uint8_t>{0, 0, 1});
        odd.insert(odd.end(), nal.begin(), nal.end());
        k++;
    }
    odd.insert(odd.end(), {0, 0, 0});
    for (const Bytes* input : {&stream, static_cast<const Bytes*>(&odd)}) {
        Ended ended;
        h264_parser_t* parser = h264_parser_create(nullptr, Ended::output, &ended);
        h264_parse_annexb(parser, input->data(), int(input->size()));
        ASSERT_EQ(ended.reports.size(), 4u);
        for (const auto& r : ended.reports) {
            EXPECT_EQ(r.frame, 1);
            EXPECT_EQ(r.error, 0u);
        }
        videosurface* s = rtp_picture({});
        bool keyframe = false;
        h264_parse(parser, s, &keyframe);
        const Hints h = take_hints(s);
        EXPECT_TRUE(h.present);
        EXPECT_EQ(h.mbs.size(), 16u);
        h264_parser_destroy(parser);
    }
}
