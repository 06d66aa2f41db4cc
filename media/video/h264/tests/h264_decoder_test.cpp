// Decoding against libavcodec: streams are encoded at test time by x264,
// ffmpeg (one thread) decodes them to raw 4:2:0, and every shown picture of
// ours must equal its frame byte for byte; a difference names the first
// macroblock and plane that differ.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <wels/codec_api.h>

#include "cmake/zq_test_cache.h"
#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_media_control.h"
#include "media/video/layout/layout.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame
{
    int width = 0, height = 0;
    Bytes yuv;  // Y, U, V planes without padding
    uint32_t error = 0;
    bool resynchronised = false;
    bool no_picture = false;
    std::vector<mhint_mb_t> hints;
    bool hints_intra = false;
    uint32_t flags[4] = {0, 0, 0, 0};
    // The attached layout: size hint, first pane's uid, hash (0: no layout).
    int layout_w = 0, layout_h = 0;
    uint32_t layout_uid = 0;
    bool has_layout = false;
    bool layout_hash_current = false;  // the stored hash matches the layout's content
};

struct Collector
{
    std::vector<Frame> frames;
    static void output(void* context, video_decoder_output_t* out)
    {
        auto* self = static_cast<Collector*>(context);
        Frame f;
        f.error = out->error;
        f.resynchronised = out->resynchronised;
        memcpy(f.flags, out->feature_flags, sizeof f.flags);
        f.no_picture = out->no_picture;
        if (out->picture && out->picture->mh) {
            const mhint* mh = out->picture->mh;
            f.hints.assign(mh->macroblocks, mh->macroblocks + mh->num_mbs);
            f.hints_intra = mh->intra_frame;
        }
        if (out->picture && out->picture->layout) {
            const layout_info* li = out->picture->layout;
            f.has_layout = true;
            f.layout_w = li->size_hint_w;
            f.layout_h = li->size_hint_h;
            f.layout_uid = li->num_panes ? li->panes[0].uid : 0;
            f.layout_hash_current = li->hash == layout_info_compute_hash(li);
        }
        if (out->picture) {
            videosurface* s = out->picture;
            f.width = s->width;
            f.height = s->height;
            for (int y = 0; y < s->height; y++)
                f.yuv.insert(f.yuv.end(), s->y + y * s->stride_y, s->y + y * s->stride_y + s->width);
            for (uint8_t* plane : {s->u, s->v})
                for (int y = 0; y < (s->height + 1) / 2; y++)
                    f.yuv.insert(f.yuv.end(), plane + y * s->stride_uv, plane + y * s->stride_uv + (s->width + 1) / 2);
        }
        self->frames.push_back(std::move(f));
    }
};

std::vector<Frame> decode_ours(const Bytes& stream, int reference_mode, size_t chunk = 0)
{
    Collector c;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = Collector::output;
    p.callback_context = &c;
    p.reference_mode = reference_mode;
    p.codec_name = "h264";
    p.decoder_name = "test";
    void* d = h264_decoder_fns.create(&p);
    if (chunk == 0) {
        video_decoder_input_t in{stream.data(), int(stream.size()), nullptr};
        h264_decoder_fns.decode(d, &in);
    } else {
        // One NAL unit per call, as a packet source would hand them over.
        for (const auto& nal : h264_trace::split_nals(stream)) {
            Bytes unit = {0, 0, 0, 1};
            unit.insert(unit.end(), nal.begin(), nal.end());
            video_decoder_input_t in{unit.data(), int(unit.size()), nullptr};
            h264_decoder_fns.decode(d, &in);
        }
    }
    h264_decoder_fns.destroy(d);
    return c.frames;
}

// Describes the first difference: frame, plane and macroblock.
std::string first_difference(const Frame& ours, const Bytes& ref, int w, int h)
{
    if (ours.yuv.size() != ref.size())
        return "size " + std::to_string(ours.yuv.size()) + " vs " + std::to_string(ref.size());
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (size_t i = 0; i < ref.size(); i++) {
        if (ours.yuv[i] == ref[i])
            continue;
        const char* plane = "Y";
        size_t o = i;
        int stride = w, div = 16;
        if (i >= size_t(w * h)) {
            o = i - size_t(w * h);
            plane = o >= size_t(cw * ch) ? "V" : "U";
            o %= size_t(cw * ch);
            stride = cw;
            div = 8;
        }
        const int x = int(o % size_t(stride)), y = int(o / size_t(stride));
        return std::string(plane) + " mb (" + std::to_string(x / div) + "," + std::to_string(y / div) + ") sample (" +
               std::to_string(x) + "," + std::to_string(y) + ") ours " + std::to_string(ours.yuv[i]) + " ref " +
               std::to_string(ref[i]);
    }
    return "";
}

// Our decoder in the given concealment mode, fed one NAL unit per call.
Collector decode_concealed(const std::vector<Bytes>& nals, int concealment)
{
    Collector c;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = Collector::output;
    p.callback_context = &c;
    p.reference_mode = 1;
    void* d = h264_decoder_fns.create(&p);
    video_decoder_control control;
    memset(&control, 0, sizeof control);
    control.set_concealment = 1;
    control.concealment = concealment;
    h264_decoder_fns.control(d, &control);
    for (const Bytes& nal : nals) {
        Bytes unit = {0, 0, 0, 1};
        unit.insert(unit.end(), nal.begin(), nal.end());
        video_decoder_input_t in{unit.data(), int(unit.size()), nullptr};
        h264_decoder_fns.decode(d, &in);
    }
    h264_decoder_fns.destroy(d);
    return c;
}

class H264Decode : public ::testing::Test
{
public:
    static void SetUpTestSuite() { dir_ = h264_trace::make_temp_dir(); }
    static void TearDownTestSuite()
    {
        if (!getenv("H264_TEST_KEEP"))
            h264_trace::remove_dir(dir_);
    }

    // testsrc2 with noise; 'fade' adds a fade from black over the frames.
    // Made once per build and shared by the suite's processes.
    static std::string source(const std::string& size, int frames, bool fade = false)
    {
        const std::string chain = "testsrc2=size=" + size + ":rate=30,noise=alls=12:allf=t" +
                                  (fade ? ",fade=t=in:s=0:n=" + std::to_string(frames) : std::string());
        const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"" + chain + "\" -frames:v " +
                                    std::to_string(frames) + " -pix_fmt yuv420p ";
        const std::string dir = zq_test_cache("h264_decode_source", command, [&](const std::string& d) {
            h264_trace::run_capture(command + d + "/src.y4m");
            return !h264_trace::read_file(d + "/src.y4m").empty();
        });
        return dir + "/src.y4m";
    }

    static std::string encode(const std::string& name, const std::string& y4m, const std::string& options)
    {
        const std::string out = dir_ + "/" + name + ".264";
        h264_trace::run_capture("x264 --quiet --threads 1 --bframes 0 --keyint 30 " + options + " -o " + out + " " +
                                y4m + " 2>&1");
        return out;
    }

    // Decodes with ffmpeg and with ours (both reference modes where asked) and compares.
    static void check_stream(const std::string& path, int w, int h, bool both_modes = true)
    {
        const std::string raw = path + ".yuv";
        h264_trace::run_capture("ffmpeg -nostdin -loglevel error -y -threads 1 -i " + path +
                                " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + raw);
        const Bytes ref = h264_trace::read_file(raw);
        const Bytes stream = h264_trace::read_file(path);
        ASSERT_FALSE(stream.empty());
        const size_t frame_bytes = size_t(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
        ASSERT_GT(ref.size(), 0u);
        ASSERT_EQ(ref.size() % frame_bytes, 0u);
        const size_t count = ref.size() / frame_bytes;
        for (int mode : {1, 0}) {
            if (mode == 0 && !both_modes)
                continue;
            SCOPED_TRACE("reference mode " + std::to_string(mode));
            const auto frames = decode_ours(stream, mode, mode == 0 ? 1 : 0);
            ASSERT_EQ(frames.size(), count);
            // The per-layer lists take no list modification: such streams
            // report it and are compared in the full reference mode only.
            bool reordered = false;
            for (const auto& f : frames)
                reordered |= f.error == VIDEO_DECODER_ERROR_UNSUPPORTED_FEATURE_PIC_REORDERING;
            if (mode == 0 && reordered)
                continue;
            for (size_t f = 0; f < count; f++) {
                const Bytes expect(ref.begin() + long(f * frame_bytes), ref.begin() + long((f + 1) * frame_bytes));
                ASSERT_EQ(frames[f].width, w);
                ASSERT_EQ(frames[f].height, h);
                const std::string diff = first_difference(frames[f], expect, w, h);
                ASSERT_TRUE(diff.empty()) << "frame " << f << ": " << diff;
                EXPECT_EQ(frames[f].error, 0u) << "frame " << f;
            }
        }
    }

    static std::string dir_;
};

std::string H264Decode::dir_;

struct StreamCase
{
    const char* name;
    const char* size;
    int frames;
    const char* options;
    bool fade;
};

void run_cases(const StreamCase* cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const StreamCase& c = cases[i];
        SCOPED_TRACE(c.name);
        int w = 0, h = 0;
        sscanf(c.size, "%dx%d", &w, &h);
        const std::string y4m = H264Decode::source(c.size, c.frames, c.fade);
        H264Decode::check_stream(H264Decode::encode(c.name, y4m, c.options), w, h);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

} // namespace

TEST_F(H264Decode, CavlcBaselineStreamsAreBitExact)
{
    const StreamCase cases[] = {
        {"base_qcif", "176x144", 30, "--profile baseline", false},
        {"base_64", "64x64", 10, "--profile baseline", false},
        {"base_crop", "200x120", 10, "--profile baseline", false},
        {"base_qp12", "176x144", 8, "--profile baseline --qp 12", false},
        {"base_qp44", "176x144", 8, "--profile baseline --qp 44", false},
        {"base_abr", "640x360", 30, "--profile baseline --bitrate 600", false},
        {"base_nodeblock", "176x144", 8, "--profile baseline --no-deblock", false},
        {"base_deblock_m3", "176x144", 8, "--profile baseline --deblock -3:-3", false},
        {"base_deblock_p3", "176x144", 8, "--profile baseline --deblock 3:3", false},
        {"base_slices", "176x144", 8, "--profile baseline --slices 4", false},
        {"base_slice_size", "176x144", 8, "--profile baseline --slice-max-size 900", false},
        {"base_ref1", "176x144", 8, "--profile baseline --ref 1", false},
        {"base_ref16", "176x144", 20, "--profile baseline --ref 16", false},
        {"base_constrained", "176x144", 8, "--profile baseline --constrained-intra", false},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(H264Decode, CavlcHighStreamsAreBitExact)
{
    const StreamCase cases[] = {
        {"high_cavlc", "176x144", 10, "--profile high --no-cabac", false},
        {"high_cavlc_cqm", "176x144", 8, "--profile high --no-cabac --cqm jvt", false},
        {"main_cavlc_weightp", "176x144", 10, "--profile main --no-cabac --weightp 1", false},
        // Levels beyond the 15-prefix escape of the level code.
        {"high_cavlc_qp1", "176x144", 3, "--profile high --no-cabac --qp 1", false},
        {"high_cabac_qp1", "176x144", 3, "--profile high --qp 1", false},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(H264Decode, CabacStreamsAreBitExact)
{
    const StreamCase cases[] = {
        {"main_cabac", "176x144", 10, "--profile main", false},
        {"high_cabac", "176x144", 10, "--profile high", false},
        {"high_cabac_cqm", "176x144", 8, "--profile high --cqm jvt", false},
        {"high_cabac_crop", "200x120", 8, "--profile high", false},
        {"high_cabac_slices", "176x144", 8, "--profile high --slices 4", false},
        {"high_cabac_qp12", "176x144", 6, "--profile high --qp 12", false},
        {"high_cabac_qp44", "176x144", 6, "--profile high --qp 44", false},
        {"high_cabac_ref16", "176x144", 20, "--profile high --ref 16", false},
        {"main_cabac_weightp", "176x144", 10, "--profile main --weightp 2", false},
        {"high_cabac_constrained", "176x144", 8, "--profile high --constrained-intra", false},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(H264Decode, LargePicturesAndFadesAreBitExact)
{
    const StreamCase cases[] = {
        {"hd720_cavlc", "1280x720", 4, "--profile baseline", false},
        {"hd720_cabac", "1280x720", 4, "--profile high", false},
        {"hd1080_cabac", "1920x1080", 3, "--profile high", false},
        {"fade_weightp2_cabac", "176x144", 20, "--profile main --weightp 2", true},
        {"fade_weightp2_cavlc", "176x144", 20, "--profile main --no-cabac --weightp 2", true},
        {"fade_weightp1", "176x144", 20, "--profile high --weightp 1", true},
    };
    run_cases(cases, sizeof cases / sizeof cases[0]);
}

// Interlaced, 10-bit, 4:4:4 and lossless streams: the SPS is refused, so no
// picture comes out and the slices report "bad sps".
TEST_F(H264Decode, RefusedSequenceParameterSetsShowNothing)
{
    const char* options[] = {"--tff", "--output-depth 10", "--output-csp i444", "--qp 0"};
    const std::string y4m = source("176x144", 4);
    for (const char* option : options) {
        SCOPED_TRACE(option);
        const std::string path = encode("refused", y4m, option);
        const auto frames = decode_ours(h264_trace::read_file(path), 1);
        int bad_sps = 0;
        for (const auto& f : frames) {
            EXPECT_TRUE(f.yuv.empty());
            bad_sps += f.error == VIDEO_DECODER_ERROR_BAD_SPS;
        }
        EXPECT_GT(bad_sps, 0);
        EXPECT_STREQ(video_decoder_error_to_string(VIDEO_DECODER_ERROR_BAD_SPS), "bad sps");
    }
}

namespace {

uint32_t first_mb_of(const Bytes& nal)
{
    // first_mb_in_slice: the first Exp-Golomb code after the header byte.
    const Bytes rbsp = h264_trace::unescape(nal);
    size_t bit = 8;
    auto read = [&]() { const int v = (rbsp[bit / 8] >> (7 - bit % 8)) & 1; bit++; return v; };
    int zeros = 0;
    while (read() == 0)
        zeros++;
    uint32_t v = 1;
    for (int i = 0; i < zeros; i++)
        v = (v << 1) | uint32_t(read());
    return v - 1;
}

} // namespace

// Slices lost in transit: a missing middle slice gives "missing macroblocks",
// a missing last slice "wrong frame", a picture cut short by a stream reset
// "missing macroblocks at end"; the lost macroblocks repeat the last shown
// picture, and the next IDR picture is bit-exact again.
TEST_F(H264Decode, LostSlicesAreConcealedUntilTheNextIdr)
{
    const int w = 176, h = 144, mbw = 11;
    const std::string y4m = source("176x144", 21);
    const std::string path = encode("damage", y4m, "--profile baseline --slices 4 --keyint 10");
    const Bytes stream = h264_trace::read_file(path);
    const std::string raw = path + ".yuv";
    h264_trace::run_capture("ffmpeg -nostdin -loglevel error -y -threads 1 -i " + path +
                            " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + raw);
    const Bytes ref = h264_trace::read_file(raw);
    const size_t frame_bytes = size_t(w * h * 3 / 2);
    ASSERT_EQ(ref.size(), 21 * frame_bytes);

    // Picture index of every slice NAL unit; drop slice 1 of picture 3 and slice 3 of pictures 5 and 19.
    const auto nals = h264_trace::split_nals(stream);
    std::vector<Bytes> kept;
    int picture = -1;
    uint32_t lost_first = 0, lost_end = 0;
    for (size_t i = 0; i < nals.size(); i++) {
        const int type = nals[i][0] & 31;
        int slice_index = -1;
        if (type == 1 || type == 5) {
            if (first_mb_of(nals[i]) == 0)
                picture++;
            slice_index = 0;
            for (size_t k = i; k > 0 && first_mb_of(nals[k]) != 0; k--)
                slice_index++;
        }
        if (picture == 3 && slice_index == 1) {
            lost_first = first_mb_of(nals[i]);
            lost_end = first_mb_of(nals[i + 1]);
            continue;
        }
        if ((picture == 5 || picture == 19) && slice_index == 3)
            continue;
        Bytes unit = {0, 0, 0, 1};
        unit.insert(unit.end(), nals[i].begin(), nals[i].end());
        kept.push_back(unit);
    }
    ASSERT_GT(lost_end, lost_first);

    Bytes damaged;
    for (const auto& u : kept)
        damaged.insert(damaged.end(), u.begin(), u.end());
    const auto frames = decode_ours(damaged, 1);
    ASSERT_EQ(frames.size(), 21u);
    EXPECT_EQ(frames[3].error, uint32_t(VIDEO_DECODER_ERROR_MISSING_MACROBLOCKS));
    EXPECT_EQ(frames[5].error, uint32_t(VIDEO_DECODER_ERROR_WRONG_FRAME));
    for (int f : {0, 1, 2, 4, 6, 7, 8, 10, 11, 20})
        EXPECT_EQ(frames[size_t(f)].error, 0u) << "frame " << f;
    EXPECT_EQ(frames[9].error, 0u);
    // Picture 19 lost its last slice while in sync again, but the IDR slice
    // that ended it resynchronises at once: its record carries no error.
    EXPECT_EQ(frames[19].error, 0u);
    // Inside the lost macroblocks (away from the edges the loop filter may
    // touch) picture 3 equals picture 2 as shown.
    for (uint32_t mb = lost_first; mb < lost_end; mb++) {
        const int x0 = int(mb % mbw) * 16, y0 = int(mb / mbw) * 16;
        for (int y = 3; y < 13; y++)
            for (int x = 3; x < 13; x++)
                ASSERT_EQ(frames[3].yuv[size_t((y0 + y) * w + x0 + x)], frames[2].yuv[size_t((y0 + y) * w + x0 + x)])
                    << "mb " << mb;
    }
    // Everything from the IDR picture 10 on is exact again; before the loss too.
    for (size_t f : {size_t(0), size_t(1), size_t(2), size_t(10), size_t(15), size_t(18), size_t(20)}) {
        const Bytes expect(ref.begin() + long(f * frame_bytes), ref.begin() + long((f + 1) * frame_bytes));
        EXPECT_TRUE(first_difference(frames[f], expect, w, h).empty()) << "frame " << f;
    }
}

TEST_F(H264Decode, StreamResetEndsAPartialPictureWithMissingMacroblocksAtEnd)
{
    const std::string path = encode("partial", source("176x144", 4), "--profile baseline --slices 4");
    const auto nals = h264_trace::split_nals(h264_trace::read_file(path));
    Collector c;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = Collector::output;
    p.callback_context = &c;
    p.reference_mode = 1;
    void* d = h264_decoder_fns.create(&p);
    // Parameter sets and the first two slices of the IDR picture only.
    int slices = 0;
    for (const auto& nal : nals) {
        const int type = nal[0] & 31;
        if ((type == 1 || type == 5) && ++slices > 2)
            break;
        Bytes unit = {0, 0, 1};
        unit.insert(unit.end(), nal.begin(), nal.end());
        video_decoder_input_t in{unit.data(), int(unit.size()), nullptr};
        h264_decoder_fns.decode(d, &in);
    }
    EXPECT_TRUE(c.frames.empty());
    video_decoder_control control;
    memset(&control, 0, sizeof control);
    control.reset_stream = 1;
    h264_decoder_fns.control(d, &control);
    h264_decoder_fns.destroy(d);
    ASSERT_EQ(c.frames.size(), 1u);
    EXPECT_EQ(c.frames[0].error, uint32_t(VIDEO_DECODER_ERROR_MISSING_MACROBLOCKS_AT_END));
    ASSERT_EQ(c.frames[0].yuv.size(), size_t(176 * 144 * 3 / 2));
    // The lower half had no source to copy from: mid-grey.
    EXPECT_EQ(c.frames[0].yuv[size_t(143 * 176 + 100)], 128);
}

namespace {

struct OpenH264Options
{
    const char* name;
    int entropy;       // 0 CAVLC, 1 CABAC
    bool long_term;
    int temporal_layers;
    int slices;        // 0: one slice
    int loop_filter_idc;
};

// Encodes the frames of a y4m file through the libopenh264 encoder API.
Bytes encode_openh264(const std::string& y4m, int w, int h, const OpenH264Options& o)
{
    Bytes stream;
    const Bytes file = h264_trace::read_file(y4m);
    ISVCEncoder* encoder = nullptr;
    if (WelsCreateSVCEncoder(&encoder) != 0)
        return stream;
    SEncParamExt param;
    encoder->GetDefaultParams(&param);
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.fMaxFrameRate = 30;
    param.iPicWidth = w;
    param.iPicHeight = h;
    param.iTargetBitrate = 400000;
    param.iRCMode = RC_QUALITY_MODE;
    param.iEntropyCodingModeFlag = o.entropy;
    param.bEnableLongTermReference = o.long_term;
    param.iLTRRefNum = o.long_term ? 2 : 0;
    param.iNumRefFrame = o.long_term ? 4 : 1;
    param.iTemporalLayerNum = o.temporal_layers;
    param.iSpatialLayerNum = 1;
    param.iLoopFilterDisableIdc = o.loop_filter_idc;
    param.bEnableFrameSkip = false;
    param.uiIntraPeriod = 30;
    param.iMultipleThreadIdc = 1;
    param.sSpatialLayers[0].iVideoWidth = w;
    param.sSpatialLayers[0].iVideoHeight = h;
    param.sSpatialLayers[0].fFrameRate = 30;
    param.sSpatialLayers[0].iSpatialBitrate = 400000;
    param.sSpatialLayers[0].iMaxSpatialBitrate = 800000;
    if (o.slices) {
        param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        param.sSpatialLayers[0].sSliceArgument.uiSliceNum = unsigned(o.slices);
    }
    if (encoder->InitializeExt(&param) != 0) {
        WelsDestroySVCEncoder(encoder);
        return stream;
    }
    // y4m: a header line, then "FRAME\n" and the planes for every frame.
    size_t at = size_t(std::find(file.begin(), file.end(), uint8_t('\n')) - file.begin()) + 1;
    const size_t frame_bytes = size_t(w * h * 3 / 2);
    while (at + 6 + frame_bytes <= file.size()) {
        at += 6;
        SSourcePicture pic{};
        pic.iPicWidth = w;
        pic.iPicHeight = h;
        pic.iColorFormat = videoFormatI420;
        pic.iStride[0] = w;
        pic.iStride[1] = pic.iStride[2] = w / 2;
        pic.pData[0] = const_cast<uint8_t*>(file.data() + at);
        pic.pData[1] = pic.pData[0] + w * h;
        pic.pData[2] = pic.pData[1] + w * h / 4;
        SFrameBSInfo info{};
        if (encoder->EncodeFrame(&pic, &info) != 0)
            break;
        for (int l = 0; l < info.iLayerNum; l++) {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            int size = 0;
            for (int n = 0; n < layer.iNalCount; n++)
                size += layer.pNalLengthInByte[n];
            stream.insert(stream.end(), layer.pBsBuf, layer.pBsBuf + size);
        }
        at += frame_bytes;
    }
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
    return stream;
}

} // namespace

TEST_F(H264Decode, OpenH264StreamsAreBitExact)
{
    const OpenH264Options cases[] = {
        {"oh_cavlc", 0, false, 1, 0, 0},
        {"oh_cabac", 1, false, 1, 0, 0},
        {"oh_ltr", 0, true, 1, 0, 0},
        {"oh_ltr_cabac", 1, true, 1, 0, 0},
        {"oh_temporal", 0, false, 3, 0, 0},
        {"oh_slices_idc2", 0, false, 1, 4, 2},
    };
    const std::string y4m = source("176x144", 30);
    for (const auto& o : cases) {
        SCOPED_TRACE(o.name);
        const Bytes stream = encode_openh264(y4m, 176, 144, o);
        ASSERT_FALSE(stream.empty());
        const std::string path = dir_ + "/" + o.name + ".264";
        h264_trace::write_file(path, stream);
        check_stream(path, 176, 144);
        if (HasFatalFailure())
            return;
    }
}

// Joining an intra-refresh stream at a recovery point: in concealment mode 2
// nothing is shown until the recovery completes with the recovery_frame_cnt-th
// reference picture after the one that carries the SEI; from there on the
// pictures are those of a decoder that saw the whole stream.
TEST_F(H264Decode, RecoveryPointResynchronisesAfterTheCountedPictures)
{
    const int w = 176, h = 144;
    const std::string path = encode("refresh", source("176x144", 30), "--profile baseline --intra-refresh --keyint 8");
    const Bytes stream = h264_trace::read_file(path);
    const std::string raw = path + ".yuv";
    h264_trace::run_capture("ffmpeg -nostdin -loglevel error -y -threads 1 -i " + path +
                            " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + raw);
    const Bytes ref = h264_trace::read_file(raw);
    const size_t frame_bytes = size_t(w * h * 3 / 2);
    ASSERT_EQ(ref.size(), 30 * frame_bytes);
    // Start at the second sequence header: pictures 8 onwards (a recovery
    // point SEI with recovery_frame_cnt 7 leads pictures 8, 16 and 24).
    const auto nals = h264_trace::split_nals(stream);
    size_t start = 0;
    int sps_seen = 0;
    for (size_t i = 0; i < nals.size(); i++)
        if ((nals[i][0] & 31) == 7 && ++sps_seen == 2) {
            start = i;
            break;
        }
    ASSERT_GT(start, 0u);
    const Collector c = decode_concealed(std::vector<Bytes>(nals.begin() + long(start), nals.end()), 2);
    // Picture 8 has no references and cancels the first countdown; the SEI of
    // picture 16 counts 17..23, so picture 23 resynchronises.
    int first_shown = -1, resync_at = -1, picture = 8;
    for (const auto& f : c.frames) {
        if (!f.yuv.empty() && first_shown < 0)
            first_shown = picture;
        if (f.resynchronised)
            resync_at = picture;
        if (!f.yuv.empty() && picture >= 23) {
            const Bytes expect(ref.begin() + long(size_t(picture) * frame_bytes),
                               ref.begin() + long(size_t(picture + 1) * frame_bytes));
            EXPECT_TRUE(first_difference(f, expect, w, h).empty()) << "picture " << picture;
        }
        picture++;
    }
    EXPECT_EQ(picture, 30);
    EXPECT_EQ(resync_at, 23);
    EXPECT_EQ(first_shown, 23);
}

// A picture lost whole from an intra-refresh stream: in concealment mode 1
// every picture predicted from the gap repeats the last good picture, the
// recovery point still counts through them, and from the picture that
// completes it on the pictures equal libavcodec's, both of the damaged stream
// and of the whole one. Mode 0 shows the damaged chain instead.
TEST_F(H264Decode, ConcealmentModeOneRepeatsTheDamagedChainUntilRecovery)
{
    const int w = 176, h = 144, lost = 12, count = 40;
    const std::string path = encode("refresh_lost", source("176x144", count),
                                    "--profile baseline --intra-refresh --keyint 10");
    const size_t frame_bytes = size_t(w * h * 3 / 2);
    const auto frames_of = [&](const std::string& file) {
        h264_trace::run_capture("ffmpeg -nostdin -loglevel quiet -y -threads 1 -i " + file +
                                " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + file + ".yuv");
        const Bytes raw = h264_trace::read_file(file + ".yuv");
        std::vector<Bytes> frames;
        for (size_t o = 0; o + frame_bytes <= raw.size(); o += frame_bytes)
            frames.emplace_back(raw.begin() + long(o), raw.begin() + long(o + frame_bytes));
        return frames;
    };
    const std::vector<Bytes> whole = frames_of(path);
    ASSERT_EQ(whole.size(), size_t(count));
    // Every NAL unit of picture `lost` goes, its SEI units included (those
    // in front of a picture's first slice belong to it).
    std::vector<Bytes> kept;
    int picture = -1;
    for (const auto& nal : h264_trace::split_nals(h264_trace::read_file(path))) {
        const int type = nal[0] & 31;
        const bool first_slice = (type == 1 || type == 5) && first_mb_of(nal) == 0;
        if (first_slice)
            picture++;
        if ((first_slice || type == 1 || type == 5 ? picture : picture + 1) == lost)
            continue;
        kept.push_back(nal);
    }
    const Bytes damaged = h264_trace::annex_b(kept);
    const std::string damaged_path = dir_ + "/refresh_lost_damaged.264";
    h264_trace::write_file(damaged_path, damaged);
    const std::vector<Bytes> theirs = frames_of(damaged_path);
    ASSERT_EQ(theirs.size(), size_t(count - 1));

    for (const int mode : {1, 0}) {
        SCOPED_TRACE("concealment mode " + std::to_string(mode));
        const Collector c = decode_concealed(kept, mode);
        ASSERT_EQ(c.frames.size(), size_t(count - 1));
        int resync_at = -1, repeats = 0, wrong = 0;
        for (size_t i = 0; i < c.frames.size(); i++) {
            const Frame& f = c.frames[i];
            const int source_picture = int(i) < lost ? int(i) : int(i) + 1;
            ASSERT_FALSE(f.yuv.empty()) << "picture " << source_picture;
            if (f.resynchronised && source_picture > lost && resync_at < 0)
                resync_at = source_picture;
            if (source_picture < lost || resync_at >= 0) {
                EXPECT_TRUE(first_difference(f, theirs[i], w, h).empty()) << "picture " << source_picture;
                EXPECT_TRUE(first_difference(f, whole[size_t(source_picture)], w, h).empty())
                    << "picture " << source_picture;
            } else if (f.yuv == whole[size_t(lost - 1)]) {
                repeats++;
            } else {
                wrong++;
            }
        }
        // The recovery point of picture 20 completes within its refresh period.
        EXPECT_GT(resync_at, 20);
        EXPECT_LE(resync_at, 30);
        const int between = resync_at - lost - 1;
        if (mode == 1) {
            EXPECT_EQ(repeats, between);
            EXPECT_EQ(wrong, 0);
        } else {
            EXPECT_EQ(wrong, between);
        }
    }
}

// Motion hints: intra kinds with their mode byte on the IDR picture, and on a
// still picture nothing but skipped macroblocks without motion afterwards.
TEST_F(H264Decode, MotionHintsDescribeEveryMacroblock)
{
    const std::string y4m = dir_ + "/still.y4m";
    h264_trace::run_capture("ffmpeg -nostdin -loglevel error -y -f lavfi -i \"color=c=0x5080a0:size=64x64:rate=30\" "
                            "-frames:v 3 -pix_fmt yuv420p " + y4m);
    for (const char* profile : {"--profile baseline --qp 30", "--profile high --qp 30"}) {
        SCOPED_TRACE(profile);
        const auto frames = decode_ours(h264_trace::read_file(encode("still", y4m, profile)), 1);
        ASSERT_EQ(frames.size(), 3u);
        ASSERT_EQ(frames[0].hints.size(), 16u);
        EXPECT_TRUE(frames[0].hints_intra);
        for (const auto& r : frames[0].hints) {
            EXPECT_EQ(r.flags, MHINT_MB_FLAG_DESCRIBED);
            EXPECT_TRUE(r.mode == 4 || r.mode == 5 || r.mode == 10) << int(r.mode);
            EXPECT_EQ(r.extra0, 27);  // the slice QP: x264 lowers --qp 30 by its I-picture ratio
            EXPECT_EQ(r.mv_x, 0);
        }
        for (size_t f = 1; f < 3; f++) {
            ASSERT_EQ(frames[f].hints.size(), 16u);
            EXPECT_FALSE(frames[f].hints_intra);
            for (const auto& r : frames[f].hints) {
                EXPECT_EQ(r.mode, 1);
                EXPECT_EQ(r.mv_x, 0);
                EXPECT_EQ(r.mv_y, 0);
            }
        }
    }
}

namespace {

// Per-kind macroblock counts of every picture, read from the decoder at output.
struct KindCounter
{
    void* decoder = nullptr;
    std::vector<std::vector<uint32_t>> pictures;
    static void output(void* context, video_decoder_output_t*)
    {
        auto* self = static_cast<KindCounter*>(context);
        const auto* d = static_cast<const h264_decoder_t*>(self->decoder);
        self->pictures.emplace_back(d->mb_kind_counts, d->mb_kind_counts + H264_MB_KINDS);
    }
};

// libavcodec's macroblock map (-debug mb_type) turned into our kinds; its
// intra 4x4 sign covers both transform sizes, so those are summed in I4x4.
std::vector<std::vector<uint32_t>> reference_kind_counts(const std::string& path, int w_mbs, int h_mbs,
                                                         size_t pictures)
{
    const std::string log =
        h264_trace::run_capture("ffmpeg -nostdin -threads 1 -debug mb_type -i " + path + " -f null - 2>&1");
    std::vector<std::vector<uint32_t>> all;
    size_t pos = 0;
    while ((pos = log.find("New frame", pos)) != std::string::npos) {
        std::vector<uint32_t> counts(H264_MB_KINDS, 0);
        size_t line = log.find('\n', pos) + 1;
        int rows = 0;
        while (rows < h_mbs && line < log.size()) {
            const size_t end = log.find('\n', line);
            const std::string text = log.substr(line, end - line);
            line = end + 1;
            const size_t body = text.find("] ");
            if (text.rfind("[h264", 0) != 0 || body == std::string::npos ||
                text.size() - body - 2 != size_t(3 * w_mbs))
                continue;  // other log lines may come between the rows
            for (int x = 0; x < w_mbs; x++) {
                const char kind = text[body + 2 + 3 * x], split = text[body + 3 + 3 * x];
                switch (kind) {
                case 'i': counts[H264_MB_I4x4]++; break;
                case 'I': counts[H264_MB_I16x16]++; break;
                case 'P': counts[H264_MB_IPCM]++; break;
                case 'S': counts[H264_MB_PSKIP]++; break;
                case '>':
                    counts[split == '+' ? H264_MB_P8x8 : split == '-' ? H264_MB_P16x8
                                                     : split == '|' ? H264_MB_P8x16 : H264_MB_P16x16]++;
                    break;
                default: ADD_FAILURE() << "unknown macroblock sign " << kind; break;
                }
            }
            rows++;
        }
        all.push_back(counts);
        pos = line;
    }
    // The probe decodes the first pictures once more before the run.
    if (all.size() > pictures)
        all.erase(all.begin(), all.end() - long(pictures));
    return all;
}

} // namespace

// Macroblocks counted per kind in each picture equal libavcodec's map of the
// same stream, over both entropy modes, both transform sizes and the
// partitionings of several references.
TEST_F(H264Decode, MacroblockKindCountsMatchTheReferenceDecoder)
{
    struct Case
    {
        const char* name;
        const char* options;
    };
    const Case cases[] = {
        {"kinds_baseline", "--profile baseline --qp 26"},
        {"kinds_main", "--profile main --qp 30 --ref 3"},
        {"kinds_high_cavlc", "--profile high --no-cabac --qp 22"},
        {"kinds_high_still", "--profile high --qp 40 --partitions all"},
    };
    const std::string y4m = source("176x144", 6);
    uint32_t skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = encode(c.name, y4m, c.options);
        KindCounter counter;
        video_decoder_parameters_t p;
        memset(&p, 0, sizeof p);
        p.output_callback = KindCounter::output;
        p.callback_context = &counter;
        p.reference_mode = 1;
        p.decoder_name = "test";
        counter.decoder = h264_decoder_fns.create(&p);
        const Bytes stream = h264_trace::read_file(path);
        video_decoder_input_t in{stream.data(), int(stream.size()), nullptr};
        h264_decoder_fns.decode(counter.decoder, &in);
        h264_decoder_fns.destroy(counter.decoder);
        const auto expect = reference_kind_counts(path, 11, 9, 6);
        ASSERT_EQ(counter.pictures.size(), 6u);
        ASSERT_EQ(expect.size(), 6u);
        uint32_t inter = 0;
        for (size_t f = 0; f < 6; f++) {
            std::vector<uint32_t> ours = counter.pictures[f];
            ours[H264_MB_I4x4] += ours[H264_MB_I8x8];
            ours[H264_MB_I8x8] = 0;
            EXPECT_EQ(ours, expect[f]) << "picture " << f;
            inter += ours[H264_MB_P16x16] + ours[H264_MB_P16x8] + ours[H264_MB_P8x16] + ours[H264_MB_P8x8];
            skipped += ours[H264_MB_PSKIP];
        }
        EXPECT_GT(inter, 0u);  // the streams exercise the inter kinds
        if (strstr(c.options, "baseline"))
            for (const auto& counts : counter.pictures)
                EXPECT_EQ(counts[H264_MB_I8x8], 0u);
    }
    EXPECT_GT(skipped, 0u);
}

// Annex B details: zero bytes before the first start code change nothing;
// with discarding on, non-reference pictures (the upper temporal layers of an
// openh264 stream) are dropped whole while the reference pictures stay exact.
TEST_F(H264Decode, LeadingZerosAndDiscardedNonReferencePictures)
{
    const std::string path = encode("zeros", source("176x144", 6), "--profile high");
    const Bytes stream = h264_trace::read_file(path);
    Bytes padded(7, 0);
    padded.insert(padded.end(), stream.begin(), stream.end());
    const auto a = decode_ours(stream, 1), b = decode_ours(padded, 1);
    ASSERT_EQ(a.size(), 6u);
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); i++)
        EXPECT_EQ(a[i].yuv, b[i].yuv) << "frame " << i;

    const OpenH264Options layered = {"oh_layers", 0, false, 3, 0, 0};
    const Bytes oh = encode_openh264(source("176x144", 12), 176, 144, layered);
    ASSERT_FALSE(oh.empty());
    const auto all = decode_ours(oh, 1);
    Collector c;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = Collector::output;
    p.callback_context = &c;
    p.reference_mode = 1;
    void* d = h264_decoder_fns.create(&p);
    video_decoder_control control;
    memset(&control, 0, sizeof control);
    control.set_discard = 1;
    control.discard = 1;
    h264_decoder_fns.control(d, &control);
    video_decoder_input_t in{oh.data(), int(oh.size()), nullptr};
    h264_decoder_fns.decode(d, &in);
    h264_decoder_fns.destroy(d);
    // Three layers: pictures 1 and 3 of every four are not references.
    ASSERT_EQ(all.size(), 12u);
    ASSERT_EQ(c.frames.size(), 6u);
    for (size_t i = 0; i < c.frames.size(); i++)
        EXPECT_EQ(c.frames[i].yuv, all[2 * i].yuv) << "reference picture " << i;
}

namespace {

struct SinkLog
{
    std::vector<std::pair<int, int>> messages;  // type, length
    static void sink(void* context, int type, const uint8_t*, int length, int)
    {
        static_cast<SinkLog*>(context)->messages.push_back({type, length});
    }
};

// One SEI NAL unit (user data unregistered, the media-control UUID) carrying messages.
Bytes media_control_sei(const Bytes& messages)
{
    static const uint8_t uuid[16] = {0xBD, 0x8D, 0x08, 0x0C, 0x64, 0x75, 0x45, 0x5A,
                                     0x94, 0x8A, 0xC3, 0x4C, 0x1B, 0xBE, 0x9C, 0xCC};
    Bytes rbsp = {0x06, 5, uint8_t(16 + messages.size())};
    rbsp.insert(rbsp.end(), uuid, uuid + 16);
    rbsp.insert(rbsp.end(), messages.begin(), messages.end());
    rbsp.push_back(0x80);
    Bytes nal = {0, 0, 0, 1};
    const Bytes escaped = h264_trace::escape(rbsp);
    nal.insert(nal.end(), escaped.begin(), escaped.end());
    return nal;
}

void put_message(Bytes& out, int type, const Bytes& payload)
{
    out.push_back(18);
    out.push_back(uint8_t(type));
    out.push_back(uint8_t(payload.size() >> 8));
    out.push_back(uint8_t(payload.size()));
    out.insert(out.end(), 4, 0);  // uid
    out.insert(out.end(), payload.begin(), payload.end());
}

} // namespace

// The far end's hello acknowledgement sets the remote and reflected feature
// flags reported with every picture; types the decoder does not handle reach
// the owner's sink; other versions are ignored.
TEST_F(H264Decode, MediaControlMessagesInTheStream)
{
    Bytes messages;
    Bytes hello(16, 0);
    const uint32_t remote = 0xf0000ef7u, reflected = 0x8u;
    memcpy(hello.data() + 8, &remote, 4);
    memcpy(hello.data() + 12, &reflected, 4);
    put_message(messages, 2, hello);
    put_message(messages, 40, Bytes{1, 2, 3, 4});
    Bytes old_version;
    put_message(old_version, 41, Bytes{9});
    old_version[0] = 17;
    messages.insert(messages.end(), old_version.begin(), old_version.end());

    const Bytes pictures = h264_trace::read_file(encode("mc", source("176x144", 2), "--profile baseline"));
    Bytes stream = media_control_sei(messages);
    stream.insert(stream.end(), pictures.begin(), pictures.end());

    Collector c;
    SinkLog log;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = Collector::output;
    p.callback_context = &c;
    p.media_control_sink = SinkLog::sink;
    p.media_control_sink_context = &log;
    p.reference_mode = 1;
    p.decoder_name = "test";
    void* d = h264_decoder_fns.create(&p);
    video_decoder_input_t in{stream.data(), int(stream.size()), nullptr};
    h264_decoder_fns.decode(d, &in);
    h264_decoder_fns.destroy(d);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], std::make_pair(40, 12));
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.frames[0].flags[0], 0xf000fef7u);
    EXPECT_EQ(c.frames[0].flags[1], remote);
    EXPECT_EQ(c.frames[0].flags[2], reflected);
    EXPECT_EQ(c.frames[0].flags[3], 0xf000fef7u);
}

namespace {

// A serialised one-pane layout of the given size hint and header flags.
Bytes layout_message(uint8_t flags, int w, int h, uint32_t uid)
{
    layout_info_t* li = layout_info_create(1);
    li->flags = flags;
    li->size_hint_w = uint16_t(w);
    li->size_hint_h = uint16_t(h);
    li->num_panes = 1;
    li->panes[0].uid = uid;
    li->panes[0].flags = LAYOUT_PANE_FLAG_UID_VALID;
    li->panes[0].w = uint16_t(w);
    li->panes[0].h = uint16_t(h);
    Bytes buffer(512 + 3 + 8, 0);
    const int n = layout_info_serialize(li, buffer.data(), 512, nullptr, 0, false, "test");
    layout_info_destroy(li);
    buffer.resize(size_t(n > 0 ? n : 0));
    return buffer;
}

std::vector<Frame> decode_with_sink(const Bytes& stream, SinkLog* log)
{
    Collector c;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = Collector::output;
    p.callback_context = &c;
    p.media_control_sink = SinkLog::sink;
    p.media_control_sink_context = log;
    p.reference_mode = 1;
    p.decoder_name = "test";
    void* d = h264_decoder_fns.create(&p);
    video_decoder_input_t in{stream.data(), int(stream.size()), nullptr};
    h264_decoder_fns.decode(d, &in);
    h264_decoder_fns.destroy(d);
    return c.frames;
}

} // namespace

// Layout messages: the far end's layout rides on every output picture; one
// flagged as sized for another picture size is resized to the picture with a
// fresh hash; an unflagged one keeps its size; an empty message leaves the
// layout in place, one of an unknown version replaces it with an empty
// layout, and none of them reach the owner's sink.
TEST_F(H264Decode, LayoutMessagesAttachToOutputPictures)
{
    const Bytes pictures = h264_trace::read_file(encode("layout", source("176x144", 2), "--profile baseline"));
    const auto nals = h264_trace::split_nals(pictures);
    ASSERT_EQ(nals.size(), 5u);  // SPS, PPS, SEI, two slices

    const Bytes sized = layout_message(H264_LAYOUT_FLAG_SIZED, 320, 240, 77);
    const Bytes plain = layout_message(0, 320, 240, 78);
    ASSERT_FALSE(sized.empty());
    ASSERT_FALSE(plain.empty());
    // Each layout message lands before one picture.
    struct Case
    {
        const char* name;
        Bytes first, second;  // messages before picture 0 and picture 1
        int w0, h0;
        uint32_t uid0;
        int w1, h1;
        uint32_t uid1;
    };
    Bytes sized_msg, plain_msg, empty_msg, garbage_msg;
    put_message(sized_msg, 32, sized);
    put_message(plain_msg, 32, plain);
    put_message(empty_msg, 32, Bytes{});
    put_message(garbage_msg, 32, Bytes{0xff});
    const Case cases[] = {
        {"no layout", {}, {}, 0, 0, 0, 0, 0, 0},
        {"sized layout resized to the picture", sized_msg, {}, 176, 144, 77, 176, 144, 77},
        {"unflagged layout kept as sent", plain_msg, {}, 320, 240, 78, 320, 240, 78},
        {"a later layout replaces the first", sized_msg, plain_msg, 176, 144, 77, 320, 240, 78},
        {"empty message keeps the layout", sized_msg, empty_msg, 176, 144, 77, 176, 144, 77},
        {"unknown version gives an empty layout", plain_msg, garbage_msg, 320, 240, 78, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream;
        auto add_nal = [&](const Bytes& nal) {
            stream.insert(stream.end(), {0, 0, 0, 1});
            stream.insert(stream.end(), nal.begin(), nal.end());
        };
        for (size_t i = 0; i < 3; i++)  // SPS, PPS and the encoder's SEI
            add_nal(nals[i]);
        if (!c.first.empty()) {
            const Bytes sei = media_control_sei(c.first);
            stream.insert(stream.end(), sei.begin(), sei.end());
        }
        // A picture is output once its last macroblock is decoded.
        add_nal(nals[3]);
        if (!c.second.empty()) {
            const Bytes sei = media_control_sei(c.second);
            stream.insert(stream.end(), sei.begin(), sei.end());
        }
        add_nal(nals[4]);
        SinkLog log;
        const auto frames = decode_with_sink(stream, &log);
        EXPECT_TRUE(log.messages.empty());
        ASSERT_EQ(frames.size(), 2u);
        const int w[2] = {c.w0, c.w1}, h[2] = {c.h0, c.h1};
        const uint32_t uid[2] = {c.uid0, c.uid1};
        const bool has[2] = {!c.first.empty(), !c.first.empty() || !c.second.empty()};
        for (int f = 0; f < 2; f++) {
            EXPECT_EQ(frames[f].has_layout, has[f]) << "picture " << f;
            EXPECT_EQ(frames[f].layout_w, w[f]) << "picture " << f;
            EXPECT_EQ(frames[f].layout_h, h[f]) << "picture " << f;
            EXPECT_EQ(frames[f].layout_uid, uid[f]) << "picture " << f;
            // A resized copy carries the hash of its new content.
            if (w[f] == 176)
                EXPECT_TRUE(frames[f].layout_hash_current) << "picture " << f;
        }
    }
}

// Parameter sets between the slices of a picture: an identical copy changes
// nothing; a different one ends the picture with "parameter set mid-frame".
TEST_F(H264Decode, ParameterSetsInsideAPicture)
{
    const std::string y4m = source("176x144", 3);
    const auto nals = h264_trace::split_nals(h264_trace::read_file(encode("ps_a", y4m, "--profile baseline --slices 4")));
    const auto other = h264_trace::split_nals(
        h264_trace::read_file(encode("ps_b", y4m, "--profile baseline --slices 4 --constrained-intra")));
    Bytes other_pps;
    for (const auto& n : other)
        if ((n[0] & 31) == 8)
            other_pps = n;
    ASSERT_FALSE(other_pps.empty());
    auto build = [&](const Bytes* extra) {
        Bytes out;
        int slices = 0;
        for (const auto& n : nals) {
            const int type = n[0] & 31;
            if ((type == 1 || type == 5) && ++slices == 6 && extra) {  // after the first slice of picture 1
                out.insert(out.end(), {0, 0, 0, 1});
                out.insert(out.end(), extra->begin(), extra->end());
            }
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), n.begin(), n.end());
        }
        return out;
    };
    Bytes same_sps;
    for (const auto& n : nals)
        if ((n[0] & 31) == 7)
            same_sps = n;
    const auto plain = decode_ours(build(nullptr), 1);
    const auto repeated = decode_ours(build(&same_sps), 1);
    ASSERT_EQ(plain.size(), 3u);
    ASSERT_EQ(repeated.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(repeated[i].yuv, plain[i].yuv) << "picture " << i;
        EXPECT_EQ(repeated[i].error, 0u) << "picture " << i;
    }
    const auto changed = decode_ours(build(&other_pps), 1);
    ASSERT_GE(changed.size(), 3u);
    EXPECT_EQ(changed[0].error, 0u);
    EXPECT_EQ(changed[1].error, uint32_t(VIDEO_DECODER_ERROR_PARAMETER_SET_MID_FRAME));
}

// A NAL unit above 1 MiB is dropped with "bitbuffer overflow"; one just
// below is read (here: a slice without parameter sets, so "bad pps").
TEST_F(H264Decode, OversizedNalUnitIsDropped)
{
    for (const size_t size : {size_t(1 << 20) + 1, size_t(1 << 20) - 1000}) {
        Bytes stream = {0, 0, 1, 0x21};
        stream.insert(stream.end(), size - 1, 0x55);
        stream.insert(stream.end(), {0, 0, 1, 0x09, 0x10});
        const auto records = decode_ours(stream, 1);
        ASSERT_EQ(records.size(), 1u) << size;
        EXPECT_TRUE(records[0].no_picture);
        EXPECT_EQ(records[0].error, size > (1u << 20) ? uint32_t(VIDEO_DECODER_ERROR_BITBUFFER_OVERFLOW)
                                                      : uint32_t(VIDEO_DECODER_ERROR_BAD_PPS))
            << size;
    }
}
