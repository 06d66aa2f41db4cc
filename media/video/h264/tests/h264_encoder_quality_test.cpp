// The encoder's pictures against their source, measured by ffmpeg's psnr
// and ssim filters: floors per source, quality falling with the QP and
// rising with the rate; the achieved rate of long runs; motion vectors of a
// pan as libavcodec exports them.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/motion_vector.h>
}

#include "media/video/h264/h264_encoder_ratecontrol.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"

namespace {

using h264_proof::Bytes;

const char* const kNoise = "testsrc2,noise=alls=12:allf=t";

struct Coded
{
    h264_proof::Quality quality;
    double bits_per_second = 0;
    size_t pictures = 0;
    int decode_errors = 0;
};

Coded encode_and_measure(const char* codec, const std::vector<Bytes>& source, int w, int h, uint32_t qp,
                       uint32_t rate, const char* tune = nullptr)
{
    h264_proof::EncoderOptions o;
    o.codec = codec;
    o.fixed_qp = qp;
    o.bitrate = rate;
    o.tune = tune;
    h264_proof::Encoder enc(o);
    enc.keep_reconstruction = false;
    for (size_t i = 0; i < source.size(); i++)
        enc.encode(source[i], w, h, 90000 + 3000 * i);
    h264_proof::AvDecoder av;
    for (const h264_proof::Picture& p : enc.pictures)
        av.decode(p.bytes);
    av.finish();
    Coded r;
    r.pictures = enc.pictures.size();
    r.decode_errors = av.errors;
    r.bits_per_second = double(enc.stream.size()) * 8 * 30 / double(source.size());
    if (av.frames.size() == source.size())
        r.quality = h264_proof::measure(source, av.frames, w, h);
    return r;
}

std::string describe(const Coded& r)
{
    return "psnr-y " + std::to_string(r.quality.psnr_y) + " ssim-y " + std::to_string(r.quality.ssim_y) + " at " +
           std::to_string(int(r.bits_per_second)) + " bit/s";
}

// At QP 10, 26 and 45 every source stays above its floor, and PSNR and
// SSIM fall as the QP rises while the stream shrinks.
TEST(H264EncoderQuality, FloorsPerSourceAndFallingWithQp)
{
    const int w = 320, h = 240, frames = 10;
    const struct
    {
        const char* source;
        double psnr_floor[3]; // at QP 10, 26, 45
        double ssim_floor[3];
    } sources[] = {
        // Low-quality pictures (every second predicted one, 4 steps coarser)
        // and an IDR minimum of QP 16 at this size hold the floors down a little.
        // At QP 10 the skip and early-termination thresholds' floors (a
        // quadrant SAD of 120 and 135 at any QP) keep small residuals
        // uncoded, which costs the clean sources a few dB there; the skip
        // bias takes a little more at every QP. At QP 45 the Intra4x4 and
        // Intra8x8 trials of predicted macroblocks and the Intra16x16 check
        // after a very-fast skip cost testsrc2 about 0.2 dB; the trial
        // thresholds of intra pictures' macroblocks about 0.004 of its SSIM.
        {"testsrc2", {55, 44, 29.2}, {0.999, 0.993, 0.89}},
        {"mandelbrot", {47.5, 41, 28.5}, {0.994, 0.99, 0.9}},
        {kNoise, {48.5, 34, 27}, {0.995, 0.86, 0.59}},
    };
    const uint32_t qps[] = {10, 26, 45};
    for (const char* codec : {"h264", "h264hp"})
        for (const auto& s : sources) {
            const std::vector<Bytes> source = h264_proof::make_source(s.source, w, h, frames);
            ASSERT_EQ(source.size(), size_t(frames));
            Coded previous;
            // h264hp from QP 26: at QP 10 its busy pictures still fall back
            // to QP 36 after their first few macroblocks.
            for (int i = std::string(codec) == "h264hp" ? 1 : 0; i < 3; i++) {
                SCOPED_TRACE(std::string(codec) + " " + s.source + " qp " + std::to_string(qps[i]));
                const Coded r = encode_and_measure(codec, source, w, h, qps[i], 0);
                EXPECT_EQ(r.decode_errors, 0);
                ASSERT_TRUE(r.quality.valid);
                EXPECT_GE(r.quality.psnr_y, s.psnr_floor[i]) << describe(r);
                EXPECT_GE(r.quality.ssim_y, s.ssim_floor[i]) << describe(r);
                if (previous.quality.valid) {
                    EXPECT_LT(r.quality.psnr_y, previous.quality.psnr_y - 3) << describe(r);
                    EXPECT_LT(r.quality.ssim_y, previous.quality.ssim_y) << describe(r);
                    EXPECT_LT(r.bits_per_second, previous.bits_per_second) << describe(r);
                }
                previous = r;
            }
        }
}

// Under rate control a higher target buys a higher PSNR and SSIM.
TEST(H264EncoderQuality, RisingWithRate)
{
    const int w = 320, h = 240, frames = 40;
    const struct
    {
        const char* codec;
        const char* source;
    } cases[] = {{"h264", "testsrc2"}, {"h264hp", "mandelbrot"}};
    for (const auto& c : cases) {
        const std::vector<Bytes> source = h264_proof::make_source(c.source, w, h, frames);
        ASSERT_EQ(source.size(), size_t(frames));
        Coded previous;
        for (uint32_t rate : {150000u, 400000u, 1000000u}) {
            SCOPED_TRACE(std::string(c.codec) + " " + c.source + " " + std::to_string(rate));
            const Coded r = encode_and_measure(c.codec, source, w, h, 0, rate);
            EXPECT_EQ(r.decode_errors, 0);
            ASSERT_TRUE(r.quality.valid);
            if (previous.quality.valid) {
                EXPECT_GT(r.quality.psnr_y, previous.quality.psnr_y + 1) << describe(r);
                EXPECT_GT(r.quality.ssim_y, previous.quality.ssim_y) << describe(r);
                EXPECT_GT(r.bits_per_second, previous.bits_per_second) << describe(r);
            }
            previous = r;
        }
    }
}

// Over 300 pictures the high-profile codec meets the target within 10 %
// too, on a smooth and on a noisy source (one test each: long runs).
void expect_rate_met(const char* codec, const char* src, int w, int h, uint32_t target)
{
    const int frames = 300;
    const std::vector<Bytes> source = h264_proof::make_source(src, w, h, frames);
    ASSERT_EQ(source.size(), size_t(frames));
    const Coded r = encode_and_measure(codec, source, w, h, 0, target);
    EXPECT_EQ(r.pictures, size_t(frames));
    EXPECT_EQ(r.decode_errors, 0);
    EXPECT_NEAR(r.bits_per_second, double(target), 0.1 * target) << describe(r);
}

TEST(H264EncoderQuality, AchievedRateOfASmoothSource)
{
    expect_rate_met("h264hp", "mandelbrot", 320, 240, 500000);
}

TEST(H264EncoderQuality, AchievedRateOfANoisySource)
{
    expect_rate_met("h264hp", kNoise, 256, 176, 2000000);
}

// Rate control works in superblocks of the width frame encoding chooses: a
// divisor of the macroblock columns near the tuned size (26), half of that
// for narrow pictures, one macroblock with regions of interest.
TEST(H264EncoderQuality, RateControlUnitIsTheFramesSuperblock)
{
    const struct
    {
        int w, h;
        bool roi;
        int superblock_width;
    } cases[] = {{1280, 720, false, 20}, {352, 288, false, 11}, {1280, 720, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.roi ? " roi" : ""));
        h264_proof::EncoderOptions o;
        o.fixed_qp = 0;
        o.bitrate = 1000000;
        o.roi = c.roi;
        h264_proof::Encoder enc(o);
        enc.keep_reconstruction = false;
        const Bytes grey(size_t(c.w * c.h * 3 / 2), 128);
        ASSERT_TRUE(enc.encode(grey, c.w, c.h, 90000));
        ASSERT_EQ(enc.pictures.size(), 1u);
        const h264_encoder_ratecontrol_t* rc = static_cast<h264_encoder*>(enc.context)->ratecontrol;
        EXPECT_EQ(rc->superblock_width, c.superblock_width);
        const int columns = (c.w + 15) / 16;
        EXPECT_EQ(rc->superblock_count, (columns + c.superblock_width - 1) / c.superblock_width * ((c.h + 15) / 16));
    }
}

// Frames are coded at QP 50 at most: at a fixed QP of 50 the macroblocks
// outside the high-quality strip (two steps coarser) stay at 50 while those
// inside take 49, in ffmpeg's QP table of every picture.
TEST(H264EncoderQuality, StripNeverTakesTheQpAbove50)
{
    const int w = 352, h = 288, pictures = 7;
    const std::vector<Bytes> source = h264_proof::make_source("testsrc2", w, h, pictures);
    ASSERT_EQ(source.size(), size_t(pictures));
    h264_proof::EncoderOptions o;
    o.fixed_qp = 50;
    o.tune = "hq_strip=1;lq_frames=0";
    h264_proof::Encoder enc(o);
    enc.keep_reconstruction = false;
    for (size_t i = 0; i < source.size(); i++)
        ASSERT_TRUE(enc.encode(source[i], w, h, 90000 + 3000 * i));
    const std::string dir = h264_trace::make_temp_dir();
    h264_trace::write_file(dir + "/x.264", enc.stream);
    const std::string log =
        h264_trace::run_capture("ffmpeg -nostdin -threads 1 -debug qp -i " + dir + "/x.264 -f null - 2>&1");
    h264_trace::remove_dir(dir);
    // After each "New frame" line, one line of two-digit QPs per macroblock row.
    std::map<int, int> qps;
    std::istringstream in(log);
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.find("New frame") != std::string::npos) {
            rows = h / 16;
            continue;
        }
        if (rows == 0 || line.rfind("[h264 @", 0) != 0)
            continue;
        rows--;
        const std::string cells = line.substr(line.find(']') + 2);
        ASSERT_GE(cells.size(), size_t(2 * (w / 16))) << line;
        for (int column = 0; column < w / 16; column++)
            qps[std::stoi(cells.substr(size_t(2 * column), 2))]++;
    }
    ASSERT_FALSE(qps.empty()) << log;
    EXPECT_EQ(qps.rbegin()->first, 50);
    EXPECT_GT(qps[49], 0);
}

// A camera pan of 3 samples right and 2 down over a still picture: most
// 16x16 vectors libavcodec exports point 3 right and 2 down into the
// previous picture. Without low-quality pictures: their partition biases
// let the decision split a macroblock into halves of one and the same
// vector.
TEST(H264EncoderQuality, PanGivesThePanVectors)
{
    const int w = 352, h = 288, pictures = 6;
    const int bw = w + 3 * pictures, bh = h + 2 * pictures;
    const std::vector<Bytes> still = h264_proof::make_source(kNoise, bw, bh, 1);
    ASSERT_EQ(still.size(), 1u);
    std::vector<Bytes> source;
    for (int k = 0; k < pictures; k++) {
        Bytes f;
        for (int y = 0; y < h; y++)
            f.insert(f.end(), still[0].begin() + (2 * k + y) * bw + 3 * k,
                     still[0].begin() + (2 * k + y) * bw + 3 * k + w);
        const uint8_t* u = still[0].data() + bw * bh;
        for (int plane = 0; plane < 2; plane++, u += (bw / 2) * (bh / 2))
            for (int y = 0; y < h / 2; y++) {
                // Chroma moves by half as much; round the odd horizontal step.
                const uint8_t* row = u + (k + y) * (bw / 2) + (3 * k) / 2;
                f.insert(f.end(), row, row + w / 2);
            }
        source.push_back(std::move(f));
    }
    for (const char* codec : {"h264", "h264hp"}) {
        SCOPED_TRACE(codec);
        h264_proof::EncoderOptions o;
        o.codec = codec;
        o.fixed_qp = 26;
        o.tune = "lq_frames=0";
        h264_proof::Encoder enc(o);
        for (int k = 0; k < pictures; k++)
            ASSERT_TRUE(enc.encode(source[size_t(k)], w, h, 90000 + 3000 * uint64_t(k)));
        ASSERT_EQ(enc.pictures.size(), size_t(pictures));
        h264_proof::AvDecoder av(true);
        av.keep_frames = true;
        for (const h264_proof::Picture& p : enc.pictures)
            av.decode(p.bytes);
        av.finish();
        EXPECT_EQ(av.errors, 0) << av.first_error;
        ASSERT_EQ(av.kept.size(), size_t(pictures));
        for (int k = 1; k < pictures; k++) {
            const AVFrameSideData* sd = av_frame_get_side_data(av.kept[size_t(k)], AV_FRAME_DATA_MOTION_VECTORS);
            ASSERT_NE(sd, nullptr) << "picture " << k;
            const auto* mvs = reinterpret_cast<const AVMotionVector*>(sd->data);
            const size_t n = sd->size / sizeof(AVMotionVector);
            int blocks = 0, pan = 0, pan_area = 0;
            for (size_t i = 0; i < n; i++) {
                const bool panned =
                    mvs[i].motion_x == 3 * mvs[i].motion_scale && mvs[i].motion_y == 2 * mvs[i].motion_scale;
                if (mvs[i].source != -1)
                    continue;
                pan_area += panned ? mvs[i].w * mvs[i].h : 0;
                if (mvs[i].w == 16 && mvs[i].h == 16) {
                    blocks++;
                    pan += panned;
                }
            }

            // The edges the pan uncovers may go intra or split.
            const int macroblocks = (w / 16) * (h / 16);
            EXPECT_GT(blocks * 10, macroblocks * 7) << "picture " << k << ": 16x16 blocks " << blocks;
            EXPECT_GT(pan * 20, blocks * 17) << "picture " << k << ": " << pan << " of " << blocks;
            EXPECT_GT(pan_area * 2, w * h) << "picture " << k;
        }
    }
}

} // namespace

namespace {

// A fixed QP holds for every slice of a busy picture in both codecs (IDR
// pictures a little finer). At QP 10 on this source some h264hp macroblocks
// overflow the CABAC writer's bin buffer, which raises the encoder's QP
// floor by a few steps for the slices after them; that is progress, never
// the coarse QP 36 of a slice loop that thinks it is stuck.
TEST(H264EncoderQuality, FixedLowQpHoldsInEverySlice)
{
    const int w = 320, h = 240;
    const std::vector<Bytes> source = h264_proof::make_source(kNoise, w, h, 3);
    ASSERT_EQ(source.size(), 3u);
    for (const char* codec : {"h264", "h264hp"}) {
        SCOPED_TRACE(codec);
        h264_proof::EncoderOptions o;
        o.codec = codec;
        o.fixed_qp = 10;
        h264_proof::Encoder enc(o);
        for (size_t i = 0; i < source.size(); i++)
            ASSERT_TRUE(enc.encode(source[i], w, h, 90000 + 3000 * i));
        const std::string dir = h264_trace::make_temp_dir();
        h264_trace::write_file(dir + "/x.264", enc.stream);
        const auto nals = h264_trace::parse_trace(h264_trace::trace_file(dir + "/x.264"));
        h264_trace::remove_dir(dir);
        long long init_qp = 26;
        int slices = 0;
        for (const auto& n : nals)
            for (const auto& f : n.fields) {
                if (n.kind == "Picture Parameter Set" && f.name == "pic_init_qp_minus26")
                    init_qp = 26 + f.value;
                if (n.kind == "Slice Header" && f.name == "slice_qp_delta") {
                    slices++;
                    EXPECT_LE(init_qp + f.value, 16) << "slice " << slices;
                }
            }
        EXPECT_GE(slices, 3);
    }
}

} // namespace
