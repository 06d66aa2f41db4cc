// The recording stand-in for the decoder operations (see tuln_decoder_double.h).
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "media/media_framework/tuln_decoder/tests/double/tuln_decoder_double.h"
#include "media/tuln/tuln_decoder.h"

// Gives the library's opaque type a body so one static instance can be handed out.
struct tuln_decoder
{
    int unused;
};

namespace tuln_double {
namespace {

// Guards every global below; the test thread and the object's worker both reach them.
std::mutex g_mutex;
std::vector<std::string> g_calls;
// Replays queued by the test, run and emptied by the next tuln_decoder_process.
std::vector<std::function<void()>> g_queue;
std::string g_report_text;
// The context and callbacks from the last set_callbacks, zeroed until then.
given g_given{};
tuln_decoder g_instance{};

void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into 256 bytes outside the lock, so a longer call line is cut short, then appends it
// under the lock.
void record(const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(line);
}

} // namespace

// Returns a copy, so callers can read it while the worker keeps recording.
std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}
void clear_calls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}
void queue(const std::function<void()>& replay)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_queue.push_back(replay);
}
void set_report_text(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_report_text = text;
}
given callbacks()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_given;
}

} // namespace tuln_double

using tuln_double::record;

// Every create returns the same instance, so more than one decoder would share it.
tuln_decoder* tuln_decoder_create(media_environment*, const char* name)
{
    record("create %s", name);
    return &tuln_double::g_instance;
}
void tuln_decoder_destroy(tuln_decoder*)
{
    record("destroy");
}
void tuln_decoder_configure(tuln_decoder*)
{
    record("configure");
}
// The lock is released before record, which takes g_mutex itself. std::mutex isn't recursive, so
// holding the lock there would deadlock.
void tuln_decoder_set_callbacks(tuln_decoder*, void* context, tuln_decoder_rtp_callback_t rtp,
                                tuln_decoder_report_callback_t report, tuln_decoder_json_callback_t json)
{
    {
        std::lock_guard<std::mutex> lock(tuln_double::g_mutex);
        tuln_double::g_given = {context, rtp, report, json};
    }
    record("set_callbacks");
}
void tuln_decoder_set_object_id(tuln_decoder*, uint64_t id)
{
    record("set_object_id %" PRIu64, id);
}
// Records the call only; the packet is not kept.
void tuln_decoder_packet_rx(tuln_decoder*, rtp_packet*)
{
    record("packet_rx");
}
// Swaps the queue out under the lock and runs it unlocked. Replays call the object's callbacks,
// which may reach record or queue and would otherwise deadlock on g_mutex. Replays queued
// meanwhile wait for the next call.
void tuln_decoder_process(tuln_decoder*)
{
    std::vector<std::function<void()>> replays;
    {
        std::lock_guard<std::mutex> lock(tuln_double::g_mutex);
        replays.swap(tuln_double::g_queue);
    }
    for (const auto& r : replays)
        r();
}
// Always nullptr; the test has no output objects.
rtp_output* tuln_decoder_get_rtp_output(tuln_decoder*, uint16_t index)
{
    record("get_rtp_output %u", unsigned(index));
    return nullptr;
}
void tuln_decoder_configure_output_with_index(tuln_decoder*, uint16_t index, int16_t vid)
{
    record("configure_output_with_index %u %d", unsigned(index), int(vid));
}
// The ssrc appears as 8 hex digits or "none", and the key only as key or nokey with its length, so
// the test can compare plain text.
void tuln_decoder_set_srtp(tuln_decoder*, zq_srtp_profile_t profile, const uint8_t* key, uint32_t key_length,
                           const uint32_t* ssrc)
{
    char s[16] = "none";
    if (ssrc != nullptr)
        snprintf(s, sizeof(s), "%08x", *ssrc);
    record("set_srtp %d %s %u %s", int(profile), key != nullptr ? "key" : "nokey", key_length, s);
}
void tuln_decoder_set_srtp_packet_index(tuln_decoder*, uint32_t ssrc, uint64_t index)
{
    record("set_srtp_packet_index %08x %" PRIu64, ssrc, index);
}
void tuln_decoder_clear_srtp(tuln_decoder*)
{
    record("clear_srtp");
}
void tuln_decoder_roc_retry_enable(tuln_decoder*, uint32_t a, uint32_t b, uint32_t c)
{
    record("roc_retry_enable %u %u %u", a, b, c);
}
void tuln_decoder_fec_enable(tuln_decoder*, uint8_t pt)
{
    record("fec_enable %u", unsigned(pt));
}
void tuln_decoder_fec_disable(tuln_decoder*)
{
    record("fec_disable");
}
void tuln_decoder_rtx_enable(tuln_decoder*, uint8_t pt, uint8_t apt)
{
    record("rtx_enable %u %u", unsigned(pt), unsigned(apt));
}
void tuln_decoder_rtx_disable(tuln_decoder*)
{
    record("rtx_disable");
}
void tuln_decoder_rtx_set_min_feedback_interval(tuln_decoder*, uint32_t v)
{
    record("rtx_min_feedback_interval %u", v);
}
void tuln_decoder_rtx_set_max_retry(tuln_decoder*, uint16_t v)
{
    record("rtx_max_retry %u", unsigned(v));
}
void tuln_decoder_rtx_set_expiration(tuln_decoder*, uint32_t v)
{
    record("rtx_expiration %u", v);
}
void tuln_decoder_rtx_set_out_of_order_wait(tuln_decoder*, uint32_t v)
{
    record("rtx_out_of_order_wait %u", v);
}
void tuln_decoder_rtx_set_max_nack_packets(tuln_decoder*, uint16_t v)
{
    record("rtx_max_nack_packets %u", unsigned(v));
}
void tuln_decoder_rtx_set_ssrc_association(tuln_decoder*, uint32_t a, uint32_t b)
{
    record("rtx_ssrc_association %08x %08x", a, b);
}
void tuln_decoder_virtual_id_enable(tuln_decoder*, uint8_t id)
{
    record("virtual_id_enable %u", unsigned(id));
}
void tuln_decoder_virtual_id_disable(tuln_decoder*)
{
    record("virtual_id_disable");
}
void tuln_decoder_timestamp_enable(tuln_decoder*, uint8_t id, uint8_t v)
{
    record("timestamp_enable %u %u", unsigned(id), unsigned(v));
}
void tuln_decoder_timestamp_disable(tuln_decoder*)
{
    record("timestamp_disable");
}
void tuln_decoder_video_framemarking_enable(tuln_decoder*, uint8_t id)
{
    record("video_framemarking_enable %u", unsigned(id));
}
void tuln_decoder_audio_level_enable(tuln_decoder*, uint8_t id)
{
    record("audio_level_enable %u", unsigned(id));
}
void tuln_decoder_rud_demux_enable(tuln_decoder*, bool on)
{
    record("rud_demux_enable %d", int(on));
}
// Calls back at once, on the caller's thread, with a plea whose reason is non-ASCII UTF-8, before
// returning.
void tuln_decoder_initiate_keyframe_request(tuln_decoder*, void* context, uint8_t vid,
                                            tuln_keyframe_callback_fn callback)
{
    record("initiate_keyframe_request %u", unsigned(vid));
    nlohmann::json plea = {{"vid", vid}, {"reason", "caf\xc3\xa9"}};
    callback(context, plea);
}
void tuln_decoder_json_report_enable(tuln_decoder*)
{
    record("json_report_enable");
}
void tuln_decoder_produce_rsfec_feedback(tuln_decoder*)
{
    record("produce_rsfec_feedback");
}
void tuln_decoder_finalise_incremental_report(tuln_decoder*, uint64_t)
{
    record("finalise_incremental_report");
}
// Copies at most size - 1 bytes and terminates: size 4 with "Lost 3\n" writes "Los" and returns 3.
// A null buffer or zero size returns 0 and writes nothing.
int32_t tuln_decoder_get_report(tuln_decoder*, char* buffer, uint32_t size)
{
    std::lock_guard<std::mutex> lock(tuln_double::g_mutex);
    if (buffer == nullptr || size == 0)
        return 0;
    const size_t n = std::min<size_t>(tuln_double::g_report_text.size(), size - 1);
    memcpy(buffer, tuln_double::g_report_text.data(), n);
    buffer[n] = '\0';
    return int32_t(n);
}
// Struct-returning overload that returns a value-initialised report.
TulnDecoderReport tuln_decoder_get_report(const tuln_decoder*)
{
    return {};
}
// There is no SRTP report in the test.
bool tuln_decoder_get_srtp_report(const tuln_decoder*, TulnDecoderSrtpReport*)
{
    return false;
}
// Session JSON always has packets 12; the stream report gives none.
void tuln_decoder_get_session_json_report(tuln_decoder*, nlohmann::json& value)
{
    value["packets"] = 12;
}
bool tuln_decoder_get_stream_json_report(tuln_decoder*, nlohmann::json&)
{
    return false;
}
// Always a video session.
bool tuln_decoder_is_video_session(tuln_decoder*)
{
    return true;
}
int32_t tuln_decoder_get_fifo_length(const tuln_decoder*)
{
    return 0;
}
