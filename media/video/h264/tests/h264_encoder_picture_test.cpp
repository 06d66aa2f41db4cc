// Intra pictures through the slice loop: test sources made by ffmpeg are
// coded at several sizes, QPs and slice budgets in both entropy modes; ffmpeg
// decodes every stream with each error fatal, and every decoded picture must
// equal the encoder's own reconstruction byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "media/media_common/bitstream/tests/h264_trace.h"
#include "media/video/h264/tests/h264_trace_av.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_picture.h"
#include "media/video/h264/h264_encoder_ratecontrol.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

void collect(void* user, video_encoder_output_t* out)
{
    auto* b = static_cast<Bytes*>(user);
    if (out->data != nullptr)
        b->insert(b->end(), out->data, out->data + out->length);
}

// Raw 4:2:0 frames of an ffmpeg test source.
std::vector<Bytes> make_source(const std::string& filter, int width, int height, int frames)
{
    return h264_proof::make_source(filter, width, height, frames);
}

struct Encoder
{
    h264_encoder* enc;
    Bytes stream;
    int mb_width, mb_height;
    Bytes rec_memory[2], src_memory;
    h264_encoder_planes recs[2]{}, src{};
    int current = 0; // the reconstruction written next; the other one is the reference
    std::vector<Bytes> reconstructions; // cropped, one per picture

    Encoder(const char* codec, int width, int height, bool cabac)
    {
        video_encoder_parameters_t p{};
        p.codec_name = codec;
        p.name = "enc";
        p.output_callback = collect;
        p.output_user_data = &stream;
        enc = static_cast<h264_encoder*>(h264_encoder_create(&p));
        enc->width = int16_t(width);
        enc->height = int16_t(height);
        enc->padded_width = int16_t((width + 15) & ~15);
        enc->padded_height = int16_t((height + 15) & ~15);
        enc->max_num_ref_frames = 1;
        enc->num_ref_frames = 1;
        enc->pps_cabac = cabac ? 1 : 0;
        mb_width = enc->padded_width / 16;
        mb_height = enc->padded_height / 16;
        const int pw = enc->padded_width, ph = enc->padded_height;
        for (int i = 0; i < 2; i++) {
            // A margin above and left of the reconstruction catches reads outside the picture.
            rec_memory[i].assign(size_t((pw + 32) * (ph + 32) * 3 / 2 + 4096), 0xA5);
            h264_encoder_planes& rec = recs[i];
            rec.plane[0] = rec_memory[i].data() + 16 * (pw + 32) + 16;
            rec.stride[0] = pw + 32;
            uint8_t* chroma = rec_memory[i].data() + (pw + 32) * (ph + 32);
            rec.stride[1] = rec.stride[2] = pw / 2 + 16;
            rec.plane[1] = chroma + 8 * rec.stride[1] + 8;
            rec.plane[2] = chroma + (ph / 2 + 16) * rec.stride[1] + 8 * rec.stride[1] + 8;
        }
        src_memory.assign(size_t(pw * ph * 3 / 2), 0);
        src.plane[0] = src_memory.data();
        src.plane[1] = src.plane[0] + pw * ph;
        src.plane[2] = src.plane[1] + pw * ph / 4;
        src.stride[0] = pw;
        src.stride[1] = src.stride[2] = pw / 2;
    }
    ~Encoder() { h264_encoder_destroy(enc); }

    // An IDR picture, or with predicted a P picture from the previous one;
    // with bits, at the QPs of the encoder's rate control (started by the
    // caller), the picture's bits going to *bits.
    int picture(const Bytes& frame, int qp, int max_slice_bytes, bool predicted = false, int32_t* bits = nullptr)
    {
        const int w = enc->width, h = enc->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
        const uint8_t* planes[3] = {frame.data(), frame.data() + w * h, frame.data() + w * h + cw * ch};
        const int strides[3] = {w, cw, cw};
        h264_encoder_pad_picture(enc, planes, strides, &src);
        const h264_encoder_planes& rec = recs[current];
        h264_encoder_picture_options options;
        const int slices =
            bits != nullptr ? h264_encode_picture_rc(enc, &src, &rec, predicted ? &recs[1 - current] : nullptr,
                                                     predicted ? 1 : 0, max_slice_bytes, bits, &options)
            : predicted     ? h264_encode_p_picture(enc, &src, &rec, &recs[1 - current], qp, max_slice_bytes)
                            : h264_encode_intra_picture(enc, &src, &rec, qp, max_slice_bytes);
        current = 1 - current;
        Bytes cropped;
        for (int p = 0; p < 3; p++) {
            const int pw = p == 0 ? w : cw, ph = p == 0 ? h : ch;
            for (int y = 0; y < ph; y++)
                cropped.insert(cropped.end(), rec.plane[p] + y * rec.stride[p], rec.plane[p] + y * rec.stride[p] + pw);
        }
        reconstructions.push_back(cropped);
        return slices;
    }
};

struct Decoded
{
    std::string errors;
    std::vector<Bytes> frames;
    std::string trace;
};

Decoded decode(const Bytes& stream, int width, int height, bool with_trace = false)
{
    Decoded r;
    const std::string dir = h264_trace::make_temp_dir();
    const std::string file = dir + "/x.264", raw = dir + "/x.yuv";
    h264_trace::write_file(file, stream);
    r.errors = h264_trace::run_capture("ffmpeg -nostdin -v error -xerror -err_detect explode -f h264 -i " + file +
                                       " -f rawvideo -pix_fmt yuv420p -y " + raw + " 2>&1");
    const Bytes all = h264_trace::read_file(raw);
    const size_t frame = size_t(width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2));
    for (size_t at = 0; at + frame <= all.size(); at += frame)
        r.frames.emplace_back(all.begin() + long(at), all.begin() + long(at + frame));
    if (with_trace)
        r.trace = h264_trace::trace_file(file);
    h264_trace::remove_dir(dir);
    return r;
}

double psnr_y(const Bytes& a, const Bytes& b, int width, int height)
{
    double sse = 0;
    for (int i = 0; i < width * height; i++) {
        const double d = double(a[size_t(i)]) - double(b[size_t(i)]);
        sse += d * d;
    }
    return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * width * height / sse);
}

struct Case
{
    const char* source;
    int width, height;
    bool cabac;
    int qp;
    int max_slice_bytes;
    double psnr_floor; // luma PSNR against the source, dB
};

TEST(H264EncoderPicture, ReconstructionEqualsTheDecodedPictures)
{
    // The noisy CABAC picture at QP 10 overflows the per-macroblock bin
    // buffer, which raises the QP of what follows: a lower floor.
    const Case cases[] = {
        {"testsrc2", 176, 144, false, 26, 0, 30},
        {"testsrc2", 176, 144, true, 26, 0, 30},
        {"mandelbrot", 32, 32, false, 10, 0, 40},
        {"mandelbrot", 32, 32, true, 45, 0, 20},
        {"testsrc2,noise=alls=12:allf=t", 200, 120, false, 10, 0, 40},
        {"testsrc2,noise=alls=12:allf=t", 200, 120, true, 10, 0, 28},
        {"testsrc2", 1366, 768, true, 45, 0, 20},
        {"mandelbrot", 176, 144, false, 26, 300, 30},
        {"testsrc2,noise=alls=12:allf=t", 176, 144, true, 26, 300, 30},
        {"testsrc2", 176, 144, false, 4, 0, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.cabac ? " CABAC" : " CAVLC") + " qp " + std::to_string(c.qp) + " slice " +
                     std::to_string(c.max_slice_bytes));
        const std::vector<Bytes> source = make_source(c.source, c.width, c.height, 2);
        ASSERT_EQ(source.size(), 2u);
        Encoder e(c.cabac ? "h264hp" : "h264", c.width, c.height, c.cabac);
        for (const Bytes& f : source)
            EXPECT_GE(e.picture(f, c.qp, c.max_slice_bytes), 1);
        const Decoded d = decode(e.stream, c.width, c.height);
        EXPECT_EQ(d.errors, "");
        ASSERT_EQ(d.frames.size(), 2u);
        for (size_t i = 0; i < 2; i++) {
            EXPECT_TRUE(d.frames[i] == e.reconstructions[i]) << "picture " << i;
            // Quality sanity: fine QPs stay close to the source.
            const double psnr = psnr_y(source[i], e.reconstructions[i], c.width, c.height);
            EXPECT_GT(psnr, c.psnr_floor) << "picture " << i;
        }
    }
}

// Slices stay inside their budget; more slices, same pictures.
TEST(H264EncoderPicture, SliceBudgetCutsThePicture)
{
    const std::vector<Bytes> source = make_source("testsrc2", 352, 288, 1);
    ASSERT_EQ(source.size(), 1u);
    for (bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        Encoder e(cabac ? "h264hp" : "h264", 352, 288, cabac);
        const int slices = e.picture(source[0], 20, 300);
        EXPECT_GT(slices, 10);
        const auto nals = h264_trace::split_nals(e.stream);
        int slice_nals = 0;
        for (const auto& n : nals)
            if (!n.empty() && (n[0] & 0x1f) == 5) {
                slice_nals++;
                // Header byte, slice data of at most 300 bytes, emulation prevention.
                EXPECT_LE(h264_trace::unescape(n).size(), 301u + 8u);
            }
        EXPECT_EQ(slice_nals, slices);
        const Decoded d = decode(e.stream, 352, 288);
        EXPECT_EQ(d.errors, "");
        ASSERT_EQ(d.frames.size(), 1u);
        EXPECT_TRUE(d.frames[0] == e.reconstructions[0]);
    }
}

// Consecutive IDR pictures carry different idr_pic_id.
TEST(H264EncoderPicture, ConsecutiveIdrPicturesAlternateTheirId)
{
    const std::vector<Bytes> source = make_source("testsrc2", 64, 48, 3);
    ASSERT_EQ(source.size(), 3u);
    Encoder e("h264", 64, 48, false);
    for (const Bytes& f : source)
        e.picture(f, 30, 0);
    const Decoded d = decode(e.stream, 64, 48, true);
    EXPECT_EQ(d.errors, "");
    EXPECT_EQ(d.frames.size(), 3u);
    std::vector<long long> ids;
    for (const auto& n : h264_trace::parse_trace(d.trace))
        for (const auto& f : n.fields)
            if (f.name == "idr_pic_id")
                ids.push_back(f.value);
    EXPECT_EQ(ids, (std::vector<long long>{0, 1, 0}));
}

// Quality falls as the QP rises; the stream shrinks.
TEST(H264EncoderPicture, QualityAndSizeFollowTheQp)
{
    const std::vector<Bytes> source = make_source("mandelbrot", 176, 144, 1);
    ASSERT_EQ(source.size(), 1u);
    double last_psnr = 100;
    size_t last_size = SIZE_MAX;
    for (int qp : {10, 26, 45}) {
        Encoder e("h264", 176, 144, false);
        e.picture(source[0], qp, 0);
        const double psnr = psnr_y(source[0], e.reconstructions[0], 176, 144);
        EXPECT_LT(psnr, last_psnr) << qp;
        EXPECT_LT(e.stream.size(), last_size) << qp;
        last_psnr = psnr;
        last_size = e.stream.size();
    }
}

// Flat macroblocks are coded as Intra16x16; vertical stripes of period 4,
// shifted by two samples between the macroblock rows, as Intra4x4 (ffmpeg's
// "I" and "i"): no 16x16 prediction fits them, while every 4x4 block below
// the first block row of a macroblock is its upper neighbour's copy.
TEST(H264EncoderPicture, MacroblockKindFollowsTheContent)
{
    const int w = 64, h = 32;
    Bytes frame(size_t(w * h * 3 / 2), 128);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            frame[size_t(y * w + x)] = x < 32 ? 128 : uint8_t(((x + (y / 16) * 2) % 4) * 50 + 40);
    for (bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        Encoder e(cabac ? "h264hp" : "h264", w, h, cabac);
        e.picture(frame, 26, 0);
        const std::string log = h264_proof::mb_type_log(e.stream);
        // The first picture's two macroblock rows.
        std::vector<std::string> rows;
        std::istringstream in(log.substr(log.find("New frame")));
        std::string line;
        std::getline(in, line);
        while (rows.size() < 2 && std::getline(in, line)) {
            std::string kinds;
            for (char c : line.substr(line.find(']') + 1))
                if (c != ' ')
                    kinds += c;
            rows.push_back(kinds);
        }
        EXPECT_EQ(rows, (std::vector<std::string>{"IIii", "IIii"}));
        const Decoded d = decode(e.stream, w, h);
        EXPECT_EQ(d.errors, "");
        ASSERT_EQ(d.frames.size(), 1u);
        EXPECT_TRUE(d.frames[0] == e.reconstructions[0]);
    }
}

// P pictures after an IDR: every decoded picture equals the reconstruction,
// moving content costs far less than intra coding, and a static picture is
// all skips.
TEST(H264EncoderPicture, PredictedPicturesEqualTheDecodedPictures)
{
    struct PCase
    {
        const char* source;
        int width, height;
        bool cabac;
        int qp;
        int max_slice_bytes;
    };
    const PCase cases[] = {
        {"testsrc2", 176, 144, false, 26, 0},
        {"testsrc2", 176, 144, true, 26, 0},
        {"mandelbrot", 64, 48, false, 10, 0},
        {"testsrc2,noise=alls=12:allf=t", 200, 120, true, 30, 0},
        {"testsrc2", 176, 144, false, 20, 300},
        {"testsrc2", 176, 144, true, 45, 300},
    };
    for (const PCase& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.cabac ? " CABAC" : " CAVLC") + " qp " + std::to_string(c.qp));
        const std::vector<Bytes> source = make_source(c.source, c.width, c.height, 6);
        ASSERT_EQ(source.size(), 6u);
        Encoder e(c.cabac ? "h264hp" : "h264", c.width, c.height, c.cabac);
        for (size_t i = 0; i < source.size(); i++)
            EXPECT_GE(e.picture(source[i], c.qp, c.max_slice_bytes, i > 0), 1);
        const Decoded d = decode(e.stream, c.width, c.height);
        EXPECT_EQ(d.errors, "");
        ASSERT_EQ(d.frames.size(), source.size());
        for (size_t i = 0; i < source.size(); i++)
            EXPECT_TRUE(d.frames[i] == e.reconstructions[i]) << "picture " << i;
    }
}

TEST(H264EncoderPicture, PredictionSavesBits)
{
    const std::vector<Bytes> source = make_source("testsrc2", 176, 144, 2);
    ASSERT_EQ(source.size(), 2u);
    Encoder intra("h264", 176, 144, false), inter("h264", 176, 144, false);
    intra.picture(source[0], 26, 0);
    inter.picture(source[0], 26, 0);
    const size_t idr = inter.stream.size();
    intra.picture(source[1], 26, 0);
    inter.picture(source[1], 26, 0, true);
    EXPECT_LT((inter.stream.size() - idr) * 2, intra.stream.size() - idr);
    // The reconstruction itself as the next picture: every macroblock skipped.
    const size_t before = inter.stream.size();
    const Bytes same = inter.reconstructions[1];
    inter.picture(same, 26, 0, true);
    EXPECT_LT(inter.stream.size() - before, 16u);
    const Decoded d = decode(inter.stream, 176, 144);
    EXPECT_EQ(d.errors, "");
    ASSERT_EQ(d.frames.size(), 3u);
    EXPECT_TRUE(d.frames[2] == inter.reconstructions[2]);
    EXPECT_TRUE(d.frames[2] == d.frames[1]);
}

// A picture panned by 3 samples right and 2 down is predicted by that shift.
TEST(H264EncoderPicture, MotionSearchFollowsAPan)
{
    const int w = 176, h = 144;
    const std::vector<Bytes> big = make_source("mandelbrot", w + 16, h + 16, 1);
    ASSERT_EQ(big.size(), 1u);
    auto crop = [&](int ox, int oy) {
        Bytes f(size_t(w * h * 3 / 2), 128);
        for (int y = 0; y < h; y++)
            memcpy(&f[size_t(y * w)], &big[0][size_t((y + oy) * (w + 16) + ox)], size_t(w));
        return f;
    };
    Encoder e("h264", w, h, false);
    e.picture(crop(8, 8), 20, 0);
    const size_t idr = e.stream.size();
    e.picture(crop(5, 6), 20, 0, true); // content moves 3 right, 2 down
    const Decoded d = decode(e.stream, w, h);
    EXPECT_EQ(d.errors, "");
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_TRUE(d.frames[1] == e.reconstructions[1]);
    // A well-predicted picture is small next to its IDR.
    EXPECT_LT((e.stream.size() - idr) * 4, idr);
}

// Under rate control each superblock (a run of the rate control's
// superblock width on the row's column grid) gets its own QP decision at its
// start and is booked once at its end, also when a slice ends inside it: with
// a budget far below what the pictures cost, the QP rises from superblock to
// superblock within the first row, every superblock carries the QP it was
// coded with, the bookings add up to the picture's bits, and the stream
// decodes to the reconstruction.
TEST(H264EncoderPicture, RateControlDecidesAndBooksEverySuperblock)
{
    struct RcCase
    {
        bool cabac;
        int superblock_width;
        int max_slice_bytes;
    };
    const RcCase cases[] = {{false, 5, 0}, {true, 7, 0}, {false, 5, 220}, {true, 3, 260}};
    const int w = 320, h = 96, mb_width = 20, mb_height = 6;
    const std::vector<Bytes> source = make_source("testsrc2,noise=alls=12:allf=t", w, h, 2);
    ASSERT_EQ(source.size(), 2u);
    for (const RcCase& c : cases) {
        SCOPED_TRACE(std::string(c.cabac ? "CABAC" : "CAVLC") + " superblock " + std::to_string(c.superblock_width) +
                     " slice " + std::to_string(c.max_slice_bytes));
        Encoder e(c.cabac ? "h264hp" : "h264", w, h, c.cabac);
        h264_encoder_ratecontrol_t* rc = e.enc->ratecontrol;
        h264_encoder_ratecontrol_set_bitrate(rc, 200000, 0);
        const int per_row = (mb_width + c.superblock_width - 1) / c.superblock_width;
        for (size_t i = 0; i < source.size(); i++) {
            SCOPED_TRACE("picture " + std::to_string(i));
            h264_encoder_ratecontrol_add_bits(rc, 1 / 30.0, 0, false, 0);
            h264_encoder_ratecontrol_start_frame(rc, w, h, i == 0, false, false, false, 0, false, c.superblock_width,
                                                 3000);
            ASSERT_EQ(rc->superblock_count, per_row * mb_height);
            const int slot = rc->layer_slot;
            for (int k = 0; k < rc->superblock_count; k++)
                rc->mb_data[k].qp[slot] = -1;
            int32_t bits = 0;
            EXPECT_GE(e.picture(source[i], 0, c.max_slice_bytes, i > 0, &bits), 1);
            EXPECT_EQ(rc->spent_bits, double(bits));
            for (int k = 0; k < rc->superblock_count; k++)
                EXPECT_GE(rc->mb_data[k].qp[slot], 4) << "superblock " << k << " not booked";
            EXPECT_GT(rc->mb_data[per_row - 1].qp[slot], rc->mb_data[0].qp[slot]);
            h264_encoder_ratecontrol_end_frame(rc);
        }
        const Decoded d = decode(e.stream, w, h);
        EXPECT_EQ(d.errors, "");
        ASSERT_EQ(d.frames.size(), source.size());
        for (size_t i = 0; i < source.size(); i++)
            EXPECT_TRUE(d.frames[i] == e.reconstructions[i]) << "picture " << i;
    }
}

TEST(H264EncoderPicture, ChromaQpFollowsTheTable)
{
    const int cases[][3] = {{20, 0, 20}, {29, 0, 29}, {30, 0, 29}, {39, 0, 35}, {51, 0, 39},
                            {51, 12, 39}, {2, -12, 0}, {40, 2, 37}};
    for (const auto& c : cases)
        EXPECT_EQ(h264_encoder_chroma_qp(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

} // namespace
