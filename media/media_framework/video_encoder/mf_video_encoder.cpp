// The "video_encoder" object: context, slots, the packet step with its
// pacing queue, and the two report writers. Its control messages are in
// mf_video_encoder_apply.cpp.
#include "media/media_framework/video_encoder/mf_video_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include <nlohmann/json.hpp>

#include "common/text_utils/zq_printf.h"
#include "common/zq_ntp/zq_ntp.h"
#include "media/media_common/misc/zq_media_control.h"
#include "media/media_framework/grammar/mf_report.h"

namespace {

// Packet size limit set on the builder at create; rtp_configure may replace it with any size of
// 400 or more.
constexpr int kMaxPacketSize = 1420;
constexpr uint64_t kQueuedTicks = 600;            // 6.67 ms while packets wait
constexpr uint64_t kBeforeFirstPacketTicks = 9000;  // 100 ms
constexpr uint64_t kEarlyReportTicks = 90000;       // 1 s
constexpr uint64_t kLaterReportTicks = 225000;      // 2.5 s
// report_count is incremented before this comparison, so the reports that bring it to 1 through 4
// are each followed by the next 1 s later, and the fifth and later ones 2.5 s later.
constexpr uint32_t kEarlyReports = 5;
constexpr double kNtpUnitsPerSecond = 4294967296.0;
// How far the departure clock may lag behind now: two periodic runs (13.3 ms).
constexpr uint64_t kDepartureSlack = 57266230;

// state is null before create, after a refused create and after destroy, which every slot below
// checks.
mf_video_encoder_context_t* context_of(mf_object_t* object)
{
    return static_cast<mf_video_encoder_context_t*>(object->state);
}

// The field holds a string literal's address, so the text outlives the call; the store is atomic
// so a concurrent reader sees no torn pointer.
void set_activity(mf_object_t* object, const char* text)
{
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

// Prefix (TURN ChannelData, FEC marker) and packet: what goes on the wire.
uint32_t whole_length(const rtp_packet* p)
{
    // A zero or negative prefix adds nothing: 4 prefix bytes before a 1200-byte packet give 1204.
    return uint32_t((p->used_prefix_bytes > 0 ? p->used_prefix_bytes : 0) + p->length);
}

// Runs for every packet handed over, even dropped ones: the sums grow until the marker bit closes
// the frame and folds them into the maxima, which periodic_tasks resets after each report.
void record_frame_size(mf_video_encoder_context_t* c, const rtp_packet* p)
{
    c->frame_packets++;
    c->frame_octets += whole_length(p);
    if ((p->flags & RTP_PACKET_MARKER) != 0) {
        if (c->frame_packets > c->max_frame_packets)
            c->max_frame_packets = c->frame_packets;
        if (c->frame_octets > c->max_frame_octets)
            c->max_frame_octets = c->frame_octets;
        c->frame_packets = 0;
        c->frame_octets = 0;
    }
}

void count_packet(mf_video_encoder_context_t* c, rtp_packet* p)
{
    // Invalid packets add their whole wire length, prefix included, and change no stream identity;
    // valid ones add payload only, so 1200 bytes with a 12-byte header add 1188.
    if ((p->flags & RTP_PACKET_INVALID) != 0) {
        c->period_packets++;
        c->period_octets += whole_length(p);
        return;
    }
    c->last_rtp_timestamp = p->timestamp;
    // Upper-layer packets leave SSRC and sequence number alone, so the reports follow the base
    // layer; with tracing on, the trace line fires whenever the SSRC changes.
    if ((p->flags & RTP_PACKET_UPPER_LAYER) == 0) {
        if (c->trace.fn != nullptr && p->ssrc != c->ssrc)
            c->trace.fn(c->trace.context1, c->trace.context2, "%s transmitting new SSRC 0x%x",
                        c->object != nullptr ? c->object->tag : "", p->ssrc);
        c->ssrc = p->ssrc;
        c->sequence_number = p->sequence_number;
    }
    c->period_packets++;
    c->period_frames += (p->flags & RTP_PACKET_MARKER) != 0 ? 1 : 0;
    c->period_octets += uint32_t(p->length - p->header_length);
    // RTP allows 15 CSRCs; the copy fills the first 15 of the 16 stored entries, storing 0 for any
    // the call leaves unset, and a negative count becomes 0.
    uint32_t list[15] = {};
    const int n = rtp_packet_get_csrc(p, list);
    c->csrc_count = n > 0 ? uint32_t(n) : 0;
    memcpy(c->csrcs, list, sizeof(list));
}

// A packet's time on the wire at the rate, in NTP 32.32 units (the
// quotient passes through a float, as the queue has always computed it).
uint64_t sending_time(uint32_t length, uint32_t bit_rate)
{
    // The shift by 35 multiplies by 8 bits per byte and by 2^32 units per second: 1250 bytes at
    // 1,000,000 bit/s is 0.01 s, about 42.9 million units. Callers pass only a non-zero rate.
    return uint64_t(float((uint64_t(length) << 35) / bit_rate));
}

} // namespace

// The framework path and the engine's RTP output are independent, so a packet may go to both,
// either or neither, as the rtp_packet_output and rtp_tunnel messages have set them.
void mf_video_encoder_context_t::deliver_packet(rtp_packet* packet)
{
    if (!framework_dispatch_disabled) {
        if (rtp_tunnel_dest_id != 0) {
            char tag[64];
            snprintf(tag, sizeof(tag), "RTP_TUNNEL %llu", static_cast<unsigned long long>(rtp_tunnel_dest_id));
            // The prefix is taken to sit just before packet->data, so stepping back sends prefix
            // and packet as one block.
            const int prefix = packet->used_prefix_bytes > 0 ? packet->used_prefix_bytes : 0;
            mf_dispatch_data(framework, handle, tag, packet->data - prefix, whole_length(packet));
        } else {
            mf_dispatch_rtp(framework, handle, packet);
        }
    }
    if (rtp_output_enabled && encoder != nullptr)
        video_encoder_dispatch_packet_via_rtp_output(encoder, packet);
}

// The sender's output callback, run once per finished packet. Immediate delivery needs no rate and
// an empty queue, so turning the rate off keeps order behind packets still waiting; otherwise the
// packet is queued, or dropped with an error once 1024 are queued, and it is counted either way.
rtp_output_errorcode_t mf_video_encoder_packet_sent(void* context, rtp_packet_t* packet)
{
    auto* c = static_cast<mf_video_encoder_context_t*>(context);
    const uint32_t length = whole_length(packet);
    if (int32_t(length) > c->largest_packet)
        c->largest_packet = int32_t(length);
    if (c->dispatch_bit_rate == 0 && c->pacing_queue.empty()) {
        c->deliver_packet(packet);
    } else if (c->pacing_queue.size() >= rtp::Dispatcher::capacity()) {
        mf_errorf(c->framework, c->handle, "Pacing queue on video encoder full. Discarding packet");
    } else {
        // The queue holds its own reference until pop_front; with no rate, queued packets share
        // one release time instead of being spaced by wire time.
        c->pacing_queue.push_back(rtp_packet_reference(packet), c->next_release_time);
        if (c->dispatch_bit_rate != 0) {
            c->next_release_time += sending_time(length, c->dispatch_bit_rate);
        }
    }
    count_packet(c, packet);
    record_frame_size(c, packet);
    c->sent_any = true;
    return RTP_OUTPUT_OK;
}

// Raising the release clock to now stops an idle spell from banking time for a burst.
uint64_t mf_video_encoder_release_due(mf_video_encoder_context_t* c, uint64_t now)
{
    if (c->next_release_time < now)
        c->next_release_time = now;
    while (!c->pacing_queue.empty()) {
        rtp::PacketToDispatch& head = c->pacing_queue.front();
        // With no rate, every queued packet leaves now; above 512 queued, packets leave unpaced
        // until 512 remain.
        const bool paced = c->dispatch_bit_rate != 0 && c->pacing_queue.size() <= MF_VIDEO_ENCODER_PACING_BACKLOG;
        if (paced && (head.release_time > now || c->departure_time > now))
            break;
        if (paced) {
            // The departure clock is raised to at least now minus the slack, so after a stall only
            // the slack's worth of packets leaves back to back before the rate holds again.
            const uint64_t floor = now > kDepartureSlack ? now - kDepartureSlack : 0;
            c->departure_time = std::max(c->departure_time, floor) +
                                sending_time(whole_length(head.packet), c->dispatch_bit_rate);
        }
        c->deliver_packet(head.packet);
        c->pacing_queue.pop_front();
    }
    // While packets wait, or before the first run, the next call is 600 ticks away.
    if (!c->pacing_queue.empty() || c->last_run_time == 0)
        return kQueuedTicks;
    // Otherwise the call aims at the next expected run: an interval of 0.0333 s and 0.010 s since
    // the last run give x = 0.0233 and 2097 ticks; an x of 6 ms or less, or of 1.5 s or more,
    // falls back to 600.
    const double since = double(int64_t(now - c->last_run_time)) / kNtpUnitsPerSecond;
    const double x = c->frame_interval - since;
    if (x > 0.006 && x < 1.5)
        return uint64_t(x * 90000.0);
    return kQueuedTicks;
}

// An elapsed time below 0.0167 s is raised to 0.0167, and one above 1 s resets the estimate to
// 0.0333; the first run, with last_run_time 0, sees a huge gap and starts at 0.0333.
void mf_video_encoder_note_run(mf_video_encoder_context_t* c, uint64_t now)
{
    const double elapsed = double(int64_t(now - c->last_run_time)) / kNtpUnitsPerSecond;
    c->last_run_time = now;
    if (elapsed > 1.0)
        c->frame_interval = 0.0333;
    else
        c->frame_interval = elapsed > 0.0167 ? elapsed : 0.0167;
}

// ---- reports ----

void mf_video_encoder_send_report(mf_global_context* ctx, mf_object_t* object)
{
    mf_video_encoder_context_t* c = context_of(object);
    uint32_t encode_avg = 0, encode_max = 0, input_avg = 0;
    int32_t input_max = 0;
    uint32_t local_flags = 0, remote_flags = 0;
    uint32_t overload = 0;
    if (c->encoder != nullptr) {
        video_encoder_get_latency(c->encoder, &encode_avg, &encode_max, &input_avg, &input_max);
        video_encoder_get_media_control_feature_flags(c->encoder, &local_flags, &remote_flags);
        overload = video_encoder_get_overload(c->encoder);
    }
    const uint64_t now = mf_millisecond_clock(ctx);
    if (c->ssrc == 0)
        zq_printf("mf_video_encoder: warning zero SSRC!\n");
    mf_report_t report;
    mf_report_begin(&report, "EncoderReport");
    mf_report_appendf(&report,
                      "ReportPeriod %d\nReportCount %d\nSsrc %x\nRtpSeq %d\nRtpTimestamp %x\n"
                      "RtpTimestampFrequency 90000\nPacketsSent %u\nOctetsSent %u\nFramesSent %d\n",
                      int(uint32_t(now - c->last_report_ms)), int(c->report_count), c->ssrc, int(c->sequence_number),
                      c->last_rtp_timestamp, c->period_packets, c->period_octets, int(c->period_frames));
    // Each latency figure is divided by 90 before printing, so 900 prints as 10.
    mf_report_appendf(&report, "AvgLatency %d\nMaxLatency %d\nAvgInputLatency %d\nMaxInputLatency %d\n",
                      int(encode_avg / 90), int(encode_max / 90), int(input_avg / 90), int(input_max / 90));
    mf_report_appendf(&report, "LargestPacketSent %d\nMaxFrameSizeInPackets %u\nMaxFrameSizeInOctets %u\n",
                      int(c->largest_packet), c->max_frame_packets, c->max_frame_octets);
    if (overload != 0)
        mf_report_appendf(&report, "Overload %d\n", int(overload));
    // The helpers below write at the report's tail within its room, and the count each returns is
    // passed to mf_report_advance.
    mf_report_advance(&report, mf_object_get_message_skip_report(object, mf_report_tail(&report),
                                                                 mf_report_room(&report)));
    if (c->pacing_auto_tune)
        mf_report_appendf(&report, "TxPacingTunedRate %d\n", int(c->pacing_tuned_bit_rate));
    mf_report_advance(&report, rtp_tx_get_stats(c->rtp_tx, mf_report_tail(&report), mf_report_room(&report), true));
    if (local_flags != 0 || remote_flags != 0) {
        mf_report_appendf(&report, "ZqMediaControlFeatures ");
        mf_report_advance(&report, media_control_feature_flags_string_append(
                                       mf_report_tail(&report), mf_report_room(&report), local_flags, remote_flags));
        mf_report_appendf(&report, "\n");
    }
    mf_report_appendf(&report, "TxPacingDelay %d\n", int(rtp_tx_get_pacing_delay(c->rtp_tx)));
    if (c->encoder != nullptr)
        mf_report_advance(&report, video_encoder_get_report(c->encoder, mf_report_tail(&report),
                                                            mf_report_room(&report), true));
    c->last_report_ms = now;
    mf_report_send(ctx, c->handle, &report);
    mf_video_encoder_report_load(ctx, overload);
}

// Reports totals where the text form reports period counts; periodic_tasks adds the period in
// first, so the totals include it. Frame maxima are still per period.
void mf_video_encoder_send_json_report(mf_global_context* ctx, mf_object_t* object)
{
    mf_video_encoder_context_t* c = context_of(object);
    const uint64_t now = mf_millisecond_clock(ctx);
    const uint32_t overload = c->encoder != nullptr ? video_encoder_get_overload(c->encoder) : 0;
    nlohmann::json r = nlohmann::json::object();
    r["reportCount"] = c->report_count;
    r["reportPeriod"] = now - c->last_report_ms;
    r["ssrc"] = c->ssrc;
    if (c->csrc_count != 0)
        r["csi"] = c->csrcs[0];
    uint8_t vid[18] = {};
    uint32_t vid_length = sizeof(vid);
    rtp_packet_builder_get_rfc5285_header_extension(rtp_tx_get_packet_builder(c->rtp_tx), c->vid_extension_id, vid,
                                                    vid_length);
    if (vid_length > 0 && vid_length <= sizeof(vid)) {
        nlohmann::json bytes = nlohmann::json::array();
        for (uint32_t i = 0; i < vid_length; i++)
            bytes.push_back(unsigned(vid[i]));
        r["vid"] = bytes;
    }
    r["rtpSeq"] = c->sequence_number;
    r["rtpTimestamp"] = c->last_rtp_timestamp;
    r["payloadType"] = rtp_packet_builder_get_payload_type(rtp_tx_get_packet_builder(c->rtp_tx));
    r["maxPacketSizeInOctets"] = c->largest_packet;
    r["maxFrameSizeInOctets"] = c->max_frame_octets;
    r["maxFrameSizeInPackets"] = c->max_frame_packets;
    r["framesSent"] = c->total_frames;
    r["packetsSent"] = c->total_packets;
    r["octetsSent"] = c->total_octets;
    if (overload != 0)
        r["overload"] = overload;
    if (c->encoder != nullptr)
        video_encoder_get_json_report(c->encoder, r, true);
    c->last_report_ms = now;
    mf_send_json_report(ctx, c->handle, "VideoStreamEgressReport", r);
    mf_video_encoder_report_load(ctx, overload);
}

// ---- slots ----

void mf_video_encoder_create(mf_global_context* ctx, mf_object_t* object)
{
    set_activity(object, "video encoder created1");
    void* memory = mf_malloc(ctx, sizeof(mf_video_encoder_context_t), "mf_video_enc");
    if (memory == nullptr) {
        mf_errorf(ctx, object->handle, "video_encoder: no memory for the object, create refused");
        return;
    }
    // Placement new into framework memory, so destroy pairs it with an explicit destructor call
    // and mf_free.
    auto* c = new (memory) mf_video_encoder_context_t();
    media_environment* environment = mf_get_media_environment(ctx);
    c->framework = ctx;
    c->handle = object->handle;
    c->object = object;
    // The engine is built on the sender's packet builder, and the sender's output callback carries
    // each finished packet to mf_video_encoder_packet_sent with this context.
    c->rtp_tx = rtp_tx_create(environment, object->tag);
    if (c->rtp_tx != nullptr) {
        rtp_packet_builder_t* builder = rtp_tx_get_packet_builder(c->rtp_tx);
        rtp_packet_builder_set_max_size(builder, kMaxPacketSize);
        rtp_packet_builder_set_is_video(builder, true);
        rtp_tx_set_output_callback(c->rtp_tx, c, mf_video_encoder_packet_sent);
        rtp_tx_set_is_video(c->rtp_tx, true);
        c->encoder = video_encoder_create(environment, builder, object->tag);
    }
    // On failure everything built is undone and state stays null, so each other slot returns
    // early; state is set only at the very end.
    if (c->rtp_tx == nullptr || c->encoder == nullptr) {
        rtp_tx_destroy(c->rtp_tx);
        c->~mf_video_encoder_context_t();
        mf_free(ctx, memory);
        mf_errorf(ctx, object->handle, "video_encoder: the encoder could not be created, create refused");
        return;
    }
    c->last_report_ms = mf_millisecond_clock(ctx);
    object->state = c;
    set_activity(object, "video encoder created2");
}

// The engine, built on the sender's builder, goes first; emptying the queue releases its packet
// references before the destructor runs.
void mf_video_encoder_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_video_encoder_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    video_encoder_destroy(c->encoder);
    c->encoder = nullptr;
    rtp_tx_destroy(c->rtp_tx);
    c->rtp_tx = nullptr;
    c->pacing_queue.clear();  // queued packets are released unsent
    c->~mf_video_encoder_context_t();
    mf_free(ctx, c);
    object->state = nullptr;
}

video_input_t* mf_video_encoder_get_input(mf_global_context*, mf_object_t* object, uint16_t)
{
    mf_video_encoder_context_t* c = context_of(object);
    return c != nullptr ? video_encoder_get_input(c->encoder) : nullptr;
}

rtp_output* mf_video_encoder_get_rtp_output(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_video_encoder_context_t* c = context_of(object);
    return c != nullptr ? video_encoder_get_rtp_output(c->encoder, index) : nullptr;
}

// Uses the current NTP time, not the nominal time it is given; with no context it still asks for a
// call in 600 ticks.
uint64_t mf_video_encoder_periodic_run(mf_global_context*, mf_object_t* object, uint64_t)
{
    mf_video_encoder_context_t* c = context_of(object);
    if (c == nullptr)
        return kQueuedTicks;
    set_activity(object, "video_encoder_periodic_run");
    const uint64_t ticks = mf_video_encoder_release_due(c, zq_ntp_time_now());
    set_activity(object, "video_encoder_periodic_run ok");
    return ticks;
}

// The interval is updated before the release step so that its next-call estimate starts from this
// run; a false process result asks for a deferred rerun, and the release step's tick count is
// unused here.
void mf_video_encoder_run(mf_global_context* ctx, mf_object_t* object)
{
    mf_video_encoder_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    set_activity(object, "video_encoder_run");
    mf_video_encoder_note_run(c, zq_ntp_time_now());
    if (!video_encoder_process(c->encoder, uint32_t(int32_t(object->throttle_level))))
        mf_object_schedule_deferred_rerun(ctx, object);
    mf_video_encoder_periodic_run(ctx, object, 0);
    set_activity(object, "video_encoder_run ok");
}

// Before the first packet no report goes out and the object is polled every 100 ms; after that
// each call folds the period into the totals, sends one report and starts a new period, frame
// maxima included.
uint64_t mf_video_encoder_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    mf_video_encoder_context_t* c = context_of(object);
    if (c == nullptr || !c->sent_any)
        return kBeforeFirstPacketTicks;
    c->total_frames += c->period_frames;
    c->total_packets += c->period_packets;
    c->total_octets += c->period_octets;
    if (c->json_reports)
        mf_video_encoder_send_json_report(ctx, object);
    else
        mf_video_encoder_send_report(ctx, object);
    c->report_count++;
    c->period_packets = 0;
    c->period_octets = 0;
    c->period_frames = 0;
    c->max_frame_packets = 0;
    c->max_frame_octets = 0;
    return c->report_count < kEarlyReports ? kEarlyReportTicks : kLaterReportTicks;
}

namespace {

constexpr mf_object_call_table_t video_encoder_table()
{
    mf_object_call_table_t t{};
    t.name = "video_encoder";
    t.priority = 2;
    t.notify_on_run = 1;
    t.notify_min_interval = 0;
    t.process_message = mf_video_encoder_process_message;
    t.run = mf_video_encoder_run;
    t.periodic_run = mf_video_encoder_periodic_run;
    t.periodic_tasks = mf_video_encoder_periodic_tasks;
    t.create = mf_video_encoder_create;
    t.destroy = mf_video_encoder_destroy;
    t.get_video_input = mf_video_encoder_get_input;
    t.get_rtp_output = mf_video_encoder_get_rtp_output;
    t.media_type = 1;
    return t;
}

} // namespace

// constinit requires constant initialization, so other translation units can read the table during
// their own static initialization.
constinit const mf_object_call_table_t mf_video_encoder_call_table = video_encoder_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_video_encoder_link_anchor() {}
