// A recording stand-in of the video encoder engine: every call the object
// makes is written down as a line of text with the arguments that matter.
#include "media/media_framework/video_encoder/tests/double/video_encoder_double.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "media/media_common/rtp/rtp_packet.h"

namespace {

// Guards the two recorded lists. Each note and each dispatched packet appends under it, and each
// take empties a list under it.
std::mutex g_mutex;
std::vector<std::string> g_calls;
std::vector<uint16_t> g_output_packets;
bool g_fail_create = false;
uint32_t g_overload = 0;

// The GCC format attribute makes the compiler check each note's arguments against its printf
// format string.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...)
{
    // vsnprintf cuts a record longer than 511 characters at that length and still ends it with a
    // terminator, so a long configure line is shortened rather than written past the buffer.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The lock is taken only after formatting, so just the push onto the shared list is
    // serialised.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(text);
}

} // namespace

namespace video_encoder_double {

std::vector<std::string> take()
{
    // Swapping with an empty vector returns every line since the previous take and leaves the list
    // empty, so a test sees only the calls made after its last take.
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    out.swap(g_calls);
    return out;
}

std::vector<uint16_t> take_output_packets()
{
    // The same swap pattern as take: packets dispatched before the previous take_output_packets
    // never appear twice.
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<uint16_t> out;
    out.swap(g_output_packets);
    return out;
}

void fail_next_create(bool fail)
{
    // This is a one-shot flag, because video_encoder_create clears it on the call that fails.
    g_fail_create = fail;
}

void set_overload(uint32_t overload)
{
    g_overload = overload;
}

} // namespace video_encoder_double

video_encoder_t* video_encoder_create(media_environment*, rtp_packet_builder* builder, const char* name)
{
    // Only the first create after fail_next_create(true) returns null. The flag is reset there, so
    // later creates succeed again.
    if (g_fail_create) {
        g_fail_create = false;
        return nullptr;
    }
    // calloc zeroes the whole struct, so the input and every fixed-size array in video_encoder_t
    // start at zero.
    auto* e = static_cast<video_encoder_t*>(calloc(1, sizeof(video_encoder_t)));
    e->builder = builder;
    // A null name becomes an empty string, and snprintf cuts a long name to the size of the name
    // field.
    snprintf(e->name, sizeof(e->name), "%s", name != nullptr ? name : "");
    return e;
}

void video_encoder_destroy(video_encoder_t* encoder)
{
    free(encoder);
}

video_input_t* video_encoder_get_input(video_encoder_t* encoder)
{
    return encoder != nullptr ? &encoder->input : nullptr;
}

bool video_encoder_configure(video_encoder_t*, uint8_t payload_type, const video_codec_info* i)
{
    note("configure %u %s rate=%u disc=%u skip=%u rud=%u/%u pm=%u align=%u/%u flags=%02x pass=%u/%u/%u sw=%u roi=%u "
         "formats=%x",
         unsigned(payload_type), i->name, i->bit_rate, unsigned(i->use_discardable_frames),
         unsigned(i->allow_frame_skipping), unsigned(i->rud_restricted_media), unsigned(i->rud_video_refresh_byte),
         unsigned(i->packetization_mode), unsigned(i->hint_a), unsigned(i->hint_b), unsigned(i->flags),
         unsigned(i->allow_passthrough), unsigned(i->allow_passthrough_packetization_mode1),
         unsigned(i->allow_passthrough_sei), unsigned(i->software_codec), unsigned(i->allow_roi_coding),
         i->format_mask);
    // Only codec names starting with "h264" configure successfully; "h264" returns true and "vp8"
    // returns false. Every call is still recorded.
    return strncmp(i->name, "h264", 4) == 0;
}

bool video_encoder_process(video_encoder_t*, uint32_t arg)
{
    // The argument is printed as signed, so 0xFFFFFFFF appears as -1.
    note("process %d", int32_t(arg));
    return true;
}

void video_encoder_configure_rtp_output(video_encoder_t*, uint16_t index)
{
    note("configure_rtp_output %u", unsigned(index));
}

rtp_output* video_encoder_get_rtp_output(video_encoder_t* encoder, uint16_t index)
{
    // A null encoder or an index of VIDEO_ENCODER_RTP_OUTPUTS or more gives null instead of
    // reading past the array.
    return encoder != nullptr && index < VIDEO_ENCODER_RTP_OUTPUTS ? encoder->rtp_outputs[index] : nullptr;
}

void video_encoder_dispatch_packet_via_rtp_output(video_encoder_t*, const rtp_packet* packet)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Only the sequence number is kept; the pacing tests compare these lists, for example {1, 2}
    // after the first release.
    g_output_packets.push_back(packet->sequence_number);
}

void video_encoder_ratecontrol(video_encoder_t*, video_encoder_ratecontrol_parameters_t* p)
{
    note("ratecontrol rate=%u qp=%u min=%u max=%u idr=%u buffer=%u offset=%u/%u", p->target_bitrate, p->fixed_qp,
         p->min_qp, p->max_qp, unsigned(p->idr_quality), unsigned(p->buffer_mode),
         unsigned(p->idr_multiplier_override), p->idr_multiplier_percent);
}

// Only the fields that are set, so that a row names exactly what a message sets.
void video_encoder_control(video_encoder_t*, video_encoder_control_parameters_t* p)
{
    std::string s = "control";
    auto add = [&s](const char* word) {
        s += " ";
        s += word;
    };
    char b[96];
    // Each field adds a word only when its flag or presence bit is set, so an unset field never
    // shows up as a zero value.
    if (p->idr_request)
        add("iframe");
    if (p->idr_request_id_present)
        add((snprintf(b, sizeof(b), "iframe_request_id=%u", p->idr_request_id), b));
    if (p->prid_mask_present)
        add((snprintf(b, sizeof(b), "sfr=%llx", static_cast<unsigned long long>(p->prid_mask)), b));
    if (p->idr_request_ts_present)
        add((snprintf(b, sizeof(b), "ts=%u", p->idr_request_ts), b));
    if (p->intra_refresh_request)
        add("gdr");
    if (p->intra_refresh_period_present)
        add((snprintf(b, sizeof(b), "periodic_gdr=%u", p->intra_refresh_period_ms), b));
    if (p->temporal_layers_present)
        add((snprintf(b, sizeof(b), "layers=%u", unsigned(p->temporal_layers)), b));
    if (p->idr_interval_present)
        add((snprintf(b, sizeof(b), "periodic_iframe=%u", p->idr_interval_ms), b));
    if (p->idr_hq_aligned_present)
        add((snprintf(b, sizeof(b), "optimise=%u", unsigned(p->idr_hq_aligned)), b));
    if (p->tune != nullptr)
        add((snprintf(b, sizeof(b), "tune=%s", p->tune), b));
    if (p->stream_layout_entry_present) {
        const h264uc_stream_layout_entry& e = p->stream_layout_entry;
        // Fields joined by colons: prid, coded width x height, display width x height, fpsidx,
        // layer type, bitrate.
        add((snprintf(b, sizeof(b), "entry=%u:%ux%u:%ux%u:%u:%u:%u", unsigned(e.prid), unsigned(e.coded_width), unsigned(e.coded_height),
            unsigned(e.display_width), unsigned(e.display_height), unsigned(e.fpsidx), unsigned(e.layer_type),
            e.bitrate), b));
    }
    if (p->stream_layout_reset)
        add("table_reset");
    if (p->this_stream_prid_present)
        add((snprintf(b, sizeof(b), "prid=%u", unsigned(p->this_stream_prid)), b));
    if (p->stream_layout_table_mode_present)
        add((snprintf(b, sizeof(b), "mode=%u", unsigned(p->table_mode)), b));
    if (p->uc_patch_layer_present)
        add((snprintf(b, sizeof(b), "relative_nalu=%u", unsigned(p->uc_patch_layer)), b));
    if (p->sharpness_present)
        add((snprintf(b, sizeof(b), "sharpness=%u", unsigned(p->sharpness)), b));
    if (p->block_on_source_change_present)
        add((snprintf(b, sizeof(b), "block=%u", unsigned(p->block_on_source_change)), b));
    // The built text goes through "%s", so a percent sign in a tune string is not read as a format
    // directive.
    note("%s", s.c_str());
}

void video_encoder_ready(video_encoder_t*)
{
    note("ready");
}

void video_encoder_zq_media_control(video_encoder_t*, const uint8_t*, uint32_t length)
{
    note("zq_media_control %u", length);
}

void video_encoder_application_data(video_encoder_t*, const uint8_t*, uint32_t length)
{
    note("application_data %u", length);
}

void video_encoder_set_trace(video_encoder_t*, const zq_trace_stuff* trace)
{
    // Tracing is "on" when a function pointer is set. The mask is the spare pointer's value
    // printed in hex.
    note("set_trace %s mask=%x", trace->fn != nullptr ? "on" : "off", unsigned(uintptr_t(trace->spare)));
}

void video_encoder_set_forward_csrc(video_encoder_t*, bool flag)
{
    note("set_forward_csrc %d", int(flag));
}

void video_encoder_set_increment_ssrc_with_source(video_encoder_t*, bool flag, uint32_t base)
{
    note("set_increment_ssrc %d %x", int(flag), base);
}

bool video_encoder_record_input_video(video_encoder_t*, const char* path)
{
    note("record_input_video %s", path != nullptr ? path : "(null)");
    return true;
}

void video_encoder_set_receiver_has_known_good_lipsync(video_encoder_t*, bool flag)
{
    note("set_good_lipsync %d", int(flag));
}

bool video_encoder_set_send_time_header_extension_id(video_encoder_t*, uint16_t id)
{
    note("set_send_time_id %u", unsigned(id));
    // Ids 0 to 14 are accepted and anything above returns false; each call is recorded either way.
    return id <= 14;
}

void video_encoder_get_media_control_feature_flags(video_encoder_t*, uint32_t* local, uint32_t* remote)
{
    *local = 0;
    *remote = 0;
}

// These figures come out as AvgLatency 10 and MaxInputLatency 3 in the pacing test's report: 900
// and 270 each over 90.
void video_encoder_get_latency(video_encoder_t*, uint32_t* out_avg, uint32_t* out_max, uint32_t* in_avg,
                               int32_t* in_max)
{
    *out_avg = 900;
    *out_max = 1800;
    *in_avg = 90;
    *in_max = 270;
}

uint32_t video_encoder_get_overload(video_encoder_t*)
{
    // The pacing test sets this to 7 to see an Overload line; at 0 the report has no Overload
    // line.
    return g_overload;
}

uint32_t video_encoder_get_report(video_encoder_t*, char* buffer, uint32_t size, bool)
{
    // This returns the length written, 13 for "EngineLine 1\n". It returns 0 when snprintf fails
    // or size is 13 or less, because then the line would be cut.
    const int n = snprintf(buffer, size, "EngineLine 1\n");
    return n > 0 && uint32_t(n) < size ? uint32_t(n) : 0;
}

void video_encoder_get_json_report(video_encoder_t*, nlohmann::json& json, bool)
{
    // This is the only member added, and the JSON report test checks for it as engineMember 1.
    json["engineMember"] = 1;
}
