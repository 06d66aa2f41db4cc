// The "video_decoder" object: context, slots, engine callbacks, reports,
// pleas and the batched media-control data. Its control messages are in
// mf_video_decoder_apply.cpp.
#include "media/media_framework/video_decoder/mf_video_decoder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/grammar/mf_report.h"

namespace {

// Capacity, in bytes, given to the media-control queue at create; on_media_control flushes the
// queue whenever an append into it fails.
constexpr int kMediaControlQueueBytes = 2048;
// Size of the stack buffer that flush_media_control extracts each queued message into, and the
// limit handed to extract_head.
constexpr int kMediaControlBlockBytes = 1150;
// Cap on extractions per flush, so one flush sends at most 100 blocks and whatever is still queued
// waits for the next flush.
constexpr int kMediaControlExtractions = 100;
constexpr uint64_t kPeriodicTasksTicks = 135000;  // 1.5 s
constexpr uint32_t kRtpFlagNoHeader = 0x10;
constexpr uint32_t kRtpFlagMarker = RTP_PACKET_MARKER;

// Returns the context that create stored in object->state. It is null before a successful create
// and after destroy, which is why each slot that uses it tests for null first.
mf_video_decoder_context* context_of(mf_object_t* object)
{
    return static_cast<mf_video_decoder_context*>(object->state);
}

// A context that is not alive here is a programming error.
mf_video_decoder_context* checked(void* user)
{
    mf_video_decoder_context* c = static_cast<mf_video_decoder_context*>(user);
    // Every engine callback goes through this check. Destroy writes the dead marker before tearing
    // the engine down, so a callback that the engine makes during video_decoder_destroy aborts
    // here instead of running on a dying context.
    if (c->marker != MF_VIDEO_DECODER_MARKER_ALIVE) {
        fprintf(stderr, "video decoder object: context %p used with marker %08x\n", user, c->marker);
        abort();
    }
    return c;
}

// Publishes a static label for what the object is doing. The store is relaxed, so a thread reading
// object->activity sees either the old or the new pointer, with no ordering against other memory.
void set_activity(mf_object_t* object, const char* text)
{
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

// The queue holds bytes of a single source, because a flush sends everything under
// media_control_ssrc. A new ssrc therefore first flushes what was queued under the old one and
// then takes over. For example, bytes for A are queued and bytes for B arrive: A's bytes go out
// tagged A, and B's wait in the queue tagged B.
void on_media_control(void* user, const uint8_t* bytes, int length, uint32_t ssrc)
{
    mf_video_decoder_context* c = checked(user);
    if (ssrc != c->media_control_ssrc) {
        mf_video_decoder_flush_media_control(c);
        c->media_control_ssrc = ssrc;
    }
    // A failed append, such as one that no longer fits the 2048-byte queue, is logged and the
    // queue is flushed. The rejected bytes are not appended again.
    if (!zq_media_control_container_append_raw(c->media_control_queue, bytes, length)) {
        mf_errorf(c->framework, c->handle, "video decoder zq_control append failed (%d)\n", length);
        mf_video_decoder_flush_media_control(c);
    }
}

void on_layout_info(void* user, layout_info* info)
{
    mf_video_decoder_context* c = checked(user);
    mf_dispatch_layout_info(c->framework, c->handle, info);
}

void on_reschedule(void* user)
{
    mf_video_decoder_context* c = checked(user);
    mf_schedule_object(c->framework, c->object, 0);
}

void on_peer_message(void* user, uint64_t framework, uint64_t object, const uint8_t* bytes, int length)
{
    // Unlike the other callbacks, this one tolerates a null user and drops the message before
    // checked() would dereference it.
    if (user == nullptr)
        return;
    mf_video_decoder_context* c = checked(user);
    mf_dispatch_local_data(c->framework, c->handle, framework, object, const_cast<uint8_t*>(bytes), length);
}

void on_nal(void* user, const uint8_t* bytes, int length)
{
    mf_video_decoder_context* c = checked(user);
    mf_dispatch_nal(c->framework, c->handle, const_cast<uint8_t*>(bytes), length);
}

void on_application_data(void* user, const uint8_t* bytes, int length)
{
    mf_video_decoder_context* c = checked(user);
    mf_dispatch_application_data(c->framework, c->handle, const_cast<uint8_t*>(bytes), length);
}

void on_lipsync_link(void* user, const uint8_t* bytes, int length)
{
    mf_video_decoder_context* c = checked(user);
    mf_dispatch_lipsync_data(c->framework, c->handle, const_cast<uint8_t*>(bytes), length);
}

// Flushes once strictly more than media_control_flush_interval_ms (100 from create) has passed
// since the last extracted block. With the last flush at 1000 ms, nothing happens at 1100 and a
// flush runs at 1101. The time moves only when a block is extracted, so with an empty queue every
// later check calls the flush, which returns at its first emptiness test.
void flush_check(mf_video_decoder_context* c)
{
    if (mf_millisecond_clock(c->framework) - c->last_media_control_flush_ms > c->media_control_flush_interval_ms)
        mf_video_decoder_flush_media_control(c);
}

} // namespace

// ---- reports and pleas ----

void mf_video_decoder_send_report(mf_video_decoder_context* c)
{
    if (!c->send_reports || c->decoder == nullptr)
        return;
    // JSON reports carry only the engine's content. The text form also appends the object's
    // message-skip report and three latency lines.
    if (c->json_reports) {
        nlohmann::json content;
        video_decoder_get_json_report(c->decoder, content, true);
        mf_send_json_report(c->framework, c->handle, "DecoderReport", content);
    } else {
        mf_report_t report;
        mf_report_begin(&report, "DecoderReport");
        mf_report_advance(&report,
                          video_decoder_get_report(c->decoder, mf_report_tail(&report), mf_report_room(&report), true));
        if (c->object != nullptr)
            mf_report_advance(&report, mf_object_get_message_skip_report(c->object, mf_report_tail(&report),
                                                                         mf_report_room(&report)));
        uint32_t average = 0, maximum = 0, last = 0;
        video_decoder_get_latency(c->decoder, &average, &maximum, &last);
        // Each latency is divided by 90 with integer division before printing, so 9000 prints as
        // 100 and 179 prints as 1.
        mf_report_appendf(&report, "AvgLatency %u\nMaxLatency %u\nLastLatency %u", average / 90, maximum / 90,
                          last / 90);
        mf_report_send(c->framework, c->handle, &report);
    }
    // The peer report goes out in both report formats, but only from a sync master. peer_config
    // calls this before switching mode, so a master leaving that role sends one last peer report.
    if (c->peer_mode == sync_master) {
        mf_report_t peer;
        mf_report_begin(&peer, "DecoderPeerReport");
        mf_report_advance(&peer, video_decoder_get_peer_report(c->decoder, mf_report_tail(&peer), mf_report_room(&peer)));
        mf_report_send(c->framework, c->handle, &peer);
    }
}

void mf_video_decoder_fir_callback(void* user, uint8_t payload_type, uint32_t ssrc, uint32_t prid, bool prid_present,
                                   uint32_t timestamp)
{
    mf_video_decoder_context* c = checked(user);
    // Optional lines are formatted into their own buffers first. The Timestamp line appears only
    // once the engine has seen video, the Csi line only when extended_fir_plea is set, and the
    // Prid line only when prid_present; the ssrc is printed in hex.
    char sync[200];
    if (video_decoder_seen_video(c->decoder))
        snprintf(sync, sizeof(sync), "Timestamp %u\nOutOfSyncDurationMs %u\n", timestamp,
                 video_decoder_get_out_of_sync_duration_ms(c->decoder));
    else
        snprintf(sync, sizeof(sync), "OutOfSyncDurationMs %u\n", video_decoder_get_out_of_sync_duration_ms(c->decoder));
    // Starts empty so that without extended_fir_plea the second %s adds nothing to the plea.
    char csi[100] = "";
    if (c->extended_fir_plea)
        snprintf(csi, sizeof(csi), "Csi %u\n", video_decoder_get_last_decoded_csi(c->decoder));
    if (prid_present)
        mf_send_pleaf(c->framework, c->handle, "Fir\nPayloadType %d\nSsrc %x\nPrid %d\n%s%s", int(payload_type), ssrc,
                      int(prid), sync, csi);
    else
        mf_send_pleaf(c->framework, c->handle, "Fir\nPayloadType %d\nSsrc %x\n%s%s", int(payload_type), ssrc, sync,
                      csi);
}

void mf_video_decoder_loss_mask_callback(void* user, uint16_t sequence, uint16_t mask)
{
    mf_video_decoder_context* c = checked(user);
    mf_report_t report;
    mf_report_begin(&report, "DecoderLossMask");
    // Tagged with c->ssrc, the ssrc of the last RTP packet that had a header, not one given by the
    // engine; all three numbers are in hex.
    mf_report_appendf(&report, "Ssrc %x\nBaseSeq %x\nMask %x\n", c->ssrc, unsigned(sequence), unsigned(mask));
    mf_report_send(c->framework, c->handle, &report);
}

void mf_video_decoder_frame_report_callback(void* user, uint16_t sequence, uint32_t timestamp)
{
    mf_video_decoder_context* c = checked(user);
    mf_report_t report;
    mf_report_begin(&report, "DecoderFrameReport");
    // Uses the same c->ssrc tagging as the loss-mask report; sequence and timestamp are printed in
    // hex.
    mf_report_appendf(&report, "Ssrc %x\nSeq %x\nTimeStamp %x\n", c->ssrc, unsigned(sequence), timestamp);
    mf_report_send(c->framework, c->handle, &report);
}

void mf_video_decoder_usage_info_callback(void* user, bool bit_rate_present, uint32_t bit_rate, bool consumers_present,
                                          uint32_t consumers, bool size_present, uint32_t width, uint32_t height)
{
    mf_video_decoder_context* c = checked(user);
    mf_report_t report;
    mf_report_begin(&report, "DecoderUsageInfoReport");
    // Only the fields the engine marks present are added, so a call with all three flags false
    // sends an empty DecoderUsageInfoReport.
    if (bit_rate_present)
        mf_report_appendf(&report, "Bitrate %d\n", int(bit_rate));
    if (consumers_present)
        mf_report_appendf(&report, "NumConsumers %d\n", int(consumers));
    if (size_present)
        mf_report_appendf(&report, "Width %d\nHeight %d\n", int(width), int(height));
    mf_report_send(c->framework, c->handle, &report);
}

// Whole messages of one source, at most 1150 bytes a block and 100 blocks a
// flush; a slave's messages are its master's business and are dropped.
void mf_video_decoder_flush_media_control(mf_video_decoder_context* c)
{
    zq_media_control_container* q = c->media_control_queue;
    if (q == nullptr)
        return;
    uint8_t block[kMediaControlBlockBytes];
    for (int i = 0; i < kMediaControlExtractions; i++) {
        // Emptiness is read under the queue lock, and the lock is released before the extraction.
        zq_lock(&q->lock);
        const bool empty = q->used <= 0;
        zq_unlock(&q->lock);
        if (empty)
            break;
        const int length = zq_media_control_container_extract_head(q, kMediaControlBlockBytes, block);
        // A non-positive length means the head could not be taken into the block. The whole queue
        // is discarded, so later loops and flushes do not meet the same head again.
        if (length <= 0) {
            mf_errorf(c->framework, c->handle, "video decoder zq_control length error (%d>%d)\n", 0,
                      kMediaControlBlockBytes);
            zq_media_control_container_flush(q);
            break;
        }
        if (c->peer_mode != sync_slave)
            mf_send_zq_media_control(c->framework, c->handle, c->media_control_ssrc, block, length);
        // The flush time moves only when a block was extracted, including a slave's dropped block;
        // flush_check measures from this value.
        c->last_media_control_flush_ms = mf_millisecond_clock(c->framework);
    }
}

// ---- slots ----

void mf_video_decoder_create(mf_global_context* ctx, mf_object_t* object)
{
    set_activity(object, "video decoder created1");
    // The memset below zeroes every field, and the success path then sets the non-zero defaults.
    auto* c = static_cast<mf_video_decoder_context*>(mf_malloc(ctx, sizeof(mf_video_decoder_context), "mf_video_dec"));
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "video_decoder: no memory for the object, create refused");
        return;
    }
    memset(c, 0, sizeof(*c));
    c->marker = MF_VIDEO_DECODER_MARKER_ALIVE;  // the engine may call back while it is made
    c->decoder = video_decoder_create(mf_get_media_environment(ctx), mf_video_decoder_fir_callback, c, on_media_control,
                                      c, on_layout_info, c, object->tag, on_reschedule, c, on_peer_message, c, on_nal);
    // The queue is made only when the engine exists. If either is missing, the engine is
    // destroyed, the context is marked dead and freed, and object->state is left untouched, so
    // later slots see no context.
    c->media_control_queue = c->decoder != nullptr
                                 ? zq_media_control_container_create(mf_get_media_environment(ctx),
                                                                     "mf decoder container", kMediaControlQueueBytes)
                                 : nullptr;
    if (c->decoder == nullptr || c->media_control_queue == nullptr) {
        if (c->decoder != nullptr)
            video_decoder_destroy(c->decoder);
        c->marker = MF_VIDEO_DECODER_MARKER_DEAD;
        mf_free(ctx, c);
        mf_errorf(ctx, object->handle, "video_decoder: the decoder could not be created, create refused");
        return;
    }
    c->framework = ctx;
    c->handle = object->handle;
    c->object = object;
    c->send_reports = true;
    c->json_reports = false;
    c->extended_fir_plea = false;
    c->media_control_flush_interval_ms = 100;
    c->peer_mode = standalone;
    c->flags = 0;
    video_decoder_set_application_data_callback(c->decoder, c, on_application_data);
    video_decoder_set_lipsync_link_data_callback(c->decoder, c, on_lipsync_link);
    video_decoder_set_diagnostics_enabled(c->decoder, false, c->handle);
    // Storing the context is the last step, so the slots that read object->state only ever find a
    // fully set-up context.
    object->state = c;
    set_activity(object, "video decoder created2");
}

void mf_video_decoder_destroy(mf_global_context* ctx, mf_object_t* object)
{
    if (object->state == nullptr)
        return;
    mf_video_decoder_context* c = checked(object->state);
    // The context is marked dead first. The engine is destroyed before the queue because engine
    // callbacks such as on_media_control append to that queue.
    c->marker = MF_VIDEO_DECODER_MARKER_DEAD;
    video_decoder_destroy(c->decoder);
    zq_media_control_container_destroy(c->media_control_queue);
    mf_free(ctx, c);
    object->state = nullptr;
}

bool mf_video_decoder_process_rtp(mf_global_context*, mf_object_t* object, rtp_packet* packet)
{
    mf_video_decoder_context* c = context_of(object);
    if (packet == nullptr || c == nullptr)
        return false;
    rtp_packet_process_header(packet, false);
    // Packets flagged with kRtpFlagNoHeader leave the recorded ssrc as it was.
    if ((packet->flags & kRtpFlagNoHeader) == 0)
        c->ssrc = packet->ssrc;
    const uint32_t timestamp = packet->timestamp;
    const bool marker = (packet->flags & kRtpFlagMarker) != 0;
    set_activity(object, "video_decoder_packet_rx");
    // The engine consumes the reference it is handed; the framework releases its own after this call.
    video_decoder_packet_rx(c->decoder, rtp_packet_reference(packet));
    set_activity(object, "video_decoder_packet_rx ok");
    // The first packet triggers one report before the flag is set. After that, reports come from
    // run, the periodic tasks and the control messages.
    if ((c->flags & MF_VIDEO_DECODER_RTP_RECEIVED) == 0) {
        mf_video_decoder_send_report(c);
        c->flags |= MF_VIDEO_DECODER_RTP_RECEIVED;
    }
    // True when the timestamp changes, on the marker bit, or on every 16th packet counted from the
    // first. packet_count is tested before it is incremented, so with an unchanged timestamp
    // packets 0, 16 and 32 return true, and packets 1 to 15 return false unless they carry the
    // marker.
    const bool run = timestamp != c->previous_timestamp || c->packet_count % 16 == 0 || marker;
    c->packet_count++;
    c->previous_timestamp = timestamp;
    return run;
}

bool mf_video_decoder_process_data(mf_global_context*, mf_object_t* object, mf_data_block_t* block)
{
    mf_video_decoder_context* c = context_of(object);
    // Missing or empty blocks are refused with false. Any other block goes to the engine as a peer
    // message, and true is returned whatever the engine does with it.
    if (c == nullptr || c->decoder == nullptr || block == nullptr || block->data == nullptr || block->length == 0)
        return false;
    video_decoder_process_peer_message(c->decoder, block->data, int(block->length));
    return true;
}

video_output_t* mf_video_decoder_get_output(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_video_decoder_context* c = context_of(object);
    if (c == nullptr)
        return nullptr;
    return video_decoder_get_output(c->decoder, index);
}

void mf_video_decoder_run(mf_global_context* ctx, mf_object_t* object)
{
    mf_video_decoder_context* c = context_of(object);
    if (c == nullptr)
        return;
    set_activity(object, "video_decoder_process");
    // A false result from the engine asks for a deferred rerun, and the rest of this run still
    // goes ahead.
    if (!video_decoder_process(c->decoder))
        mf_object_schedule_deferred_rerun(ctx, object);
    set_activity(object, "video_decoder_process ok");
    flush_check(c);
    if (video_decoder_frame_output(c->decoder))
        mf_object_notify(ctx, object);
    // The first time video is seen, the two refresh calls only record the current first csrc and
    // resolution as a baseline, their results are ignored, and a single report is sent. Discard
    // mode in behaviour clears the flag, so this repeats. Later runs report when either value
    // changed.
    if ((c->flags & MF_VIDEO_DECODER_VIDEO_SEEN) == 0 && video_decoder_seen_video(c->decoder)) {
        c->flags |= MF_VIDEO_DECODER_VIDEO_SEEN;
        video_decoder_refresh_last_seen_first_csrc(c->decoder);
        video_decoder_refresh_previous_decoded_resolution(c->decoder);
        mf_video_decoder_send_report(c);
        return;
    }
    const bool csrc_changed = video_decoder_refresh_last_seen_first_csrc(c->decoder);
    const bool size_changed = video_decoder_refresh_previous_decoded_resolution(c->decoder);
    if (csrc_changed || size_changed)
        mf_video_decoder_send_report(c);
}

uint64_t mf_video_decoder_periodic_run(mf_global_context*, mf_object_t* object, uint64_t)
{
    mf_video_decoder_context* c = context_of(object);
    // Without a context the fixed 135000-tick value is returned; otherwise the engine's periodic
    // run chooses the value.
    if (c == nullptr)
        return kPeriodicTasksTicks;
    flush_check(c);
    return video_decoder_periodic_run(c->decoder);
}

uint64_t mf_video_decoder_periodic_tasks(mf_global_context*, mf_object_t* object, uint64_t)
{
    mf_video_decoder_context* c = context_of(object);
    if (c == nullptr)
        return kPeriodicTasksTicks;
    // Counts calls only. An object that never receives RTP starts reporting on the fifth call,
    // once the count exceeds 4, and then reports on every call.
    c->periodic_count++;
    if (c->decoder != nullptr)
        video_decoder_set_throttle(c->decoder, uint8_t(object->throttle_level));
    if ((c->flags & MF_VIDEO_DECODER_RTP_RECEIVED) != 0 || c->periodic_count > 4)
        mf_video_decoder_send_report(c);
    flush_check(c);
    return kPeriodicTasksTicks;
}

namespace {

// Built by a constexpr function so that the constinit table below is constant-initialized, with no
// start-up code needed to fill it.
constexpr mf_object_call_table_t video_decoder_table()
{
    mf_object_call_table_t t{};
    t.name = "video_decoder";
    t.priority = 5;
    t.notify_on_run = 0;
    t.notify_min_interval = 3000;
    t.process_message = mf_video_decoder_process_message;
    t.process_data = mf_video_decoder_process_data;
    t.process_rtp = mf_video_decoder_process_rtp;
    t.run = mf_video_decoder_run;
    t.periodic_run = mf_video_decoder_periodic_run;
    t.periodic_tasks = mf_video_decoder_periodic_tasks;
    t.create = mf_video_decoder_create;
    t.destroy = mf_video_decoder_destroy;
    t.get_video_output = mf_video_decoder_get_output;
    t.media_type = 1;
    return t;
}

} // namespace

constinit const mf_object_call_table_t mf_video_decoder_call_table = video_decoder_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_video_decoder_link_anchor() {}
