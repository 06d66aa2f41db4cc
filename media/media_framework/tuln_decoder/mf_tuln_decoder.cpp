// The "tuln_decoder" object: context, operations, the library's callbacks
// and the periodic reports. Its control messages are in mf_tuln_decoder_apply.cpp.
#include "media/media_framework/tuln_decoder/mf_tuln_decoder.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "media/media_framework/grammar/mf_report.h"

namespace {

// Binds one decoder library instance into the media framework's object model. create allocates a
// zeroed context, creates the library instance and registers that context with three callbacks;
// destroy releases both and clears object->state, which get_output, process_rtp, run and
// periodic_tasks check before doing anything. Packets enter through process_rtp, run drives the
// library's processing, and periodic_tasks sends reports on a fixed schedule. The library's output
// comes back through the callbacks, which route tunneled data by a per-virtual-id destination or
// forward report text and JSON to the framework.
constexpr uint64_t kPeriodicTicks = 90000;  // 1 s
// Longest report text the callback forwards unchanged; anything longer is logged and cut to
// MF_REPORT_TEXT_SIZE - 1 characters.
constexpr int32_t kLongestReport = MF_REPORT_TEXT_SIZE - 2;

mf_tuln_decoder_context_t* context_of(mf_object_t* object)
{
    return static_cast<mf_tuln_decoder_context_t*>(object->state);
}

void set_activity(mf_object_t* object, const char* text)
{
    __atomic_store_n(&object->activity, text, __ATOMIC_RELAXED);
}

// Turns a formatter's return value into a byte count, so a failed or empty write advances the
// report by nothing: -1 gives 0, 37 gives 37.
uint32_t written(int32_t n)
{
    return n > 0 ? uint32_t(n) : 0u;
}

// In JSON mode, sends one SessionIngressReport with the SRTP fields merged in. Otherwise, sends a
// text TulnDecoderReport and, only when SRTP data exists, a second common_receiver_report.
void send_decoder_report(mf_tuln_decoder_context_t* c)
{
    TulnDecoderSrtpReport srtp;
    // Zeroed so the struct holds defined values even when the library reports no SRTP data.
    memset(static_cast<void*>(&srtp), 0, sizeof(srtp));
    const bool have_srtp = tuln_decoder_get_srtp_report(c->decoder, &srtp);
    if (c->json_reports) {
        nlohmann::json value;
        tuln_decoder_get_session_json_report(c->decoder, value);
        if (have_srtp)
            srtp.to_json(value);
        mf_tuln_decoder_json_report_callback(c, "SessionIngressReport", value);
        return;
    }
    mf_report_t report;
    mf_report_begin(&report, "TulnDecoderReport");
    mf_report_advance(&report,
                      written(tuln_decoder_get_report(c->decoder, mf_report_tail(&report), mf_report_room(&report))));
    mf_report_send(c->framework, c->handle, &report);
    if (have_srtp) {
        // The same report buffer is reused; begin restarts it after the first send.
        mf_report_begin(&report, "common_receiver_report");
        mf_report_advance(&report, written(srtp.to_string(mf_report_tail(&report), mf_report_room(&report))));
        mf_report_send(c->framework, c->handle, &report);
    }
}

void send_ingress_stream_report(mf_tuln_decoder_context_t* c)
{
    // Stream reports exist only in JSON mode; the event name follows the session's media type.
    if (!c->json_reports)
        return;
    nlohmann::json value;
    if (tuln_decoder_get_stream_json_report(c->decoder, value))
        mf_tuln_decoder_json_report_callback(
            c, tuln_decoder_is_video_session(c->decoder) ? "VideoStreamIngressReport" : "AudioStreamIngressReport",
            value);
}

} // namespace

void mf_tuln_decoder_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* c = static_cast<mf_tuln_decoder_context_t*>(
        mf_malloc(ctx, sizeof(mf_tuln_decoder_context_t), "mf tuln decoder"));
    // On allocation failure the error is logged and object->state is left as it was.
    if (c == nullptr) {
        mf_errorf(ctx, object->handle, "tuln_decoder: no memory for the object, create refused");
        return;
    }
    // Zeroing makes the tunnel flag false and every vid_dest entry 0, which the tunnel callback
    // treats as plain TULN_DEC_RTP output.
    memset(static_cast<void*>(c), 0, sizeof(*c));
    // The null library gives no instance; every call on none is harmless.
    c->decoder = tuln_decoder_create(mf_get_media_environment(ctx), object->tag);
    c->handle = object->handle;
    c->framework = ctx;
    c->object = object;
    object->state = c;
    // Handle, framework and object are filled in first because the callbacks read them from this
    // context.
    tuln_decoder_set_callbacks(c->decoder, c, mf_tuln_callback, mf_tuln_decoder_report_callback,
                               mf_tuln_decoder_json_report_callback);
    tuln_decoder_set_object_id(c->decoder, c->handle);
}

void mf_tuln_decoder_destroy(mf_global_context* ctx, mf_object_t* object)
{
    mf_tuln_decoder_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    tuln_decoder_destroy(c->decoder);
    mf_free(ctx, c);
    // Cleared after freeing so later entry points see no context and return early.
    object->state = nullptr;
}

rtp_output* mf_tuln_decoder_get_output(mf_global_context*, mf_object_t* object, uint16_t index)
{
    if (object == nullptr || context_of(object) == nullptr)
        return nullptr;
    return tuln_decoder_get_rtp_output(context_of(object)->decoder, index);
}

bool mf_tuln_decoder_process_rtp(mf_global_context*, mf_object_t* object, rtp_packet* packet)
{
    mf_tuln_decoder_context_t* c = context_of(object);
    if (c == nullptr)
        return false;
    // The activity text is stored as a pointer with an atomic store, so another thread can read
    // it. If the library call never returns, the text lacks " ok".
    set_activity(object, "tuln_decoder_packet_rx");
    tuln_decoder_packet_rx(c->decoder, packet);
    set_activity(object, "tuln_decoder_packet_rx ok");
    return true;
}

void mf_tuln_decoder_run(mf_global_context*, mf_object_t* object)
{
    mf_tuln_decoder_context_t* c = context_of(object);
    if (c == nullptr)
        return;
    set_activity(object, "tuln_decoder_process");
    tuln_decoder_process(c->decoder);
    set_activity(object, "tuln_decoder_process ok");
}

uint64_t mf_tuln_decoder_periodic_tasks(mf_global_context* ctx, mf_object_t* object, uint64_t)
{
    mf_tuln_decoder_context_t* c = context_of(object);
    if (c == nullptr)
        return kPeriodicTicks;
    // With one call per kPeriodicTicks, the decoder report goes out every 5th call, RS-FEC
    // feedback every 2nd call and the stream report every call. At count 10, all three happen.
    c->periodic_count++;
    if (c->periodic_count % 5 == 0) {
        // Finalised with the current millisecond clock so the report sent next covers the interval
        // up to now.
        tuln_decoder_finalise_incremental_report(c->decoder, mf_millisecond_clock(ctx));
        send_decoder_report(c);
    }
    send_ingress_stream_report(c);
    if (c->periodic_count % 2 == 0)
        tuln_decoder_produce_rsfec_feedback(c->decoder);
    return kPeriodicTicks;
}

// Tunnel mode: what the library outputs goes up as tagged data.
void mf_tuln_callback(void* context, const uint8_t* bytes, int32_t length, bool is_rtp, int32_t virtual_id)
{
    auto* c = static_cast<mf_tuln_decoder_context_t*>(context);
    // Outside tunnel mode, all library output is discarded, as is a negative length.
    if (!c->tunnel || bytes == nullptr || length < 0)
        return;
    uint8_t* data = const_cast<uint8_t*>(bytes);
    if (!is_rtp) {
        mf_dispatch_data(c->framework, c->handle, "TULN_DEC_RTCP", data, uint32_t(length));
        return;
    }
    // Ids outside the range are dropped; the generic stream uses the MF_TULN_GENERIC_DEST slot
    // instead of its own id.
    if (virtual_id < VID_GENERIC_STREAM || virtual_id >= NUM_VIDS)
        return;
    const uint64_t dest = c->vid_dest[virtual_id == VID_GENERIC_STREAM ? MF_TULN_GENERIC_DEST : virtual_id];
    if (dest == MF_TULN_DEST_DROP)
        return;
    // A nonzero destination becomes part of the tag, for example 7 gives "RTP_TUNNEL 7".
    if (dest != 0) {
        char tag[64];
        snprintf(tag, sizeof(tag), "RTP_TUNNEL %" PRIu64, dest);
        mf_dispatch_data(c->framework, c->handle, tag, data, uint32_t(length));
        return;
    }
    // The flags prefix is removed only when bytes follow it, so a packet holding just the prefix
    // passes unchanged.
    if (length > RTP_PREFIX_FLAGS_LENGTH && data[0] == RTP_PREFIX_FLAGS) {
        data += RTP_PREFIX_FLAGS_LENGTH;
        length -= RTP_PREFIX_FLAGS_LENGTH;
    }
    mf_dispatch_data(c->framework, c->handle, "TULN_DEC_RTP", data, uint32_t(length));
}

void mf_tuln_decoder_report_callback(void* context, const char* name, const char* text, int32_t length)
{
    auto* c = static_cast<mf_tuln_decoder_context_t*>(context);
    if (text == nullptr)
        return;
    if (length <= kLongestReport) {
        mf_send_report(c->framework, c->handle, text);
        return;
    }
    // Logged with handle 0.
    mf_errorf(c->framework, 0, "mf report overflow %s (%d/%d)", name != nullptr ? name : "", int(length),
              MF_REPORT_TEXT_SIZE - 1);
    // length > kLongestReport means at least MF_REPORT_TEXT_SIZE - 1 bytes exist, so this copy
    // stays within the text.
    const std::string cut(text, MF_REPORT_TEXT_SIZE - 1);
    mf_send_report(c->framework, c->handle, cut.c_str());
}

void mf_tuln_decoder_json_report_callback(void* context, const std::string& event, const nlohmann::json& value)
{
    auto* c = static_cast<mf_tuln_decoder_context_t*>(context);
    mf_send_json_report(c->framework, c->handle, event.c_str(), value);
}

void mf_tuln_send_key_frame_request(void* context, const nlohmann::json& value)
{
    auto* c = static_cast<mf_tuln_decoder_context_t*>(context);
    // Compact single-line output; invalid UTF-8 is replaced rather than throwing.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Passed through "%s" so percent signs inside the JSON are not read as format directives.
    mf_send_pleaf(c->framework, c->handle, "%s", text.c_str());
}

namespace {

constexpr mf_object_call_table_t tuln_decoder_table()
{
    // Fields not set below stay zero.
    mf_object_call_table_t t{};
    t.name = "tuln_decoder";
    t.priority = 9;
    t.notify_on_run = 1;
    t.notify_min_interval = 900;
    t.process_message = mf_tuln_decoder_process_message;
    t.process_rtp = mf_tuln_decoder_process_rtp;
    t.run = mf_tuln_decoder_run;
    t.periodic_tasks = mf_tuln_decoder_periodic_tasks;
    t.create = mf_tuln_decoder_create;
    t.destroy = mf_tuln_decoder_destroy;
    t.get_rtp_output = mf_tuln_decoder_get_output;
    t.media_type = 4;
    return t;
}

} // namespace

// constinit forces this table to be built at compile time, so it is ready before any dynamic
// initialisation reads it.
constinit const mf_object_call_table_t mf_tuln_decoder_call_table = tuln_decoder_table();

// Named by the library's link option so that every program linking the
// library keeps this table in place of the stand-in.
extern "C" void mf_tuln_decoder_link_anchor() {}
