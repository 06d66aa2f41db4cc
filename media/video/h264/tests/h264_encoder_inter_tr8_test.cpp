// Inter macroblocks with the 8x8 transform: "h264hp" codes the luma of
// predicted macroblocks of wide pictures (more than 79 macroblocks) with
// the 8x8 transform. Every reference picture must decode to the encoder's
// reconstruction in libavcodec, in ffmpeg's command line and in our own
// decoder (whose macroblock records show which transform each macroblock
// used), across QPs, rate control and partitions; narrower pictures and
// p_tr8=0 keep the 4x4 transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "media/video/h264/h264_decoder.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/video/h264/h264_encoder_intra.h"
#include "media/video/h264/h264_encoder_inter_tr8.h"
#include "media/video/h264/h264_encoder_slice.h"
#include "media/video/h264/h264_transform.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"

namespace {

using h264_proof::Bytes;

const char* const kNoise = "testsrc2,noise=alls=12:allf=t";

// Inter macroblocks of a picture with coded luma, by transform size, as our
// decoder read them.
struct InterTransforms
{
    int with_8x8 = 0;
    int with_4x4 = 0;
};

// Our decoder over a stream, one access unit at a time: the pictures
// (cropped planes, output order) and each picture's inter transforms.
struct OurDecode
{
    std::vector<Bytes> frames;
    std::vector<InterTransforms> transforms;
    uint32_t errors = 0;
};

OurDecode decode_ours(const std::vector<h264_proof::Picture>& pictures)
{
    struct Collector
    {
        void* decoder = nullptr;
        OurDecode out;
        static void output(void* context, video_decoder_output_t* o)
        {
            auto* self = static_cast<Collector*>(context);
            self->out.errors |= o->error;
            const videosurface* s = o->picture;
            if (s == nullptr)
                return;
            Bytes f;
            for (int y = 0; y < s->height; y++)
                f.insert(f.end(), s->y + y * s->stride_y, s->y + y * s->stride_y + s->width);
            for (const uint8_t* plane : {s->u, s->v})
                for (int y = 0; y < (s->height + 1) / 2; y++)
                    f.insert(f.end(), plane + y * s->stride_uv, plane + y * s->stride_uv + (s->width + 1) / 2);
            self->out.frames.push_back(std::move(f));
            // The macroblock records still hold the picture just finished.
            const auto* d = static_cast<const h264_decoder_t*>(self->decoder);
            InterTransforms t;
            for (int i = 0; i < d->width_in_mbs * d->height_in_mbs; i++) {
                const h264_mb_info& m = d->mbs[i];
                if (m.slice < 0 || h264_mb_is_intra(m.kind) || m.kind == H264_MB_PSKIP || (m.cbp & 15) == 0)
                    continue;
                (m.transform8x8 ? t.with_8x8 : t.with_4x4)++;
            }
            self->out.transforms.push_back(t);
        }
    } c;
    video_decoder_parameters_t p;
    memset(&p, 0, sizeof p);
    p.output_callback = Collector::output;
    p.callback_context = &c;
    p.reference_mode = 1;
    p.codec_name = "h264";
    p.decoder_name = "test";
    c.decoder = h264_decoder_fns.create(&p);
    for (const h264_proof::Picture& pic : pictures) {
        video_decoder_input_t in{pic.bytes.data(), int(pic.bytes.size()), nullptr};
        h264_decoder_fns.decode(c.decoder, &in);
    }
    h264_decoder_fns.destroy(c.decoder);
    return c.out;
}

struct Row
{
    const char* source;
    int w, h;
    uint32_t qp, rate;
    const char* tune;
};

struct Result
{
    std::vector<h264_proof::Picture> pictures;
    Bytes stream;
    InterTransforms total; // over the predicted pictures
};

// Encodes frames pictures of the row as "h264hp" and checks that every
// reference picture decodes bit-exact in all three decoders.
Result encode_and_check(const Row& r, int frames)
{
    Result res;
    const std::vector<Bytes> source = h264_proof::make_source(r.source, r.w, r.h, frames);
    EXPECT_EQ(source.size(), size_t(frames));
    h264_proof::EncoderOptions o;
    o.codec = "h264hp";
    o.fixed_qp = r.qp;
    o.bitrate = r.rate;
    o.tune = r.tune;
    h264_proof::Encoder enc(o);
    for (size_t i = 0; i < source.size(); i++)
        EXPECT_TRUE(enc.encode(source[i], r.w, r.h, 90000 + 3000 * i));
    EXPECT_EQ(enc.pictures.size(), source.size());

    h264_proof::AvDecoder av;
    for (const h264_proof::Picture& p : enc.pictures)
        av.decode(p.bytes);
    av.finish();
    EXPECT_EQ(av.errors, 0) << av.first_error;
    const OurDecode ours = decode_ours(enc.pictures);
    EXPECT_EQ(ours.errors, 0u);
    std::string errors;
    const std::vector<std::string> md5s = h264_proof::ffmpeg_framemd5(enc.stream, &errors);
    EXPECT_EQ(errors, "");
    if (av.frames.size() != enc.pictures.size() || ours.frames.size() != enc.pictures.size() ||
        md5s.size() != enc.pictures.size()) {
        ADD_FAILURE() << "pictures: encoded " << enc.pictures.size() << ", libavcodec " << av.frames.size()
                      << ", ours " << ours.frames.size() << ", ffmpeg " << md5s.size();
        return res;
    }
    for (size_t i = 0; i < enc.pictures.size(); i++) {
        if (!enc.pictures[i].reference)
            continue;
        EXPECT_TRUE(av.frames[i] == enc.pictures[i].recon) << "libavcodec, reference picture " << i;
        EXPECT_TRUE(ours.frames[i] == enc.pictures[i].recon) << "ours, reference picture " << i;
        EXPECT_EQ(md5s[i], h264_proof::md5_hex(enc.pictures[i].recon)) << "ffmpeg, reference picture " << i;
    }
    for (size_t i = 1; i < ours.transforms.size(); i++) {
        res.total.with_8x8 += ours.transforms[i].with_8x8;
        res.total.with_4x4 += ours.transforms[i].with_4x4;
    }
    res.pictures = std::move(enc.pictures);
    res.stream = std::move(enc.stream);
    return res;
}

std::string describe(const Row& r)
{
    return std::string(r.source) + " " + std::to_string(r.w) + "x" + std::to_string(r.h) +
           (r.qp ? " qp " + std::to_string(r.qp) : " rate " + std::to_string(r.rate)) +
           (r.tune ? std::string(" ") + r.tune : "");
}

// Wide pictures at every QP and under rate control, with and without the
// partition search, in one slice or many: bit-exact everywhere, and every inter macroblock that
// codes luma does so with the 8x8 transform. Only the width in macroblocks
// chooses the transform, so the pictures are a few macroblock rows high (the
// rates scaled with the area), the cropped 1366 wide among them.
TEST(H264EncoderInterTr8, WidePicturesCodeInterLumaWithThe8x8TransformBitExact)
{
    const Row rows[] = {
        {"testsrc2", 1280, 144, 10, 0, "partition_search=1"},
        {kNoise, 1280, 144, 26, 0, "partition_search=1"},
        {"testsrc2", 1366, 160, 26, 0, "partition_search=1"},
        {kNoise, 1366, 160, 45, 0, "partition_search=1"},
        {"testsrc2", 1280, 144, 45, 0, nullptr},
        {kNoise, 1366, 160, 10, 0, nullptr},
        {"testsrc2", 1366, 160, 0, 300000, "partition_search=1"},
        {kNoise, 1280, 144, 0, 300000, "partition_search=1"},
        // Many slices (the CABAC neighbours of the flag across slice edges)
        // and two references.
        {kNoise, 1280, 144, 26, 0, "partition_search=1;max_slice_size_bytes=1500;max_ref=2;limit_ref=0"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(describe(r));
        const Result res = encode_and_check(r, 3);
        EXPECT_EQ(res.total.with_4x4, 0);
        if (r.tune != nullptr && strstr(r.tune, "max_slice_size_bytes") != nullptr)
            for (const h264_proof::Picture& p : res.pictures)
                EXPECT_GT(p.slices, 1);
        // At QP 45 the test pattern's predicted pictures may code no luma at all.
        if (r.qp != 45)
            EXPECT_GT(res.total.with_8x8, 0);
    }
}

// p_tr8=0 keeps the 4x4 transform in wide pictures, and a picture of 40
// macroblocks keeps it whatever p_tr8 says: there the stream is the same
// with and without it.
TEST(H264EncoderInterTr8, NarrowPicturesAndP_tr8OffKeepThe4x4Transform)
{
    {
        const Row off{kNoise, 1280, 144, 26, 0, "partition_search=1;p_tr8=0"};
        SCOPED_TRACE(describe(off));
        const Result res = encode_and_check(off, 3);
        EXPECT_EQ(res.total.with_8x8, 0);
        EXPECT_GT(res.total.with_4x4, 0);
    }
    const Row narrow{kNoise, 640, 144, 26, 0, "partition_search=1"};
    const Row narrow_off{kNoise, 640, 144, 26, 0, "partition_search=1;p_tr8=0"};
    SCOPED_TRACE(describe(narrow));
    const Result a = encode_and_check(narrow, 3);
    const Result b = encode_and_check(narrow_off, 3);
    EXPECT_EQ(a.total.with_8x8, 0);
    EXPECT_GT(a.total.with_4x4, 0);
    EXPECT_TRUE(a.stream == b.stream);
}

// One chosen level of an 8x8 block: block (raster order of the
// macroblock's quadrants), position in zig-zag scan order, value.
struct Level8
{
    int block, scan, value;
};

// A macroblock whose prediction (in the reconstruction) is flat 128 and
// whose source is what a decoder reconstructs from chosen 8x8 levels at qp,
// so that the quantiser finds those levels again.
struct Macroblock8
{
    uint8_t src[256], rec[256];
    h264_encoder_mb_pixels px{};
    h264_encoder_quant q{};
    alignas(8) uint8_t out[H264_ENCODER_MAX_DESCRIPTOR_BYTES] = {};

    Macroblock8(int qp, const std::vector<Level8>& levels)
    {
        memset(src, 128, sizeof src);
        memset(rec, 128, sizeof rec);
        px = {src, nullptr, nullptr, 16, 8, rec, nullptr, nullptr, 16, 8, 0, nullptr, 0};
        h264_encoder_quant_set(&q, qp, 0);
        static constexpr int kNorm[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                            {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                            {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};
        auto norm = [](int m, int i) {
            const int y = i >> 3, x = i & 7;
            if (y % 4 == 0 && x % 4 == 0)
                return kNorm[m][0];
            if (y % 2 == 1 && x % 2 == 1)
                return kNorm[m][1];
            if (y % 4 == 2 && x % 4 == 2)
                return kNorm[m][2];
            if ((y % 4 == 0 && x % 2 == 1) || (y % 2 == 1 && x % 4 == 0))
                return kNorm[m][3];
            if ((y % 4 == 0 && x % 4 == 2) || (y % 4 == 2 && x % 4 == 0))
                return kNorm[m][4];
            return kNorm[m][5];
        };
        for (int b = 0; b < 4; b++) {
            int16_t d[64] = {};
            bool any = false;
            for (const Level8& l : levels)
                if (l.block == b) {
                    const int i = h264_zigzag_8x8[l.scan];
                    const int v = l.value * 16 * norm(qp % 6, i);
                    d[i] = int16_t(qp >= 36 ? v << (qp / 6 - 6) : (v + (1 << (5 - qp / 6))) >> (6 - qp / 6));
                    any = true;
                }
            if (any) {
                h264_inverse_transform_8x8_ref(d, 1);
                h264_reconstruct_8x8_tr8x8(src + (b >> 1) * 8 * 16 + (b & 1) * 8, 16, d);
            }
        }
    }
    h264_base_descriptor_t* base() { return reinterpret_cast<h264_base_descriptor_t*>(out); }
};

// Decimation and the 8x8 threshold: a block whose levels cost less than 5
// is dropped by the scan, a macroblock whose coded blocks cost at most 5 in
// total loses them all, a level of two or more keeps its block; what is
// kept reconstructs the source exactly, what is dropped leaves the
// prediction untouched.
TEST(H264EncoderInterTr8, ResidualDropsIsolatedOnesAndReconstructsTheRest)
{
    h264_setup_dispatch(0);
    const struct
    {
        const char* name;
        std::vector<Level8> levels;
        int cbp;
    } cases[] = {
        {"one lone level", {{0, 0, 1}}, 0},
        {"two levels in a row", {{0, 0, 1}, {0, 1, -1}}, 1},
        {"two levels of cost 5 together", {{0, 0, 1}, {0, 2, 1}}, 0},
        {"a lone level of two", {{3, 5, 2}}, 8},
        {"cost 5 beside a level of two", {{1, 0, 1}, {1, 2, 1}, {2, 0, -2}}, 6},
        {"runs of 15 zeros and more", {{2, 40, 2}, {2, 41, 1}, {2, 60, 1}}, 4},
        {"ones far down the scan", {{2, 40, 1}, {2, 41, 1}, {2, 60, 1}}, 0},
        {"every block", {{0, 3, 3}, {1, 0, -1}, {1, 1, 1}, {2, 9, 2}, {3, 0, 5}}, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Macroblock8 mb(28, c.levels);
        uint16_t levels[4 * 72];
        const int n = h264_encode_p16x16_tr8x8(&mb.q, &mb.px, mb.base(), levels);
        EXPECT_EQ(mb.base()->cbp & 15, c.cbp);
        EXPECT_EQ(mb.base()->luma_level_count, n);
        // A level after 15 zeros or more takes a second word for the run.
        int expected_words = 0;
        for (int b = 0; b < 4; b++) {
            std::vector<int> scans;
            for (const Level8& l : c.levels)
                if (l.block == b)
                    scans.push_back(l.scan);
            std::sort(scans.begin(), scans.end());
            const int coded = (c.cbp >> b) & 1;
            EXPECT_EQ(mb.base()->luma_counts[b], coded ? int(scans.size()) : 0) << "block " << b;
            for (size_t i = 0; coded && i < scans.size(); i++)
                expected_words += scans[i] - (i == 0 ? 0 : scans[i - 1] + 1) >= 15 ? 2 : 1;
        }
        EXPECT_EQ(n, expected_words);
        Macroblock8 dropped(28, {});
        for (int b = 0; b < 4; b++) {
            const uint8_t* want = (c.cbp >> b) & 1 ? mb.src : dropped.rec;
            for (int y = 0; y < 8; y++)
                EXPECT_EQ(memcmp(mb.rec + ((b >> 1) * 8 + y) * 16 + (b & 1) * 8,
                                 want + ((b >> 1) * 8 + y) * 16 + (b & 1) * 8, 8),
                          0)
                    << "block " << b << " row " << y;
        }
    }
    // Above the slice's 8x8 threshold only: the same strong block carries
    // nothing once its difference stays below the threshold.
    h264_encoder_slice slice{};
    for (int threshold : {0, 30000}) {
        Macroblock8 mb(28, {{3, 0, 6}, {3, 1, -4}});
        mb.q.slice = &slice;
        slice.luma8x8_threshold = int16_t(threshold);
        uint16_t levels[4 * 72];
        h264_encode_p16x16_tr8x8(&mb.q, &mb.px, mb.base(), levels);
        EXPECT_EQ(mb.base()->cbp & 15, threshold == 0 ? 8 : 0) << threshold;
    }
}

} // namespace
