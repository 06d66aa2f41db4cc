/*
 * Turns bitrate settings and frame timing into a QP for each frame and each superblock, keeping
 * all state in one h264_encoder_ratecontrol_t. For each frame, add_bits runs first and sets
 * bits_per_frame and the buffer levels that start_frame reads. Then come start_frame, start_slice
 * and slice for each slice, and superblock_start then superblock_end for each superblock.
 * end_frame then folds the updated superblock models into the slot sums that the next start_frame
 * uses. record_frame_bits and remove_bits debit the transmit credit, and save_row and restore_row
 * let a slice be coded again.
 */
#include "media/video/h264/h264_encoder_ratecontrol.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/misc/media_decisions.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_mem.h"

namespace {

// Category and severity passed to zq_media_logf for this file's warnings.
constexpr int kLogVideo = 4;
constexpr int kLogWarning = 2;
// Natural logarithm of 1.12: one QP step of the model.
constexpr double kLogStep = 0.1133286895644778;
// 0.1 as the single-precision value the model works with.
constexpr double kTenth = double(0.1f);

// Target and maximum transmit credit, counted in frames of bits_per_frame.
struct buffer_spec
{
    double target_frames;
    double max_frames;
};
// Indexed by buffer_mode. For example, with bits_per_frame 33300, mode 0 gives a target of 99900
// and a maximum of 166500 bits.
constexpr buffer_spec kBufferSpec[2] = {{3, 5}, {9, 15}};

// [variant][frame-rate class][layer count - 1][slot]; slot 0 is the IDR entry.
constexpr double kLayerTable[2][3][4][H264_RC_SLOTS] = {
    {
        {{2.0, 1.0}, {2.0, 1.68, 0.32}, {2.0, 1.5, 0.7, 0.3}, {2.0, 2.0, 1.0, 0.7, 0.3}},
        {{2.0, 1.0}, {2.0, 1.4, 0.6}, {2.0, 1.5, 0.7, 0.3}, {2.0, 2.0, 1.0, 0.7, 0.3}},
        {{2.0, 1.0}, {2.0, 1.25, 0.75}, {2.0, 1.5, 0.7, 0.3}, {2.0, 2.0, 1.0, 0.7, 0.3}},
    },
    {
        {{2.0, 1.0}, {2.0, 1.68, 0.32}, {2.0, 1.5, 0.7, 0.3}, {2.0, 2.0, 1.0, 0.7, 0.3}},
        {{2.0, 1.0}, {2.0, 1.43, 0.57}, {2.0, 1.5, 0.55, 0.45}, {2.0, 2.0, 1.1, 0.65, 0.45}},
        {{2.0, 1.0}, {2.0, 1.25, 0.75}, {2.0, 1.5, 0.7, 0.3}, {2.0, 2.0, 1.0, 0.7, 0.3}},
    },
};

// Starting per-slot model (estimated bits at QP 0) given to every superblock of a new table.
constexpr double kInitialModel[H264_RC_SLOTS] = {44117.0, 5514.625, 4411.7, 4411.7, 4411.7};

bool fixed_mode(const h264_encoder_ratecontrol_t* rc)
{
    return rc->fixed_qp != 0;
}

// Clearing the pointer lets start_frame see that it must rebuild, and lets superblock_end and
// end_frame see that there is no table.
void free_table(h264_encoder_ratecontrol_t* rc)
{
    h264_enc_mem_free(rc->mb_data);
    rc->mb_data = nullptr;
}

// Derives the macroblock and superblock grids and seeds every model and slot sum. For example,
// 1280x720 with superblock_width 4 gives 80x45 macroblocks, 20 superblocks per row and 900
// superblocks. Slot frame counts and stats are reset too, so the learning schedule in start_frame
// starts over.
void build_table(h264_encoder_ratecontrol_t* rc, uint32_t width, uint32_t height, int superblock_width)
{
    zq_media_assertf((width >= 16) && (height >= 16), "(w>=16)&&(h>=16)");
    zq_media_assertf(superblock_width >= 1, "superblock_width>=1");
    free_table(rc);
    rc->width = width;
    rc->height = height;
    rc->mb_width = (width + 15) / 16;
    rc->mb_height = (height + 15) / 16;
    rc->superblock_width = superblock_width;
    // Rounds up, so a row of 81 macroblocks in superblocks of 4 gives 21, the last one being 1
    // macroblock wide.
    rc->superblocks_per_row = int32_t((rc->mb_width + uint32_t(superblock_width) - 1) / uint32_t(superblock_width));
    rc->superblock_count = rc->superblocks_per_row * int32_t(rc->mb_height);
    rc->mb_data = static_cast<rc_superblock_data*>(
        h264_enc_mem_calloc(int(sizeof(rc_superblock_data)) * rc->superblock_count));
    zq_media_assertf(rc->mb_data != 0, "rc->mb_data!=0");
    const double weight = double(1.0f / float(rc->superblock_count));
    for (int i = 0; i < rc->superblock_count; i++) {
        rc->mb_data[i].weight = weight;
        for (int s = 0; s < H264_RC_SLOTS; s++)
            rc->mb_data[i].model[s] = kInitialModel[s];
    }
    for (int s = 0; s < H264_RC_SLOTS; s++) {
        // Keeps each slot sum equal to the sum of its superblock models, which start_frame needs
        // so the weights add up to 1.
        rc->layer_model_sum[s] = rc->superblock_count * kInitialModel[s];
        rc->layer_frame_count[s] = 0;
        rc->layer_stats[s] = rc_layer_stats{};
    }
}

// x must be a superblock boundary or the row's macroblock width. The second case is the end of a
// partial last superblock; for example, x 81 passes with width 4 although 81 % 4 is 1.
void check_grid(const h264_encoder_ratecontrol_t* rc, int x, int y, const char* what)
{
    const bool on_grid = uint32_t(x) == rc->mb_width || (rc->superblock_width > 0 && x % rc->superblock_width == 0);
    zq_media_assertf(x >= 0 && on_grid, "h264rc bad superblock %s %d,%d w=%d bsz=%d\n", what, x, y,
                     int(rc->mb_width), rc->superblock_width);
}

} // namespace

// Returns nullptr if allocation fails. The calloc leaves fixed_qp 0 (rate control active), mb_data
// null and buffer_mode 0.
h264_encoder_ratecontrol_t* h264_encoder_ratecontrol_create(rtp_packet_builder* packet_builder, const char* name)
{
    auto* rc = static_cast<h264_encoder_ratecontrol_t*>(h264_enc_mem_calloc(int(sizeof(h264_encoder_ratecontrol_t))));
    if (rc == nullptr)
        return nullptr;
    rc->packet_builder = packet_builder;
    rc->name = name != nullptr ? name : "h264";
    rc->average_frame_interval = 0.0333;
    rc->base_qp = 47;
    rc->configured_target_bitrate = 1000000;
    rc->layer_count = 1;
    // qp_scale[q] = 1.12^q for q from 0 to 55; superblock_end multiplies coded bits by it to
    // express them at QP 0.
    for (int q = 0; q < 56; q++)
        rc->qp_scale[q] = double(powf(1.12f, float(q)));
    return rc;
}

void h264_encoder_ratecontrol_destroy(h264_encoder_ratecontrol_t* rc)
{
    if (rc == nullptr)
        return;
    free_table(rc);
    h264_enc_mem_free(rc);
}

// A zero target_bitrate keeps the previous one. An idr_quality above 2 or a buffer_mode above 1 is
// logged and leaves the earlier values. fixed_qp is always taken.
void h264_encoder_ratecontrol_configure(h264_encoder_ratecontrol_t* rc, const video_encoder_ratecontrol_parameters_t* p)
{
    rc->fixed_qp = p->fixed_qp;
    if (p->target_bitrate != 0)
        rc->configured_target_bitrate = p->target_bitrate;
    if (p->idr_quality <= 2) {
        rc->idr_quality = p->idr_quality;
        rc->idr_multiplier_override = p->idr_multiplier_override != 0;
        rc->idr_multiplier_percent = p->idr_multiplier_percent;
    } else {
        zq_media_logf(kLogVideo, kLogWarning, "%s ignoring invalid idr quality : %u", rc->name,
                      unsigned(p->idr_quality));
    }
    if (p->buffer_mode <= 1)
        rc->buffer_mode = p->buffer_mode;
    else
        zq_media_logf(kLogVideo, kLogWarning, "%s ignoring invalid buffer mode : %u", rc->name,
                      unsigned(p->buffer_mode));
}

void h264_encoder_ratecontrol_set_bitrate(h264_encoder_ratecontrol_t* rc, uint32_t bitrate, uint32_t fixed_qp)
{
    rc->fixed_qp = fixed_qp;
    if (bitrate != 0)
        rc->configured_target_bitrate = bitrate;
}

// Only the count and variant are stored; they select the kLayerTable row in start_frame.
void h264_encoder_ratecontrol_configure_layers(h264_encoder_ratecontrol_t* rc, uint32_t layer_count, bool variant)
{
    zq_media_assertf(layer_count >= 1 && layer_count <= 4, "h264rc layer count %u", unsigned(layer_count));
    rc->layer_count = layer_count;
    rc->layer_table_variant = variant;
}

// start_frame resets this to 0, so it must be set again after each start_frame to take effect.
void h264_encoder_ratecontrol_set_max_bits_per_slice(h264_encoder_ratecontrol_t* rc, double bits)
{
    rc->max_bits_per_slice = bits;
}

// With the override, percent / 100 is clamped to 0..10, so 350 gives 3.5 and 2000 gives 10.
// Otherwise idr_quality 0 gives 2.5, 1 gives 7.0 and 2 gives 0.
double h264_encoder_ratecontrol_idr_multiplier_offset(const h264_encoder_ratecontrol_t* rc)
{
    if (rc->idr_multiplier_override) {
        const double v = double(rc->idr_multiplier_percent) / 100.0;
        return v <= 0 ? 0.0 : (v > 10 ? 10.0 : v);
    }
    switch (rc->idr_quality) {
    case 0:
        return 2.5;
    case 1:
        return 7.0;
    default:
        return 0.0;
    }
}

double h264_encoder_ratecontrol_layer_multiplier(bool variant, int frame_rate_class, uint32_t layer_count, int slot)
{
    zq_media_assertf(frame_rate_class >= 0 && frame_rate_class <= 2 && layer_count >= 1 && layer_count <= 4 &&
                         slot >= 0 && slot < H264_RC_SLOTS,
                     "h264rc layer table %d %u %d", frame_rate_class, unsigned(layer_count), slot);
    // Entries beyond those listed in kLayerTable are zero, so for example layer_count 1 with slot
    // 2 returns 0.0.
    return kLayerTable[variant ? 1 : 0][frame_rate_class][layer_count - 1][slot];
}

int h264_encoder_ratecontrol_frame_rate_class(uint32_t frame_period_ticks)
{
    // Longer periods give a higher class: above 3649 ticks gives 2, 1825 to 3649 gives 1, and
    // anything shorter gives 0.
    if (frame_period_ticks > 3649)
        return 2;
    if (frame_period_ticks > 1824)
        return 1;
    return 0;
}

void h264_encoder_ratecontrol_add_bits(h264_encoder_ratecontrol_t* rc, double interval, int throttle_level,
                                       bool cap_active, uint32_t cap_bitrate)
{
    // The effective rate c is the lowest of the configured rate, the throttle level's maximum and
    // an active cap. capped records whether a limit lowered it.
    double c = rc->configured_target_bitrate;
    bool capped = false;
    if (throttle_level != 0) {
        const double level_max = media_decisions_max_bitrate_by_throttle_level(throttle_level);
        if (level_max < c) {
            c = level_max;
            capped = true;
        }
    }
    if (cap_active && double(cap_bitrate) < c) {
        c = cap_bitrate;
        capped = true;
    }

    // The sample is capped at five times the average. For example, with an average of 0.0333 s, a
    // 1 s gap counts as 0.1665 s and moves the average to 0.04662 s.
    const double sample = std::min(interval, 5 * rc->average_frame_interval);
    rc->average_frame_interval = 0.9 * rc->average_frame_interval + 0.1 * sample;
    rc->bits_per_frame = rc->average_frame_interval * c;

    const buffer_spec& spec = kBufferSpec[rc->buffer_mode <= 1 ? rc->buffer_mode : 0];
    const double target = spec.target_frames * rc->bits_per_frame;
    const double maximum = spec.max_frames * rc->bits_per_frame;

    // Until end_frame has completed a frame in slot 0, the credit is reset to the target on every
    // call.
    if (rc->layer_stats[0].frames == 0) {
        rc->buffer_fullness = target;
    } else if (std::fabs(c - rc->current_target_bitrate) > kTenth && !capped) {
        const double low = std::trunc(target / 2);
        const double high = std::trunc(target);
        rc->buffer_fullness = std::clamp(std::trunc(rc->buffer_fullness), low, high);
    } else {
        // Credit grows by the capped interval times the effective rate.
        rc->buffer_fullness += sample * c;
    }
    rc->buffer_fullness = std::min(rc->buffer_fullness, maximum);
    rc->current_target_bitrate = c;
    rc->target_buffer_level = target;
    rc->max_buffer_level = maximum;
}

void h264_encoder_ratecontrol_record_frame_bits(h264_encoder_ratecontrol_t* rc, double bits)
{
    if (rc == nullptr)
        return;
    rc->buffer_fullness -= bits;
    rc->recorded_frame_bits += bits;
}

void h264_encoder_ratecontrol_remove_bits(h264_encoder_ratecontrol_t* rc, double bits)
{
    if (rc == nullptr)
        return;
    // For example, with a configured rate of 1e6 the floor is -500000. A credit of 100000 minus
    // 800000 bits stops at -500000, and a credit of -600000 stays at -600000.
    const double floor = -rc->configured_target_bitrate / 2;
    // Never below the floor on account of these bits, never raised either.
    rc->buffer_fullness = std::max(rc->buffer_fullness - bits, std::min(rc->buffer_fullness, floor));
}

void h264_encoder_ratecontrol_start_frame(h264_encoder_ratecontrol_t* rc, uint32_t width, uint32_t height, bool idr,
                                          bool /*repair*/, bool latency_tolerant, bool high_quality, int layer,
                                          bool previous_low_quality, int superblock_width, uint32_t frame_period)
{
    rc->frame_mb_width = (width + 15) / 16;
    rc->recorded_frame_bits = 0;
    rc->max_bits_per_slice = 0;
    rc->frame_bits = 0;
    const int rate_class = h264_encoder_ratecontrol_frame_rate_class(frame_period);

    // Fixed QP frees any table, so models learned earlier are rebuilt from the start when rate
    // control resumes. For example, fixed_qp 30 on layer 1 at rate class 0 gives 35; an IDR frame
    // gives 28.
    if (fixed_mode(rc)) {
        free_table(rc);
        // The slice loop still steps superblock by superblock (regions of
        // interest, the slice budget's QP rise).
        rc->superblock_width = superblock_width;
        double qp = (idr || high_quality) ? rc->fixed_qp - 2 : rc->fixed_qp;
        if (layer == 0 && previous_low_quality)
            qp += 1;
        else if (layer > 0)
            qp += rate_class == 0 ? 5 : 4;
        rc->base_qp = std::clamp(qp, 2.0, 50.0);
        return;
    }

    // The table survives frames of the same geometry; any size or superblock change discards all
    // learned models.
    if (rc->mb_data == nullptr || width != rc->width || height != rc->height ||
        superblock_width != rc->superblock_width)
        build_table(rc, width, height, superblock_width);

    rc->buffer_fullness = std::min(rc->buffer_fullness, rc->max_buffer_level);
    // Adds a quarter of the credit surplus or shortfall, with a floor of a quarter frame. For
    // example, bits_per_frame 33300 with a target of 99900 and a credit of 139900 gives 43300. A
    // credit of -100000 would give a negative value, so the floor of 8325 applies.
    const double base_budget = std::max(rc->bits_per_frame + 0.25 * (rc->buffer_fullness - rc->target_buffer_level),
                                        0.25 * rc->bits_per_frame);

    double multiplier;
    if (idr) {
        rc->layer_slot = 0;
        multiplier = h264_encoder_ratecontrol_layer_multiplier(rc->layer_table_variant, rate_class, rc->layer_count, 0) +
                     h264_encoder_ratecontrol_idr_multiplier_offset(rc);
    } else {
        // Layers 0 to 3 map to slots 1 to 4; the IDR slot 0 is reserved.
        zq_media_assertf(layer >= 0 && layer < H264_RC_SLOTS - 1, "h264rc layer figure %d", layer);
        rc->layer_slot = layer + 1;
        multiplier = h264_encoder_ratecontrol_layer_multiplier(rc->layer_table_variant, rate_class, rc->layer_count,
                                                               rc->layer_slot) +
                     (high_quality ? 1.0 : 0.0);
    }
    const int slot = rc->layer_slot;

    // Always reads the two-layer slot-1 multiplier, whatever the configured layer count. For
    // example, 1.68 with a period of 3000 gives 3000 * 0.68 / 90 = 22.67, scaled by the
    // rate-to-pacing ratio. With no pacing bandwidth the value is 0.
    const double two_layer_first =
        h264_encoder_ratecontrol_layer_multiplier(rc->layer_table_variant, rate_class, 2, 1);
    const double pacing = double(rtp_packet_builder_get_tx_pacing_bandwidth(rc->packet_builder));
    rc->unequal_frame_delay =
        pacing == 0 ? 0.0 : double(frame_period) * (two_layer_first - 1) / 90 * rc->current_target_bitrate / pacing;

    // Unless latency tolerant, one frame may take at most half a second of bits at the current
    // rate.
    const double ceiling = latency_tolerant ? rc->current_target_bitrate : rc->current_target_bitrate / 2;
    // At least one bit: a zero budget would make every ratio below 0/0.
    rc->frame_target_bits = std::max(std::min(multiplier * base_budget, ceiling), 1.0);

    // The learning rate falls and the error scale grows as the slot completes frames. From ten
    // frames on, this step leaves both as the previous start_frame set them.
    const uint32_t ended = rc->layer_frame_count[slot];
    if (ended == 0) {
        rc->model_rate = 1.0;
        rc->error_scale = 0.5;
    } else if (ended == 1) {
        rc->model_rate = 0.5;
        rc->error_scale = 1.0;
    } else if (ended <= 4) {
        rc->model_rate = 0.25;
        rc->error_scale = 1.1;
    } else if (ended <= 9) {
        rc->model_rate = kTenth;
        rc->error_scale = 1.2;
    }

    // Each superblock's predicted share of the frame target follows its share of the slot's total
    // model cost.
    for (int i = 0; i < rc->superblock_count; i++)
        rc->mb_data[i].weight = rc->mb_data[i].model[slot] / rc->layer_model_sum[slot];

    rc->error_bits = 0;
    rc->predicted_bits = 0;
    rc->spent_bits = 0;

    // Inverts the model sum * 1.12^-QP = target. For example, 900 superblocks at 44117 with a
    // target of 200000 gives ln(198.5) / 0.1133 = 46.7. A target of 66600 would give 56.4, which
    // is clamped to 50.
    const double qp = std::clamp(std::log(rc->layer_model_sum[slot] / rc->frame_target_bits) / kLogStep, 15.0, 50.0);
    rc->base_qp = qp;
    rc->current_qp = qp;
}

// The starting bit count is the reference that superblock_start's slice budget measures against.
void h264_encoder_ratecontrol_start_slice(h264_encoder_ratecontrol_t* rc, int /*slice_byte_limit*/,
                                          int32_t bits_at_slice_start, double min_qp, double max_qp)
{
    rc->slice_start_bits = bits_at_slice_start;
    rc->min_qp = min_qp;
    rc->max_qp = max_qp;
}

double h264_encoder_ratecontrol_slice(h264_encoder_ratecontrol_t* rc)
{
    // The float round trip gives the slice header the same single-precision value as the model.
    // Only min_qp is applied here, not max_qp.
    const double qp = double(float(fixed_mode(rc) ? rc->base_qp : rc->current_qp));
    const double floor = double(float(rc->min_qp));
    return rc->min_qp > qp ? floor : qp;
}

bool h264_encoder_ratecontrol_superblock_start(h264_encoder_ratecontrol_t* rc, int x, int y, double* qp_out,
                                               int roi_level)
{
    double d = 0;
    // Slice-budget QP: the share of the slice limit used, divided by the share of the row passed,
    // times 50, capped at 50. For example, 10% used at x 40 of 80 gives 10, and 30% at x 20 of 80
    // gives 60, capped at 50.
    if (x > 0 && rc->max_bits_per_slice != 0 && rc->frame_mb_width != 0) {
        const double used = double(rc->frame_bits - rc->slice_start_bits) / rc->max_bits_per_slice;
        d = std::min(50 * used / (double(x) / double(rc->frame_mb_width)), 50.0);
    }
    // In fixed mode it returns false to keep the slice QP, unless the slice budget demands a
    // higher one.
    if (fixed_mode(rc)) {
        if (d == 0)
            return false;
        *qp_out = std::max(rc->fixed_qp, d);
        return true;
    }
    check_grid(rc, x, y, "start");

    // Logarithmic correction from the running error. For example, with error_scale 1.0, an error
    // of half the target gives a ratio of 1.5, which adds 3.58 QP. The clamp bounds the correction
    // to between -6.1 and +17.2 QP.
    const double e = rc->frame_target_bits * rc->error_scale;
    const double ratio = std::clamp((rc->error_bits + e) / e, 0.5, 7.0);
    const double correction = std::log(ratio) / kLogStep;

    // A linear term applies only outside ±10% error, with extra steps past 30%, 50% and 100%. For
    // example, r = 0.6 gives 6 + 1 + 2 = 9, and r = -0.2 gives -2.
    const double r = rc->error_bits / rc->frame_target_bits;
    double step = 0;
    if (r < -0.1 || r > 0.1) {
        step = r / 0.1;
        if (r > 0.3)
            step += 1;
        if (r > 0.5)
            step += 2;
        if (r > 1.0)
            step += 3;
    }

    double qp = rc->base_qp + correction + step;
    // Listed region-of-interest levels scale the QP down before the clamp; any other level leaves
    // it unchanged.
    switch (roi_level) {
    case 9:
        qp *= 0.9;
        break;
    case 10:
        qp *= 0.85;
        break;
    case 17:
        qp *= 0.8;
        break;
    case 18:
        qp *= 0.7;
        break;
    default:
        break;
    }
    // The slice-budget QP is applied after the clamp, so it may exceed max_qp.
    qp = std::max(std::min(qp, rc->max_qp), rc->min_qp);
    if (d != 0 && d > qp)
        qp = d;
    *qp_out = qp;
    rc->current_qp = qp;
    return true;
}

void h264_encoder_ratecontrol_superblock_end(h264_encoder_ratecontrol_t* rc, int x_end, int y, int qp,
                                             int32_t frame_bits_so_far)
{
    if (fixed_mode(rc) || rc->mb_data == nullptr)
        return;
    check_grid(rc, x_end, y, "end");
    zq_media_assertf(x_end >= 1 && y >= 0 && uint32_t(y) < rc->mb_height && qp >= 0 && qp <= 51,
                     "h264rc superblock end %d,%d qp %d", x_end, y, qp);
    // Indexes by the superblock's last macroblock. For example, superblock_width 4 with x_end 81
    // gives index y * 21 + 20 and a width of 1.
    const int index = y * rc->superblocks_per_row + (x_end - 1) / rc->superblock_width;
    zq_media_assertf(index < rc->superblock_count, "h264rc superblock index %d", index);
    const int rest = x_end % rc->superblock_width;
    const int width = rest != 0 ? rest : rc->superblock_width;

    // frame_bits must hold the count at the end of the previous superblock, so superblock ends
    // must arrive in coding order with a non-decreasing count.
    const int32_t block_bits = frame_bits_so_far - rc->frame_bits;
    rc->frame_bits = frame_bits_so_far;
    zq_media_assertf(block_bits >= 0, "block_bits>=0");

    rc_superblock_data& sb = rc->mb_data[index];
    const int slot = rc->layer_slot;
    const double predicted = sb.weight * rc->frame_target_bits;
    rc->spent_bits += block_bits;
    rc->predicted_bits += predicted;
    rc->error_bits += block_bits - predicted;

    // Expresses the bits at QP 0, with a floor of half a bit per macroblock to keep the models
    // positive for the log in start_frame. For example, 500 bits at QP 30 gives 500 * 29.96 =
    // 14980. At model_rate 1.0 this replaces the old model outright.
    const double observed = std::max(0.5 * width, double(block_bits) * rc->qp_scale[qp]);
    sb.model[slot] += rc->model_rate * (observed - sb.model[slot]);
    sb.qp[slot] = qp;
}

// The struct copy carries the mb_data pointer, not the table, which is why the row's records are
// copied separately.
void h264_encoder_ratecontrol_save_row(const h264_encoder_ratecontrol_t* rc, int y, h264_encoder_ratecontrol_t* state,
                                       rc_superblock_data* records)
{
    *state = *rc;
    if (rc->mb_data != nullptr && y >= 0 && uint32_t(y) < rc->mb_height)
        memcpy(records, rc->mb_data + y * rc->superblocks_per_row,
               sizeof(rc_superblock_data) * size_t(rc->superblocks_per_row));
}

void h264_encoder_ratecontrol_restore_row(h264_encoder_ratecontrol_t* rc, int y,
                                          const h264_encoder_ratecontrol_t* state, const rc_superblock_data* records)
{
    // The table itself belongs to the state; a slice never rebuilds it.
    zq_media_assertf(state->mb_data == rc->mb_data, "h264rc restore table");
    *rc = *state;
    if (rc->mb_data != nullptr && y >= 0 && uint32_t(y) < rc->mb_height)
        memcpy(rc->mb_data + y * rc->superblocks_per_row, records,
               sizeof(rc_superblock_data) * size_t(rc->superblocks_per_row));
}

// Resums the slot's models so the next frame's weights add up to 1 again, then accumulates the
// slot's mean QP, its standard deviation over superblocks and the frame's percentage error.
void h264_encoder_ratecontrol_end_frame(h264_encoder_ratecontrol_t* rc)
{
    if (fixed_mode(rc) || rc->mb_data == nullptr)
        return;
    h264_enc_mem_check(rc->mb_data);
    const int slot = rc->layer_slot;
    const int n = rc->superblock_count;
    double sum = 0, qp_sum = 0;
    for (int i = 0; i < n; i++) {
        sum += rc->mb_data[i].model[slot];
        qp_sum += rc->mb_data[i].qp[slot];
    }
    rc->layer_model_sum[slot] = sum;
    const double mean = qp_sum / n;
    double deviation = 0;
    for (int i = 0; i < n; i++) {
        const double dq = rc->mb_data[i].qp[slot] - mean;
        deviation += dq * dq;
    }
    const double spread = std::sqrt(deviation / n);
    // A frame of no bits counts as off by its whole budget, not infinitely.
    double ratio = std::max(double(rc->frame_bits), 1.0) / rc->frame_target_bits;
    if (ratio < 1)
        ratio = 1 / ratio;
    const double error = (ratio - 1) * 100;

    rc_layer_stats& stats = rc->layer_stats[slot];
    stats.frames++;
    stats.bits += rc->frame_bits;
    stats.qp += mean;
    stats.spread += spread;
    stats.error += error;
    rc->layer_frame_count[slot]++;
}

double h264_encoder_ratecontrol_configured_target_bitrate(const h264_encoder_ratecontrol_t* rc)
{
    return rc->configured_target_bitrate;
}

double h264_encoder_ratecontrol_current_target_bitrate(const h264_encoder_ratecontrol_t* rc)
{
    return rc->current_target_bitrate;
}

double h264_encoder_ratecontrol_bit_buffer_fullness(const h264_encoder_ratecontrol_t* rc)
{
    return rc->buffer_fullness;
}

double h264_encoder_ratecontrol_current_target_buffer_level(const h264_encoder_ratecontrol_t* rc)
{
    return rc->target_buffer_level;
}

double h264_encoder_ratecontrol_average_frame_interval(const h264_encoder_ratecontrol_t* rc)
{
    return rc->average_frame_interval;
}

double h264_encoder_ratecontrol_unequal_frame_delay(const h264_encoder_ratecontrol_t* rc)
{
    return rc->unequal_frame_delay;
}

bool h264_encoder_ratecontrol_fixed_qp_mode(const h264_encoder_ratecontrol_t* rc)
{
    return rc->fixed_qp != 0;
}

// Prints per-slot averages over completed frames and skips slots with none.
void h264_ratecontrol_show_stats(const h264_encoder_ratecontrol_t* rc)
{
    for (int s = 0; s < H264_RC_SLOTS; s++) {
        const rc_layer_stats& st = rc->layer_stats[s];
        if (st.frames == 0)
            continue;
        const double f = st.frames;
        zq_printf("layer %d : f %3d avg_bits %8.0f avg_qp %3.1f qp_var %3.1f error %3.1f\n", s, int(st.frames),
                  st.bits / f, st.qp / f, st.spread / f, st.error / f);
    }
}
