// What output pictures carry besides pixels: the contributing sources and
// the latency tolerance of the packets, the far end's sharpness, usage hint
// and usage info, the recovery flags, and the repeats that a change of the
// first contributing source forces while the stream is out of sync. The
// stream is an x264 stream made at test time, sent as single-NAL RTP packets
// built here so that every header field is under the test's control.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/h264/h264_param_sets.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/video_analysis/video_analysis.h"
#include "media/video/video_passthrough/video_passthrough.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What one output record said, read while the callback ran.
struct Shown
{
    const videosurface* surface = nullptr;
    uint32_t error = 0;
    uint32_t flags = 0;
    std::vector<uint32_t> csrcs;
    uint8_t sharpness = 0;
    bool usage_hint_present = false;
    uint8_t usage_hint = 0;
    uint16_t original_width = 0, original_height = 0;
    uint32_t usage_u32[2] = {0, 0};
    uint32_t coded_bits = 0;
    uint32_t band_first = 0, band_end = 0;
    uint64_t time = 0;  // media clock (90 kHz) when it came
    uint64_t passthrough = 0;
    int width = 0, height = 0;
    Bytes luma;
    aspect_ratio par{};
    uint8_t camera_status = 0;
    std::vector<uint32_t> camera_deleted;  // ids of the attached delete packets
};

uint64_t video_passthrough_id_of(const Shown& s) { return s.passthrough; }

media_clock* g_clock = nullptr;

void collect(void* context, video_decoder_output_t* out)
{
    if (out->no_picture && !out->picture && out->error == 0)
        return;  // packet notification
    Shown s;
    s.error = out->error;
    s.time = g_clock ? media_clock_90khz(g_clock) : 0;
    if (videosurface* p = out->picture) {
        s.surface = p;
        s.flags = h264_picture_flags(p);
        for (int i = 0; i < h264_picture_csrc_count(p); i++)
            s.csrcs.push_back(h264_picture_csrc(p, i));
        s.sharpness = h264_picture_sharpness(p);
        s.usage_hint_present = h264_picture_usage_hint_present(p);
        s.usage_hint = h264_picture_usage_hint(p);
        s.original_width = p->metadata.original_width;
        s.original_height = p->metadata.original_height;
        s.usage_u32[0] = h264_picture_usage_u32(p, 0);
        s.usage_u32[1] = h264_picture_usage_u32(p, 1);
        s.coded_bits = videosurface_get_encoded_bits(p);
        s.band_first = h264_picture_band_first(p);
        s.band_end = h264_picture_band_end(p);
        s.passthrough = videosurface_get_passthrough_id(p, nullptr, nullptr, nullptr);
        s.par = p->metadata.par;
        s.camera_status = h264_picture_camera_metadata_status(p);
        for (uint32_t i = 0; i < p->metadata.camera_metadata.count; i++)
            s.camera_deleted.push_back(p->metadata.camera_metadata.items[i].roi_delete.id);
        s.width = p->width;
        s.height = p->height;
        for (int y = 0; y < p->height; y++)
            s.luma.insert(s.luma.end(), p->y + y * p->stride_y, p->y + y * p->stride_y + p->width);
    }
    static_cast<std::vector<Shown>*>(context)->push_back(s);
}

// One user-data SEI NAL unit (without start code) with the given UUID and body.
Bytes user_data_sei(const uint8_t* uuid, const Bytes& body)
{
    Bytes rbsp = {0x06, 5, uint8_t(16 + body.size())};
    rbsp.insert(rbsp.end(), uuid, uuid + 16);
    rbsp.insert(rbsp.end(), body.begin(), body.end());
    rbsp.push_back(0x80);
    return h264_trace::escape(rbsp);
}

Bytes recovery_point_sei(int count)
{
    // recovery_frame_cnt as ue(v) (count 2: 011), then exact_match, broken_link, changing_slice_group_idc.
    const uint8_t body = count == 2 ? 0x60 : 0x80;
    return h264_trace::escape(Bytes{0x06, 6, 1, body, 0x80});
}

Bytes usage_info_sei(int16_t width, int16_t height, uint32_t bit_rate)
{
    Bytes m = {18, 10, 0, 16, 0, 0, 0, 0, 1, 0, 1, 0};
    m.resize(24, 0);
    memcpy(m.data() + 12, &width, 2);
    memcpy(m.data() + 14, &height, 2);
    memcpy(m.data() + 20, &bit_rate, 4);
    return user_data_sei(h264_sei_uuid_media_control, m);
}

// One RTP packet: CSRCs, and the latency-tolerance bit in header-extension element 2.
Bytes rtp(uint16_t sequence, uint32_t timestamp, const std::vector<uint32_t>& csrcs, bool tolerant, const Bytes& nal)
{
    Bytes b = {uint8_t(0x80 | (tolerant ? 0x10 : 0) | csrcs.size()), 96, uint8_t(sequence >> 8), uint8_t(sequence),
               uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8), uint8_t(timestamp),
               0x12, 0x34, 0x56, 0x78};
    for (uint32_t c : csrcs)
        b.insert(b.end(), {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    if (tolerant)
        b.insert(b.end(), {0xBE, 0xDE, 0, 1, 0x20, 0x20, 0, 0});
    b.insert(b.end(), nal.begin(), nal.end());
    return b;
}

// The pictures of a small x264 stream: parameter sets ride with the first.
std::vector<std::vector<Bytes>> pictures_of(const std::string& dir, const std::string& options = "")
{
    const std::string y4m = dir + "/src.y4m", path = dir + "/s.264";
    h264_trace::run_capture("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x64:rate=30 -frames:v 8 "
                            "-pix_fmt yuv420p " + y4m);
    h264_trace::run_capture("x264 --quiet --threads 1 --bframes 0 --keyint 30 --profile baseline --qp 30 " + options + " -o " + path +
                            " " + y4m + " 2>&1");
    std::vector<std::vector<Bytes>> pictures(1);
    for (const Bytes& nal : h264_trace::split_nals(h264_trace::read_file(path))) {
        const int type = nal[0] & 31;
        if (type == 6)
            continue;  // the encoder's own SEI
        pictures.back().push_back(nal);
        if (type == 1 || type == 5)
            pictures.emplace_back();
    }
    pictures.pop_back();
    return pictures;
}

struct PictureSend
{
    std::vector<uint32_t> csrcs = {0xA1, 0xB2};
    bool tolerant = false;
    bool drop = false;
    std::vector<Bytes> extra;  // NAL units sent ahead of the picture's own
};

// before_picture runs ahead of each picture's packets (the test moves its clock there).
std::vector<Shown> send(const std::vector<std::vector<Bytes>>& pictures, const std::vector<PictureSend>& how,
                        bool follow_csrc, media_environment* environment = nullptr,
                        const std::function<void(size_t)>& before_picture = nullptr,
                        const video_decoder_control* control = nullptr)
{
    std::vector<Shown> shown;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = collect;
    p.callback_context = &shown;
    p.reference_mode = 1;
    p.codec_name = "h264";
    p.decoder_name = "output test";
    p.follow_contributing_source = follow_csrc;
    p.environment = environment;
    p.passthrough_allowed = control != nullptr;
    void* d = h264_decoder_fns.create(&p);
    if (control)
        h264_decoder_fns.control(d, const_cast<video_decoder_control*>(control));
    uint16_t sequence = 500;
    uint64_t arrival = 1000000;
    for (size_t i = 0; i < pictures.size(); i++) {
        const PictureSend& h = how[i];
        if (before_picture)
            before_picture(i);
        std::vector<Bytes> nals = h.extra;
        nals.insert(nals.end(), pictures[i].begin(), pictures[i].end());
        for (const Bytes& nal : nals) {
            EXPECT_LE(nal.size(), 1400u);
            const Bytes b = rtp(sequence++, 3000 * uint32_t(i + 1), h.csrcs, h.tolerant, nal);
            if (h.drop && &nal == &nals.back())
                continue;
            rtp_packet* pkt = rtp_packet_create_copy(nullptr, b.data(), int32_t(b.size()), "test", false);
            pkt->x_timestamp = pkt->timestamp;
            pkt->handover_time = arrival += 300;
            video_decoder_input_t in{nullptr, 0, pkt};
            h264_decoder_fns.decode(d, &in);
            rtp_packet_destroy(pkt);
        }
    }
    h264_decoder_fns.destroy(d);
    return shown;
}

class H264DecoderOutput : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir_ = h264_trace::make_temp_dir();
        pictures_ = pictures_of(dir_);
        ASSERT_EQ(pictures_.size(), 8u);
    }
    void TearDown() override { h264_trace::remove_dir(dir_); }
    std::string dir_;
    std::vector<std::vector<Bytes>> pictures_;
};

} // namespace

TEST_F(H264DecoderOutput, PicturesCarryTheStreamsFlagsHintsAndSources)
{
    std::vector<PictureSend> how(8);
    how[0].tolerant = true;
    how[0].extra = {user_data_sei(h264_sei_uuid_sharpness, Bytes{0x14, 0x60})};  // version 1, value 70
    how[1].csrcs = {0xC3};
    how[1].extra = {user_data_sei(h264_sei_uuid_usage_hint, Bytes{0x40}), usage_info_sei(640, 360, 500000)};
    how[2].extra = {recovery_point_sei(2)};
    const auto shown = send(pictures_, how, false);
    ASSERT_EQ(shown.size(), 8u);
    for (const Shown& s : shown) {
        ASSERT_NE(s.surface, nullptr);
        EXPECT_EQ(s.error, 0u);
        EXPECT_GT(s.coded_bits, 0u);
        EXPECT_EQ(s.sharpness, 70);
    }
    EXPECT_EQ(shown[0].csrcs, (std::vector<uint32_t>{0xA1, 0xB2}));
    EXPECT_EQ(shown[1].csrcs, (std::vector<uint32_t>{0xC3}));
    EXPECT_TRUE(shown[0].flags & H264_PICTURE_FLAG_HIGH_LATENCY_TOLERANT);
    EXPECT_FALSE(shown[1].flags & H264_PICTURE_FLAG_HIGH_LATENCY_TOLERANT);

    // The usage hint belongs to one picture; the usage info stays.
    EXPECT_FALSE(shown[0].usage_hint_present);
    EXPECT_TRUE(shown[1].usage_hint_present);
    EXPECT_EQ(shown[1].usage_hint, 1);
    EXPECT_FALSE(shown[2].usage_hint_present);
    EXPECT_EQ(shown[0].original_width, 0);
    for (size_t i = 1; i < shown.size(); i++) {
        EXPECT_EQ(shown[i].original_width, 640);
        EXPECT_EQ(shown[i].original_height, 360);
        EXPECT_EQ(shown[i].usage_u32[0], 0u);
        EXPECT_EQ(shown[i].usage_u32[1], 500000u);
    }

    // Recovery point with a count of 2 on picture 2: it runs through
    // pictures 3 and 4 and completes with 4.
    const uint32_t both = H264_PICTURE_FLAG_RECOVERY_POINT | H264_PICTURE_FLAG_RECOVERING;
    const uint32_t expect[8] = {0, 0, both, H264_PICTURE_FLAG_RECOVERING, H264_PICTURE_FLAG_RECOVERING, 0, 0, 0};
    for (size_t i = 0; i < shown.size(); i++)
        EXPECT_EQ(shown[i].flags & both, expect[i]) << "picture " << i;
}

// Out of sync in concealment mode 0 reference pictures are still shown; once
// the first contributing source changes they are repeats of the last shown
// picture (whole picture unchanged) until the stream is in sync again.
TEST_F(H264DecoderOutput, ChangedContributingSourceRepeatsWhileOutOfSync)
{
    for (bool change : {false, true}) {
        SCOPED_TRACE(change ? "source changes" : "same source");
        std::vector<PictureSend> how(8);
        how[2].drop = true;
        for (size_t i = 4; i < how.size(); i++)
            how[i].csrcs = {change ? 0xD4u : 0xA1u};
        // Picture 2 never arrives: outputs 0, 1 and then pictures 3 to 7.
        const auto shown = send(pictures_, how, true);
        ASSERT_EQ(shown.size(), 7u);
        EXPECT_NE(shown[2].error, 0u);
        for (size_t i = 3; i < shown.size(); i++) {
            SCOPED_TRACE("picture " + std::to_string(i + 1));
            ASSERT_NE(shown[i].surface, nullptr);
            EXPECT_EQ(shown[i].surface == shown[i - 1].surface, change);
            if (change) {
                EXPECT_EQ(shown[i].band_first, 0u);
                EXPECT_EQ(shown[i].band_end, 4u);
            }
        }
    }
    // Without following the source a change does nothing.
    std::vector<PictureSend> how(8);
    how[2].drop = true;
    for (size_t i = 4; i < how.size(); i++)
        how[i].csrcs = {0xD4u};
    const auto shown = send(pictures_, how, false);
    ASSERT_EQ(shown.size(), 7u);
    for (size_t i = 3; i < shown.size(); i++)
        EXPECT_NE(shown[i].surface, shown[i - 1].surface) << "picture " << i + 1;
}

// Layer 0 out of sync: every NAL unit that arrives between pictures may
// report "out of sync", once a second at most by the decoder's media clock,
// counted from the decoder's creation or from the last picture that ended in
// sync. Pictures come 0.4 s apart.
TEST_F(H264DecoderOutput, OutOfSyncIsReportedOnceASecond)
{
    media_environment env = *zq_media_get_default_media_environment();
    static media_clock* clock = media_clock_create(env.block_allocator, 0, -1);
    env.clock = g_clock = clock;
    media_clock_asynchronous_mode_advance(clock, 1000000);
    struct Case
    {
        const char* name;
        int drop;                          // picture whose slice is lost
        std::vector<size_t> report_after;  // pictures ahead of which "out of sync" comes
    } cases[] = {
        // Never in sync: 1.2 s and 2.4 s after creation.
        {"no IDR", 0, {3, 6}},
        // In sync until picture 3 ends at 1.2 s: the next report a second later.
        {"lost picture", 2, {6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t start = 0;
        std::vector<PictureSend> how(8);
        how[size_t(c.drop)].drop = true;
        const auto shown = send(pictures_, how, false, &env, [&](size_t i) {
            if (i == 0)
                start = media_clock_90khz(clock);
            else
                media_clock_asynchronous_mode_advance(clock, 400000);
        });
        std::vector<size_t> reports;
        for (const Shown& s : shown)
            if (s.error == VIDEO_DECODER_ERROR_OUT_OF_SYNC) {
                EXPECT_EQ(s.surface, nullptr);
                reports.push_back(size_t((s.time - start + 18000) / 36000));
            }
        EXPECT_EQ(reports, c.report_after);
        media_clock_asynchronous_mode_advance(clock, 5000000);
    }
    g_clock = nullptr;
}

// The owner's trace hook reaches the decoder's own lines and the passthrough
// source that the stream feeds: the far end's hello acknowledgement changes
// the reflected flags, which the decoder traces and hands to the source with
// the picture's figures.
TEST_F(H264DecoderOutput, TraceHookReachesThePassthroughSource)
{
    struct Log
    {
        std::vector<std::string> lines;
        static void print(void* context1, void* context2, const char* format, ...)
        {
            EXPECT_EQ(context2, reinterpret_cast<void*>(0x77));
            char text[256];
            va_list a;
            va_start(a, format);
            vsnprintf(text, sizeof text, format, a);
            va_end(a);
            static_cast<Log*>(context1)->lines.push_back(text);
        }
    } log;
    video_decoder_control control;
    memset(&control, 0, sizeof control);
    control.set_trace = 1;
    control.trace[0] = zq_trace_stuff{&log, reinterpret_cast<void*>(0x77), nullptr, Log::print};
    Bytes hello = {18, 2, 0, 16, 0, 0, 0, 0};
    hello.resize(24, 0);
    const uint32_t remote = 0xf000fef7u, reflected = 0x4u;
    memcpy(hello.data() + 16, &remote, 4);
    memcpy(hello.data() + 20, &reflected, 4);
    std::vector<PictureSend> how(8);
    how[1].extra = {user_data_sei(h264_sei_uuid_media_control, hello)};
    ASSERT_TRUE(encoded_video_passthrough_enable);
    const auto shown = send(pictures_, how, false, nullptr, nullptr, &control);
    ASSERT_EQ(shown.size(), 8u);
    ASSERT_NE(video_passthrough_id_of(shown[0]), 0u);
    const std::vector<std::string> expect = {"output test H264DEC got hello ack refl 4",
                                             "output test PT new ff 0x0->0x4"};
    EXPECT_EQ(log.lines, expect);
}

// The overlay switch draws each output picture's motion hints on a copy:
// same size, other samples; the plain decode is unchanged by it.
TEST_F(H264DecoderOutput, OverlaySwitchDrawsTheMotionHints)
{
    const std::vector<PictureSend> how(8);
    video_decoder_control control;
    memset(&control, 0, sizeof control);
    const auto plain = send(pictures_, how, false, nullptr, nullptr, &control);
    control.set_overlay = 1;
    control.overlay = 1;
    const auto drawn = send(pictures_, how, false, nullptr, nullptr, &control);
    ASSERT_EQ(plain.size(), 8u);
    ASSERT_EQ(drawn.size(), 8u);
    for (size_t i = 0; i < plain.size(); i++) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ(drawn[i].error, 0u);
        EXPECT_EQ(drawn[i].width, 64);
        EXPECT_EQ(drawn[i].height, 64);
        EXPECT_NE(drawn[i].luma, plain[i].luma);
    }
}

// A sample aspect ratio in the sequence parameter set replaces the guess
// from the picture size.
TEST_F(H264DecoderOutput, SampleAspectRatioOfTheSequence)
{
    const auto with_sar = send(pictures_of(dir_, "--sar 16:11"), std::vector<PictureSend>(8), false);
    ASSERT_EQ(with_sar.size(), 8u);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(with_sar[i].par.num, 16u);
        EXPECT_EQ(with_sar[i].par.den, 11u);
        EXPECT_FALSE(with_sar[i].flags & VIDEOSURFACE_METADATA_PAR_GUESSED);
    }
}

// Camera metadata of the far end moves onto the next output picture.
TEST_F(H264DecoderOutput, CameraMetadataMovesOntoTheNextPicture)
{
    std::vector<metadata_packet> packets(2);
    for (size_t i = 0; i < packets.size(); i++) {
        memset(static_cast<void*>(&packets[i]), 0, sizeof packets[i]);
        packets[i].type = METADATA_TYPE_ROI_DELETE;
        packets[i].roi_delete.id = uint32_t(7 + 2 * i);
    }
    Bytes encoded(200, 0);
    MetaDataEncodeStatus status = METADATA_ENCODE_OK;
    encoded.resize(metadata_encode(encoded.data(), encoded.size(), packets.data(), packets.size(), &status));
    ASSERT_EQ(status, METADATA_ENCODE_OK);
    ASSERT_GT(encoded.size(), 0u);
    std::vector<PictureSend> how(8);
    how[2].extra = {user_data_sei(h264_sei_uuid_camera_metadata, encoded)};
    const auto shown = send(pictures_, how, false);
    ASSERT_EQ(shown.size(), 8u);
    EXPECT_EQ(shown[1].camera_status, 0);
    EXPECT_TRUE(shown[1].camera_deleted.empty());
    EXPECT_EQ(shown[2].camera_status, 1);
    EXPECT_EQ(shown[2].camera_deleted, (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(shown[3].camera_status, 0);
    EXPECT_TRUE(shown[3].camera_deleted.empty());
}
