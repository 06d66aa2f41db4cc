// Per-frame choices of the encoder's frame loop, read back from the stream
// with ffmpeg's trace_headers filter: low-quality and discardable pictures
// and what keeps them away (motion, macroblock-rate limits, codec), the
// frame period rate control sees, the frame's QP bounds and QP floor, the
// frame's own tuning copy, and the bit-rate cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/video/h264/tests/h264_trace_av.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_frame.h"
#include "media/video/h264/h264_encoder_media_control.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"
#include "media/video/mhint/mhint.h"
#include "media/video/video_passthrough/video_passthrough.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using h264_proof::Bytes;
using h264_proof::field;

constexpr int kW = 64, kH = 48;

// Hands one raw I420 picture to the encoder; tweak adjusts its surface first.
void encode_picture(video_encoder_context_t context, const Bytes& picture, int w, int h, uint64_t ts,
                    const std::function<void(videosurface_t*)>& tweak, uint32_t queued_frames = 0)
{
    auto* y = const_cast<uint8_t*>(picture.data());
    videosurface_t* surf = videosurface_create_from_raw(w, h, y, y + w * h, y + w * h * 5 / 4, w, w / 2, w / 2,
                                                        nullptr, nullptr, false);
    ASSERT_NE(surf, nullptr);
    surf->metadata.timestamp = ts;
    if (tweak)
        tweak(surf);
    video_encoder_input_t input{surf, 0, 0};
    input.queued_frames = queued_frames;
    software_h264_encoder_fns.encode(context, &input);
    videosurface_destroy(surf);
}

// The codec through its function table with a hook on every input surface.
struct Session
{
    video_encoder_context_t context = nullptr;
    Bytes stream;
    std::vector<int> skips;
    uint32_t idr_causes[5] = {}; // summed over every output since the last reset
    std::function<void(videosurface_t*)> prepare;
    std::function<void(const video_encoder_output_t*)> on_output; // sees every output record
    int queued_frames = 0;

    Session(const char* codec, uint32_t fixed_qp, uint32_t bitrate, const char* tune, bool allow_discardable = false,
            uint32_t min_qp = 0, uint32_t max_qp = 0, bool frame_skipping = false, bool force_cabac = false,
            media_environment_t* environment = nullptr)
    {
        video_encoder_parameters_t p{};
        p.codec_name = codec;
        p.name = "kinds";
        p.output_callback = [](void* user, video_encoder_output_t* out) {
            auto* self = static_cast<Session*>(user);
            if (out->data != nullptr)
                self->stream.insert(self->stream.end(), out->data, out->data + out->length);
            for (int i = 0; i < 5; i++)
                self->idr_causes[i] += out->idr_causes[i];
            if (self->on_output)
                self->on_output(out);
        };
        p.output_user_data = this;
        p.event_callback = [](void* user, const uint8_t* event, uint32_t) {
            static_cast<Session*>(user)->skips.push_back(event[0]);
        };
        p.event_user_data = this;
        p.allow_discardable = allow_discardable ? 1 : 0;
        p.frame_skipping = frame_skipping ? 1 : 0;
        p.force_cabac = force_cabac ? 1 : 0;
        p.media_environment = environment;
        context = software_h264_encoder_fns.create(&p);
        video_encoder_ratecontrol_parameters_t rc{};
        rc.fixed_qp = fixed_qp;
        rc.target_bitrate = bitrate;
        rc.min_qp = min_qp;
        rc.max_qp = max_qp;
        software_h264_encoder_fns.ratecontrol(context, &rc);
        if (tune != nullptr)
            set_tune(tune);
    }
    ~Session() { software_h264_encoder_fns.destroy(context); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    h264_encoder* enc() const { return static_cast<h264_encoder*>(context); }

    void set_tune(const char* tune)
    {
        video_encoder_control_parameters_t control{};
        control.tune = tune;
        software_h264_encoder_fns.control(context, &control);
    }

    // The far end's hello announcing its features.
    void hello(uint32_t features)
    {
        uint8_t m[24] = {18, 1, 0, 16, 1, 2, 3, 4, 5, 6, 7, 8};
        memcpy(m + 16, &features, 4);
        software_h264_encoder_fns.media_control(context, m, sizeof m);
    }

    void encode(const Bytes& frame, uint64_t ts, int w = kW, int h = kH)
    {
        encode_picture(context, frame, w, h, ts, prepare, uint32_t(queued_frames));
    }
};

// Keeps the first byte (the kind) of every event the encoder raises.
void collect_events(video_encoder_parameters_t& p, std::vector<int>* events)
{
    p.event_callback = [](void* user, const uint8_t* event, uint32_t) {
        static_cast<std::vector<int>*>(user)->push_back(event[0]);
    };
    p.event_user_data = events;
}

// An encoder whose output goes through an RTP sender; the packets are kept.
struct RtpCodec
{
    using Setup = std::function<void(video_encoder_parameters_t&, video_encoder_ratecontrol_parameters_t&)>;

    std::vector<Bytes> packets;
    rtp_tx_t* tx = nullptr;
    video_encoder_context_t context = nullptr;

    // max_size 0 keeps the packet builder's own limit.
    RtpCodec(const char* name, const char* codec, uint32_t max_size, const Setup& setup)
    {
        tx = rtp_tx_create(async_environment(), name);
        rtp_tx_set_output_callback(tx, &packets, [](void* user, rtp_packet_t* p) {
            static_cast<std::vector<Bytes>*>(user)->emplace_back(p->data, p->data + p->length);
            return RTP_OUTPUT_OK;
        });
        rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(tx);
        rtp_packet_builder_set_payload_type(pb, 96);
        if (max_size)
            rtp_packet_builder_set_max_size(pb, max_size);
        video_encoder_parameters_t p{};
        p.codec_name = codec;
        p.name = name;
        p.output_callback = [](void*, video_encoder_output_t*) {};
        p.packet_builder = pb;
        p.packetization_mode = 1;
        p.media_environment = async_environment();
        video_encoder_ratecontrol_parameters_t rc{};
        setup(p, rc);
        context = software_h264_encoder_fns.create(&p);
        software_h264_encoder_fns.ratecontrol(context, &rc);
    }
    ~RtpCodec() { finish(); }
    RtpCodec(const RtpCodec&) = delete;
    RtpCodec& operator=(const RtpCodec&) = delete;

    void encode(const Bytes& picture, int w, int h, uint64_t ts,
                const std::function<void(videosurface_t*)>& tweak = nullptr)
    {
        encode_picture(context, picture, w, h, ts, tweak);
    }

    // The encoder goes first: it may still hand packets to the sender.
    void finish()
    {
        if (context)
            software_h264_encoder_fns.destroy(context);
        context = nullptr;
        if (tx)
            rtp_tx_destroy(tx);
        tx = nullptr;
    }
};

// What the first slice of each picture says about the picture.
struct Coded
{
    bool idr = false, reference = false, cabac = false;
    int qp = 0, alpha = 0, beta = 0;
};

std::vector<Coded> coded_pictures(const Bytes& stream)
{
    const std::vector<h264_trace::Nal> nals = h264_trace::parse_trace(h264_trace::trace_bytes(stream));
    std::map<long long, std::pair<int, bool>> pps; // id: initial QP, CABAC
    std::vector<Coded> out;
    for (const h264_trace::Nal& n : nals) {
        if (n.kind == "Picture Parameter Set")
            pps[field(n, "pic_parameter_set_id")] = {26 + int(field(n, "pic_init_qp_minus26", 0)),
                                                     field(n, "entropy_coding_mode_flag") == 1};
        if (n.kind != "Slice Header" || field(n, "first_mb_in_slice") != 0)
            continue;
        const auto& set = pps[field(n, "pic_parameter_set_id")];
        Coded c;
        c.idr = field(n, "nal_unit_type") == 5;
        c.reference = field(n, "nal_ref_idc") != 0;
        c.cabac = set.second;
        c.qp = set.first + int(field(n, "slice_qp_delta", 0));
        c.alpha = int(field(n, "slice_alpha_c0_offset_div2", 0));
        c.beta = int(field(n, "slice_beta_offset_div2", 0));
        out.push_back(c);
    }
    return out;
}

// A still picture, and one panning 6 samples a picture (a large vector for
// every macroblock).
std::vector<Bytes> still_source(int frames)
{
    const std::vector<Bytes> one = h264_proof::make_source("testsrc2", kW, kH, 1);
    return std::vector<Bytes>(size_t(frames), one.empty() ? Bytes() : one[0]);
}

std::vector<Bytes> panning_source(int frames)
{
    const int big_w = kW + 6 * frames;
    const std::vector<Bytes> wide = h264_proof::make_source("mandelbrot", big_w, kH, 1);
    std::vector<Bytes> out;
    if (wide.empty())
        return out;
    const Bytes& b = wide[0];
    for (int f = 0; f < frames; f++) {
        Bytes p;
        const int x0 = 6 * f;
        for (int y = 0; y < kH; y++)
            p.insert(p.end(), b.begin() + y * big_w + x0, b.begin() + y * big_w + x0 + kW);
        for (int plane = 0; plane < 2; plane++) {
            const size_t base = size_t(big_w * kH) + size_t(plane) * size_t(big_w / 2 * kH / 2);
            for (int y = 0; y < kH / 2; y++)
                p.insert(p.end(), b.begin() + long(base) + y * big_w / 2 + x0 / 2,
                         b.begin() + long(base) + y * big_w / 2 + x0 / 2 + kW / 2);
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Distinct deblocking offsets for low-quality and other pictures, and no
// high-quality cycle, so that each picture's kind shows in its header.
constexpr const char* kMarkedOffsets =
    "hq_frame_interval=0;alpha_c0_offset_div2_lq=3;beta_offset_div2_lq=2;alpha_c0_offset_div2_hq=0;"
    "beta_offset_div2_hq=-1;";

// I: IDR; P: plain predicted reference picture; L: low-quality reference
// picture; D: discardable (non-reference, low-quality) picture.
char kind_of(const Coded& c)
{
    if (c.idr)
        return 'I';
    const bool low = c.alpha == 3 && c.beta == 2;
    if (!c.reference)
        return low ? 'D' : '?';
    if (low)
        return 'L';
    return c.alpha == 0 && c.beta == -1 ? 'P' : '?';
}

std::string kinds(const std::vector<Coded>& pictures)
{
    std::string s;
    for (const Coded& c : pictures)
        s += kind_of(c);
    return s;
}

// With low-quality pictures on and discardable ones off, every second
// predicted picture is a low-quality reference picture: coarser (the
// layer step of fixed QP: +4 at 30 pictures a second, +1 for the picture
// after it), filtered with the low-quality offsets, never two in a row and
// never the IDR picture or the picture right after it (which follows a
// frame of intra macroblocks only). Discardable pictures take the place of
// the low-quality ones when allowed; neither comes with multi-layer or
// restricted-delay codecs or without the switch.
TEST(H264EncoderFrameKinds, LowQualityAndDiscardablePicturesAlternate)
{
    const struct
    {
        const char* name;
        const char* codec;
        const char* switches;
        bool discardable;
        const char* kinds;
    } cases[] = {
        {"low quality", "h264", "lq_frames=1", false, "IPLPLPLPL"},
        {"low quality hp", "h264hp", "lq_frames=1;cabac=1", false, "IPLPLPLPL"},
        {"discardable", "h264", "lq_frames=1", true, "IPDPDPDPD"},
        {"discardable without low quality", "h264", "lq_frames=0", true, "IPDPDPDPD"},
        {"switched off", "h264", "lq_frames=0", false, "IPPPPPPPP"},
        {"multi-layer", "h264uc", "lq_frames=1", false, "IPPPPPPPP"},
        {"rud", "h264_rud", "lq_frames=1", true, "IPPPPPPPP"},
    };
    const std::vector<Bytes> source = still_source(9);
    ASSERT_EQ(source.size(), 9u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tune = std::string(kMarkedOffsets) + c.switches;
        Session run(c.codec, 30, 0, tune.c_str(), c.discardable);
        for (size_t i = 0; i < source.size(); i++)
            run.encode(source[i], 90000 + 3000 * i);
        EXPECT_EQ(run.skips, std::vector<int>{});
        const std::vector<Coded> pictures = coded_pictures(run.stream);
        ASSERT_EQ(pictures.size(), source.size());
        const std::string k = kinds(pictures);
        // rud streams have deblocking offsets 0 whatever the tuning.
        if (std::string(c.codec) == "h264_rud") {
            for (const Coded& p : pictures)
                EXPECT_EQ(p.alpha * 10 + p.beta, 0);
            EXPECT_TRUE(pictures[1].reference && pictures[2].reference);
            continue;
        }
        EXPECT_EQ(k, c.kinds);
        for (size_t i = 1; i < pictures.size(); i++) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const bool low = k[i] == 'L' || k[i] == 'D';
            const bool after_low = k[i - 1] == 'L' || k[i - 1] == 'D';
            EXPECT_EQ(pictures[i].qp, low ? 34 : after_low ? 31 : 30);
        }
        EXPECT_EQ(pictures[0].qp, 28);
    }
}

// The layer step of a low-quality picture under fixed QP follows the frame
// period the picture's producer set (base period times multiplier): +5 up
// to 1824 ticks, +4 above; a picture without one counts as 3003 ticks.
TEST(H264EncoderFrameKinds, LowQualityStepFollowsTheFramePeriod)
{
    const struct
    {
        uint32_t base;
        uint8_t multiplier;
        int step;
    } cases[] = {
        {0, 0, 4}, {1500, 1, 5}, {1500, 2, 4}, {1000, 1, 5}, {1000, 2, 4}, {3750, 1, 4}, {1800, 0, 5},
    };
    const std::vector<Bytes> source = still_source(3);
    ASSERT_EQ(source.size(), 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " x " + std::to_string(int(c.multiplier)));
        const std::string tune = std::string(kMarkedOffsets) + "lq_frames=1";
        Session run("h264", 30, 0, tune.c_str());
        run.prepare = [&](videosurface_t* s) {
            s->metadata.frame_duration = c.base;
            s->metadata.producer_h8 = c.multiplier;
        };
        for (size_t i = 0; i < source.size(); i++)
            run.encode(source[i], 90000 + 3000 * i);
        const std::vector<Coded> pictures = coded_pictures(run.stream);
        ASSERT_EQ(pictures.size(), 3u);
        ASSERT_EQ(kinds(pictures), "IPL");
        EXPECT_EQ(pictures[2].qp, 30 + c.step);
    }
}

// Motion of the last frame keeps frames whole: after a frame where most
// macroblocks moved far, no picture is low quality, nor discardable, while
// the same stream of a still picture alternates.
TEST(H264EncoderFrameKinds, MotionKeepsPicturesWhole)
{
    const std::vector<Bytes> panning = panning_source(7);
    const std::vector<Bytes> still = still_source(7);
    ASSERT_EQ(panning.size(), 7u);
    for (bool discardable : {false, true}) {
        SCOPED_TRACE(discardable ? "discardable" : "low quality");
        for (const auto* source : {&still, &panning}) {
            const std::string tune = std::string(kMarkedOffsets) + "lq_frames=1";
            Session run("h264", 30, 0, tune.c_str(), discardable);
            for (size_t i = 0; i < source->size(); i++)
                run.encode((*source)[i], 90000 + 3000 * i);
            const std::string k = kinds(coded_pictures(run.stream));
            ASSERT_EQ(k.size(), 7u);
            // Once the pan is under way (the first predicted picture may
            // not find it all yet).
            if (source == &panning)
                EXPECT_EQ(k.substr(3), "PPPP");
            else
                EXPECT_EQ(k, discardable ? "IPDPDPD" : "IPLPLPL");
        }
    }
}

// A consumer's macroblock-rate limits (both given: the static one counts)
// keep coded frames (w*h/256)*90000/limit ticks apart; the frames between
// are skipped with reason 4, and the coded ones are full reference pictures.
TEST(H264EncoderFrameKinds, MacroblockRateLimitSkipsFrames)
{
    // 64x48: 12 macroblocks.
    const struct
    {
        uint32_t static_limit, moving_limit;
        uint64_t interval;
        std::vector<int> skips;
        size_t coded;
    } cases[] = {
        {360, 1000, 3000, {}, 6},         // 3000 ticks apart at least
        {180, 1000, 3000, {4, 4, 4}, 3},  // 6000
        {120, 1000, 3000, {4, 4, 4, 4}, 2}, // 9000
        {120, 1000, 9000, {}, 6},
        {180, 0, 3000, {}, 6},            // only one limit: none applies
        {0, 180, 3000, {}, 6},
    };
    const std::vector<Bytes> source = still_source(6);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.static_limit) + "/" + std::to_string(c.moving_limit) + " every " +
                     std::to_string(c.interval));
        const std::string tune = std::string(kMarkedOffsets) + "lq_frames=1";
        Session run("h264", 30, 0, tune.c_str(), true);
        run.prepare = [&](videosurface_t* s) { h264_picture_set_mb_rate_limits(s, c.static_limit, c.moving_limit); };
        // The first picture is far from the context's start whatever the clock.
        run.enc()->last_frame_ts = 0;
        for (size_t i = 0; i < source.size(); i++)
            run.encode(source[i], 90000 + c.interval * i);
        EXPECT_EQ(run.skips, c.skips);
        const std::vector<Coded> pictures = coded_pictures(run.stream);
        ASSERT_EQ(pictures.size(), c.coded);
        const bool limited = c.static_limit != 0 && c.moving_limit != 0;
        if (limited)
            EXPECT_EQ(kinds(pictures), "I" + std::string(c.coded - 1, 'P'));
        else
            EXPECT_EQ(kinds(pictures), "IPDPDP");
    }
}

// The frame's QP bounds by picture size, kind, latency tolerance, the
// possibility of a rate-control skip, the overrides, the process's offsets
// and the QP floor; a minimum above the maximum is lowered to it.
TEST(H264EncoderFrameKinds, QpBounds)
{
    const struct
    {
        int macroblocks;
        bool intra, tolerant, may_skip;
        int min_override, max_override;
        float floor;
        int intra_offset, inter_offset;
        int min_qp, max_qp;
    } cases[] = {
        {396, false, false, false, 0, 0, 2.0f, 0, 0, 8, 50},
        {396, true, false, false, 0, 0, 2.0f, 0, 0, 16, 50},
        {577, false, false, false, 0, 0, 2.0f, 0, 0, 12, 50},
        {1590, true, false, false, 0, 0, 2.0f, 0, 0, 20, 50},
        {3600, false, false, true, 0, 0, 2.0f, 0, 0, 16, 36},
        {3601, true, false, true, 0, 0, 2.0f, 0, 0, 28, 44},
        {576, false, false, true, 0, 0, 2.0f, 0, 0, 8, 32},
        {576, true, false, true, 0, 0, 2.0f, 0, 0, 16, 38},
        {1000, false, true, true, 0, 0, 2.0f, 0, 0, 8, 46},
        {1000, true, true, true, 0, 0, 2.0f, 0, 0, 8, 50},
        {576, true, true, true, 0, 0, 2.0f, 0, 0, 8, 50},
        {576, false, false, true, 20, 40, 2.0f, 0, 0, 20, 40},
        {576, true, false, true, 20, 40, 2.0f, 0, 0, 28, 46},
        {576, true, true, true, 20, 40, 2.0f, 0, 0, 28, 46},
        {576, false, false, false, 0, 0, 23.7f, 0, 0, 23, 50},
        {576, false, false, false, 0, 0, 2.0f, 5, -3, 5, 50},
        {576, true, false, false, 0, 0, 2.0f, 5, -3, 21, 50},
        {576, false, false, false, 0, 0, 2.0f, 0, -20, 2, 50},
        {576, false, false, false, 0, 0, 0.0f, 0, -20, 1, 50},
        {576, false, false, false, 48, 0, 2.0f, 0, 10, 50, 50},
        // Minimum above the maximum: lowered to it.
        {576, false, false, true, 0, 30, 40.0f, 0, 0, 30, 30},
        {576, true, false, true, 45, 10, 2.0f, 0, 0, 16, 16},
    };
    const int32_t intra_before = h264_intra_min_qp_offset, inter_before = h264_inter_min_qp_offset;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.macroblocks << (c.intra ? " intra" : " inter")
                                          << (c.tolerant ? " tolerant" : "") << (c.may_skip ? " may skip" : "")
                                          << " overrides " << c.min_override << "/" << c.max_override << " floor "
                                          << c.floor << " offsets " << c.intra_offset << "/" << c.inter_offset);
        h264_intra_min_qp_offset = c.intra_offset;
        h264_inter_min_qp_offset = c.inter_offset;
        const h264_encoder_qp_bounds b = h264_encoder_frame_qp_bounds(
            c.macroblocks, c.intra, c.tolerant, c.may_skip, c.min_override, c.max_override, c.floor);
        EXPECT_EQ(b.min_qp, c.min_qp);
        EXPECT_EQ(b.max_qp, c.max_qp);
    }
    h264_intra_min_qp_offset = intra_before;
    h264_inter_min_qp_offset = inter_before;
}

// In the stream: a fixed QP below the frame's minimum is raised to it (an
// IDR picture of 12 macroblocks at least 16, the override's minimum), and a
// QP floor left by an oversized frame comes down by 2 a frame to 2.
TEST(H264EncoderFrameKinds, FixedQpMeetsTheFrameBounds)
{
    const std::vector<Bytes> source = still_source(11);
    ASSERT_EQ(source.size(), 11u);
    const std::string tune = std::string(kMarkedOffsets) + "lq_frames=0";
    {
        SCOPED_TRACE("floor");
        Session run("h264", 10, 0, tune.c_str());
        run.encode(source[0], 90000);
        run.enc()->qp_floor = 21.5f;
        for (size_t i = 1; i < source.size(); i++)
            run.encode(source[i], 90000 + 3000 * i);
        std::vector<int> qps;
        for (const Coded& c : coded_pictures(run.stream))
            qps.push_back(c.qp);
        EXPECT_EQ(qps, (std::vector<int>{16, 21, 19, 17, 15, 13, 11, 10, 10, 10, 10}));
        EXPECT_EQ(run.enc()->qp_floor, 2.0f);
    }
    {
        SCOPED_TRACE("override");
        Session run("h264", 10, 0, tune.c_str(), false, 20, 40);
        for (size_t i = 0; i < 3; i++)
            run.encode(source[i], 90000 + 3000 * i);
        std::vector<int> qps;
        for (const Coded& c : coded_pictures(run.stream))
            qps.push_back(c.qp);
        EXPECT_EQ(qps, (std::vector<int>{28, 20, 20}));
    }
}

// Each frame works on a copy of the tuning with the preset of its quality
// applied (unless a tune string took over): when the caller's queue backs
// up, automatic quality falls and the next frame of an "h264hp" stream uses
// a CAVLC preset, announced with a new picture parameter set ahead of a
// predicted picture; the shared record is left as it was. A tune string
// takes effect with the next frame.
TEST(H264EncoderFrameKinds, FramesUseTheirOwnTuningCopy)
{
    const std::vector<Bytes> source = still_source(6);
    ASSERT_EQ(source.size(), 6u);
    {
        SCOPED_TRACE("automatic quality");
        Session run("h264hp", 30, 0, nullptr);
        h264_encoder_tuning before;
        memcpy(&before, &run.enc()->tuning.tune, sizeof before);
        for (size_t i = 0; i < 4; i++) {
            run.queued_frames = i < 2 ? 0 : 3;
            run.encode(source[i], 90000 + 3000 * i);
        }
        EXPECT_EQ(memcmp(&before, &run.enc()->tuning.tune, sizeof before), 0) << "the frame wrote back";
        const std::vector<Coded> pictures = coded_pictures(run.stream);
        ASSERT_EQ(pictures.size(), 4u);
        EXPECT_EQ(pictures[0].cabac, true);
        EXPECT_EQ(pictures[1].cabac, true);
        // 104 * 0.7 = 72.8: a CAVLC preset from here on.
        EXPECT_EQ(pictures[2].cabac, false);
        EXPECT_EQ(pictures[3].cabac, false);
        EXPECT_FALSE(pictures[2].idr);
        std::string errors;
        EXPECT_EQ(h264_proof::ffmpeg_framemd5(run.stream, &errors).size(), 4u);
        EXPECT_EQ(errors, "");
    }
    {
        SCOPED_TRACE("tune string");
        Session run("h264hp", 30, 0, nullptr);
        run.encode(source[0], 90000);
        run.set_tune("cabac=0");
        run.encode(source[1], 93000);
        run.set_tune("quality=200");
        run.encode(source[2], 96000);
        const std::vector<Coded> pictures = coded_pictures(run.stream);
        ASSERT_EQ(pictures.size(), 3u);
        EXPECT_EQ(pictures[0].cabac, true);
        EXPECT_EQ(pictures[1].cabac, false);
        EXPECT_EQ(pictures[2].cabac, true);
    }
}

// Automatic quality follows the caller's queue: with nothing queued the
// level rises by 2 (up to 200), with one picture queued it falls by a fifth
// while above 75, with more by 30 %, never below 50; the frame's quality is
// the whole part of the level when below the tuned one (a quality set by
// a tune string switches it off).
TEST(H264EncoderFrameKinds, AutomaticQualityFollowsTheQueue)
{
    const struct
    {
        const char* name;
        std::vector<int> queued;
        std::vector<float> levels;
        std::vector<int> qualities;
    } cases[] = {
        {"busy", {2, 2, 2}, {70.0f, 50.0f, 50.0f}, {70, 50, 50}},
        {"one waiting", {1, 1, 1}, {80.0f, 64.0f, 64.0f}, {80, 64, 64}},
        {"idle", {0, 0, 3}, {102.0f, 104.0f, 72.8f}, {102, 104, 72}},
    };
    const std::vector<Bytes> source = still_source(3);
    ASSERT_EQ(source.size(), 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session run("h264", 30, 0, nullptr); // automatic quality is on by default
        std::vector<int> qualities;
        run.on_output = [&](const video_encoder_output_t* out) {
            if (out->surf != nullptr)
                qualities.push_back(out->quality);
        };
        std::vector<float> levels;
        for (size_t i = 0; i < c.queued.size(); i++) {
            run.queued_frames = c.queued[i];
            run.encode(source[i], 90000 + 3000 * i);
            levels.push_back(run.enc()->autoq_level);
        }
        ASSERT_EQ(levels.size(), c.levels.size());
        for (size_t i = 0; i < levels.size(); i++)
            EXPECT_NEAR(levels[i], c.levels[i], 0.01f) << i;
        EXPECT_EQ(qualities, c.qualities);
    }
}

// Bit-rate cap of rate control: the far end's hint from 64 kbit/s up, the
// picture's own limit below it, never taken below 64 kbit/s.
TEST(H264EncoderFrameKinds, BitRateCap)
{
    const struct
    {
        uint32_t surface_limit;
        bool hint_present;
        uint32_t hint;
        double target;
    } cases[] = {
        {0, false, 0, 1000000},         {500000, false, 0, 500000}, {10000, false, 0, 64000},
        {0, true, 300000, 300000},      {0, true, 30000, 1000000},  {200000, true, 300000, 200000},
        {2000000, true, 300000, 300000},
    };
    const std::vector<Bytes> source = still_source(1);
    ASSERT_EQ(source.size(), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.surface_limit << " hint " << c.hint_present << " "
                                          << c.hint);
        Session run("h264", 0, 1000000, nullptr);
        run.enc()->far_end_usage.max_bit_rate_present = c.hint_present ? 1 : 0;
        run.enc()->far_end_usage.max_bit_rate = c.hint;
        run.prepare = [&](videosurface_t* s) { h264_picture_set_bit_rate_limit(s, c.surface_limit); };
        run.encode(source[0], 90000);
        EXPECT_EQ(h264_encoder_ratecontrol_current_target_bitrate(run.enc()->ratecontrol), c.target);
    }
}

// A new input SSRC makes the next picture an IDR picture, counted as an
// SSRC change; a sharpness hint, once enabled, follows the parameter sets
// of the IDR picture and is not repeated within 2 seconds.
TEST(H264EncoderFrameKinds, SsrcChangeAndSharpnessHint)
{
    const std::vector<Bytes> source = still_source(5);
    ASSERT_EQ(source.size(), 5u);
    Session run("h264", 30, 0, nullptr);
    video_encoder_control_parameters_t control{};
    control.sharpness_present = 1;
    control.sharpness = 70;
    software_h264_encoder_fns.control(run.context, &control);
    uint32_t ssrc = 0x1234;
    run.prepare = [&](videosurface_t* s) { s->metadata.ssrc = ssrc; };
    std::vector<std::string> units, causes;
    for (size_t i = 0; i < source.size(); i++) {
        if (i == 3)
            ssrc = 0x5678;
        memset(run.idr_causes, 0, sizeof run.idr_causes);
        const size_t before = run.stream.size();
        run.encode(source[i], 90000 + 3000 * i);
        std::string t;
        for (const Bytes& nal : h264_trace::split_nals(Bytes(run.stream.begin() + long(before), run.stream.end())))
            t += std::to_string(nal.empty() ? -1 : nal[0] & 0x1f) + " ";
        units.push_back(t);
        std::string c;
        for (uint32_t n : run.idr_causes)
            c += std::to_string(n);
        causes.push_back(c);
    }
    EXPECT_EQ(units, (std::vector<std::string>{"7 8 6 5 ", "1 ", "1 ", "7 8 6 5 ", "1 "}));
    // Counters: SSRC change, no reference, resolution change, request, period.
    EXPECT_EQ(causes, (std::vector<std::string>{"01000", "00000", "00000", "10000", "00000"}));
}

// An IDR request that names its time is honoured while it is recent and
// not older than the last IDR picture; otherwise that frame stays
// predicted, the request stays pending and the next frame is the IDR
// picture. A request without a time is honoured at once.
TEST(H264EncoderFrameKinds, TimedIdrRequests)
{
    // Pictures 100000 ticks apart: the IDR picture is older than 3 s by the fourth.
    const uint64_t step = 100000, ts3 = 90000 + 3 * step;
    const struct
    {
        const char* name;
        bool timed;
        uint64_t request_ts;
        std::string idrs;
    } cases[] = {
        {"untimed", false, 0, "I..I."},
        {"recent", true, ts3 - 3000, "I..I."},
        {"older than the last IDR", true, 80000, "I...I"},
        {"just under 3 s old", true, ts3 - 269999, "I..I."},
        {"3 s old", true, ts3 - 270000, "I...I"},
    };
    const std::vector<Bytes> source = still_source(5);
    ASSERT_EQ(source.size(), 5u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session run("h264", 30, 0, nullptr);
        std::string idrs;
        for (size_t i = 0; i < source.size(); i++) {
            if (i == 3) {
                video_encoder_control_parameters_t control{};
                control.idr_request = 1;
                control.idr_request_ts_present = c.timed ? 1 : 0;
                control.idr_request_ts = uint32_t(c.request_ts);
                software_h264_encoder_fns.control(run.context, &control);
            }
            run.encode(source[i], 90000 + step * i);
        }
        for (const Coded& p : coded_pictures(run.stream))
            idrs += p.idr ? 'I' : '.';
        EXPECT_EQ(idrs, c.idrs);
    }
}

// A periodic IDR picture aligned with the high-quality cycle takes the
// cycle's slot and restarts the cycle: when the period would run out before
// the next slot, the cycle waits a frame, so no high-quality picture (2 QP
// finer) comes right before the IDR picture. Unaligned, the cycle runs on
// through the IDR picture. Every 230 ms: an IDR picture at the eighth.
TEST(H264EncoderFrameKinds, PeriodicIdrAlignedWithTheHighQualityCycle)
{
    const std::vector<Bytes> source = still_source(9);
    ASSERT_EQ(source.size(), 9u);
    for (bool aligned : {false, true}) {
        SCOPED_TRACE(aligned ? "aligned" : "not aligned");
        Session run("h264", 30, 0, "hq_frame_interval=3;lq_frames=0");
        video_encoder_control_parameters_t control{};
        control.idr_interval_present = 1;
        control.idr_interval_ms = 230;
        control.idr_hq_aligned_present = 1;
        control.idr_hq_aligned = aligned ? 1 : 0;
        software_h264_encoder_fns.control(run.context, &control);
        for (size_t i = 0; i < source.size(); i++)
            run.encode(source[i], 90000 + 3000 * i);
        std::string kinds;
        for (const Coded& p : coded_pictures(run.stream))
            kinds += p.idr ? 'I' : p.qp == 28 ? 'H' : p.qp == 30 ? 'P' : '?';
        EXPECT_EQ(kinds, aligned ? "IPPHPPPIP" : "IPHPPHPIH");
    }
}

// CABAC comes with the tuning, the creation parameter or the far end's
// announcement of it (then a new picture parameter set goes ahead of the
// next predicted picture, no IDR picture).
TEST(H264EncoderFrameKinds, CabacWhenNegotiated)
{
    const uint32_t kAll = 0xf000fef7u, kCabac = 0x10u;
    const struct
    {
        const char* name;
        bool force;
        bool hello;
        uint32_t features;
        std::vector<bool> cabac;
    } cases[] = {
        {"neither", false, false, 0, {false, false, false}},
        {"forced", true, false, 0, {true, true, true}},
        {"far end announces it", false, true, kAll, {false, true, true}},
        {"far end without it", false, true, kAll & ~kCabac, {false, false, false}},
    };
    const std::vector<Bytes> source = still_source(3);
    ASSERT_EQ(source.size(), 3u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session run("h264", 30, 0, nullptr, false, 0, 0, false, c.force);
        for (size_t i = 0; i < source.size(); i++) {
            if (i == 1 && c.hello)
                run.hello(c.features);
            run.encode(source[i], 90000 + 3000 * i);
        }
        const std::vector<Coded> pictures = coded_pictures(run.stream);
        ASSERT_EQ(pictures.size(), 3u);
        std::vector<bool> cabac;
        for (const Coded& p : pictures)
            cabac.push_back(p.cabac);
        EXPECT_EQ(cabac, c.cabac);
        EXPECT_FALSE(pictures[1].idr);
        std::string errors;
        EXPECT_EQ(h264_proof::ffmpeg_framemd5(run.stream, &errors).size(), 3u);
        EXPECT_EQ(errors, "");
    }
}

// With frames skipped by rate control, a pending IDR picture aligned with
// the high-quality cycle waits until the bit buffer holds 70 % of its target
// level; otherwise only an empty buffer skips.
TEST(H264EncoderFrameKinds, AlignedIdrWaitsForAFullerBuffer)
{
    const struct
    {
        bool aligned;
        double fullness; // share of the target level when the picture comes
        bool skipped;
    } cases[] = {{true, 0.6, true}, {true, 0.8, false}, {false, 0.6, false}, {false, -0.1, true}};
    const std::vector<Bytes> source = still_source(2);
    ASSERT_EQ(source.size(), 2u);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.aligned ? "aligned " : "") << c.fullness);
        Session run("h264", 0, 100000, nullptr, false, 0, 0, true);
        video_encoder_control_parameters_t control{};
        control.idr_hq_aligned_present = 1;
        control.idr_hq_aligned = c.aligned ? 1 : 0;
        software_h264_encoder_fns.control(run.context, &control);
        run.encode(source[0], 90000);
        video_encoder_control_parameters_t request{};
        request.idr_request = 1;
        software_h264_encoder_fns.control(run.context, &request);
        // The buffer gains 3000 ticks' worth of bits before the decision;
        // its target level is three frames' worth.
        h264_encoder_ratecontrol_t* rc = run.enc()->ratecontrol;
        const double per_frame = rc->average_frame_interval * 100000;
        rc->buffer_fullness = c.fullness * 3 * per_frame - 3000.0 / 90000.0 * 100000;
        run.encode(source[1], 93000);
        EXPECT_EQ(run.skips.size(), c.skipped ? 1u : 0u);
        EXPECT_EQ(coded_pictures(run.stream).size(), c.skipped ? 1u : 2u);
    }
}

// Internal errors collected since the last report go out at most every
// 5 s, on standard output as one line naming them all.
TEST(H264EncoderFrameKinds, InternalErrorsAreReportedEveryFiveSeconds)
{
    const std::vector<Bytes> source = still_source(2);
    ASSERT_EQ(source.size(), 2u);
    Session run("h264", 30, 0, nullptr);
    h264_encoder* enc = run.enc();
    enc->internal_errors = (1u << H264_ERR_PACKETIZATION) | (1u << H264_ERR_FRAME_FIT);
    enc->last_error_report_time = media_clock_microsecond(h264_encoder_clock(enc)) - 6000000;
    ::testing::internal::CaptureStdout();
    run.encode(source[0], 90000);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kinds report h264 encoder internal error [Packetization,Failed to make encoded frame fit]"),
              std::string::npos)
        << out;
    EXPECT_EQ(enc->internal_errors, 0u);
    // Within 5 s of that report the next error waits.
    enc->internal_errors = 1u << H264_ERR_PACKET_SIZE;
    ::testing::internal::CaptureStdout();
    run.encode(source[1], 93000);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("report h264 encoder internal error"), std::string::npos) << out;
    EXPECT_EQ(enc->internal_errors, 1u << H264_ERR_PACKET_SIZE);
}

// With forward_csrc the picture's contributing sources go into every RTP
// packet of the picture; without it none.
TEST(H264EncoderFrameKinds, ContributingSourcesTravelOn)
{
    const std::vector<Bytes> source = still_source(1);
    ASSERT_EQ(source.size(), 1u);
    for (bool forward : {false, true}) {
        SCOPED_TRACE(forward ? "forwarded" : "not forwarded");
        RtpCodec codec("csrc", "h264", 0,
                       [](video_encoder_parameters_t&, video_encoder_ratecontrol_parameters_t& rc) { rc.fixed_qp = 30; });
        video_encoder_control_parameters_t control{};
        control.forward_csrc_present = 1;
        control.forward_csrc = forward ? 1 : 0;
        software_h264_encoder_fns.control(codec.context, &control);
        codec.encode(source[0], kW, kH, 90000, [](videosurface_t* surf) {
            surf->metadata.word_count = 2;
            surf->metadata.words[0] = 0x11223344;
            surf->metadata.words[1] = 0x55667788;
        });
        codec.finish();
        const std::vector<Bytes>& packets = codec.packets;
        ASSERT_FALSE(packets.empty());
        for (const Bytes& b : packets) {
            ASSERT_GE(b.size(), forward ? 20u : 12u);
            EXPECT_EQ(b[0] & 0x0f, forward ? 2 : 0);
            if (forward) {
                EXPECT_EQ(Bytes(b.begin() + 12, b.begin() + 20),
                          (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
            }
        }
    }
}

// Under rate control the QP is decided per superblock, a run of columns
// that divides the row: the first of 26, 24, 22 and 20 (not above the tuned
// size) that divides the width in macroblocks, else the tuned size; when
// that leaves fewer than two a row, the first of 13, 12 and 11, else half
// the size; one column with regions of interest.
TEST(H264EncoderFrameKinds, RateControlSuperblocksDivideTheRow)
{
    const struct
    {
        int width;
        const char* tune;
        bool roi;
        int superblock;
    } cases[] = {
        {1280, "superblock_size=26", false, 20}, {1920, "superblock_size=26", false, 24},
        {352, "superblock_size=26", false, 11},  {1366, "superblock_size=26", false, 26},
        {320, "superblock_size=21", false, 10},  {336, "superblock_size=26", false, 13},
        {1280, "superblock_size=26", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " " + c.tune + (c.roi ? " roi" : ""));
        const int h = 32;
        Session run("h264", 0, 1000000, c.tune);
        run.enc()->param.roi_enable = c.roi ? 1 : 0;
        run.encode(Bytes(size_t(c.width * h * 3 / 2), 128), 90000, c.width, h);
        EXPECT_EQ(run.enc()->ratecontrol->superblock_width, c.superblock);
    }
}

// Each picture's packets go out with its time stamp paired with its capture
// time (the sender's lip-sync pair), not with the time they were sent.
TEST(H264EncoderFrameKinds, PacketsCarryThePictureCaptureTime)
{
    const std::vector<Bytes> source = still_source(2);
    ASSERT_EQ(source.size(), 2u);
    RtpCodec codec("ntp", "h264", 0,
                   [](video_encoder_parameters_t&, video_encoder_ratecontrol_parameters_t& rc) { rc.fixed_qp = 30; });
    rtp_packet_builder_t* pb = rtp_tx_get_packet_builder(codec.tx);
    for (int i = 0; i < 2; i++) {
        const uint64_t captured = 0xe1234567'00000000ull + uint64_t(i) * 0x0888'8888ull;
        codec.encode(source[size_t(i)], kW, kH, 90000 + 3000 * uint64_t(i),
                     [&](videosurface_t* surf) { surf->metadata.ntp_time = captured; });
        uint32_t ts = 0;
        uint64_t ntp = 0;
        rtp_packet_builder_get_lipsync(pb, &ts, &ntp);
        EXPECT_EQ(ts, 90000u + 3000u * uint32_t(i));
        EXPECT_EQ(ntp, captured);
    }
}

// After the far decoder reported trouble (its desperation level), IDR
// pictures are coded (desp - 4) / 2 QP steps coarser.
TEST(H264EncoderFrameKinds, IdrPicturesCoarserAfterDecoderTrouble)
{
    const struct
    {
        int desp, qp;
    } cases[] = {{0, 28}, {5, 28}, {6, 29}, {20, 36}};
    const std::vector<Bytes> source = still_source(1);
    ASSERT_EQ(source.size(), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desp);
        Session run("h264", 30, 0, nullptr);
        run.enc()->feedback.desp = c.desp;
        run.encode(source[0], 90000);
        const std::vector<Coded> pictures = coded_pictures(run.stream);
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_EQ(pictures[0].qp, c.qp);
    }
}

// Media-control units ahead of the slices: the hello acknowledgement right
// after the far end's hello and again every 100 ms of the clock while the
// far end has not reflected our features; the latest picture's pane data
// goes out every 2 s.
TEST(H264EncoderFrameKinds, HelloAcknowledgementsAndPaneData)
{
    const std::vector<Bytes> source = still_source(4);
    ASSERT_EQ(source.size(), 4u);
    auto units_of = [](const Bytes& stream, size_t before) {
        std::string t;
        for (const Bytes& nal : h264_trace::split_nals(Bytes(stream.begin() + long(before), stream.end())))
            t += std::to_string(nal.empty() ? -1 : nal[0] & 0x1f) + " ";
        return t;
    };
    {
        SCOPED_TRACE("hello acknowledgements");
        Session run("h264", 30, 0, nullptr, false, 0, 0, false, false, async_environment());
        run.hello(0xf000fef7u);
        std::vector<std::string> units;
        for (size_t i = 0; i < 3; i++) {
            if (i == 2)
                advance_ms(200);
            const size_t before = run.stream.size();
            run.encode(source[i], 90000 + 3000 * i);
            units.push_back(units_of(run.stream, before));
        }
        EXPECT_EQ(units, (std::vector<std::string>{"7 8 6 5 ", "1 ", "6 1 "}));
    }
    {
        SCOPED_TRACE("pane data");
        Session run("h264", 30, 0, nullptr, false, 0, 0, false, false, async_environment());
        run.hello(0xf000fef7u);
        // The far end reflected our features: no more acknowledgements.
        run.enc()->reflected_features = run.enc()->local_features;
        run.prepare = [&](videosurface_t* s) {
            s->pane_data = zq_media_control_container_create(async_environment(), "pane", 256);
            const uint8_t message[8] = {18, 40, 0, 0};
            ASSERT_TRUE(zq_media_control_container_append_raw(s->pane_data, message, sizeof message));
        };
        std::vector<std::string> units;
        for (size_t i = 0; i < 4; i++) {
            if (i == 3)
                advance_ms(2100);
            const size_t before = run.stream.size();
            run.encode(source[i], 90000 + 3000 * i);
            units.push_back(units_of(run.stream, before));
        }
        // The first picture carries the acknowledgement of the hello.
        EXPECT_EQ(units, (std::vector<std::string>{"7 8 6 5 ", "1 ", "1 ", "6 1 "}));
    }
}

// Over RTP a slice fits the packet builder's payload: a busy IDR picture
// is cut into slices that each travel in one packet, never in fragments;
// the stream still decodes.
TEST(H264EncoderFrameKinds, SlicesFitThePacketPayload)
{
    const int w = 176, h = 144;
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2,noise=alls=24:allf=t", w, h, 2);
    ASSERT_EQ(source.size(), 2u);
    RtpCodec codec("slices", "h264", 700,
                   [](video_encoder_parameters_t&, video_encoder_ratecontrol_parameters_t& rc) { rc.fixed_qp = 20; });
    for (size_t i = 0; i < source.size(); i++)
        codec.encode(source[i], w, h, 90000 + 3000 * i);
    codec.finish();
    const std::vector<Bytes>& packets = codec.packets;
    ASSERT_GT(packets.size(), 4u);
    int slices = 0;
    for (const Bytes& b : packets) {
        ASSERT_GT(b.size(), 13u);
        ASSERT_LE(b.size(), 700u);
        const int type = b[12] & 0x1f;
        EXPECT_NE(type, 28) << "a fragmented slice";
        slices += type == 5 || type == 1;
    }
    EXPECT_GT(slices, 4);
}

// A sizeable unit ahead of a picture's slices (here application data in
// the media-control unit) opens an aggregation packet; the first slice is cut to
// the room left in it and joins it, instead of being cut to a whole packet
// and leaving the aggregation packet nearly empty.
TEST(H264EncoderFrameKinds, FirstSliceJoinsTheOpenAggregationPacket)
{
    const int w = 176, h = 144;
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2,noise=alls=24:allf=t", w, h, 2);
    ASSERT_EQ(source.size(), 2u);
    RtpCodec codec("stap", "h264", 1500,
                   [](video_encoder_parameters_t&, video_encoder_ratecontrol_parameters_t& rc) { rc.fixed_qp = 16; });
    size_t first_of_second = 0;
    for (size_t i = 0; i < source.size(); i++) {
        if (i == 1) {
            const std::vector<uint8_t> payload(400, 0x5a);
            h264_encoder_application_data(codec.context, payload.data(), uint32_t(payload.size()));
            first_of_second = codec.packets.size();
        }
        codec.encode(source[i], w, h, 90000 + 3000 * i);
    }
    codec.finish();
    const std::vector<Bytes>& packets = codec.packets;
    ASSERT_GT(packets.size(), first_of_second + 2) << "the second picture needs several packets";
    for (const Bytes& b : packets)
        ASSERT_LE(b.size(), 1500u);
    // The second picture's first packet aggregates the media-control unit
    // and a slice that fills most of the rest.
    const Bytes& first = packets[first_of_second];
    ASSERT_EQ(first[12] & 0x1f, 24) << "not an aggregation packet";
    std::vector<int> types;
    size_t slice_bytes = 0;
    for (size_t at = 13; at + 2 <= first.size();) {
        const size_t n = size_t(first[at]) << 8 | first[at + 1];
        ASSERT_LE(at + 2 + n, first.size());
        types.push_back(first[at + 2] & 0x1f);
        if (types.back() == 1)
            slice_bytes = n;
        at += 2 + n;
    }
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[0], 6);
    EXPECT_EQ(types.back(), 1) << "the first slice went out on its own";
    EXPECT_GT(slice_bytes, 700u);
}

// Every reconstruction carries what its picture was: the encoder's output,
// IDR, discardable (non-reference, and not kept unless marked as a
// reference), high quality; the input's time stamp, the history hash
// chained from the newest reference, and the input's camera pan and crop.
// The count of pictures since the last discardable one restarts there.
// The visible part of a 4:2:0 picture's three planes, row after row.
Bytes visible_planes(const uint8_t* y, int stride_y, const uint8_t* u, const uint8_t* v, int stride_uv,
                     int w = kW, int h = kH)
{
    Bytes out;
    const uint8_t* planes[3] = {y, u, v};
    for (int p = 0; p < 3; p++) {
        const int pw = p == 0 ? w : (w + 1) / 2, ph = p == 0 ? h : (h + 1) / 2;
        const int stride = p == 0 ? stride_y : stride_uv;
        for (int r = 0; r < ph; r++)
            out.insert(out.end(), planes[p] + r * stride, planes[p] + r * stride + pw);
    }
    return out;
}

TEST(H264EncoderFrameKinds, ReconstructionsCarryWhatTheirPicturesWere)
{
    const struct
    {
        const char* name;
        const char* tune;
        bool discardable, marked;
        const char* kinds; // I IDR, P predicted, D discardable, M marked discardable, H high quality
    } cases[] = {
        {"discardable", "lq_frames=1", true, false, "IPDPDPDPD"},
        {"marked as reference", "lq_frames=1", true, true, "IPMPMPMPM"},
        {"high quality", "hq_frame_interval=3;lq_frames=0", false, false, "IPHPPHPPH"},
    };
    const std::vector<Bytes> source = still_source(9);
    ASSERT_EQ(source.size(), 9u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tune = std::string(c.discardable ? kMarkedOffsets : "") + c.tune;
        Session run("h264", 30, 0, tune.c_str(), c.discardable);
        run.enc()->param.mark_discardable_as_reference = c.marked ? 1 : 0;
        size_t index = 0;
        // Pan on every picture, a crop rectangle on every other one.
        run.prepare = [&](videosurface_t* s) {
            h264_picture_add_flags(s, H264_PICTURE_FLAG_PAN);
            h264_picture_set_pan(s, uint16_t(100 + 3 * index), 7);
            if (index % 2 == 0) {
                h264_picture_add_flags(s, H264_PICTURE_FLAG_CROP);
                h264_picture_set_crop(s, int16_t(index), -2, 320, 180);
            }
        };
        // The frame's end record lends its reconstructed picture; a reference
        // taken here keeps it past the call.
        std::vector<videosurface_t*> ends;
        run.on_output = [&](const video_encoder_output_t* out) {
            if (out->surf != nullptr) {
                EXPECT_EQ(out->data, nullptr);
                EXPECT_EQ(out->idr != 0, (h264_picture_flags(out->surf) & H264_PICTURE_FLAG_IDR) != 0);
                ends.push_back(videosurface_reference(out->surf));
            }
        };
        std::vector<Bytes> kept_planes;
        std::string kinds;
        uint32_t reference_hash = 0;
        int since_discardable = 0;
        for (index = 0; index < source.size(); index++) {
            SCOPED_TRACE("picture " + std::to_string(index));
            const uint64_t ts = 90000 + 3000 * index;
            run.encode(source[index], ts);
            const h264_encoder_reconstruction_info* info = h264_encoder_last_reconstruction_info(run.enc());
            ASSERT_NE(info, nullptr);
            // Exactly one end record per coded picture, carrying the visible
            // reconstruction and what the encoder wrote on it.
            ASSERT_EQ(ends.size(), index + 1);
            videosurface_t* end = ends.back();
            ASSERT_EQ(end->width, kW);
            ASSERT_EQ(end->height, kH);
            const Bytes end_planes = visible_planes(end->y, end->stride_y, end->u, end->v, end->stride_uv);
            int strides[3];
            const uint8_t* rec[3];
            for (int p = 0; p < 3; p++)
                rec[p] = h264_encoder_last_reconstruction(run.enc(), p, &strides[p]);
            EXPECT_TRUE(end_planes == visible_planes(rec[0], strides[0], rec[1], rec[2], strides[1]));
            kept_planes.push_back(end_planes);
            // The surface's own flags (set by its creation) stay beside the encoder's.
            constexpr uint32_t kWritten = H264_PICTURE_FLAG_ENCODER_OUTPUT | H264_PICTURE_FLAG_IDR |
                                          H264_PICTURE_FLAG_DISCARDABLE | H264_PICTURE_FLAG_NON_REFERENCE |
                                          H264_PICTURE_FLAG_HIGH_QUALITY | H264_PICTURE_FLAG_PAN |
                                          H264_PICTURE_FLAG_CROP;
            EXPECT_EQ(h264_picture_flags(end) & kWritten, info->flags);
            EXPECT_EQ(h264_picture_extended_timestamp(end), ts);
            EXPECT_EQ(h264_picture_history_hash(end), info->hash);
            for (int i = 0; i < 2; i++)
                EXPECT_EQ(h264_picture_pan(end, i), info->pan[i]);
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(h264_picture_crop(end, i), info->crop[i]);
            const uint32_t f = info->flags;
            EXPECT_TRUE(f & H264_PICTURE_FLAG_ENCODER_OUTPUT);
            char k = 'P';
            if (f & H264_PICTURE_FLAG_IDR)
                k = 'I';
            else if (f & H264_PICTURE_FLAG_NON_REFERENCE)
                k = (f & H264_PICTURE_FLAG_DISCARDABLE) ? 'D' : 'M';
            else if (f & H264_PICTURE_FLAG_HIGH_QUALITY)
                k = 'H';
            if (k != 'D' && k != 'M')
                EXPECT_EQ(f & H264_PICTURE_FLAG_DISCARDABLE, 0u);
            kinds += k;
            EXPECT_EQ(info->timestamp, ts);
            const uint32_t expected_hash =
                videosurface_history_hash(k == 'I' ? 0 : reference_hash, uint32_t(ts), "enc dest");
            EXPECT_EQ(info->hash, expected_hash);
            if (k != 'D')
                reference_hash = info->hash;
            since_discardable = k == 'D' || k == 'M' ? 0 : since_discardable + 1;
            EXPECT_EQ(run.enc()->frames_since_discardable, since_discardable);
            EXPECT_TRUE(f & H264_PICTURE_FLAG_PAN);
            EXPECT_EQ(info->pan[0], 100 + 3 * index);
            EXPECT_EQ(info->pan[1], 7);
            EXPECT_EQ((f & H264_PICTURE_FLAG_CROP) != 0, index % 2 == 0);
            const std::vector<int> crop(info->crop, info->crop + 4);
            const std::vector<int> expected_crop =
                index % 2 == 0 ? std::vector<int>{int(index), -2, 320, 180} : std::vector<int>(4, 0);
            EXPECT_EQ(crop, expected_crop);
        }
        EXPECT_EQ(kinds, c.kinds);
        // The lent pictures are the encoder's own copies: the frame loop
        // writing over its reconstructions leaves the kept ones as they were.
        ASSERT_EQ(ends.size(), kept_planes.size());
        for (size_t i = 0; i < ends.size(); i++) {
            EXPECT_TRUE(kept_planes[i] ==
                        visible_planes(ends[i]->y, ends[i]->stride_y, ends[i]->u, ends[i]->v, ends[i]->stride_uv))
                << "picture " << i;
            videosurface_destroy(ends[i]);
        }
    }
}

// With a packet builder the packet ending a frame is closed before the
// picture is deblocked: the frame's one end record still carries the
// finished reconstruction.
TEST(H264EncoderFrameKinds, PacketisedFramesEndWithTheirFinishedReconstruction)
{
    struct Seen
    {
        size_t records = 0;
        videosurface_t* surf = nullptr;
        bool idr = false;
    } seen;
    RtpCodec run("recs", "h264", 0, [&](video_encoder_parameters_t& p, video_encoder_ratecontrol_parameters_t& rc) {
        rc.fixed_qp = 36; // coarse enough for deblocking to change the picture
        p.output_user_data = &seen;
        p.output_callback = [](void* user, video_encoder_output_t* out) {
            auto* s = static_cast<Seen*>(user);
            EXPECT_EQ(out->data, nullptr);
            s->records++;
            s->idr = out->idr != 0;
            if (out->surf != nullptr) {
                EXPECT_EQ(s->surf, nullptr);
                s->surf = videosurface_reference(out->surf);
            }
        };
    });
    const std::vector<Bytes> source = panning_source(3);
    ASSERT_EQ(source.size(), 3u);
    for (size_t i = 0; i < source.size(); i++) {
        SCOPED_TRACE("picture " + std::to_string(i));
        seen.records = 0;
        run.encode(source[i], kW, kH, 90000 + 3000 * i);
        EXPECT_EQ(seen.records, 1u);
        ASSERT_NE(seen.surf, nullptr);
        EXPECT_EQ(seen.idr, i == 0);
        EXPECT_EQ((h264_picture_flags(seen.surf) & H264_PICTURE_FLAG_IDR) != 0, i == 0);
        EXPECT_EQ(h264_picture_extended_timestamp(seen.surf), 90000 + 3000 * i);
        auto* enc = static_cast<h264_encoder*>(run.context);
        int strides[3];
        const uint8_t* rec[3];
        for (int p = 0; p < 3; p++)
            rec[p] = h264_encoder_last_reconstruction(enc, p, &strides[p]);
        EXPECT_TRUE(visible_planes(seen.surf->y, seen.surf->stride_y, seen.surf->u, seen.surf->v,
                                   seen.surf->stride_uv) == visible_planes(rec[0], strides[0], rec[1], rec[2], strides[1]));
        videosurface_destroy(seen.surf);
        seen.surf = nullptr;
    }
}

// Camera movement between a picture and its reference: the pan delta needs
// a pan position on both; the zoom a crop rectangle on both that differs
// and has a size on the picture.
TEST(H264EncoderFrameKinds, CameraPanAndZoomAgainstTheReference)
{
    auto info = [](uint32_t flags, uint16_t px, uint16_t py, std::array<int16_t, 4> crop) {
        h264_encoder_reconstruction_info i{};
        i.flags = flags;
        i.pan[0] = px;
        i.pan[1] = py;
        for (int k = 0; k < 4; k++)
            i.crop[k] = crop[k];
        return i;
    };
    constexpr uint32_t kPan = H264_PICTURE_FLAG_PAN, kCrop = H264_PICTURE_FLAG_CROP;
    const struct
    {
        const char* name;
        h264_encoder_reconstruction_info picture, reference;
        bool pan;
        int pan_dx, pan_dy;
        bool zoom;
        int zoom_dx, zoom_dy, zoom_x256, zoom_y256;
    } cases[] = {
        {"pan right and up", info(kPan, 110, 40, {}), info(kPan, 100, 45, {}), true, 10, -5, false, 0, 0, 256, 256},
        {"pan to the left edge", info(kPan, 0, 0, {}), info(kPan, 65535, 0, {}), true, -65535, 0, false, 0, 0, 256,
         256},
        {"reference without pan", info(kPan, 110, 40, {}), info(0, 100, 45, {}), false, 0, 0, false, 0, 0, 256, 256},
        {"picture without pan", info(0, 110, 40, {}), info(kPan, 100, 45, {}), false, 0, 0, false, 0, 0, 256, 256},
        {"zoom in", info(kCrop, 0, 0, {40, 20, 320, 180}), info(kCrop, 0, 0, {0, 0, 640, 360}), false, 0, 0, true,
         -40, -20, 512, 512},
        {"zoom out", info(kCrop, 0, 0, {0, 0, 640, 360}), info(kCrop, 0, 0, {40, 20, 320, 180}), false, 0, 0, true,
         40, 20, 128, 128},
        {"same crop", info(kCrop, 0, 0, {4, 4, 320, 180}), info(kCrop, 0, 0, {4, 4, 320, 180}), false, 0, 0, false,
         0, 0, 256, 256},
        {"empty crop", info(kCrop, 0, 0, {4, 4, 0, 180}), info(kCrop, 0, 0, {0, 0, 320, 180}), false, 0, 0, false, 0,
         0, 256, 256},
        {"reference without crop", info(kCrop, 0, 0, {4, 4, 320, 180}), info(0, 0, 0, {}), false, 0, 0, false, 0, 0,
         256, 256},
        {"pan and zoom", info(kPan | kCrop, 5, 5, {0, 0, 100, 50}), info(kPan | kCrop, 1, 9, {10, 0, 150, 50}), true,
         4, -4, true, 10, 0, 384, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h264_encoder_frame frame{};
        // Left from an earlier picture: cleared when nothing applies.
        frame.camera_pan = frame.camera_zoom = true;
        frame.pan_dx = frame.zoom_dx = 99;
        h264_encoder_camera_deltas(&c.picture, &c.reference, &frame);
        EXPECT_EQ(frame.camera_pan, c.pan);
        EXPECT_EQ(frame.pan_dx, c.pan_dx);
        EXPECT_EQ(frame.pan_dy, c.pan_dy);
        EXPECT_EQ(frame.camera_zoom, c.zoom);
        EXPECT_EQ(frame.zoom_dx, c.zoom_dx);
        EXPECT_EQ(frame.zoom_dy, c.zoom_dy);
        EXPECT_EQ(frame.zoom_x256, c.zoom_x256);
        EXPECT_EQ(frame.zoom_y256, c.zoom_y256);
    }
}

// While a received stream could stand in for the encoder's pictures (its
// source is claimed, though it cannot be forwarded yet), a picture without
// motion hint is coded only above a quarter of the rate control's target
// buffer level: the same pictures at the same rate are skipped more often.
TEST(H264EncoderFrameKinds, AvailablePassthroughSourceSkipsEarlier)
{
    const int w = 176, h = 144, frames = 30;
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2,noise=alls=24:allf=t", w, h, frames);
    ASSERT_EQ(source.size(), size_t(frames));
    auto skips_of = [&](bool with_source, uint32_t* state) {
        video_passthrough_id_t id = video_passthrough_create(nullptr, "src");
        // The source's pictures: its statistics come from decoded pictures.
        videosurface* decoded = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
        decoded->metadata.timestamp = 87000;
        video_passthrough_extra_caps caps{1, 0, 0, 2, 0};
        video_passthrough_update_stats_from_surf(id, decoded, &caps, nullptr, 0);
        videosurface_destroy(decoded);
        std::vector<int> skips;
        RtpCodec codec("skips", "h264", 1200,
                       [&](video_encoder_parameters_t& p, video_encoder_ratecontrol_parameters_t& rc) {
                           collect_events(p, &skips);
                           p.allow_passthrough = 1;
                           p.frame_skipping = 1;
                           rc.target_bitrate = 600000;
                       });
        for (int i = 0; i < frames; i++) {
            codec.encode(source[size_t(i)], w, h, 90000 + 3000 * uint64_t(i), [&](videosurface_t* surf) {
                surf->metadata.frame_duration = 3000;
                // A decoded picture of the source that is not marked for forwarding.
                if (with_source)
                    videosurface_set_passthrough_id(surf, id, 87000 + 3000 * uint64_t(i), false, 0);
            });
        }
        *state = static_cast<h264_encoder*>(codec.context)->passthrough.state;
        codec.finish();
        video_passthrough_destroy(id);
        // Skips right after the IDR picture, while the buffer is still
        // drained: later on the skips of both runs settle into the same
        // alternation, whose count hides a single earlier skip.
        int rate_skips = 0;
        for (int r : skips)
            rate_skips += r == 1;
        return rate_skips;
    };
    uint32_t state = 0;
    const int without = skips_of(false, &state);
    EXPECT_EQ(state, uint32_t(H264_PASSTHROUGH_OFF));
    const int with = skips_of(true, &state);
    EXPECT_EQ(state, uint32_t(H264_PASSTHROUGH_NOT_MARKED)) << "the source was not claimed";
    EXPECT_GT(without, 0) << "the rate does not make the encoder skip";
    EXPECT_GT(with, without);
}

// With reference-picture feedback on both ends, a long-term candidate (a
// picture the decoder keeps, so never discardable) is only announced where
// the reference picture before the last one was a reference picture: the
// picture after a discardable one, which is a reference picture anyway.
// The discardable alternation goes on unbroken while candidates come.
TEST(H264EncoderFrameKinds, LongTermCandidatesKeepTheDiscardableAlternation)
{
    const int frames = 16;
    const std::vector<Bytes> source = still_source(frames);
    ASSERT_EQ(source.size(), size_t(frames));
    const std::string tune = std::string(kMarkedOffsets) + "lq_frames=0";
    Session run("h264", 30, 0, tune.c_str(), true);
    run.hello(H264_ENCODER_LOCAL_FEATURES);
    int candidates = 0;
    for (int i = 0; i < frames; i++) {
        run.encode(source[size_t(i)], 90000 + 3000 * uint64_t(i));
        candidates += run.enc()->feedback.ltr_indication;
    }
    EXPECT_GT(candidates, 1) << "no long-term candidates announced";
    EXPECT_EQ(kinds(coded_pictures(run.stream)), "IPDPDPDPDPDPDPDP");
}

// A received stream standing by for the encoder's pictures (claimed, its
// pictures not marked for forwarding) that sends non-reference pictures:
// where it coded the picture as a reference picture, the encoder's picture
// is no discardable picture either. A source whose hints show only
// reference pictures, or none, leaves the alternation alone.
TEST(H264EncoderFrameKinds, ReferencePicturesOfAPassthroughSourceAreNotDiscarded)
{
    const int frames = 9;
    const std::vector<Bytes> source = still_source(frames);
    ASSERT_EQ(source.size(), size_t(frames));
    // Per source picture: 'N' non-reference, 'R' reference, '-' no hint.
    auto kinds_with = [&](const std::string& hints) {
        video_passthrough_id_t id = video_passthrough_create(nullptr, "src");
        std::string kinds;
        RtpCodec codec("ptref", "h264", 1200,
                       [&](video_encoder_parameters_t& p, video_encoder_ratecontrol_parameters_t& rc) {
                           p.allow_passthrough = 1;
                           p.allow_discardable = 1;
                           rc.fixed_qp = 30;
                           p.output_user_data = &kinds;
                           p.output_callback = [](void* user, video_encoder_output_t* out) {
                               if (out->surf == nullptr)
                                   return;
                               const uint32_t f = h264_picture_flags(out->surf);
                               *static_cast<std::string*>(user) += (f & H264_PICTURE_FLAG_IDR) != 0 ? 'I'
                                                                   : (f & H264_PICTURE_FLAG_NON_REFERENCE) != 0 ? 'D'
                                                                                                                : 'P';
                           };
                       });
        software_h264_encoder_fns.control(codec.context, [] {
            static video_encoder_control_parameters_t c{};
            c.tune = "lq_frames=0";
            return &c;
        }());
        uint16_t seq = 1;
        for (int i = 0; i < frames; i++) {
            const uint64_t source_time = 87000 + 3000 * uint64_t(i);
            // The source's frame: one packet, then its decoded picture with its hint.
            const Bytes payload = {0x41, 0x9a, 0x22, uint8_t(i + 1)};
            rtp_packet* pkt = rtp_packet_create(nullptr, 96, 1, seq++, uint32_t(source_time), 0x11, payload.data(),
                                                int32_t(payload.size()), nullptr, 0);
            video_passthrough_add_packet(id, pkt, true);
            rtp_packet_destroy(pkt);
            videosurface* decoded = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, kW, kH, 0);
            decoded->metadata.timestamp = source_time;
            if (hints[size_t(i)] != '-') {
                decoded->mh = mhint_create(kW, kH, true);
                decoded->mh->surface_sample_time = source_time;
                decoded->mh->is_reference = hints[size_t(i)] == 'R';
            }
            video_passthrough_extra_caps caps{1, 0, 0, 2, 0};
            video_passthrough_update_stats_from_surf(id, decoded, &caps, nullptr, 0);
            videosurface_destroy(decoded);
            codec.encode(source[size_t(i)], kW, kH, 90000 + 3000 * uint64_t(i), [&](videosurface_t* surf) {
                surf->metadata.frame_duration = 3000;
                videosurface_set_passthrough_id(surf, id, source_time, false, 0);
            });
        }
        EXPECT_NE(static_cast<h264_encoder*>(codec.context)->passthrough.source, 0u) << "the source was not claimed";
        codec.finish();
        video_passthrough_destroy(id);
        return kinds;
    };
    EXPECT_EQ(kinds_with("---------"), "IPDPDPDPD");
    EXPECT_EQ(kinds_with("RRRRRRRRR"), "IPDPDPDPD");
    // From the first non-reference picture on, the source's reference pictures keep ours.
    EXPECT_EQ(kinds_with("RRRNRRRRR"), "IPDPPPPPP");
    EXPECT_EQ(kinds_with("RRRNRRNRN"), "IPDPPPDPD");
}

// Over RTP an all-skip picture that stands in for a picture rate control
// leaves out is sent like any other: every input picture either raises a
// skip event or has packets of its own time stamp.
TEST(H264EncoderFrameKinds, FilledSkipsTravelOverRtp)
{
    const int w = 176, h = 144, frames = 12;
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2,noise=alls=24:allf=t", w, h, frames);
    ASSERT_EQ(source.size(), size_t(frames));
    std::vector<int> skips;
    RtpCodec codec("fill", "h264", 1200, [&](video_encoder_parameters_t& p, video_encoder_ratecontrol_parameters_t& rc) {
        collect_events(p, &skips);
        p.frame_skipping = 1;
        p.fill_skipped_frames = 1;
        rc.target_bitrate = 150000;
    });
    std::vector<uint32_t> stamps;
    for (int i = 0; i < frames; i++) {
        const uint64_t ts = 90000 + 3000 * uint64_t(i);
        stamps.push_back(uint32_t(ts));
        codec.encode(source[size_t(i)], w, h, ts);
    }
    codec.finish();
    const std::vector<Bytes>& packets = codec.packets;
    EXPECT_EQ(skips, std::vector<int>{}) << "skipped pictures are filled";
    std::vector<uint32_t> sent;
    std::map<uint32_t, size_t> bytes;
    for (const Bytes& b : packets) {
        ASSERT_GT(b.size(), 12u);
        const uint32_t ts = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
        if (sent.empty() || sent.back() != ts)
            sent.push_back(ts);
        bytes[ts] += b.size();
    }
    EXPECT_EQ(sent, stamps);
    // The rate makes the encoder leave noisy pictures out: some went as
    // all-skip pictures of a few bytes.
    int all_skip = 0;
    for (const auto& [ts, n] : bytes)
        all_skip += n < 100;
    EXPECT_GT(all_skip, 0);
}

// Over RTP too, every picture sent, all-skip ones included, has one end
// record with a picture of its own time stamp, and a picture left out more
// than 22000 ticks after the last one sent goes as an all-skip picture
// rather than a skip event: 100 kbit/s of a noisy 352x288 source.
TEST(H264EncoderFrameKinds, LowRatePicturesOverRtpHaveTheirRecords)
{
    const int w = 352, h = 288, frames = 60;
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2,noise=alls=40:allf=t", w, h, frames);
    ASSERT_EQ(source.size(), size_t(frames));
    for (const bool fill : {false, true}) {
        SCOPED_TRACE(fill ? "filled" : "skip events");
        std::vector<int> skips;
        std::vector<uint32_t> recorded; // time stamps of the records' pictures
        RtpCodec codec("low", "h264", 1200, [&](video_encoder_parameters_t& p, video_encoder_ratecontrol_parameters_t& rc) {
            collect_events(p, &skips);
            p.frame_skipping = 1;
            p.fill_skipped_frames = fill ? 1 : 0;
            p.allow_discardable = fill ? 1 : 0;
            p.output_user_data = &recorded;
            p.output_callback = [](void* user, video_encoder_output_t* out) {
                if (out->surf != nullptr)
                    static_cast<std::vector<uint32_t>*>(user)->push_back(
                        uint32_t(h264_picture_extended_timestamp(out->surf)));
            };
            rc.target_bitrate = 100000;
        });
        size_t late = 0;
        for (int i = 0; i < frames; i++) {
            const uint64_t ts = 90000 + 3000 * uint64_t(i);
            const size_t before = skips.size();
            codec.encode(source[size_t(i)], w, h, ts);
            if (skips.size() > before && (recorded.empty() || uint32_t(ts) - recorded.back() > 22000))
                late++;
        }
        codec.finish();
        // The pictures sent: the time stamps of the packets with the marker.
        std::vector<uint32_t> sent;
        for (const Bytes& b : codec.packets) {
            ASSERT_GT(b.size(), 12u);
            if (b[1] & 0x80)
                sent.push_back(uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7]);
        }
        EXPECT_EQ(recorded, sent);
        EXPECT_EQ(late, 0u);
        EXPECT_EQ(sent.size() + skips.size(), size_t(frames));
        if (fill)
            EXPECT_EQ(skips, std::vector<int>{});
        else
            EXPECT_GT(skips.size(), sent.size()) << "the rate leaves most pictures out";
    }
}

// A multi-layer stream over RTP: each temporal layer under its own SSRC
// (the base SSRC plus the layer), and the first packet of every frame,
// held back until the frame is complete, patched with the frame's kind
// behind the PACSI unit's identifier (2 IDR, 1 predicted).
TEST(H264EncoderFrameKinds, MultiLayerFramesOverRtp)
{
    const std::vector<Bytes> source = still_source(6);
    ASSERT_EQ(source.size(), 6u);
    RtpCodec codec("uc", "h264uc", 1200,
                   [](video_encoder_parameters_t&, video_encoder_ratecontrol_parameters_t& rc) { rc.fixed_qp = 30; });
    video_encoder_control_parameters_t control{};
    control.temporal_layers_present = 1;
    control.temporal_layers = 2;
    software_h264_encoder_fns.control(codec.context, &control);
    std::vector<size_t> first_packet;
    for (size_t i = 0; i < source.size(); i++) {
        first_packet.push_back(codec.packets.size());
        codec.encode(source[i], kW, kH, 90000 + 3000 * i);
    }
    codec.finish();
    const std::vector<Bytes>& packets = codec.packets;
    const uint8_t id[16] = {0x05, 0xfb, 0xc6, 0xb9, 0x5a, 0x80, 0x40, 0xe5,
                            0xa2, 0x2a, 0xab, 0x40, 0x20, 0x26, 0x7e, 0x26};
    auto ssrc = [](const Bytes& b) { return uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11]; };
    ASSERT_LT(first_packet.back(), packets.size());
    const uint32_t base = ssrc(packets[0]);
    for (size_t i = 0; i < source.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const size_t end = i + 1 < source.size() ? first_packet[i + 1] : packets.size();
        ASSERT_LT(first_packet[i], end) << "no packets";
        for (size_t k = first_packet[i]; k < end; k++)
            EXPECT_EQ(ssrc(packets[k]), base + uint32_t(i % 2));
        const Bytes& first = packets[first_packet[i]];
        const auto at = std::search(first.begin(), first.end(), id, id + sizeof id);
        ASSERT_NE(at, first.end()) << "no PACSI unit in the first packet";
        ASSERT_LT(size_t(at - first.begin()) + 17, first.size());
        EXPECT_EQ(int(*(at + 17)), i == 0 ? 2 : 1);
    }
}

std::vector<std::string> g_trace_lines;

void collect_trace(void*, void*, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_trace_lines.push_back(text);
}

// With a trace callback the frame loop names each IDR picture's reasons
// (0x02 no reference, 0x08 request).
TEST(H264EncoderFrameKinds, TraceLines)
{
    g_trace_lines.clear();
    const std::vector<Bytes> source = still_source(3);
    ASSERT_EQ(source.size(), 3u);
    Session run("h264", 30, 0, nullptr);
    video_encoder_control_parameters_t control{};
    control.trace_present = 1;
    control.trace.log = collect_trace;
    software_h264_encoder_fns.control(run.context, &control);
    run.encode(source[0], 90000);
    run.encode(source[1], 93000);
    video_encoder_control_parameters_t request{};
    request.idr_request = 1;
    software_h264_encoder_fns.control(run.context, &request);
    run.encode(source[2], 96000);
    std::vector<std::string> idr_lines;
    for (const std::string& l : g_trace_lines)
        if (l.find("H264E I=") != std::string::npos)
            idr_lines.push_back(l);
    EXPECT_EQ(idr_lines, (std::vector<std::string>{"kinds H264E I=1 SP=0 IR=2", "kinds H264E I=1 SP=0 IR=8"}));
}

// The debug cross: with the process switch on, every coded picture shows a
// white 16x16 cross that moves one step down the diagonal per picture and
// wraps at the picture's edge.
TEST(H264EncoderFrameKinds, FlyingCrossOnThePictures)
{
    Bytes black(size_t(kW * kH), 16);
    black.resize(size_t(kW * kH * 3 / 2), 128);
    Session run("h264", 20, 0, "lq_frames=0");
    magic_flying_white_cross = 1;
    std::vector<int> positions;
    for (size_t i = 0; i < 3; i++) {
        run.encode(black, 90000 + 3000 * i);
        int stride = 0;
        const uint8_t* y = h264_encoder_last_reconstruction(run.enc(), 0, &stride);
        // The brightest 16x16 block on the diagonal.
        int best = -1, best_sum = 0;
        for (int k = 0; k < kH / 16; k++) {
            int sum = 0;
            for (int j = 0; j < 16; j++)
                sum += y[(16 * k + j) * stride + 16 * k + j];
            if (sum > best_sum)
                best = k, best_sum = sum;
        }
        EXPECT_GT(best_sum, 16 * 100) << "picture " << i;
        positions.push_back(best);
    }
    magic_flying_white_cross = 0;
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 0}));
}

} // namespace
