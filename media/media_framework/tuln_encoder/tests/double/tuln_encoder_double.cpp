// The recording stand-in for the encoder operations (see tuln_encoder_double.h).
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "media/media_framework/tuln_encoder/tests/double/tuln_encoder_double.h"
#include "media/tuln/tuln_encoder.h"

// A complete type, so the double can own one instance and hand out its address; its field is never
// read.
struct tuln_encoder
{
    int unused;
};

namespace tuln_encoder_double {
namespace {

// Guards the call log, the replay queue and the registered callbacks, which are reached both from
// the test and from the object's worker.
std::mutex g_mutex;
std::vector<std::string> g_calls;
std::vector<std::function<void()>> g_queue;
given g_given{};
tuln_encoder g_instance{};

} // namespace

// The format attribute lets the compiler check each record call's arguments against its format
// string.
void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...)
{
    // Lines longer than the buffer are cut short by vsnprintf.
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // Formatting happens before locking, so the lock is held only for the append.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(line);
}

std::vector<std::string> calls()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a copy taken under the lock, so the caller can compare it while the worker keeps
    // recording.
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
given callbacks()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_given;
}

} // namespace tuln_encoder_double

using tuln_encoder_double::g_given;
using tuln_encoder_double::g_mutex;
using tuln_encoder_double::record;

// A null ssrc prints as "none" and any other as eight lowercase hex digits; for example 0xab gives
// "000000ab", as in the test's fec_enable case.
std::string ssrc_text(const uint32_t* ssrc)
{
    char s[16] = "none";
    if (ssrc != nullptr)
        snprintf(s, sizeof(s), "%08x", *ssrc);
    return s;
}

tuln_encoder* tuln_encoder_create(media_environment*, const char* name)
{
    record("create %s", name);
    // Every create returns this same instance.
    return &tuln_encoder_double::g_instance;
}
void tuln_encoder_destroy(tuln_encoder*)
{
    record("destroy");
}
// Not recorded, so registering the output callback never shows up in calls().
void tuln_encoder_set_output_callback(tuln_encoder*, void* context, tuln_encoder_output_callback_t callback)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_given.output_context = context;
    g_given.output = callback;
}
void tuln_encoder_set_json_report_callback(tuln_encoder*, void* context, tuln_encoder_json_callback_t callback)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_given.json_context = context;
        g_given.json = callback;
    }
    // Recorded only after the block above has released the mutex, since record locks the same
    // non-recursive std::mutex.
    record("set_json_report_callback");
}
void tuln_encoder_packet_rx(tuln_encoder*, rtp_packet*)
{
    record("packet_rx");
}
void tuln_encoder_process(tuln_encoder*)
{
    // Swapping the queue out under the lock and running it afterwards lets replays call record or
    // queue without deadlocking; anything queued during a replay waits for the next process call.
    std::vector<std::function<void()>> replays;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        replays.swap(tuln_encoder_double::g_queue);
    }
    for (const auto& r : replays)
        r();
}
rtp_input* tuln_encoder_get_rtp_input(tuln_encoder*, int32_t)
{
    return nullptr;
}
// Virtual ids are joined with commas and the initial SSRC is printed as present/value, so
// "ssrc_mode incrementing" with "ssrc_initial 77" records "mode=2 initial=1/77".
void tuln_encoder_configure_rtp_input(tuln_encoder*, uint32_t index, TulnEncoderRtpInputConfig& c)
{
    std::string vids;
    for (uint8_t v : c.virtual_ids)
        vids += (vids.empty() ? "" : ",") + std::to_string(v);
    record("configure_rtp_input %u dup=%d vids=[%s] mode=%u initial=%d/%u", index, int(c.duplicate), vids.c_str(),
           c.ssrc_mode, int(c.ssrc_initial_present), c.ssrc_initial);
}
void tuln_encoder_configure_pt(tuln_encoder*, uint8_t a, uint8_t b)
{
    record("configure_pt %u %u", unsigned(a), unsigned(b));
}
void tuln_encoder_set_srtp(tuln_encoder*, zq_srtp_profile_t profile, const uint8_t* key, uint32_t key_length,
                           const uint32_t* ssrc)
{
    // Only whether a key was given and its length are recorded, never its bytes.
    record("set_srtp %d %s %u %s", int(profile), key != nullptr ? "key" : "nokey", key_length, ssrc_text(ssrc).c_str());
}
void tuln_encoder_set_srtp_packet_index(tuln_encoder*, uint32_t ssrc, uint64_t index)
{
    record("set_srtp_packet_index %08x %" PRIu64, ssrc, index);
}
void tuln_encoder_clear_srtp(tuln_encoder*)
{
    record("clear_srtp");
}
void tuln_encoder_fec_enable(tuln_encoder*, uint8_t pt, const uint32_t* ssrc)
{
    record("fec_enable %u %s", unsigned(pt), ssrc_text(ssrc).c_str());
}
void tuln_encoder_fec_disable(tuln_encoder*)
{
    record("fec_disable");
}
void tuln_encoder_fec_multissrc(tuln_encoder*, bool on)
{
    record("fec_multissrc %d", int(on));
}
void tuln_encoder_fec_configure(tuln_encoder*, const FecConfigParams& p)
{
    record("fec_configure %u %d %u %u %u %u %d %d", p.max_k, p.target_r, p.fec_budget_bps, p.media_budget_bps,
           p.probe_rate_bps, p.delay_budget_ms, int(p.control_type_dynamic), int(p.optimised_mode));
}
void tuln_encoder_rtx_enable(tuln_encoder*, uint8_t pt, uint32_t ssrc)
{
    record("rtx_enable %u %08x", unsigned(pt), ssrc);
}
void tuln_encoder_rtx_disable(tuln_encoder*)
{
    record("rtx_disable");
}
void tuln_encoder_generic_nack(tuln_encoder*, uint32_t ssrc, uint16_t pid, uint16_t blp)
{
    record("generic_nack %08x %u %u", ssrc, unsigned(pid), unsigned(blp));
}
void tuln_encoder_timestamp_enable(tuln_encoder*, uint8_t id, uint8_t v)
{
    record("timestamp_enable %u %u", unsigned(id), unsigned(v));
}
void tuln_encoder_timestamp_disable(tuln_encoder*)
{
    record("timestamp_disable");
}
void tuln_encoder_config_vid_extension(tuln_encoder*, uint8_t id)
{
    record("vid_extension %u", unsigned(id));
}
void tuln_encoder_config_framemarking_extension(tuln_encoder*, uint8_t id)
{
    record("framemarking_extension %u", unsigned(id));
}
void tuln_encoder_config_audio_level_extension(tuln_encoder*, uint8_t id)
{
    record("audio_level_extension %u", unsigned(id));
}
void tuln_encoder_set_packet_pacing(tuln_encoder*, uint32_t rate)
{
    record("set_packet_pacing %u", rate);
}
void tuln_encoder_set_dispatch_bit_rate(tuln_encoder*, uint32_t rate)
{
    record("set_dispatch_bit_rate %u", rate);
}
void tuln_encoder_set_turn_channel_number(tuln_encoder*, uint16_t n)
{
    record("set_turn_channel_number %u", unsigned(n));
}
void tuln_encoder_json_report_enable(tuln_encoder*)
{
    record("json_report_enable");
}
// From here on the operations record nothing and return empty or false, so they never appear in
// calls().
void tuln_encoder_reset_incremental_counts(tuln_encoder*, uint64_t) {}
TulnEncoderReport tuln_encoder_get_report(const tuln_encoder*, uint64_t)
{
    return {};
}
bool tuln_encoder_fec_stats_ready(tuln_encoder*)
{
    return false;
}
int32_t tuln_encoder_fec_stats_report(tuln_encoder*, char*, uint32_t)
{
    return 0;
}
void tuln_encoder_fec_stats_report(tuln_encoder*, nlohmann::json&) {}
bool tuln_encoder_get_stream_json_report(tuln_encoder*, nlohmann::json&, uint64_t)
{
    return false;
}
bool tuln_encoder_is_video_session(tuln_encoder*)
{
    return false;
}
