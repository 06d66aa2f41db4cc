// The encoder's passthrough step: claim, delivery, key-frame gating and
// forwarding of a received stream's frames.
#include "media/video/h264/h264_passthrough_try.h"

#include <cstring>

#include "common/zq_media_log/zq_media_log.h"
#include "media/media_common/media_clock/media_clock.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/rtp/rtp_packet_builder.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/video/h264/h264_encoder_context.h"
#include "media/video/h264/h264_encoder_headers.h"
#include "media/video/h264/h264_encoder_media_control.h"
#include "media/video/h264/h264_encoder_output.h"
#include "media/video/h264/h264_encoder_ratecontrol.h"
#include "media/video/h264/h264_passthrough.h"
#include "media/video/mhint/mhint.h"
#include "media/video/videosurface/videosurface.h"

namespace {

const int kMediaLogVideo = 4;
// Capacity of the delivered-picture and time arrays; video_passthrough_encoder_get_surfaces is
// told this maximum.
constexpr uint32_t kMaxDelivered = 16;

void trace(const h264_encoder* enc, const char* format, int a = 0, int b = 0)
{
    if (enc->trace.log != nullptr)
        enc->trace.log(enc->trace.word0, enc->trace.word1, format, enc->name, a, b);
}

// Null slots are skipped because the forwarding loop destroys each picture it handles and nulls
// its slot.
void release_all(videosurface** pictures, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (pictures[i] != nullptr)
            videosurface_destroy(pictures[i]);
}

// A delivered picture can start a join only when its passthrough identification reports it
// complete, it is a key picture and its time is not before the last forwarded time, so an older
// key frame cannot start a join behind frames already sent.
bool qualifying_key(const videosurface* p, uint64_t time, uint64_t last_forwarded)
{
    bool complete = false;
    videosurface_get_passthrough_id(const_cast<videosurface*>(p), nullptr, &complete, nullptr);
    return complete && video_passthrough_picture_is_key(p) && time >= last_forwarded;
}

void forward_picture(h264_encoder* enc, videosurface* p, uint64_t t)
{
    rtp_packet_builder_t* pb = enc->param.packet_builder;
    // Without a current frame, a stack frame carrying the encoder's permissions is installed for
    // the forwarding and removed before return, so enc->frame does not keep pointing at it.
    h264_encoder_frame local{};
    const bool own_frame = enc->frame == nullptr;
    if (own_frame) {
        h264_encoder_frame_permissions(enc, &local);
        enc->frame = &local;
    }
    // The forwarded frame goes out on the encoder's clock: its time-stamp base is the output time.
    enc->rtp_timestamp = uint32_t(t);
    rtp_packet_builder_set_timestamp(pb, uint32_t(t), enc->capture_time);
    // The forwarded frame's pane data is held for the far end like our own
    // pictures'; our queued media-control messages go ahead of the frame,
    // under its time stamp.
    h264_encoder_enqueue_media_control_from_passthrough_surface_pane_data(enc, p);
    h264_encoder_write_zq_media_control_sei(enc);
    const auto* block = static_cast<const videosurface_rtp_block*>(p->mem);
    // Each stored RTP packet's payload starts after its header and keeps that packet's marker bit,
    // but every payload goes out under the output time t.
    for (int32_t i = 0; i < block->num_packets; i++) {
        const rtp_packet* pkt = block->packets[i];
        const int n = pkt->length - pkt->header_length;
        h264_encoder_forward_payload(enc, pkt->data + pkt->header_length, n, uint32_t(t), pkt->marker != 0);
    }
    // Flushed once after the last payload, so nothing from this frame stays pending in the
    // packetiser.
    h264_encoder_flush_packetization_state(enc);
    if (own_frame)
        enc->frame = nullptr;
}

// The far end's hello acknowledged with the features of a forwarded stream
// (no feedback, no own layout).
void send_passthrough_hello_ack(h264_encoder* enc)
{
    // Version and type fill bytes 0–1 and 16 fills byte 3; bytes 8–15 hold the hello id, 16–19 the
    // passthrough features and 20–23 the far end's features, each least significant byte first;
    // bytes 2 and 4–7 stay zero.
    uint8_t m[24] = {ZQ_MEDIA_CONTROL_VERSION, ZQ_MEDIA_CONTROL_HELLO_ACK, 0, 16};
    for (int i = 0; i < 8; i++)
        m[8 + i] = uint8_t(enc->hello_id >> (8 * i));
    const uint32_t words[2] = {H264_ENCODER_PASSTHROUGH_FEATURES, enc->remote_features};
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < 4; i++)
            m[16 + 4 * w + i] = uint8_t(words[w] >> (8 * i));
    h264_encoder_enqueue_media_control(enc, m, sizeof(m), "passthrough hello ack");
}

// A key frame asked of the source while forwarding. The claim keeps the
// times of its requests: limit requests within the limit's interval stop
// the asking and mark the claim (the source then refuses it for a while).
void request_key_frame(h264_encoder* enc, h264_passthrough_context* pc, video_passthrough_encoder_t* claim)
{
    trace(enc, "%s passthrough i frame (joined=%d)", pc->state == H264_PASSTHROUGH_JOINED ? 1 : 0);
    claim->iframe_request = 1;
    const int limit = video_passthrough_get_iframe_req_limit();
    const int interval = video_passthrough_get_iframe_req_limit_interval();
    zq_media_assertf(limit >= 2 && limit <= VIDEO_PASSTHROUGH_IFRAME_HISTORY_SIZE &&
                         interval <= VIDEO_PASSTHROUGH_MAX_IFRAME_INTERVAL_S,
                     "iframe request limit %d interval %d", limit, interval);
    const uint64_t now = media_clock_90khz(h264_encoder_clock(enc));
    constexpr uint32_t n = VIDEO_PASSTHROUGH_IFRAME_HISTORY_SIZE;
    claim->iframe_history[claim->iframe_index % n] = now;
    // The ring holds the last n request times; adding n before subtracting limit-1 keeps the
    // unsigned index from wrapping. Example with n 8 and limit 3: iframe_index 10 writes slot 2
    // and reads slot (10+8-2)%8 = 0, the request two before this one; with a 2 s interval a gap of
    // 150000 ticks is under 180000, so the limit is hit and keyframe_needed stays set.
    const uint64_t earlier = claim->iframe_history[(claim->iframe_index + n - uint32_t(limit - 1)) % n];
    claim->iframe_index++;
    // A slot never written is no request (the clock may start near 0).
    if (earlier == 0 || now - earlier > uint64_t(interval) * 90000)
        pc->keyframe_needed = 0;
    else
        claim->iframe_limit_hit = 1;
}

// The motion hints of the delivered pictures decoded for this source time:
// the history notes which were non-reference pictures; a reference picture
// of a source that sends non-reference ones allows a predicted picture
// after it. A hint against the picture our newest reference was coded from
// is kept.
bool take_hints(h264_passthrough_context* pc, videosurface* const* pictures, uint32_t count, uint64_t source_time)
{
    bool allows_p = false;
    for (uint32_t i = 0; i < count; i++) {
        mhint* h = pictures[i]->mh;
        if (h == nullptr || h->surface_sample_time != source_time)
            continue;
        // Example: a history of 0 becomes 1 after a non-reference hint; a following reference hint
        // shifts it to 2, which is non-zero, so that reference allows a predicted picture. After
        // 32 references in a row every non-reference bit has shifted out and the history is 0
        // again.
        pc->hint_history = (pc->hint_history << 1) | (h->is_reference ? 0u : 1u);
        if (pc->hint_history != 0 && h->is_reference)
            allows_p = true;
        // The held hint is released before the new one is referenced, so at most one hint is held.
        if (h->reference_sample_time == pc->hint_reference_time) {
            mhint_safe_destroy(&pc->hint);
            pc->hint = mhint_reference(h);
        }
    }
    return allows_p;
}

} // namespace

void h264_encoder_leave_passthrough(h264_encoder* enc, h264_passthrough_context* pc)
{
    // The hint is dropped even when no source is claimed.
    mhint_safe_destroy(&pc->hint);
    if (pc->source == 0)
        return;
    video_passthrough_encoder_t* left = video_passthrough_set_join_state_and_reference(
        pc->source, enc, false, 0, 0.0f, 0, 0, 0, 0, nullptr, nullptr, false, enc->name, nullptr, nullptr, nullptr,
        false);
    zq_media_assertf(left == nullptr, "leave returns no claim");
    // Clearing the source keeps a later try or leave from leaving the same source again.
    pc->source = 0;
}

bool h264_encoder_try_passthrough(h264_encoder* enc, h264_passthrough_context* pc, videosurface* picture,
                                  bool* out_claimed, uint64_t* out_source_time, bool* out_allows_p)
{
    // Compared at the end to notice leaving the joined state.
    const uint32_t entry_state = pc->state;
    // Size, frame period and flags are reset because the join call and the checks below refill
    // them for this picture only.
    pc->width = pc->height = 0;
    pc->frame_period = 0;
    pc->flags = 0;
    uint64_t source_time = 0;
    bool claimed = false;
    bool allows_p = false;
    bool handled = false;
    video_passthrough_encoder_t* claim = nullptr;
    // Zeroed so the cleanup at end can release whatever is left on every path.
    videosurface* taken[kMaxDelivered] = {};
    uint64_t times[kMaxDelivered] = {};
    uint32_t count = 0;

    uint32_t flag = 0;
    bool marked = false;
    uint32_t reasons = 0;
    video_passthrough_id_t id = 0;
    if (h264_encoder_allow_passthrough(enc, &flag) == 0) {
        pc->flags = flag;
        pc->state = H264_PASSTHROUGH_OFF;
        goto end;
    }
    id = videosurface_get_passthrough_id(picture, &source_time, &marked, &reasons);
    pc->flags = reasons;
    // A picture from a different source first leaves the old claim, since the context keeps a
    // single source.
    if (pc->source != 0 && pc->source != id) {
        h264_encoder_leave_passthrough(enc, pc);
        pc->state = H264_PASSTHROUGH_OFF;
    }
    if (id == 0) {
        pc->state = H264_PASSTHROUGH_OFF;
        goto end;
    }
    {
        // Before the first encoded frame the rate control has only its configured target.
        double target = h264_encoder_ratecontrol_current_target_bitrate(enc->ratecontrol);
        if (target <= 0)
            target = h264_encoder_ratecontrol_configured_target_bitrate(enc->ratecontrol);
        // Join limits carry a 10% margin. Example: 1280x720 gives 80 x 45 = 3600 macroblocks; the
        // default 3000-tick period at 90 kHz is 30 frames a second, so 3600 * 90000 / 3000 =
        // 108000 macroblocks a second, sent as 118800.
        const uint32_t mbs = uint32_t((picture->width + 15) / 16) * uint32_t((picture->height + 15) / 16);
        const uint32_t period = picture->metadata.frame_duration != 0 ? picture->metadata.frame_duration : 3000;
        video_passthrough_extra_caps caps{};
        caps.cabac = enc->pps_cabac;
        caps.loss_history = enc->ack_history;
        caps.profile = enc->pps_cabac ? 2 : 1;
        uint32_t join_flags = 0;
        // The last argument is true only when mode-1 forwarding is allowed and the encoder itself
        // uses packetization mode 1.
        claim = video_passthrough_set_join_state_and_reference(
            id, enc, true, uint32_t(target * 11 / 10), 0.0f, uint32_t(uint64_t(mbs) * 90000 / period * 11 / 10), mbs,
            period, uint32_t(rtp_packet_max_allowed_payload_length(enc->param.packet_builder)), &caps, &join_flags,
            marked, enc->name, &pc->width, &pc->height, &pc->frame_period,
            enc->param.allow_passthrough_packetization_mode1 != 0 && enc->param.packetization_mode == 1);
        // With no claim the source is forgotten, so the next picture does not try to leave it.
        if (claim == nullptr) {
            pc->source = 0;
            pc->state = H264_PASSTHROUGH_OFF;
            goto end;
        }
        claimed = true;
        pc->flags |= join_flags;
    }
    pc->source = id;
    claim->join_calls++;
    // Any earlier hint is dropped, so after take_hints a hint is held only if this delivery had
    // one against the reference time.
    mhint_safe_destroy(&pc->hint);
    {
        bool flushed = false;
        count = video_passthrough_encoder_get_surfaces(claim, source_time, picture->metadata.timestamp, taken,
                                                       kMaxDelivered, times, &flushed);
        // The flushed state makes eligible_all false below, so forwarding resumes only after a
        // qualifying key picture.
        if (flushed)
            pc->state = H264_PASSTHROUGH_FLUSHED;
    }
    allows_p = take_hints(pc, taken, count, source_time);
    // When forwarding is off, the source cannot take this encoder, or the picture is not marked,
    // the delivered pictures are released and counted consumed and the picture is not handled; the
    // state records which case held.
    if (!__atomic_load_n(&encoded_video_forward_enable, __ATOMIC_RELAXED) || !claim->can_join || !marked) {
        release_all(taken, count);
        claim->consumed += count;
        count = 0;
        if (marked) {
            pc->state = H264_PASSTHROUGH_NOT_POSSIBLE;
        } else if (pc->hint != nullptr) {
            pc->state = H264_PASSTHROUGH_NOT_MARKED_HINT;
            pc->flags |= 0x1000 | 0x2000;
        } else {
            pc->state = H264_PASSTHROUGH_NOT_MARKED;
            pc->flags |= 0x1000 | 0x4000;
        }
        goto end;
    }
    // Nothing is forwarded this time: the pictures are released and a key frame is asked of the
    // source.
    if ((enc->reflected_features & 0x4) != 0) {
        // The far end still reflects reference-picture feedback: capabilities
        // first, acknowledged with the features of a forwarded stream.
        send_passthrough_hello_ack(enc);
        release_all(taken, count);
        count = 0;
        claim->iframe_request = 1;
        pc->state = H264_PASSTHROUGH_CAPS;
        pc->flags |= 0x2;
        goto end;
    }
    if (pc->state == H264_PASSTHROUGH_CAPS)
        pc->flags |= 0x4;
    // With nothing delivered, a joined encoder reports the picture handled so it is not encoded;
    // otherwise it asks for a key frame and waits.
    if (count == 0) {
        if (pc->state != H264_PASSTHROUGH_JOINED) {
            claim->iframe_request = 1;
            pc->state = H264_PASSTHROUGH_WAIT_KEY;
            pc->flags |= 0x4;
        } else {
            handled = true;
        }
        goto end;
    }
    {
        bool key_taken = false;
        uint64_t join_time = 0;
        // join_time ends as the time of the last qualifying key picture in delivery order; on
        // joining only pictures at or after it are sent.
        for (uint32_t i = 0; i < count; i++) {
            if (qualifying_key(taken[i], times[i], pc->last_forwarded_time)) {
                key_taken = true;
                join_time = times[i];
            }
        }
        bool eligible_all = pc->state == H264_PASSTHROUGH_JOINED;
        if (!eligible_all) {
            if (!key_taken) {
                release_all(taken, count);
                claim->consumed += count;
                count = 0;
                claim->iframe_request = 1;
                pc->state = H264_PASSTHROUGH_WAIT_KEY;
                pc->flags |= 0x4;
                goto end;
            }
            pc->joins++;
            trace(enc, "%s ---- passthrough moving to join state ----");
            pc->state = H264_PASSTHROUGH_JOINED;
        }
        for (uint32_t i = 0; i < count; i++) {
            const uint64_t t = times[i];
            const int64_t d = int64_t(t) - int64_t(pc->last_forwarded_time);
            const bool eligible = eligible_all || t >= join_time;
            bool send = false;
            // Times are 90 kHz ticks: a jump of more than 270000 (3 s) either way resets the last
            // forwarded time and is sent if eligible. Example: last 900000 and t 1300000 give d
            // 400000, a reset. Older pictures inside the window are dropped unless nothing has
            // been forwarded yet.
            if (d > 270000 || d < -270000) {
                trace(enc, "%s passthrough strange ts delta %d", int(d));
                pc->last_forwarded_time = t;
                send = eligible;
            } else if ((d < 0 && pc->last_forwarded_time != 0) || !eligible) {
                send = false;
            } else {
                // Jumps over 45000 ticks (0.5 s) after the first forwarded frame are logged but
                // still sent.
                if (d > 45000 && pc->frames > 0)
                    zq_media_logf(kMediaLogVideo, 2,
                                  "video passthrough %s: bad ts jump %d [%d->%d] i=%d/%d delta=%d joins=%d", enc->name,
                                  int(d), int(claim->last_forwarded_time), int(t), int(i), int(count),
                                  int(int64_t(source_time) - int64_t(picture->metadata.timestamp)), int(pc->joins));
                pc->last_forwarded_time = t;
                send = true;
            }
            if (send) {
                forward_picture(enc, taken[i], t);
                claim->last_forwarded_time = t;
                pc->frames++;
            }
            if (enc->param.packet_builder != nullptr && !rtp_packet_builder_check_no_packet(enc->param.packet_builder))
                zq_media_logf(kMediaLogVideo, 4, "h264 passthrough %s has packet post-send\n", enc->name);
            // Every delivered picture is counted consumed and destroyed whether sent or not, and
            // its slot is nulled for the final cleanup.
            claim->consumed++;
            videosurface_destroy(taken[i]);
            taken[i] = nullptr;
        }
        count = 0;
        // A key picture in this delivery clears a pending need; otherwise a pending need asks the
        // source again, subject to the request limit.
        if (key_taken)
            pc->keyframe_needed = 0;
        else if (pc->keyframe_needed)
            request_key_frame(enc, pc, claim);
        handled = true;
    }

end:
    // Reached on every path: leftover pictures are released and any claim obtained is released
    // once.
    release_all(taken, count);
    if (claim != nullptr)
        video_passthrough_encoder_release(claim);
    // Leaving the joined state for any reason is traced with the entry state, flags and bit-buffer
    // fullness.
    if (entry_state == H264_PASSTHROUGH_JOINED && pc->state != H264_PASSTHROUGH_JOINED) {
        if (enc->trace.log != nullptr)
            enc->trace.log(enc->trace.word0, enc->trace.word1,
                           "%s leave passthrough from state %d reason 0x%x fok %d bb=%f", enc->name, int(entry_state),
                           unsigned(pc->flags), int(handled),
                           h264_encoder_ratecontrol_bit_buffer_fullness(enc->ratecontrol));
        pc->keyframe_needed = 1;
    }
    if (out_claimed != nullptr)
        *out_claimed = claimed;
    if (out_source_time != nullptr)
        *out_source_time = source_time;
    if (out_allows_p != nullptr)
        *out_allows_p = allows_p;
    return handled;
}
