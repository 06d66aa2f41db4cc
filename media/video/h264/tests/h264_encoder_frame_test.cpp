// The encode entry of the codec table: ffmpeg test sources go in as video
// surfaces (planar and NV12), the Annex B stream comes out through the
// output callback; ffmpeg decodes it with every error fatal, and each
// decoded picture equals the encoder's reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/video/h264/tests/h264_trace_av.h"
#include "media/media_common/rtp/rtp_tx.h"
#include "media/media_common/rtp/tests/rtp_stream_util.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/h264/h264_decoder.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_frame.h"
#include "media/video/h264/h264_encoder_roi.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/tests/h264_test_decode_ours.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

namespace {

using Bytes = std::vector<uint8_t>;

void collect(void* user, video_encoder_output_t* out)
{
    auto* b = static_cast<Bytes*>(user);
    if (out->data != nullptr)
        b->insert(b->end(), out->data, out->data + out->length);
}

struct Events
{
    std::vector<int> reasons;
};

void on_event(void* user, const uint8_t* event, uint32_t)
{
    static_cast<Events*>(user)->reasons.push_back(event[0]);
}

std::vector<Bytes> make_source(const std::string& source, int width, int height, int frames)
{
    const Bytes all = h264_proof::source_bytes(source, width, height, frames);
    const size_t frame = size_t(width * height * 3 / 2);
    std::vector<Bytes> out;
    for (size_t at = 0; at + frame <= all.size(); at += frame)
        out.emplace_back(all.begin() + long(at), all.begin() + long(at + frame));
    return out;
}

std::vector<Bytes> decode(const Bytes& stream, int width, int height, std::string* errors)
{
    const std::string dir = h264_trace::make_temp_dir();
    const std::string file = dir + "/x.264", raw = dir + "/x.yuv";
    h264_trace::write_file(file, stream);
    *errors = h264_trace::run_capture("ffmpeg -nostdin -v error -xerror -err_detect explode -f h264 -i " + file +
                                      " -f rawvideo -pix_fmt yuv420p -y " + raw + " 2>&1");
    const Bytes all = h264_trace::read_file(raw);
    h264_trace::remove_dir(dir);
    const size_t frame = size_t(width * height * 3 / 2);
    std::vector<Bytes> out;
    for (size_t at = 0; at + frame <= all.size(); at += frame)
        out.emplace_back(all.begin() + long(at), all.begin() + long(at + frame));
    return out;
}

using h264_test::decode_ours;

struct Codec
{
    video_encoder_context_t context = nullptr;
    Bytes stream;
    Events events;
    std::vector<Bytes> reconstructions;
    // Visible planes of the pictures the frames' end records carried, and their time stamps.
    std::vector<Bytes> end_pictures;
    std::vector<uint64_t> end_stamps;
    std::function<void(videosurface_t*)> prepare; // called on every input surface

    Codec(const char* name, uint32_t fixed_qp, uint32_t bitrate, const char* tune = nullptr,
          bool allow_discardable = false, bool roi_enable = false)
    {
        video_encoder_parameters_t p{};
        p.codec_name = name;
        p.name = "enc";
        p.output_callback = [](void* user, video_encoder_output_t* out) {
            auto* self = static_cast<Codec*>(user);
            collect(&self->stream, out);
            const videosurface_t* s = out->surf;
            if (s == nullptr)
                return;
            Bytes visible;
            for (int p = 0; p < 3; p++) {
                const uint8_t* plane = p == 0 ? s->y : p == 1 ? s->u : s->v;
                const int stride = p == 0 ? s->stride_y : s->stride_uv;
                const int pw = p == 0 ? s->width : (s->width + 1) / 2, ph = p == 0 ? s->height : (s->height + 1) / 2;
                for (int r = 0; r < ph; r++)
                    visible.insert(visible.end(), plane + r * stride, plane + r * stride + pw);
            }
            self->end_pictures.push_back(visible);
            self->end_stamps.push_back(h264_picture_extended_timestamp(s));
        };
        p.output_user_data = this;
        p.event_callback = on_event;
        p.event_user_data = &events;
        p.allow_discardable = allow_discardable ? 1 : 0;
        p.roi_enable = roi_enable ? 1 : 0;
        context = software_h264_encoder_fns.create(&p);
        video_encoder_ratecontrol_parameters_t rc{};
        rc.fixed_qp = fixed_qp;
        rc.target_bitrate = bitrate;
        software_h264_encoder_fns.ratecontrol(context, &rc);
        if (tune != nullptr) {
            video_encoder_control_parameters_t control{};
            control.tune = tune;
            software_h264_encoder_fns.control(context, &control);
        }
    }
    ~Codec() { software_h264_encoder_fns.destroy(context); }
    Codec(const Codec&) = delete; // the encoder's output points at it
    Codec& operator=(const Codec&) = delete;

    void encode(const Bytes& frame, int w, int h, uint64_t ts, bool nv12,
                const std::vector<metadata_packet>* metadata = nullptr)
    {
        videosurface_t* surf;
        Bytes y(frame.begin(), frame.begin() + w * h);
        Bytes u(frame.begin() + w * h, frame.begin() + w * h * 5 / 4);
        Bytes v(frame.begin() + w * h * 5 / 4, frame.end());
        surf = videosurface_create_from_raw(w, h, y.data(), u.data(), v.data(), w, w / 2, w / 2, nullptr, nullptr,
                                            false);
        ASSERT_NE(surf, nullptr);
        if (nv12) {
            videosurface_t* converted = videosurface_convert(surf, VIDEOSURFACE_PIXEL_FORMAT_YUV_NV12);
            ASSERT_NE(converted, nullptr);
            videosurface_destroy(surf);
            surf = converted;
        }
        surf->metadata.timestamp = ts;
        if (prepare)
            prepare(surf);
        if (metadata != nullptr)
            for (const metadata_packet& m : *metadata)
                ASSERT_TRUE(videosurface_camera_metadata_append(&surf->metadata.camera_metadata, &m));
        video_encoder_input_t input{surf, 0, 0};
        const size_t before = stream.size();
        const size_t ends_before = end_pictures.size();
        software_h264_encoder_fns.encode(context, &input);
        videosurface_destroy(surf);
        if (stream.size() == before)
            return;
        auto* enc = static_cast<h264_encoder*>(context);
        // At the stream's size: an all-skip picture standing in for a
        // picture of a new size keeps the size before.
        const int sw = enc->width, sh = enc->height;
        Bytes cropped;
        for (int p = 0; p < 3; p++) {
            int stride = 0;
            const uint8_t* plane = h264_encoder_last_reconstruction(enc, p, &stride);
            const int pw = p == 0 ? sw : sw / 2, ph = p == 0 ? sh : sh / 2;
            for (int r = 0; r < ph; r++)
                cropped.insert(cropped.end(), plane + r * stride, plane + r * stride + pw);
        }
        reconstructions.push_back(cropped);
        // A coded frame's end record carries the same picture (an all-skip
        // picture the reference it repeats).
        ASSERT_LE(end_pictures.size(), ends_before + 1);
        if (end_pictures.size() > ends_before)
            EXPECT_TRUE(end_pictures.back() == cropped) << "end record of picture " << reconstructions.size() - 1;
    }
};

struct Case
{
    const char* codec;
    const char* source;
    int width, height;
    uint32_t fixed_qp, bitrate;
    bool nv12;
    const char* tune = nullptr;
};

TEST(H264EncoderFrame, StreamsDecodeToTheReconstruction)
{
    const Case cases[] = {
        {"h264", "testsrc2", 176, 144, 26, 0, false},
        {"h264hp", "testsrc2", 176, 144, 26, 0, true},
        {"h264hp", "testsrc2", 176, 144, 26, 0, false, "cabac=1;chroma_qp_index_offset=-2"},
        {"h264", "mandelbrot", 32, 32, 10, 0, false},
        {"h264", "testsrc2", 176, 144, 45, 0, true},
        {"h264", "testsrc2", 320, 240, 0, 500000, false},
        {"h264_rud", "mandelbrot", 176, 144, 0, 250000, false},
        {"h264uc", "testsrc2", 176, 144, 30, 0, false},
        // Its pictures together exceed the codec allocator's largest block.
        {"h264", "testsrc2", 1280, 720, 30, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + c.source + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + " qp " + std::to_string(c.fixed_qp) + " rate " +
                     std::to_string(c.bitrate) + (c.nv12 ? " NV12" : ""));
        const std::vector<Bytes> source = make_source(c.source, c.width, c.height, 8);
        ASSERT_EQ(source.size(), 8u);
        Codec codec(c.codec, c.fixed_qp, c.bitrate, c.tune);
        for (size_t i = 0; i < source.size(); i++)
            codec.encode(source[i], c.width, c.height, 90000 + 3000 * i, c.nv12);
        EXPECT_EQ(codec.events.reasons, std::vector<int>{});
        std::string errors;
        const std::vector<Bytes> decoded = decode(codec.stream, c.width, c.height, &errors);
        EXPECT_EQ(errors, "");
        ASSERT_EQ(decoded.size(), codec.reconstructions.size());
        EXPECT_EQ(decoded.size(), source.size());
        for (size_t i = 0; i < decoded.size(); i++)
            EXPECT_TRUE(decoded[i] == codec.reconstructions[i]) << "picture " << i;
        // Our own decoder agrees. It reports an error on pictures of 2x2
        // macroblocks that ffmpeg decodes to the reconstruction, so the
        // smallest case is left to ffmpeg.
        if (c.width * c.height <= 32 * 32)
            continue;
        uint32_t our_errors = 0;
        const std::vector<Bytes> ours = decode_ours(codec.stream, &our_errors);
        EXPECT_EQ(our_errors, 0u);
        ASSERT_EQ(ours.size(), codec.reconstructions.size());
        for (size_t i = 0; i < ours.size(); i++)
            EXPECT_TRUE(ours[i] == codec.reconstructions[i]) << "our decoder, picture " << i;
    }
}

// The tuning's entropy coding and chroma offset reach the picture
// parameter set; changing them mid-stream starts an IDR with new sets.
TEST(H264EncoderFrame, TuningChoosesThePictureParameterSet)
{
    const std::vector<Bytes> source = make_source("testsrc2", 64, 48, 3);
    ASSERT_EQ(source.size(), 3u);
    Codec codec("h264hp", 28, 0, "cabac=1;chroma_qp_index_offset=-2");
    codec.encode(source[0], 64, 48, 90000, false);
    codec.encode(source[1], 64, 48, 93000, false);
    video_encoder_control_parameters_t control{};
    control.tune = "cabac=0;chroma_qp_index_offset=3";
    software_h264_encoder_fns.control(codec.context, &control);
    codec.encode(source[2], 64, 48, 96000, false);
    const std::string dir = h264_trace::make_temp_dir();
    h264_trace::write_file(dir + "/x.264", codec.stream);
    const auto nals = h264_trace::parse_trace(h264_trace::trace_file(dir + "/x.264"));
    h264_trace::remove_dir(dir);
    std::vector<std::pair<long long, long long>> pps;
    int slices = 0;
    for (const auto& n : nals) {
        if (n.kind == "Slice Header")
            slices++;
        if (n.kind != "Picture Parameter Set")
            continue;
        long long cabac = -1, offset = -99;
        for (const auto& f : n.fields) {
            if (f.name == "entropy_coding_mode_flag")
                cabac = f.value;
            if (f.name == "chroma_qp_index_offset")
                offset = f.value;
        }
        pps.push_back({cabac, offset});
    }
    EXPECT_EQ(pps, (std::vector<std::pair<long long, long long>>{{1, -2}, {0, 3}}));
    EXPECT_EQ(slices, 3);
    std::string errors;
    const std::vector<Bytes> decoded = decode(codec.stream, 64, 48, &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(decoded.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_TRUE(decoded[i] == codec.reconstructions[i]) << "picture " << i;
}

// With discardable pictures allowed, every P picture after a reference
// picture is a non-reference picture: NAL reference indication 0, the same
// frame_num as the reference picture after it, never predicted from. The
// picture right after the IDR picture stays a reference picture: its frame
// of intra macroblocks only counts as high motion.
TEST(H264EncoderFrame, DiscardablePicturesAlternateWithReferences)
{
    const std::vector<Bytes> source = make_source("testsrc2", 176, 144, 6);
    ASSERT_EQ(source.size(), 6u);
    for (const char* name : {"h264", "h264hp"}) {
        SCOPED_TRACE(name);
        Codec codec(name, 28, 0, nullptr, true);
        for (size_t i = 0; i < source.size(); i++)
            codec.encode(source[i], 176, 144, 90000 + 3000 * i, false);
        std::vector<int> ref_idc;
        for (const auto& nal : h264_trace::split_nals(codec.stream))
            if (!nal.empty() && ((nal[0] & 0x1f) == 5 || (nal[0] & 0x1f) == 1))
                ref_idc.push_back(nal[0] >> 5);
        ASSERT_EQ(ref_idc.size(), 6u);
        for (size_t i = 0; i < 6; i++)
            EXPECT_EQ(ref_idc[i] != 0, i == 0 || i % 2 == 1) << "picture " << i;
        const std::string dir = h264_trace::make_temp_dir();
        h264_trace::write_file(dir + "/x.264", codec.stream);
        std::vector<long long> frame_nums;
        for (const auto& n : h264_trace::parse_trace(h264_trace::trace_file(dir + "/x.264")))
            for (const auto& f : n.fields)
                if (f.name == "frame_num" && n.kind == "Slice Header")
                    frame_nums.push_back(f.value);
        h264_trace::remove_dir(dir);
        EXPECT_EQ(frame_nums, (std::vector<long long>{0, 1, 2, 2, 3, 3}));
        std::string errors;
        const std::vector<Bytes> decoded = decode(codec.stream, 176, 144, &errors);
        EXPECT_EQ(errors, "");
        ASSERT_EQ(decoded.size(), 6u);
        for (size_t i = 0; i < 6; i++)
            EXPECT_TRUE(decoded[i] == codec.reconstructions[i]) << "picture " << i;
        uint32_t our_errors = 0;
        const std::vector<Bytes> ours = decode_ours(codec.stream, &our_errors);
        EXPECT_EQ(our_errors, 0u);
        ASSERT_EQ(ours.size(), 6u);
        for (size_t i = 0; i < 6; i++)
            EXPECT_TRUE(ours[i] == codec.reconstructions[i]) << "our decoder, picture " << i;
    }
}

// With two or three temporal layers the top layer's pictures are
// non-reference pictures; the stream still decodes to the reconstruction.
TEST(H264EncoderFrame, TopTemporalLayerIsNotReferenced)
{
    const std::vector<Bytes> source = make_source("testsrc2", 96, 64, 7);
    ASSERT_EQ(source.size(), 7u);
    for (uint8_t layers : {2, 3}) {
        SCOPED_TRACE(int(layers));
        Codec codec("h264", 28, 0);
        video_encoder_control_parameters_t control{};
        control.temporal_layers_present = 1;
        control.temporal_layers = layers;
        software_h264_encoder_fns.control(codec.context, &control);
        for (size_t i = 0; i < source.size(); i++)
            codec.encode(source[i], 96, 64, 90000 + 3000 * i, false);
        std::vector<int> references;
        for (const auto& nal : h264_trace::split_nals(codec.stream))
            if (!nal.empty() && ((nal[0] & 0x1f) == 5 || (nal[0] & 0x1f) == 1))
                references.push_back((nal[0] >> 5) != 0 ? 1 : 0);
        EXPECT_EQ(references, (std::vector<int>{1, 0, 1, 0, 1, 0, 1}));
        std::string errors;
        const std::vector<Bytes> decoded = decode(codec.stream, 96, 64, &errors);
        EXPECT_EQ(errors, "");
        ASSERT_EQ(decoded.size(), source.size());
        for (size_t i = 0; i < decoded.size(); i++)
            EXPECT_TRUE(decoded[i] == codec.reconstructions[i]) << "picture " << i;
    }
}

// An intra refresh sweeps bands of two intra columns across the P pictures
// after its period (ffmpeg's "I"/"i" macroblock kinds), each band
// overlapping the last by a column, decoding cleanly. A discardable
// picture is no reference: it codes no band, and the next picture codes
// the band it would have had.
TEST(H264EncoderFrame, IntraRefreshSweepsThePicture)
{
    const int pictures = 9;
    const std::vector<Bytes> source = make_source("testsrc2", 96, 48, pictures);
    ASSERT_EQ(source.size(), size_t(pictures));
    const struct
    {
        const char* name;
        bool discardable;
        int first_band[pictures]; // first column of each picture's band, -1 none
    } cases[] = {
        // The IDR, one P picture before the period passes, then the sweep.
        {"reference pictures", false, {-1, -1, 0, 1, 2, 3, 4, 5, -1}},
        // Pictures 1, 3, 5 and 7 are discardable.
        {"discardable pictures", true, {-1, -1, 0, -1, 1, -1, 2, -1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the motion veto: the bands' intra macroblocks would keep
        // the next picture from being discardable.
        Codec codec("h264", 30, 0, "lq_frames=0;high_motion_hq=1000", c.discardable);
        video_encoder_control_parameters_t control{};
        control.intra_refresh_period_present = 1;
        control.intra_refresh_period_ms = 40; // passed by the second picture
        software_h264_encoder_fns.control(codec.context, &control);
        for (size_t i = 0; i < source.size(); i++)
            codec.encode(source[i], 96, 48, 90000 + 3000 * i, false);
        const std::string log = h264_proof::mb_type_log(codec.stream);
        // Per picture, the columns whose macroblocks are all intra.
        std::vector<std::string> intra_columns;
        size_t at = 0;
        while ((at = log.find("New frame", at)) != std::string::npos) {
            std::istringstream in(log.substr(at));
            std::string line;
            std::getline(in, line);
            std::string columns(6, 'I');
            for (int row = 0; row < 3 && std::getline(in, line); row++) {
                // Three characters a macroblock: kind, partitioning, interlacing.
                const std::string cells = line.substr(line.find(']') + 2);
                for (size_t k = 0; k < 6 && 3 * k < cells.size(); k++)
                    if (cells[3 * k] != 'I' && cells[3 * k] != 'i')
                        columns[k] = '.';
            }
            intra_columns.push_back(columns);
            at++;
        }
        // ffmpeg's format probe decodes the first pictures before the decode proper.
        if (intra_columns.size() > size_t(pictures))
            intra_columns.erase(intra_columns.begin(), intra_columns.end() - pictures);
        ASSERT_EQ(intra_columns.size(), size_t(pictures));
        EXPECT_EQ(intra_columns[0], "IIIIII");
        for (int i = 1; i < pictures; i++) {
            SCOPED_TRACE("picture " + std::to_string(i) + " " + intra_columns[size_t(i)]);
            const int band = c.first_band[i];
            if (band < 0) {
                EXPECT_NE(intra_columns[size_t(i)], "IIIIII");
                continue;
            }
            EXPECT_EQ(intra_columns[size_t(i)].substr(size_t(band), 2), std::string(size_t(std::min(2, 6 - band)), 'I'));
        }
        std::string errors;
        const std::vector<Bytes> decoded = decode(codec.stream, 96, 48, &errors);
        EXPECT_EQ(errors, "");
        ASSERT_EQ(decoded.size(), source.size());
        for (size_t i = 0; i < decoded.size(); i++)
            EXPECT_TRUE(decoded[i] == codec.reconstructions[i]) << "picture " << i;
    }
}

// Pans of whole and half samples: the macroblocks of the P picture carry
// the pan as their vector (read back from our decoder's motion hints).
TEST(H264EncoderFrame, MotionVectorsFollowAPan)
{
    const int w = 176, h = 144;
    // A source of twice the size; pictures average its 2x2 blocks, so a shift
    // of one sample there is half a sample here.
    std::vector<Bytes> big = make_source("mandelbrot", 2 * w + 32, 2 * h + 32, 1);
    ASSERT_EQ(big.size(), 1u);
    const int bw = 2 * w + 32, bh = 2 * h + 32;
    // The fractal's flat areas predict as well from any vector: a smooth ripple
    // over the whole picture lets every macroblock show the pan.
    for (int y = 0; y < bh; y++)
        for (int x = 0; x < bw; x++) {
            uint8_t& v = big[0][size_t(y * bw + x)];
            const double ripple = 40 * std::sin(x * 0.41) * std::cos(y * 0.29);
            v = uint8_t(std::clamp(v * 0.7 + 38 + ripple, 0.0, 255.0));
        }
    auto picture = [&](int ox, int oy) {
        Bytes f(size_t(w * h * 3 / 2), 128);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const uint8_t* p = &big[0][size_t((2 * y + oy) * bw + 2 * x + ox)];
                f[size_t(y * w + x)] = uint8_t((p[0] + p[1] + p[bw] + p[bw + 1] + 2) / 4);
            }
        return f;
    };
    const struct
    {
        int ox, oy; // second picture's offset in the big source
        int mvx, mvy;
    } cases[] = {{16 + 6, 16 + 4, 12, 8}, {16 + 1, 16, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mvx) + "," + std::to_string(c.mvy));
        // Whole-macroblock vectors: partitions would split the flat areas.
        Codec codec("h264", 22, 0, "partition_search=0");
        codec.encode(picture(16, 16), w, h, 90000, false);
        codec.encode(picture(c.ox, c.oy), w, h, 93000, false);
        uint32_t errors = 0;
        std::vector<std::vector<mhint_mb_t>> hints;
        const std::vector<Bytes> ours = decode_ours(codec.stream, &errors, &hints);
        EXPECT_EQ(errors, 0u);
        ASSERT_EQ(ours.size(), 2u);
        EXPECT_TRUE(ours[1] == codec.reconstructions[1]);
        ASSERT_EQ(hints[1].size(), size_t((w / 16) * (h / 16)));
        // The edges the pan uncovers predict about as well from many
        // places; the pan must be the vector of more than two thirds.
        std::map<std::pair<int, int>, int> count;
        for (const mhint_mb_t& m : hints[1])
            count[{m.mv_x, m.mv_y}]++;
        const auto top = std::max_element(count.begin(), count.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
        EXPECT_EQ(top->first, std::make_pair(c.mvx, c.mvy));
        EXPECT_GT(top->second * 3, int(hints[1].size()) * 2) << top->second;
    }
}

// The camera's own motion from the pictures' metadata starts the motion
// search far beyond its range: a noise texture moved 56 samples right and
// 40 up (in reach of no diamond step) is found at the camera's vector when
// the pan positions, or the crop rectangles, of the two pictures tell of
// it (by every macroblock the reference shows), and by
// hardly any without.
TEST(H264EncoderFrame, CameraMotionStartsTheSearch)
{
    const int w = 176, h = 144, margin = 96, tw = w + 2 * margin, th = h + 2 * margin;
    std::mt19937 rng(11);
    std::vector<uint8_t> texture(size_t(tw * th));
    for (uint8_t& t : texture)
        t = uint8_t(64 + (rng() & 0x7f));
    // The texture seen from (ox, oy); flat chroma.
    auto picture = [&](int ox, int oy) {
        Bytes f(size_t(w * h * 3 / 2), 128);
        for (int y = 0; y < h; y++)
            memcpy(&f[size_t(y * w)], &texture[size_t((y + oy) * tw + ox)], size_t(w));
        return f;
    };
    const int dx = 56, dy = -40;
    enum Camera { kNone, kPan, kCrop };
    for (Camera camera : {kNone, kPan, kCrop}) {
        SCOPED_TRACE(camera == kNone ? "no camera metadata" : camera == kPan ? "pan" : "crop");
        Codec codec("h264", 26, 0, "partition_search=0");
        int ox = margin, oy = margin;
        codec.prepare = [&](videosurface_t* s) {
            if (camera == kPan) {
                h264_picture_add_flags(s, H264_PICTURE_FLAG_PAN);
                h264_picture_set_pan(s, uint16_t(1000 + ox), uint16_t(1000 + oy));
            } else if (camera == kCrop) {
                h264_picture_add_flags(s, H264_PICTURE_FLAG_CROP);
                h264_picture_set_crop(s, int16_t(ox), int16_t(oy), int16_t(w), int16_t(h));
            }
        };
        codec.encode(picture(ox, oy), w, h, 90000, false);
        ox += dx;
        oy += dy;
        codec.encode(picture(ox, oy), w, h, 93000, false);
        uint32_t errors = 0;
        std::vector<std::vector<mhint_mb_t>> hints;
        const std::vector<Bytes> ours = decode_ours(codec.stream, &errors, &hints);
        EXPECT_EQ(errors, 0u);
        ASSERT_EQ(ours.size(), 2u);
        EXPECT_TRUE(ours[1] == codec.reconstructions[1]);
        // Macroblocks whose content the reference shows: at the camera's vector.
        const int columns = w / 16;
        ASSERT_EQ(hints[1].size(), size_t(columns * (h / 16)));
        int shown = 0, at_camera = 0;
        for (size_t i = 0; i < hints[1].size(); i++) {
            const int x = 16 * int(i % size_t(columns)), y = 16 * int(i / size_t(columns));
            if (x + dx < 0 || x + 15 + dx >= w || y + dy < 0 || y + 15 + dy >= h)
                continue;
            shown++;
            at_camera += hints[1][i].mv_x == 4 * dx && hints[1][i].mv_y == 4 * dy;
        }
        ASSERT_GT(shown, 30);
        if (camera == kNone)
            EXPECT_LT(at_camera * 10, shown) << at_camera;
        else
            EXPECT_EQ(at_camera, shown);
    }
}

// Bands of 8 rows or columns, or 8x8 squares, of a noise texture moving one
// sample left or right in turn: most macroblocks are best coded with two
// 16x8, two 8x16 or four 8x8 partitions of different vectors. ffmpeg shows
// the partitions, and ffmpeg and our decoder decode to the reconstruction in
// both entropy modes.
TEST(H264EncoderFrame, PartitionsFollowBandsMovingApart)
{
    const int w = 176, h = 144, margin = 8;
    std::mt19937 rng(7);
    std::vector<uint8_t> texture(size_t((w + 2 * margin) * h));
    for (uint8_t& t : texture)
        t = uint8_t(rng() & 0xff);
    // Picture k: the block at (x, y) shows the texture moved by k samples
    // right or left, by the block's band.
    auto picture = [&](int k, int shape) {
        Bytes f(size_t(w * h * 3 / 2), 128);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const int band = shape == 0 ? y / 8 : (shape == 1 ? x / 8 : x / 8 + y / 8);
                const int dx = (band & 1) ? -k : k;
                f[size_t(y * w + x)] = texture[size_t(y * (w + 2 * margin) + x + margin - dx)];
            }
        return f;
    };
    const struct
    {
        int shape;
        int hint_mode;   // of our decoder's motion hints
        char ffmpeg_mark; // second character of ffmpeg's macroblock cell
    } shapes[] = {{0, 7, '-'}, {1, 6, '|'}, {2, 8, '+'}};
    for (const auto& c : shapes)
        for (const char* tune : {"cabac=0", "cabac=1"}) {
            SCOPED_TRACE(std::to_string(c.shape) + " " + tune);
            Codec codec("h264hp", 26, 0, tune);
            for (int k = 0; k < 3; k++)
                codec.encode(picture(k, c.shape), w, h, 90000 + 3000 * uint64_t(k), false);
            uint32_t errors = 0;
            std::vector<std::vector<mhint_mb_t>> hints;
            const std::vector<Bytes> ours = decode_ours(codec.stream, &errors, &hints);
            EXPECT_EQ(errors, 0u);
            ASSERT_EQ(ours.size(), 3u);
            std::string ffmpeg_errors;
            const std::vector<Bytes> decoded = decode(codec.stream, w, h, &ffmpeg_errors);
            EXPECT_EQ(ffmpeg_errors, "");
            ASSERT_EQ(decoded.size(), 3u);
            for (size_t i = 0; i < 3; i++) {
                EXPECT_TRUE(ours[i] == codec.reconstructions[i]) << "picture " << i;
                EXPECT_TRUE(decoded[i] == codec.reconstructions[i]) << "picture " << i;
            }
            for (size_t i = 1; i < 3; i++) {
                int shaped = 0;
                for (const mhint_mb_t& m : hints[i])
                    shaped += m.mode == c.hint_mode;
                EXPECT_GT(shaped * 2, int(hints[i].size())) << "picture " << i << ": " << shaped;
            }
            const std::string log = h264_proof::mb_type_log(codec.stream);
            // Cells of the last picture's rows: kind, partitioning, interlacing.
            const size_t last = log.rfind("New frame");
            ASSERT_NE(last, std::string::npos);
            std::istringstream in(log.substr(last));
            std::string line;
            std::getline(in, line);
            int marked = 0, cells = 0;
            for (int row = 0; row < h / 16 && std::getline(in, line);) {
                if (line.rfind("[h264 @", 0) != 0)
                    continue;
                const std::string row_cells = line.substr(line.find(']') + 2);
                for (size_t at = 0; at + 1 < row_cells.size() && at < 3 * size_t(w / 16); at += 3, cells++)
                    marked += row_cells[at + 1] == c.ffmpeg_mark;
                row++;
            }
            EXPECT_EQ(cells, (w / 16) * (h / 16));
            EXPECT_GT(marked * 2, cells) << marked;
        }
}

// High-profile streams with CABAC announce the 8x8 transform and code
// Intra8x8 macroblocks (seen in our decoder's motion hints) in IDR and P
// pictures; at every QP ffmpeg and our decoder decode them to the
// reconstruction. Without CABAC the transform stays off.
TEST(H264EncoderFrame, Intra8x8WithTheEightByEightTransform)
{
    const int w = 176, h = 144;
    const std::vector<Bytes> source = make_source("testsrc2", w, h, 3);
    ASSERT_EQ(source.size(), 3u);
    const struct
    {
        const char* tune;
        uint32_t qp;
        int transform_flag; // of the picture parameter set, -1 absent
    } cases[] = {{"cabac=1;i8=1", 10, 1}, {"cabac=1;i8=1", 26, 1}, {"cabac=1;i8=1", 45, 1}, {"cabac=0;i8=1", 26, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tune) + " qp " + std::to_string(c.qp));
        Codec codec("h264hp", c.qp, 0, c.tune);
        for (size_t i = 0; i < source.size(); i++)
            codec.encode(source[i], w, h, 90000 + 3000 * i, false);
        uint32_t errors = 0;
        std::vector<std::vector<mhint_mb_t>> hints;
        const std::vector<Bytes> ours = decode_ours(codec.stream, &errors, &hints);
        EXPECT_EQ(errors, 0u);
        std::string ffmpeg_errors;
        const std::vector<Bytes> decoded = decode(codec.stream, w, h, &ffmpeg_errors);
        EXPECT_EQ(ffmpeg_errors, "");
        ASSERT_EQ(ours.size(), source.size());
        ASSERT_EQ(decoded.size(), source.size());
        int intra8x8 = 0;
        for (size_t i = 0; i < source.size(); i++) {
            EXPECT_TRUE(ours[i] == codec.reconstructions[i]) << "picture " << i;
            EXPECT_TRUE(decoded[i] == codec.reconstructions[i]) << "picture " << i;
            for (const mhint_mb_t& m : hints[i])
                intra8x8 += m.mode == 10;
        }
        if (c.transform_flag == 1)
            EXPECT_GT(intra8x8, 0);
        else
            EXPECT_EQ(intra8x8, 0);
        const std::string dir = h264_trace::make_temp_dir();
        h264_trace::write_file(dir + "/x.264", codec.stream);
        const auto nals = h264_trace::parse_trace(h264_trace::trace_file(dir + "/x.264"));
        h264_trace::remove_dir(dir);
        int flag = -1;
        for (const auto& n : nals)
            if (n.kind == "Picture Parameter Set")
                for (const auto& f : n.fields)
                    if (f.name == "transform_8x8_mode_flag")
                        flag = int(f.value);
        EXPECT_EQ(flag, c.transform_flag);
    }
}

// Pictures that repeat with a period of max_ref pictures: with max_ref
// reference pictures each repeat predicts from the picture max_ref - 1
// references back and costs a fraction of the same stream with one
// reference; the sequence and picture parameter sets announce the count and
// every picture decodes to the reconstruction in ffmpeg and our decoder.
TEST(H264EncoderFrame, MultipleReferencePictures)
{
    const int w = 176, h = 144;
    std::mt19937 rng(11);
    std::vector<Bytes> textures(4, Bytes(size_t(w * h * 3 / 2)));
    for (Bytes& t : textures)
        for (size_t i = 0; i < t.size(); i++)
            t[i] = uint8_t(i < size_t(w * h) ? rng() & 0xff : 128);
    for (int max_ref : {2, 4})
        for (const char* codec_name : {"h264", "h264hp"}) {
            SCOPED_TRACE(std::string(codec_name) + " max_ref " + std::to_string(max_ref));
            const int pictures = 2 * max_ref + 1;
            std::vector<size_t> sizes[2];
            for (int with_refs = 0; with_refs < 2; with_refs++) {
                // Every picture high-quality: older references than the
                // second are searched only when they hold such pictures.
                const std::string tune = "max_ref=" + std::to_string(with_refs ? max_ref : 1) +
                                         ";limit_ref=0;hq_frame_interval=1" +
                                         (std::string(codec_name) == "h264hp" ? ";cabac=1" : ";cabac=0");
                Codec codec(codec_name, 26, 0, tune.c_str());
                for (int i = 0; i < pictures; i++) {
                    const size_t before = codec.stream.size();
                    codec.encode(textures[size_t(i % max_ref)], w, h, 90000 + 3000 * uint64_t(i), false);
                    sizes[with_refs].push_back(codec.stream.size() - before);
                }
                uint32_t errors = 0;
                const std::vector<Bytes> ours = decode_ours(codec.stream, &errors);
                EXPECT_EQ(errors, 0u);
                std::string ffmpeg_errors;
                const std::vector<Bytes> decoded = decode(codec.stream, w, h, &ffmpeg_errors);
                EXPECT_EQ(ffmpeg_errors, "");
                ASSERT_EQ(ours.size(), size_t(pictures));
                ASSERT_EQ(decoded.size(), size_t(pictures));
                for (int i = 0; i < pictures; i++) {
                    EXPECT_TRUE(ours[size_t(i)] == codec.reconstructions[size_t(i)]) << "picture " << i;
                    EXPECT_TRUE(decoded[size_t(i)] == codec.reconstructions[size_t(i)]) << "picture " << i;
                }
                if (!with_refs)
                    continue;
                const std::string dir = h264_trace::make_temp_dir();
                h264_trace::write_file(dir + "/x.264", codec.stream);
                const auto nals = h264_trace::parse_trace(h264_trace::trace_file(dir + "/x.264"));
                h264_trace::remove_dir(dir);
                long long kept = -1, active = -1;
                for (const auto& n : nals)
                    for (const auto& f : n.fields) {
                        if (n.kind == "Sequence Parameter Set" && f.name == "max_num_ref_frames")
                            kept = f.value;
                        if (n.kind == "Picture Parameter Set" && f.name == "num_ref_idx_l0_default_active_minus1")
                            active = f.value + 1;
                    }
                EXPECT_EQ(kept, max_ref);
                EXPECT_EQ(active, max_ref);
            }
            for (int i = max_ref; i < pictures; i++)
                EXPECT_LT(sizes[1][size_t(i)] * 4, sizes[0][size_t(i)])
                    << "picture " << i << ": " << sizes[1][size_t(i)] << " against " << sizes[0][size_t(i)];
        }
}

// Regions of interest from the camera metadata: with rate control the
// macroblocks of the region around a face in the middle of the picture
// carry lower QPs than the rest (ffmpeg's QP table), and the stream still
// decodes to the reconstruction.
TEST(H264EncoderFrame, RegionOfInterestLowersItsQp)
{
    const int w = 352, h = 288;
    const std::vector<Bytes> source = make_source("testsrc2", w, h, 6);
    ASSERT_EQ(source.size(), 6u);
    // The crop spans (-1, -1) to (1, 1); the object is a tenth of it, centred.
    const std::vector<metadata_packet> metadata = h264_proof::camera_object(0.2f, 0.2f);
    const std::vector<RegionOfInterest> regions =
        h264_encoder_camera_regions(metadata.data(), uint32_t(metadata.size()), w, h);
    ASSERT_EQ(regions.size(), 1u);
    h264_encoder_roi_handler expected;
    expected.add_regions_of_interest(regions, w, h);
    ASSERT_NE(expected.rois[0].id, 0xffffffffu);

    Codec codec("h264", 0, 400000, nullptr, false, true);
    for (size_t i = 0; i < source.size(); i++)
        codec.encode(source[i], w, h, 90000 + 3000 * i, false, &metadata);
    std::string errors;
    const std::vector<Bytes> decoded = decode(codec.stream, w, h, &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(decoded.size(), source.size());
    for (size_t i = 0; i < decoded.size(); i++)
        EXPECT_TRUE(decoded[i] == codec.reconstructions[i]) << "picture " << i;

    const std::string dir = h264_trace::make_temp_dir();
    h264_trace::write_file(dir + "/x.264", codec.stream);
    const std::string log =
        h264_trace::run_capture("ffmpeg -nostdin -threads 1 -debug qp -i " + dir + "/x.264 -f null - 2>&1");
    h264_trace::remove_dir(dir);
    // Over every picture: a skipped macroblock shows the QP of the last
    // coded one before it, so a single picture with many skips says little.
    double inside = 0, outside = 0;
    int n_inside = 0, n_outside = 0;
    for (size_t at = log.find("New frame"); at != std::string::npos; at = log.find("New frame", at + 1)) {
        std::istringstream in(log.substr(at));
        std::string line;
        std::getline(in, line);
        for (int row = 0; row < h / 16 && std::getline(in, line);) {
            if (line.rfind("[h264 @", 0) != 0)
                continue;
            const std::string cells = line.substr(line.find(']') + 2);
            ASSERT_GE(cells.size(), size_t(2 * (w / 16)));
            for (int column = 0; column < w / 16; column++) {
                const int qp = std::stoi(cells.substr(size_t(2 * column), 2));
                if (expected.roi_level(column, row) >= 9) {
                    inside += qp;
                    n_inside++;
                } else {
                    outside += qp;
                    n_outside++;
                }
            }
            row++;
        }
    }
    ASSERT_GT(n_inside, 0);
    ASSERT_GT(n_outside, 0);
    EXPECT_LT(inside / n_inside + 3, outside / n_outside) << inside / n_inside << " " << outside / n_outside;
}

// A bit rate far below what noise needs overdraws the bit buffer: pictures
// are then left out with a skip event, or, with skipped frames filled or
// after a pause of more than 22000 ticks, replaced by all-skip pictures
// that repeat the reference; every coded picture decodes to the reconstruction.
TEST(H264EncoderFrame, RateControlSkipsPictures)
{
    const int w = 176, h = 144;
    const std::vector<Bytes> source = make_source("testsrc2,noise=alls=40:allf=t", w, h, 8);
    ASSERT_EQ(source.size(), 8u);
    const struct
    {
        bool fill;
        uint64_t spacing; // ticks between pictures
        bool events;      // skips raise events
    } cases[] = {{false, 3000, true}, {true, 3000, false}, {false, 30000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fill) + " " + std::to_string(c.spacing));
        Codec codec("h264", 0, 20000);
        auto* enc = static_cast<h264_encoder*>(codec.context);
        enc->param.frame_skipping = 1;
        enc->param.fill_skipped_frames = c.fill ? 1 : 0;
        for (size_t i = 0; i < source.size(); i++)
            codec.encode(source[i], w, h, 90000 + c.spacing * i, false);
        int skip_events = 0;
        for (int r : codec.events.reasons)
            skip_events += r == 0 || r == 1;
        std::string errors;
        const std::vector<Bytes> decoded = decode(codec.stream, w, h, &errors);
        EXPECT_EQ(errors, "");
        ASSERT_EQ(decoded.size(), codec.reconstructions.size());
        for (size_t i = 0; i < decoded.size(); i++)
            EXPECT_TRUE(decoded[i] == codec.reconstructions[i]) << "picture " << i;
        uint32_t our_errors = 0;
        const std::vector<Bytes> ours = decode_ours(codec.stream, &our_errors);
        EXPECT_EQ(our_errors, 0u);
        EXPECT_EQ(ours.size(), decoded.size());
        if (c.events) {
            EXPECT_GT(skip_events, 0);
            EXPECT_EQ(decoded.size() + size_t(skip_events), source.size());
        } else {
            EXPECT_EQ(skip_events, 0);
            ASSERT_EQ(decoded.size(), source.size());
            // Some pictures repeat their predecessor exactly.
            int repeats = 0;
            for (size_t i = 1; i < decoded.size(); i++)
                repeats += decoded[i] == decoded[i - 1];
            EXPECT_GT(repeats, 0);
        }
    }
}

// At 100 kbit/s a noisy 640x360 source overdraws the bit buffer for seconds
// after each coded picture. Without filling, a picture left out more than
// 22000 ticks after the last picture of the stream is coded as an all-skip
// picture instead of raising a skip event; with every skipped picture filled
// and discardable pictures, each all-skip picture after a reference picture
// is a non-reference one, and one after a non-reference picture a reference
// one (two non-reference pictures may not follow each other). Every picture
// of the stream, all-skip ones too, has its end record with the picture the
// decoder shows, and a coded picture stays on show through the all-skip
// pictures after it.
TEST(H264EncoderFrame, LowRateSkipsAreFilledAndEveryPictureHasItsRecord)
{
    const int w = 640, h = 360, frames = 100;
    const std::vector<Bytes> source = make_source("testsrc2,noise=alls=40:allf=t", w, h, frames);
    ASSERT_EQ(source.size(), size_t(frames));
    for (const bool fill : {false, true}) {
        SCOPED_TRACE(fill ? "filled, discardable" : "skip events");
        Codec codec("h264", 0, 100000, nullptr, fill);
        auto* enc = static_cast<h264_encoder*>(codec.context);
        enc->param.frame_skipping = 1;
        enc->param.fill_skipped_frames = fill ? 1 : 0;
        std::vector<uint64_t> stamps; // of the inputs that became pictures
        size_t late_events = 0;
        for (int i = 0; i < frames; i++) {
            const uint64_t ts = 90000 + 3000 * uint64_t(i);
            const size_t events = codec.events.reasons.size(), bytes = codec.stream.size();
            codec.encode(source[size_t(i)], w, h, ts, false);
            if (codec.stream.size() > bytes)
                stamps.push_back(ts);
            // A skip event comes only while the stream's last picture, as
            // its end record tells, is at most 22000 ticks old.
            if (codec.events.reasons.size() > events &&
                (codec.end_stamps.empty() || ts - codec.end_stamps.back() > 22000))
                late_events++;
        }
        EXPECT_EQ(late_events, 0u);
        EXPECT_EQ(stamps.size() + codec.events.reasons.size(), size_t(frames));
        if (fill)
            EXPECT_EQ(codec.events.reasons, std::vector<int>{});
        EXPECT_EQ(codec.end_stamps, stamps) << "one end record with a picture per picture of the stream";

        // The stream's pictures from outside: ffmpeg's and our decoder's.
        std::string errors;
        const std::vector<Bytes> decoded = decode(codec.stream, w, h, &errors);
        EXPECT_EQ(errors, "");
        ASSERT_EQ(decoded.size(), stamps.size());
        uint32_t our_errors = 0;
        EXPECT_EQ(decode_ours(codec.stream, &our_errors).size(), stamps.size());
        EXPECT_EQ(our_errors, 0u);
        ASSERT_EQ(codec.end_pictures.size(), decoded.size());
        for (size_t i = 0; i < decoded.size(); i++)
            EXPECT_TRUE(decoded[i] == codec.end_pictures[i]) << "picture " << i;

        // Per picture: reference or not, all-skip or coded (an all-skip
        // slice is a few bytes; these coded pictures are hundreds).
        std::vector<bool> reference, all_skip;
        for (const Bytes& nal : h264_trace::split_nals(codec.stream)) {
            const int type = nal.empty() ? 0 : nal[0] & 0x1f;
            if ((type != 1 && type != 5) || (nal[1] & 0x80) == 0) // first slices only
                continue;
            reference.push_back((nal[0] >> 5) != 0);
            all_skip.push_back(nal.size() < 40);
        }
        ASSERT_EQ(reference.size(), stamps.size());
        size_t coded = 0, shown = 0;
        for (size_t i = 0; i < reference.size(); i++) {
            SCOPED_TRACE("picture " + std::to_string(i));
            coded += !all_skip[i];
            if (i == 0 || !all_skip[i]) {
                // The IDR picture, and a picture coded after skips.
                EXPECT_TRUE(reference[i]);
                shown = i;
                continue;
            }
            EXPECT_EQ(reference[i], fill ? !reference[i - 1] : true);
            EXPECT_TRUE(decoded[i] == decoded[shown]) << "the last coded picture stays on show";
        }
        // Few pictures fit the rate: most of the stream is all-skip pictures.
        EXPECT_GE(coded, 2u);
        EXPECT_LT(coded * 5, stamps.size());
    }
}

// Asked to fill skipped pictures, the encoder never raises a skip event, not
// even when the picture it leaves out brings a new size: the all-skip
// picture keeps the stream's size and repeats its reference, and the next
// coded picture starts the new size with its own sequence.
TEST(H264EncoderFrame, FilledSkipsKeepTheStreamThroughASizeChange)
{
    const int w1 = 176, h1 = 144, w2 = 160, h2 = 128;
    const std::vector<Bytes> first = make_source("testsrc2,noise=alls=40:allf=t", w1, h1, 3);
    const std::vector<Bytes> second = make_source("testsrc2,noise=alls=40:allf=t", w2, h2, 40);
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(second.size(), 40u);
    Codec codec("h264", 0, 100000);
    auto* enc = static_cast<h264_encoder*>(codec.context);
    enc->param.frame_skipping = 1;
    enc->param.fill_skipped_frames = 1;
    uint64_t ts = 90000;
    for (const Bytes& f : first)
        codec.encode(f, w1, h1, ts += 3000, false);
    // The noisy IDR picture overdraws the buffer: the later pictures of the
    // first size are filled, and so is the first of the new size.
    const size_t coded_before = codec.reconstructions.size();
    codec.encode(second[0], w2, h2, ts += 3000, false);
    EXPECT_EQ(codec.reconstructions.size(), coded_before + 1);
    for (size_t i = 1; i < second.size(); i++)
        codec.encode(second[i], w2, h2, ts += 3000, false);
    EXPECT_EQ(codec.events.reasons, std::vector<int>{});

    std::string errors;
    decode(codec.stream, w1, h1, &errors);
    EXPECT_EQ(errors, "");
    uint32_t our_errors = 0;
    const std::vector<Bytes> ours = decode_ours(codec.stream, &our_errors);
    EXPECT_EQ(our_errors, 0u);
    ASSERT_EQ(ours.size(), first.size() + second.size());
    // The filled picture at the change has the old size and repeats the one before it.
    const size_t change = first.size();
    EXPECT_EQ(ours[change].size(), size_t(w1 * h1 * 3 / 2));
    EXPECT_TRUE(ours[change] == ours[change - 1]);
    EXPECT_EQ(ours.back().size(), size_t(w2 * h2 * 3 / 2));
}

// High-quality pictures every third picture: with limit_ref only they
// predict from all reference pictures (the slice headers' active reference
// counts), the others from the newest alone.
TEST(H264EncoderFrame, HighQualityPicturesUseAllReferences)
{
    const int w = 64, h = 64;
    const std::vector<Bytes> source = make_source("testsrc2", w, h, 10);
    ASSERT_EQ(source.size(), 10u);
    // Without low-quality pictures, which stay out of the high-quality cycle.
    Codec codec("h264", 30, 0, "max_ref=4;limit_ref=1;hq_frame_interval=3;lq_frames=0");
    for (size_t i = 0; i < source.size(); i++)
        codec.encode(source[i], w, h, 90000 + 3000 * i, false);
    std::string errors;
    const std::vector<Bytes> decoded = decode(codec.stream, w, h, &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(decoded.size(), source.size());
    for (size_t i = 0; i < decoded.size(); i++)
        EXPECT_TRUE(decoded[i] == codec.reconstructions[i]) << "picture " << i;
    const std::string dir = h264_trace::make_temp_dir();
    h264_trace::write_file(dir + "/x.264", codec.stream);
    const auto nals = h264_trace::parse_trace(h264_trace::trace_file(dir + "/x.264"));
    h264_trace::remove_dir(dir);
    // Active references per P picture (the picture parameter set's 4 unless overridden).
    std::vector<long long> active;
    for (const auto& n : nals) {
        if (n.kind != "Slice Header")
            continue;
        long long type = -1, count = 4;
        for (const auto& f : n.fields) {
            if (f.name == "slice_type")
                type = f.value % 5;
            if (f.name == "num_ref_idx_l0_active_minus1")
                count = f.value + 1;
        }
        if (type == 0)
            active.push_back(count);
    }
    // The IDR picture is the first of the cycle: pictures 2, 5 and 8 are
    // high-quality, with 2 and then all 4 references kept.
    EXPECT_EQ(active, (std::vector<long long>{1, 2, 1, 1, 4, 1, 1, 4, 1}));
}

// Multi-layer ("h264uc") pictures open with a PACSI unit: an IDR picture's
// (NAL reference indication 3) before both parameter sets, a predicted
// picture's (2) before the picture parameter set; ffmpeg skips the units
// and decodes the pictures to the reconstruction.
TEST(H264EncoderFrame, LayeredPicturesOpenWithPacsi)
{
    const std::vector<Bytes> source = make_source("testsrc2", 64, 64, 3);
    ASSERT_EQ(source.size(), 3u);
    Codec codec("h264uc", 30, 0);
    std::vector<std::vector<int>> units;
    for (size_t i = 0; i < source.size(); i++) {
        const size_t before = codec.stream.size();
        codec.encode(source[i], 64, 64, 90000 + 3000 * i, false);
        units.emplace_back();
        for (const auto& nal : h264_trace::split_nals(Bytes(codec.stream.begin() + long(before), codec.stream.end())))
            if (!nal.empty() && (nal[0] & 0x1f) != 6)
                units.back().push_back(nal[0] & 0x7f);
    }
    EXPECT_EQ(units, (std::vector<std::vector<int>>{{0x7e, 0x67, 0x68, 0x65}, {0x5e, 0x68, 0x41}, {0x5e, 0x68, 0x41}}));
    std::string errors;
    const std::vector<Bytes> decoded = decode(codec.stream, 64, 64, &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(decoded.size(), source.size());
    for (size_t i = 0; i < decoded.size(); i++)
        EXPECT_TRUE(decoded[i] == codec.reconstructions[i]) << "picture " << i;
}

// Only the first picture is an IDR; a request makes the next one an IDR.
TEST(H264EncoderFrame, IdrOnFirstPictureAndOnRequest)
{
    const std::vector<Bytes> source = make_source("testsrc2", 64, 48, 4);
    ASSERT_EQ(source.size(), 4u);
    Codec codec("h264", 30, 0);
    codec.encode(source[0], 64, 48, 90000, false);
    codec.encode(source[1], 64, 48, 93000, false);
    video_encoder_control_parameters_t control{};
    control.idr_request = 1;
    software_h264_encoder_fns.control(codec.context, &control);
    codec.encode(source[2], 64, 48, 96000, false);
    codec.encode(source[3], 64, 48, 99000, false);
    std::vector<int> kinds;
    for (const auto& nal : h264_trace::split_nals(codec.stream))
        if (!nal.empty() && ((nal[0] & 0x1f) == 5 || (nal[0] & 0x1f) == 1))
            kinds.push_back(nal[0] & 0x1f);
    EXPECT_EQ(kinds, (std::vector<int>{5, 1, 5, 1}));
}

// Source changes by the first contributing source: with blocking on, the
// first source and every new one hold the pictures back (skip reason 5)
// until a surface flagged as IDR arrives, which is coded as an IDR picture;
// a new source also moves the SSRC counter on.
TEST(H264EncoderFrame, SourceChangesBlockUntilAnIdrSurface)
{
    const std::vector<Bytes> source = make_source("testsrc2", 64, 48, 1);
    ASSERT_EQ(source.size(), 1u);
    Codec codec("h264", 30, 0);
    video_encoder_control_parameters_t control{};
    control.block_on_source_change_present = 1;
    control.block_on_source_change = 1;
    control.increment_ssrc_present = 1;
    control.increment_ssrc = 1;
    control.ssrc_base = 1000;
    software_h264_encoder_fns.control(codec.context, &control);
    const struct
    {
        uint32_t csrc;
        bool idr;
        int outcome; // -1 skipped with reason 5, else the NAL unit type coded
    } steps[] = {{100, false, -1}, {100, true, 5}, {100, false, 1}, {200, false, -1},
                 {200, false, -1}, {200, true, 5}, {200, false, 1}};
    auto* enc = static_cast<h264_encoder*>(codec.context);
    for (size_t i = 0; i < std::size(steps); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        codec.prepare = [&](videosurface_t* s) {
            s->metadata.word_count = 1;
            s->metadata.words[0] = steps[i].csrc;
            s->metadata.flags = steps[i].idr ? 0x8 : 0;
        };
        const size_t events = codec.events.reasons.size(), before = codec.stream.size();
        codec.encode(source[0], 64, 48, 90000 + 3000 * i, false);
        if (steps[i].outcome < 0) {
            ASSERT_EQ(codec.events.reasons.size(), events + 1);
            EXPECT_EQ(codec.events.reasons.back(), 5);
            continue;
        }
        EXPECT_EQ(codec.events.reasons.size(), events);
        int kind = 0;
        for (const auto& nal : h264_trace::split_nals(Bytes(codec.stream.begin() + long(before), codec.stream.end())))
            if (!nal.empty() && ((nal[0] & 0x1f) == 5 || (nal[0] & 0x1f) == 1))
                kind = nal[0] & 0x1f;
        EXPECT_EQ(kind, steps[i].outcome);
    }
    EXPECT_EQ(enc->ssrc_counter, 1001u);
}

// A picture below 32 samples is refused with skip reason 2; pictures closer
// than the least frame interval with reason 3.
TEST(H264EncoderFrame, RefusedPicturesRaiseSkipEvents)
{
    Codec codec("h264", 30, 0);
    const Bytes small(size_t(16 * 16 * 3 / 2), 100);
    codec.encode(small, 16, 16, 90000, false);
    const std::vector<Bytes> source = make_source("testsrc2", 64, 48, 2);
    ASSERT_EQ(source.size(), 2u);
    codec.encode(source[0], 64, 48, 93000, false);
    codec.encode(source[1], 64, 48, 93100, false);
    EXPECT_EQ(codec.events.reasons, (std::vector<int>{2, 3}));
    EXPECT_EQ(codec.reconstructions.size(), 1u);
}

} // namespace

namespace {

// Achieved rates of 300 pictures stay within 10 % of the target (the noisy
// source where the clean one cannot use 2 Mbit/s above the lowest QP). One
// test per target, so that they run side by side.
struct RateCase
{
    const char* source;
    uint32_t target;
};

class H264EncoderRate : public ::testing::TestWithParam<RateCase>
{};

TEST_P(H264EncoderRate, RateControlMeetsTheTarget)
{
    const int w = 320, h = 240, frames = 300;
    const RateCase& c = GetParam();
    const std::vector<Bytes> source = make_source(c.source, w, h, frames);
    ASSERT_EQ(source.size(), size_t(frames));
    Codec codec("h264", 0, c.target);
    for (int i = 0; i < frames; i++)
        codec.encode(source[size_t(i)], w, h, 90000 + 3000 * uint64_t(i), false);
    const double rate = double(codec.stream.size()) * 8 * 30 / frames;
    EXPECT_NEAR(rate, double(c.target), 0.1 * c.target);
}

INSTANTIATE_TEST_SUITE_P(Targets, H264EncoderRate,
                         ::testing::Values(RateCase{"testsrc2", 500000}, RateCase{"testsrc2", 1000000},
                                           RateCase{"testsrc2,noise=alls=12:allf=t", 2000000}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             return std::to_string(info.param.target / 1000) + "k";
                         });

} // namespace


// The frame-end record (with a packet builder, the packet closing a frame
// carries it): the first IDR picture counts as start-up, a new size as such; the frame's quality follows the automatic level, which falls with
// pictures queued at the caller (100 -> 70 -> 50, never below) and rises by
// 2 with none.
TEST(H264EncoderFrame, FrameEndReportsIdrCauseAndQuality)
{
    struct Ends
    {
        std::vector<video_encoder_output_t> records;
        static void output(void* user, video_encoder_output_t* out)
        {
            if (out->data == nullptr)
                static_cast<Ends*>(user)->records.push_back(*out);
        }
    } ends;
    rtp_tx_t* tx = rtp_tx_create(async_environment(), "frame end");
    rtp_tx_set_output_callback(tx, nullptr, [](void*, rtp_packet_t*) { return RTP_OUTPUT_OK; });
    rtp_packet_builder_set_payload_type(rtp_tx_get_packet_builder(tx), 96);
    video_encoder_parameters_t p{};
    p.codec_name = "h264";
    p.name = "enc";
    p.output_callback = Ends::output;
    p.output_user_data = &ends;
    p.packet_builder = rtp_tx_get_packet_builder(tx);
    p.packetization_mode = 1;
    p.media_environment = async_environment();
    video_encoder_context_t context = software_h264_encoder_fns.create(&p);
    video_encoder_ratecontrol_parameters_t rc{};
    rc.fixed_qp = 30;
    software_h264_encoder_fns.ratecontrol(context, &rc);
    struct Step
    {
        int width, height;
        uint32_t queued;
        int quality, startup, new_size;
        bool idr;
    };
    const Step steps[] = {
        {64, 48, 2, 70, 1, 0, true},   {64, 48, 2, 50, 0, 0, false}, {64, 48, 5, 50, 0, 0, false},
        {96, 64, 0, 52, 0, 1, true},   {96, 64, 1, 52, 0, 0, false},
    };
    uint64_t ts = 90000;
    for (const Step& s : steps) {
        const std::vector<Bytes> pixels = {Bytes(size_t(s.width * s.height * 3 / 2), 128)};
        Bytes y(pixels[0].begin(), pixels[0].begin() + s.width * s.height);
        Bytes uv(size_t(s.width * s.height / 4), 128);
        videosurface_t* surf = videosurface_create_from_raw(s.width, s.height, y.data(), uv.data(), uv.data(), s.width,
                                                            s.width / 2, s.width / 2, nullptr, nullptr, false);
        surf->metadata.timestamp = ts;
        ts += 3000;
        video_encoder_input_t input{surf, 0, s.queued};
        const size_t before = ends.records.size();
        software_h264_encoder_fns.encode(context, &input);
        videosurface_destroy(surf);
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " queued " + std::to_string(s.queued));
        ASSERT_EQ(ends.records.size(), before + 1);
        const video_encoder_output_t& out = ends.records.back();
        EXPECT_EQ(out.idr != 0, s.idr);
        EXPECT_EQ(out.quality, s.quality);
        EXPECT_EQ(int(out.idr_causes[1]), s.startup);
        EXPECT_EQ(int(out.idr_causes[2]), s.new_size);
    }
    software_h264_encoder_fns.destroy(context);
    rtp_tx_destroy(tx);
}

// The high-quality strip: at a fixed QP the strip's macroblocks carry one
// less than the picture's QP and the others two more (ffmpeg's QP table), so
// the two differ by 3 in every picture, whatever QP the picture has. At 352
// pixels (22 columns, slice-loop steps of 11) a quarter-width strip is
// rounded up to 11 columns; it starts at column 0 and moves on by its width
// with every picture, back to 0 at the row end. The stream still decodes to
// the reconstruction.
TEST(H264EncoderFrame, HighQualityStripMovesAcrossThePicture)
{
    const int w = 352, h = 288;
    const std::vector<Bytes> source = make_source("testsrc2,noise=alls=24:allf=t", w, h, 3);
    ASSERT_EQ(source.size(), 3u);
    Codec codec("h264", 30, 0, "hq_strip=1");
    // The strip's width follows the activity of the pictures before; held
    // at its start value, the strip is a quarter of the width rounded up to
    // the superblock: 11 columns.
    codec.prepare = [&](videosurface_t*) { static_cast<h264_encoder*>(codec.context)->activity = 0.5f; };
    for (size_t i = 0; i < source.size(); i++)
        codec.encode(source[i], w, h, 90000 + 3000 * i, false);
    std::string errors;
    const std::vector<Bytes> decoded = decode(codec.stream, w, h, &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(decoded.size(), source.size());
    for (size_t i = 0; i < decoded.size(); i++)
        EXPECT_TRUE(decoded[i] == codec.reconstructions[i]) << "picture " << i;

    const std::string dir = h264_trace::make_temp_dir();
    h264_trace::write_file(dir + "/x.264", codec.stream);
    const std::string log =
        h264_trace::run_capture("ffmpeg -nostdin -threads 1 -debug qp -i " + dir + "/x.264 -f null - 2>&1");
    h264_trace::remove_dir(dir);
    const int strip_start[] = {0, 11, 0};
    size_t at = 0;
    for (int picture = 0; picture < 3; picture++) {
        at = log.find("New frame", at);
        ASSERT_NE(at, std::string::npos) << "picture " << picture;
        std::istringstream in(log.substr(at));
        at++;
        std::string line;
        std::getline(in, line);
        std::map<int, int> inside_qps, outside_qps;
        for (int row = 0; row < h / 16 && std::getline(in, line);) {
            if (line.rfind("[h264 @", 0) != 0)
                continue;
            const std::string cells = line.substr(line.find(']') + 2);
            ASSERT_GE(cells.size(), size_t(2 * (w / 16)));
            for (int column = 0; column < w / 16; column++) {
                const int qp = std::stoi(cells.substr(size_t(2 * column), 2));
                const bool inside = column >= strip_start[picture] && column < strip_start[picture] + 11;
                (inside ? inside_qps : outside_qps)[qp]++;
            }
            row++;
        }
        auto mode = [](const std::map<int, int>& m) {
            return std::max_element(m.begin(), m.end(), [](auto& a, auto& b) { return a.second < b.second; });
        };
        ASSERT_FALSE(inside_qps.empty());
        ASSERT_FALSE(outside_qps.empty());
        const auto in_mode = mode(inside_qps), out_mode = mode(outside_qps);
        EXPECT_EQ(out_mode->first, in_mode->first + 3) << "picture " << picture;
        // Skipped macroblocks keep the QP before them: nearly all others follow the strip.
        const int n = (w / 16) * (h / 16);
        EXPECT_GT(in_mode->second + out_mode->second, n * 9 / 10) << "picture " << picture;
    }
}

// Sizes that are not whole macroblocks, odd ones included (chroma planes of
// (w+1)/2 x (h+1)/2, as ffmpeg's yuv420p). 4:2:0 cropping counts in pairs of
// pixels, so the stream announces the size rounded up to even (the extra
// column and row coded from the repeated edge); it decodes to the
// reconstruction.
TEST(H264EncoderFrame, OddSizesDecodeToTheCroppedReconstruction)
{
    const std::pair<int, int> sizes[] = {{177, 145}, {33, 35}, {100, 50}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        const int w2 = 2 * cw, h2 = 2 * ch; // the announced size
        const size_t frame = size_t(w * h + 2 * cw * ch), frame2 = size_t(w2 * h2 + 2 * cw * ch);
        const std::string dir = h264_trace::make_temp_dir();
        // testsrc2 makes even sizes only: the scaler makes the odd ones.
        h264_trace::run_capture("ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=176x144:rate=30' -vf scale=" +
                                std::to_string(w) + ":" + std::to_string(h) +
                                " -frames:v 4 -pix_fmt yuv420p -f rawvideo '" + dir + "/src.yuv' 2>&1");
        Bytes all = h264_trace::read_file(dir + "/src.yuv");
        ASSERT_EQ(all.size(), 4 * frame);
        Codec codec("h264", 10, 0);
        for (int i = 0; i < 4; i++) {
            uint8_t* y = all.data() + size_t(i) * frame;
            uint8_t* u = y + w * h;
            uint8_t* v = u + cw * ch;
            // Copied plane by plane: the raw-picture helper copies w/2 x h/2 chroma.
            videosurface_t* surf = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
            ASSERT_NE(surf, nullptr);
            for (int r = 0; r < h; r++)
                memcpy(surf->y + r * surf->stride_y, y + r * w, size_t(w));
            for (int r = 0; r < ch; r++) {
                memcpy(surf->u + r * surf->stride_uv, u + r * cw, size_t(cw));
                memcpy(surf->v + r * surf->stride_uv, v + r * cw, size_t(cw));
            }
            surf->metadata.timestamp = 90000 + 3000 * uint64_t(i);
            video_encoder_input_t input{surf, 0, 0};
            software_h264_encoder_fns.encode(codec.context, &input);
            videosurface_destroy(surf);
            auto* enc = static_cast<h264_encoder*>(codec.context);
            Bytes visible;
            for (int p = 0; p < 3; p++) {
                int stride = 0;
                const uint8_t* plane = h264_encoder_last_reconstruction(enc, p, &stride);
                const int pw = p == 0 ? w2 : cw, ph = p == 0 ? h2 : ch;
                for (int r = 0; r < ph; r++)
                    visible.insert(visible.end(), plane + r * stride, plane + r * stride + pw);
            }
            codec.reconstructions.push_back(visible);
        }
        h264_trace::write_file(dir + "/x.264", codec.stream);
        const std::string errors =
            h264_trace::run_capture("ffmpeg -nostdin -v error -xerror -err_detect explode -f h264 -i " + dir +
                                    "/x.264 -f rawvideo -pix_fmt yuv420p -y " + dir + "/x.yuv 2>&1");
        EXPECT_EQ(errors, "");
        const Bytes decoded = h264_trace::read_file(dir + "/x.yuv");
        const std::string info = h264_trace::run_capture("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " +
                                                         dir + "/x.264 2>&1");
        h264_trace::remove_dir(dir);
        EXPECT_EQ(info, std::to_string(w2) + "," + std::to_string(h2) + "\n");
        ASSERT_EQ(decoded.size(), 4 * frame2);
        for (int i = 0; i < 4; i++) {
            const uint8_t* d = decoded.data() + size_t(i) * frame2;
            EXPECT_TRUE(Bytes(d, d + frame2) == codec.reconstructions[size_t(i)]) << "picture " << i;
            // Each visible plane is close to the source (a plane read with a
            // wrong stride or offset is far from it).
            const uint8_t* src = all.data() + size_t(i) * frame;
            const uint8_t* dec_planes[3] = {d, d + w2 * h2, d + w2 * h2 + cw * ch};
            const uint8_t* src_planes[3] = {src, src + w * h, src + w * h + cw * ch};
            for (int p = 0; p < 3; p++) {
                const int pw = p == 0 ? w : cw, ph = p == 0 ? h : ch, ds = p == 0 ? w2 : cw;
                double sum = 0;
                for (int r = 0; r < ph; r++)
                    for (int c = 0; c < pw; c++)
                        sum += std::abs(int(dec_planes[p][r * ds + c]) - int(src_planes[p][r * pw + c]));
                EXPECT_LT(sum / (pw * ph), 1.5) << "picture " << i << " plane " << p;
                // The last column and row, where an odd size shows, on their own.
                double edge = 0;
                for (int r = 0; r < ph; r++)
                    edge += std::abs(int(dec_planes[p][r * ds + pw - 1]) - int(src_planes[p][r * pw + pw - 1]));
                for (int c = 0; c < pw; c++)
                    edge += std::abs(int(dec_planes[p][(ph - 1) * ds + c]) - int(src_planes[p][(ph - 1) * pw + c]));
                EXPECT_LT(edge / (pw + ph), 3.0) << "picture " << i << " plane " << p;
            }
        }
    }
}
