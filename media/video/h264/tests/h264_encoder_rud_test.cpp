// Restricted "h264_rud" streams: one macroblock row per slice whatever the
// content, rows too large for the slice budget coded again coarser, and,
// when even the coarsest row does not fit, a short slice sent with a
// once-a-minute log line and an IDR picture to resynchronise the far end.
// Every stream decodes in libavcodec and ffmpeg to the encoder's
// reconstruction of every reference picture.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"
#include "media/video/h264/tests/h264_test_decode_ours.h"

namespace {

using h264_proof::Bytes;

const char* const kNoise = "testsrc2,noise=alls=12:allf=t";

using h264_test::test_environment;

// The proof harness with the restricted-slice parameter and the test clock.
struct RudEncoder : h264_proof::Encoder
{
    RudEncoder(bool restricted, uint32_t qp, uint32_t rate, const char* tune) : Encoder(h264_proof::EncoderOptions{})
    {
        // The harness has no field for the restricted-slice parameter and the
        // clock: its encoder is replaced by one made with them.
        software_h264_encoder_fns.destroy(context);
        video_encoder_parameters_t p{};
        p.codec_name = "h264_rud";
        p.name = "rud";
        p.rud_restricted_slices = restricted ? 1 : 0;
        p.media_environment = test_environment();
        p.output_callback = [](void* user, video_encoder_output_t* out) {
            auto* self = static_cast<RudEncoder*>(user);
            if (out->data != nullptr)
                self->stream.insert(self->stream.end(), out->data, out->data + out->length);
        };
        p.output_user_data = this;
        context = software_h264_encoder_fns.create(&p);
        video_encoder_ratecontrol_parameters_t rc{};
        rc.fixed_qp = qp;
        rc.target_bitrate = rate;
        software_h264_encoder_fns.ratecontrol(context, &rc);
        if (tune != nullptr) {
            video_encoder_control_parameters_t control{};
            control.tune = tune;
            software_h264_encoder_fns.control(context, &control);
        }
    }
    h264_encoder* enc() const { return static_cast<h264_encoder*>(context); }
};

struct SliceHeader
{
    long long first_mb, qp;
};

// The slice headers of a stream in order, as ffmpeg's header trace reads them.
std::vector<SliceHeader> slice_headers(const Bytes& stream)
{
    const std::string dir = h264_trace::make_temp_dir();
    h264_trace::write_file(dir + "/x.264", stream);
    const std::string text = h264_trace::trace_file(dir + "/x.264");
    h264_trace::remove_dir(dir);
    std::vector<SliceHeader> out;
    for (const h264_trace::Nal& n : h264_trace::parse_trace(text))
        if (n.kind == "Slice Header")
            out.push_back({h264_proof::field(n, "first_mb_in_slice"), 26 + h264_proof::field(n, "slice_qp_delta", 0)});
    return out;
}

// Both decoders take the stream without error; every reference picture
// decodes to the encoder's reconstruction.
void expect_exact(const RudEncoder& e)
{
    h264_proof::AvDecoder d;
    for (const h264_proof::Picture& p : e.pictures)
        d.decode(p.bytes);
    d.finish();
    EXPECT_EQ(d.errors, 0) << d.first_error;
    ASSERT_EQ(d.frames.size(), e.pictures.size());
    for (size_t i = 0; i < e.pictures.size(); i++)
        if (e.pictures[i].reference)
            EXPECT_TRUE(d.frames[i] == e.pictures[i].recon) << "picture " << i;
    std::string errors;
    EXPECT_EQ(h264_proof::ffmpeg_framemd5(e.stream, &errors).size(), e.pictures.size());
    EXPECT_EQ(errors, "");
}

// The slice starts of every picture are the row starts, in order.
void expect_one_row_per_slice(const std::vector<SliceHeader>& slices, int pictures, int mb_w, int mb_h)
{
    ASSERT_EQ(slices.size(), size_t(pictures * mb_h));
    for (size_t i = 0; i < slices.size(); i++)
        EXPECT_EQ(slices[i].first_mb, (long long)(i % size_t(mb_h)) * mb_w) << "slice " << i;
}

std::string read_all(FILE* f)
{
    rewind(f);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        text.append(buffer, n);
    return text;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Independent random pictures (no row is cheap, predicted or not) of samples
// 128 +- amplitude / 2, and 128 +- left_amplitude / 2 in the leftmost
// left_columns luma columns (and their chroma).
std::vector<Bytes> random_pictures(int w, int h, int count, int left_columns, int left_amplitude, int amplitude)
{
    std::vector<Bytes> out(size_t(count), Bytes(h264_proof::frame_bytes(w, h)));
    uint32_t seed = 12345;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    auto sample = [&](int a) {
        seed = seed * 1664525u + 1013904223u;
        return uint8_t(128 - a / 2 + int(seed >> 24) * a / 256);
    };
    for (Bytes& f : out) {
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                f[size_t(y * w + x)] = sample(x < left_columns ? left_amplitude : amplitude);
        for (int p = 0; p < 2; p++)
            for (int y = 0; y < ch; y++)
                for (int x = 0; x < cw; x++)
                    f[size_t(w * h + p * cw * ch + y * cw + x)] =
                        sample(2 * x < left_columns ? left_amplitude : amplitude);
    }
    return out;
}

struct Row
{
    const char* source;
    int w, h;
    uint32_t qp, rate;
    const char* tune;
    int frames;
    bool all_intra;
    bool cabac = false;
};

// Sources, fixed QPs, rate control and both entropy writers: every picture
// has one slice per macroblock row.
TEST(H264EncoderRud, EverySliceIsOneMacroblockRow)
{
    const Row rows[] = {
        {"testsrc2", 176, 144, 26, 0, nullptr, 4, false},
        {"mandelbrot", 352, 96, 10, 0, nullptr, 3, false},
        {kNoise, 320, 64, 0, 400000, nullptr, 5, false},
        {"testsrc2", 200, 72, 45, 0, "p_frames=0", 3, true},
        {"mandelbrot", 176, 144, 0, 300000, "cabac=1", 4, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.source) + " " + std::to_string(r.w) + "x" + std::to_string(r.h) + " qp " +
                     std::to_string(r.qp));
        const std::vector<Bytes> source = h264_proof::make_source(r.source, r.w, r.h, r.frames);
        ASSERT_EQ(source.size(), size_t(r.frames));
        RudEncoder e(true, r.qp, r.rate, r.tune);
        for (int i = 0; i < r.frames; i++)
            ASSERT_TRUE(e.encode(source[size_t(i)], r.w, r.h, uint64_t(i) * 3000));
        ASSERT_EQ(e.pictures.size(), size_t(r.frames));
        EXPECT_EQ(bool(e.enc()->pps_cabac), r.cabac);
        const int mb_w = (r.w + 15) / 16, mb_h = (r.h + 15) / 16;
        expect_one_row_per_slice(slice_headers(e.stream), r.frames, mb_w, mb_h);
        for (size_t i = 1; i < e.pictures.size(); i++)
            EXPECT_EQ(e.pictures[i].idr, r.all_intra) << "picture " << i;
        expect_exact(e);
    }
}

// Rows of random samples at a fine QP are far beyond the 3200-byte slice: the
// unrestricted stream cuts them inside rows, the restricted one codes each
// row again at a coarser QP until it fits whole, under a fixed QP and under
// rate control. The faint first superblock of every row fits and is booked
// (at more bits than it takes when coded again coarser) before the row
// overflows: rate control must forget it with the row.
TEST(H264EncoderRud, OversizedRowsAreCodedAgainCoarser)
{
    const int w = 384, h = 48, mb_w = 24, mb_h = 3;
    const std::vector<Bytes> faint = random_pictures(w, h, 3, 128, 6, 32);
    {
        RudEncoder plain(false, 10, 0, nullptr);
        ASSERT_TRUE(plain.encode(faint[0], w, h, 0));
        bool inside_a_row = false;
        for (const SliceHeader& s : slice_headers(plain.stream))
            inside_a_row |= s.first_mb % mb_w != 0;
        EXPECT_TRUE(inside_a_row) << "the rows fit one slice: the fixture shows nothing";
    }
    // Rate control's slice floor raises the QP once a row has spent much of
    // its budget, so its rows are louder beyond the first superblock.
    const std::vector<Bytes> loud = random_pictures(w, h, 3, 128, 6, 256);
    const struct
    {
        uint32_t qp, rate;
        const std::vector<Bytes>& source;
    } controls[] = {{10, 0, faint}, {0, 8000000, loud}};
    for (const auto& c : controls) {
        const std::vector<Bytes>& source = c.source;
        SCOPED_TRACE(c.qp != 0 ? "fixed QP" : "rate control");
        RudEncoder e(true, c.qp, c.rate, nullptr);
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(e.encode(source[size_t(i)], w, h, uint64_t(i) * 3000));
        ASSERT_EQ(e.pictures.size(), 3u);
        EXPECT_GT(e.enc()->empty_slice_calls, 0);
        const std::vector<SliceHeader> slices = slice_headers(e.stream);
        expect_one_row_per_slice(slices, 3, mb_w, mb_h);
        bool coarser = false;
        for (const SliceHeader& s : slices)
            coarser |= s.qp >= 36;
        EXPECT_TRUE(coarser);
        for (const h264_proof::Picture& p : e.pictures)
            for (const Bytes& nal : h264_trace::split_nals(p.bytes))
                if (!nal.empty() && ((nal[0] & 0x1f) == 1 || (nal[0] & 0x1f) == 5))
                    EXPECT_LE(h264_trace::unescape(nal).size(), 3201u);
        EXPECT_FALSE(e.pictures[1].idr);
        EXPECT_FALSE(e.enc()->feedback.decoder_out_of_sync);
        expect_exact(e);
    }
}

// A slice budget no row fits even at QP 50: the rows go out short (the next
// slice starts inside the row, which is reported), "fixed mbs rewind" is
// logged at most once a minute of the media clock, and the far decoder is
// resynchronised with an IDR picture.
TEST(H264EncoderRud, RowsThatNeverFitAreSentShortWithARateLimitedLog)
{
    const int w = 640, h = 32;
    const std::vector<Bytes> source = random_pictures(w, h, 4, 0, 0, 256);
    RudEncoder e(true, 30, 0, "max_slice_size_bytes=64");
    FILE* log = tmpfile();
    ASSERT_NE(log, nullptr);
    zq_media_log_enable(4, 4);
    zq_media_log_set_printf(true, log);
    testing::internal::CaptureStdout();
    media_clock_t* clock = test_environment()->clock;
    // Pictures at 0 s, 20 s, 40 s and 61 s after the first.
    const uint64_t at_ms[] = {0, 20000, 40000, 61000};
    size_t logged[4] = {};
    uint64_t last_ms = 0;
    for (int i = 0; i < 4; i++) {
        media_clock_asynchronous_mode_advance(clock, (at_ms[i] - last_ms) * 1000);
        last_ms = at_ms[i];
        ASSERT_TRUE(e.encode(source[size_t(i)], w, h, 90 * at_ms[i] + 3000));
        logged[i] = count_of(read_all(log), "rud fixed mbs rewind desp=");
    }
    const std::string out = testing::internal::GetCapturedStdout();
    zq_media_log_set_printf(false, nullptr);
    fclose(log);
    EXPECT_EQ(logged[0], 1u);
    EXPECT_EQ(logged[1], 1u);
    EXPECT_EQ(logged[2], 1u);
    EXPECT_EQ(logged[3], 2u);
    EXPECT_NE(out.find("h264 encoder rud: rud restricted media slice bad start ("), std::string::npos);
    ASSERT_EQ(e.pictures.size(), 4u);
    // A P picture sent short makes the next picture an IDR picture (an IDR
    // picture itself restarts the far decoder).
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(e.pictures[i].idr, i % 2 == 0) << "picture " << i;
    EXPECT_TRUE(e.enc()->feedback.decoder_out_of_sync);
    bool inside_a_row = false;
    for (const SliceHeader& s : slice_headers(e.stream))
        inside_a_row |= s.first_mb % (w / 16) != 0;
    EXPECT_TRUE(inside_a_row);
    expect_exact(e);
}

} // namespace
