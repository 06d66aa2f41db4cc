// The fast scaler: four horizontal taps at 32 phases and two rows at 32
// levels folded into signed 8-bit weights, so that one byte shuffle and one
// multiply-add per row produce a destination sample's sum.
#include "media/video/scale/scale_fast.h"
#include "media/video/scale/scale_reduce.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "common/include/zq_lock/zq_lock.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/include/media_marker.h"
#include "media/media_common/misc/zq_cpu_info.h"
#include "media/media_common/zq_media_util/zq_media_util.h"
#include "media/media_common/zq_media_util/zq_packed_parameters.h"
#include "media/video/scale/scale_coeffs.h"
#include "media/video/scale/scale_job.h"
#include "media/video/scale/scale_methods.h"

#define SF_ASSERT_TEXT(expr, text) \
    ((expr) ? (void)0 : zq_fatal_assert_fail(text, "media/video/scale/scale_fast", __LINE__, __PRETTY_FUNCTION__))

namespace {

// Each slot holds one reference to a set. Steps whose bits 10 to 17 agree share a slot, and so
// share whatever set is stored in it.
scale_set_t* g_slots[256];
zq_lock_t g_lock;
std::once_flag g_lock_once;
// Null means the row routine is picked per plane call from the CPU capabilities.
std::atomic<scale_fast_rows_fn> g_row{nullptr};

zq_lock_t* cache_lock()
{
    std::call_once(g_lock_once, [] { zq_lock_init(&g_lock, "scale set cache"); });
    return &g_lock;
}

// Scales the four weights by t, rounds them to signed bytes in 64ths, and then moves up to four
// units towards round(64t). Since round(64(31 - l)/31) + round(64l/31) is 64, as with 33 + 31 at l
// = 15, a top and bottom pair whose targets are both reached sums to 64.
void quantise_quad(int8_t* out, const float* c, float t)
{
    int q[4];
    for (int n = 0; n < 4; n++) {
        int v = int(std::floor(c[n] * t * 64.0f + 0.5f));
        q[n] = v < -128 ? -128 : (v > 127 ? 127 : v);
    }
    const int target = int(t * 64.0f + 0.5f);
    for (int step = 0; step < 4; step++) {
        const int sum = q[0] + q[1] + q[2] + q[3];
        if (sum == target)
            break;
        const int s = sum < target ? 1 : -1;
        int best = -1;
        float best_e = 0;
        for (int n = 0; n < 4; n++) {
            const int nv = q[n] + s;
            // An adjustment that would leave the int8 range is not considered.
            if (nv == -129 || nv == 128)
                continue;
            float e = std::fabs(float(nv) - c[n] * t * 64.0f);
            // The middle taps' errors count for less, so those taps take the correction first.
            if (n == 1 || n == 2)
                e *= 0.75f;
            if (n == 0 && e >= 1000.0f)
                continue;
            if (best < 0 || e < best_e) {
                best = n;
                best_e = e;
            }
        }
        // When no tap can move, the sum is left off target.
        if (best < 0)
            break;
        q[best] += s;
    }
    for (int n = 0; n < 4; n++)
        out[n] = int8_t(q[n]);
}

inline uint8_t sat8(int v)
{
    return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline int sat16(int v)
{
    return v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
}

} // namespace

void create_shuffle(uint8_t* pattern, float phase, float ratio)
{
    for (int k = 0; k < 4; k++) {
        // Sample k of a group of four reads the source bytes io to io + 3 counted from the group's
        // base. For example, at ratio 2 and phase 16, io is 0, 2, 4 and 6. The assertion keeps
        // each window within 16 bytes.
        const int io = int(phase / 32.0f + float(k) * ratio);
        SF_ASSERT_TEXT((io >= 0) && (io + 3 < 16), "(io>=0)&&(io<16)");
        for (int b = 0; b < 4; b++)
            pattern[4 * k + b] = uint8_t(io + b);
    }
}

scale_set_t* create_scale_set(int ratio)
{
    auto* set = static_cast<scale_set_t*>(zq_calloc(sizeof(scale_set_t), "scale set"));
    SF_ASSERT_TEXT(set, "ss");
    const float r = float(ratio) / 65536.0f;
    for (int p = 0; p < 32; p++)
        create_shuffle(set->shuffle[p], float(p), r);
    // Level i carries the weights scaled by i/31. Together with the shuffles, this gives 32 levels
    // by 32 phases by four samples by four taps.
    for (int i = 0; i < 32; i++) {
        const float t = float(i) / 31.0f;
        for (int p = 0; p < 32; p++)
            for (int k = 0; k < 4; k++)
                quantise_quad(&set->weights[i][p][4 * k],
                              get_one_base_coefficient(float(k) * r + float(p) / 32.0f, uint32_t(ratio)), t);
    }
    set->ratio = uint32_t(ratio);
    // This count is the creating thread's reference. get_scale_set adds a second reference for the
    // slot when it stores the set.
    set->reference_count = 1;
    media_marker_init(&set->marker);
    return set;
}

void release_scale_set(scale_set_t* set)
{
    // fetch_sub returns the old count, so 1 means this call dropped the last reference.
    if (std::atomic_ref<int32_t>(set->reference_count).fetch_sub(1) == 1) {
        media_marker_destroy(&set->marker, "none");
        zq_free(set);
    }
}

scale_set_t* get_scale_set(int ratio)
{
    const int slot = (ratio >> 10) & 0xff;
    zq_lock_t* lock = cache_lock();
    for (;;) {
        zq_lock(lock);
        scale_set_t* set = g_slots[slot];
        if (set != nullptr) {
            // The count is raised while the lock is held. A concurrent flush, which releases slot
            // references under the same lock, therefore cannot free the set first.
            std::atomic_ref<int32_t>(set->reference_count).fetch_add(1);
            zq_unlock(lock);
            media_marker_check(&set->marker, "none");
            return set;
        }
        zq_unlock(lock);
        // The set is built with the lock released. If another thread fills the slot in the
        // meantime, the new set is freed and the loop takes the stored one.
        scale_set_t* fresh = create_scale_set(ratio);
        zq_lock(lock);
        if (g_slots[slot] == nullptr) {
            g_slots[slot] = fresh;
            std::atomic_ref<int32_t>(fresh->reference_count).fetch_add(1);
            zq_unlock(lock);
            return fresh;
        }
        zq_unlock(lock);
        release_scale_set(fresh);
    }
}

void scale_fast_flush()
{
    zq_lock_t* lock = cache_lock();
    zq_lock(lock);
    // Drops only the slots' own references. Sets still held by running scalers survive until those
    // scalers release them.
    for (scale_set_t*& set : g_slots) {
        if (set != nullptr)
            release_scale_set(set);
        set = nullptr;
    }
    zq_unlock(lock);
}

void scale_fast_row_plain(const scale_set_t* set, const uint8_t* top, const uint8_t* bottom, int sw, int level,
                          int32_t x0, int32_t xs, uint8_t* out, int dw)
{
    // Phase and base are taken from the first sample of each group of four. The other three
    // samples reach their source bytes through the shuffle offsets.
    for (int g = 0; 4 * g < dw; g++) {
        const int32_t X = x0 + 4 * g * xs;
        const int p = (X >> 11) & 31;
        const int base = (X >> 16) - 1;
        // The top row uses level 31 - level and the bottom row uses level. At level 0 the bottom
        // weights target 0, so only the top row counts.
        const int8_t* wt = set->weights[31 - level][p];
        const int8_t* wb = set->weights[level][p];
        for (int k = 0; k < 4 && 4 * g + k < dw; k++) {
            const int io = set->shuffle[p][4 * k];
            int pairs = 0;
            for (int h = 0; h < 2; h++) {
                int st = 0, sb = 0;
                for (int b = 2 * h; b < 2 * h + 2; b++) {
                    int c = base + io + b;
                    c = c < 0 ? 0 : (c > sw - 1 ? sw - 1 : c);
                    st += top[c] * wt[4 * k + b];
                    sb += bottom[c] * wb[4 * k + b];
                }
                // Each two-tap sum is saturated to 16 bits before it is added.
                pairs += sat16(st) + sat16(sb);
            }
            // The weights of both rows total 64, so adding 32 and shifting by 6 rounds to the
            // nearest integer.
            out[4 * g + k] = sat8((pairs + 32) >> 6);
        }
    }
}

void scale_fast_set_row_routine(scale_fast_rows_fn fn)
{
    g_row.store(fn);
}

void scale_plane_fast(scale_data_t* data, const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds)
{
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
        return;
    const int32_t xs = int32_t((int64_t(sw) * 65536 + dw / 2) / dw);
    zq_media_assertf(xs < XX_FACT_MAX, "xx_fact<XX_FACT_MAX");
    // The destination width, rounded down to a multiple of 8, must fit within the stride.
    zq_media_assertf(((dw - 1) & ~7) <= ds, "dwr<=ds");
    const int32_t ys = int32_t((int64_t(sh) * 65536 + dh / 2) / dh);
    // xo and yo are in 256ths of a step. The default of 128 gives xs/2 - 0.5, the same centring
    // the cubic scaler uses.
    const int32_t x0 = ((data->xo * xs) >> 8) - 0x8000;
    const int32_t y0 = ((data->yo * ys) >> 8) - 0x8000;
    // The set is held for this plane only and released after the last row.
    scale_set_t* set = get_scale_set(xs);
    scale_fast_rows_fn row = g_row.load();
    if (row == nullptr)
        row = (zq_cpu_get_caps() & ZQ_CPU_CAP_SSSE3) ? scale_fast_row_ssse3 : scale_fast_row_plain;
    for (int j = 0; j < dh; j++) {
        const int32_t y = y0 + j * ys;
        // The two source rows are clamped to the picture, and level is the vertical fraction in
        // 32nds.
        int top = y >> 16, bottom = top + 1;
        top = top < 0 ? 0 : (top > sh - 1 ? sh - 1 : top);
        bottom = bottom < 0 ? 0 : (bottom > sh - 1 ? sh - 1 : bottom);
        row(set, s + top * ss, s + bottom * ss, sw, (y >> 11) & 31, x0, xs, d + j * ds, dw);
    }
    release_scale_set(set);
}

namespace {

void fast_plane(const scale_job_data* job, const uint8_t* s, int sw, int sh, int ss, uint8_t* d, int dw, int dh, int ds)
{
    scale_data_t data{job->xo, job->yo};
    scale_plane_fast(&data, s, sw, sh, ss, d, dw, dh, ds);
}

work_function_return_t scale_fast_yuv420_async(uint8_t* data, int)
{
    const auto* job = reinterpret_cast<const scale_job_data*>(data);
    SF_ASSERT_TEXT(job->src->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420, "surf->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV420");
    SF_ASSERT_TEXT(job->dest->fmt == VIDEOSURFACE_PIXEL_FORMAT_YUV420, "dest->fmt==VIDEOSURFACE_PIXEL_FORMAT_YUV420");
    return scale_job_run(data, fast_plane);
}

} // namespace

videosurface_t* scale_fast(videosurface_t* surf, int w, int h, const char* params)
{
    if ((surf->metadata.flags & VIDEOSURFACE_METADATA_OVERLAY_IMAGE) || w == 0 || h == 0 || surf->pad < 32 ||
        surf->fmt != VIDEOSURFACE_PIXEL_FORMAT_YUV420 || (zq_cpu_get_caps() & 0x210u) == 0)
        return nullptr;
    // These quotients are the 16.16 steps. A step above 0x2FFFF on either axis means a reduction
    // of 3:1 or more, and such requests are declined.
    if ((int64_t(surf->height) << 16) / h > 0x2FFFF || (int64_t(surf->width) << 16) / w > 0x2FFFF)
        return nullptr;
    // Its two rows vertically alias beyond 2:1: the area reduction serves those.
    if (scale_reduce_wanted(surf->width, surf->height, w, h))
        return nullptr;
    // The plane routine rounds its step: luma and the half-size chroma planes
    // (narrow destinations) must stay below a ratio of 3 after rounding too.
    if ((int64_t(surf->width) * 65536 + w / 2) / w >= XX_FACT_MAX)
        return nullptr;
    // The chroma planes are checked at half size. A destination chroma width of 0 is skipped to
    // avoid dividing by zero.
    const int cw = surf->width >> 1, dcw = w >> 1;
    if (dcw > 0 && (int64_t(cw) * 65536 + dcw / 2) / dcw >= XX_FACT_MAX)
        return nullptr;
    // 128 centres the sampling. Each packed parameter may replace one offset.
    int16_t xo = 128, yo = 128;
    if (params != nullptr) {
        parse_packed_parameter_string_s16(params, "scale_fast_xo", &xo);
        parse_packed_parameter_string_s16(params, "scale_fast_yo", &yo);
    }
    return scale_job_start(surf, w, h, scale_fast_yuv420_async, xo, yo);
}
