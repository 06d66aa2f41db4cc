// The "audio_encoder" object: context, operations, the sender's output and
// the periodic sending reports. Its control messages are in
// mf_audio_encoder_apply.cpp.
#include "media/media_framework/audio_encoder/mf_audio_encoder.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "media/media_framework/grammar/mf_report.h"

namespace {

// The interval values are returned by mf_audio_encoder_periodic_tasks as the delay until its next
// call; this first one is used while no RTP packet has gone out, so reporting starts soon after
// the first packet.
constexpr uint64_t kBeforeFirstPacketTicks = 9000;  // 100 ms
constexpr uint64_t kEarlyReportTicks = 90000;       // 1 s, for the first five reports
constexpr uint64_t kLaterReportTicks = 225000;      // 2.5 s
constexpr uint32_t kEarlyReports = 5;
constexpr uint32_t kInitialPacingBandwidth = 256000;

mf_audio_encoder_context_t* context_of(mf_object_t* object)
{
    return static_cast<mf_audio_encoder_context_t*>(object->state);
}

void set_activity(mf_object_t* object, const char* text)
{
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

// Reports whether the engine can build an encoder for the description by creating a throwaway
// encoder and destroying it again at once; the probe never touches the object's real encoder.
bool engine_has_codec(audio_encoder_t* encoder, const audio_codec_info_t* info)
{
    const audio_codec_fns_t* fns = nullptr;
    void* probe = create_encoder(encoder->afc, info, &fns, "audio encoder probe");
    if (probe == nullptr)
        return false;
    if (fns != nullptr && fns->destroy != nullptr)
        fns->destroy(probe);
    return true;
}

// When no path is given, the result counts as success whatever the sender did; otherwise success
// means the sender now holds an open capture file.
bool engine_record_rtp(rtp_tx_t* sender, const char* path)
{
    rtp_tx_record_rtp(sender, path);
    if (path == nullptr || path[0] == '\0')
        return true;
    return sender->capture != nullptr && sender->capture->file != nullptr;
}

} // namespace

// Aggregate initialisation is positional, so these entries must stay in the same order as the
// fields of mf_audio_encoder_calls_t.
const mf_audio_encoder_calls_t mf_audio_encoder_engine_calls = {
    audio_encoder_configure,
    engine_has_codec,
    audio_encoder_configure_rfc2833,
    audio_encoder_rud_configure,
    audio_encoder_enable_mean_square_pow,
    audio_encoder_set_rfc6464_id,
    audio_encoder_set_send_csrc,
    audio_encoder_dtmf_string,
    audio_encoder_set_packet_loss_hint,
    audio_encoder_set_timestamp,
    rtp_packet_builder_set_payload_type,
    rtp_packet_builder_set_csrc,
    rtp_packet_builder_set_sequence_number,
    rtp_packet_builder_set_tx_pacing_bandwidth,
    rtp_packet_builder_set_flow_id,
    rtp_tx_configure_rfc5285_header_extension,
    rtp_tx_configure_tuln_extension,
    rtp_tx_set_ssrc,
    rtp_tx_set_srtp,
    rtp_tx_set_srtp_roc,
    rtp_tx_clear_srtp,
    engine_record_rtp,
    rtp_tx_set_turn_channel_number,
};

// Builds the sender first, then the encoder on the sender's packet builder; each failure frees
// what was already made. object->state is set only at the very end, so every other entry point
// sees null and returns early after a refused create.
void mf_audio_encoder_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* c = static_cast<mf_audio_encoder_context_t*>(mf_malloc(ctx, sizeof(mf_audio_encoder_context_t),
                                                                   "mf audio enc"));
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "audio_encoder: no memory for the object, create refused");
        return;
    }
    memset(c, 0, sizeof(*c));
    c->rtp_tx = rtp_tx_create(mf_get_media_environment(ctx), object->tag);
    if (c->rtp_tx == nullptr) {
        mf_free(ctx, c);
        mf_errorf(ctx, object->handle, "audio_encoder: the RTP sender could not be created, create refused");
        return;
    }
    // The context is the callback's user pointer, which mf_audio_encoder_output_callback casts
    // back.
    rtp_tx_set_output_callback(c->rtp_tx, c, mf_audio_encoder_output_callback);
    rtp_tx_set_is_audio(c->rtp_tx, true);
    rtp_packet_builder_t* builder = rtp_tx_get_packet_builder(c->rtp_tx);
    c->encoder = audio_encoder_create(mf_get_media_environment(ctx), builder, object->tag);
    if (c->encoder == nullptr) {
        rtp_tx_destroy(c->rtp_tx);
        mf_free(ctx, c);
        mf_errorf(ctx, object->handle, "audio_encoder: the encoder could not be created, create refused");
        return;
    }
    // Pacing starts at this rate until a packet_pacing message sets another.
    rtp_packet_builder_set_tx_pacing_bandwidth(builder, kInitialPacingBandwidth);
    rtp_packet_builder_set_is_audio(builder, true);
    c->framework = ctx;
    c->handle = object->handle;
    c->object = object;
    c->calls = &mf_audio_encoder_engine_calls;
    // Both times start at creation, so the first report's period and time since the last packet
    // are measured from here.
    c->last_report_ms = mf_millisecond_clock(ctx);
    c->last_packet_ms = c->last_report_ms;
    object->state = c;
}

// The encoder was given the sender's packet builder, so it is destroyed before the sender.
void mf_audio_encoder_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_audio_encoder_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    set_activity(object, "audio_encoder_destroy");
    audio_encoder_destroy(c->encoder);
    rtp_tx_destroy(c->rtp_tx);
    mf_free(ctx, c);
    object->state = nullptr;
}

void mf_audio_encoder_run(mf_global_context*, mf_object_t* object)
{
    mf_audio_encoder_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    set_activity(object, "audio_encoder_process");
    audio_encoder_process(c->encoder);
    set_activity(object, "audio_encoder_process ok");
}

audio_input_t* mf_audio_encoder_get_input(mf_global_context*, mf_object_t* object, uint16_t index)
{
    mf_audio_encoder_context_t* c = context_of(object);
    if (c == nullptr)
        return nullptr;
    return audio_encoder_get_input(c->encoder, index);
}

// Each finished packet goes either to the tunnel destination, as raw data tagged with its id, or
// out as RTP. FEC packets count their full length toward octets_sent and return early, leaving the
// last SSRC, sequence number and timestamp untouched and the sent flag unset; so periodic reports
// only begin once a non-FEC packet has gone out.
rtp_output_errorcode_t mf_audio_encoder_output_callback(void* user, rtp_packet_t* packet)
{
    auto* c = static_cast<mf_audio_encoder_context_t*>(user);
    c->last_packet_ms = mf_millisecond_clock(c->framework);
    if (c->tunnel_dest_id != 0) {
        char tag[64];
        snprintf(tag, sizeof(tag), "RTP_TUNNEL %llu", static_cast<unsigned long long>(c->tunnel_dest_id));
        // In tunnel mode the bytes in front of the RTP data are sent too, so the pointer moves
        // back by the prefix and the length grows by the same amount.
        const int prefix = packet->used_prefix_bytes > 0 ? packet->used_prefix_bytes : 0;
        mf_dispatch_data(c->framework, c->handle, tag, packet->data - prefix, uint32_t(prefix + packet->length));
    } else {
        mf_dispatch_rtp(c->framework, c->handle, packet);
    }
    c->packets_sent++;
    if ((packet->flags & RTP_PACKET_IS_FEC) != 0) {
        c->octets_sent += uint32_t(packet->length);
        return RTP_OUTPUT_OK;
    }
    // Only payload bytes are counted for media packets, for example 172 bytes with a 12 byte
    // header add 160.
    c->octets_sent += uint32_t(packet->length - packet->header_length);
    c->last_rtp_timestamp = packet->timestamp;
    c->last_ssrc = packet->ssrc;
    c->last_sequence_number = packet->sequence_number;
    uint32_t csrc[16] = {};
    const int count = rtp_packet_get_csrc(packet, csrc);
    c->num_csrc = count > 0 ? uint32_t(count) : 0;
    // The whole 16 entry array is copied, so a packet with fewer CSRCs leaves zeros after them.
    memcpy(c->csrc, csrc, sizeof(c->csrc));
    c->flags |= MF_AUDIO_ENCODER_SENT_RTP;
    return RTP_OUTPUT_OK;
}

// Counters here cover only the period since the last report, because periodic_tasks zeroes them
// after each report. The sender's and the engine's text is written straight into the report's free
// space, and each call returns the number of bytes it used.
void mf_audio_encoder_send_report(mf_global_context* ctx, mf_object_t* object)
{
    mf_audio_encoder_context_t* c = context_of(object);
    const uint64_t now = mf_millisecond_clock(ctx);
    mf_report_t report;
    mf_report_begin(&report, "EncoderReport");
    mf_report_appendf(&report, "ReportPeriod %d\n", int(now - c->last_report_ms));
    mf_report_appendf(&report, "Ssrc %x\n", c->last_ssrc);
    if (c->num_csrc != 0)
        mf_report_appendf(&report, "FirstCsrc %x\n", c->csrc[0]);
    mf_report_appendf(&report, "RtpSeq %d\n", int(c->last_sequence_number));
    mf_report_appendf(&report, "RtpTimestamp %x\n", c->last_rtp_timestamp);
    mf_report_appendf(&report, "PacketsSent %u\n", c->packets_sent);
    mf_report_appendf(&report, "OctetsSent %u\n", c->octets_sent);
    mf_report_advance(&report, rtp_tx_get_stats(c->rtp_tx, mf_report_tail(&report), mf_report_room(&report), true));
    mf_report_advance(&report,
                      audio_encoder_get_report(c->encoder, mf_report_tail(&report), mf_report_room(&report), true));
    c->last_report_ms = now;
    mf_report_send(ctx, c->handle, &report);
}

// Unlike the text report, the counters sent here are running totals: each period's counts are
// added to the totals just before being read. Periods reported as text are not added.
void mf_audio_encoder_send_json_report(mf_global_context* ctx, mf_object_t* object)
{
    mf_audio_encoder_context_t* c = context_of(object);
    const uint64_t now = mf_millisecond_clock(ctx);
    nlohmann::json report = nlohmann::json::object();
    report["reportPeriod"] = now - c->last_report_ms;
    report["timeSinceLastTimestampMs"] = now - c->last_packet_ms;
    if (c->num_csrc != 0)
        report["csi"] = c->csrc[0];
    report["rtpSeq"] = c->last_sequence_number;
    report["rtpTimestamp"] = c->last_rtp_timestamp;
    c->total_packets_sent += c->packets_sent;
    c->total_octets_sent += c->octets_sent;
    report["packetsSent"] = c->total_packets_sent;
    report["octetsSent"] = c->total_octets_sent;
    report["ssrc"] = c->last_ssrc;
    rtp_packet_builder_t* builder = rtp_tx_get_packet_builder(c->rtp_tx);
    report["payloadType"] = rtp_packet_builder_get_payload_type(builder);
    report["reportCount"] = c->report_count;
    if (c->header_extension_id != 0) {
        uint8_t element[18] = {};
        // With no element, length comes back 0 and no vid field is added; the loop also stops at
        // the buffer size, so at most 18 bytes are copied.
        uint32_t length = sizeof(element);  // room in, the element's length out
        rtp_packet_builder_get_rfc5285_header_extension(builder, c->header_extension_id, element, length);
        if (length != 0) {
            nlohmann::json vid = nlohmann::json::array();
            for (uint32_t i = 0; i < length && i < sizeof(element); i++)
                vid.push_back(element[i]);
            report["vid"] = vid;
        }
    }
    audio_encoder_get_json_report(c->encoder, report, true);
    c->last_report_ms = now;
    mf_send_json_report(ctx, c->handle, "AudioStreamEgressReport", report);
}

// Nothing is reported before the first non-FEC packet. After each report the count rises first and
// is then compared: reports 1 to 4 are followed by a 1 s wait, and from report 5 on the wait is
// 2.5 s.
uint64_t mf_audio_encoder_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    mf_audio_encoder_context_t* c = context_of(object);
    if (c == nullptr || (c->flags & MF_AUDIO_ENCODER_SENT_RTP) == 0)
        return kBeforeFirstPacketTicks;
    set_activity(object, "audio_encoder_periodic_tasks");
    const int8_t level = object->throttle_level;
    // Negative throttle levels are treated as 0.
    audio_encoder_set_throttle(c->encoder, uint16_t(level > 0 ? level : 0));
    if (c->json_reports)
        mf_audio_encoder_send_json_report(ctx, object);
    else
        mf_audio_encoder_send_report(ctx, object);
    c->report_count++;
    c->packets_sent = 0;
    c->octets_sent = 0;
    set_activity(object, "audio_encoder_periodic_tasks ok");
    return c->report_count < kEarlyReports ? kEarlyReportTicks : kLaterReportTicks;
}

namespace {

// Built by a constexpr function so the table can be constant-initialised by the constinit
// definition below.
constexpr mf_object_call_table_t audio_encoder_table()
{
    mf_object_call_table_t t{};
    t.name = "audio_encoder";
    t.priority = 8;
    t.notify_on_run = 1;
    t.notify_min_interval = 450;
    t.process_message = mf_audio_encoder_process_message;
    t.run = mf_audio_encoder_run;
    t.periodic_tasks = mf_audio_encoder_periodic_tasks;
    t.create = mf_audio_encoder_create;
    t.destroy = mf_audio_encoder_destroy;
    t.get_audio_input = mf_audio_encoder_get_input;
    t.media_type = 2;
    return t;
}

} // namespace

constinit const mf_object_call_table_t mf_audio_encoder_call_table = audio_encoder_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_audio_encoder_link_anchor() {}
