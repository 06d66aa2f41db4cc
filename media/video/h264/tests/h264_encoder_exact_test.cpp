// Bit-exactness of the encoder against libavcodec: every stream of a table of
// codecs, sizes, QPs, rate control and coding options decodes without error
// in an in-process libavcodec decoder (one thread, every error fatal) and in
// ffmpeg's command line; each reference picture decodes to the encoder's
// reconstruction byte for byte, and non-reference pictures decode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/video/h264/h264_encoder_roi.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"

namespace {

using h264_proof::Bytes;

// What check_row verifies beyond decoding. NonReference needs at least one non-reference picture.
// AllIntra needs every slice type to be 2 (I). Slices needs more than four slice units a picture
// on average, each at most 300 bytes.
enum class Expect { Nothing, NonReference, AllIntra, Slices };

// One encoder run. The fields after frames have defaults, so table rows can stop at frames and
// have the rest set afterwards by index.
struct Row
{
    const char* codec;
    const char* source;
    int w, h;
    uint32_t qp, rate;
    bool nv12;
    const char* tune;
    int frames;
    bool discardable = false;
    bool roi = false;
    uint8_t layers = 0;
    uint32_t refresh_ms = 0;
    Expect expect = Expect::Nothing;
};

// Label for SCOPED_TRACE. A nonzero qp is shown instead of the rate. For example,
// {"h264","testsrc2",32,32,10,0,false,"max_ref=2",6} gives "h264 testsrc2 32x32 qp 10 max_ref=2".
std::string describe(const Row& r)
{
    return std::string(r.codec) + " " + r.source + " " + std::to_string(r.w) + "x" + std::to_string(r.h) +
           (r.qp ? " qp " + std::to_string(r.qp) : " rate " + std::to_string(r.rate)) + (r.nv12 ? " NV12" : "") +
           (r.tune ? std::string(" ") + r.tune : "") + (r.discardable ? " discardable" : "") + (r.roi ? " roi" : "") +
           (r.layers ? " layers " + std::to_string(r.layers) : "") +
           (r.refresh_ms ? " refresh " + std::to_string(r.refresh_ms) : "");
}

// Exp-Golomb reader over a slice header (escapes removed).
struct Bits
{
    Bytes b;
    // Starts at bit 8 to skip the one-byte NAL header.
    size_t at = 8; // past the NAL header
    int bit()
    {
        // Reads past the end yield 0 bits instead of indexing out of range.
        const int v = at / 8 < b.size() ? (b[at / 8] >> (7 - at % 8)) & 1 : 0;
        at++;
        return v;
    }
    uint32_t ue()
    {
        int zeros = 0;
        // Because bits past the end read as 0, the cap of 32 ends an endless zero run.
        while (bit() == 0 && zeros < 32)
            zeros++;
        // The terminating 1 was already consumed by the loop above. For example, 00101 gives
        // zeros=2, then v goes 1, 2, 5, and the result is 4.
        uint32_t v = 1;
        for (int i = 0; i < zeros; i++)
            v = (v << 1) | uint32_t(bit());
        return v - 1;
    }
};

// Slice types (0 P, 2 I, ...) and sizes of the slice units of a picture.
void slices_of(const Bytes& picture, std::vector<int>* types, std::vector<size_t>* sizes)
{
    for (const Bytes& nal : h264_trace::split_nals(picture)) {
        // Only type 1 (non-IDR slice) and type 5 (IDR slice) units are parsed. Parameter sets and
        // SEI units are skipped.
        if (nal.empty() || ((nal[0] & 0x1f) != 1 && (nal[0] & 0x1f) != 5))
            continue;
        Bits r{h264_trace::unescape(nal)};
        r.ue(); // first_mb_in_slice
        // The second ue is slice_type; values 5 to 9 mean the same as 0 to 4, so % 5 folds them,
        // and 7 becomes 2.
        types->push_back(int(r.ue() % 5));
        // The size is that of the escaped unit as it sits in the stream, which is what the
        // 300-byte check measures.
        sizes->push_back(nal.size());
    }
}

// A face in the middle tenth of the picture, as the camera reports it.
std::vector<metadata_packet> face_metadata() { return h264_proof::camera_object(0.2f, 0.2f); }

void check_row(const Row& r)
{
    SCOPED_TRACE(describe(r));
    // An ASSERT failure here returns from check_row only, so the test's loop goes on with the next
    // row.
    const std::vector<Bytes> source = h264_proof::make_source(r.source, r.w, r.h, r.frames);
    ASSERT_EQ(source.size(), size_t(r.frames));
    h264_proof::EncoderOptions o;
    o.codec = r.codec;
    o.fixed_qp = r.qp;
    o.bitrate = r.rate;
    o.tune = r.tune;
    o.allow_discardable = r.discardable;
    o.roi = r.roi;
    h264_proof::Encoder enc(o);
    // Zeroed except for the row's layer count and refresh period, each set together with its
    // present flag.
    video_encoder_control_parameters_t control{};
    if (r.layers != 0) {
        control.temporal_layers_present = 1;
        control.temporal_layers = r.layers;
    }
    if (r.refresh_ms != 0) {
        control.intra_refresh_period_present = 1;
        control.intra_refresh_period_ms = r.refresh_ms;
    }
    enc.control(&control);
    const std::vector<metadata_packet> face = face_metadata();
    for (size_t i = 0; i < source.size(); i++)
        ASSERT_TRUE(enc.encode(source[i], r.w, r.h, 90000 + 3000 * i, r.nv12, r.roi ? &face : nullptr));
    // Any skip fails the row, and the count check below then stops it, since every input must
    // become a picture.
    EXPECT_EQ(enc.skip_reasons, std::vector<int>{});
    ASSERT_EQ(enc.pictures.size(), source.size());
    // The stream must open with an IDR reference picture, or the decoder has nothing to start
    // from.
    EXPECT_TRUE(enc.pictures[0].idr && enc.pictures[0].reference);

    // In process, one access unit a packet.
    h264_proof::AvDecoder av;
    // One call per access unit; finish drains frames the decoder still holds.
    for (const h264_proof::Picture& p : enc.pictures)
        av.decode(p.bytes);
    av.finish();
    EXPECT_EQ(av.errors, 0) << av.first_error;
    ASSERT_EQ(av.frames.size(), enc.pictures.size());
    // av.frames[i] pairs with pictures[i] because the counts matched above. Non-reference pictures
    // only need to decode; they are not compared.
    for (size_t i = 0; i < enc.pictures.size(); i++)
        if (enc.pictures[i].reference)
            EXPECT_TRUE(av.frames[i] == enc.pictures[i].recon) << "reference picture " << i;

    // ffmpeg's command line over the whole stream.
    std::string errors;
    // ffmpeg decodes the whole stream; each reference frame's hash must equal the hash of the
    // encoder's reconstruction.
    const std::vector<std::string> md5s = h264_proof::ffmpeg_framemd5(enc.stream, &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(md5s.size(), enc.pictures.size());
    for (size_t i = 0; i < enc.pictures.size(); i++)
        if (enc.pictures[i].reference)
            EXPECT_EQ(md5s[i], h264_proof::md5_hex(enc.pictures[i].recon)) << "reference picture " << i;

    // The option took effect.
    int non_reference = 0;
    std::vector<int> types;
    std::vector<size_t> sizes;
    // Non-reference pictures and slice types and sizes are gathered over every picture of the
    // stream.
    for (const h264_proof::Picture& p : enc.pictures) {
        non_reference += !p.reference;
        slices_of(p.bytes, &types, &sizes);
    }
    switch (r.expect) {
    case Expect::Nothing:
        break;
    case Expect::NonReference:
        EXPECT_GT(non_reference, 0);
        break;
    case Expect::AllIntra:
        for (int t : types)
            EXPECT_EQ(t, 2);
        break;
    case Expect::Slices:
        // The 300 bytes match max_slice_size_bytes=300 in the tune of row 8, the only row with
        // Expect::Slices.
        EXPECT_GT(sizes.size(), 4 * enc.pictures.size());
        for (size_t s : sizes)
            EXPECT_LE(s, 300u);
        break;
    }
}

// testsrc2 with ffmpeg's noise filter applied, so the detail changes from frame to frame.
const char* const kNoise = "testsrc2,noise=alls=12:allf=t";

TEST(H264EncoderExact, EveryReferencePictureDecodesToTheReconstruction)
{
    // Field order: codec, source, w, h, qp, rate, nv12, tune, frames; a zero qp with a nonzero
    // rate means rate control.
    Row rows[] = {
        {"h264", "testsrc2", 32, 32, 10, 0, false, "max_ref=2", 6},
        {"h264hp", "mandelbrot", 176, 144, 26, 0, false, "max_ref=4;limit_ref=0;hq_frame_interval=1;cabac=1", 8},
        {"h264_rud", kNoise, 176, 144, 0, 400000, false, "partition_search=1", 6},
        {"h264uc", "testsrc2", 176, 144, 45, 0, false, nullptr, 7},
        {"h264", "testsrc2", 1366, 768, 26, 0, false, nullptr, 3},
        {"h264hp", kNoise, 1280, 720, 0, 1500000, false, nullptr, 3},
        {"h264", "mandelbrot", 176, 144, 26, 0, true, nullptr, 6},
        {"h264", "testsrc2", 176, 144, 26, 0, false, "p_frames=0", 4},
        {"h264hp", kNoise, 352, 288, 10, 0, false, "max_slice_size_bytes=300;cabac=0", 2},
        {"h264", "testsrc2", 352, 288, 0, 300000, false, nullptr, 5},
        {"h264hp", "testsrc2", 176, 144, 28, 0, false, nullptr, 6},
        {"h264", "testsrc2", 176, 144, 0, 300000, false, "lq_frames=1", 6},
        {"h264", "testsrc2", 176, 144, 26, 0, false, "hq_strip=1", 6},
        {"h264hp", "mandelbrot", 176, 144, 0, 250000, true, nullptr, 7},
        {"h264uc", "mandelbrot", 176, 144, 10, 0, false, "max_ref=2", 5},
    };
    // These lines address rows by position, so reordering the table means renumbering them. Row 3
    // is the multi-layer codec with three temporal layers.
    rows[3].layers = 3, rows[3].expect = Expect::NonReference;
    // Row 6, the NV12 input, gets a 40 ms intra refresh period but no expectation.
    rows[6].refresh_ms = 40;
    // Row 7 has p_frames=0, so every slice must be intra.
    rows[7].expect = Expect::AllIntra;
    rows[8].expect = Expect::Slices;
    // Row 9 runs rate control with regions of interest from the face metadata.
    rows[9].roi = true;
    // Row 10 uses fixed QP 28 with discardable pictures allowed.
    rows[10].discardable = true, rows[10].expect = Expect::NonReference;
    rows[13].layers = 2, rows[13].expect = Expect::NonReference;
    for (const Row& r : rows)
        check_row(r);
}

// The whole cross product; long, so run by hand
// (--gtest_also_run_disabled_tests --gtest_filter='*FullSweep*').
TEST(H264EncoderExact, DISABLED_FullSweep)
{
    // The last size repeats 176x144 with NV12 input.
    const char* const codecs[] = {"h264", "h264hp", "h264_rud", "h264uc"};
    const struct
    {
        int w, h;
        bool nv12;
    } sizes[] = {{32, 32, false}, {176, 144, false}, {1366, 768, false}, {1280, 720, false}, {176, 144, true}};
    const struct
    {
        uint32_t qp, rate;
    } controls[] = {{10, 0}, {26, 0}, {45, 0}, {0, 500000}};
    const char* const sources[] = {"testsrc2", "mandelbrot", kNoise};
    struct Option
    {
        const char* tune;
        bool discardable;
        bool roi;
        uint8_t layers;
        uint32_t refresh_ms;
    };
    const Option options[] = {
        {"max_ref=2", false, false, 0, 0}, {"max_ref=4", false, false, 0, 0},
        {"partition_search=1", false, false, 0, 0}, {nullptr, false, false, 0, 40},
        {"p_frames=0", false, false, 0, 0}, {"max_slice_size_bytes=300", false, false, 0, 0},
        {nullptr, false, true, 0, 0}, {"lq_frames=1", true, false, 0, 0},
        {"hq_strip=1", false, false, 0, 0}, {nullptr, false, false, 2, 0},
        {nullptr, false, false, 3, 0},
    };
    // n cycles the three sources over the sweep, so each combination gets one source, not all
    // three. That is 4 × 5 × 4 × 11 = 880 rows of 6 frames.
    int n = 0;
    for (const char* codec : codecs)
        for (const auto& s : sizes)
            for (const auto& c : controls)
                for (const Option& opt : options) {
                    Row r{codec, sources[n++ % 3], s.w, s.h, c.qp, c.rate, s.nv12, opt.tune, 6};
                    // Expect stays Nothing, so the sweep checks decoding and reconstruction only,
                    // not the options' effects.
                    r.discardable = opt.discardable;
                    r.roi = opt.roi;
                    r.layers = opt.layers;
                    r.refresh_ms = opt.refresh_ms;
                    check_row(r);
                }
}

} // namespace
