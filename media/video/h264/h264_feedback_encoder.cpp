/*
 * Keeps the encoder's half of reference-picture feedback in a buffer the encoder creates on first
 * use. Before each frame, h264_encoder_zq_rpb_handling may tear down or empty the buffer,
 * depending on the feature bits, a pending reset and the picture size. It then decides whether the
 * frame is announced as a long-term candidate and whether it becomes a repair picture that
 * predicts from the lowest-slot acknowledged picture. After encoding,
 * h264_encoder_zq_rpb_process_ltr_indication stores and announces the picture. Incoming
 * acknowledgements mark pictures acknowledged and feed a smoothed round-trip estimate and a repair
 * success rate, which sets the repair timeout. Losses and long desync set the refresh request, or
 * force an IDR picture through decoder_out_of_sync.
 */
#include "media/video/h264/h264_feedback_encoder.h"

#include <algorithm>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_media_control.h"
#include "media/video/h264/h264_picture_info.h"
#include "media/video/h264/h264_rpb.h"

// The encoder keeps its figures in the buffer's encoder fields:
//   encoder_interval  round-trip estimate (90 kHz ticks)
//   encoder_timeout   acknowledgement wait before an automatic repair
//   encoder_a[0], [1] RTP time of the last long-term indication, of the last repair
//   encoder_b[0]      picture size (width << 16 | height); encoder_b[1] consecutive loss reports
//   encoder_flags[0]  refresh request; pending: reset pending
//   encoder_c[0..2]   acknowledgements counted, repairs sent, repair pictures acknowledged
//   deleted_flagged   repair pictures retired (counted when their slot is released)
//   creation_time     microsecond reference; time_90khz the last reset

namespace {

// One second of 90 kHz ticks.
constexpr uint32_t kStartupTicks = 90000;
// Counted loss reports beyond this, with no matching acknowledgement in between, empty the buffer
// and force an IDR picture.
constexpr uint32_t kMaxLossReports = 20;
// Nine repairs may use the same acknowledged base; the tenth try gives up and requests an IDR
// picture.
constexpr uint8_t kMaxRepairTries = 9;

// The repair counter lives in the base picture's own metadata, so each reference keeps its own
// count.
uint8_t& repair_tries(videosurface_t* s) { return s->metadata.producer_dd8; }

bool rps_on_both(const h264_encoder* enc)
{
    return (enc->local_features & enc->remote_features & H264_FEEDBACK_FEATURE_RPS) != 0;
}

uint32_t read_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Without a clock every reading is 0.
uint64_t now_90khz(const h264_zq_rpb* rpb) { return rpb->clock != nullptr ? media_clock_90khz(rpb->clock) : 0; }

void check(const h264_encoder* enc)
{
    zq_media_assertf(enc->zq_rpb->marker == MARKER_VAL, "enc->zq_rpb->marker==MARKER_VAL");
}

void release_all(h264_zq_rpb* rpb)
{
    for (int i = 0; i < H264_RPB_SLOTS; i++)
        h264_zq_rpb_delete(rpb, i);
}

// The reset time starts the one-second window in which h264_encoder_zq_rpb_loss_reset_check
// ignores reports; callers decide separately whether an IDR picture is needed.
void reset(h264_zq_rpb* rpb)
{
    release_all(rpb);
    rpb->count = 0;
    rpb->encoder_b[1] = 0;
    rpb->time_90khz = now_90khz(rpb);
    rpb->pending = 0;
}

h264_zq_rpb* ensure(h264_encoder* enc)
{
    if (enc->zq_rpb == nullptr)
        enc->zq_rpb = h264_zq_rpb_create(h264_encoder_clock(enc));
    check(enc);
    return enc->zq_rpb;
}

void send(h264_encoder* enc, uint32_t flags, uint32_t a, uint32_t b, uint32_t c)
{
    uint8_t m[H264_RPB_MESSAGE_SIZE];
    h264_rpb_write_message(m, flags, a, b, c);
    h264_encoder_enqueue_media_control(enc, m, sizeof m, "rpb");
}

void release_repair_ref(h264_feedback_encoder_state* fs)
{
    if (fs->repair_ref != nullptr)
        videosurface_safe_destroy(&fs->repair_ref, false);
    fs->repair_ref = nullptr;
}

// Slot order, not age, picks the repair base and the acknowledged time sent with announcements.
int first_acknowledged(h264_zq_rpb* rpb)
{
    for (int i = 0; i < H264_RPB_SLOTS; i++)
        if (rpb->pictures[i] != nullptr && (h264_picture_flags(rpb->pictures[i]) & H264_FEEDBACK_PICTURE_ACKNOWLEDGED))
            return i;
    return -1;
}

void update_ack_probability(h264_zq_rpb* rpb)
{
    // The success rate is folded in only after more than four repair pictures are retired. For
    // example, a probability of 0.5 with 5 retired and 5 acknowledged gives a ratio of 1.0 and 0.5
    // + 0.2 × 0.5 = 0.6. The counters then restart.
    if (rpb->deleted_flagged > 4) {
        const float ratio = float(rpb->encoder_c[2]) / float(rpb->deleted_flagged);
        rpb->ack_probability += 0.2f * (ratio - rpb->ack_probability);
        rpb->encoder_c[1] = rpb->encoder_c[2] = 0;
        rpb->deleted_flagged = 0;
    }
    const float p = rpb->ack_probability;
    // Higher confidence means a longer acknowledgement wait: above 0.99 it is 5400000 ticks (60
    // s), and at 0.8 or below it is 8000.
    rpb->encoder_timeout = p > 0.99f ? 5400000u : p > 0.95f ? 90000u : p > 0.9f ? 45000u : p > 0.8f ? 22500u : 8000u;
}

// Near-full buffer: unacknowledged pictures older than two round trips go.
void prune(h264_zq_rpb* rpb, uint32_t now)
{
    // Pruning starts only when at most one free slot remains.
    if (rpb->count + 1 < rpb->capacity)
        return;
    // For example, an estimate of 30000 gives 60000 ticks; a small estimate still gives at least
    // 18018.
    const uint32_t limit = 2 * std::max(rpb->encoder_interval, 9009u);
    for (int i = 0; i < H264_RPB_SLOTS; i++) {
        videosurface_t* s = rpb->pictures[i];
        // Acknowledged pictures stay as repair bases, and the count check keeps at least one
        // picture whatever its age.
        if (s == nullptr || (h264_picture_flags(s) & H264_FEEDBACK_PICTURE_ACKNOWLEDGED) || rpb->count <= 1)
            continue;
        if (now - h264_picture_timestamp(s) > limit)
            h264_zq_rpb_delete(rpb, i);
    }
}

void repair(h264_encoder* enc, h264_feedback_encoder_state* fs, h264_zq_rpb* rpb, videosurface_t* picture)
{
    // With no acknowledged picture there is no base to repair from, so the next picture must be an
    // IDR picture.
    const int slot = first_acknowledged(rpb);
    if (slot < 0) {
        fs->decoder_out_of_sync = 1;
        return;
    }
    videosurface_t* ref = rpb->pictures[slot];
    if (++repair_tries(ref) > kMaxRepairTries) {
        fs->decoder_out_of_sync = 1;
        repair_tries(ref) = 0;
        return;
    }
    // handling releases the previous repair reference just before calling here.
    zq_media_assertf(fs->repair_ref == nullptr, "enc->repair_ref==0");
    // The message names the base and the repair picture by their RTP times. The picture flag lets
    // its first acknowledgement count toward the success rate, and encoder_a[1] restarts the
    // repair spacing.
    send(enc, H264_FEEDBACK_REPAIR, h264_picture_timestamp(ref), enc->rtp_timestamp, 0);
    h264_picture_add_flags(picture, H264_FEEDBACK_PICTURE_REPAIR);
    rpb->encoder_c[1]++;
    rpb->encoder_a[1] = enc->rtp_timestamp;
    fs->repair_ref = videosurface_reference(ref);
    // This repair answers the refresh request.
    rpb->encoder_flags[0] = 0;
}

void round_trip_update(h264_encoder* enc, h264_zq_rpb* rpb, uint32_t a)
{
    // The sample is clamped to 0 to 270000 ticks (three seconds), bounding the effect of a future
    // or very old timestamp.
    const int32_t diff = int32_t(enc->rtp_timestamp - a);
    const uint32_t e = uint32_t(std::clamp(diff, 0, 270000));
    const uint32_t n = ++rpb->encoder_c[0];
    uint32_t& est = rpb->encoder_interval;
    // The first sample is taken as is, the next two with weight 1/4, and later ones with weight
    // 1/32, but a smaller sample replaces the estimate at once. For example, an estimate of 9000
    // and a sample of 13000 give (13000 + 279000 + 16) >> 5 = 9125.
    if (n == 1)
        est = e;
    else if (n <= 3)
        est = (e + 3 * est + 2) >> 2;
    else
        est = e < est ? e : (e + 31 * est + 16) >> 5;
}

void loss(h264_feedback_encoder_state* fs, h264_zq_rpb* rpb, uint32_t a)
{
    h264_zq_rpb_drop_up_to(rpb, a, false);
    // No repair is asked for when an IDR picture is already due.
    if (!fs->decoder_out_of_sync)
        rpb->encoder_flags[0] = 1;
}

} // namespace

void h264_encoder_zq_rpb_loss_reset_check(uint8_t* decoder_out_of_sync, h264_zq_rpb* rpb)
{
    zq_media_assertf(rpb->marker == MARKER_VAL, "rpb->marker==MARKER_VAL");
    // Reports within one second of the last reset are ignored entirely, not even setting the
    // refresh request.
    if (now_90khz(rpb) - rpb->time_90khz < kStartupTicks)
        return;
    // A matching acknowledgement clears this count.
    if (++rpb->encoder_b[1] > kMaxLossReports) {
        reset(rpb);
        *decoder_out_of_sync = 1;
    }
    rpb->encoder_flags[0] = 1;
}

void h264_encoder_zq_rpb_handling(h264_encoder* enc, h264_feedback_encoder_state* fs, videosurface_t* picture,
                                  bool intra, bool loss_in, bool allow_indication)
{
    if (picture == nullptr)
        return;
    // If either end drops RPS, an existing buffer is emptied, destroyed and an IDR picture
    // requested.
    if (!rps_on_both(enc)) {
        if (enc->zq_rpb != nullptr) {
            check(enc);
            reset(enc->zq_rpb);
            h264_zq_rpb_destroy(enc->zq_rpb, enc->name);
            enc->zq_rpb = nullptr;
            enc->idr_requested = 1;
        }
        return;
    }
    const uint32_t now = enc->rtp_timestamp;
    if (enc->zq_rpb == nullptr) {
        ensure(enc);
        // Backdating by one second lets the first frame exceed both the 6000- and 7500-tick
        // spacings, so it may announce or repair at once.
        enc->zq_rpb->encoder_a[0] = enc->zq_rpb->encoder_a[1] = now - 90000;
    }
    h264_zq_rpb* rpb = ensure(enc);
    // Resets asked for by the far end or by a long desync happen here, at a frame boundary,
    // together with an IDR request.
    if (rpb->pending) {
        reset(rpb);
        enc->idr_requested = 1;
    }
    // A size change empties the buffer unless both ends announce RPR.
    const uint32_t size = uint32_t(picture->width) << 16 | uint32_t(picture->height & 0xffff);
    if (rpb->encoder_b[0] != size) {
        if (!(enc->local_features & enc->remote_features & H264_FEEDBACK_FEATURE_RPR))
            reset(rpb);
        rpb->encoder_b[0] = size;
    }
    bool lost = loss_in || rpb->encoder_flags[0] != 0;
    update_ack_probability(rpb);
    prune(rpb, now);
    const uint32_t since_repair = now - rpb->encoder_a[1];
    const uint32_t since_ltr = now - rpb->encoder_a[0];
    // A repair happens when a loss is known or the acknowledgement wait has passed since the last
    // repair, but never within 7500 ticks of it.
    const bool repair_needed = (lost || since_repair > rpb->encoder_timeout) && since_repair > 7500;
    const bool ltr_possible = since_ltr > 6000 && rpb->count < rpb->capacity;
    if (!intra && !repair_needed) {
        // Ordinary frames also need a quarter round trip since the last candidate and the caller's
        // permission. For example, an estimate of 40000 gives 10000; estimates above 180003 are
        // capped at 45000.
        const uint32_t interval = rpb->encoder_interval > 180003 ? 45000 : rpb->encoder_interval / 4;
        fs->ltr_indication = ltr_possible && allow_indication && since_ltr > interval;
        release_repair_ref(fs);
        return;
    }
    // Intra and repair frames ignore allow_indication and the quarter-round-trip spacing.
    fs->ltr_indication = ltr_possible;
    release_repair_ref(fs);
    if (intra || !repair_needed)
        return;
    repair(enc, fs, rpb, picture);
}

void h264_encoder_zq_rpb_process_ltr_indication(h264_encoder* enc, h264_feedback_encoder_state* fs,
                                                videosurface_t* picture)
{
    // If the add fails, encoder_a[0] is left unchanged, so the next frame may try again.
    if (enc->zq_rpb == nullptr || picture == nullptr || !fs->ltr_indication)
        return;
    h264_zq_rpb* rpb = ensure(enc);
    if (!h264_zq_rpb_add_surface(rpb, picture))
        return;
    h264_picture_add_flags(picture, H264_FEEDBACK_PICTURE_CANDIDATE);
    const uint32_t ts2 = h264_picture_timestamp(picture);
    zq_media_assertf(ts2 == enc->rtp_timestamp, "ts2==enc->rtp_timestamp");
    const int acked = first_acknowledged(rpb);
    // Besides the history hash the decoder must echo, the message carries the first acknowledged
    // picture's time, or 0 when none exists.
    if (acked >= 0)
        send(enc, H264_FEEDBACK_LTR | H264_FEEDBACK_ACKED_REF | H264_FEEDBACK_HASH, ts2,
             h264_picture_timestamp(rpb->pictures[acked]), h264_picture_history_hash(picture));
    else
        send(enc, H264_FEEDBACK_LTR | H264_FEEDBACK_HASH, ts2, 0, h264_picture_history_hash(picture));
    rpb->encoder_a[0] = enc->rtp_timestamp;
}

void h264_encoder_zq_rpb_end_of_frame(h264_encoder* enc, h264_feedback_encoder_state*, videosurface_t* picture)
{
    // A frame with no reference restarts the repair timer and drops the refresh request, so no
    // repair follows for 7500 ticks.
    if (picture != nullptr || enc->zq_rpb == nullptr)
        return;
    check(enc);
    enc->zq_rpb->encoder_a[1] = enc->rtp_timestamp;
    enc->zq_rpb->encoder_flags[0] = 0;
}

void h264_encoder_zq_rpb_receive_acknack(h264_encoder* enc, h264_feedback_encoder_state* fs, const uint8_t* message,
                                         int length)
{
    // Messages with a different fixed header are ignored; the four little-endian fields start at
    // byte 8.
    if (message == nullptr || length < H264_RPB_MESSAGE_SIZE || message[0] != 18 || message[2] != 0 ||
        message[3] != 16)
        return;
    const uint32_t flags = read_le32(message + 8);
    const uint32_t a = read_le32(message + 12);
    const uint32_t b = read_le32(message + 16);
    const uint32_t c = read_le32(message + 20);
    // Without shared RPS, an IDR picture is the only answer to a refresh request.
    if (!rps_on_both(enc)) {
        if (flags & H264_FEEDBACK_REFRESH)
            fs->decoder_out_of_sync = 1;
        return;
    }
    h264_zq_rpb* rpb = ensure(enc);
    if (flags & H264_FEEDBACK_REPAIR_FAILED) {
        h264_encoder_zq_rpb_loss_reset_check(&fs->decoder_out_of_sync, rpb);
        h264_zq_rpb_delete(rpb, h264_zq_rpb_find_surface(rpb, a));
        return;
    }
    // The reset itself waits for the next frame step.
    if (flags & H264_FEEDBACK_RESET)
        rpb->pending = 1;
    if ((flags & H264_FEEDBACK_REFRESH) && !fs->decoder_out_of_sync)
        rpb->encoder_flags[0] = 1;
    // c is the far end's out-of-sync time in milliseconds. For example, 2000 gives desp = 1500 /
    // 300 = 5.
    const int32_t ms = int32_t(c);
    // Wide arithmetic: the far end's figure may be any 32-bit value.
    fs->desp = int(std::max<int64_t>(int64_t(ms) - 500, 0) / 300);
    if (ms > 5000) {
        zq_printf("h264 encoder %s: decoder reports out of sync for %d ms desp=%d\n", enc->name, ms, fs->desp);
        fs->decoder_out_of_sync = 1;
        if (ms > 10000) {
            const uint64_t now_us = rpb->clock != nullptr ? media_clock_microsecond(rpb->clock) : 0;
            zq_printf("h264 encoder: decoder reports out of sync for too long; forcing reset (age=%d ms "
                      "flgs_local=%x flgs_remote=%x)\n",
                      int((now_us - rpb->creation_time) / 1000), enc->local_features, enc->remote_features);
            rpb->pending = 1;
        }
    }
    if (flags & H264_FEEDBACK_ACK) {
        const int slot = h264_zq_rpb_find_surface(rpb, a);
        // An acknowledgement counts only if the echoed hash b matches the picture's history hash.
        if (slot >= 0 && h264_picture_history_hash(rpb->pictures[slot]) == b) {
            videosurface_t* s = rpb->pictures[slot];
            const uint32_t pflags = h264_picture_flags(s);
            const bool already = (pflags & H264_FEEDBACK_PICTURE_ACKNOWLEDGED) != 0;
            if (!already && (pflags & H264_FEEDBACK_PICTURE_REPAIR))
                rpb->encoder_c[2]++;
            h264_picture_add_flags(s, H264_FEEDBACK_PICTURE_ACKNOWLEDGED);
            h264_zq_rpb_drop_up_to(rpb, a, true);
            rpb->encoder_b[1] = 0;
            // A repeated acknowledgement without a loss flag leaves the round-trip estimate
            // untouched.
            if (already && !(flags & H264_FEEDBACK_LOSS))
                return;
        } else if (slot >= 0) {
            // A hash mismatch counts as a loss report.
            h264_encoder_zq_rpb_loss_reset_check(&fs->decoder_out_of_sync, rpb);
            loss(fs, rpb, a);
            if (!(flags & H264_FEEDBACK_LOSS))
                return;
        } else {
            // An unknown timestamp counts as a loss report but still updates the round trip.
            h264_encoder_zq_rpb_loss_reset_check(&fs->decoder_out_of_sync, rpb);
        }
    } else if (!(flags & H264_FEEDBACK_LOSS)) {
        return;
    }
    if (flags & H264_FEEDBACK_LOSS)
        loss(fs, rpb, a);
    // Reached by a first matching acknowledgement, an unknown one, or any loss flag.
    round_trip_update(enc, rpb, a);
}

void h264_encoder_zq_rpb_release(h264_encoder* enc, h264_feedback_encoder_state* fs)
{
    release_repair_ref(fs);
    if (enc->zq_rpb != nullptr) {
        h264_zq_rpb_destroy(enc->zq_rpb, enc->name);
        enc->zq_rpb = nullptr;
    }
}
