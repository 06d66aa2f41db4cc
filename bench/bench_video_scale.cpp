// Colour conversion and scaling of video surfaces beside libswscale
// (sws_scale with BT.709 studio-range tables), each timed to a complete
// picture. libswscale runs on the calling thread; our half, two-thirds and fast
// scalers run as work-queue jobs on other threads, so the scaling cases are
// timed by wall clock (run them on an otherwise idle set of cores) and their
// CPU column is the whole process's CPU time, not the calling thread's. Every
// case reports the PSNR of its result against a reference: double-precision
// BT.709 arithmetic for conversions, libswscale's accurate Lanczos for scaling.
#include <cmath>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "media/media_common/work_queue/work_queue.h"
#include "media/video/colourspace/colourspace.h"
#include "media/video/colourspace/colourspace_routines.h"
#include "media/video/scale/scale.h"

namespace {

// A smooth test picture with detail: gradients, rings and a fine texture.
void make_rgb(std::vector<uint32_t>& px, int w, int h)
{
    // Pixels are packed as 0x00RRGGBB. Each channel is 127.5 plus 127.5 times a sine or cosine,
    // truncated to int, so it stays in 0..255. Red is a slow diagonal wave, green forms rings
    // around the centre, and blue is a texture from x ^ y.
    px.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double fx = double(x) / w, fy = double(y) / h;
            const double rr = std::hypot(fx - 0.5, fy - 0.5);
            const int r = int(127.5 + 127.5 * std::sin(fx * 9.0 + fy * 3.0));
            const int g = int(127.5 + 127.5 * std::cos(rr * 60.0));
            const int b = int(127.5 + 127.5 * std::sin((x ^ y) * 0.05));
            px[size_t(y) * size_t(w) + size_t(x)] = (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
        }
}

videosurface_t* make_yuv(int w, int h)
{
    std::vector<uint32_t> px;
    make_rgb(px, w, h);
    // The RGB picture is converted with our own converter, so the input of every YUV and scaling
    // case depends on convert_rgb32_to_yuv420.
    videosurface_t* rgb = videosurface_create_from_raw_rgb(w, h, px.data(), w, false, nullptr, nullptr);
    videosurface_t* yuv = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    convert_rgb32_to_yuv420(rgb, yuv);
    videosurface_destroy(rgb);
    return yuv;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n)
{
    double se = 0;
    for (size_t i = 0; i < n; i++) {
        const double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    // Identical inputs give a fixed 99 dB instead of a division by zero. Otherwise a mean squared
    // error of 1 gives 10 * log10(65025) = 48.13 dB.
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

void bt709(SwsContext* ctx, bool rgb_source)
{
    // The same BT.709 table serves as both input and output matrix. Brightness 0, with contrast
    // and saturation of 1 << 16 (1.0 in libswscale's 16.16 fixed point), leaves the levels
    // unchanged.
    const int* t = sws_getCoefficients(SWS_CS_ITU709);
    // RGB is full range, YUV studio range.
    sws_setColorspaceDetails(ctx, t, rgb_source ? 1 : 0, t, rgb_source ? 0 : 1, 0, 1 << 16, 1 << 16);
}

struct Planes
{
    std::vector<uint8_t> y, u, v;
    int w, h;
    // Members are built in declaration order, so v can take u.size(). Chroma planes are (w / 2) *
    // (h / 2), rounding odd sizes down, and every plane is tightly packed.
    Planes(int w_, int h_) : y(size_t(w_ * h_)), u(size_t((w_ / 2) * (h_ / 2))), v(u.size()), w(w_), h(h_) {}
    uint8_t* data[4] = {};
    int stride[4] = {};
    // data and stride stay zero until bind(), which must run before the planes are handed to
    // sws_scale. They point into the vectors, whereas planes_psnr reads the vectors themselves.
    void bind()
    {
        data[0] = y.data();
        data[1] = u.data();
        data[2] = v.data();
        stride[0] = w;
        stride[1] = stride[2] = w / 2;
    }
};

void from_surface(videosurface_t* s, Planes& p)
{
    // Copies row by row because a surface's strides may exceed the width. Only w luma bytes and w
    // / 2 chroma bytes of each row are taken.
    for (int r = 0; r < p.h; r++)
        memcpy(&p.y[size_t(r * p.w)], s->y + r * s->stride_y, size_t(p.w));
    for (int r = 0; r < p.h / 2; r++) {
        memcpy(&p.u[size_t(r * (p.w / 2))], s->u + r * s->stride_uv, size_t(p.w / 2));
        memcpy(&p.v[size_t(r * (p.w / 2))], s->v + r * s->stride_uv, size_t(p.w / 2));
    }
}

double planes_psnr(const Planes& a, const Planes& b)
{
    // All three planes of each side go into one sequence, so luma makes up two thirds of the
    // samples and weighs that much in the result.
    std::vector<uint8_t> x, y;
    for (const Planes* p : {&a, &b}) {
        auto& out = p == &a ? x : y;
        out.insert(out.end(), p->y.begin(), p->y.end());
        out.insert(out.end(), p->u.begin(), p->u.end());
        out.insert(out.end(), p->v.begin(), p->v.end());
    }
    return psnr(x.data(), y.data(), x.size());
}

struct Init
{
    Init()
    {
        videosurface_t* s = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 16, 16, 0);
        videosurface_destroy(s);
        // The work queue must be running before any scaling case, because our scalers run as its
        // jobs. g_init is built during static initialisation, before any benchmark runs.
        work_queue_init(nullptr);
        // Every iteration scales afresh instead of finding the previous result.
        scale_override |= SCALE_OVERRIDE_NO_CACHE;
    }
};
const Init g_init;

// ---- RGB32 -> YUV420, 1920x1080 ----

void rgb_to_yuv_reference(const std::vector<uint32_t>& px, int w, int h, Planes& ref)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint32_t p = px[size_t(y * w + x)];
            const double r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
            // Studio-range luma: 16 + Y * 219 / 255 maps black to 16 and white to 235.
            ref.y[size_t(y * w + x)] = uint8_t(std::lround(16 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219 / 255));
        }
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
            double r = 0, g = 0, b = 0;
            // Chroma takes the mean of the 2x2 block it covers; k = 0..3 walks the block's
            // top-left, top-right, bottom-left and bottom-right pixels.
            for (int k = 0; k < 4; k++) {
                const uint32_t p = px[size_t((2 * y + k / 2) * w + 2 * x + k % 2)];
                r += ((p >> 16) & 255) / 4.0;
                g += ((p >> 8) & 255) / 4.0;
                b += (p & 255) / 4.0;
            }
            const double yy = 0.2126 * r + 0.7152 * g + 0.0722 * b;
            // Pure blue gives Y = 18.411, then (255 - 18.411) / 1.8556 = 127.5, then 128 + 127.5 *
            // 224 / 255 = 240. Any grey gives 128 for both U and V.
            ref.u[size_t(y * (w / 2) + x)] = uint8_t(std::lround(128 + (b - yy) / 1.8556 * 224 / 255));
            ref.v[size_t(y * (w / 2) + x)] = uint8_t(std::lround(128 + (r - yy) / 1.5748 * 224 / 255));
        }
}

void BM_Rgb32ToYuv420_Ours(benchmark::State& state)
{
    const int w = 1920, h = 1080;
    std::vector<uint32_t> px;
    make_rgb(px, w, h);
    videosurface_t* src = videosurface_create_from_raw_rgb(w, h, px.data(), w, false, nullptr, nullptr);
    videosurface_t* dst = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    for (auto _ : state) {
        convert_rgb32_to_yuv420(src, dst);
        // ClobberMemory makes the converted picture count as written on every iteration, so the
        // call is never treated as dead.
        benchmark::ClobberMemory();
    }
    // The PSNR is measured once, on the last iteration's output, after timing has ended.
    Planes ours(w, h), ref(w, h);
    from_surface(dst, ours);
    rgb_to_yuv_reference(px, w, h, ref);
    state.counters["psnr_db"] = planes_psnr(ours, ref);
    videosurface_destroy(dst);
    videosurface_destroy(src);
}
BENCHMARK(BM_Rgb32ToYuv420_Ours)->Unit(benchmark::kMillisecond);

void BM_Rgb32ToYuv420_Swscale(benchmark::State& state)
{
    const int w = 1920, h = 1080;
    std::vector<uint32_t> px;
    make_rgb(px, w, h);
    // AV_PIX_FMT_BGRA matches the packed 0x00RRGGBB pixels because, on a little-endian host, each
    // one lies in memory as B, G, R, 0. Four bytes per pixel is also why the stride is 4 * w.
    SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                     nullptr);
    bt709(ctx, true);
    Planes out(w, h), ref(w, h);
    out.bind();
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(px.data())};
    const int in_stride[1] = {4 * w};
    for (auto _ : state) {
        sws_scale(ctx, in, in_stride, 0, h, out.data, out.stride);
        benchmark::ClobberMemory();
    }
    rgb_to_yuv_reference(px, w, h, ref);
    state.counters["psnr_db"] = planes_psnr(out, ref);
    sws_freeContext(ctx);
}
BENCHMARK(BM_Rgb32ToYuv420_Swscale)->Unit(benchmark::kMillisecond);

// ---- YUV420 -> RGB32, 1920x1080 ----

void yuv_to_rgb_reference(videosurface_t* s, std::vector<uint8_t>& out)
{
    const int w = s->width, h = s->height;
    out.resize(size_t(w * h * 4));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Inverse of the forward reference: luma and chroma are stretched back to 0..255 and
            // about ±127.5, then the BT.709 matrix gives B, G and R, clamped to 0..255. Y = 235
            // with U = V = 128 gives 255 in every channel.
            const double Y = (s->y[y * s->stride_y + x] - 16) * 255.0 / 219;
            const double U = (s->u[(y / 2) * s->stride_uv + x / 2] - 128) * 255.0 / 224;
            const double V = (s->v[(y / 2) * s->stride_uv + x / 2] - 128) * 255.0 / 224;
            const double c[3] = {Y + 1.8556 * U, Y - 0.1873 * U - 0.4681 * V, Y + 1.5748 * V};  // B, G, R
            uint8_t* p = &out[size_t((y * w + x) * 4)];
            for (int k = 0; k < 3; k++)
                p[k] = uint8_t(std::lround(std::fmin(255, std::fmax(0, c[k]))));
            // The fourth byte is set to zero, and bgra_psnr never compares it.
            p[3] = 0;
        }
}

double bgra_psnr(const uint8_t* a, int a_stride, const std::vector<uint8_t>& ref, int w, int h)
{
    std::vector<uint8_t> x, y;
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++)
            for (int k = 0; k < 3; k++) {
                // Only the first three bytes of each pixel are compared; a_stride is counted in
                // bytes.
                x.push_back(a[r * a_stride + 4 * c + k]);
                y.push_back(ref[size_t((r * w + c) * 4 + k)]);
            }
    return psnr(x.data(), y.data(), x.size());
}

void BM_Yuv420ToRgb32_Ours(benchmark::State& state)
{
    const int w = 1920, h = 1080;
    videosurface_t* src = make_yuv(w, h);
    videosurface_t* dst = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_RGB32, w, h, 0);
    for (auto _ : state) {
        convert_yuv420_to_rgb32(src, dst);
        benchmark::ClobberMemory();
    }
    std::vector<uint8_t> ref;
    yuv_to_rgb_reference(src, ref);
    // stride_rgb counts 32-bit pixels, so 4 * stride_rgb is the byte stride that bgra_psnr
    // expects.
    state.counters["psnr_db"] = bgra_psnr(reinterpret_cast<uint8_t*>(dst->rgb32), 4 * dst->stride_rgb, ref, w, h);
    videosurface_destroy(dst);
    videosurface_destroy(src);
}
BENCHMARK(BM_Yuv420ToRgb32_Ours)->Unit(benchmark::kMillisecond);

void BM_Yuv420ToRgb32_Swscale(benchmark::State& state)
{
    const int w = 1920, h = 1080;
    videosurface_t* src = make_yuv(w, h);
    SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr,
                                     nullptr);
    bt709(ctx, false);
    std::vector<uint8_t> out(size_t(w * h * 4));
    const uint8_t* in[3] = {src->y, src->u, src->v};
    const int in_stride[3] = {src->stride_y, src->stride_uv, src->stride_uv};
    uint8_t* dst[1] = {out.data()};
    const int dst_stride[1] = {4 * w};
    for (auto _ : state) {
        sws_scale(ctx, in, in_stride, 0, h, dst, dst_stride);
        benchmark::ClobberMemory();
    }
    std::vector<uint8_t> ref;
    yuv_to_rgb_reference(src, ref);
    state.counters["psnr_db"] = bgra_psnr(out.data(), 4 * w, ref, w, h);
    sws_freeContext(ctx);
    videosurface_destroy(src);
}
BENCHMARK(BM_Yuv420ToRgb32_Swscale)->Unit(benchmark::kMillisecond);

// ---- scaling ----

struct ScaleCase
{
    int sw, sh, dw, dh;
};
// Conversions between camera sizes, then the compositor's pane reductions.
const ScaleCase kCases[] = {{1920, 1080, 1280, 720}, {1280, 720, 1000, 560}, {1280, 720, 640, 360},
                            {1278, 718, 320, 180},   {1280, 720, 426, 240},  {1280, 720, 256, 144}};
// Six cases, run by DenseRange(0, 5) for our scaler and by ArgsProduct with three flags for
// libswscale.
constexpr int kCaseCount = int(sizeof(kCases) / sizeof(kCases[0]));

Planes lanczos_reference(videosurface_t* src, const ScaleCase& c)
{
    // The reference uses libswscale's Lanczos filter with accurate rounding and full chroma
    // interpolation. Its context is built and freed for this one call, outside any timed loop.
    SwsContext* ctx = sws_getContext(c.sw, c.sh, AV_PIX_FMT_YUV420P, c.dw, c.dh, AV_PIX_FMT_YUV420P,
                                     SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    Planes ref(c.dw, c.dh);
    ref.bind();
    const uint8_t* in[3] = {src->y, src->u, src->v};
    const int in_stride[3] = {src->stride_y, src->stride_uv, src->stride_uv};
    sws_scale(ctx, in, in_stride, 0, c.sh, ref.data, ref.stride);
    sws_freeContext(ctx);
    return ref;
}

void BM_Scale_Ours(benchmark::State& state)
{
    const ScaleCase& c = kCases[state.range(0)];
    videosurface_t* src = make_yuv(c.sw, c.sh);
    for (auto _ : state) {
        // videosurface_scale hands the work to work-queue jobs, and videosurface_sync waits for
        // all planes. Each iteration therefore times a complete picture, and the result is
        // destroyed within the same iteration.
        videosurface_t* d = videosurface_scale(src, c.dw, c.dh, nullptr);
        videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
        videosurface_destroy(d);
    }
    Planes ours(c.dw, c.dh);
    // One more scale outside the timed loop gives the picture for the PSNR. With
    // SCALE_OVERRIDE_NO_CACHE set, it is scaled afresh, just as in the loop.
    videosurface_t* d = videosurface_scale(src, c.dw, c.dh, nullptr);
    videosurface_sync(d, VIDEOSURFACE_PLANE_ALL);
    from_surface(d, ours);
    videosurface_destroy(d);
    state.SetLabel(std::to_string(c.sw) + "x" + std::to_string(c.sh) + "->" + std::to_string(c.dw) + "x" +
                   std::to_string(c.dh));
    state.counters["psnr_db"] = planes_psnr(ours, lanczos_reference(src, c));
    videosurface_destroy(src);
}
// One run per entry of kCases, indices 0 through 5.
BENCHMARK(BM_Scale_Ours)
    ->DenseRange(0, kCaseCount - 1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Scale_Swscale(benchmark::State& state)
{
    const ScaleCase& c = kCases[state.range(0)];
    // The second argument is the libswscale flag word itself, one of the three listed in the
    // registration.
    const int flags = int(state.range(1));
    videosurface_t* src = make_yuv(c.sw, c.sh);
    SwsContext* ctx =
        sws_getContext(c.sw, c.sh, AV_PIX_FMT_YUV420P, c.dw, c.dh, AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
    Planes out(c.dw, c.dh);
    out.bind();
    const uint8_t* in[3] = {src->y, src->u, src->v};
    const int in_stride[3] = {src->stride_y, src->stride_uv, src->stride_uv};
    for (auto _ : state) {
        sws_scale(ctx, in, in_stride, 0, c.sh, out.data, out.stride);
        benchmark::ClobberMemory();
    }
    // The label names the filter from the flag value; any value other than the two bilinear ones
    // is shown as area.
    state.SetLabel(std::string(flags == SWS_FAST_BILINEAR ? "fast_bilinear " : flags == SWS_BILINEAR ? "bilinear " : "area ") +
                   std::to_string(c.sw) + "x" + std::to_string(c.sh) + "->" + std::to_string(c.dw) + "x" +
                   std::to_string(c.dh));
    state.counters["psnr_db"] = planes_psnr(out, lanczos_reference(src, c));
    sws_freeContext(ctx);
    videosurface_destroy(src);
}
// 18 runs: every case with each of the three flags.
BENCHMARK(BM_Scale_Swscale)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kCaseCount - 1, 1), {SWS_FAST_BILINEAR, SWS_BILINEAR, SWS_AREA}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
