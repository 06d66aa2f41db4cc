// Single-thread H.264 encoding: our "h264" and "h264hp" codecs beside
// libx264 (ultrafast, zerolatency, baseline, ABR with a one-second VBV at
// the rate) and openh264 (real-time camera use, bit-rate mode, no frame
// skipping). 300 pictures of each lavfi source at 1280x720 and 640x360 and
// four target rates; every output is decoded by libavcodec and compared with
// the source. Per run: frames per CPU second of the encoders' own calls
// (the picture handed over in each one's input form), CPU seconds, achieved rate, PSNR-Y and SSIM-Y; the last benchmark prints the
// table and the BD-PSNR of each encoder against openh264 per source.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wels/codec_api.h>

#include "bench/bench_h264_encode_x264.h"
#include "media/video/h264/tests/h264_encoder_proof_util.h"

namespace {

using h264_proof::Bytes;

// 300 pictures make ten seconds at the 30 pictures per second used below for the rate, the
// timestamps and openh264's frame rate.
const int kFrames = 300;
// The third source chains a noise filter after testsrc2.
const char* const kSources[] = {"testsrc2", "mandelbrot", "testsrc2,noise=alls=12:allf=t"};
const struct
{
    int w, h;
} kSizes[] = {{1280, 720}, {640, 360}};
// Target rates in bits per second, from 250 to 2000 kbit/s.
const uint32_t kRates[] = {250000, 500000, 1000000, 2000000};
// This order sets the order of the rows in the summary. "openh264" is the curve the others are
// measured against.
const char* const kEncoders[] = {"h264", "h264hp", "x264", "openh264"};

// This is the CPU time of the calling thread only. Waiting is not counted, and neither is work
// done on other threads; openh264 is set to one thread below.
double thread_seconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The pictures of one source and size; only the latest is kept.
const std::vector<Bytes>& source_pictures(const std::string& source, int w, int h)
{
    // The cache survives between calls. register_all puts all sixteen runs of one source and size
    // next to each other, so the pictures are made once per source and size.
    static std::string key;
    static std::vector<Bytes> pictures;
    const std::string want = source + " " + std::to_string(w) + "x" + std::to_string(h);
    if (key != want) {
        // Clearing first frees the old 300 pictures before the new set is built. Without it, both
        // sets would be held at the same time.
        pictures.clear();
        pictures = h264_proof::make_source(source, w, h, kFrames);
        key = want;
    }
    return pictures;
}

struct Result
{
    // The fields stay zero if the run fails before they are set. summary treats a psnr_y of zero
    // or less as a missing point.
    double fps = 0, cpu_s = 0, kbps = 0, psnr_y = 0, ssim_y = 0;
    int decode_errors = 0;
    size_t decoded = 0;
};

// One encoder behind a common face: each call returns the access unit's
// bytes and adds the thread CPU time of the encoder's own call to *cpu
// (handing the picture over in the encoder's input form is not counted).
struct Coder
{
    virtual ~Coder() = default;
    // The encoder's CPU time is added to *cpu, so one total can be summed over all the pictures of
    // a run.
    virtual Bytes encode(const Bytes& picture, int index, double* cpu) = 0;
};

struct OurCoder : Coder
{
    h264_proof::Encoder enc;
    int w, h;
    // The codec name ("h264" or "h264hp") goes to the encoder unchanged, and the target rate is
    // taken as its bitrate.
    OurCoder(const char* codec, int w_, int h_, uint32_t rate) : enc(options(codec, rate)), w(w_), h(h_)
    {
        enc.keep_reconstruction = false;
    }
    static h264_proof::EncoderOptions options(const char* codec, uint32_t rate)
    {
        h264_proof::EncoderOptions o;
        o.codec = codec;
        o.fixed_qp = 0;
        o.bitrate = rate;
        return o;
    }
    Bytes encode(const Bytes& picture, int index, double* cpu) override
    {
        // The picture arrives as a video surface, as from a camera or decoder.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        auto* y = const_cast<uint8_t*>(picture.data());
        videosurface_t* surf =
            videosurface_create_from_raw(w, h, y, y + w * h, y + w * h + cw * ch, w, cw, cw, nullptr, nullptr, false);
        if (surf == nullptr)
            return Bytes();
        // The timestamps step by 3000 per picture, 90000 per second at 30 pictures per second,
        // starting at 90000.
        surf->metadata.timestamp = 90000 + 3000 * uint64_t(index);
        video_encoder_input_t input{surf, 0, 0};
        // Only the encode call is timed. Creating and destroying the surface fall outside it.
        const double t0 = thread_seconds();
        software_h264_encoder_fns.encode(enc.context, &input);
        *cpu += thread_seconds() - t0;
        videosurface_destroy(surf);
        Bytes out;
        // The swap moves the stream built up by this call out of the encoder and leaves enc.stream
        // empty for the next picture.
        out.swap(enc.stream);
        return out;
    }
};

struct X264Coder : Coder
{
    bench_x264* x;
    // If bench_x264_open fails, x stays null and every encode returns no bytes. The run then fails
    // the decoded-count check.
    X264Coder(int w, int h, uint32_t rate) : x(bench_x264_open(w, h, rate)) {}
    ~X264Coder() override { bench_x264_close(x); }
    Bytes encode(const Bytes& picture, int index, double* cpu) override
    {
        if (x == nullptr)
            return Bytes();
        const double t0 = thread_seconds();
        Bytes out = bench_x264_encode(x, picture.data(), index);
        *cpu += thread_seconds() - t0;
        return out;
    }
};

struct OpenH264Coder : Coder
{
    ISVCEncoder* e = nullptr;
    int w, h;
    // The encoder is set up for real-time camera use in bit-rate mode, with one thread, one
    // spatial layer and one slice. Frame skipping is off, so every picture gives an access unit.
    OpenH264Coder(int w_, int h_, uint32_t rate) : w(w_), h(h_)
    {
        if (WelsCreateSVCEncoder(&e) != 0 || e == nullptr)
            return;
        SEncParamExt p;
        e->GetDefaultParams(&p);
        p.iUsageType = CAMERA_VIDEO_REAL_TIME;
        p.iPicWidth = w;
        p.iPicHeight = h;
        p.fMaxFrameRate = 30;
        p.iTargetBitrate = int(rate);
        p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
        p.iRCMode = RC_BITRATE_MODE;
        p.bEnableFrameSkip = false;
        p.iMultipleThreadIdc = 1;
        p.iSpatialLayerNum = 1;
        p.sSpatialLayers[0].iVideoWidth = w;
        p.sSpatialLayers[0].iVideoHeight = h;
        p.sSpatialLayers[0].fFrameRate = 30;
        p.sSpatialLayers[0].iSpatialBitrate = int(rate);
        p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
        p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
        // If initialisation fails, the encoder is destroyed and e is set to null. encode then
        // returns empty units, and the destructor does nothing.
        if (e->InitializeExt(&p) != 0) {
            WelsDestroySVCEncoder(e);
            e = nullptr;
        }
    }
    ~OpenH264Coder() override
    {
        if (e != nullptr) {
            e->Uninitialize();
            WelsDestroySVCEncoder(e);
        }
    }
    Bytes encode(const Bytes& picture, int index, double* cpu) override
    {
        Bytes b;
        if (e == nullptr)
            return b;
        SSourcePicture pic{};
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = w;
        pic.iPicHeight = h;
        auto* y = const_cast<uint8_t*>(picture.data());
        pic.pData[0] = y;
        pic.pData[1] = y + w * h;
        // The plane offsets use w / 2 and h / 2. For the even sizes used here, this matches
        // OurCoder's rounded-up layout.
        pic.pData[2] = y + w * h + (w / 2) * (h / 2);
        pic.iStride[0] = w;
        pic.iStride[1] = pic.iStride[2] = w / 2;
        // The timestamp is in milliseconds at 30 pictures per second; for example, index 3 gives
        // 100.
        pic.uiTimeStamp = int64_t(index) * 1000 / 30;
        SFrameBSInfo info{};
        const double t0 = thread_seconds();
        const int status = e->EncodeFrame(&pic, &info);
        *cpu += thread_seconds() - t0;
        // A failed or skipped picture adds no bytes. The decoder then gets fewer units and the run
        // fails the decoded-count check.
        if (status != cmResultSuccess || info.eFrameType == videoFrameTypeSkip)
            return b;
        // Each layer's NAL units lie together in pBsBuf, so the sum of their lengths gives the
        // span to copy. Layers are appended in order.
        for (int l = 0; l < info.iLayerNum; l++) {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            int size = 0;
            for (int n = 0; n < layer.iNalCount; n++)
                size += layer.pNalLengthInByte[n];
            b.insert(b.end(), layer.pBsBuf, layer.pBsBuf + size);
        }
        return b;
    }
};

// SSIM of the luma planes over 8x8 windows at a step of 4 samples, the way
// ffmpeg's ssim filter sums them.
double ssim_y(const uint8_t* a, const uint8_t* b, int w, int h)
{
    // The first pass stores, for each 4x4 block, the sums of each plane, the summed squares of
    // both planes, and the cross products. Columns and rows beyond a multiple of 4 are ignored.
    // The sums stay well inside int: the squares of one block are at most 16 x 2 x 255² =
    // 2,080,800.
    const int bw = w / 4, bh = h / 4;
    std::vector<int> sums(size_t(bw * bh * 4));
    for (int by = 0; by < bh; by++)
        for (int bx = 0; bx < bw; bx++) {
            int s1 = 0, s2 = 0, ss = 0, s12 = 0;
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++) {
                    const int p = a[(4 * by + y) * w + 4 * bx + x], q = b[(4 * by + y) * w + 4 * bx + x];
                    s1 += p, s2 += q, ss += p * p + q * q, s12 += p * q;
                }
            int* s = &sums[size_t((by * bw + bx) * 4)];
            s[0] = s1, s[1] = s2, s[2] = ss, s[3] = s12;
        }
    // The constants are scaled to the unnormalised sums of a 64-sample window: c1 is (0.01 x 255)²
    // x 64 ≈ 416.16, and c2 is (0.03 x 255)² x 64 x 63 ≈ 235962.72.
    const double c1 = .01 * .01 * 255 * 255 * 64, c2 = .03 * .03 * 255 * 255 * 64 * 63;
    double total = 0;
    // Each window joins 2x2 neighbouring 4x4 blocks into 8x8 samples at a step of 4. There are (bw
    // - 1) x (bh - 1) windows, which is 319 x 179 at 1280x720.
    for (int by = 0; by + 1 < bh; by++)
        for (int bx = 0; bx + 1 < bw; bx++) {
            double s[4] = {0, 0, 0, 0};
            for (int dy = 0; dy < 2; dy++)
                for (int dx = 0; dx < 2; dx++)
                    for (int k = 0; k < 4; k++)
                        s[k] += sums[size_t(((by + dy) * bw + bx + dx) * 4 + k)];
            // These are 64 times the sums of squared deviations, in the same scale as c2. This
            // lets the SSIM formula work on the raw sums.
            const double vars = s[2] * 64 - s[0] * s[0] - s[1] * s[1];
            const double covar = s[3] * 64 - s[0] * s[1];
            total += (2 * s[0] * s[1] + c1) * (2 * covar + c2) / ((s[0] * s[0] + s[1] * s[1] + c1) * (vars + c2));
        }
    return total / double((bw - 1) * (bh - 1));
}

std::map<std::string, Result>& results()
{
    // A function-local static is built on first use, so the encode runs and the summary reach the
    // same map whatever the order of static initialisation.
    static std::map<std::string, Result> r;
    return r;
}

std::string key_of(const char* encoder, const char* source, int w, int h, uint32_t rate)
{
    char k[160];
    // For example: "mandelbrot|640x360|x264|500000".
    snprintf(k, sizeof k, "%s|%dx%d|%s|%u", source, w, h, encoder, rate);
    return k;
}

void run_encode(benchmark::State& state, const char* encoder, const char* source, int w, int h, uint32_t rate)
{
    // The picture cache may load the pictures here, before the timed loop. Their making is never
    // part of the measured time.
    const std::vector<Bytes>& pictures = source_pictures(source, w, h);
    // Any picture count other than kFrames is taken as ffmpeg having failed to make the source.
    if (pictures.size() != size_t(kFrames)) {
        state.SkipWithError("ffmpeg made no source");
        return;
    }
    Result r;
    for (auto _ : state) {
        // Each iteration builds a new encoder, so a run always starts from the encoder's first
        // picture. With Iterations(1) this happens once.
        std::unique_ptr<Coder> coder;
        const std::string name = encoder;
        if (name == "x264")
            coder = std::make_unique<X264Coder>(w, h, rate);
        else if (name == "openh264")
            coder = std::make_unique<OpenH264Coder>(w, h, rate);
        else
            coder = std::make_unique<OurCoder>(encoder, w, h, rate);
        std::vector<Bytes> units;
        double cpu = 0;
        size_t bytes = 0;
        for (int i = 0; i < kFrames; i++) {
            Bytes unit = coder->encode(pictures[size_t(i)], i, &cpu);
            bytes += unit.size();
            units.push_back(std::move(unit));
        }
        // Under UseManualTime, the time reported for the run is this summed CPU time of the encode
        // calls.
        state.SetIterationTime(cpu);
        // Decode and compare outside the timed calls.
        h264_proof::AvDecoder av;
        // Empty units are not given to the decoder. finish drains the pictures it still holds, so
        // av.frames can be compared by count.
        for (const Bytes& u : units)
            if (!u.empty())
                av.decode(u);
        av.finish();
        r.decode_errors = av.errors;
        r.decoded = av.frames.size();
        r.cpu_s = cpu;
        r.fps = kFrames / cpu;
        // The bits are spread over the ten-second duration. For example, 1,875,000 bytes gives
        // 15,000,000 bits x 30 / 300 / 1000 = 1500 kbit/s.
        r.kbps = double(bytes) * 8 * 30 / kFrames / 1000;
        // PSNR and SSIM are computed only when every picture came back. Otherwise they stay 0, and
        // summary drops the curve.
        if (av.frames.size() == pictures.size()) {
            double mse = 0, ssim = 0;
            for (size_t i = 0; i < pictures.size(); i++) {
                uint64_t e = 0;
                // Only the first w x h bytes, the luma plane, are compared.
                for (int k = 0; k < w * h; k++) {
                    const int d = int(pictures[i][size_t(k)]) - int(av.frames[i][size_t(k)]);
                    e += uint64_t(d * d);
                }
                mse += double(e) / double(w * h);
                ssim += ssim_y(pictures[i].data(), av.frames[i].data(), w, h);
            }
            mse /= double(pictures.size());
            // PSNR comes from the mean MSE over all pictures, not from the mean of per-picture
            // PSNRs. An exact match gives 99.
            r.psnr_y = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
            r.ssim_y = ssim / double(pictures.size());
        }
    }
    state.counters["fps"] = r.fps;
    state.counters["cpu_s"] = r.cpu_s;
    state.counters["kbps"] = r.kbps;
    state.counters["psnr_y"] = r.psnr_y;
    state.counters["ssim_y"] = r.ssim_y;
    state.counters["decode_errors"] = r.decode_errors;
    // The counters are set before the skip, and the result is stored in the map even when the run
    // fails.
    if (r.decoded != size_t(kFrames))
        state.SkipWithError("not every picture decoded");
    results()[key_of(encoder, source, w, h, rate)] = r;
}

// The points of a rate-PSNR curve in rising rate, without points whose
// rate is within 3 % of a kept one (an encoder stuck above a low target
// gives the same point several times, which a cubic fit turns into
// nonsense); of such neighbours the best PSNR stays.
void clean_curve(std::vector<double>* rate, std::vector<double>* psnr)
{
    // Sorting the pairs orders them by rate, and by PSNR for equal rates. For example, rates 260,
    // 262 and 500 keep 260 and 500: 262 is below 260 x 1.03 = 267.8, so its PSNR only raises 260's
    // PSNR if it is higher.
    std::vector<std::pair<double, double>> points;
    for (size_t i = 0; i < rate->size(); i++)
        points.push_back({(*rate)[i], (*psnr)[i]});
    std::sort(points.begin(), points.end());
    rate->clear();
    psnr->clear();
    for (const auto& [r, p] : points) {
        if (!rate->empty() && r < rate->back() * 1.03) {
            psnr->back() = std::max(psnr->back(), p);
            continue;
        }
        rate->push_back(r);
        psnr->push_back(p);
    }
}

// Bjontegaard delta PSNR of curve a against curve b: least-squares
// polynomials (cubic with four distinct points, of lower degree with
// fewer) of PSNR over log10(rate), averaged over the common rate range;
// positive when a gives more PSNR at the same rate.
double bd_psnr(std::vector<double> rate_a, std::vector<double> psnr_a, std::vector<double> rate_b,
               std::vector<double> psnr_b)
{
    // The vectors are passed by value, so cleaning them leaves the caller's curves unchanged.
    // Fewer than two distinct points leave nothing to fit, which gives NaN.
    clean_curve(&rate_a, &psnr_a);
    clean_curve(&rate_b, &psnr_b);
    if (rate_a.size() < 2 || rate_b.size() < 2)
        return NAN;
    // Both curves are centred on the mean log rate of curve a. This keeps the powers up to x⁶ in
    // the normal equations small.
    double centre = 0;
    for (double r : rate_a)
        centre += std::log10(r) / double(rate_a.size());
    // Coefficients c[0..3] (unused ones zero).
    auto fit = [&](const std::vector<double>& r, const std::vector<double>& p, double c[4]) {
        // n coefficients are fitted: two points give a line, three a quadratic, four or more a
        // cubic.
        const int n = int(std::min<size_t>(4, r.size()));
        // These are the normal equations: m[a][b] sums x^(a+b), and column 4 sums x^a times the
        // PSNR. This is why powers up to x⁶ are needed.
        double m[4][5] = {};
        for (size_t i = 0; i < r.size(); i++) {
            const double x = std::log10(r[i]) - centre;
            double pw[7] = {1};
            for (int k = 1; k < 7; k++)
                pw[k] = pw[k - 1] * x;
            for (int a = 0; a < n; a++) {
                for (int b = 0; b < n; b++)
                    m[a][b] += pw[a + b];
                m[a][4] += pw[a] * p[i];
            }
        }
        // Gauss-Jordan elimination with partial pivoting. A zero pivot is passed over, and its
        // coefficient then comes out as 0.
        for (int col = 0; col < n; col++) {
            int pivot = col;
            for (int row = col + 1; row < n; row++)
                if (std::fabs(m[row][col]) > std::fabs(m[pivot][col]))
                    pivot = row;
            for (int k = 0; k < 5; k++)
                std::swap(m[col][k], m[pivot][k]);
            for (int row = 0; row < n; row++) {
                if (row == col || m[col][col] == 0)
                    continue;
                const double f = m[row][col] / m[col][col];
                for (int k = 0; k < 5; k++)
                    m[row][k] -= f * m[col][k];
            }
        }
        for (int k = 0; k < 4; k++)
            c[k] = k < n && m[k][k] != 0 ? m[k][4] / m[k][k] : 0;
    };
    // The antiderivative of the cubic. The difference of its values at hi and lo, divided by hi -
    // lo, gives the mean PSNR over that range.
    auto integral = [](const double c[4], double x) {
        return c[0] * x + c[1] * x * x / 2 + c[2] * x * x * x / 3 + c[3] * x * x * x * x / 4;
    };
    double ca[4], cb[4];
    fit(rate_a, psnr_a, ca);
    fit(rate_b, psnr_b, cb);
    // The common range runs from the higher of the two lowest rates to the lower of the two
    // highest, in centred log10 units. If they do not overlap, the result is NaN.
    const double lo = std::max(std::log10(rate_a.front()), std::log10(rate_b.front())) - centre;
    const double hi = std::min(std::log10(rate_a.back()), std::log10(rate_b.back())) - centre;
    if (hi <= lo)
        return NAN;
    const double avg_a = (integral(ca, hi) - integral(ca, lo)) / (hi - lo);
    const double avg_b = (integral(cb, hi) - integral(cb, lo)) / (hi - lo);
    return avg_a - avg_b;
}

// The table of every run and, per source and size, each encoder's BD-PSNR
// against openh264 and its speed relative to openh264.
void summary(benchmark::State& state)
{
    // The state loop must run for the benchmark to count. The printing happens after it, once.
    for (auto _ : state) {
    }
    printf("\n%-32s %-9s %-8s %8s %9s %7s %9s %8s %7s\n", "source", "size", "encoder", "target", "kbit/s",
           "cpu s", "fps", "psnr-y", "ssim-y");
    // The same nesting as register_all. Runs missing from the map, such as those filtered out on
    // the command line, are skipped.
    for (const char* source : kSources)
        for (const auto& size : kSizes)
            for (const char* encoder : kEncoders)
                for (uint32_t rate : kRates) {
                    const auto it = results().find(key_of(encoder, source, size.w, size.h, rate));
                    if (it == results().end())
                        continue;
                    const Result& r = it->second;
                    printf("%-32s %4dx%-4d %-8s %8u %9.1f %7.2f %9.1f %8.2f %7.4f\n", source, size.w, size.h, encoder,
                           rate / 1000, r.kbps, r.cpu_s, r.fps, r.psnr_y, r.ssim_y);
                }
    printf("\n%-32s %-9s %-8s %12s %14s\n", "source", "size", "encoder", "BD-PSNR dB", "fps/openh264");
    bool goals = true;
    int compared = 0;
    for (const char* source : kSources)
        for (const auto& size : kSizes) {
            // A curve needs all four rates with a positive PSNR. Its speed is total frames over
            // total CPU time, for example 1200 frames in 40 s gives 30 fps, not the mean of the
            // four fps values.
            auto curve = [&](const char* encoder, std::vector<double>* rates, std::vector<double>* psnr,
                             double* fps) {
                double frames = 0, cpu = 0;
                for (uint32_t rate : kRates) {
                    const auto it = results().find(key_of(encoder, source, size.w, size.h, rate));
                    if (it == results().end() || it->second.psnr_y <= 0)
                        return false;
                    rates->push_back(it->second.kbps);
                    psnr->push_back(it->second.psnr_y);
                    frames += kFrames;
                    cpu += it->second.cpu_s;
                }
                *fps = frames / cpu;
                return true;
            };
            std::vector<double> rb, pb;
            double fps_b = 0;
            // Without a complete openh264 curve, no encoder is compared for that source and size.
            if (!curve("openh264", &rb, &pb, &fps_b))
                continue;
            for (const char* encoder : kEncoders) {
                if (std::string(encoder) == "openh264")
                    continue;
                std::vector<double> ra, pa;
                double fps_a = 0;
                if (!curve(encoder, &ra, &pa, &fps_a))
                    continue;
                const double bd = bd_psnr(ra, pa, rb, pb);
                printf("%-32s %4dx%-4d %-8s %12.2f %14.2f\n", source, size.w, size.h, encoder, bd, fps_a / fps_b);
                // Only "h264" counts toward the goal: a BD-PSNR that is a number and at least 0,
                // and a higher speed than openh264.
                if (std::string(encoder) == "h264") {
                    compared++;
                    goals = goals && !std::isnan(bd) && bd >= 0 && fps_a > fps_b;
                    state.counters[std::string("bd_") + source + "_" + std::to_string(size.w)] = bd;
                }
            }
        }
    printf("\n\"h264\" against openh264 (BD-PSNR >= 0 dB and more fps on every source): %s\n\n",
           compared == 0 ? "not measured" : (goals ? "met" : "NOT met"));
    // goals_met is 1 only when at least one source and size was compared and every comparison met
    // the goal.
    state.counters["goals_met"] = compared > 0 && goals ? 1 : 0;
}

int register_all()
{
    for (const char* source : kSources)
        for (const auto& size : kSizes)
            for (const char* encoder : kEncoders)
                for (uint32_t rate : kRates) {
                    // For example: "Encode/x264/mandelbrot/640x360/500k".
                    const std::string name = std::string("Encode/") + encoder + "/" + source + "/" +
                                             std::to_string(size.w) + "x" + std::to_string(size.h) + "/" +
                                             std::to_string(rate / 1000) + "k";
                    // The extra arguments are bound to run_encode. Each encode runs exactly once
                    // over its 300 pictures, and the reported time is the manual CPU time.
                    benchmark::RegisterBenchmark(name.c_str(), run_encode, encoder, source, size.w, size.h, rate)
                        ->Iterations(1)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
                }
    // Registered last, so it runs after the encodes it summarises.
    benchmark::RegisterBenchmark("Summary", summary)->Iterations(1);
    return 0;
}

// Initialising this namespace-scope constant registers every run before main starts, in the same
// way as the BENCHMARK macros.
const int registered = register_all();

} // namespace
