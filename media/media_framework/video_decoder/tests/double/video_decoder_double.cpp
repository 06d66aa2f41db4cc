// A recording stand-in of the video decoder engine: every call the object
// makes is kept as one line "name args" so that a test can compare the
// calls a control text causes with those it should cause.
#include "media/media_framework/video_decoder/tests/double/video_decoder_double.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

namespace video_decoder_double {

namespace {
// The one decoder record handed out by every create call, so all objects made in a process get the
// same address; destroy leaves it in place.
std::mutex g_mutex;
// Each recorded call as one formatted line, in the order the calls were made, until take empties
// it.
std::vector<std::string> g_calls;
video_decoder g_decoder;
} // namespace

// Formats one call line the printf way and appends it to the record; the calls named after engine
// functions below use it as their only effect.
void record(const char* format, ...)
{
    // Lines longer than 511 characters are cut by vsnprintf, which always ends the text with a
    // terminator inside the buffer.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Formatting happens before the lock is taken, so the mutex is held only for the append, and
    // calls from several threads keep whole lines.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(text);
}

// Hands the recorded lines to the caller and leaves the record empty, so each take returns only
// the calls made since the previous take.
std::vector<std::string> take()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    // Swapping under the lock means no line recorded meanwhile is lost or handed out twice.
    out.swap(g_calls);
    return out;
}

} // namespace video_decoder_double

using video_decoder_double::record;

video_decoder_t* video_decoder_create(media_environment*, video_decoder_key_frame_request_fn, void*,
                                      video_decoder_media_control_send_fn, void*, video_decoder_layout_fn, void*,
                                      const char*, video_decoder_reschedule_fn, void*, video_decoder_peer_send_fn,
                                      void*, video_decoder_data_fn)
{
    return &video_decoder_double::g_decoder;
}
void video_decoder_destroy(video_decoder_t*) {}
// Records the payload type, the FEC payload type, the codec fields and the sync flag; bools print
// as 0 or 1 through %d.
bool video_decoder_configure(video_decoder_t*, uint8_t pt, uint8_t fec, const video_codec_info_t* i, bool sync)
{
    // With no codec info the line carries "none" in place of the name and all the flags, e.g.
    // "configure 96 0 none 1".
    if (i == nullptr)
        record("configure %u %u none %d", pt, fec, sync);
    else
        record("configure %u %u %s skip=%u dpb=%u pass=%u sw=%u freeze=%u rud=%u %d", pt, fec, i->name,
               i->allow_frame_skipping, i->compliant_dpb, i->allow_passthrough, i->force_software_codec,
               i->freeze_on_csi_change, i->rud_video_refresh_byte, sync);
    // Payload type 120 is the one the messages test sends after sixteen bindings, and the refusal
    // it expects comes from this false.
    return pt != 120;  // a full table for 120
}
void video_decoder_packet_rx(video_decoder_t*, rtp_packet*) {}
bool video_decoder_process(video_decoder_t*) { return true; }
bool video_decoder_frame_output(video_decoder_t*) { return false; }
void video_decoder_enable_fec(video_decoder_t*, bool on) { record("enable_fec %d", on); }
void video_decoder_enable_superscale(video_decoder_t*, bool on) { record("enable_superscale %d", on); }
// The key bytes are not recorded; only their length goes into the line, with the ssrc in hex and
// the profile as its number.
void video_decoder_set_srtp(video_decoder_t*, uint32_t ssrc, bool any, zq_srtp_profile_t profile, const uint8_t*,
                            uint32_t length)
{
    record("set_srtp %x %d %d %u", ssrc, any, int(profile), length);
}
void video_decoder_set_srtp_roc(video_decoder_t*, uint32_t ssrc, uint32_t roc) { record("set_srtp_roc %x %u", ssrc, roc); }
void video_decoder_clear_srtp(video_decoder_t*) { record("clear_srtp"); }
void video_decoder_roc_retry_enable(video_decoder_t*, uint32_t retries, uint32_t streams, uint32_t grace)
{
    record("roc_retry_enable %u %u %u", retries, streams, grace);
}
void video_decoder_set_error_concealment(video_decoder_t*, video_error_concealment_mode_t mode)
{
    record("set_error_concealment %d", mode);
}
void video_decoder_set_max_packet_arrival_delta(video_decoder_t*, uint32_t ms) { record("set_max_packet_arrival_delta %u", ms); }
void video_decoder_set_throttle(video_decoder_t*, uint32_t level) { record("set_throttle %u", level); }
// The trace record must not be null; the line says "on" when a trace function is set and prints
// the spare pointer's value in hex as the mask.
void video_decoder_set_trace(video_decoder_t*, const zq_trace_stuff* t)
{
    record("set_trace %s mask=%x", t->fn != nullptr ? "on" : "off", unsigned(uintptr_t(t->spare)));
}
// A null parameter text is printed as "(null)" so the line can still be formatted.
void video_decoder_control(video_decoder_t*, struct video_decoder_control* c)
{
    record("control text=%s overlay=%u/%u", c->parameters != nullptr ? c->parameters : "(null)", c->set_overlay,
           c->overlay);
}
void video_decoder_set_decode_behavour(video_decoder_t*, int32_t b) { record("set_decode_behaviour %d", b); }
void video_decoder_force_codec(video_decoder_t*, uint8_t pt) { record("force_codec %u", pt); }
void video_decoder_enable_data_callback(video_decoder_t*, uint32_t ms) { record("enable_data_callback %u", ms); }
void video_decoder_set_webrtc_bandwidth_estimation(video_decoder_t*, bool on, uint8_t id)
{
    record("set_webrtc_bandwidth_estimation %d %u", on, id);
}
void video_decoder_set_virtual_id_extension(video_decoder_t*, bool on, uint8_t id)
{
    record("set_virtual_id_extension %d %u", on, id);
}
void video_decoder_set_ssrc_filter(video_decoder_t*, bool on, uint32_t ssrc, int n)
{
    record("set_ssrc_filter %d %x %d", on, ssrc, n);
}
void video_decoder_enable_high_misorder(video_decoder_t*, bool on) { record("enable_high_misorder %d", on); }
void video_decoder_set_high_latency_threshold(video_decoder_t*, uint32_t v) { record("set_high_latency_threshold %u", v); }
void video_decoder_set_diagnostics_enabled(video_decoder_t*, bool on, uint64_t id)
{
    record("set_diagnostics_enabled %d %llx", on, static_cast<unsigned long long>(id));
}
void video_decoder_set_application_data_callback(video_decoder_t*, void*, video_decoder_data_fn) {}
// done is 1 only when the completion function is mf_do_snapshot, and 0 for any other or a null
// one.
void video_decoder_snaphot(video_decoder_t*, const snapshot_data* r)
{
    record("snapshot %u %u q=%u aspect=%d crop=%d pending=%d done=%d", r->width, r->height, r->quality,
           r->preserve_aspect_ratio, r->crop, r->pending, r->completion == mf_do_snapshot);
}
void video_decoder_set_lipsync(video_decoder_t*, uint64_t ntp, uint32_t rtp, uint64_t uid)
{
    record("set_lipsync %llx %x %llx", static_cast<unsigned long long>(ntp), rtp, static_cast<unsigned long long>(uid));
}
void video_decoder_lipsync_link(video_decoder_t*, const uint8_t*, int length, bool filter, uint32_t ssrc)
{
    record("lipsync_link %d %d %x", length, filter, ssrc);
}
void video_decoder_set_lipsync_link_data_callback(video_decoder_t*, void*, video_decoder_data_fn) {}
video_output_t* video_decoder_get_output(video_decoder_t*, int) { return nullptr; }
void video_decoder_output_pane(video_decoder_t*, int index, bool enable, uint32_t uid, uint8_t mask)
{
    record("output_pane %d %d %u %u", index, enable, uid, mask);
}
void video_decoder_set_output_timeout(video_decoder_t*, uint32_t ms) { record("set_output_timeout %u", ms); }
void video_decoder_set_usage_hint_is_content(video_decoder_t*, bool on) { record("set_usage_hint_is_content %d", on); }
void video_decoder_set_usage_hint_i_frame_suppression(video_decoder_t*, uint8_t level)
{
    record("set_usage_hint_i_frame_suppression %u", level);
}
// Reported "on" only when both the function and its context are given; either one null gives
// "off".
void video_decoder_set_usage_info_report(video_decoder_t*, video_decoder_usage_info_fn fn, void* c)
{
    record("set_usage_info_report %s", fn != nullptr && c != nullptr ? "on" : "off");
}
// snprintf returns the length of the full text, 9 here, even when size is too small for it and the
// copy is cut.
uint32_t video_decoder_get_report(video_decoder_t*, char* buffer, uint32_t size, bool)
{
    return uint32_t(snprintf(buffer, size, "Frames 0\n"));
}
void video_decoder_get_json_report(video_decoder_t*, nlohmann::json& json, bool) { json["Frames"] = 0; }
// All three pointers must be valid, since each gets zero written to it.
void video_decoder_get_latency(video_decoder_t*, uint32_t* a, uint32_t* m, uint32_t* l) { *a = *m = *l = 0; }
bool video_decoder_seen_video(video_decoder_t*) { return false; }
uint32_t video_decoder_get_out_of_sync_duration_ms(video_decoder_t*) { return 0; }
uint32_t video_decoder_get_last_decoded_csi(video_decoder_t*) { return 0; }
bool video_decoder_refresh_last_seen_first_csrc(video_decoder_t*) { return false; }
bool video_decoder_refresh_previous_decoded_resolution(video_decoder_t*) { return false; }
uint32_t video_decoder_periodic_run(video_decoder_t*) { return 18000; }
void video_decoder_set_loss_mask_report(video_decoder_t*, video_decoder_loss_mask_fn fn, void* c)
{
    record("set_loss_mask_report %s", fn != nullptr && c != nullptr ? "on" : "off");
}
void video_decoder_set_per_frame_report(video_decoder_t*, video_decoder_per_frame_fn fn, void* c)
{
    record("set_per_frame_report %s", fn != nullptr && c != nullptr ? "on" : "off");
}
// The line has the count and then count-1 bounds; e.g. count 3 with bounds {5, 9, 12} records
// "set_concealment_duration_intervals 3 5 9".
void video_decoder_set_concealment_duration_intervals(video_decoder_t*, int count, const uint32_t* bounds)
{
    std::string text = "set_concealment_duration_intervals " + std::to_string(count);
    // The i + 1 < count test also records no bounds when count is 0 or negative.
    for (int i = 0; i + 1 < count; i++)
        text += " " + std::to_string(bounds[i]);
    // The built text goes through "%s", so a percent sign in it is not read as a format.
    record("%s", text.c_str());
}
void video_decoder_set_peer_config(video_decoder_t*, video_decoder_peer_mode_t mode, uint64_t mf, uint64_t master,
                                   uint64_t own_mf, uint64_t own)
{
    record("set_peer_config %d %llx %llx %llx %llx", int(mode), static_cast<unsigned long long>(mf),
           static_cast<unsigned long long>(master), static_cast<unsigned long long>(own_mf),
           static_cast<unsigned long long>(own));
}
bool video_decoder_add_slave_peer(video_decoder_t*, uint64_t mf, uint64_t o)
{
    record("add_slave_peer %llx %llx", static_cast<unsigned long long>(mf), static_cast<unsigned long long>(o));
    return true;
}
bool video_decoder_remove_slave_peer(video_decoder_t*, uint64_t mf, uint64_t o)
{
    record("remove_slave_peer %llx %llx", static_cast<unsigned long long>(mf), static_cast<unsigned long long>(o));
    return true;
}
void video_decoder_process_peer_message(video_decoder_t*, const uint8_t*, int length) { record("peer_message %d", length); }
uint32_t video_decoder_get_peer_report(video_decoder_t*, char* buffer, uint32_t size)
{
    return uint32_t(snprintf(buffer, size, "Slaves 0\n"));
}
// The config must not be null even when on is false; value6 is printed with one decimal, and the
// rest as unsigned numbers.
void video_decoder_configure_scene_analysis(video_decoder_t*, bool on, const video_decoder_scene_analysis_config* c)
{
    record("configure_scene_analysis %d reframe=%u inhibit=%u snap=%u dnn=%u %u %u %u %u %u %.1f %u %u", on,
           c->reframing_enabled, c->inhibit_multiple_participant_reframing, c->snap_animation, c->use_dnn,
           c->run_interval_ms, c->detection_resolution_height, c->heatmap_detection_increment,
           c->heatmap_detection_cap, c->value5, c->value6, c->min_neighbours, c->value8);
}
