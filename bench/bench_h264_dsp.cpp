// H.264 kernels, each plain version against its vector versions (SSSE3,
// AVX2 where the processor has it) in the same run, plus the plain-only table entries and the CABAC engine's bin rate.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "media/video/h264/h264_cabac.h"
#include "media/video/h264/h264_decoder_internal.h"
#include "media/media_common/misc/zq_cpu_info.h"
#include "media/video/h264/h264_dispatch.h"
#include "media/video/h264/h264_dispatch_avx2.h"
#include "media/video/h264/h264_encoder_mc.h"
#include "media/video/h264/h264_encoder_residual.h"
#include "media/video/h264/h264_encoder_sad.h"
#include "media/video/h264/h264_mem.h"
#include "media/video/h264/h264_predict.h"
#include "media/video/h264/h264_transform.h"
#include "media/video/videosurface/videosurface.h"

namespace {

// Random planes, one luma 128x128 and two chroma 64x64, with the surface origins set 32 luma (16
// chroma) rows and columns inside them. That leaves room before and after the origin for kernels
// that read neighbours or filter taps around a block. Every benchmark builds its own Picture.
struct Picture
{
    std::vector<uint8_t> y, u, v;
    videosurface surf{};
    Picture() : y(128 * 128), u(64 * 64), v(64 * 64)
    {
        // A fixed seed gives every run, and the plain and vector versions of each kernel, the same
        // samples, so their timings are comparable.
        std::mt19937 rng(1);
        for (auto* p : {&y, &u, &v})
            for (auto& b : *p)
                b = uint8_t(rng());
        surf.stride_y = 128;
        surf.stride_uv = 64;
        // The origin is at row 32, column 32, of the 128-wide luma plane. That leaves 32 samples
        // before it and 96 after it in each direction.
        surf.y = y.data() + 32 * 128 + 32;
        surf.u = u.data() + 16 * 64 + 16;
        surf.v = v.data() + 16 * 64 + 16;
    }
};

// Times the reference-list chroma predictor with one fixed packed vector. The benchmark argument
// (4 or 8) is passed in the same position as in mc_chroma below, next to the 8. Output goes to cb
// and cr at a stride of 16.
void chroma(benchmark::State& state, h264_chroma_prediction_fn fn)
{
    Picture pic;
    // Only entry 0 is set; aggregate initialisation leaves the other fifteen null. The call below
    // uses index 0.
    videosurface* refs[16] = {&pic.surf};
    uint8_t cb[8 * 16], cr[8 * 16];
    const uint32_t mv = h264_pack_mv(13, -7, 0);
    for (auto _ : state) {
        fn(refs, 0, 16, 16, mv, cb, cr, 16, int(state.range(0)), 8);
        benchmark::DoNotOptimize(cb);
    }
}
BENCHMARK_CAPTURE(chroma, plain, h264_chroma_prediction_slow)->Arg(4)->Arg(8);
BENCHMARK_CAPTURE(chroma, ssse3, h264_chroma_prediction_ssse3)->Arg(4)->Arg(8);

// The decoder's chroma kernels on both planes of a block 8 rows high.
void mc_chroma(benchmark::State& state, h264_mc_chroma_fn fn, bool avx2)
{
    // zq_cpu_info runs before the capability bits are read. The same order is kept in every AVX2
    // check in this file.
    zq_cpu_info(nullptr);
    // On a processor without AVX2 the run is recorded as skipped and the kernel is never called.
    if (avx2 && !(zq_cpu_get_caps() & ZQ_CPU_CAP_AVX2)) {
        state.SkipWithError("no AVX2");
        return;
    }
    Picture pic;
    uint8_t cb[8 * 16], cr[8 * 16];
    for (auto _ : state) {
        // The kernel reads straight from the chroma planes at their stride of 64 and writes both
        // blocks at a stride of 16.
        fn(pic.surf.u, pic.surf.v, 64, cb, cr, 16, int(state.range(0)), 8, 5, 3);
        benchmark::DoNotOptimize(cb);
        benchmark::DoNotOptimize(cr);
    }
}
BENCHMARK_CAPTURE(mc_chroma, plain, h264_mc_chroma, false)->Arg(4)->Arg(8);
BENCHMARK_CAPTURE(mc_chroma, ssse3, h264_mc_chroma_ssse3, false)->Arg(4)->Arg(8);
// The AVX2 kernel is registered only with the argument 8.
BENCHMARK_CAPTURE(mc_chroma, avx2, h264_mc_chroma_avx2, true)->Arg(8);

// The decoder's luma block kernels: args fraction (4 * fy + fx) and width
// of a square block.
void mc_luma(benchmark::State& state, h264_mc_luma_fn fn, bool avx2)
{
    zq_cpu_info(nullptr);
    if (avx2 && !(zq_cpu_get_caps() & ZQ_CPU_CAP_AVX2)) {
        state.SkipWithError("no AVX2");
        return;
    }
    Picture pic;
    uint8_t dst[16 * 16];
    // The fraction f packs both quarter positions: fx = f & 3 and fy = f >> 2. For example, f = 6
    // gives fx 2 and fy 1.
    const int f = int(state.range(0)), w = int(state.range(1));
    for (auto _ : state) {
        fn(pic.surf.y, 128, dst, 16, w, w, f & 3, f >> 2);
        benchmark::DoNotOptimize(dst);
    }
}
// The fractions run from 1 to 15; fraction 0 is left out. Each fraction is timed at widths 8 and
// 16, which makes 30 runs per kernel.
BENCHMARK_CAPTURE(mc_luma, sse2, h264_mc_luma, false)->ArgsProduct({benchmark::CreateDenseRange(1, 15, 1), {8, 16}});
BENCHMARK_CAPTURE(mc_luma, avx2, h264_mc_luma_avx2, true)->ArgsProduct({benchmark::CreateDenseRange(1, 15, 1), {8, 16}});

void intra8x8(benchmark::State& state, h264_intra_nxn_fn fn)
{
    // The 8x8 block sits at row 8, column 8, of a 32-wide random area, so there are samples above
    // and to the left of it. The argument 0..8 selects the mode, and the four flags are all true.
    uint8_t area[32 * 32];
    std::mt19937 rng(2);
    for (auto& b : area)
        b = uint8_t(rng());
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(area + 8 * 32 + 8, 32, int(state.range(0)), true, true, true, true));
    }
}
BENCHMARK_CAPTURE(intra8x8, plain, h264_predict_intra_8x8_slow)->DenseRange(0, 8);
BENCHMARK_CAPTURE(intra8x8, ssse3, h264_predict_intra_8x8_ssse3)->DenseRange(0, 8);

void quantize(benchmark::State& state, h264_quantize_fn fn, int size)
{
    // A size of 16 gives 16 x 16 = 256 coefficients with a mask of 0xFFFF. A size of 64 gives 64 x
    // 1 coefficients with a mask of 1, because (1u << width) - 1 is built from width.
    const int width = size == 16 ? 16 : 1;
    std::vector<int16_t> src(size_t(size * width)), c(src.size());
    // The same multiplier and rounding are used at every position, and the quantiser argument 20
    // is constant, so only the input values differ between runs.
    std::vector<int16_t> m(size_t(size), 13107);
    std::vector<int32_t> r(size_t(size), 21845);
    std::mt19937 rng(3);
    // The inputs are uniform in -1000..1000 (rng() % 2001 gives 0..2000).
    for (auto& v : src)
        v = int16_t(int(rng() % 2001) - 1000);
    for (auto _ : state) {
        // c is refilled from src on every iteration, so each call sees the same input even if fn
        // writes its results into c. The copy is included in the timed loop.
        memcpy(c.data(), src.data(), src.size() * 2);
        benchmark::DoNotOptimize(fn(c.data(), width, m.data(), 20, (1u << width) - 1, true, r.data()));
    }
}
BENCHMARK_CAPTURE(quantize, plain_4x4_x16, h264_quantize_4x4_slow, 16);
BENCHMARK_CAPTURE(quantize, ssse3_4x4_x16, h264_quantize_4x4_ssse3, 16);
BENCHMARK_CAPTURE(quantize, plain_8x8, h264_quantize_8x8_slow, 64);
BENCHMARK_CAPTURE(quantize, ssse3_8x8, h264_quantize_8x8_ssse3, 64);

void scan4x4(benchmark::State& state, h264_block_scan_4x4_fn fn)
{
    // A sparse block: four nonzero coefficients among sixteen.
    int16_t c[16] = {5, 0, -2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    uint16_t words[16];
    int score;
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(c, 0, words, &score));
}
BENCHMARK_CAPTURE(scan4x4, plain, h264_block_scan_4x4_slow);
BENCHMARK_CAPTURE(scan4x4, ssse3, h264_block_scan_4x4_ssse3);

void luma(benchmark::State& state)
{
    Picture pic;
    videosurface* refs[16] = {&pic.surf};
    uint8_t dst[16 * 16];
    // As f runs from 0 to 15, the low two bits of the vector components go through all sixteen
    // combinations. For example, f = 9 packs (9, -6).
    const int f = int(state.range(0));
    for (auto _ : state) {
        h264_luma_prediction_slow(refs, 0, 16, 16, h264_pack_mv(8 + (f & 3), -8 + (f >> 2), 0), dst, 16, 16, 16);
        benchmark::DoNotOptimize(dst);
    }
}
BENCHMARK(luma)->DenseRange(0, 15);

void transforms(benchmark::State& state)
{
    int16_t c[16 * 16];
    // i % 37 - 18 keeps the starting coefficients in -18..18.
    for (int i = 0; i < 256; i++)
        c[i] = int16_t(i % 37 - 18);
    for (auto _ : state) {
        // All four transforms run in place on the same buffer. The 4x4 pair is passed 16 and the
        // 8x8 pair 4; 16 x 16 and 4 x 64 both make the buffer's 256 coefficients.
        h264_forward_transform_4x4(c, 16);
        h264_inverse_transform_4x4(c, 16);
        h264_forward_transform_8x8(c, 4);
        h264_inverse_transform_8x8(c, 4);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(transforms);

void sad_qpel(benchmark::State& state)
{
    Picture pic;
    alignas(16) uint8_t src[256];
    // A flat source block against random reference samples, so the SADs are nonzero.
    memset(src, 77, sizeof src);
    // The argument 0..15 picks the entry of the plain kernel table. The kernel is looked up once,
    // outside the timed loop.
    const h264_sad_qpel_fn fn = h264_sad_16x16_qpel_kernels[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(pic.surf.y, 128, src));
}
BENCHMARK(sad_qpel)->DenseRange(0, 15);

// The encoder's kernels over one random picture: the motion search's SADs
// and half planes, chroma prediction and the residual transform.
bool skip_without_avx2(benchmark::State& state, bool avx2)
{
    // Some plain kernels go through the dispatch table.
    h264_mem_init();
    // Returning true tells the caller to return at once; SkipWithError has already been recorded.
    zq_cpu_info(nullptr);
    if (avx2 && !(zq_cpu_get_caps() & ZQ_CPU_CAP_AVX2)) {
        state.SkipWithError("no AVX2");
        return true;
    }
    return false;
}

void sad_x4(benchmark::State& state, h264_sad_x4_fn fn, bool avx2)
{
    if (skip_without_avx2(state, avx2))
        return;
    Picture pic;
    alignas(32) uint8_t src[256];
    // The source block is 256 bytes copied from the u plane, so it differs from the luma area it
    // is compared with.
    memcpy(src, pic.u.data(), sizeof src);
    // Four candidates around the luma origin: the origin itself, one column right, three rows
    // down, and two rows down with five columns right.
    const uint8_t* p[4] = {pic.surf.y, pic.surf.y + 1, pic.surf.y + 128 * 3, pic.surf.y + 128 * 2 + 5};
    h264_sad_quad out[4];
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(p, 128, src, 0, out));
        // ClobberMemory keeps the writes into out from being optimised away, since only the return
        // value passes through DoNotOptimize.
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(sad_x4, plain, h264_sad_16x16_x4, false);
BENCHMARK_CAPTURE(sad_x4, ssse3, h264_sad_16x16_x4_ssse3, false);

// All sixteen phases per iteration.
void sad_qpel_set(benchmark::State& state, const h264_sad_qpel_fn* fns, bool avx2)
{
    if (skip_without_avx2(state, avx2))
        return;
    Picture pic;
    alignas(32) uint8_t src[256];
    memcpy(src, pic.u.data(), sizeof src);
    // Each iteration calls all sixteen phase kernels, kernel i at i columns right of the origin.
    // One iteration therefore costs sixteen SADs, against one per call in sad_qpel_phase.
    for (auto _ : state)
        for (int i = 0; i < 16; i++)
            benchmark::DoNotOptimize(fns[i](pic.surf.y + i, 128, src));
}
BENCHMARK_CAPTURE(sad_qpel_set, plain, h264_sad_16x16_qpel_kernels, false);
BENCHMARK_CAPTURE(sad_qpel_set, ssse3, h264_sad_16x16_qpel_ssse3, false);
BENCHMARK_CAPTURE(sad_qpel_set, avx2, h264_sad_16x16_qpel_avx2, true);

// One phase (the argument) per call.
void sad_qpel_phase(benchmark::State& state, const h264_sad_qpel_fn* fns, bool avx2)
{
    if (skip_without_avx2(state, avx2))
        return;
    Picture pic;
    alignas(32) uint8_t src[256];
    memcpy(src, pic.u.data(), sizeof src);
    // The kernel is chosen from the table by the argument before the timed loop, and every call
    // uses the same reference three columns right of the origin.
    const h264_sad_qpel_fn fn = fns[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(pic.surf.y + 3, 128, src));
}
BENCHMARK_CAPTURE(sad_qpel_phase, ssse3, h264_sad_16x16_qpel_ssse3, false)->DenseRange(0, 15);
BENCHMARK_CAPTURE(sad_qpel_phase, avx2, h264_sad_16x16_qpel_avx2, true)->DenseRange(0, 15);

using average_sad_fn = h264_sad_quad (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*);
void average_sad(benchmark::State& state, average_sad_fn fn, bool avx2)
{
    if (skip_without_avx2(state, avx2))
        return;
    Picture pic;
    alignas(32) uint8_t src[256];
    memcpy(src, pic.u.data(), sizeof src);
    // The two references are three columns apart on the same luma rows, both at stride 128, and
    // both are compared with the same source block.
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(pic.surf.y, 128, pic.surf.y + 3, 128, src));
}
BENCHMARK_CAPTURE(average_sad, plain, h264_encoder_average_sad_16x16_slow, false);
BENCHMARK_CAPTURE(average_sad, ssse3, h264_encoder_average_sad_16x16_ssse3, false);

using sad_fn = uint32_t (*)(const uint8_t*, int, const uint8_t*, int);
void sad_16x16(benchmark::State& state, sad_fn fn, bool avx2)
{
    if (skip_without_avx2(state, avx2))
        return;
    Picture pic;
    // Luma at stride 128 is compared with the u plane at stride 64. The 16x16 block from the
    // chroma origin ends at row and column 32 of that 64x64 plane.
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(pic.surf.y, 128, pic.surf.u, 64));
}
BENCHMARK_CAPTURE(sad_16x16, plain, h264_encoder_sad_16x16_slow, false);
BENCHMARK_CAPTURE(sad_16x16, ssse3, h264_encoder_sad_16x16_ssse3, false);

using half_planes_fn = void (*)(const uint8_t*, int, int, h264_encoder_half_planes*);
// Arg: the mask of planes.
void half_planes(benchmark::State& state, half_planes_fn fn, bool avx2)
{
    if (skip_without_avx2(state, avx2))
        return;
    Picture pic;
    h264_encoder_half_planes planes;
    for (auto _ : state) {
        // The argument is passed as the plane mask. It is 7 for all kernels, while 1 and 2 are
        // timed only for the vector versions.
        fn(pic.surf.y, 128, int(state.range(0)), &planes);
        benchmark::DoNotOptimize(planes.j);
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(half_planes, plain, h264_encoder_half_planes_slow, false)->Arg(7);
BENCHMARK_CAPTURE(half_planes, ssse3, h264_encoder_half_planes_ssse3, false)->Arg(1)->Arg(2)->Arg(7);
BENCHMARK_CAPTURE(half_planes, avx2, h264_encoder_half_planes_avx2, true)->Arg(1)->Arg(2)->Arg(7);

using chroma_8x8_fn = void (*)(const uint8_t*, int, int, int, uint8_t*, int);
void chroma_8x8(benchmark::State& state, chroma_8x8_fn fn, bool avx2)
{
    if (skip_without_avx2(state, avx2))
        return;
    Picture pic;
    alignas(16) uint8_t dst[8 * 16];
    for (auto _ : state) {
        // The chroma area comes from the u plane at stride 64 with the fixed arguments 3 and 5,
        // and is written to dst at a stride of 16.
        fn(pic.surf.u, 64, 3, 5, dst, 16);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(chroma_8x8, plain, h264_encoder_chroma_8x8_slow, false);
BENCHMARK_CAPTURE(chroma_8x8, ssse3, h264_encoder_chroma_8x8_ssse3, false);

using transform_blocks_fn = void (*)(const uint8_t*, int, const uint8_t*, int, int, int16_t (*)[16]);
// Arg: the area's size (8 or 16).
void transform_blocks(benchmark::State& state, transform_blocks_fn fn, bool avx2)
{
    if (skip_without_avx2(state, avx2))
        return;
    Picture pic;
    alignas(32) int16_t blocks[16][16];
    for (auto _ : state) {
        // The residual is taken between the luma area at stride 128 and the u area at stride 64.
        // The argument gives the area's size, and the coefficients go into blocks.
        fn(pic.surf.y, 128, pic.surf.u, 64, int(state.range(0)), blocks);
        benchmark::DoNotOptimize(blocks);
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(transform_blocks, plain, h264_encoder_transform_blocks_slow, false)->Arg(8)->Arg(16);
BENCHMARK_CAPTURE(transform_blocks, ssse3, h264_encoder_transform_blocks_ssse3, false)->Arg(8)->Arg(16);
BENCHMARK_CAPTURE(transform_blocks, avx2, h264_encoder_transform_blocks_avx2, true)->Arg(8)->Arg(16);

using transform_quantise_fn = uint32_t (*)(const uint8_t*, int, const uint8_t*, int, const h264_encoder_quantiser*,
                                           int16_t (*)[16]);
void transform_quantise(benchmark::State& state, transform_quantise_fn fn, bool avx2)
{
    if (skip_without_avx2(state, avx2))
        return;
    Picture pic;
    h264_encoder_quantiser q;
    int multiplier[16];
    int32_t rounding[16];
    for (int i = 0; i < 16; i++) {
        // The multiplier depends on the column i & 3 only: 13107, 11107, 9107 and 7107 in turn.
        multiplier[i] = 13107 - 2000 * (i & 3);
        // 65536 / 6 is 10922 in integer division, the same at every position.
        rounding[i] = 65536 / 6;
    }
    // The quantiser is set up once, outside the timed loop, and is only read by the kernels.
    h264_encoder_quantiser_set(&q, multiplier, 19, rounding);
    alignas(32) int16_t levels[16][16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(pic.surf.y, 128, pic.surf.u, 64, &q, levels));
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(transform_quantise, plain, h264_encoder_transform_quantise_16x16_slow, false);
BENCHMARK_CAPTURE(transform_quantise, ssse3, h264_encoder_transform_quantise_16x16_ssse3, false);
BENCHMARK_CAPTURE(transform_quantise, avx2, h264_encoder_transform_quantise_16x16_avx2, true);

using transform_quantise_ac_fn = uint32_t (*)(const uint8_t*, int, const uint8_t*, int, int,
                                              const h264_encoder_quantiser*, int16_t*, int16_t (*)[16]);
// Arg: the area's size (8 or 16).
void transform_quantise_ac(benchmark::State& state, transform_quantise_ac_fn fn, bool avx2)
{
    if (skip_without_avx2(state, avx2))
        return;
    Picture pic;
    h264_encoder_quantiser q;
    int multiplier[16];
    int32_t rounding[16];
    for (int i = 0; i < 16; i++) {
        multiplier[i] = 13107 - 2000 * (i & 3);
        // The rounding here is 65536 / 3 = 21845, twice that of transform_quantise above.
        rounding[i] = 65536 / 3;
    }
    h264_encoder_quantiser_set(&q, multiplier, 19, rounding);
    alignas(32) int16_t levels[16][16];
    int16_t dc[16];
    for (auto _ : state) {
        // dc receives the area's DC values separately from the AC levels.
        benchmark::DoNotOptimize(fn(pic.surf.y, 128, pic.surf.u, 64, int(state.range(0)), &q, dc, levels));
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(transform_quantise_ac, plain, h264_encoder_transform_quantise_ac_slow, false)->Arg(8)->Arg(16);
BENCHMARK_CAPTURE(transform_quantise_ac, ssse3, h264_encoder_transform_quantise_ac_ssse3, false)->Arg(8)->Arg(16);
BENCHMARK_CAPTURE(transform_quantise_ac, avx2, h264_encoder_transform_quantise_ac_avx2, true)->Arg(8)->Arg(16);

using add_dc_fn = void (*)(uint8_t*, int, int, const int16_t*);
// Arg: the area's size (8 or 16).
void add_dc(benchmark::State& state, add_dc_fn fn, bool avx2)
{
    if (skip_without_avx2(state, avx2))
        return;
    Picture pic;
    int16_t dc[16];
    // The DC values go from -700 (i = 0) to 755 (i = 15) in steps of 97.
    for (int i = 0; i < 16; i++)
        dc[i] = int16_t(i * 97 - 700);
    for (auto _ : state) {
        // The kernel writes into the picture's luma plane in place, on every iteration.
        fn(pic.surf.y, 128, int(state.range(0)), dc);
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(add_dc, plain, h264_encoder_add_dc_slow, false)->Arg(8)->Arg(16);
BENCHMARK_CAPTURE(add_dc, ssse3, h264_encoder_add_dc_ssse3, false)->Arg(8)->Arg(16);
BENCHMARK_CAPTURE(add_dc, avx2, h264_encoder_add_dc_avx2, true)->Arg(16);

// Decisions under a handful of contexts over random data: bins per second.
void cabac_bins(benchmark::State& state)
{
    // One MiB of random bytes serves as the arithmetic-coded stream.
    std::vector<uint8_t> data(1 << 20);
    std::mt19937 rng(4);
    for (auto& b : data)
        b = uint8_t(rng());
    // Eight context states, used in turn by i & 7. The state at index 7 is not used by the loop,
    // because every eighth bin takes the equal-probability path instead.
    uint8_t ctx[8] = {20, 41, 60, 81, 100, 7, 30, 90};
    int64_t bins = 0;
    for (auto _ : state) {
        // A fresh decoder starts at position 0 on each iteration, so every iteration decodes the
        // same bin sequence. The context states, however, carry over from earlier iterations.
        DecodingEnvironment de{};
        int32_t position = 0;
        arideco_start_decoding(&de, int(data.size()) - 8, data.data(), 0, &position);
        uint32_t sum = 0;
        for (int i = 0; i < 100000; i++)
            sum += (i & 7) == 7 ? biari_decode_symbol_eq_prob(&de) : biari_decode_symbol(&de, &ctx[i & 7]);
        benchmark::DoNotOptimize(sum);
        bins += 100000;
    }
    // kIsRate divides the bin count by the run's time, which gives bins per second.
    state.counters["bins_per_second"] = benchmark::Counter(double(bins), benchmark::Counter::kIsRate);
}
BENCHMARK(cabac_bins);

} // namespace
